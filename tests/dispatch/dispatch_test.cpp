// The dispatcher's matching, the argument reader's texts and the build facts.
#include "commands.h"

#include <gtest/gtest.h>

#include <regex>

#include "context/build_info.h"
#include "platform/json_reader.h"
#include "shell/args.h"

namespace {

using shell::Args;
using shell::Json;

// Builds an invocation with only the command name and the body set.
shell::Invoke call_with(std::string command, shell::InvokeBody body) {
  shell::Invoke call;
  call.command = std::move(command);
  call.body = std::move(body);
  return call;
}

// Lookup compares bytes exactly. Other letter case, surrounding spaces, a prefix, the empty name,
// a trailing NUL inside the 15-byte view and a 200-character name all miss.
TEST(Dispatch, NamesMatchExactly) {
  // A known name yields the thread it runs on; here that is Main.
  EXPECT_EQ(commands::find_command("get_app_version"), commands::Thread::Main);
  for (const char* name : {"Get_app_version", "get_app_version ", " get_app_version", "get_app_versio",
                           "GET_APP_VERSION", ""}) {
    EXPECT_FALSE(commands::find_command(name).has_value()) << '"' << name << '"';
  }
  EXPECT_FALSE(commands::find_command(std::string_view("get_build_info\0", 15)).has_value());
  EXPECT_FALSE(commands::find_command(std::string(200, 'a')).has_value());
}

// Each failure is a reason behind the prefix "invalid args `key` for command `name`: ". A missing
// key, a bytes body and a wrong type each give their own reason.
TEST(Dispatch, ArgumentTexts) {
  struct Case {
    const char* what;
    shell::InvokeBody body;
    std::function<std::string(const Args&)> read;
    std::string expected;
  };
  // Each reader maps a result to "ok:" plus the value, or to the error text, so success and
  // failure compare as one string.
  auto text = [](const char* key) { return [key](const Args& a) { auto r = a.get<std::string>(key); return r.ok() ? "ok:" + *r : r.error().message; }; };
  auto u32 = [](const char* key) { return [key](const Args& a) { auto r = a.get<std::uint32_t>(key); return r.ok() ? "ok:" + std::to_string(*r) : r.error().message; }; };
  // A missing key and a null both read as absent, but any other wrong type still fails.
  auto opt_bool = [](const char* key) {
    return [key](const Args& a) {
      auto r = a.get<std::optional<bool>>(key);
      if (!r.ok()) return r.error().message;
      return std::string(!r->has_value() ? "absent" : **r ? "true" : "false");
    };
  };
  std::vector<Case> cases = {
      {"text present", Json{{"path", "/a"}}, text("path"), "ok:/a"},
      {"text missing", Json::object(), text("path"),
       "invalid args `path` for command `cmd`: command cmd missing required key path"},
      {"text null", Json{{"path", nullptr}}, text("path"),
       "invalid args `path` for command `cmd`: invalid type: null, expected a string"},
      {"text number", Json{{"path", 5}}, text("path"),
       "invalid args `path` for command `cmd`: invalid type: integer `5`, expected a string"},
      {"text bool", Json{{"path", true}}, text("path"),
       "invalid args `path` for command `cmd`: invalid type: boolean `true`, expected a string"},
      {"text map", Json{{"path", Json::object()}}, text("path"),
       "invalid args `path` for command `cmd`: invalid type: map, expected a string"},
      {"raw body", shell::Bytes{1, 2}, text("path"),
       "invalid args `path` for command `cmd`: command cmd expected a value for key path but the IPC call used a bytes payload"},
      {"u32", Json{{"id", 7}}, u32("id"), "ok:7"},
      {"u32 negative", Json{{"id", -1}}, u32("id"),
       "invalid args `id` for command `cmd`: invalid value: integer `-1`, expected u32"},
      {"u32 too large", Json{{"id", 4294967296ull}}, u32("id"),
       "invalid args `id` for command `cmd`: invalid value: integer `4294967296`, expected u32"},
      {"u32 float", Json{{"id", 3.0}}, u32("id"),
       "invalid args `id` for command `cmd`: invalid type: floating point `3`, expected u32"},
      {"u32 string", Json{{"id", "3"}}, u32("id"),
       "invalid args `id` for command `cmd`: invalid type: string \"3\", expected u32"},
      {"optional missing", Json::object(), opt_bool("proceed"), "absent"},
      {"optional null", Json{{"proceed", nullptr}}, opt_bool("proceed"), "absent"},
      {"optional false", Json{{"proceed", false}}, opt_bool("proceed"), "false"},
      {"optional wrong", Json{{"proceed", "yes"}}, opt_bool("proceed"),
       "invalid args `proceed` for command `cmd`: invalid type: string \"yes\", expected a boolean"},
  };
  // A text borrowed from the call reads as the copied one does, failures included.
  auto borrowed = [](const Args& a) { auto r = a.text("path"); return r.ok() ? "ok:" + std::string(*r) : r.error().message; };
  for (auto& c : cases) {
    auto call = call_with("cmd", c.body);
    EXPECT_EQ(c.read(Args(call)), c.expected) << c.what;
    // Only the rows that read the path key, successfully or not, are repeated through the
    // borrowing text reader.
    if (c.expected == "ok:/a" || c.expected.find("`path`") != std::string::npos) {
      EXPECT_EQ(borrowed(Args(call)), c.expected) << c.what << " (borrowed)";
    }
  }
}

// A record whose one member is a boolean, to read a wrong value the way a record member is read.
struct OneFlag {
  bool on = false;
};
// Found by overload on the Tag type, this record names the type OneFlag and binds the key "on" to
// its member; read_value<OneFlag> reads through it.
const platform::json::Record<OneFlag>& json_record(platform::json::Tag<OneFlag>) {
  static const platform::json::Record<OneFlag> record{"OneFlag", {platform::json::field("on", &OneFlag::on)}};
  return record;
}

// A wrong plain argument is described in the same words as the same value inside a record.
TEST(Dispatch, WrongValuesReadAsInsideARecord) {
  struct Case {
    const char* what;
    Json value;
    std::string described;
  };
  const std::vector<Case> cases = {
      {"small float", 1e-7, "floating point `0.0000001`"},
      {"whole float", 3600.0, "floating point `3600`"},
      {"control character", "a\x1b", "string \"a\\u{1b}\""},
      {"no-break space", "a\u00a0", "string \"a\\u{a0}\""},
      {"negative integer", -3, "integer `-3`"},
  };
  // Each value is read once as a plain argument and once as a record member. Both must give the
  // same reason, with the plain one behind the invalid-args prefix.
  for (const auto& c : cases) {
    auto call = call_with("cmd", Json{{"on", c.value}});
    auto plain = Args(call).get<bool>("on");
    auto in_record = platform::json::read_value<OneFlag>(Json{{"on", c.value}});
    ASSERT_FALSE(plain.ok()) << c.what;
    ASSERT_FALSE(in_record.ok()) << c.what;
    const std::string reason = "invalid type: " + c.described + ", expected a boolean";
    EXPECT_EQ(in_record.error().message(), reason) << c.what;
    EXPECT_EQ(plain.error().message, "invalid args `on` for command `cmd`: " + reason) << c.what;
  }
}

// The build facts have exactly three members, appVersion, then formatVersion, then commit. The
// first 48 characters fix the first two and their values, and the commit must be 40 lowercase hex
// digits.
TEST(Dispatch, BuildFacts) {
  auto info = context::BuildInfo::current().to_json();
  EXPECT_EQ(info.dump().substr(0, 48), R"({"appVersion":"0.13.0","formatVersion":"0.72.0",)");
  ASSERT_EQ(info.size(), 3u);
  EXPECT_TRUE(std::regex_match(info["commit"].get<std::string>(), std::regex("[0-9a-f]{40}")));
}

}  // namespace
