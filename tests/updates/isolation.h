// Runs the current test once more in a child process set apart from this one: on a small
// tmpfs of its own (in a mount namespace of its own, so nothing is mounted for anyone else), or
// as the unprivileged user "nobody". The child knows it is the one through its environment.
//
//   TEST(Suite, Name) {
//     if (auto volume = update_test::private_volume()) { ... the test, on *volume ...; return; }
//     if (auto skipped = update_test::rerun_on_private_volume("4m")) GTEST_SKIP() << *skipped;
//   }
//   TEST(Suite, Other) {
//     if (!update_test::unprivileged()) {
//       if (auto skipped = update_test::rerun_unprivileged()) GTEST_SKIP() << *skipped;
//       return;
//     }
//     ... the test, as a user that file permissions bind ...
//   }
//
// The parent fails the test when the child does, and shows the child's output.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/current_executable.h"
#include "platform/temp_dir.h"

namespace update_test {

inline constexpr const char* kVolumeVariable = "KAVRA_TEST_PRIVATE_VOLUME";
inline constexpr uid_t kNobody = 65534;

// In the child on a private tmpfs: where it is mounted.
inline std::optional<std::filesystem::path> private_volume() {
  const char* at = std::getenv(kVolumeVariable);
  if (at == nullptr || *at == '\0') return std::nullopt;
  return std::filesystem::path(at);
}

// File permissions bind this process (it is not root).
inline bool unprivileged() { return ::geteuid() != 0; }

struct ChildRun {
  bool ok = false;
  std::string output;
};

inline ChildRun run_child(const std::string& program, const std::vector<std::string>& args) {
  auto child = platform::Child::spawn(program, args);
  if (!child) return {false, "cannot start " + program + ": " + child.error().to_string()};
  auto out = child->wait_with_output();
  if (!out) return {false, "cannot wait for " + program + ": " + out.error().to_string()};
  return {out->status.success(), out->status.to_string() + "\n" + std::string(out->out.begin(), out->out.end()) +
                                     std::string(out->err.begin(), out->err.end())};
}

// The arguments that run this one test in a copy of this program.
inline std::vector<std::string> this_test() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return {platform::current_executable().value().string(),
          std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()};
}

inline void expect_passed(const ChildRun& run) {
  EXPECT_TRUE(run.ok && run.output.find("[  PASSED  ] 1 test.") != std::string::npos) << run.output;
}

// Runs the test in a child on a fresh tmpfs of `size` ("4m"); a reason to skip where mounting
// is not allowed.
inline std::optional<std::string> rerun_on_private_volume(const std::string& size) {
  auto mount_point = platform::TempDir::create("kavra-volume-").value();
  const std::string mount = "mount -t tmpfs -o size=\"$1\" kavra-test \"$0\"";
  auto probe = run_child("/usr/bin/unshare", {"-m", "/bin/sh", "-c", mount, mount_point.path().string(), "1m"});
  if (!probe.ok) return "cannot mount a private tmpfs here (unshare -m and mount need root): " + probe.output;
  std::vector<std::string> args{"-m", "/bin/sh", "-c",
                                mount + " && shift && exec /usr/bin/env " + kVolumeVariable + "=\"$0\" \"$@\"",
                                mount_point.path().string(), size};
  for (auto& a : this_test()) args.push_back(a);
  expect_passed(run_child("/usr/bin/unshare", args));
  return std::nullopt;
}

// Runs the test in a child as "nobody", with TMPDIR and HOME in a folder of its own; a reason
// to skip where that cannot be done. The child is a copy of this program in that folder, with a
// copy of the loopback scripts beside it, so it runs wherever the checkout and the build lie (in
// a folder closed to other users too).
inline std::optional<std::string> rerun_unprivileged() {
  if (!std::filesystem::exists("/usr/bin/setpriv")) return "setpriv is not installed, so the test cannot run as nobody";
  auto dir = platform::TempDir::create("kavra-nobody-").value();
  auto home = dir.path() / "home";
  auto copy = dir.path() / "test-program";
  auto fixtures = dir.path() / "fixtures";
  std::filesystem::create_directory(home);
  auto test = this_test();
  std::error_code copied;
  std::filesystem::copy_file(test[0], copy, copied);
  if (!copied) std::filesystem::create_directory(fixtures, copied);
  for (const char* script : {"account_service.py", "update_feed.py"})
    if (!copied) std::filesystem::copy_file(std::string(KAVRA_SOURCE_DIR) + "/tests/fixtures/" + script, fixtures / script, copied);
  if (copied || ::chmod(dir.path().c_str(), 0755) != 0 || ::chmod(copy.c_str(), 0755) != 0 ||
      ::chmod(fixtures.c_str(), 0755) != 0 || ::chown(home.c_str(), kNobody, kNobody) != 0)
    return "cannot make a folder for nobody: " + (copied ? copied.message() : platform::OsError::last().to_string());
  test[0] = copy.string();
  const std::string id = std::to_string(kNobody);
  std::vector<std::string> args{"--reuid=" + id, "--regid=" + id, "--clear-groups", "/usr/bin/env",
                                "TMPDIR=" + home.string(), "HOME=" + home.string(),
                                "KAVRA_TEST_FIXTURES=" + fixtures.string()};
  auto probe = args;
  probe.insert(probe.end(), {test[0], "--gtest_list_tests"});
  if (auto listed = run_child("/usr/bin/setpriv", probe); !listed.ok)
    return "this test program cannot run as nobody here: " + listed.output;
  args.insert(args.end(), test.begin(), test.end());
  expect_passed(run_child("/usr/bin/setpriv", args));
  return std::nullopt;
}

}  // namespace update_test
