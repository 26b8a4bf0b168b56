// The JSON reader over text from files, the account service and the page: every string it
// hands out is valid UTF-8 and reads back from its own JSON form; a failure names a place
// inside the text; and on plain ASCII text its syntax check agrees with nlohmann's.
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "platform/json_reader.h"
#include "platform/utf8_validation.h"

namespace {

namespace json = platform::json;

struct Sample {
  std::string name;
  std::optional<std::vector<std::string>> tags;
  std::map<std::string, std::string> labels;
  std::uint32_t count = 0;
  bool flag = false;
  double ratio = 0;
};

const json::Record<Sample>& json_record(json::Tag<Sample>) {
  static const json::Record<Sample> record{"Sample", {
      json::field("name", &Sample::name),
      json::field("tags", &Sample::tags),
      json::field("labels", &Sample::labels, json::or_default(std::map<std::string, std::string>{})),
      json::field("count", &Sample::count, json::or_default(std::uint32_t{0})),
      json::field("flag", &Sample::flag, json::or_default(false)),
      json::field("ratio", &Sample::ratio, json::or_default(0.0)),
  }};
  return record;
}

void check_string(const std::string& s) {
  FUZZ_CHECK(!platform::check_utf8(s), "a string read is not UTF-8: " + json::debug_quoted(s));
  auto again = json::read_text<std::string>(nlohmann::json(s).dump());
  FUZZ_CHECK(again && *again == s, "a string does not read back from its JSON form: " + json::debug_quoted(s));
}

template <class T>
void check_place(std::string_view text, const json::ReadResult<T>& read) {
  if (read) return;
  const json::ReadError& e = read.error();
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  FUZZ_CHECK(e.line >= 1 && e.line <= lines, e.message());
  FUZZ_CHECK(e.column <= text.size(), e.message());
}

// Text on which both readers must agree. Left out: bytes beyond ASCII and "\\u" escapes (which
// a skipped string does not check for UTF-8), NUL (nlohmann takes it for the end of the text),
// exponents and long digit runs (nlohmann refuses a number beyond a double's range).
bool comparable(std::string_view text) {
  std::size_t digits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0 || c >= 0x80) return false;
    bool exponent = (c == 'e' || c == 'E') && i + 1 < text.size() &&
                    std::string_view("+-0123456789").find(text[i + 1]) != std::string_view::npos;
    if (exponent) return false;
    digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
    if (digits > 300) return false;
  }
  return text.find("\\u") == std::string_view::npos;
}

void check_syntax(std::string_view text) {
  json::TextDeserializer d(text);
  auto skipped = d.skip();
  bool ours = skipped && d.end();
  if (comparable(text))
    FUZZ_CHECK(ours == nlohmann::json::accept(text), std::string("the readers disagree on ") + json::debug_quoted(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  check_syntax(text);

  auto string = json::read_text<std::string>(text);
  check_place(text, string);
  if (string) check_string(*string);

  auto sample = json::read_text<Sample>(text);
  check_place(text, sample);
  if (sample) {
    check_string(sample->name);
    for (const auto& tag : sample->tags.value_or(std::vector<std::string>{})) check_string(tag);
    for (const auto& [key, value] : sample->labels) {
      check_string(key);
      check_string(value);
    }
  }

  auto nested = json::read_text<std::map<std::string, std::vector<std::vector<std::string>>>>(text);
  check_place(text, nested);
  if (nested)
    for (const auto& [key, rows] : *nested) {
      check_string(key);
      for (const auto& row : rows)
        for (const auto& s : row) check_string(s);
    }
  return 0;
}
