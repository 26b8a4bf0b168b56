// The staging folder an update goes through, beside the application bundle it replaces.
//
//   auto staging = TRY(Staging::beside(bundle, on_leftover));   // made, opened and locked
//   auto unpacked = TRY(make_folder_in(staging.fd(), kUnpacked));
//   // ... dropping `staging` removes it with everything in it
//
// The staging folder ".kavra-update-XXXXXX" is opened right after it is made, refused unless it
// is a folder of this user's that no one else may enter, and from then on used only through
// that descriptor: a name swapped for a link or another folder meanwhile leads nowhere. The
// installation holds a lock on it (flock) for its whole life, which is how a staging folder
// left by an installation that was killed is told from one in use: `tidy_staging` (run before
// each check and install) finishes the swap such a folder shows was interrupted, so the
// bundle's place holds a whole bundle again, and then removes it. A swap the installation
// reported failed is never finished: the old bundle goes back. Where something else took the
// place the swap emptied, neither bundle is moved or removed: the folder stays, and where the
// copies are is told. Its layout:
//   archive              the download
//   unpacked/<name>.app  the new bundle, until it is moved in (the old one, after a one-step swap)
//   unpacked/refused     the new bundle once the installation reported that its swap failed,
//                        under a name no clean-up moves in
//   previous/<bundle>    the old bundle, when the volume swaps in two renames (see
//                        platform/replace_path.h); its name is the bundle's place
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace shell::updater {

using platform::Result;

struct Error;

// The staging folder's entries.
inline constexpr const char* kArchive = "archive";
inline constexpr const char* kUnpacked = "unpacked";
inline constexpr const char* kPrevious = "previous";
inline constexpr const char* kRefused = "refused";  // in kUnpacked

// Told, in a line per path, what stayed of a staging folder that could not be removed in full,
// and what the sweep left because an update did not make it.
using OnLeftover = std::function<void(const std::string& description)>;

// Whether the installation reported that its swap failed, which decides how an interrupted
// swap is settled: finished (the new bundle moved in), or undone (the old one put back).
enum class SwapReport { None, Failed };

// The staging folder beside an application bundle, open and locked for its whole life; when
// dropped, an interrupted swap in it is settled and it is removed with everything in it
// (read-only folders too).
class Staging {
 public:
  static Result<Staging, Error> beside(const std::filesystem::path& bundle, OnLeftover on_leftover);
  Staging(Staging&&) = default;
  Staging& operator=(Staging&&) = delete;
  ~Staging();
  // Settles an interrupted swap and removes the folder now; what stays is told to `on_leftover`.
  // Fails, leaving the folder with both bundles in it, where the swap cannot be settled: the
  // description says why and where the copies are.
  Result<void, Error> close();
  // For texts and for the length of the paths below it; the work goes through `fd`.
  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }
  int beside_fd() const { return parent_.get(); }  // the folder that holds the bundle
  // Before the installation reports a failed swap: from now on, here and in any later tidy,
  // the swap is undone rather than finished. `fresh`: the new bundle's name in kUnpacked.
  // `fail_marking`, tests only: the mark on disk fails, as on a failing disk.
  void note_failed_swap(const std::string& fresh, bool fail_marking = false);
  // Another staging folder beside the bundle is held by a live installation.
  bool another_installation_runs() const;

 private:
  Staging(platform::UniqueFd parent, std::string name, platform::UniqueFd fd, std::filesystem::path path,
          OnLeftover on_leftover)
      : parent_(std::move(parent)),
        name_(std::move(name)),
        fd_(std::move(fd)),
        path_(std::move(path)),
        on_leftover_(std::move(on_leftover)) {}
  platform::UniqueFd parent_;
  std::string name_;
  platform::UniqueFd fd_;
  std::filesystem::path path_;
  OnLeftover on_leftover_;
  SwapReport report_ = SwapReport::None;
};

// Settles the swaps that staging folders beside the bundle holding `executable` show were
// interrupted (finished, or undone where the installation reported it failed), and removes
// those folders, leaving alone the ones a live installation holds.
// Only what an installation makes is taken for a staging folder: the prefix and six of the
// name's letters, a folder of this user's of mode 0700 holding nothing but "archive",
// "unpacked" and "previous". Anything else with the prefix stays as it is.
// Told to `on_leftover`: what could not be settled or removed, and each folder left, once.
// Fails where a folder holding the program's bundles stays because its swap cannot be settled
// (its place taken by something else, or a disk that refuses): the description says where the
// copies are. The other folders are tidied all the same.
[[nodiscard]] Result<void, Error> tidy_staging(const std::filesystem::path& executable, const OnLeftover& on_leftover);

// The bundle "<folder>/<name>.app" whose "Contents/MacOS" holds `executable`.
Result<std::filesystem::path, Error> bundle_of(const std::filesystem::path& executable);

// The one "*.app" folder the archive unpacked into the folder open at `folder`.
Result<std::string, Error> unpacked_bundle(int folder);

// Makes the folder `name` in the staging folder and opens it.
Result<platform::UniqueFd, Error> make_folder_in(int staging, const char* name);

}  // namespace shell::updater
