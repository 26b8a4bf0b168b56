/*
 * Finds the running program's path through the /proc/self/exe link and builds paths beside a given
 * file.
 */
#include "platform/current_executable.h"

#include <unistd.h>

#include <string>

namespace platform {

Result<std::filesystem::path, OsError> current_executable() {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return fail(OsError::last());
    // readlink neither terminates nor reports truncation, so a full buffer may hold a cut path: it
    // doubles (256, 512, ...) and reads again.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::filesystem::path> sibling_path(const std::filesystem::path& file, std::string_view name) {
  if (!file.has_relative_path()) return std::nullopt;
  return file.parent_path() / name;
}

}  // namespace platform
