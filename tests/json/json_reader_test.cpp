// The typed JSON reader: what reads, and the exact failure texts with their positions.
#include "platform/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace json = platform::json;

namespace sample {

// Nested record for the `seen` member of Sample: `version` must be present, while `published_at`
// may be missing, null, or left off the end of the array form, as the `["v"]` case later shows.
struct Seen {
  std::string version;
  std::optional<std::string> published_at;
};
// Record with one member of each kind the reader is tested on: required string, bool and i64,
// optional u64, defaulted vector and optional nested record. Its six members are the count shown
// in the "with 6 elements" texts.
struct Sample {
  std::string name;
  bool flag = false;
  std::int64_t count = 0;
  std::optional<std::uint64_t> retry;
  std::vector<std::string> tags;
  std::optional<Seen> seen;
};
// Member defaulted to true, so a reader that finds no `crash_reports` leaves true in place.
struct Prefs {
  bool crash_reports = true;
};
// Record with no optional or defaulted members, so its array form needs both elements.
struct Filter {
  std::string name;
  std::vector<std::string> extensions;
};

// Found through the `Tag<Seen>` overload; the static table is built once on first call. Field
// order is the order of elements in the array form and the order in which missing fields are
// checked.
const json::Record<Seen>& json_record(json::Tag<Seen>) {
  static const json::Record<Seen> r{"Seen", {
      json::field("version", &Seen::version),
      json::field("published_at", &Seen::published_at),
  }};
  return r;
}
// The record name "Sample" is what failure texts print after "struct". With `or_default`, a
// missing `tags` reads as an empty vector, while `retry` and `seen` are optionals and read as
// absent. In the array form, `["a",true,1]` fills the first three members and leaves the rest.
const json::Record<Sample>& json_record(json::Tag<Sample>) {
  static const json::Record<Sample> r{"Sample", {
      json::field("name", &Sample::name),
      json::field("flag", &Sample::flag),
      json::field("count", &Sample::count),
      json::field("retry", &Sample::retry),
      json::field("tags", &Sample::tags, json::or_default(std::vector<std::string>{})),
      json::field("seen", &Sample::seen),
  }};
  return r;
}
// The failure texts name this record "Preferences", from the table rather than the C++ type.
// Because the only member has a default, both `{}` and `[]` read successfully.
const json::Record<Prefs>& json_record(json::Tag<Prefs>) {
  static const json::Record<Prefs> r{"Preferences", {
      json::field("crash_reports", &Prefs::crash_reports, json::or_default(true)),
  }};
  return r;
}
// Failure texts call this record "DialogFilter". A one-element array is refused as "invalid length
// 1, expected struct DialogFilter with 2 elements".
const json::Record<Filter>& json_record(json::Tag<Filter>) {
  static const json::Record<Filter> r{"DialogFilter", {
      json::field("name", &Filter::name),
      json::field("extensions", &Filter::extensions),
  }};
  return r;
}

}  // namespace sample

using sample::Filter;
using sample::Prefs;
using sample::Sample;

// Collapses a read result into one string, "ok" or the failure text, so each case compares a
// single value whatever type it reads.
template <class T>
std::string text_outcome(std::string_view text) {
  auto r = json::read_text<T>(text);
  return r ? std::string("ok") : r.error().message();
}

// `read` is type-erased, so one table can mix readers of different target types; `expected` must
// match the failure text character for character.
struct Case {
  const char* name;
  std::function<std::string(std::string_view)> read;
  const char* input;
  const char* expected;  // "ok" or the exact failure text
};

TEST(JsonReader, FailureTextsAndPositions) {
  // Each alias is one instantiation of `text_outcome`, so the case table reads as reader, input
  // and expected text.
  auto S = text_outcome<Sample>;
  auto P = text_outcome<Prefs>;
  auto F = text_outcome<Filter>;
  auto B = text_outcome<bool>;
  auto U = text_outcome<std::uint64_t>;
  auto I = text_outcome<std::int64_t>;
  // The cases show several rules. A duplicate key is reported at the second key, before its value
  // is checked, and escaped keys are compared after unescaping. The first failure ends the
  // reading, so a type failure hides a broken tail. An integer past the u64 or i64 range is
  // reported as floating point. Unknown members are still checked as syntax while skipped. A Prefs
  // array with a second element is refused as trailing characters.
  const Case cases[] = {
      {"minimal", S, R"({"name":"a","flag":true,"count":1})", "ok"},
      {"extra members skipped", S, R"({"x":{"y":[1,2,{"z":null}]},"name":"a","flag":false,"count":-3,"w":"\u00e9"})", "ok"},
      {"empty body", S, "", "EOF while parsing a value at line 1 column 0"},
      {"white space only", S, "  \n ", "EOF while parsing a value at line 2 column 1"},
      {"not json", S, "<html>", "expected value at line 1 column 1"},
      {"missing first required", S, R"({"flag":true,"count":1})", "missing field `name` at line 1 column 23"},
      {"missing in table order", S, R"({"count":1})", "missing field `name` at line 1 column 11"},
      {"case matters", S, R"({"Name":"a","flag":true,"count":1})", "missing field `name` at line 1 column 34"},
      {"duplicate", S, R"({"name":"a","name":"b","flag":true,"count":1})", "duplicate field `name` at line 1 column 18"},
      {"duplicate before colon white space", S, "{\"name\":\"a\",\"name\" :1}", "duplicate field `name` at line 1 column 19"},
      {"escaped key is the same key", S, R"({"name":"a","n\u0061me":"b"})", "duplicate field `name` at line 1 column 23"},
      {"string for bool", S, R"({"name":"a","flag":"a"})", "invalid type: string \"a\", expected a boolean at line 1 column 22"},
      {"null for required string", S, R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {"map for string", S, R"({"name":{"a":1}})", "invalid type: map, expected a string at line 1 column 8"},
      {"sequence for string", S, R"({"name":[]})", "invalid type: sequence, expected a string at line 1 column 8"},
      {"bool for string", S, R"({"name":true})", "invalid type: boolean `true`, expected a string at line 1 column 12"},
      {"float for i64", S, R"({"name":"a","flag":true,"count":3600.0})", "invalid type: floating point `3600`, expected i64 at line 1 column 38"},
      {"exponent for i64", S, R"({"name":"a","flag":true,"count":1e3})", "invalid type: floating point `1000`, expected i64 at line 1 column 35"},
      {"i64 too large", S, R"({"name":"a","flag":true,"count":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 51"},
      {"i64 smallest", S, R"({"name":"a","flag":true,"count":-9223372036854775808})", "ok"},
      {"optional null", S, R"({"name":"a","flag":true,"count":1,"retry":null,"seen":null})", "ok"},
      {"u64 negative", S, R"({"name":"a","flag":true,"count":1,"retry":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 44"},
      {"u64 fraction", S, R"({"name":"a","flag":true,"count":1,"retry":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 45"},
      {"u64 past 64 bits", S, R"({"name":"a","flag":true,"count":1,"retry":18446744073709551616})", "invalid type: floating point `18446744073709552000`, expected u64 at line 1 column 62"},
      {"u64 largest", S, R"({"name":"a","flag":true,"count":1,"retry":18446744073709551615})", "ok"},
      {"string for u64", S, R"({"name":"a","flag":true,"count":1,"retry":"30"})", "invalid type: string \"30\", expected u64 at line 1 column 46"},
      {"nested record wrong type", S, R"({"name":"a","flag":true,"count":1,"seen":"x"})", "invalid type: string \"x\", expected struct Seen at line 1 column 44"},
      {"nested record missing field", S, R"({"name":"a","flag":true,"count":1,"seen":{"published_at":"d"}})", "missing field `version` at line 1 column 61"},
      {"vector element wrong type", S, R"({"name":"a","flag":true,"count":1,"tags":["a",2]})", "invalid type: integer `2`, expected a string at line 1 column 47"},
      {"map for vector", S, R"({"name":"a","flag":true,"count":1,"tags":{}})", "invalid type: map, expected a sequence at line 1 column 41"},
      {"top level not a record", S, R"("a")", "invalid type: string \"a\", expected struct Sample at line 1 column 3"},
      {"top level array short", S, R"(["a",true])", "invalid length 2, expected struct Sample with 6 elements at line 1 column 10"},
      {"trailing characters", S, R"({"name":"a","flag":true,"count":1} x)", "trailing characters at line 1 column 36"},
      {"two objects", S, R"({"name":"a","flag":true,"count":1}{})", "trailing characters at line 1 column 35"},
      {"type failure wins over broken tail", S, R"({"name":5, garbage)", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"trailing comma in object", S, R"({"name":"a",})", "trailing comma at line 1 column 13"},
      {"key must be a string", S, R"({1:2})", "key must be a string at line 1 column 2"},
      {"missing colon", S, R"({"name" "a"})", "expected `:` at line 1 column 9"},
      {"missing comma", S, R"({"name":"a" "flag":true})", "expected `,` or `}` at line 1 column 13"},
      {"eof in object", S, R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
      {"eof after colon", S, R"({"name":)", "EOF while parsing a value at line 1 column 8"},
      {"eof in string", S, R"({"name":"ab)", "EOF while parsing a string at line 1 column 11"},
      {"bad literal", S, R"({"name":"a","flag":tru})", "expected ident at line 1 column 23"},
      {"bad escape", S, R"({"name":"a\x"})", "invalid escape at line 1 column 12"},
      {"control character", S, "{\"name\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"lone surrogate", S, R"({"name":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 15"},
      {"leading zero", S, R"({"name":"a","flag":true,"count":01})", "invalid number at line 1 column 34"},
      {"skipped value still checked", S, R"({"x":[1,],"name":"a"})", "expected value at line 1 column 9"},
      {"skipped object trailing comma", S, R"({"x":{"a":1,},"name":"a"})", "key must be a string at line 1 column 13"},
      {"second line", S, "{\n  \"name\": 1\n}", "invalid type: integer `1`, expected a string at line 2 column 11"},
      {"non-ascii column counts bytes", S, "{\"x\":\"\xc3\xa9\",\"name\":2}", "invalid type: integer `2`, expected a string at line 1 column 18"},
      {"invalid utf-8 in string", S, "{\"name\":\"\xff\"}", "invalid unicode code point at line 1 column 11"},
      {"prefs object", P, R"({"crash_reports":false,"other":[1]})", "ok"},
      {"prefs missing means default", P, "{}", "ok"},
      {"prefs duplicate", P, R"({"crash_reports":true,"crash_reports":true})", "duplicate field `crash_reports` at line 1 column 37"},
      {"prefs null", P, R"({"crash_reports":null})", "invalid type: null, expected a boolean at line 1 column 21"},
      {"prefs empty array", P, "[]", "ok"},
      {"prefs one element", P, "[false]", "ok"},
      {"prefs second element", P, "[true, false]", "trailing characters at line 1 column 8"},
      {"prefs number", P, "5", "invalid type: integer `5`, expected struct Preferences at line 1 column 1"},
      {"filter array", F, R"(["Images",["png","jpg"]])", "ok"},
      {"filter array short", F, R"(["Images"])", "invalid length 1, expected struct DialogFilter with 2 elements at line 1 column 10"},
      {"filter array trailing comma", F, R"(["Images",[],])", "trailing comma at line 1 column 14"},
      {"bool", B, " true ", "ok"},
      {"negative zero is floating point", U, "-0", "invalid type: floating point `-0`, expected u64 at line 1 column 2"},
      {"number out of range", I, "1e400", "number out of range at line 1 column 5"},
      {"i64 below range", I, "-9223372036854775809", "invalid type: floating point `-9223372036854776000`, expected i64 at line 1 column 20"},
      {"small float", U, "0.0000001", "invalid type: floating point `0.0000001`, expected u64 at line 1 column 9"},
  };
  // Streams the case name and input with any mismatch, since many inputs differ by only one
  // character.
  for (const Case& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.name << ": " << c.input;
}

// Members may arrive in any order. The record table, not the text, decides where each value lands.
TEST(JsonReader, ReadsValuesIntoTheStruct) {
  auto r = json::read_text<Sample>(
      R"({"seen":{"version":"2","published_at":null},"count":-7,"name":"\u00e9\ud83d\ude00\n","flag":true,"retry":30,"tags":["x"]})");
  // Printing the failure text makes a broken read show its reason and position instead of a bare
  // false.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->name, "\xc3\xa9\xf0\x9f\x98\x80\n");
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->count, -7);
  EXPECT_EQ(r->retry, 30u);
  EXPECT_EQ(r->tags, std::vector<std::string>{"x"});
  ASSERT_TRUE(r->seen);
  EXPECT_EQ(r->seen->version, "2");
  // An explicit null for an optional member reads as an empty optional, the same as leaving the
  // member out.
  EXPECT_FALSE(r->seen->published_at);

  // `or_default(true)` supplies the value when the object has no `crash_reports`.
  auto p = json::read_text<Prefs>("{}");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->crash_reports);
  // The array form fills members in table order: the first element is `name`, the second is
  // `extensions`.
  auto f = json::read_text<Filter>(R"(["Images",["png"]])");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->name, "Images");
  EXPECT_EQ(f->extensions, std::vector<std::string>{"png"});
}

// `read_value` starts from an already parsed `nlohmann::json`, so its failure texts are the same
// kinds but without " at line N column M".
TEST(JsonReader, ParsedValuesHaveNoPositions) {
  struct ValueCase {
    const char* name;
    std::function<std::string()> read;
    const char* expected;
  };
  // Generic lambda, because each case yields a result of a different type.
  auto outcome = [](auto r) { return r ? std::string("ok") : r.error().message(); };
  // Two differences from the text reader show here. An over-long array reports "invalid length 3,
  // expected fewer elements in array" rather than trailing characters. Narrower integers are named
  // by their width, as with u16 and 70000.
  const ValueCase cases[] = {
      {"bool from string", [&] { return outcome(json::read_value<bool>(nlohmann::json("a"))); },
       "invalid type: string \"a\", expected a boolean"},
      {"string from null", [&] { return outcome(json::read_value<std::string>(nlohmann::json())); },
       "invalid type: null, expected a string"},
      {"filter short", [&] { return outcome(json::read_value<Filter>(nlohmann::json::parse(R"(["a"])"))); },
       "invalid length 1, expected struct DialogFilter with 2 elements"},
      {"filter long", [&] { return outcome(json::read_value<Filter>(nlohmann::json::parse(R"(["a",[],1])"))); },
       "invalid length 3, expected fewer elements in array"},
      {"filter missing", [&] { return outcome(json::read_value<Filter>(nlohmann::json::parse(R"({"name":"a"})"))); },
       "missing field `extensions`"},
      {"filter ok", [&] { return outcome(json::read_value<Filter>(nlohmann::json::parse(R"({"x":1,"extensions":["a"],"name":"a"})"))); },
       "ok"},
      {"u64 negative", [&] { return outcome(json::read_value<std::uint64_t>(nlohmann::json(-1))); },
       "invalid value: integer `-1`, expected u64"},
      {"u16 too large", [&] { return outcome(json::read_value<std::uint16_t>(nlohmann::json(70000))); },
       "invalid value: integer `70000`, expected u16"},
      {"i64 from float", [&] { return outcome(json::read_value<std::int64_t>(nlohmann::json(1.5))); },
       "invalid type: floating point `1.5`, expected i64"},
      {"record from map of wrong member", [&] { return outcome(json::read_value<Prefs>(nlohmann::json::parse(R"({"crash_reports":1})"))); },
       "invalid type: integer `1`, expected a boolean"},
  };
  // The case name alone identifies each failure, since inputs are built inside the lambdas.
  for (const ValueCase& c : cases) EXPECT_EQ(c.read(), c.expected) << c.name;
}

// A float is shown with the shortest digits that read back to it, in plain decimal.
TEST(JsonReader, FloatTexts) {
  // Every text is plain decimal, never exponent form: the shortest digits that round-trip, padded
  // with zeros. For example, 2^64 as a double gives the shortest digits 18446744073709552, then
  // zeros out to its 20 integer places. The smallest subnormal gives 323 zeros after the point
  // before its 5.
  const std::pair<double, std::string> floats[] = {
      {3600.0, "3600"},
      {1.5, "1.5"},
      {-0.0, "-0"},
      {0.001234, "0.001234"},
      {1e15, "1000000000000000"},
      {1e16, "10000000000000000"},
      {1e21, "1000000000000000000000"},
      {123456.789e20, "12345678900000000000000000"},
      {18446744073709551616.0, "18446744073709552000"},
      {1e-7, "0.0000001"},
      {0.1, "0.1"},
      {-2.5e-3, "-0.0025"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
  };
  // `format_float` is the formatter that produces the "floating point `...`" part of reader
  // failures, as in `3600` for 3600.0.
  for (const auto& [v, text] : floats) EXPECT_EQ(json::format_float(v), text) << text;
}

// Quoting escapes what the Unicode data calls unprintable or extending, by its code point.
TEST(JsonReader, DebugQuotedEscapesWhatIsNotPrintable) {
  // `in` is raw bytes and `out` is the quoted form expected back, quotes included.
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"short escapes", "a\"b\\c\n\t\r", R"("a\"b\\c\n\t\r")"},
      {"nul", std::string("a\0b", 3), R"("a\0b")"},
      {"controls", "\x1b\x7f\xc2\x85", R"("\u{1b}\u{7f}\u{85}")"},
      {"single quote and space stay", "it's ok", R"("it's ok")"},
      {"letters, symbols, emoji stay", "caf\xc3\xa9 \xe2\x82\xac \xe4\xb8\xad \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xe4\xb8\xad \xf0\x9f\x98\x80\""},
      {"no-break spaces", "a\xc2\xa0" "b\xe3\x80\x80", R"("a\u{a0}b\u{3000}")"},
      {"format characters", "\xd8\x9c\xe2\x81\xa6\xef\xbf\xb9\xf3\xa0\x80\x81\xc2\xad", R"("\u{61c}\u{2066}\u{fff9}\u{e0001}\u{ad}")"},
      {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", R"("\u{2028}\u{2029}")"},
      {"combining mark and variation selector", "e\xcc\x81\xe2\x9d\xa4\xef\xb8\x8f", "\"e\\u{301}\xe2\x9d\xa4\\u{fe0f}\""},
      {"private use and unassigned", "\xee\x80\x80\xcd\xb8\xf4\x8f\xbf\xbf", R"("\u{e000}\u{378}\u{10ffff}")"},
      {"not utf-8", "a\xff", "\"a\xef\xbf\xbd\""},
  };
  // The description is streamed with a mismatch, since many outputs differ only in escapes.
  for (const Case& c : cases) EXPECT_EQ(json::debug_quoted(c.in), c.out) << c.what;
  EXPECT_EQ(text_outcome<bool>("\"\\u00a0\""), "invalid type: string \"\\u{a0}\", expected a boolean at line 1 column 8");
}

// Where a bad escape or an overflowing exponent stops the reading, and the array form that
// ends before its optional members.
TEST(JsonReader, EscapeAndExponentPositionsAndShortArrays) {
  // Inside this test, `Seen` names the reader for `sample::Seen` and `F` reads a double, unlike
  // the earlier `F` for Filter.
  auto S = text_outcome<Sample>;
  auto F = text_outcome<double>;
  auto Seen = text_outcome<sample::Seen>;
  const Case cases[] = {
      {"bad hex digit", S, R"({"name":"\uZZZZ"})", "invalid escape at line 1 column 12"},
      {"bad third hex digit", S, R"({"name":"\u12G4"})", "invalid escape at line 1 column 14"},
      {"line break in hex escape", S, "{\"name\":\"\\u\nZZZ\"}", "invalid escape at line 2 column 0"},
      {"bad hex in a skipped member", S, R"({"x":"\uZZZZ"})", "invalid escape at line 1 column 9"},
      {"bad hex in the low surrogate", S, R"({"name":"\ud83d\uZ000"})", "invalid escape at line 1 column 18"},
      {"hex escape cut by the end", S, R"({"name":"\u12)", "EOF while parsing a string at line 1 column 13"},
      {"exponent overflows", F, "1e9999999999999999999", "number out of range at line 1 column 12"},
      {"exponent overflows after a fraction", F, "-0.5E+2147483648", "number out of range at line 1 column 16"},
      {"largest exponent is only too large", F, "1e2147483647", "number out of range at line 1 column 12"},
      {"negative exponent overflow is zero", F, "1e-99999999999999999999", "ok"},
      {"zero significand overflow is zero", F, "0.000e99999999999999999999", "ok"},
      {"exponent overflow in a member", S, R"({"name":"a","flag":true,"count":1e9999999999999)", "number out of range at line 1 column 44"},
      {"array ends before optionals and defaults", S, R"(["a",true,1])", "ok"},
      {"array ends after an optional", S, R"(["a",true,1,null,["t"]])", "ok"},
      {"array ends before a required member", S, R"(["a",true])", "invalid length 2, expected struct Sample with 6 elements at line 1 column 10"},
      {"array of one optional", Seen, R"(["v"])", "ok"},
      {"empty array misses the first member", Seen, "[]", "invalid length 0, expected struct Seen with 2 elements at line 1 column 2"},
  };
  // Same `Case` shape and loop as the first table, so these cases print the same way.
  for (const Case& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.name << ": " << c.input;
  // Underflow to zero keeps the sign of the significand. `signbit` is needed because `-0.0 == 0.0`
  // would pass either way.
  auto zero = json::read_text<double>("-1e-99999999999999999999");
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0.0);
  EXPECT_TRUE(std::signbit(*zero));
  // `read_value` also accepts the short array form, leaving the missing optional empty.
  auto parsed = json::read_value<sample::Seen>(nlohmann::json::parse(R"(["v"])"));
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->version, "v");
  EXPECT_FALSE(parsed->published_at);
}

// Contrast with the bounded-parse tests, where read_text refuses deep nesting inside a member the
// record reads. Here the deep nesting sits in `x`, a member Prefs does not name, so it is skipped
// whatever its depth.
TEST(JsonReader, DeepNestingInSkippedValuesDoesNotExhaustTheStack) {
  // 100000 arrays inside each other precede the member the record wants, so reading has to get
  // past all of them first.
  std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"crash_reports\":false}";
  auto p = json::read_text<Prefs>(deep);
  ASSERT_TRUE(p) << p.error().message();
  // False, against the default of true, proves the member after the deep skip was really read.
  EXPECT_FALSE(p->crash_reports);
}
