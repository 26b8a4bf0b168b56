// JSON text from outside parsed into a value, with its nesting bounded.
//
// A value nested deeper than the call stack can follow is a danger long after parsing:
// copying, comparing, converting or printing an nlohmann value recurses once per level, so a
// 300 KB text of brackets would end the process in the first copy. Here the text is refused
// while it is read, at the depth where the JSON reader refuses it (`kDepthLimit` levels: 127
// are taken, the 128th is refused), with the reader's text and position:
//
//   auto args = platform::json::parse_bounded(body);
//   if (!args && args.error().kind == platform::json::ParseFailure::Kind::TooDeep)
//     reject(args.error().error.message());  // "recursion limit exceeded at line 1 column 138"
//
// The value keeps the members of an object in the order of the text; a key given twice keeps
// its first place and its last value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json_reader.h"
#include "platform/result.h"

namespace platform::json {

inline constexpr std::size_t kDepthLimit = 128;

struct ParseFailure {
  enum class Kind {
    Syntax,   // not one JSON value with nothing but white space around it
    TooDeep,  // well-formed up to a compound that opens the kDepthLimit-th level
  };
  Kind kind = Kind::Syntax;
  // TooDeep: "recursion limit exceeded" where the reader stops (line and column of the
  // bracket that opens the refused level).
  ReadError error;
  // TooDeep inside a member of a top-level object: that member's key.
  std::optional<std::string> top_level_key;
};

[[nodiscard]] Result<nlohmann::ordered_json, ParseFailure> parse_bounded(std::string_view text);

}  // namespace platform::json
