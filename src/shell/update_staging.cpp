#include "shell/update_staging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/random.h"
#include "platform/temp_dir.h"
#include "shell/updater.h"

namespace shell::updater {
namespace {

using Kind = Error::Kind;
using platform::fail;

Error error(Kind kind, std::string description) { return Error{kind, std::move(description)}; }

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

// A swap in two renames that stopped between them left the bundle's place (named after the
// old bundle in "previous") empty: the new bundle, whole since it was unpacked and checked
// before the first rename, is moved in; failing that, or when the installation reported the
// swap failed (and so promised that the old bundle stays; it set the new one aside), the old
// one goes back.
Result<void> settle_interrupted_swap(int beside, int staging, const std::filesystem::path& shown, SwapReport report) {
  platform::UniqueFd previous(::openat(staging, kPrevious, kFolderFlags));
  if (!previous.valid()) return {};
  auto names = platform::names_in(previous.get());
  if (!names || names->size() != 1) return {};
  const std::string& place = (*names)[0];
  struct stat info {};
  if (::fstatat(beside, place.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return {};
  platform::UniqueFd unpacked(::openat(staging, kUnpacked, kFolderFlags));
  if (unpacked.valid() && report == SwapReport::None) {
    if (auto fresh = unpacked_bundle(unpacked.get()); fresh && ::renameat(unpacked.get(), fresh->c_str(), beside, place.c_str()) == 0)
      return {};
  }
  if (::renameat(previous.get(), place.c_str(), beside, place.c_str()) == 0) return {};
  return platform::fail(shown.string() + ": cannot put an application bundle back in place: " +
                        platform::OsError::last().to_string());
}

// The staging folder `name` beside the bundle, held (locked) through `fd`: an interrupted swap
// is settled first, so that it never goes with the only copy of a bundle; then its contents,
// and its name while it still names it.
Result<void> settle_and_remove(int beside, const std::string& name, int fd, const std::filesystem::path& shown,
                               SwapReport report) {
  TRY(settle_interrupted_swap(beside, fd, shown, report));
  TRY(platform::empty_folder(fd, shown));
  if (!still_named(beside, name, fd)) return platform::fail(shown.string() + ": moved away while in use");
  if (::unlinkat(beside, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return platform::fail(shown.string() + ": " + platform::OsError::last().to_string());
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
void tidy_one(int beside, const std::string& name, const std::filesystem::path& shown, const OnLeftover& on_leftover) {
  auto left_alone = [&] {
    if (on_leftover) on_leftover("leaves " + shown.string() + " as it is: an update did not make it");
  };
  if (!has_staging_name(name)) return left_alone();
  auto fd = open_own_folder(beside, name);
  if (!fd) return left_alone();
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) return;  // a live installation holds it
  if (!looks_made_by_an_installation(fd->get())) return left_alone();
  if (!still_named(beside, name, fd->get())) return;  // removed or replaced meanwhile
  if (auto removed = settle_and_remove(beside, name, fd->get(), shown, SwapReport::None); !removed && on_leftover)
    on_leftover("cannot remove an earlier update's staging folder in full:\n" + removed.error().message);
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

Staging::~Staging() {
  if (!fd_.valid()) return;
  auto removed = settle_and_remove(parent_.get(), name_, fd_.get(), path_, report_);
  if (!removed && on_leftover_) on_leftover_("cannot remove the update's staging folder in full:\n" + removed.error().message);
}

void Staging::note_failed_swap(const std::string& fresh) {
  report_ = SwapReport::Failed;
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

void tidy_staging(const std::filesystem::path& executable, const OnLeftover& on_leftover) {
  auto bundle = bundle_of(executable);
  if (!bundle) return;
  const auto folder = bundle_place(*bundle);
  platform::UniqueFd beside(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!beside.valid()) return;
  auto names = platform::names_in(beside.get());
  if (!names) return;
  for (const auto& name : *names)
    if (name.starts_with(kStagingPrefix)) tidy_one(beside.get(), name, folder / name, on_leftover);
}

}  // namespace shell::updater
