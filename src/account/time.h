// The account service's only source of time: signed 64-bit Unix milliseconds.
//
//   account::time::SystemClock clock;
//   std::int64_t now = clock.now_ms();
//
// Code that must run against another time takes the clock as a template parameter with a
// `now_ms()` member; calls are direct, not through a table of functions.
#pragma once

#include <chrono>
#include <cstdint>

namespace account::time {

// Milliseconds since 1970-01-01T00:00:00 UTC of a system time: 0 before 1970, the largest
// signed 64-bit number when beyond it.
std::int64_t unix_ms(std::chrono::system_clock::time_point t);

struct SystemClock {
  std::int64_t now_ms() const { return unix_ms(std::chrono::system_clock::now()); }
};

}  // namespace account::time
