/*
 * Fills a buffer from getrandom, calling again for whatever a short read or a signal interruption
 * left unfilled.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace platform {

Result<void, OsError> fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(OsError::last());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace platform
