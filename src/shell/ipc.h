// A call from a page and its answer.
//
// The backend turns each request of the page into an `Invoke`: the command name, one JSON
// object or a raw byte body with its request headers, the calling window's label, whether the
// page is one of the embedded bundle's own, and a `Responder`. The responder is answered
// exactly once, from any thread; the backend finishes the reply on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/file_ranges.h"
#include "platform/result.h"
#include "platform/utf8_validation.h"

namespace shell {

// Objects keep their members in insertion order: the program's records have a fixed key order.
using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// Request headers; names are stored lower-case, values as sent.
class Headers {
 public:
  void add(std::string name, std::string value);
  // The first value of a header, by case-insensitive name.
  std::optional<std::string_view> first(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& all() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// What the page sent: one JSON value (an object for commands), or raw bytes.
class InvokeBody {
 public:
  InvokeBody() : value_(Json::object()) {}
  InvokeBody(Json json) : value_(std::move(json)) {}
  InvokeBody(Bytes raw) : value_(std::move(raw)) {}
  bool is_raw() const { return value_.index() == 1; }
  const Json* json() const { return std::get_if<Json>(&value_); }
  const Bytes* raw() const { return std::get_if<Bytes>(&value_); }
  Bytes* raw() { return std::get_if<Bytes>(&value_); }

 private:
  std::variant<Json, Bytes> value_;
};

// Raw bytes that still lie in an open regular file: they are read as they are sent, so a large
// answer travels while it is read and is never held whole. A read that fails once the answer is
// under way rejects the call with `failed` followed by the error's text.
struct FileAnswer {
  std::shared_ptr<const platform::FileRanges> file;
  std::string failed;  // "read_binary_file(/a/b.bin): "

  // The bytes read whole at once (see FileRanges::read_whole), or the rejection's text.
  platform::Result<Bytes> read_whole() const;
};

// A command's raw answer: the bytes in hand, or the file to send them from.
using RawAnswer = std::variant<Bytes, FileAnswer>;

// The answer to one call.
struct Reply {
  enum class Kind { Json, Bytes, ErrorText, ErrorJson, File };
  Kind kind = Kind::Json;
  Json json;          // Json and ErrorJson
  Bytes bytes;        // Bytes
  std::string text;   // ErrorText
  bool utf8 = false;  // Json: a string already checked to be well-formed UTF-8
  FileAnswer file;    // File
  bool is_error() const { return kind == Kind::ErrorText || kind == Kind::ErrorJson; }
};

// A File reply read whole: Bytes, or ErrorText when the read fails; any other reply as it is.
// It blocks for the read: for a worker, or for a sink that was given a file it cannot send.
Reply with_file_read(Reply reply);

// Answers one call once; later answers are ignored. Copies share the call.
class Responder {
 public:
  using Sink = std::function<void(Reply)>;
  static constexpr std::uint64_t kNoFileAnswers = UINT64_MAX;
  Responder() = default;
  // `files_from`: the least size of a file answer that the sink takes as it is, to send from
  // the file; smaller ones (by default all) are read whole by the answering thread and reach
  // the sink as bytes, or as the rejection.
  explicit Responder(Sink sink, std::uint64_t files_from = kNoFileAnswers);

  void resolve(Json value) const;
  void resolve_bytes(Bytes bytes) const;
  void resolve_file(FileAnswer file) const;
  void resolve_text(platform::Utf8Text text) const;
  void reject(std::string text) const;
  void reject_json(Json error) const;
  void send(Reply reply) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The shell's refusal of a bad argument: "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

inline constexpr std::string_view kBodyNotJson = "the IPC request body is not valid JSON";

// Why the JSON text of a call was not taken.
struct CallJsonError {
  enum class Kind {
    Syntax,   // not JSON
    TooDeep,  // nested deeper than the JSON reader reads
  };
  Kind kind = Kind::Syntax;
  // The refusal for the page: "the IPC request body is not valid JSON"; for nesting too deep
  // under a member of the arguments "invalid args `{key}` for command `{command}`: recursion
  // limit exceeded at line {} column {}", else "the IPC request body nests too deeply: ...".
  std::string message;
};

// Reads the JSON text a page sent for `command`. Every road from a page into a command
// parses here, so no value that reaches a command, its argument readers or a copy of them is
// deeper than the JSON reader's limit.
platform::Result<Json, CallJsonError> parse_call_json(std::string_view command, std::string_view text);

struct Invoke {
  std::string command;
  InvokeBody body;
  Headers headers;
  std::string window_label;
  // True only when the calling page was served from the embedded bundle under the app's own
  // scheme; a navigated-away or remote page never reaches a command.
  bool from_bundle_page = false;
  Responder responder;
};

}  // namespace shell
