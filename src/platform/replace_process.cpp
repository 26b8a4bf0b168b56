#include "platform/replace_process.h"

#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/whole_file.h"

extern char** environ;

namespace platform {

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

}  // namespace platform
