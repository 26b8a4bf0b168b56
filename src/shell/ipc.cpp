/*
 * Parses a page's JSON call text into a value or a refusal message. It keeps request headers under
 * lower-cased names for case-insensitive lookup, and answers each call through a Responder. Copies
 * of a Responder share one State, whose atomic flag lets only the first send through. Each resolve
 * or reject builds a Reply of one kind and hands it to send. Before the sink sees it, a File reply
 * whose file is smaller than files_from is read whole on the sending thread and becomes Bytes or
 * ErrorText. With the default threshold, every file answer therefore arrives already read.
 */
#include "shell/ipc.h"

#include <atomic>

#include "platform/json_parse.h"

namespace shell {
namespace {

// Only A to Z are shifted. Every other byte, including each byte of a multi-byte UTF-8 sequence,
// passes through unchanged, so the folding never depends on the locale.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string s) {
  for (char& c : s) c = lower_ascii(c);
  return s;
}

// `lower` (already lower case) against `name` in any case.
bool equals_lower(std::string_view lower, std::string_view name) {
  // Each byte is compared with exactly one byte, so names of unequal length can never match.
  if (lower.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (lower[i] != lower_ascii(name[i])) return false;
  return true;
}

}  // namespace

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

platform::Result<Json, CallJsonError> parse_call_json(std::string_view command, std::string_view text) {
  auto parsed = platform::json::parse_bounded(text);
  if (parsed) return std::move(parsed).value();
  const platform::json::ParseFailure& failure = parsed.error();
  // Any failure that is not a syntax error is reported as TooDeep. When the reader names the
  // top-level key the overflow lies under, the refusal names that argument: key "items" and
  // command "save" give "invalid args `items` for command `save`: " followed by the reader's
  // position text.
  if (failure.kind == platform::json::ParseFailure::Kind::Syntax)
    return platform::fail(CallJsonError{CallJsonError::Kind::Syntax, std::string(kBodyNotJson)});
  std::string where = failure.error.message();
  std::string message = failure.top_level_key ? invalid_args(*failure.top_level_key, command, where)
                                              : "the IPC request body nests too deeply: " + where;
  return platform::fail(CallJsonError{CallJsonError::Kind::TooDeep, std::move(message)});
}

void Headers::add(std::string name, std::string value) {
  if (entries_.empty()) entries_.reserve(8);  // a request's usual few, without regrowing
  // The name is lower-cased once here, so first() only has to fold the query. Repeated headers are
  // all kept, in the order they were added.
  entries_.emplace_back(lower_ascii(std::move(name)), std::move(value));
}

std::optional<std::string_view> Headers::first(std::string_view name) const {
  // The scan runs in insertion order, so among repeated headers the earliest one added wins.
  for (const auto& [n, v] : entries_)
    if (equals_lower(n, name)) return std::string_view(v);
  return std::nullopt;
}

platform::Result<Bytes> FileAnswer::read_whole() const {
  auto bytes = file->read_whole();
  // The failure is the `failed` prefix followed by the file's error text, e.g.
  // "read_binary_file(/a/b.bin): " and then the message.
  if (!bytes) return platform::fail(failed + bytes.error().message);
  return std::move(bytes).value();
}

Reply with_file_read(Reply reply) {
  if (reply.kind != Reply::Kind::File) return reply;
  // A fresh Reply is built, so the File fields are dropped and json and utf8 are back at their
  // defaults.
  Reply read;
  auto bytes = reply.file.read_whole();
  if (bytes) {
    read.kind = Reply::Kind::Bytes;
    read.bytes = std::move(bytes).value();
  } else {
    read.kind = Reply::Kind::ErrorText;
    read.text = std::move(bytes.error().message);
  }
  return read;
}

struct Responder::State {
  Sink sink;
  std::uint64_t files_from = kNoFileAnswers;
  std::atomic<bool> answered{false};
};

Responder::Responder(Sink sink, std::uint64_t files_from) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
  state_->files_from = files_from;
}

void Responder::send(Reply reply) const {
  // exchange marks the call answered before anything else happens, so of several concurrent
  // senders exactly one goes on. A default-constructed Responder has no state and drops every
  // reply.
  if (!state_ || state_->answered.exchange(true)) return;
  // With files_from at kNoFileAnswers every file is read here. With files_from at 1 MiB, a 4 KiB
  // file is read here while a 10 MiB file reaches the sink as a File.
  if (reply.kind == Reply::Kind::File && reply.file.file->size() < state_->files_from)
    reply = with_file_read(std::move(reply));
  // An empty sink swallows the reply, yet the call still counts as answered.
  if (state_->sink) state_->sink(std::move(reply));
}

bool Responder::answered() const { return state_ && state_->answered.load(); }

void Responder::resolve(Json value) const {
  Reply r;
  r.kind = Reply::Kind::Json;
  r.json = std::move(value);
  send(std::move(r));
}

void Responder::resolve_bytes(Bytes bytes) const {
  Reply r;
  r.kind = Reply::Kind::Bytes;
  r.bytes = std::move(bytes);
  send(std::move(r));
}

void Responder::resolve_file(FileAnswer file) const {
  Reply r;
  r.kind = Reply::Kind::File;
  r.file = std::move(file);
  send(std::move(r));
}

void Responder::resolve_text(platform::Utf8Text text) const {
  Reply r;
  r.kind = Reply::Kind::Json;
  // The already-checked text becomes a JSON string, and utf8 tells the sink that it needs no
  // further check.
  r.json = std::move(text).take();
  r.utf8 = true;
  send(std::move(r));
}

void Responder::reject(std::string text) const {
  Reply r;
  r.kind = Reply::Kind::ErrorText;
  r.text = std::move(text);
  send(std::move(r));
}

void Responder::reject_json(Json error) const {
  Reply r;
  r.kind = Reply::Kind::ErrorJson;
  r.json = std::move(error);
  send(std::move(r));
}

}  // namespace shell
