// UniqueFd: the one owner of a file descriptor, closed when dropped. Move-only; a moved-from
// owner holds -1.
//
//   platform::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
//   auto bytes = fd.read_to_end();
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/os_error.h"
#include "platform/result.h"

namespace platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void close();

  // One read(2) into `out`'s free tail, retried on EINTR; 0 at the end of the data.
  [[nodiscard]] Result<std::size_t, OsError> read_some(std::vector<std::uint8_t>& out);

 private:
  int fd_ = -1;
};

}  // namespace platform
