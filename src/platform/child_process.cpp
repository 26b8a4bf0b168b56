#include "platform/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>

extern char** environ;

namespace platform {
namespace {

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Result<Pipe, OsError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(OsError::last());
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<pid_t, OsError> waitpid_retrying(pid_t pid, int& status, int flags) {
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, flags);
    if (r >= 0) return r;
    if (errno != EINTR) return fail(OsError::last());
  }
}

// Reads both pipes until each reports its end.
Result<void, OsError> drain_both(UniqueFd& out_fd, UniqueFd& err_fd, ChildOutput& output) {
  std::array<UniqueFd*, 2> fds{&out_fd, &err_fd};
  std::array<std::vector<std::uint8_t>*, 2> sinks{&output.out, &output.err};
  while (fds[0]->valid() || fds[1]->valid()) {
    std::array<pollfd, 2> polled{};
    for (std::size_t i = 0; i < 2; ++i) polled[i] = pollfd{fds[i]->get(), POLLIN, 0};  // -1 is skipped
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return fail(OsError::last());
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if (polled[i].fd < 0 || polled[i].revents == 0) continue;
      if (TRY(fds[i]->read_some(*sinks[i])) == 0) fds[i]->close();
    }
  }
  return {};
}

// Tells the parent through `failed` why the child could not run its program, and ends it.
[[noreturn]] void give_up(int failed) {
  const int e = errno;
  [[maybe_unused]] ssize_t told = ::write(failed, &e, sizeof e);
  ::_exit(127);
}

// Puts the descriptor `fd` (close-on-exec) at `target`, where it stays open in the program.
bool onto(int fd, int target) {
  if (fd == target) return ::fcntl(target, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

// Closes the descriptors in [from, to]; false where the system has no close_range (before
// Linux 5.9) or a sandbox refuses it.
bool close_span(unsigned from, unsigned to) { return from > to || ::close_range(from, to, 0) == 0; }

// Closes each descriptor from 3 up but `keep` that /proc/self/fd lists; false when it cannot be
// read. getdents64 into a buffer on the stack: no allocation in a forked child.
bool close_listed(int keep) {
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(dirent64) char buffer[4096];
  ssize_t n;
  while ((n = ::getdents64(dir, buffer, sizeof buffer)) > 0) {
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      int fd = 0;
      const char* c = entry->d_name;
      for (; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + (*c - '0');
      if (*c == '\0' && c != entry->d_name && fd > 2 && fd != keep && fd != dir) ::close(fd);
    }
  }
  ::close(dir);
  return n == 0;
}

// Closes every descriptor from 3 up but `keep` (close-on-exec, for the parent's news of a failed
// exec), whatever this process had open without close-on-exec: a library may open files so (the
// web view's JavaScript engine keeps /dev/urandom open that way) and the program may have
// inherited some, and a helper is to start with its standard streams alone. Descriptors that
// another thread opened while this child was forked are closed too.
void close_all_but(int keep) {
  const unsigned k = keep > 2 ? static_cast<unsigned>(keep) : 2u;
  if (close_span(3, k - 1) && close_span(k + 1, ~0u)) return;
  if (close_listed(keep)) return;
  rlimit limit{};
  const rlim_t most = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                          ? limit.rlim_cur : rlim_t{1} << 20;
  for (rlim_t fd = 3; fd < most; ++fd)
    if (static_cast<int>(fd) != keep) ::close(static_cast<int>(fd));
}

// What a started child does before it runs `program`; only async-signal-safe calls, as the
// process it was forked from may have had other threads in the middle of anything. A failure
// goes to `failed` as its errno value.
[[noreturn]] void become(const char* program, char* const* argv, const Pipe& out, const Pipe& err, int failed,
                         bool helper, pid_t parent) {
  if (helper) {
    if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) give_up(failed);
    if (::getppid() != parent) ::_exit(127);  // the program ended before the signal was set
  }
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigset_t none;
  sigemptyset(&none);
  if (::sigaction(SIGPIPE, &plain, nullptr) != 0 || ::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) give_up(failed);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0 || !onto(null, 0) || !onto(out.write_end.get(), 1) || !onto(err.write_end.get(), 2)) give_up(failed);
  close_all_but(failed);
  ::execve(program, argv, environ);
  give_up(failed);
}

// Waits for the started child to run its program: none, or why it could not (the child is
// then reaped).
Result<void, OsError> await_exec(pid_t pid, UniqueFd failed) {
  int e = 0;
  ssize_t n;
  while ((n = ::read(failed.get(), &e, sizeof e)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return {};  // closed on exec
  int status = 0;
  (void)waitpid_retrying(pid, status, 0);
  return fail(OsError{n == sizeof e ? e : EIO});
}

}  // namespace

int set_clean_signals(posix_spawnattr_t& attributes) {
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t empty;
  sigemptyset(&empty);
  if (int e = posix_spawnattr_setsigdefault(&attributes, &defaults)) return e;
  if (int e = posix_spawnattr_setsigmask(&attributes, &empty)) return e;
  return posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw)) return WTERMSIG(raw);
  return std::nullopt;
}

bool ExitStatus::core_dumped() const { return WIFSIGNALED(raw) && WCOREDUMP(raw); }

std::string signal_name(int signal) {
  switch (signal) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGCHLD: return "SIGCHLD";
    case SIGCONT: return "SIGCONT";
    case SIGSTOP: return "SIGSTOP";
    case SIGTSTP: return "SIGTSTP";
    case SIGTTIN: return "SIGTTIN";
    case SIGTTOU: return "SIGTTOU";
    case SIGURG: return "SIGURG";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGWINCH: return "SIGWINCH";
    case SIGIO: return "SIGIO";
    case SIGSYS: return "SIGSYS";
#ifdef SIGSTKFLT
    case SIGSTKFLT: return "SIGSTKFLT";
#endif
#ifdef SIGPWR
    case SIGPWR: return "SIGPWR";
#endif
    default: return "";
  }
}

std::string ExitStatus::to_string() const {
  if (auto c = code()) return "exit status: " + std::to_string(*c);
  if (auto s = signal()) {
    const std::string name = signal_name(*s);
    std::string text = "signal: " + std::to_string(*s) + (name.empty() ? "" : " (" + name + ")");
    return core_dumped() ? text + " (core dumped)" : text;
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "%#x", static_cast<unsigned>(raw));
  return "unrecognised wait status: " + std::to_string(raw) + " " + hex;
}

Result<Child, OsError> Child::spawn(const std::filesystem::path& program, const std::vector<std::string>& args) {
  return start(program, args, false);
}

Result<Child, OsError> Child::spawn_helper(const std::filesystem::path& program, const std::vector<std::string>& args) {
  return start(program, args, true);
}

Result<Child, OsError> Child::start(const std::filesystem::path& program, const std::vector<std::string>& args,
                                    bool helper) {
  Pipe out = TRY(make_pipe());
  Pipe err = TRY(make_pipe());
  Pipe failed = TRY(make_pipe());

  std::vector<char*> argv;
  std::string program_text = program.string();
  argv.push_back(program_text.data());
  std::vector<std::string> owned_args = args;
  for (auto& a : owned_args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(OsError::last());
  if (pid == 0) become(program_text.c_str(), argv.data(), out, err, failed.write_end.get(), helper, parent);
  failed.write_end.close();
  TRY(await_exec(pid, std::move(failed.read_end)));
  return Child(pid, std::move(out.read_end), std::move(err.read_end));
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      membership_(std::move(other.membership_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    reap_on_drop();
    pid_ = std::exchange(other.pid_, -1);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    membership_ = std::move(other.membership_);
  }
  return *this;
}

Child::~Child() { reap_on_drop(); }

void Child::reap_on_drop() {
  if (pid_ < 0) return;
  (void)kill();
  (void)wait();
}

Result<std::optional<ExitStatus>, OsError> Child::try_wait() {
  if (pid_ < 0) return fail(OsError{ECHILD});
  int status = 0;
  if (TRY(waitpid_retrying(pid_, status, WNOHANG)) == 0) return std::optional<ExitStatus>();
  pid_ = -1;
  return std::optional<ExitStatus>(ExitStatus{status});
}

Result<void, OsError> Child::kill() {
  if (pid_ < 0) return {};
  if (::kill(pid_, SIGKILL) != 0) return fail(OsError::last());
  return {};
}

Result<ExitStatus, OsError> Child::wait() {
  if (pid_ < 0) return fail(OsError{ECHILD});
  int status = 0;
  TRY(waitpid_retrying(pid_, status, 0));
  pid_ = -1;
  return ExitStatus{status};
}

Result<ChildOutput, OsError> Child::wait_with_output() {
  ChildOutput output;
  TRY(drain_both(stdout_, stderr_, output));
  output.status = TRY(wait());
  return output;
}

// --- ChildSet ---------------------------------------------------------------------------------

Result<Child, OsError> ChildSet::spawn_helper(const std::filesystem::path& program,
                                              const std::vector<std::string>& args) {
  if (closed()) return fail(OsError{ECANCELED});
  Child child = TRY(Child::spawn_helper(program, args));
  // Not reaped yet, so the id is still this child's. (Through syscall: glibc 2.36 declares the
  // pidfd functions without C linkage for C++.)
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  if (!pidfd.valid()) return fail(OsError::last());  // the child is killed and reaped as it goes
  std::uint64_t id = 0;
  {
    std::lock_guard lock(members_->mutex);
    if (members_->closed) return fail(OsError{ECANCELED});
    id = members_->next_id++;
    members_->pidfds.emplace(id, std::move(pidfd));
  }
  struct Membership {
    Membership(std::shared_ptr<Members> m, std::uint64_t i) : members(std::move(m)), id(i) {}
    Membership(const Membership&) = delete;
    Membership& operator=(const Membership&) = delete;
    std::shared_ptr<Members> members;
    std::uint64_t id;
    ~Membership() {
      UniqueFd gone;
      std::lock_guard lock(members->mutex);
      auto it = members->pidfds.find(id);
      if (it == members->pidfds.end()) return;
      gone = std::move(it->second);
      members->pidfds.erase(it);
    }
  };
  child.membership_ = std::make_shared<Membership>(members_, id);
  return child;
}

void ChildSet::close() {
  std::map<std::uint64_t, UniqueFd> running;
  {
    std::lock_guard lock(members_->mutex);
    if (members_->closed) return;
    members_->closed = true;
    running.swap(members_->pidfds);
  }
  // A child already ended (or reaped) answers ESRCH: nothing to do.
  for (const auto& [id, pidfd] : running) (void)::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
}

bool ChildSet::closed() const {
  std::lock_guard lock(members_->mutex);
  return members_->closed;
}

std::size_t ChildSet::size() const {
  std::lock_guard lock(members_->mutex);
  return members_->pidfds.size();
}

}  // namespace platform
