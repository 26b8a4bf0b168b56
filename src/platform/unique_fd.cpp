#include "platform/unique_fd.h"

#include <unistd.h>

namespace platform {

void UniqueFd::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<std::size_t, OsError> UniqueFd::read_some(std::vector<std::uint8_t>& out) {
  constexpr std::size_t kChunk = 64 * 1024;
  const std::size_t old_size = out.size();
  out.resize(old_size + kChunk);
  for (;;) {
    const ssize_t n = ::read(fd_, out.data() + old_size, kChunk);
    if (n >= 0) {
      out.resize(old_size + static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      const OsError error = OsError::last();
      out.resize(old_size);
      return fail(error);
    }
  }
}

}  // namespace platform
