#include "platform/open_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
namespace {

// Tries of a lookup that a rename elsewhere made the kernel give up; after them it is walked.
constexpr int kAttempts = 8;
// Links followed in one lookup, as the kernel's own limit.
constexpr int kMaxLinks = 40;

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

// The names of `path` in order; empty for an absolute path, which leaves any folder.
std::optional<std::deque<std::string>> names_of(std::string_view path) {
  if (path.starts_with('/')) return std::nullopt;
  std::deque<std::string> names;
  while (!path.empty()) {
    auto end = path.find('/');
    if (end == std::string_view::npos) end = path.size();
    if (auto name = path.substr(0, end); !name.empty() && name != ".") names.emplace_back(name);
    path.remove_prefix(std::min(end + 1, path.size()));
  }
  return names;
}

Result<std::string, OsError> link_target(int link) {
  std::string target(PATH_MAX, '\0');
  ssize_t n = ::readlinkat(link, "", target.data(), target.size());
  if (n < 0) return fail(OsError::last());
  if (n == 0 || static_cast<std::size_t>(n) == target.size()) return fail(OsError{ENAMETOOLONG});
  target.resize(static_cast<std::size_t>(n));
  return target;
}

// The lookup openat2 makes, made here: each folder on the way held open, so ".." goes back
// along them and never above the first.
Result<UniqueFd, OsError> walk_beneath(int folder, const std::filesystem::path& path) {
  auto left = names_of(path.native());
  if (!left) return fail(OsError{EXDEV});
  std::vector<UniqueFd> held;
  held.emplace_back(::openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!held.back().valid()) return fail(OsError::last());
  int links = 0;
  while (!left->empty()) {
    std::string name = std::move(left->front());
    left->pop_front();
    if (name == "..") {
      if (held.size() == 1) return fail(OsError{EXDEV});
      held.pop_back();
      continue;
    }
    UniqueFd next(::openat(held.back().get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!next.valid() || ::fstat(next.get(), &info) != 0) return fail(OsError::last());
    if (S_ISLNK(info.st_mode)) {
      if (++links > kMaxLinks) return fail(OsError{ELOOP});
      auto target = names_of(TRY(link_target(next.get())));
      if (!target) return fail(OsError{EXDEV});
      left->insert(left->begin(), target->begin(), target->end());
      continue;
    }
    if (left->empty()) return next;
    if (!S_ISDIR(info.st_mode)) return fail(OsError{ENOTDIR});
    held.push_back(std::move(next));
  }
  UniqueFd last(::openat(held.back().get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!last.valid()) return fail(OsError::last());
  return last;
}

}  // namespace

Result<UniqueFd, OsError> open_beneath(int folder, const std::filesystem::path& path, const BeneathSeams& seams) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    UniqueFd found(call_openat2(folder, path, seams, attempt));
    if (found.valid()) return found;
    if (errno == ENOSYS || errno == EPERM) break;
    if (errno != EAGAIN) return fail(OsError::last());
  }
  return walk_beneath(folder, path);
}

}  // namespace platform
