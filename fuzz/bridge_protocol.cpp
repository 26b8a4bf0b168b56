// The command bridge's wire rules, fed what a page can send: a request path, a content type
// and a body. A command name comes from the one path segment after "/ipc/"; a JSON body
// survives the trip back to the page unchanged on both roads (HTTP answer and script-message
// envelope), and raw bytes do too. A string sent as UTF-16 units becomes what GLib makes of
// the same units.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include <glib.h>

#include "fuzz_check.h"
#include "platform/base64.h"
#include "platform/json_reader.h"
#include "platform/percent_decoding.h"
#include "platform/utf8_validation.h"
#include "shell/gtk/bridge_protocol.h"
#include "split.h"

namespace {

using shell::Bytes;
using shell::Json;
using shell::Reply;

void check_command(std::string_view path) {
  auto name = shell::gtk::command_from_path(path);
  if (!path.starts_with(shell::gtk::kCommandPath)) {
    FUZZ_CHECK(!name, fuzz::printable(path));
    return;
  }
  std::string_view segment = path.substr(shell::gtk::kCommandPath.size());
  FUZZ_CHECK(name.has_value() == (segment.find('/') == std::string_view::npos), fuzz::printable(path));
  if (name) FUZZ_CHECK(*name == platform::percent_decode(segment), fuzz::printable(path));
}

// A number too large for a double reads as infinity and is written back as null: no value
// that the page could tell apart from what it sent, so such values are left out.
bool finite(const Json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (!value.is_structured()) return true;
  return std::all_of(value.begin(), value.end(), finite);
}

std::string_view text_of(const shell::gtk::AnswerBody& body) {
  return {reinterpret_cast<const char*>(body.data()), body.size()};
}

Json parsed(const shell::gtk::AnswerBody& body) { return Json::parse(text_of(body), nullptr, false); }

void check_json_round_trip(const Json& value, std::string_view shown) {
  Reply reply;
  reply.kind = Reply::Kind::Json;
  reply.json = value;
  auto answer = shell::gtk::http_answer(reply);
  FUZZ_CHECK(answer.status == 200 && answer.content_type == "application/json", shown);
  FUZZ_CHECK(parsed(answer.body) == value,
             std::string(shown) + " comes back as " + fuzz::printable(text_of(answer.body)));
  Json envelope = shell::gtk::message_envelope(reply);
  FUZZ_CHECK(envelope["ok"] == true && Json::parse(envelope["json"].get<std::string>()) == value, shown);

  reply.kind = Reply::Kind::ErrorJson;
  answer = shell::gtk::http_answer(reply);
  FUZZ_CHECK(answer.status == 400 && parsed(answer.body) == value, shown);
}

void check_raw_round_trip(const Bytes& body, std::string_view shown) {
  Reply reply;
  reply.kind = Reply::Kind::Bytes;
  reply.bytes = body;
  auto answer = shell::gtk::http_answer(reply);
  FUZZ_CHECK(Bytes(answer.body.begin(), answer.body.end()) == body, shown);
  auto decoded = platform::base64_decode(shell::gtk::message_envelope(reply)["bytes"].get<std::string>());
  FUZZ_CHECK(decoded && Bytes(decoded->begin(), decoded->end()) == body, shown);
}

// GLib stops at a zero unit, so units with one are left to the checks that follow.
void check_utf16_units(std::string_view bytes, std::string_view shown) {
  auto converted = platform::utf8_from_utf16(bytes);
  std::optional<std::string> utf8 = converted ? std::optional(converted->str()) : std::nullopt;
  if (utf8) FUZZ_CHECK(!platform::check_utf8(*utf8), shown);
  std::u16string units(bytes.size() / 2, u'\0');
  std::memcpy(units.data(), bytes.data(), 2 * units.size());
  if (bytes.size() % 2 != 0 || units.find(u'\0') != std::u16string::npos) return;
  glong written = 0;
  gchar* expected = g_utf16_to_utf8(reinterpret_cast<const gunichar2*>(units.data()), static_cast<glong>(units.size()),
                                    nullptr, &written, nullptr);
  FUZZ_CHECK(expected ? utf8 && *utf8 == std::string_view(expected, static_cast<std::size_t>(written)) : !utf8, shown);
  g_free(expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = fuzz::split_lines(fuzz::as_text(data, size), 3);
  check_command(parts[0]);
  if (parts.size() < 3) return 0;
  std::string_view type = parts[1];
  Bytes body(parts[2].begin(), parts[2].end());
  std::string shown = fuzz::printable(parts[2]);
  check_utf16_units(parts[2], shown);
  auto invoked = shell::gtk::invoke_body("fuzz", type, body);
  if (!invoked) return 0;
  if (invoked->is_raw()) {
    FUZZ_CHECK(type.starts_with("application/octet-stream") && *invoked->raw() == body, shown);
    check_raw_round_trip(body, shown);
  } else {
    FUZZ_CHECK(!body.empty() || *invoked->json() == Json::object(), shown);
    if (finite(*invoked->json())) check_json_round_trip(*invoked->json(), shown);
  }
  return 0;
}
