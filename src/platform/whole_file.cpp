#include "platform/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "platform/unique_fd.h"

namespace platform {
namespace {

// Growth step for data longer than expected (or of unknown length).
constexpr std::size_t kStep = 64 * 1024;

// Where the bytes come from: the descriptor's own offset, or a position of its own (pread), which
// leaves the descriptor's offset to others.
struct Source {
  int fd;
  std::optional<std::uint64_t> at;

  Result<std::size_t, OsError> read(void* into, std::size_t size) {
    for (;;) {
      const ssize_t n = at ? ::pread(fd, into, size, static_cast<off_t>(*at)) : ::read(fd, into, size);
      if (n >= 0) {
        if (at) *at += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
      }
      if (errno != EINTR) return fail(OsError::last());
    }
  }
};

// `Buffer` is a contiguous byte container (std::vector<std::uint8_t> or std::string). The
// expected bytes go straight into their final place; a one-byte probe at the end tells a
// complete file from one that grew meanwhile, without touching the buffer's capacity.
template <class Buffer>
Result<Buffer, OsError> read_rest(Source from, std::size_t expected_size) {
  Buffer out;
  out.resize(expected_size);
  std::size_t filled = 0;
  for (;;) {
    if (filled == out.size()) {
      char probe;
      const std::size_t n = TRY(from.read(&probe, 1));
      if (n == 0) return out;
      // Longer than announced: grow in steps from here on.
      out.resize(filled + kStep);
      out[filled++] = static_cast<typename Buffer::value_type>(probe);
    }
    const std::size_t n = TRY(from.read(out.data() + filled, out.size() - filled));
    if (n == 0) {
      out.resize(filled);
      return out;
    }
    filled += n;
  }
}

template <class Buffer>
Result<Buffer, OsError> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(OsError::last());
  struct stat info {};
  std::size_t expected = 0;
  if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
    expected = static_cast<std::size_t>(info.st_size);
  return read_rest<Buffer>(Source{fd.get(), std::nullopt}, expected);
}

}  // namespace

Result<std::vector<std::uint8_t>, OsError> read_to_end(int fd, std::size_t expected_size) {
  return read_rest<std::vector<std::uint8_t>>(Source{fd, std::nullopt}, expected_size);
}

Result<std::vector<std::uint8_t>, OsError> read_to_end_at(int fd, std::uint64_t offset, std::size_t expected_size) {
  return read_rest<std::vector<std::uint8_t>>(Source{fd, offset}, expected_size);
}

Result<std::string, OsError> read_to_end_text(int fd, std::size_t expected_size) {
  return read_rest<std::string>(Source{fd, std::nullopt}, expected_size);
}

Result<std::vector<std::uint8_t>, OsError> read_whole_file(const std::filesystem::path& path) {
  return read_file<std::vector<std::uint8_t>>(path);
}

Result<std::string, OsError> read_whole_file_text(const std::filesystem::path& path) {
  return read_file<std::string>(path);
}

Result<void, OsError> write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return fail(OsError::last());
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(OsError::last());
    }
    if (n == 0) return fail(OsError{EIO});  // no progress: retrying would never end
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void, OsError> file_exists(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(OsError::last());
  return {};
}

}  // namespace platform
