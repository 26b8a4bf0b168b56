#include "platform/file_manager.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "platform/child_process.h"

extern char** environ;

namespace platform {
namespace {

// Starts `argv[0]` looked up in PATH; the process id, or the reason it could not start.
// The openers talk to the person through their own windows; what they print (xdg-open's
// "no method available ...", a browser's start-up chatter) is not the program's to show, so
// they get the null device for all three standard streams, and no other descriptor of the
// program's (what a library opened without close-on-exec would stay open in the file manager or
// browser they start, for as long as it runs). They are the person's programs, so they start
// with plain signal handling, not with what the starting thread keeps blocked.
Result<pid_t, OsError> start(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (rc == 0) rc = set_clean_signals(attributes);
  pid_t pid = 0;
  if (rc == 0) rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(OsError{rc});
  return pid;
}

bool exited_cleanly(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> show_items_call(std::string_view path) {
  // dbus-send splits array items at commas; a file URI encodes every comma, so one item stays one.
  return {"dbus-send", "--session", "--print-reply", "--reply-timeout=10000",
          "--dest=org.freedesktop.FileManager1", "--type=method_call", "/org/freedesktop/FileManager1",
          "org.freedesktop.FileManager1.ShowItems", "array:string:" + file_uri(path), "string:"};
}

std::string parent_folder(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::vector<std::string> open_folder_call(std::string_view path) { return {"xdg-open", parent_folder(path)}; }

}  // namespace

std::string file_uri(std::string_view absolute_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : absolute_path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

Result<void, OsError> show_in_file_manager(std::string_view path) {
  auto fallback = open_folder_call(path);
  auto asked = start(show_items_call(path));
  if (!asked) {
    auto opened = start(fallback);
    if (!opened) return fail(opened.error());
    std::thread([pid = *opened] { exited_cleanly(pid); }).detach();
    return {};
  }
  std::thread([pid = *asked, fallback = std::move(fallback)] {
    if (exited_cleanly(pid)) return;
    if (auto opened = start(fallback)) exited_cleanly(*opened);
  }).detach();
  return {};
}

Result<void, OsError> open_with_desktop(std::string_view address) {
  auto opened = start({"xdg-open", std::string(address)});
  if (!opened) return fail(opened.error());
  std::thread([pid = *opened] { exited_cleanly(pid); }).detach();
  return {};
}

}  // namespace platform
