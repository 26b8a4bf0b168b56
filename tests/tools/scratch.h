// A scratch folder per test: TMPDIR points into it, "bin/" stands in for the program's folder
// with the real matc and cmgen linked in, and stand-in scripts can take their place.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/current_executable.h"

namespace scratch {

namespace fs = std::filesystem;

inline std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kavra-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    tmp_ = root_ / "tmp";
    bin_ = root_ / "bin";
    fs::create_directories(tmp_);
    fs::create_directories(bin_);
    const char* old = std::getenv("TMPDIR");
    if (old) old_tmpdir_ = old;
    had_tmpdir_ = old != nullptr;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }

  void TearDown() override {
    if (had_tmpdir_) ::setenv("TMPDIR", old_tmpdir_.c_str(), 1); else ::unsetenv("TMPDIR");
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // The program's executable as the commands see it: it lies in bin/.
  platform::ExecutableLocator in_bin() const {
    return [exe = bin_ / "kavra-editor-desktop"] { return platform::Result<fs::path, platform::OsError>(exe); };
  }

  void link_real(const std::string& name, const fs::path& real) { fs::create_symlink(real, bin_ / name); }

  // An executable shell script in bin/ under `name`.
  fs::path stand_in(const std::string& name, const std::string& body, mode_t mode = 0755) {
    const fs::path path = bin_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), mode);
    return path;
  }

  // Folders in TMPDIR whose names begin with `prefix`.
  std::vector<std::string> leftovers(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(tmp_)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(prefix, 0) == 0) found.push_back(name);
    }
    return found;
  }

  fs::path root_, tmp_, bin_;
  std::string old_tmpdir_;
  bool had_tmpdir_ = false;
};

// Descriptors open without close-on-exec while a test runs, as the web view's JavaScript engine
// leaves /dev/urandom open: a pipe's two ends and a file, one of them far up the table.
class HeldWithoutCloexec {
 public:
  HeldWithoutCloexec() {
    int ends[2];
    if (::pipe(ends) == 0) fds_ = {ends[0], ends[1]};
    fds_.push_back(::open("/dev/urandom", O_RDONLY));
    fds_.push_back(::dup2(fds_.back(), 700));
  }
  HeldWithoutCloexec(const HeldWithoutCloexec&) = delete;
  HeldWithoutCloexec& operator=(const HeldWithoutCloexec&) = delete;
  ~HeldWithoutCloexec() {
    for (int fd : fds_) ::close(fd);
  }

 private:
  std::vector<int> fds_;
};

// A stand-in's body that lists the descriptors it started with on its standard output (`ls`
// adds its own listing, 3) and fails, so that the listing comes back in the error text.
inline constexpr const char* kListDescriptors = "ls /proc/self/fd; exit 1";
inline constexpr const char* kStandardStreamsAlone = "0\n1\n2\n3\n";

inline bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace scratch
