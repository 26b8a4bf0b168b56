// A program started in place of another (exec, same process id) takes over the children of the
// one it replaced: one already ended, one still running. It reaps both, while a child it starts
// itself afterwards keeps its exit status for its own waiter.
#include "platform/replace_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/child_process.h"
#include "platform/current_executable.h"

namespace {

namespace fs = std::filesystem;

// Set for the copy of this program that a shell starts in its own place.
constexpr const char* kReplaced = "KAVRA_TEST_REPLACED";

bool gone(pid_t id) { return !fs::exists("/proc/" + std::to_string(id)); }

// Run only by InheritedChildren.AreReapedAndLaterChildrenKeepTheirStatus, in place of a shell
// that started two children.
TEST(InheritedChildrenChild, ReapsWhatItTookOver) {
  if (std::getenv(kReplaced) == nullptr) GTEST_SKIP() << "runs in place of the shell that InheritedChildren starts";
  const auto inherited = platform::reap_inherited_children();
  ASSERT_EQ(inherited.size(), 2u) << "the shell's two children";

  auto later = platform::Child::spawn("/bin/sh", {"-c", "exit 7"});
  ASSERT_TRUE(later.ok());
  auto status = later->wait();
  ASSERT_TRUE(status.ok()) << status.error().to_string();
  EXPECT_EQ(status->code(), std::optional<int>(7)) << "a child of this program keeps its status";

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto reaped = [&] { return gone(inherited[0]) && gone(inherited[1]); };
  while (!reaped() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(reaped()) << "a child taken over stays as a zombie";
}

TEST(InheritedChildren, AreReapedAndLaterChildrenKeepTheirStatus) {
  const std::string script = "(exit 3) & sleep 0.3 & exec env " + std::string(kReplaced) +
                             "=1 \"$0\" --gtest_filter=InheritedChildrenChild.*";
  auto shell = platform::Child::spawn("/bin/sh", {"-c", script, platform::current_executable().value().string()});
  ASSERT_TRUE(shell.ok());
  auto out = shell->wait_with_output();
  ASSERT_TRUE(out.ok());
  std::string text(out->out.begin(), out->out.end());
  EXPECT_TRUE(out->status.success() && text.find("[  PASSED  ] 1 test.") != std::string::npos)
      << out->status.to_string() << "\n" << text << std::string(out->err.begin(), out->err.end());
}

}  // namespace
