// The built program, or the script that starts it, as a separate process started the way a
// person starts it: a home folder of its own, crash reports off, standard output and error
// kept in a file, and, when asked, a process group of its own, as a terminal gives each job.
//
//   ProgramProcess program(home, {.environment = {"KAVRA_LIFECYCLE_TRACE=1"}, .own_group = true});
//   program.signal_group(SIGINT);                        // Ctrl+C in the terminal
//   EXPECT_TRUE(program.wait_output("flush_hold id=0"));
//   EXPECT_EQ(program.wait_exit(std::chrono::seconds(30)), 0);
//
// A process still running when its owner goes is killed (its whole group, when it has one).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct ProgramStart {
  std::vector<std::string> command;      // empty: the built program alone
  std::vector<std::string> environment;  // "NAME=value" set, or "NAME" taken away
  bool own_group = false;
};

class ProgramProcess {
 public:
  ProgramProcess(const std::filesystem::path& home, ProgramStart start = {});
  ~ProgramProcess();
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The exit code once the process has ended; none when it still runs after `wait` or when a
  // signal ended it.
  std::optional<int> wait_exit(std::chrono::seconds wait);
  // Whether it has ended, however; waits at most `wait`.
  bool wait_ended(std::chrono::seconds wait);
  // Everything it has written so far, standard output and error together.
  std::string output() const;
  // Waits until the output holds `text`; false after `wait`.
  bool wait_output(const std::string& text, std::chrono::seconds wait = std::chrono::seconds(30)) const;
  // Sends `signal` to every process of its group, as a terminal does to its foreground job.
  void signal_group(int signal) const;

 private:
  std::filesystem::path output_;
  pid_t pid_ = -1;
  bool own_group_ = false;
  std::optional<int> status_;
};

// The whole content of a file; empty when it cannot be read.
std::string slurp(const std::filesystem::path& path);
// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent);
// Whether `pid` runs (a zombie waiting to be reaped does not).
bool is_running(pid_t pid);
