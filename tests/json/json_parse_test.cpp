// JSON text parsed into a value with its nesting bounded: the same value as an unbounded parse,
// and a too deep text refused where the typed reader refuses it, with its text and position.
#include "platform/json_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace json = platform::json;
using Value = nlohmann::ordered_json;

namespace nest {

// A record that holds itself, so that the typed reader follows any depth of brackets: from an
// array it reads its one member `n` (itself an array of records) from the first element.
struct Nest {
  std::vector<Nest> n;
};

const json::Record<Nest>& json_record(json::Tag<Nest>) {
  static const json::Record<Nest> r{"Nest", {json::field("n", &Nest::n, json::or_default(std::vector<Nest>{}))}};
  return r;
}

}  // namespace nest

namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// `levels` arrays inside each other, closed.
std::string arrays(std::size_t levels) { return repeat("[", levels) + repeat("]", levels); }

std::size_t depth_of(const Value& v) {
  std::size_t depth = 0;
  for (const Value* at = &v; at->is_structured() && !at->empty(); at = &*at->begin()) ++depth;
  return depth + (v.is_structured() ? 1 : 0);
}

TEST(BoundedParse, ReadsWhatAnUnboundedParseReads) {
  const char* texts[] = {
      R"({"b":1,"a":[true,false,null],"c":{"z":"ü\u00e9\ud83d\ude00","y":-0.5e3}})",
      R"({"k":1,"k":2,"j":3})",  // a repeated key keeps its first place and its last value
      R"(  [ ] )", "{}", "\"text\"", "18446744073709551615", "-9223372036854775808", "1.5", "null",
      R"([[[[[{"deep":[["\"[{"]]}]]]]])",
  };
  for (const char* text : texts) {
    auto bounded = json::parse_bounded(text);
    ASSERT_TRUE(bounded) << text;
    EXPECT_EQ(bounded->dump(), Value::parse(text).dump()) << text;
  }
}

TEST(BoundedParse, RefusesWhatIsNotJsonAsSyntax) {
  const char* texts[] = {"", " ", "{nope", R"({"a":1} trailing)", "[1,]", "{\"a\":\"\xff\"}", "[[[[[x]]]]]",
                         "\"open"};
  for (const char* text : texts) {
    auto parsed = json::parse_bounded(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().kind, json::ParseFailure::Kind::Syntax) << text;
  }
}

TEST(BoundedParse, TakesOneLevelLessThanTheLimit) {
  auto deepest = json::parse_bounded(arrays(json::kDepthLimit - 1));
  ASSERT_TRUE(deepest);
  EXPECT_EQ(depth_of(*deepest), json::kDepthLimit - 1);
  auto refused = json::parse_bounded(arrays(json::kDepthLimit));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, json::ParseFailure::Kind::TooDeep);
  EXPECT_EQ(refused.error().error.message(), "recursion limit exceeded at line 1 column 128");
}

// The refusal names the place the typed reader names for the same text, and the member of the
// top-level object it lies in.
TEST(BoundedParse, ATooDeepTextIsRefusedWhereTheReaderRefusesIt) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> key;
    std::string message;
  };
  const std::size_t kDeep = 200'000;
  const Case cases[] = {
      {"arrays", arrays(kDeep), std::nullopt, "recursion limit exceeded at line 1 column 128"},
      {"records", repeat(R"({"n":[)", kDeep) + repeat("]}", kDeep), "n",
       "recursion limit exceeded at line 1 column 384"},
      {"unclosed", repeat("[", kDeep), std::nullopt, "recursion limit exceeded at line 1 column 128"},
      {"lines, strings and escapes",
       "{\n  \"skipped\": \"[[{{\\\"[[\",\n  \"n\" : [\n" + repeat("  [", kDeep) + repeat("]", kDeep) + "]}", "n",
       "recursion limit exceeded at line 4 column 378"},
  };
  for (const auto& c : cases) {
    auto parsed = json::parse_bounded(c.text);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().kind, json::ParseFailure::Kind::TooDeep) << c.name;
    EXPECT_EQ(parsed.error().top_level_key, c.key) << c.name;
    EXPECT_EQ(parsed.error().error.message(), c.message) << c.name;
    auto read = json::read_text<nest::Nest>(c.text);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), parsed.error().error) << c.name;
  }
}

}  // namespace
