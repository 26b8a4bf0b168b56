#include "shell/update_staging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/random.h"
#include "platform/replace_path.h"
#include "platform/temp_dir.h"
#include "shell/updater.h"

namespace shell::updater {
namespace {

using Kind = Error::Kind;
using platform::fail;

Error error(Kind kind, std::string description) { return Error{kind, std::move(description)}; }

bool is_taken(int folder, const std::string& name) {
  struct stat info {};
  return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

bool is_folder_at(int folder, const std::string& name) {
  struct stat info {};
  return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

constexpr std::string_view kStagingPrefix = ".kavra-update-";
// The staging folder's name is the prefix and this many of these letters.
constexpr std::string_view kNameLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kNameLength = 6;
constexpr mode_t kStagingMode = 0700;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Error io_error(const std::string& what, int code) { return error(Kind::Io, what + ": " + platform::OsError{code}.to_string()); }

// A folder of this user's below `folder`, opened without following a link; one that anyone
// else may write to is not taken.
Result<platform::UniqueFd, platform::OsError> open_own_folder(int folder, const std::string& name) {
  platform::UniqueFd fd(::openat(folder, name.c_str(), kFolderFlags));
  if (!fd.valid()) return fail(platform::OsError::last());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(platform::OsError::last());
  if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail(platform::OsError{EPERM});
  return fd;
}

// `name` in `folder` is still the folder open at `fd`.
bool still_named(int folder, const std::string& name, int fd) {
  struct stat named {}, held {};
  return ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &held) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

Result<std::string, Error> staging_name() {
  std::array<std::uint8_t, kNameLength> bytes{};
  if (auto filled = platform::fill_random(bytes); !filled)
    return fail(io_error("cannot name a folder beside the application", filled.error().code));
  std::string name(kStagingPrefix);
  for (auto b : bytes) name += kNameLetters[b % kNameLetters.size()];
  return name;
}

bool has_staging_name(std::string_view name) {
  if (!name.starts_with(kStagingPrefix)) return false;
  name.remove_prefix(kStagingPrefix.size());
  return name.size() == kNameLength && name.find_first_not_of(kNameLetters) == std::string_view::npos;
}

// Only what an installation puts in its staging folder, each of this user's: the download,
// the folder it unpacks into, the folder the old bundle is moved aside to. What those two hold
// came from the installation too.
bool holds_only_staging_entries(int fd) {
  auto names = platform::names_in(fd);
  if (!names) return false;
  for (const auto& name : *names) {
    struct stat info {};
    if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || info.st_uid != ::geteuid()) return false;
    const bool made = name == kArchive ? S_ISREG(info.st_mode) : (name == kUnpacked || name == kPrevious) && S_ISDIR(info.st_mode);
    if (!made) return false;
  }
  return true;
}

// The folder open at `fd` is as an installation makes its staging folder: this user's, open
// to no one else (mode 0700), holding nothing an installation does not put there.
bool looks_made_by_an_installation(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 07777) == kStagingMode &&
         holds_only_staging_entries(fd);
}

// Staging folders whose installation reported its swap failed, for as long as this program
// runs: where the mark on disk could not be made either, a later check here still puts the old
// bundle back rather than finishing the swap.
class FailedSwaps {
 public:
  void add(int fd) {
    if (auto id = identity(fd)) {
      std::lock_guard lock(mutex_);
      folders_.push_back(*id);
    }
  }
  bool has(int fd) {
    auto id = identity(fd);
    std::lock_guard lock(mutex_);
    return id && std::find(folders_.begin(), folders_.end(), *id) != folders_.end();
  }
  // The swap is settled; the folder's number may go to another one.
  void forget(int fd) {
    auto id = identity(fd);
    std::lock_guard lock(mutex_);
    if (id) std::erase(folders_, *id);
  }

 private:
  using Id = std::pair<dev_t, ino_t>;
  static std::optional<Id> identity(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    return Id{info.st_dev, info.st_ino};
  }
  std::mutex mutex_;
  std::vector<Id> folders_;
};

FailedSwaps& failed_swaps() {
  static FailedSwaps swaps;
  return swaps;
}

// The bundles an interrupted swap left in the staging folder, for the person to pick up where
// they cannot be put back: the old one moved aside and whatever "unpacked" holds.
std::string copies_in(const std::filesystem::path& shown, const std::vector<std::string>& aside,
                      const std::vector<std::string>& waiting) {
  std::string text = "the program's copies are in ";
  auto add = [&, first = true](const std::filesystem::path& copy) mutable {
    text += (first ? "" : " and ") + copy.string();
    first = false;
  };
  for (const auto& name : aside) add(shown / kPrevious / name);
  for (const auto& name : waiting) add(shown / kUnpacked / name);
  return text;
}

// The names in the folder `name` of the staging folder, none where there is no such folder.
Result<std::vector<std::string>, Error> names_in_entry(int staging, const char* name, platform::UniqueFd& fd) {
  fd = platform::UniqueFd(::openat(staging, name, kFolderFlags));
  if (!fd.valid() && errno == ENOENT) return std::vector<std::string>{};
  if (!fd.valid()) return fail(io_error(std::string("cannot look into ") + name, errno));
  auto names = platform::names_in(fd.get());
  if (!names) return fail(io_error(std::string("cannot look into ") + name, names.error().code));
  return std::move(names).value();
}

// Whether the staging folder may go, settling a swap in two renames first. Its states, with the
// bundle's place:
//   nothing in "previous"                    no swap, or one in one step: what "unpacked" holds
//                                            is a copy of the download, or the old bundle
//                                            swapped out; the place holds a whole bundle
//   the old bundle in "previous", the place empty
//                                            stopped between the renames: the new bundle
//                                            (unpacked and checked before the first rename) is
//                                            moved in, unless the installation reported the
//                                            swap failed (it promised the old one stays); else,
//                                            or failing that, the old one goes back
//   the old bundle in "previous", nothing in "unpacked", the place taken
//                                            the swap went through: the old bundle goes
//   the old bundle in "previous", a bundle in "unpacked", the place taken
//                                            something else took the emptied place (a person,
//                                            a process of theirs, another user in a shared
//                                            folder): both copies stay, and are named
// Nothing is moved onto a name something holds.
Result<void, Error> settle_interrupted_swap(int beside, int staging, const std::filesystem::path& shown, SwapReport report) {
  platform::UniqueFd previous, unpacked;
  const auto aside = TRY(names_in_entry(staging, kPrevious, previous));
  if (aside.empty()) return {};
  const auto waiting = TRY(names_in_entry(staging, kUnpacked, unpacked));
  auto kept = [&](const std::string& why) { return fail(error(Kind::Install, why + "; " + copies_in(shown, aside, waiting))); };
  if (aside.size() != 1) return kept("more than one bundle was moved aside");
  const std::string& place = aside[0];
  if (is_taken(beside, place)) {
    if (waiting.empty()) return {};
    return kept("the application's place holds something else");
  }
  if (report == SwapReport::None && unpacked.valid()) {
    if (auto fresh = unpacked_bundle(unpacked.get());
        fresh && platform::move_to_free_name({unpacked.get(), *fresh}, {beside, place}))
      return {};
  }
  if (platform::move_to_free_name({previous.get(), place}, {beside, place})) return {};
  if (errno == EEXIST) return kept("the application's place holds something else");
  return kept("cannot put the application's bundle back in place: " + platform::OsError::last().to_string());
}

// The staging folder `name` beside the bundle, held (locked) through `fd`: an interrupted swap
// is settled first, so that it never goes with the only copy of a bundle (where it cannot be
// settled, the folder stays, and why comes back); then its contents, and its name while it
// still names it. What stays of those is told to `on_leftover`.
Result<void, Error> settle_and_remove(int beside, const std::string& name, int fd, const std::filesystem::path& shown,
                                      SwapReport report, const OnLeftover& on_leftover, std::string_view whose) {
  if (auto settled = settle_interrupted_swap(beside, fd, shown, report); !settled) {
    if (on_leftover) on_leftover("leaves " + shown.string() + " in place: " + settled.error().description);
    return settled;
  }
  failed_swaps().forget(fd);
  auto removed = [&]() -> Result<void> {
    TRY(platform::empty_folder(fd, shown));
    if (!still_named(beside, name, fd)) return platform::fail(shown.string() + ": moved away while in use");
    if (::unlinkat(beside, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return platform::fail(shown.string() + ": " + platform::OsError::last().to_string());
    return {};
  }();
  if (!removed && on_leftover)
    on_leftover("cannot remove " + std::string(whose) + " staging folder in full:\n" + removed.error().message);
  return {};
}

// The folder where the bundle lies. A program running from an old bundle that a two-rename
// swap moved into a staging folder's "previous" finds it two folders up.
std::filesystem::path bundle_place(const std::filesystem::path& bundle) {
  auto folder = bundle.parent_path();
  auto staging = folder.parent_path();
  if (folder.filename() == kPrevious && staging.filename().string().starts_with(kStagingPrefix)) return staging.parent_path();
  return folder;
}

// A folder with the staging folders' prefix that an installation did not make (a person's
// own, a link, another user's, one changed since) is left as it is, and named.
Result<void, Error> tidy_one(int beside, const std::string& name, const std::filesystem::path& shown,
                             const OnLeftover& on_leftover) {
  auto left_alone = [&]() -> Result<void, Error> {
    if (on_leftover) on_leftover("leaves " + shown.string() + " as it is: an update did not make it");
    return {};
  };
  if (!has_staging_name(name)) return left_alone();
  auto fd = open_own_folder(beside, name);
  if (!fd) return left_alone();
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) return {};  // a live installation holds it
  if (!looks_made_by_an_installation(fd->get())) return left_alone();
  if (!still_named(beside, name, fd->get())) return {};  // removed or replaced meanwhile
  const auto report = failed_swaps().has(fd->get()) ? SwapReport::Failed : SwapReport::None;
  return settle_and_remove(beside, name, fd->get(), shown, report, on_leftover, "an earlier update's");
}

}  // namespace

Result<std::filesystem::path, Error> bundle_of(const std::filesystem::path& executable) {
  auto macos = executable.parent_path(), contents = macos.parent_path(), bundle = contents.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents" || bundle.extension() != ".app" ||
      !bundle.has_parent_path())
    return fail(error(Kind::Install, "the program does not run from an application bundle"));
  return bundle;
}

// The one "*.app" folder the archive unpacked.
Result<std::string, Error> unpacked_bundle(int folder) {
  auto found = platform::names_in(folder);
  if (!found) return fail(error(Kind::Io, found.error().to_string()));
  if (found->size() != 1 || std::filesystem::path((*found)[0]).extension() != ".app" || !is_folder_at(folder, (*found)[0]))
    return fail(error(Kind::Install, "the update archive does not hold exactly one application bundle"));
  return (*found)[0];
}

// Makes the folder `name` in the staging folder and opens it.
Result<platform::UniqueFd, Error> make_folder_in(int staging, const char* name) {
  if (::mkdirat(staging, name, 0700) != 0 && errno != EEXIST) return fail(io_error("cannot make a folder to unpack into", errno));
  platform::UniqueFd fd(::openat(staging, name, kFolderFlags));
  if (!fd.valid()) return fail(io_error("cannot make a folder to unpack into", errno));
  return fd;
}

Result<Staging, Error> Staging::beside(const std::filesystem::path& bundle, OnLeftover on_leftover) {
  const auto folder = bundle.parent_path();
  platform::UniqueFd parent(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return fail(io_error("cannot make a folder beside the application", errno));
  constexpr int kAttempts = 16;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string name = TRY(staging_name());
    if (::mkdirat(parent.get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return fail(io_error("cannot make a folder beside the application", errno));
    }
    auto fd = open_own_folder(parent.get(), name);
    if (!fd && fd.error().code == ENOENT) continue;
    if (!fd) return fail(io_error("the folder made beside the application was replaced", fd.error().code));
    if (::flock(fd->get(), LOCK_EX) != 0) return fail(io_error("cannot lock the folder beside the application", errno));
    // A tidy that found the folder before it was locked may have removed it meanwhile.
    if (!still_named(parent.get(), name, fd->get())) continue;
    return Staging(std::move(parent), name, std::move(fd).value(), folder / name, std::move(on_leftover));
  }
  return fail(io_error("cannot make a folder beside the application", EEXIST));
}

Result<void, Error> Staging::close() {
  if (!fd_.valid()) return {};
  auto settled = settle_and_remove(parent_.get(), name_, fd_.get(), path_, report_, on_leftover_, "the update's");
  fd_.close();
  return settled;
}

Staging::~Staging() { (void)close(); }

void Staging::note_failed_swap(const std::string& fresh, bool fail_marking) {
  report_ = SwapReport::Failed;
  failed_swaps().add(fd_.get());
  if (fail_marking) return;
  // Told on disk too, for a tidy after this program ended before it could undo the swap: the
  // new bundle is no longer where one is moved in from. Where it cannot be moved, the undo when
  // this is dropped still holds.
  platform::UniqueFd unpacked(::openat(fd_.get(), kUnpacked, kFolderFlags));
  if (unpacked.valid() && ::renameat(unpacked.get(), fresh.c_str(), unpacked.get(), kRefused) == 0)
    (void)::fsync(unpacked.get());
}

bool Staging::another_installation_runs() const {
  auto names = platform::names_in(parent_.get());
  if (!names) return false;
  for (const auto& name : *names) {
    if (name == name_ || !has_staging_name(name)) continue;
    auto other = open_own_folder(parent_.get(), name);
    if (other && ::flock(other->get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) return true;
  }
  return false;
}

Result<void, Error> tidy_staging(const std::filesystem::path& executable, const OnLeftover& on_leftover) {
  auto bundle = bundle_of(executable);
  if (!bundle) return {};
  const auto folder = bundle_place(*bundle);
  platform::UniqueFd beside(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!beside.valid()) return {};
  auto names = platform::names_in(beside.get());
  if (!names) return {};
  Result<void, Error> first = {};
  for (const auto& name : *names) {
    if (!name.starts_with(kStagingPrefix)) continue;
    if (auto tidied = tidy_one(beside.get(), name, folder / name, on_leftover); !tidied && first) first = std::move(tidied);
  }
  return first;
}

}  // namespace shell::updater
