// Percent-decoding of request paths and the path header of raw writes: decoding undoes
// encoding, the lossy UTF-8 reading always gives UTF-8 and keeps UTF-8 as it is, and the
// header rule refuses exactly what is not visible ASCII or does not decode to UTF-8.
#include <string>

#include "fuzz_check.h"
#include "platform/json_reader.h"
#include "platform/percent_decoding.h"
#include "platform/utf8_validation.h"

namespace {

std::string percent_encoded(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789AbCdEf";  // mixed case on purpose
  std::string out;
  for (unsigned char c : bytes) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

bool visible_ascii(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::as_text(data, size);

  std::string decoded = platform::percent_decode(input);
  FUZZ_CHECK(decoded.size() <= input.size(), fuzz::printable(input));
  if (input.find('%') == std::string_view::npos) FUZZ_CHECK(decoded == input, fuzz::printable(input));
  FUZZ_CHECK(platform::percent_decode(percent_encoded(input)) == input, fuzz::printable(input));

  std::string lossy = platform::utf8_lossy(input);
  FUZZ_CHECK(!platform::check_utf8(lossy), fuzz::printable(input));
  if (!platform::check_utf8(input)) FUZZ_CHECK(lossy == input, fuzz::printable(input));

  auto header = platform::percent_decoded_header(input);
  if (header) {
    FUZZ_CHECK(visible_ascii(input) && *header == decoded && !platform::check_utf8(*header), fuzz::printable(input));
  } else if (visible_ascii(input)) {
    auto bad = platform::check_utf8(decoded);
    FUZZ_CHECK(bad && header.error().message == bad->to_string(), fuzz::printable(input) + ": " + header.error().message);
  } else {
    FUZZ_CHECK(header.error().message == "failed to convert header to a str", fuzz::printable(input));
  }
  return 0;
}
