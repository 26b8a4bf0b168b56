/*
 * Replaces an installed path by one atomic exchange where the file system allows it. Otherwise it
 * renames the installed one aside, then moves the new one in without replacing anything. Test
 * seams can force the fallback, fail the move in, and watch each step.
 */
#include "platform/replace_path.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

namespace platform {
namespace {

bool move(const PlaceAt& from, const PlaceAt& to) {
  return ::renameat(from.folder, from.name.c_str(), to.folder, to.name.c_str()) == 0;
}

// Moves `from` to the installed name, which a failing disk may refuse.
bool move_in(const PlaceAt& from, const PlaceAt& installed, const ReplaceSeams& seams) {
  if (seams.fail_moving_in) {
    errno = EIO;
    return false;
  }
  return move_to_free_name(from, installed);
}

void mark(const ReplaceSeams& seams, ReplaceStep step) {
  if (seams.after) seams.after(step);
}

bool exchange(const PlaceAt& a, const PlaceAt& b, const ReplaceSeams& seams) {
  if (seams.refuse_exchange) {
    errno = EINVAL;
    return false;
  }
  return ::renameat2(a.folder, a.name.c_str(), b.folder, b.name.c_str(), RENAME_EXCHANGE) == 0;
}

}  // namespace

bool move_to_free_name(const PlaceAt& from, const PlaceAt& to) {
  if (::renameat2(from.folder, from.name.c_str(), to.folder, to.name.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only an unsupported flag falls back. EEXIST or any other refusal is the answer. In the
  // fallback a taken name answers EEXIST, and only ENOENT from the look lets the plain rename go
  // ahead.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  struct stat info {};
  if (::fstatat(to.folder, to.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  return errno == ENOENT && move(from, to);
}

Result<Replaced, OsError> replace_path(const PlaceAt& fresh, const PlaceAt& installed, const PlaceAt& aside,
                                       const ReplaceSeams& seams) {
  if (exchange(fresh, installed, seams)) {
    mark(seams, ReplaceStep::Exchanged);
    return Replaced::Exchanged;
  }
  // Any other refusal of the exchange means nothing moved, and it is answered as it is.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return fail(OsError::last());
  mark(seams, ReplaceStep::ExchangeRefused);
  if (!move(installed, aside)) return fail(OsError::last());
  mark(seams, ReplaceStep::MovedAside);
  if (!move_in(fresh, installed, seams)) {
    OsError error = OsError::last();
    (void)move_in(aside, installed, seams);  // what stays is put back by the next one to find it
    return fail(error);
  }
  mark(seams, ReplaceStep::MovedIn);
  return Replaced::MovedAside;
}

}  // namespace platform
