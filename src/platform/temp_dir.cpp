#include "platform/temp_dir.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace platform {
namespace {

void note(std::string& failures, const std::filesystem::path& path, int code) {
  if (!failures.empty()) failures += '\n';
  failures += path.string() + ": " + OsError{code}.to_string();
}

// The names in a folder, read in full before anything in it changes.
Result<std::vector<std::string>, OsError> names_in(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return fail(OsError::last());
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

// By path, holding no descriptor across the descent, so depth costs no open files.
void remove_below(const std::filesystem::path& path, std::string& failures) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) note(failures, path, errno);
    return;
  }
  if (!S_ISDIR(info.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) note(failures, path, errno);
    return;
  }
  // Unpacked read-only folders refuse to lose their entries until their owner may write them.
  if ((info.st_mode & S_IRWXU) != S_IRWXU) (void)::chmod(path.c_str(), (info.st_mode & 07777) | S_IRWXU);
  if (auto names = names_in(path)) {
    for (const auto& name : *names) remove_below(path / name, failures);
  } else {
    note(failures, path, names.error().code);
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) note(failures, path, errno);
}

}  // namespace

std::filesystem::path system_temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') return "/tmp";
  return dir;
}

Result<void> remove_tree(const std::filesystem::path& path) {
  std::string failures;
  remove_below(path, failures);
  if (!failures.empty()) return fail(std::move(failures));
  return {};
}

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
