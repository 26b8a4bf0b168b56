/*
 * Swaps two paths with one renameat2 exchange, or, where the kernel or file system cannot, with
 * three plain renames through `a` plus ".exchange".
 */
#include "platform/exchange_paths.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

namespace platform {
namespace {

bool move(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

Result<void, OsError> exchange_by_renames(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::filesystem::path aside = a;
  aside += ".exchange";
  if (!move(a, aside)) return fail(OsError::last());
  if (!move(b, a)) {
    OsError error = OsError::last();
    move(aside, a);
    return fail(error);
  }
  if (!move(aside, b)) {
    OsError error = OsError::last();
    // The third rename failed: the new `a` goes back to `b`, then the old one back to `a`.
    if (move(a, b)) move(aside, a);
    return fail(error);
  }
  return {};
}

}  // namespace

Result<void, OsError> exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  // Only these errors mean the exchange is unsupported; any other, such as a missing path, is
  // returned as it is.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return fail(OsError::last());
  return exchange_by_renames(a, b);
}

}  // namespace platform
