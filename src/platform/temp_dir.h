// TempDir: a fresh folder in the system's temporary folder, removed with everything in it when
// its owner is dropped. The name is the prefix followed by six random characters.
//
//   auto dir = TRY(platform::TempDir::create("kavra-matc-"));
//   write(dir.path() / "material.mat", ...);
//   // leaving the scope removes the folder; a failure to remove it is ignored
//   if (auto left = dir.try_remove(); !left) log(left.error().message);   // now, hearing what stayed
//
// The system's temporary folder is $TMPDIR when it is set and not empty, else "/tmp".
// The folder is made with mkdtemp (mode 0700), so two owners never share one.
//
// Removal makes each folder it meets writable and searchable by the owner before emptying it,
// so contents unpacked read-only (a folder of mode 0555) go too. It works from folder to folder
// by descriptor, holding one open at a time, so a tree deeper than the system's path limit
// goes as well.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os_error.h"
#include "platform/result.h"

namespace platform {

std::filesystem::path system_temp_dir();

// Removes `path` and everything below it, without following symbolic links, going on past
// what cannot be removed. Fails with one line per path that stayed ("<path>: <system error>").
// A path that does not exist is removed already.
[[nodiscard]] Result<void> remove_tree(const std::filesystem::path& path);
// The same for `name` inside the folder open at `folder` (or AT_FDCWD); `shown` names it in
// the failure lines.
[[nodiscard]] Result<void> remove_tree_at(int folder, const std::string& name, const std::filesystem::path& shown);

// The moment between looking at a folder inside the tree and entering it, for tests that put
// something else under its name then.
struct RemovalSeams {
  std::function<void(const std::filesystem::path& folder)> before_entering;
};

// Removes everything inside the folder open at `folder`, as remove_tree does, leaving the folder.
[[nodiscard]] Result<void> empty_folder(int folder, const std::filesystem::path& shown, const RemovalSeams& seams = {});

// The names in the folder open at `folder` (without "." and ".."), read in full.
[[nodiscard]] Result<std::vector<std::string>, OsError> names_in(int folder);

class TempDir {
 public:
  [[nodiscard]] static Result<TempDir, OsError> create(std::string_view prefix);
  // The same inside `folder` (so that it shares the folder's file system).
  [[nodiscard]] static Result<TempDir, OsError> create_in(const std::filesystem::path& folder, std::string_view prefix);

  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { remove(); }

  const std::filesystem::path& path() const { return path_; }

  // Removes the folder now, as remove_tree does, ignoring what stays; the owner then holds nothing.
  void remove() { (void)try_remove(); }
  // The same, failing with what stayed (the owner holds nothing either way).
  Result<void> try_remove();

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace platform
