#include "platform/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <spawn.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

extern char** environ;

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

// Closing a set kills the children started through it that still run, whoever waits for them,
// and leaves alone those already reaped; the set starts none afterwards and forgets a child
// whose owner let it go.
TEST(ChildSet, CloseKillsWhatStillRunsAndStartsNothingMore) {
  platform::ChildSet set;
  auto ended = set.spawn_helper("/bin/sh", {"-c", "exit 4"});
  ASSERT_TRUE(ended);
  ASSERT_EQ(ended->wait()->code(), 4);
  auto running = set.spawn_helper("/bin/sh", {"-c", "exec sleep 30"});
  ASSERT_TRUE(running);
  { ASSERT_TRUE(set.spawn_helper("/bin/sh", {"-c", "exec sleep 30"})); }  // dropped: killed, reaped, forgotten
  EXPECT_EQ(set.size(), 2u);
  auto waited = std::async(std::launch::async, [&] { return running->wait_with_output(); });
  set.close();
  auto status = waited.get();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status.to_string(), "signal: 9 (SIGKILL)");
  EXPECT_TRUE(set.closed());
  EXPECT_EQ(set.size(), 0u);
  auto later = set.spawn_helper("/bin/sh", {"-c", "exec sleep 30"});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().code, ECANCELED);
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

// The descriptors a child started with, as `ls` lists them (adding its own listing, 3).
constexpr const char* kListing = "exec ls /proc/self/fd";
constexpr const char* kStandardStreamsAlone = "0\n1\n2\n3\n";
// The same without listing a folder: the shell names each of 3 to 1100 that it has open.
constexpr const char* kProbing =
    "n=3; while [ $n -le 1100 ]; do [ -e /proc/self/fd/$n ] && echo $n; n=$((n + 1)); done; exit 0";

std::string descriptors_of_a_child(bool helper, const char* script = kListing) {
  const std::vector<std::string> args{"-c", script};
  auto child = helper ? Child::spawn_helper("/bin/sh", args) : Child::spawn("/bin/sh", args);
  if (!child) return "spawn failed: " + child.error().to_string();
  auto output = child->wait_with_output();
  if (!output) return "wait failed: " + output.error().to_string();
  return std::string(output->out.begin(), output->out.end());
}

// Descriptors without close-on-exec, as a library opens them: a file, both ends of a pipe, one
// far up the table.
struct OpenWithoutCloexec {
  std::vector<int> fds;
  OpenWithoutCloexec() {
    fds.push_back(::open("/dev/urandom", O_RDONLY));
    int ends[2];
    if (::pipe(ends) == 0) fds.insert(fds.end(), {ends[0], ends[1]});
    fds.push_back(::dup2(fds.front(), 1000));
  }
  ~OpenWithoutCloexec() {
    for (int fd : fds) ::close(fd);
  }
};

// A child starts with its standard streams alone, whatever the parent holds open without
// close-on-exec, also what another thread opens while children are started.
TEST(Child, StartsWithItsStandardStreamsAlone) {
  OpenWithoutCloexec held;
  for (int fd : held.fds) ASSERT_GE(fd, 3);
  std::atomic<bool> stop{false};
  std::thread opener([&] {
    while (!stop) {
      int fd = ::open("/dev/null", O_RDONLY);
      if (fd >= 0) ::close(fd);
    }
  });
  for (int round = 0; round < 20; ++round) {
    for (bool helper : {false, true}) {
      EXPECT_EQ(descriptors_of_a_child(helper), kStandardStreamsAlone) << "helper " << helper << ", round " << round;
    }
  }
  stop = true;
  opener.join();
}

// Where the system refuses close_range (an old kernel, a sandbox), the child closes what
// /proc/self/fd lists, and where that cannot be read either, every number up to its limit.
// Each case runs in a process of its own, which a seccomp filter makes refuse those calls (its
// children inherit the filter, so they probe their descriptors without listing a folder).
TEST(Child, ClosesDescriptorsWithoutCloseRange) {
  struct Case {
    const char* name;
    std::vector<long> refused;
  } cases[] = {
      {"no close_range", {SYS_close_range}},
      {"no close_range, no listing", {SYS_close_range, SYS_getdents64}},
  };
  for (const Case& c : cases) {
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(report[0]);
      std::vector<sock_filter> filter{
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
      for (long call : c.refused) {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(call), 0, 1));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
      }
      filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
      sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
          ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
        ::_exit(2);
      OpenWithoutCloexec held;
      const std::string listed = descriptors_of_a_child(true, kProbing);
      [[maybe_unused]] ssize_t told = ::write(report[1], listed.data(), listed.size());
      ::_exit(0);
    }
    ::close(report[1]);
    std::string listed;
    char buffer[256];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) listed.append(buffer, n);
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": status " << status;
    EXPECT_EQ(listed, "") << c.name;
  }
}

// Whether `pid` has ended (gone, or a zombie that nobody has reaped yet).
bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

bool within(std::chrono::milliseconds time, const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + time;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The program that starts a helper, at the head of a job of its own, as a shell starts it in a
// terminal: what it writes comes on `output`, and it exits when `input` closes.
struct Job {
  pid_t pid = -1;
  int input = -1;
  FILE* output = nullptr;

  explicit Job(const std::vector<std::string>& command) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    std::vector<char*> argv;
    for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input = in[1];
    output = ::fdopen(out[0], "r");
  }
  ~Job() {
    if (input >= 0) ::close(input);
    if (output) std::fclose(output);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
  // The next line it writes, without its line end; empty at its end.
  std::string line() {
    char buf[256];
    if (!output || !std::fgets(buf, sizeof buf, output)) return "";
    std::string text(buf);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  int exit_code() {
    ::close(std::exchange(input, -1));
    int status = 0;
    if (::waitpid(std::exchange(pid, -1), &status, 0) < 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
};

// Ctrl+C in a terminal sends SIGINT to every process of the foreground job. The program takes it
// and asks the person; a helper it started (a bake) goes on whatever the answer, and ends when
// the program ends, though the thread waiting for it is never unwound.
TEST(Child, AHelperTakesNoCtrlCAndEndsWithTheProgram) {
  Job job({HELPER_PARENT, "/bin/sleep", "60"});
  ASSERT_GT(job.pid, 0);
  std::string started = job.line();
  ASSERT_TRUE(started.starts_with("helper ")) << started;
  const pid_t helper = std::stoi(started.substr(7));

  ASSERT_EQ(::kill(-job.pid, SIGINT), 0);
  EXPECT_EQ(job.line(), "interrupt");
  EXPECT_FALSE(within(std::chrono::seconds(1), [&] { return ended(helper); })) << "the Ctrl+C ended the helper";

  EXPECT_EQ(job.exit_code(), 0);
  EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return ended(helper); })) << "the helper outlived the program";
  if (!ended(helper)) ::kill(helper, SIGKILL);
}

}  // namespace
