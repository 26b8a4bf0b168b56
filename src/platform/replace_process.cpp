#include "platform/replace_process.h"

#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>
#include <thread>

#include "platform/whole_file.h"

extern char** environ;

namespace platform {
namespace {

// The ids in a /proc ".../children" file: numbers apart by blanks.
void add_ids(std::string_view text, std::vector<pid_t>& ids) {
  const char* at = text.data();
  const char* const end = at + text.size();
  while (at < end) {
    pid_t id = 0;
    auto read = std::from_chars(at, end, id);
    if (read.ec == std::errc()) ids.push_back(id);
    at = read.ptr == at ? at + 1 : read.ptr;  // past a blank
  }
}

// This process's children: each thread's list, since a child is listed under the thread that
// started it (after an exec there is one thread, which took over the others' children).
std::vector<pid_t> own_children() {
  std::vector<pid_t> ids;
  std::error_code failed;
  for (std::filesystem::directory_iterator task("/proc/self/task", failed), end; !failed && task != end;
       task.increment(failed))
    if (auto listed = read_whole_file_text(task->path() / "children")) add_ids(*listed, ids);
  return ids;
}

void wait_for_each(const std::vector<pid_t>& ids) {
  for (pid_t id : ids)
    while (::waitpid(id, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

Result<std::vector<std::string>, OsError> current_arguments() {
  auto raw = TRY(read_whole_file("/proc/self/cmdline"));
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char*>(raw.data()), raw.size());
  while (!rest.empty()) {
    auto end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

OsError replace_process(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> owned{program.string()};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Marked close-on-exec rather than closed, so a failed exec leaves this process intact.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(program.c_str(), argv.data(), environ);
  return OsError::last();
}

std::vector<pid_t> reap_inherited_children() {
  std::vector<pid_t> inherited = own_children();
  if (inherited.empty()) return inherited;
  // The thread starts with the mask of the one that makes it: all blocked, so that a signal
  // meant for the program is never taken by a thread that only waits.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    std::thread(wait_for_each, inherited).detach();
  } catch (const std::system_error&) {
    inherited.clear();  // no thread to spare: they stay as they would have
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return inherited;
}

}  // namespace platform
