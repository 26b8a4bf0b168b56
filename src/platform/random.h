// The operating system's random source (getrandom(2)).
//
//   std::array<std::uint8_t, 16> bytes;
//   TRY(platform::fill_random(bytes));
#pragma once

#include <cstdint>
#include <span>

#include "platform/os_error.h"
#include "platform/result.h"

namespace platform {

// Fills all of `out`, or fails with the system's error.
[[nodiscard]] Result<void, OsError> fill_random(std::span<std::uint8_t> out);

}  // namespace platform
