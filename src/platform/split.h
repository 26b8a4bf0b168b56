// A text cut at every separator, as views into it.
//
//   platform::split("a.b..c", '.')  ->  {"a", "b", "", "c"}
//
// An empty text gives one empty piece; pieces are never trimmed.
#pragma once

#include <string_view>
#include <vector>

namespace platform {

inline std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace platform
