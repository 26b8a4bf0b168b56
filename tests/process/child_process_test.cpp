#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace {

using platform::Child;
using platform::ExitStatus;

Child sh(const std::string& script) {
  auto child = Child::spawn("/bin/sh", {"-c", script});
  if (!child) ADD_FAILURE() << child.error().to_string();
  return std::move(child).value();
}

TEST(ExitStatus, InWords) {
  struct Case { int raw; std::string text; };
  const Case cases[] = {
      {0, "exit status: 0"},
      {1 << 8, "exit status: 1"},
      {255 << 8, "exit status: 255"},
      {SIGKILL, "signal: 9 (SIGKILL)"},
      {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
      {SIGTERM, "signal: 15 (SIGTERM)"},
      {40, "signal: 40"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExitStatus{c.raw}.to_string(), c.text) << c.raw;
  EXPECT_TRUE(ExitStatus{0}.success());
  EXPECT_FALSE(ExitStatus{SIGKILL}.success());
}

// Both outputs are read at once: a child filling the error pipe first does not stall.
TEST(Child, CapturesBothStreamsFully) {
  auto output = sh("head -c 200000 /dev/zero >&2; printf out; exit 7").wait_with_output();
  ASSERT_TRUE(output);
  EXPECT_EQ(output->status.code(), 7);
  EXPECT_EQ(output->err.size(), 200000u);
  EXPECT_EQ(std::string(output->out.begin(), output->out.end()), "out");
}

// Standard input is the null device, so a reader of it ends at once.
TEST(Child, StdinIsEmpty) {
  auto output = sh("wc -c").wait_with_output();
  ASSERT_TRUE(output);
  EXPECT_EQ(std::string(output->out.begin(), output->out.end()), "0\n");
}

TEST(Child, ArgumentsPassUnchanged) {
  auto child = Child::spawn("/bin/sh", {"-c", "printf '%s|' \"$@\"", "zero", "a b", "", "*"});
  ASSERT_TRUE(child);
  auto output = child->wait_with_output();
  ASSERT_TRUE(output);
  EXPECT_EQ(std::string(output->out.begin(), output->out.end()), "a b||*|");
}

TEST(Child, MissingProgram) {
  auto child = Child::spawn("/no/such/program", {});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().to_string(), "No such file or directory (os error 2)");
}

TEST(Child, PollKillAndWait) {
  Child child = sh("exec sleep 30");
  auto running = child.try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(child.kill());
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->to_string(), "signal: 9 (SIGKILL)");
  EXPECT_TRUE(child.kill());  // nothing left to kill
}

TEST(Child, TryWaitSeesTheEnd) {
  Child child = sh("exit 3");
  for (int i = 0; i < 500; ++i) {
    auto status = child.try_wait();
    ASSERT_TRUE(status);
    if (status->has_value()) {
      EXPECT_EQ((*status)->code(), 3);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "the child never ended";
}

// Dropping the owner of a running child kills and reaps it.
TEST(Child, DroppedOwnerKillsTheChild) {
  pid_t pid = 0;
  {
    Child child = sh("exec sleep 30");
    pid = child.pid();
  }
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// A child starts with SIGPIPE at its default even when the parent ignores it.
TEST(Child, SigpipeIsDefaultInTheChild) {
  struct sigaction old {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  auto output = sh("grep SigIgn /proc/self/status").wait_with_output();
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(output);
  const std::string text(output->out.begin(), output->out.end());
  const unsigned long ignored = std::stoul(text.substr(text.find(':') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (1ul << (SIGPIPE - 1)), 0u) << text;
}

}  // namespace
