/*
 * Keeps one descriptor with the size and modification time seen at opening and reads it by
 * position, so threads can read ranges at once without a shared offset.
 */
#include "platform/file_ranges.h"

#include <unistd.h>

#include "platform/whole_file.h"

namespace platform {

FileRanges::FileRanges(UniqueFd fd, const struct stat& info)
    : fd_(std::move(fd)), size_(static_cast<std::uint64_t>(info.st_size)), modified_(info.st_mtim) {}

// A failing fstat counts as a change; the modification time is compared to the nanosecond.
bool FileRanges::unchanged() const {
  struct stat now {};
  return ::fstat(fd_.get(), &now) == 0 && static_cast<std::uint64_t>(now.st_size) == size_ &&
         now.st_mtim.tv_sec == modified_.tv_sec && now.st_mtim.tv_nsec == modified_.tv_nsec;
}

Result<void> FileRanges::read(std::uint64_t start, std::span<std::uint8_t> into) const {
  // Written so nothing wraps: size 100, start 90 and 20 bytes gives 20 > 10, a failure.
  if (start > size_ || into.size() > size_ - start) return fail(kChanged);
  std::size_t filled = 0;
  while (filled < into.size()) {
    const ssize_t n = ::pread(fd_.get(), into.data() + filled, into.size() - filled,
                              static_cast<off_t>(start + filled));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(OsError::last().to_string());
    // End of file before the range is filled means the file became shorter.
    if (n == 0) return fail(kChanged);
    filled += static_cast<std::size_t>(n);
  }
  // Checked after the read: a change that came before or during it shows here.
  if (!unchanged()) return fail(kChanged);
  return {};
}

Result<std::vector<std::uint8_t>> FileRanges::read_whole() const {
  auto bytes = read_to_end_at(fd_.get(), 0, static_cast<std::size_t>(size_));
  if (!bytes) return fail(bytes.error().to_string());
  return std::move(bytes).value();
}

}  // namespace platform
