// What the fuzz targets share: a property check that ends the run the way a crash does, so
// libFuzzer keeps the input that broke it.
//
//   FUZZ_CHECK(path.is_relative(), "an entry path that is not relative: " + path.string());
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json_reader.h"
#include "platform/percent_decoding.h"

namespace fuzz {

[[noreturn]] inline void property_failed(const char* condition, std::string_view detail, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n  %.*s\n", file, line, condition, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// Any bytes in a failure message: quoted, escaped, and ill-formed UTF-8 replaced.
inline std::string printable(std::string_view bytes) {
  return platform::json::debug_quoted(platform::utf8_lossy(bytes));
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz

#define FUZZ_CHECK(condition, detail) \
  ((condition) ? void() : ::fuzz::property_failed(#condition, (detail), __FILE__, __LINE__))
