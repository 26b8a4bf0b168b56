/*
 * Turns an error number into the C library's description under either strerror_r signature, and
 * formats OsError as that text followed by its number.
 */
#include "platform/os_error.h"

#include <cstring>

namespace platform {
namespace {

// strerror_r comes in two shapes; both end up here.
[[maybe_unused]] const char* pick(int status, const char* buffer) { return status == 0 ? buffer : nullptr; }
[[maybe_unused]] const char* pick(const char* text, const char*) { return text; }

}  // namespace

std::string describe_errno(int code) {
  char buffer[256] = {};
  const char* text = pick(strerror_r(code, buffer, sizeof buffer), buffer);
  // The POSIX form answers nonzero on failure, which pick makes null; an empty description is
  // handled the same way.
  if (text == nullptr || *text == '\0') return "Unknown error " + std::to_string(code);
  return text;
}

std::string OsError::to_string() const {
  return describe_errno(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace platform
