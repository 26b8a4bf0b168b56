/*
 * Starts a program with posix_spawn under its own home, with an environment built from this
 * process's, standard input from /dev/null and standard output and error sharing one file, and
 * keeps its pid. wait_ended polls waitpid without blocking and stores the wait status once the
 * process is reaped; wait_exit reads the exit code from that stored status. The destructor kills
 * and reaps a process not yet reaped, its whole group when it was given one. The free helpers read
 * files whole and walk /proc to find children and zombies.
 */
#include "program_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "page_driver.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// An entry with no '=' such as "PATH" is its own whole name, since find gives npos and substr then
// takes everything.
std::string variable_name(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// This process's environment with HOME, crash reports off, and the start's changes.
std::vector<std::string> environment_for(const fs::path& home, const std::vector<std::string>& changes) {
  std::vector<std::string> wanted = {"HOME=" + home.string(), "KAVRA_TELEMETRY_OFF=1"};
  wanted.insert(wanted.end(), changes.begin(), changes.end());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    // Drops every inherited entry that a wanted entry names, so "NAME" removes NAME and "NAME=v"
    // replaces it instead of adding a second NAME.
    for (const auto& w : wanted) replaced = replaced || variable_name(w) == variable_name(entry);
    if (!replaced) env.push_back(entry);
  }
  // Only entries with '=' are added back; a bare name in the changes is a removal and nothing
  // more.
  for (const auto& w : wanted)
    if (w.find('=') != std::string::npos) env.push_back(w);
  return env;
}

// The pointers point into the strings' own buffers and end with nullptr as argv and envp require,
// so texts must outlive the spawn and stay unchanged until then.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ProgramProcess::ProgramProcess(const fs::path& home, ProgramStart start)
    : output_(home / "program-output"), own_group_(start.own_group) {
  std::vector<std::string> env = environment_for(home, start.environment);
  std::vector<std::string> command = start.command;
  if (command.empty()) command.push_back(std::string(KAVRA_BINARY_DIR) + "/kavra-editor-desktop");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Runs after the open of standard output, so standard error gets the same open file and offset
  // and the two streams interleave in one file.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // Whatever this test process set, the job starts with SIGINT as a terminal's shell gives it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &interrupt);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Group 0 means a new group whose id is the child's pid; it takes effect only with
  // POSIX_SPAWN_SETPGROUP.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                           (own_group_ ? POSIX_SPAWN_SETPGROUP : 0)));
  auto argv = pointers(command);
  auto envp = pointers(env);
  // On failure pid_ becomes -1, so started() is false and the destructor and waits do nothing.
  if (posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
}

ProgramProcess::~ProgramProcess() {
  // A stored status means the process was already reaped, and its pid may belong to another
  // process by now.
  if (!started() || status_) return;
  if (own_group_) {
    // A negative pid sends the signal to every process in the group.
    kill(-pid_, SIGKILL);
  } else {
    kill(pid_, SIGKILL);
  }
  waitpid(pid_, nullptr, 0);
}

bool ProgramProcess::wait_ended(std::chrono::seconds wait) {
  return PageDriver::wait_for(
      [&] {
        int status = 0;
        // WNOHANG keeps each poll from blocking, and checking status_ first keeps a reaped pid
        // from being waited on again.
        if (!status_ && started() && waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return status_.has_value();
      },
      wait);
}

std::optional<int> ProgramProcess::wait_exit(std::chrono::seconds wait) {
  if (!wait_ended(wait) || !WIFEXITED(*status_)) return std::nullopt;
  return WEXITSTATUS(*status_);
}

std::string ProgramProcess::output() const { return slurp(output_); }

bool ProgramProcess::wait_output(const std::string& text, std::chrono::seconds wait) const {
  return PageDriver::wait_for([&] { return output().find(text) != std::string::npos; }, wait);
}

void ProgramProcess::signal_group(int signal) const { kill(-pid_, signal); }

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    // Only the numeric entries in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = slurp(entry.path() / "stat");
    // Searches from the end because the command name in parentheses may itself hold ')' or spaces;
    // the state and the parent pid are the first two fields after it.
    auto after_name = stat.rfind(')');
    if (after_name == std::string::npos) continue;
    std::istringstream fields(stat.substr(after_name + 1));
    char state = 0;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent) found.push_back(std::stoi(name));
  }
  return found;
}

bool is_running(pid_t pid) {
  std::string stat = slurp(fs::path("/proc") / std::to_string(pid) / "stat");
  auto after_name = stat.rfind(')');
  // The state letter sits one space after ')'; 'Z' marks a zombie, and a stat that cannot be read,
  // as for a process already gone, is empty and gives false.
  return after_name != std::string::npos && stat.size() > after_name + 2 && stat[after_name + 2] != 'Z';
}
