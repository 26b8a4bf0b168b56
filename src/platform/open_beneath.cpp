#include "platform/open_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

int call_openat2(int folder, const std::filesystem::path& path, const BeneathSeams& seams, int attempt) {
  if (seams.openat2_answer) {
    if (int answer = seams.openat2_answer(attempt); answer != 0) {
      errno = answer;
      return -1;
    }
  }
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, folder, path.c_str(), &how, sizeof how));
}

}  // namespace

Result<UniqueFd, OsError> open_beneath(int folder, const std::filesystem::path& path, const BeneathSeams& seams) {
  UniqueFd found(call_openat2(folder, path, seams, 0));
  if (found.valid()) return found;
  if (errno != ENOSYS) return fail(OsError::last());
  UniqueFd at(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  for (const auto& c : path) {
    if (c == "..") return fail(OsError{EXDEV});
    UniqueFd next(::openat(at.get(), c.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return fail(OsError::last());
    struct stat info {};
    if (::fstat(next.get(), &info) != 0) return fail(OsError::last());
    if (S_ISLNK(info.st_mode)) return fail(OsError{EXDEV});
    at = std::move(next);
  }
  return at;
}

}  // namespace platform
