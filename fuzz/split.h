// Inputs that carry several texts: the parts between "\n" (the last part runs to the end), so
// that a seed stays a readable file.
#pragma once

#include <string_view>
#include <vector>

namespace fuzz {

inline std::vector<std::string_view> split_lines(std::string_view input, std::size_t at_most) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < at_most) {
    auto end = input.find('\n');
    if (end == std::string_view::npos) break;
    parts.push_back(input.substr(0, end));
    input.remove_prefix(end + 1);
  }
  parts.push_back(input);
  return parts;
}

}  // namespace fuzz
