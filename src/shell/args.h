// Reading a shell command's arguments and answering it: shared by the shell's own plug-ins.
//
//   PluginArgs args(call);
//   auto path = args.string("path");                 // required
//   auto recursive = args.flag("recursive", false);  // optional, with its default
//   if (!path) return call.responder.reject(path.error().message);
//
// A required key that is missing, or any key of the wrong JSON type, fails with
// "invalid args `{key}` for command `{command}`: {reason}"; a missing or null optional key
// takes its default. Texts that go back to the page pass through platform::utf8_lossy,
// since file names and file contents are bytes and the page's JSON must be valid UTF-8.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/percent_decoding.h"
#include "shell/app.h"
#include "shell/ipc.h"

namespace shell {

class PluginArgs {
 public:
  explicit PluginArgs(const Invoke& call);

  // The label of the calling window.
  const std::string& window_label() const { return window_label_; }

  platform::Result<std::string> string(std::string_view key) const;
  platform::Result<std::optional<std::string>> optional_string(std::string_view key) const;
  platform::Result<bool> flag(std::string_view key, bool fallback) const;
  platform::Result<std::vector<std::string>> strings(std::string_view key) const;
  platform::Result<std::optional<std::uint64_t>> optional_count(std::string_view key) const;
  platform::Result<std::uint64_t> count(std::string_view key) const;
  // The value under `key`; null when missing. Any JSON type.
  Json value(std::string_view key) const;
  // A failure for `key` with the shell's invalid-args text.
  platform::Error invalid(std::string_view key, std::string_view reason) const;

 private:
  const Json* find(std::string_view key) const;  // nullptr when missing or null
  std::string command_;
  std::string window_label_;
  Json object_;
};

// "integer `3`", "string \"a\"", "boolean `true`", "null", "a sequence", "a map"...
std::string describe_json(const Json& value);

// A path as text for the page (ill-formed UTF-8 as U+FFFD).
inline std::string path_text(const std::filesystem::path& p) { return platform::utf8_lossy(p.native()); }

// Answers the call with the result: the JSON value, or the error's text.
void answer(const Responder& responder, platform::Result<Json> result);

// Runs `work` on the process's worker pool; a task that fails unexpectedly rejects the call
// with its message instead of leaving the page waiting.
void run_on_worker(const Responder& responder, std::function<void()> work);

// A command body: the arguments in, the JSON answer or the error's text out.
using CommandBody = std::function<platform::Result<Json>(App&, const PluginArgs&)>;
// A command answered at once, on the main thread (window, event and path commands).
PluginCommand answered_now(CommandBody body);
// A command whose body may block (file access, dialogs): it runs on a worker.
PluginCommand answered_on_worker(CommandBody body);

}  // namespace shell
