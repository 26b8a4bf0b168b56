#include "platform/atomic_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/os_error.h"

namespace platform {
namespace {

using Step = AtomicWriteError::Step;

// A few tries, for a name that something keeps putting back between the removal and the
// creation; after them the write fails rather than spin.
constexpr int kCreateTries = 3;

Unexpected<AtomicWriteError> failure(Step step, int code) { return fail(AtomicWriteError{step, code}); }

// The temporary file, newly created; whatever lay at its name is removed first. O_EXCL with
// O_NOFOLLOW refuses every existing name, a dangling symbolic link included.
Result<int, AtomicWriteError> create_fresh(const std::filesystem::path& temporary, mode_t mode) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  for (int tries = 0; tries < kCreateTries; ++tries) {
    int fd = ::open(temporary.c_str(), kFlags, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return failure(Step::Temporary, errno);
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return failure(Step::Temporary, errno);
  }
  return failure(Step::Temporary, EEXIST);
}

// The error number of the first step that fails (0: a write took no bytes, which would
// otherwise be retried for ever); none when every byte is written and, if asked, flushed.
std::optional<int> fill(int fd, std::string_view bytes, Sync sync) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (sync == Sync::ToDevice && ::fsync(fd) != 0) return errno;
  return std::nullopt;
}

}  // namespace

std::string AtomicWriteError::to_string() const {
  return code == 0 ? "failed to write whole buffer" : OsError{code}.to_string();
}

Result<void, AtomicWriteError> write_atomically(const std::filesystem::path& target,
                                                const std::filesystem::path& temporary, std::string_view bytes,
                                                const AtomicWriteOptions& options) {
  int fd = TRY(create_fresh(temporary, options.mode));
  std::optional<int> failed = fill(fd, bytes, options.sync);
  // A late error of the file system (a full disk on NFS) may only show when the file closes.
  if (::close(fd) != 0 && errno != EINTR && !failed) failed = errno;
  if (failed) {
    ::unlink(temporary.c_str());
    return failure(Step::Temporary, *failed);
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    int code = errno;
    if (options.after_failed_rename == AfterFailedRename::RemoveTemporary) ::unlink(temporary.c_str());
    return failure(Step::Rename, code);
  }
  return {};
}

}  // namespace platform
