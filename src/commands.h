// The command dispatcher and the build-fact commands.
//
// Every command the page invokes on the program arrives at `invoke_handler`. Names are matched
// exactly (byte-wise, case-sensitive), candidates chosen by length first so matching allocates
// nothing. Main-thread commands run inside the dispatcher; worker commands run as tasks on
// the worker pool and reply when they end. Arguments are read in the table's key order before
// a body runs; the first bad one rejects the call with the shell's argument text.
//
// Adding a command: write its body as `void(shell::App&, shell::Invoke&)` reading its arguments
// with `commands::Args`, and add one row to the table in commands.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "shell/app.h"

namespace commands {

// The build facts, serialised as {appVersion, formatVersion, commit} in that order.
struct BuildInfo {
  std::string app_version;
  std::string format_version;
  std::string commit;  // 40 lower-case hex digits, fixed when the program was built

  static BuildInfo current();
  shell::Json to_json() const;
};

inline constexpr std::string_view kAppVersion = "0.13.0";
inline constexpr std::string_view kFormatVersion = "0.72.0";

// The dispatcher registered with the shell; false when no command bears the name.
bool invoke_handler(shell::App& app, shell::Invoke& call);

// Whether a name is one of the program's commands, and where it runs.
enum class Thread { Main, Worker };
std::optional<Thread> find_command(std::string_view name);

// Reads a call's JSON arguments with the shell's texts:
//   "invalid args `{key}` for command `{command}`: {reader message}"
// A required key that is missing: "command {} missing required key {}"; a raw body where a
// key is needed: "command {} expected a value for key {} but the IPC call used a bytes payload".
// Optional keys that are missing or null are absent.
class Args {
 public:
  explicit Args(const shell::Invoke& call) : call_(call) {}

  platform::Result<std::string> text(std::string_view key) const;
  platform::Result<bool> boolean(std::string_view key) const;
  platform::Result<std::uint32_t> u32(std::string_view key) const;
  platform::Result<std::optional<std::string>> optional_text(std::string_view key) const;
  platform::Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  platform::Result<std::optional<std::uint32_t>> optional_u32(std::string_view key) const;
  // The raw JSON value of a required key, for records a module reads itself. `read` turns
  // it into a value or the reader's message.
  template <class T, class Read>
  platform::Result<T> record(std::string_view key, Read read) const {
    const shell::Json* v = TRY(value(key, Presence::Required, ""));
    auto r = read(*v);
    if (!r.ok()) return platform::fail(invalid(key, r.error().message));
    return std::move(r).value();
  }
  template <class T, class Read>
  platform::Result<std::optional<T>> optional_record(std::string_view key, Read read) const {
    const shell::Json* v = TRY(value(key, Presence::Optional, ""));
    if (!v) return std::optional<T>{};
    auto r = read(*v);
    if (!r.ok()) return platform::fail(invalid(key, r.error().message));
    return std::optional<T>(std::move(r).value());
  }

  // "invalid args `{}` for command `{}`: {}"
  std::string invalid(std::string_view key, std::string_view message) const;

 private:
  enum class Presence { Required, Optional };
  // The key's value; null for an absent optional key. A required key that is null is the
  // wrong type: `expected` names the type wanted.
  platform::Result<const shell::Json*> value(std::string_view key, Presence presence,
                                             std::string_view expected) const;
  template <class T, class Read>
  platform::Result<T> required(std::string_view key, Read read, std::string_view expected) const;
  template <class T, class Read>
  platform::Result<std::optional<T>> optional(std::string_view key, Read read) const;

  const shell::Invoke& call_;
};

// serde's words for a JSON value that has the wrong type: "invalid type: integer `5`, expected a string".
std::string invalid_type(const shell::Json& found, std::string_view expected);
std::string unexpected_json(const shell::Json& found);

}  // namespace commands
