// Child processes with captured output, over fork and exec.
//
//   auto child = TRY(platform::Child::spawn_helper("/opt/kavra/matc", {"-o", out, in}));
//   auto output = TRY(child.wait_with_output());        // drains both pipes, then reaps
//   if (!output.status.success()) log(output.status.to_string());   // "exit status: 1"
//
// A child starts with standard input on the null device and standard output and standard
// error on two pipes, and no other descriptor open (whatever this process has open without
// close-on-exec); its working folder and environment are the caller's, SIGPIPE is back to
// its default and no signal is blocked. The program is run by its path, never searched on PATH.
//
// Polling instead of waiting: `try_wait` answers at once; `kill` sends SIGKILL. The pipes can
// be taken (`take_stdout`, `take_stderr`) and drained elsewhere, e.g. on reader threads.
//
// Child is move-only; an owner dropped before its child was reaped kills and reaps it, so no
// process outlives its owner as a zombie or a runaway.
//
// The program's own helpers (`matc`, `cmgen`) start with `spawn_helper`: in a process group of
// their own, so that a terminal's Ctrl+C, which reaches every process of the foreground job,
// reaches the program alone, which asks the person before anything ends (a bake goes on when
// the answer is to keep editing); and tied to the thread that started them, which waits for
// them, so that they are killed (SIGKILL) when it ends, and so when the program ends, however
// it ends.
//
// Helpers that must not outlive their owner's work start through a `ChildSet`: closing it kills
// every one of them still running, and the set starts none afterwards.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/os_error.h"
#include "platform/result.h"
#include "platform/unique_fd.h"

namespace platform {

// How a child ended: the raw wait status.
struct ExitStatus {
  int raw = 0;

  bool success() const { return code() == 0; }
  std::optional<int> code() const;    // the exit code, when it exited
  std::optional<int> signal() const;  // the signal, when one ended it
  bool core_dumped() const;

  // "exit status: 1"; "signal: 9 (SIGKILL)"; "signal: 11 (SIGSEGV) (core dumped)".
  std::string to_string() const;
};

// Name of a signal number as written in a status text ("SIGKILL"); empty when unknown.
std::string signal_name(int signal);

// Sets `attributes` so that the child starts with default SIGPIPE handling and no signal
// blocked, whatever this process and the spawning thread have set; 0, or an errno value.
int set_clean_signals(posix_spawnattr_t& attributes);

struct ChildOutput {
  ExitStatus status;
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> err;
};

class Child {
 public:
  [[nodiscard]] static Result<Child, OsError> spawn(const std::filesystem::path& program,
                                                    const std::vector<std::string>& args);
  [[nodiscard]] static Result<Child, OsError> spawn_helper(const std::filesystem::path& program,
                                                           const std::vector<std::string>& args);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // The status when the child has ended (and reaps it), none while it runs.
  [[nodiscard]] Result<std::optional<ExitStatus>, OsError> try_wait();
  // SIGKILL; nothing to do once the child has been reaped.
  [[nodiscard]] Result<void, OsError> kill();
  // Blocks until the child ends.
  [[nodiscard]] Result<ExitStatus, OsError> wait();
  // Reads both pipes to their ends at the same time (so a talkative child never stalls on a
  // full pipe), then waits. The pipes must not have been taken.
  [[nodiscard]] Result<ChildOutput, OsError> wait_with_output();

 private:
  static Result<Child, OsError> start(const std::filesystem::path& program, const std::vector<std::string>& args,
                                      bool helper);
  friend class ChildSet;
  Child(pid_t pid, UniqueFd out, UniqueFd err) : pid_(pid), stdout_(std::move(out)), stderr_(std::move(err)) {}
  void reap_on_drop();

  pid_t pid_ = -1;  // -1 once reaped or moved from
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::shared_ptr<void> membership_;  // in a ChildSet while the child lives; dropped after it is reaped
};

// Helpers that end together. `close` kills (SIGKILL) every child started through the set that
// has not been reaped yet, as a time limit does: its owner sees it end by the signal. A child
// started after `close`, or while it runs, is not left running: the start fails (ECANCELED).
// The set holds no child: each is known by a process descriptor (pidfd), so a child reaped
// meanwhile is never mistaken for a process that took its id; it is forgotten when its Child goes.
class ChildSet {
 public:
  ChildSet() = default;
  ChildSet(const ChildSet&) = delete;
  ChildSet& operator=(const ChildSet&) = delete;

  [[nodiscard]] Result<Child, OsError> spawn_helper(const std::filesystem::path& program,
                                                    const std::vector<std::string>& args);
  // From any thread; only the first call does anything.
  void close();
  bool closed() const;
  // The children started through the set whose Child still exists.
  std::size_t size() const;

 private:
  struct Members {
    std::mutex mutex;
    bool closed = false;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, UniqueFd> pidfds;
  };
  std::shared_ptr<Members> members_ = std::make_shared<Members>();
};

}  // namespace platform
