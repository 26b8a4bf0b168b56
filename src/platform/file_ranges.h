// A regular file read by ranges from one open descriptor, for answers that are sent while they
// are read: whoever opened the file has already seen every error of the opening (no such file,
// no access), and the ranges are read later, on any thread, several at once.
//
//   platform::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
//   struct stat info;  // from fstat(fd): a regular file
//   auto file = platform::FileRanges(std::move(fd), info);
//   TRY(file.read(start, std::span(buffer, end - start)));   // exactly those bytes, or an error
//
// The size is the one of the opening, and a reader has been promised that many bytes. A file
// that another program changes meanwhile could hand out a mix of two versions, so a range read
// fails with "the file changed while it was read" when the file turns out shorter than the
// range, or when its size or modification time differ from the opening's once the range is
// read. A file replaced by rename does not change: the descriptor keeps the file that was opened.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace platform {

class FileRanges {
 public:
  static constexpr const char* kChanged = "the file changed while it was read";

  // `fd` must be open for reading on a regular file, and `info` its fstat(2).
  FileRanges(UniqueFd fd, const struct stat& info);

  std::uint64_t size() const { return size_; }

  // Fills `into` with the bytes from `start` on (pread(2), so readers do not share an offset).
  // Fails with the system's error text or kChanged.
  [[nodiscard]] Result<void> read(std::uint64_t start, std::span<std::uint8_t> into) const;

  // The whole file read to its end at once, as a whole-file read does: a file that grew or
  // shrank meanwhile is read as it now is, since no size was promised to anyone yet. It reads by
  // position too, so the same answer may be read whole again, and by ranges as well.
  [[nodiscard]] Result<std::vector<std::uint8_t>> read_whole() const;

 private:
  bool unchanged() const;

  UniqueFd fd_;
  std::uint64_t size_;
  struct timespec modified_;
};

}  // namespace platform
