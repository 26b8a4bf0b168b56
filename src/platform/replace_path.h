// Putting a new file or folder in the place of one in use, for replacing something that runs
// from where it lies.
//
//   auto how = TRY(platform::replace_path({unpacked, "Kavra Editor.app"}, {applications, "Kavra Editor.app"},
//                                         {previous, "Kavra Editor.app"}));
//   // now the installed name holds the new one; the old one sits where the new one was
//   // (Replaced::Exchanged) or at the place aside (Replaced::MovedAside)
//
// All three places must be on one file system. Where it can, the swap is one atomic step
// (renameat2 with RENAME_EXCHANGE), so the installed name never goes missing. File systems
// without it (vfat, exfat, several network file systems answer EINVAL) get two renames: the
// installed one to the place aside, then the new one in. Between the two the installed name is
// missing, but each state tells how far it got, so an interrupted replacement can be finished
// by whoever finds it (see the updater's staging folders):
//   the place aside is empty              nothing moved yet;
//   the place aside is taken, the installed name missing
//                                         finish by moving the new one in, or, where the
//                                         replacement was reported failed, undo it by moving
//                                         the old one back;
//   both taken                            done.
// A second rename that fails is undone as far as it can be. Neither the second rename nor its
// undo replaces what took the installed name meanwhile.
#pragma once

#include <functional>
#include <string>

#include "platform/os_error.h"
#include "platform/result.h"

namespace platform {

// A name in a folder open by descriptor.
struct PlaceAt {
  int folder = -1;
  std::string name;
};

enum class Replaced { Exchanged, MovedAside };

// The moments between the steps, for tests that stop a replacement there.
enum class ReplaceStep {
  Exchanged,        // the one-step swap went through
  ExchangeRefused,  // the file system has no one-step swap; nothing moved yet
  MovedAside,       // the installed one is at the place aside, the installed name is missing
  MovedIn,          // the new one is in place
};

// What tests change to see the two-rename way at work on any file system.
struct ReplaceSeams {
  bool refuse_exchange = false;  // answer the one-step swap with EINVAL, as vfat does
  bool fail_moving_in = false;   // answer the move into the installed name, and its undo, with EIO
  bool fail_marking = false;     // answer the caller's own record of a failed replacement with EIO too
  std::function<void(ReplaceStep)> after;
};

// Moves `from` to `to` unless something is there: what took a name meanwhile is never replaced
// (a folder moved onto an empty folder would replace it). On a file system that cannot refuse
// in the same step, the name is looked at just before.
[[nodiscard]] bool move_to_free_name(const PlaceAt& from, const PlaceAt& to);

[[nodiscard]] Result<Replaced, OsError> replace_path(const PlaceAt& fresh, const PlaceAt& installed, const PlaceAt& aside,
                                                     const ReplaceSeams& seams = {});

}  // namespace platform
