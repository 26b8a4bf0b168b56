// Replacing a file's content at once: the bytes go to a temporary file beside the target,
// which is then renamed over it, so the target holds its old content or its new one, never a
// mix, even when the program is killed half-way.
//
//   auto written = platform::write_atomically(folder / "secret.json", folder / "secret.json.tmp", text,
//                                             {.sync = platform::Sync::None, .mode = 0600});
//   if (!written) report(written.error().to_string());   // "No space left on device (os error 28)"
//
// The temporary file is always created afresh (O_CREAT | O_EXCL | O_NOFOLLOW): whatever lies
// at its name before — a symbolic link planted there, a hard link to another file, a FIFO, an
// older temporary file — is removed, never followed, truncated or written through. Its mode
// holds from creation (less the file-creation mask), so a private file is never readable by
// others, not even for a moment. A failure while the temporary file is made or filled (a full
// disk, a write that takes no bytes) removes it, so a failed write does not keep the space it
// took. A failed rename leaves it as `after_failed_rename` says. The target's folder must
// exist; the temporary file should lie in it, since a rename cannot cross file systems.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

enum class Sync {
  None,      // the rename alone: fast, but after a power cut the target may be empty
  ToDevice,  // fsync(2) before the rename: after any crash the target is old or new
};

enum class AfterFailedRename {
  RemoveTemporary,
  KeepTemporary,  // the complete new content stays at the temporary name
};

struct AtomicWriteOptions {
  Sync sync = Sync::ToDevice;
  mode_t mode = 0666;
  AfterFailedRename after_failed_rename = AfterFailedRename::RemoveTemporary;
};

struct AtomicWriteError {
  enum class Step {
    Temporary,  // making, filling, flushing or closing the temporary file
    Rename,     // putting it in the target's place
  };
  Step step = Step::Temporary;
  int code = 0;  // the system's error number; 0 when a write took no bytes

  // "{description} (os error {number})", or "failed to write whole buffer" for code 0.
  std::string to_string() const;
  bool operator==(const AtomicWriteError&) const = default;
};

[[nodiscard]] Result<void, AtomicWriteError> write_atomically(const std::filesystem::path& target,
                                                              const std::filesystem::path& temporary,
                                                              std::string_view bytes,
                                                              const AtomicWriteOptions& options = {});

}  // namespace platform
