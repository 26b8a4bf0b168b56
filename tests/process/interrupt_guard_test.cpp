// The guard keeps SIGINT away from the processes its thread starts, on the two roads a library
// takes (fork and exec, posix_spawn), while the process itself still takes SIGINT and the
// thread gets its own mask back afterwards. The program's own children (Child, the desktop's
// openers) start with nothing blocked, guard or not.
#include "platform/interrupt_guard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/child_process.h"
#include "platform/file_manager.h"
#include "platform/temp_dir.h"

extern char** environ;

namespace {

constexpr std::uint64_t kInterruptBit = std::uint64_t{1} << (SIGINT - 1);

// The mask on the "SigBlk:" line of a /proc status text.
std::uint64_t blocked_in(const std::string& status) {
  auto at = status.find("SigBlk:");
  if (at == std::string::npos) return ~std::uint64_t{0};
  return std::stoull(status.substr(at + 7), nullptr, 16);
}

enum class Road { ForkAndExec, PosixSpawn, Child };

// What a process started on `road` from this thread blocks (it reads its own status).
std::uint64_t blocked_in_child(Road road) {
  const char* argv[] = {"/bin/cat", "/proc/self/status", nullptr};
  if (road == Road::Child) {
    auto child = platform::Child::spawn(argv[0], {argv[1]});
    if (!child) return ~std::uint64_t{0};
    auto output = child->wait_with_output();
    return output ? blocked_in(std::string(output->out.begin(), output->out.end())) : ~std::uint64_t{0};
  }
  int fds[2];
  if (pipe(fds) != 0) return ~std::uint64_t{0};
  pid_t pid = -1;
  if (road == Road::ForkAndExec) {
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], STDOUT_FILENO);
      execv(argv[0], const_cast<char* const*>(argv));
      _exit(127);
    }
  } else {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
  }
  close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return blocked_in(text);
}

bool thread_blocks_interrupt() {
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, SIGINT) == 1;
}

TEST(InterruptGuard, ProcessesStartedUnderItDoNotTakeInterrupts) {
  struct Case {
    const char* name;
    Road road;
    bool blocked_under_guard;
  };
  const Case cases[] = {
      {"fork and exec", Road::ForkAndExec, true},
      {"posix_spawn", Road::PosixSpawn, true},
      {"platform::Child", Road::Child, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(blocked_in_child(c.road) & kInterruptBit, 0u) << c.name << ", without the guard";
    platform::InterruptGuard guard;
    EXPECT_EQ((blocked_in_child(c.road) & kInterruptBit) != 0, c.blocked_under_guard) << c.name;
  }
}

std::atomic<int> interrupts{0};

// This thread guards and every other thread blocks SIGINT: the process still takes it, on the
// guard's own thread.
TEST(InterruptGuard, TheProcessStillTakesInterrupts) {
  struct sigaction counting {};
  counting.sa_handler = [](int) { interrupts.fetch_add(1); };
  struct sigaction previous {};
  sigaction(SIGINT, &counting, &previous);
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  std::atomic<bool> done{false};
  std::thread blocking([&] {
    pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  {
    platform::InterruptGuard guard;
    for (int sent = 1; sent <= 3; ++sent) {
      kill(getpid(), SIGINT);
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (interrupts < sent && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(interrupts, sent);
    }
  }
  done = true;
  blocking.join();
  sigaction(SIGINT, &previous, nullptr);
}

TEST(InterruptGuard, TheThreadGetsItsMaskBack) {
  for (bool blocked_before : {false, true}) {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(blocked_before ? SIG_BLOCK : SIG_UNBLOCK, &interrupt, nullptr);
    {
      platform::InterruptGuard guard;
      EXPECT_TRUE(thread_blocks_interrupt());
    }
    EXPECT_EQ(thread_blocks_interrupt(), blocked_before);
    pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
  }
}

// An address opened from a guarded thread: the person's browser must not start with SIGINT
// blocked for good.
TEST(InterruptGuard, TheDesktopsOpenerStartsWithNothingBlocked) {
  auto dir = platform::TempDir::create("kavra-opener");
  ASSERT_TRUE(dir);
  auto bin = dir->path() / "bin";
  std::filesystem::create_directories(bin);
  auto record = dir->path() / "status";
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\ncat /proc/self/status > '" << record.string() << ".part'\n"
                                  << "mv '" << record.string() << ".part' '" << record.string() << "'\n";
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  std::string path = std::getenv("PATH");
  setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  {
    platform::InterruptGuard guard;
    ASSERT_TRUE(platform::open_with_desktop("https://example.org/"));
  }
  setenv("PATH", path.c_str(), 1);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::stringstream status;
  status << std::ifstream(record).rdbuf();
  EXPECT_EQ(blocked_in(status.str()), 0u) << status.str();
}

}  // namespace
