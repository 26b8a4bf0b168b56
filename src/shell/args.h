// Reading a command's arguments and answering the call: one reader and one adapter for the
// program's commands and the shell's own.
//
//   Args args(call);
//   auto path = TRY(args.get<std::string>("path"));                 // required
//   auto page = TRY(args.get<std::optional<std::string>>("page"));  // missing or null: none
//   auto items = TRY(args.get<std::vector<WindowMenuItem>>("items"));  // any type the JSON reader reads
//
// A key that cannot be read fails with "invalid args `{key}` for command `{command}`: {reason}",
// the reason in the JSON reader's words ("invalid type: floating point `0.0000001`,
// expected a string"). The two kinds of command differ only in how a key that is not there is told:
//   - `Shape::Keys`, the program's commands, which take their keys one by one: a missing key is
//     "command {} missing required key {}", a null one the wrong type, and a raw body where a
//     key is needed "command {} expected a value for key {} but the IPC call used a bytes payload";
//   - `Shape::Record`, the shell's own commands, which take one options record: a missing or
//     null key is "missing field `{}`" (or takes its default), and a raw body has no keys.
// Args borrows the call; read before the call is moved or ends.
//
// A command body returns a Result of its answer (JSON, bytes, or nothing for null) and `reply`
// answers the page: the value, or the rejection. A rejection is the error's text, or, for an
// error that has `to_json`, its JSON object.
//
// Texts that go back to the page pass through platform::utf8_lossy, since file names and file
// contents are bytes and the page's JSON must be valid UTF-8.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json_reader.h"
#include "platform/percent_decoding.h"
#include "platform/result.h"
#include "shell/app.h"
#include "shell/ipc.h"

namespace shell {

class Args {
 public:
  enum class Shape { Keys, Record };
  explicit Args(const Invoke& call, Shape shape = Shape::Keys) : call_(call), shape_(shape) {}

  // The label of the calling window.
  const std::string& window_label() const { return call_.window_label; }
  // The call itself, for a body that reads more than its keys (a raw body, headers).
  const Invoke& call() const { return call_; }

  // The key's value read as T; a std::optional T is none when the key is missing or null.
  template <class T>
  platform::Result<T> get(std::string_view key) const {
    constexpr bool optional = platform::json::IsOptional<T>::value;
    const Json* v = TRY(find(key, optional ? Presence::Optional : Presence::Required));
    if (!v) return T{};
    auto read = platform::json::read_value<T>(*v);
    if (!read) return platform::fail(invalid(key, read.error().message()));
    return std::move(read).value();
  }

  // A required string borrowed from the call (a long text is not copied); it fails as
  // get<std::string> does.
  platform::Result<std::string_view> text(std::string_view key) const;
  // A boolean whose absence means `fallback`.
  platform::Result<bool> flag(std::string_view key, bool fallback) const;
  // A list of texts; anything else is "expected a sequence of strings".
  platform::Result<std::vector<std::string>> strings(std::string_view key) const;
  // Non-negative integers; anything else is "expected a non-negative integer".
  platform::Result<std::optional<std::uint64_t>> optional_count(std::string_view key) const;
  platform::Result<std::uint64_t> count(std::string_view key) const;
  // The value under `key`; null when missing. Any JSON type.
  Json value(std::string_view key) const;
  // A failure for `key` with the shell's invalid-args text.
  platform::Error invalid(std::string_view key, std::string_view reason) const;

 private:
  enum class Presence { Required, Optional };
  // The key's value; null for a key that is not there and may be absent.
  platform::Result<const Json*> find(std::string_view key, Presence presence) const;
  const Json* lookup(std::string_view key) const;  // nullptr when missing (or null, for a record)

  const Invoke& call_;
  Shape shape_;
};

// A path as text for the page (ill-formed UTF-8 as U+FFFD).
inline std::string path_text(const std::filesystem::path& p) { return platform::utf8_lossy(p.native()); }

// Why a call is rejected: an error's text, or the JSON object of an error that has `to_json`.
class Rejection {
 public:
  Rejection() : Rejection(platform::Error{}) {}
  Rejection(platform::Error error) : reply_{Reply::Kind::ErrorText, {}, {}, std::move(error.message)} {}
  template <class E>
    requires requires(const E& e) { { e.to_json() } -> std::convertible_to<Json>; }
  Rejection(const E& error) : reply_{Reply::Kind::ErrorJson, error.to_json(), {}, {}} {}
  Reply take() && { return std::move(reply_); }

 private:
  Reply reply_;
};

// What a command body gives: its answer or the rejection.
template <class T>
using Answer = platform::Result<T, Rejection>;

// Answers the call with a body's result: JSON (or a value that converts to it; none is null),
// bytes (in hand or from a file), or null for nothing; or the rejection.
template <class T, class E>
void reply(const Responder& responder, platform::Result<T, E> result) {
  if (!result) return responder.send(Rejection(std::move(result).error()).take());
  if constexpr (std::is_void_v<T>) {
    responder.resolve(nullptr);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    responder.resolve_bytes(std::move(result).value());
  } else if constexpr (std::is_same_v<T, RawAnswer>) {
    if (auto* file = std::get_if<FileAnswer>(&*result)) return responder.resolve_file(std::move(*file));
    responder.resolve_bytes(std::get<Bytes>(std::move(result).value()));
  } else if constexpr (std::is_same_v<T, platform::Utf8Text>) {
    responder.resolve_text(std::move(result).value());
  } else if constexpr (platform::json::IsOptional<T>::value) {
    if (!*result) return responder.resolve(nullptr);
    responder.resolve(Json(std::move(**result)));
  } else {
    responder.resolve(Json(std::move(result).value()));
  }
}

// Runs `work` as a task of the application (App::spawn); a task that fails unexpectedly rejects
// the call with its message instead of leaving the page waiting.
void run_on_worker(App& app, const Responder& responder, std::function<void()> work);

// A shell command body: the arguments in, the JSON answer or the error's text out.
using CommandBody = std::function<platform::Result<Json>(App&, const Args&)>;
// A command answered at once, on the main thread (window, event and path commands).
PluginCommand answered_now(CommandBody body);
// A command whose body may block (file access, dialogs): it runs on a worker.
PluginCommand answered_on_worker(CommandBody body);

}  // namespace shell
