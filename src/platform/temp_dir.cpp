#include "platform/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace platform {
namespace {

void note(std::string& failures, const std::filesystem::path& path, int code) {
  if (!failures.empty()) failures += '\n';
  failures += path.string() + ": " + OsError{code}.to_string();
}

}  // namespace

Result<std::vector<std::string>, OsError> names_in(int folder) {
  int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(OsError::last());
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    OsError error = OsError::last();
    ::close(copy);
    return fail(error);
  }
  ::rewinddir(dir);  // the copy shares its offset with `folder`
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  int code = errno;
  ::closedir(dir);
  if (code != 0) return fail(OsError{code});
  return names;
}

namespace {

// Opens the folder `name` in `at` to empty it: unpacked read-only folders refuse to be read or
// to lose their entries until their owner may read, write and search them. The name is opened
// once, without following a link, and both the change of mode and the opening for reading go
// through that descriptor, so a folder swapped for a link meanwhile hands nothing its mode:
// ENOTDIR or ELOOP then.
Result<UniqueFd, OsError> open_to_empty(int at, const std::string& name) {
  UniqueFd held(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!held.valid() || ::fstat(held.get(), &info) != 0) return fail(OsError::last());
  // A descriptor opened with O_PATH takes no fchmod; its entry in /proc names that same folder.
  if ((info.st_mode & S_IRWXU) != S_IRWXU)
    (void)::chmod(("/proc/self/fd/" + std::to_string(held.get())).c_str(), (info.st_mode & 07777) | S_IRWXU);
  UniqueFd fd(::openat(held.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail(OsError::last());
  return fd;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A folder on the way down: what is left to remove in it, and its name in the folder above.
struct Level {
  std::vector<std::string> names;
  std::size_t next = 0;
  std::string name;
  struct stat identity {};
};

// Empties the folder open at `root`, depth first. Only the folder being emptied is open, and
// paths are never handed to the system, so neither the number of open files nor the length
// of a path limits how deep it goes. The way back up is "..", checked to be the folder it
// came down from.
class Emptier {
 public:
  Emptier(UniqueFd root, std::filesystem::path shown, std::string& failures, RemovalSeams seams = {})
      : at_(std::move(root)), shown_(std::move(shown)), failures_(failures), seams_(std::move(seams)) {}

  void run() {
    if (!enter({})) return;
    while (!levels_.empty()) {
      Level& level = levels_.back();
      if (level.next < level.names.size()) {
        remove(level.names[level.next++]);
      } else if (!climb()) {
        return;
      }
    }
  }

 private:
  std::filesystem::path shown(const std::string& name) const {
    std::filesystem::path path = shown_;
    for (std::size_t i = 1; i < levels_.size(); ++i) path /= levels_[i].name;
    return name.empty() ? path : path / name;
  }

  bool enter(std::string name) {
    Level level;
    auto names = names_in(at_.get());
    if (!names || ::fstat(at_.get(), &level.identity) != 0) {
      note(failures_, shown(name), names ? errno : names.error().code);
      return false;
    }
    level.name = std::move(name);
    level.names = std::move(names).value();
    levels_.push_back(std::move(level));
    return true;
  }

  void remove(const std::string& name) {
    struct stat info {};
    if (::fstatat(at_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) note(failures_, shown(name), errno);
      return;
    }
    if (!S_ISDIR(info.st_mode)) {
      unlink_entry(name);
      return;
    }
    if (seams_.before_entering) seams_.before_entering(shown(name));
    auto below = open_to_empty(at_.get(), name);
    if (!below && (below.error().code == ENOTDIR || below.error().code == ELOOP)) {
      unlink_entry(name);  // no longer a folder: it goes as any other entry does
      return;
    }
    if (!below) {
      note(failures_, shown(name), below.error().code);
      return;
    }
    UniqueFd above = std::exchange(at_, std::move(below).value());
    if (!enter(name)) at_ = std::move(above);  // told; the folder stays
  }

  void unlink_entry(const std::string& name) {
    if (::unlinkat(at_.get(), name.c_str(), 0) != 0 && errno != ENOENT) note(failures_, shown(name), errno);
  }

  // Back to the folder above, removing the one just emptied; false once it cannot go back.
  bool climb() {
    Level done = std::move(levels_.back());
    levels_.pop_back();
    if (levels_.empty()) return false;
    UniqueFd up(::openat(at_.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (!up.valid() || ::fstat(up.get(), &info) != 0 || !same_file(info, levels_.back().identity)) {
      note(failures_, shown({}), up.valid() ? ESTALE : errno);
      levels_.clear();
      return false;
    }
    at_ = std::move(up);
    if (::unlinkat(at_.get(), done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      note(failures_, shown(done.name), errno);
    return true;
  }

  UniqueFd at_;
  std::filesystem::path shown_;
  std::string& failures_;
  RemovalSeams seams_;
  std::vector<Level> levels_;
};

}  // namespace

std::filesystem::path system_temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') return "/tmp";
  return dir;
}

Result<void> remove_tree_at(int folder, const std::string& name, const std::filesystem::path& shown) {
  std::string failures;
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    note(failures, shown, errno);
  } else if (!S_ISDIR(info.st_mode)) {
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) note(failures, shown, errno);
  } else if (auto opened = open_to_empty(folder, name); !opened) {
    note(failures, shown, opened.error().code);
  } else {
    Emptier(std::move(opened).value(), shown, failures).run();
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) note(failures, shown, errno);
  }
  if (!failures.empty()) return fail(std::move(failures));
  return {};
}

Result<void> empty_folder(int folder, const std::filesystem::path& shown, const RemovalSeams& seams) {
  std::string failures;
  UniqueFd copy(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) note(failures, shown, errno);
  else Emptier(std::move(copy), shown, failures, seams).run();
  if (!failures.empty()) return fail(std::move(failures));
  return {};
}

Result<void> remove_tree(const std::filesystem::path& path) { return remove_tree_at(AT_FDCWD, path.string(), path); }

Result<TempDir, OsError> TempDir::create(std::string_view prefix) { return create_in(system_temp_dir(), prefix); }

Result<TempDir, OsError> TempDir::create_in(const std::filesystem::path& folder, std::string_view prefix) {
  std::string pattern = (folder / prefix).string() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return fail(OsError::last());
  return TempDir(std::filesystem::path(pattern));
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

Result<void> TempDir::try_remove() {
  if (path_.empty()) return {};
  auto removed = remove_tree(path_);
  path_.clear();
  return removed;
}

}  // namespace platform
