// The bridge's wire rules without a display: which pages count as the bundle's, how request
// paths and bodies are read, and how every kind of answer is sent on both roads.
#include "shell/gtk/bridge_protocol.h"

#include <gtest/gtest.h>

#include "shell/gtk/text_parts.h"

namespace {

using shell::Bytes;
using shell::Json;
using shell::Reply;
using namespace shell::gtk;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(BridgeProtocol, OnlyTheBundlesOwnPagesCount) {
  struct Case {
    const char* uri;
    bool bundle;
  };
  const Case cases[] = {
      {"kavra://localhost/index.html", true},
      {"kavra://localhost/", true},
      {"kavra://localhost/docs/index.html#/reference", true},
      {"kavra://localhost", false},
      {"kavra://localhost.evil.example/index.html", false},
      {"kavra://localhost@evil.example/", false},
      {"kavra://evil/index.html", false},
      {"https://localhost/index.html", false},
      {"http://127.0.0.1:1420/", false},
      {"file:///index.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_bundle_page_uri(c.uri), c.bundle) << c.uri;
  EXPECT_TRUE(is_bundle_origin("kavra://localhost"));
  EXPECT_FALSE(is_bundle_origin("kavra://localhost/"));
  EXPECT_FALSE(is_bundle_origin("null"));
  EXPECT_FALSE(is_bundle_origin("http://127.0.0.1:8000"));
  EXPECT_FALSE(is_bundle_origin(std::nullopt));
  EXPECT_EQ(bundle_page_url("index.html"), "kavra://localhost/index.html");
  EXPECT_EQ(bundle_page_url("/docs/index.html"), "kavra://localhost/docs/index.html");
}

// Origin, when WebKit sends it, decides; a request to the page's own origin comes without it,
// and so does a cross-origin "no-cors" POST: then the Referer must be a bundle page.
TEST(BridgeProtocol, TheSenderIsABundlePageOnlyByWebKitsOwnHeaders) {
  using Sv = std::optional<std::string_view>;
  struct Case {
    Sv origin, referer;
    bool bundle;
  } cases[] = {
      {std::nullopt, "kavra://localhost/index.html", true},
      {std::nullopt, "kavra://localhost/docs/index.html", true},
      {"kavra://localhost", "kavra://localhost/index.html", true},
      {"kavra://localhost", std::nullopt, true},
      {std::nullopt, std::nullopt, false},
      {std::nullopt, "", false},
      {std::nullopt, "kavra://localhost", false},
      {std::nullopt, "http://127.0.0.1:8000/", false},  // a "no-cors" POST from another origin
      {std::nullopt, "kavra://localhost.evil.example/index.html", false},
      // An opaque origin (a sandboxed or data: frame) says "null", whatever its Referer.
      {"null", "kavra://localhost/index.html", false},
      {"http://127.0.0.1:8000", "kavra://localhost/index.html", false},
      {"", "kavra://localhost/index.html", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sent_from_bundle(c.origin, c.referer), c.bundle)
        << c.origin.value_or("(none)") << " / " << c.referer.value_or("(none)");
}

TEST(BridgeProtocol, TheRequestPathNamesTheCommand) {
  EXPECT_EQ(command_from_path("/ipc/get_app_version"), "get_app_version");
  EXPECT_EQ(command_from_path("/ipc/plugin%3Aevent%7Clisten"), "plugin:event|listen");
  EXPECT_EQ(command_from_path("/ipc/"), "");  // invoke(''): the dispatcher says it is not found
  EXPECT_EQ(command_from_path("/ipc/a/b"), std::nullopt);
  EXPECT_EQ(command_from_path("/ipc/a%2Fb"), "a/b");  // an encoded slash is part of the name
  // Anything else is the page's: a form posted to a page reloads it.
  EXPECT_EQ(command_from_path("/index.html"), std::nullopt);
  EXPECT_EQ(command_from_path("/get_app_version"), std::nullopt);
  EXPECT_EQ(command_from_path("/ipc"), std::nullopt);
  EXPECT_EQ(command_from_path("/IPC/get_app_version"), std::nullopt);
  EXPECT_EQ(command_from_path("ipc/get_app_version"), std::nullopt);
  EXPECT_EQ(command_from_path(""), std::nullopt);
}

// The bridge marks its calls in the query, which is not part of the command's path.
TEST(BridgeProtocol, OnlyTheBridgeQueryMarksTheBridge) {
  EXPECT_TRUE(from_page_bridge("kavra://localhost/ipc/get_app_version?bridge"));
  EXPECT_TRUE(from_page_bridge("kavra://localhost/ipc/plugin%3Aevent%7Clisten?bridge"));
  EXPECT_FALSE(from_page_bridge("kavra://localhost/ipc/get_app_version"));
  EXPECT_FALSE(from_page_bridge("kavra://localhost/ipc/get_app_version?"));
  EXPECT_FALSE(from_page_bridge("kavra://localhost/ipc/get_app_version?bridges"));
  EXPECT_FALSE(from_page_bridge("kavra://localhost/ipc/get_app_version?x=1&bridge"));
  EXPECT_FALSE(from_page_bridge("kavra://localhost/ipc/bridge%3Fbridge"));
}

TEST(BridgeProtocol, BodiesAreRawOnlyWhenSentAsOctetStream) {
  auto raw = invoke_body("cmd", "application/octet-stream", bytes_of("\x01{"));
  ASSERT_TRUE(raw);
  ASSERT_TRUE(raw->is_raw());
  EXPECT_EQ(*raw->raw(), bytes_of("\x01{"));

  auto json = invoke_body("cmd", "application/json", bytes_of(R"({"path":"/tmp/x"})"));
  ASSERT_TRUE(json);
  EXPECT_EQ(*json->json(), Json({{"path", "/tmp/x"}}));

  // A JSON call sent with no type of its own: fetch gives a string body this type.
  auto plain = invoke_body("cmd", "text/plain;charset=UTF-8", bytes_of(R"({"on":true})"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain->json(), Json({{"on", true}}));

  auto empty = invoke_body("cmd", std::nullopt, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty->json(), Json::object());

  EXPECT_FALSE(invoke_body("cmd", "application/json", bytes_of("{nope")));
  EXPECT_FALSE(invoke_body("cmd", "text/plain", bytes_of("{\"a\":1} trailing")));
}

// A body nested deeper than the JSON reader reads is refused as it is parsed, with the
// argument text, so that nothing after the parse can recurse through it.
TEST(BridgeProtocol, ADeeplyNestedBodyIsRefusedWithTheArgumentText) {
  const std::size_t kDeep = 200'000;
  struct Case {
    const char* command;
    std::string body;
    std::string refusal;
  };
  const Case cases[] = {
      {"show_open_dialog", R"({"title":"Open","filters":)" + std::string(kDeep, '[') + std::string(kDeep, ']') + "}",
       "invalid args `filters` for command `show_open_dialog`: recursion limit exceeded at line 1 column 153"},
      {"sync_window_menu", "{\n  \"items\": [" + repeat(R"({"items":[)", kDeep),
       "invalid args `items` for command `sync_window_menu`: recursion limit exceeded at line 2 column 642"},
      {"echo", std::string(kDeep, '['), "the IPC request body nests too deeply: recursion limit exceeded at line 1 column 128"},
      {"echo", "{nope", "the IPC request body is not valid JSON"},
  };
  for (const auto& c : cases) {
    auto body = invoke_body(c.command, "application/json", bytes_of(c.body));
    ASSERT_FALSE(body) << c.refusal;
    EXPECT_EQ(body.error().message, c.refusal);
  }
  auto deepest = invoke_body("echo", "application/json",
                             bytes_of(R"({"a":)" + std::string(126, '[') + std::string(126, ']') + "}"));
  ASSERT_TRUE(deepest);
}

TEST(BridgeProtocol, EveryAnswerIsAnHttpAnswerWithAContentType) {
  struct Case {
    Reply reply;
    unsigned status;
    std::string type;
    std::string body;
  };
  Reply json{Reply::Kind::Json, Json({{"a", 1}})};
  Reply null_json{Reply::Kind::Json, Json()};
  Reply raw{Reply::Kind::Bytes, {}, Bytes{0x00, 0xff}};
  Reply text{Reply::Kind::ErrorText, {}, {}, "read_text_file(/x): No such file"};
  Reply object{Reply::Kind::ErrorJson, Json({{"error", "offline"}, {"message", "m"}})};
  Reply bad_utf8{Reply::Kind::ErrorText, {}, {}, "bad \xff byte"};
  const Case cases[] = {
      {json, 200, "application/json", R"({"a":1})"},
      {null_json, 200, "application/json", "null"},
      {raw, 200, "application/octet-stream", std::string("\x00\xff", 2)},
      {text, 400, "application/json", R"("read_text_file(/x): No such file")"},
      {object, 400, "application/json", R"({"error":"offline","message":"m"})"},
      {bad_utf8, 400, "application/json", "\"bad \xEF\xBF\xBD byte\""},
  };
  for (const auto& c : cases) {
    HttpAnswer a = http_answer(c.reply);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.content_type, c.type) << c.body;
    EXPECT_EQ(std::string(a.body.begin(), a.body.end()), c.body);
  }
}

// The page's own bridge takes a string result as raw UTF-8; everything else, and a string that
// is not UTF-8, answers exactly as on the plain road.
TEST(BridgeProtocol, TheBridgeTakesStringResultsRaw) {
  struct Case {
    Reply reply;
    std::string type;
    std::string body;
  };
  std::string bom_text = "\xEF\xBB\xBFhead \"quoted\"\n\u00e9\U0001F600";
  const Case cases[] = {
      {{Reply::Kind::Json, Json(bom_text)}, "application/x-kavra-text", bom_text},
      {{Reply::Kind::Json, Json("")}, "application/x-kavra-text", ""},
      {{Reply::Kind::Json, Json("bad \xff")}, "application/json", "\"bad \xEF\xBF\xBD\""},
      {{Reply::Kind::Json, Json({{"a", "b"}})}, "application/json", R"({"a":"b"})"},
      {{Reply::Kind::Json, Json()}, "application/json", "null"},
      {{Reply::Kind::Bytes, {}, bytes_of("ab")}, "application/octet-stream", "ab"},
  };
  for (const auto& c : cases) {
    HttpAnswer a = bridge_answer(c.reply);
    EXPECT_EQ(a.status, 200u) << c.body;
    EXPECT_EQ(a.content_type, c.type) << c.body;
    EXPECT_EQ(std::string(a.body.begin(), a.body.end()), c.body);
  }
  HttpAnswer rejected = bridge_answer({Reply::Kind::ErrorText, {}, {}, "read_text_file(/x): No such file"});
  EXPECT_EQ(rejected.status, 400u);
  EXPECT_EQ(std::string(rejected.body.begin(), rejected.body.end()), R"("read_text_file(/x): No such file")");
}

// A raw text argument gives the very object a JSON body would: same keys, same order; any
// fault gives the JSON body's text.
TEST(BridgeProtocol, ARawTextArgumentRebuildsTheJsonArguments) {
  auto headers_of = [](std::optional<std::string> args, std::optional<std::string> key) {
    shell::Headers h;
    if (args) h.add("X-Kavra-Args", *args);
    if (key) h.add("x-kavra-text-key", *key);
    return h;
  };
  auto body = text_arg_body("write_text_file", headers_of("%7B%22path%22%3A%22%2Fa%20b%22%2C%22contents%22%3Anull%2C%22z%22%3A1%7D",
                                       "contents"),
                            "\xEF\xBB\xBFline\n\"q\"");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->json()->dump(), Json::parse(R"({"path":"/a b","contents":"\ufeffline\n\"q\"","z":1})").dump());
  auto keyed = text_arg_body("write_text_file", headers_of("%7B%7D", "k%C3%A9y"), "x");
  ASSERT_TRUE(keyed);
  EXPECT_EQ(*keyed->json(), Json({{"k\u00e9y", "x"}}));

  struct Bad {
    std::optional<std::string> args, key;
    std::string text;
  } const bad[] = {
      {std::nullopt, "contents", "x"},   {"%7B%7D", std::nullopt, "x"}, {"%5B%5D", "contents", "x"},
      {"%7Bnope", "contents", "x"},      {"%7B%7D", "contents", "\xff"}, {"%7B%7D", "%FF", "x"},
  };
  for (const auto& b : bad) {
    auto refused = text_arg_body("write_text_file", headers_of(b.args, b.key), b.text);
    ASSERT_FALSE(refused) << b.args.value_or("-") << " " << b.key.value_or("-");
    EXPECT_EQ(refused.error().message, "the IPC request body is not valid JSON");
  }
  // The other arguments, nested too deeply, are refused as a JSON body would be.
  auto deep = text_arg_body("write_text_file", headers_of("%7B%22path%22%3A" + repeat("%5B", 200'000), "contents"), "x");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message,
            "invalid args `path` for command `write_text_file`: recursion limit exceeded at line 1 column 135");
}

// A long string sent in parts ahead of its call is rebuilt in the parts' order, whatever
// order they came in; a part missing, a bad header or a part that is not UTF-8 gives the JSON
// body's text, and the call forgets its parts either way.
TEST(BridgeProtocol, AStringSentInPartsIsRebuiltInOrder) {
  auto headers_of = [](std::string parts) {
    shell::Headers h;
    h.add("x-kavra-args", "%7B%22path%22%3A%22%2Fa%22%2C%22contents%22%3Anull%7D");
    h.add("x-kavra-text-key", "contents");
    h.add("x-kavra-text-parts", std::move(parts));
    return h;
  };
  TextParts parts;
  // A character cut at a part's edge is never sent that way; each part is whole UTF-8.
  ASSERT_TRUE(parts.add("k1 2", "çµ" "c"));
  ASSERT_TRUE(parts.add("k1 0", "ï»¿" "a"));
  ASSERT_TRUE(parts.add("k2 0", "other"));
  ASSERT_TRUE(parts.add("k1 1", "ð" "b"));
  auto body = text_arg_body("write_text_file", headers_of("k1 4"), "d", &parts);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->json()->dump(), Json({{"path", "/a"}, {"contents", "ï»¿" "að" "bçµ" "cd"}}).dump());
  EXPECT_EQ(parts.size(), 1u);  // k2's parts wait for their own call
  EXPECT_TRUE(text_arg_body("write_text_file", headers_of("k3 1"), "alone", &parts));

  for (const char* bad : {"k1 4", "k2 3", "k2", "k2 x", " 2", "k2 0"}) {
    ASSERT_TRUE(parts.add("k2 0", "other"));
    auto refused = text_arg_body("write_text_file", headers_of(bad), "d", &parts);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, "the IPC request body is not valid JSON") << bad;
  }
  auto without_store = text_arg_body("write_text_file", headers_of("k3 1"), "d");
  ASSERT_FALSE(without_store);
  EXPECT_FALSE(parts.add("k4 0", "\xff"));
  for (const char* bad : {"", "k4", "k4 -1", "k4 1x", " 0"}) EXPECT_FALSE(parts.add(bad, "x")) << bad;
}

// A string body is UTF-16 units only when its header says so; either way it must be text.
TEST(BridgeProtocol, OnlyTheHeaderMakesABodyUtf16Units) {
  auto text_of = [](platform::Result<platform::Utf8Text> text) { return text ? text->str() : std::string("none"); };
  const std::u16string units = u"\u00e9t\u00e9";
  const std::string bytes(reinterpret_cast<const char*>(units.data()), 2 * units.size());
  shell::Headers as_units, as_text, other;
  as_units.add("x-kavra-text-units", "utf-16");
  other.add("x-kavra-text-units", "utf-8");
  EXPECT_EQ(text_of(text_body(as_units, bytes)), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(text_of(text_body(as_units, std::string("\x00\xDC", 2))), "none");  // a lone surrogate
  EXPECT_EQ(text_of(text_body(as_text, "\xC3\xA9")), "\xC3\xA9");
  EXPECT_EQ(text_of(text_body(as_text, bytes)), "none");  // UTF-16 read as UTF-8
  EXPECT_EQ(text_of(text_body(other, "ab")), "ab");
}

// The units header names one of the two encodings the bridge knows, exactly and once; any
// other value is refused, never read as UTF-8.
TEST(BridgeProtocol, AnUnknownOrRepeatedUnitsHeaderIsRefused) {
  const std::u16string units = u"ab";
  const std::string as_units(reinterpret_cast<const char*>(units.data()), 2 * units.size());
  for (const char* value : {"UTF-16", "utf16", "utf-16le", "utf-16be", "Utf-8", "", " utf-16", "utf-16, utf-16"}) {
    shell::Headers headers;
    headers.add("X-Kavra-Text-Units", value);
    auto body = text_body(headers, as_units);
    ASSERT_FALSE(body) << value;
    EXPECT_EQ(body.error().message, "unknown x-kavra-text-units \"" + std::string(value) +
                                        "\" (known: \"utf-16\", \"utf-8\")");
  }
  for (const char* second : {"utf-16", "utf-8"}) {
    shell::Headers twice;
    twice.add("x-kavra-text-units", "utf-16");
    twice.add("X-Kavra-Text-Units", second);
    auto body = text_body(twice, as_units);
    ASSERT_FALSE(body) << second;
    EXPECT_EQ(body.error().message, "x-kavra-text-units is given more than once");
  }
  shell::Headers known;
  known.add("x-kavra-text-units", "utf-16");
  EXPECT_EQ(text_body(known, as_units)->str(), "ab");
}

TEST(BridgeProtocol, TheMessageRoadWrapsAnswersInAnEnvelope) {
  Json ordered = Json::parse(R"({"message":"m","error":"x"})");
  EXPECT_EQ(message_envelope({Reply::Kind::Json, Json(3)}), Json({{"ok", true}, {"json", "3"}}));
  EXPECT_EQ(message_envelope({Reply::Kind::Bytes, {}, bytes_of("hi")}), Json({{"ok", true}, {"bytes", "aGk="}}));
  EXPECT_EQ(message_envelope({Reply::Kind::ErrorText, {}, {}, "no"}), Json({{"ok", false}, {"error", "\"no\""}}));
  EXPECT_EQ(message_envelope({Reply::Kind::ErrorJson, ordered}),
            Json({{"ok", false}, {"error", R"({"message":"m","error":"x"})"}}));
}

}  // namespace
