#include "platform/temp_dir.h"

#include <stdlib.h>

#include <cstdlib>
#include <string>

namespace platform {

std::filesystem::path system_temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') return "/tmp";
  return dir;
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

void TempDir::remove() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

}  // namespace platform
