#include "platform/json_parse.h"

#include <utility>
#include <vector>

namespace platform::json {
namespace {

using Value = nlohmann::ordered_json;

constexpr const char* kRecursionLimit = "recursion limit exceeded";

// Receives nlohmann's parse events and builds the value the way its own builder does, with
// the open compounds on a stack of their own; refuses the compound that would open the
// kDepthLimit-th level, which ends the parse at once.
class BoundedBuilder {
 public:
  explicit BoundedBuilder(Value& root) : root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Value::number_integer_t v) { return put(v); }
  bool number_unsigned(Value::number_unsigned_t v) { return put(v); }
  bool number_float(Value::number_float_t v, const Value::string_t&) { return put(v); }
  bool string(Value::string_t& v) { return put(std::move(v)); }
  bool binary(Value::binary_t& v) { return put(Value::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Value::string_t& k) {
    if (open_.size() == 1) top_level_key_ = k;
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const Value::exception&) { return false; }

  bool too_deep() const { return too_deep_; }
  const std::optional<std::string>& top_level_key() const { return top_level_key_; }

 private:
  // Only the innermost open compound grows, and none of its elements is on the stack, so the
  // pointers held there stay valid.
  Value* place(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    Value& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(Value v) {
    place(std::move(v));
    return true;
  }
  bool open(Value compound) {
    if (open_.size() + 1 >= kDepthLimit) {
      too_deep_ = true;
      return false;
    }
    open_.push_back(place(std::move(compound)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Value& root_;
  std::vector<Value*> open_;
  std::string key_;
  std::optional<std::string> top_level_key_;
  bool too_deep_ = false;
};

// Where the reader stops in text that is well-formed up to its first too deep compound: the
// bracket that opens the kDepthLimit-th level, counted as read. Brackets inside strings do not
// count; a string never holds a raw line break.
ReadError depth_failure(std::string_view text) {
  std::size_t depth = 0, line = 1, line_start = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '\n') {
      ++line;
      line_start = i + 1;
    } else if (c == '[' || c == '{') {
      if (++depth == kDepthLimit) return ReadError{kRecursionLimit, line, i + 1 - line_start};
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return ReadError{kRecursionLimit, line, text.size() - line_start};
}

}  // namespace

Result<nlohmann::ordered_json, ParseFailure> parse_bounded(std::string_view text) {
  Value value;
  BoundedBuilder builder(value);
  if (Value::sax_parse(text.begin(), text.end(), &builder)) return value;
  if (!builder.too_deep()) return fail(ParseFailure{});
  return fail(ParseFailure{ParseFailure::Kind::TooDeep, depth_failure(text), builder.top_level_key()});
}

}  // namespace platform::json
