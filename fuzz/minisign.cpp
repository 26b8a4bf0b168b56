// Minisign key and signature files from the update feed: a signature that verifies stops
// verifying when the message or the trusted comment changes.
//
// An input is a signature file's four lines followed by the signed message. The seeds are
// signed by the key below, made for them alone (its secret half was not kept).
#include <string>

#include "fuzz_check.h"
#include "platform/minisign.h"
#include "split.h"

namespace {

namespace minisign = platform::minisign;

constexpr std::string_view kSeedKey =
    "untrusted comment: minisign public key D991E46089A2EC96\n"
    "RWSW7KKJYOSR2euFB4T/8MAOy5kCxZO0ZPrWDxPstotyRuMxoedtEn6C\n";

void check_key_file(std::string_view text) {
  auto key = minisign::PublicKey::parse(text);
  if (!key) return;
  std::string hex = key->key_id_hex();
  FUZZ_CHECK(!hex.empty() && hex.find_first_not_of("0123456789ABCDEF") == std::string::npos, hex);
  FUZZ_CHECK(hex == "0" || hex[0] != '0', hex);
}

void check_signature(std::string_view input) {
  auto parts = fuzz::split_lines(input, 5);
  if (parts.size() < 5) return;
  std::string file_text;
  for (std::size_t i = 0; i < 4; ++i) file_text += std::string(parts[i]) + "\n";
  std::string message(parts[4]);
  auto signature = minisign::Signature::parse(file_text);
  if (!signature) return;
  static const minisign::PublicKey key = minisign::PublicKey::parse(kSeedKey).value();
  if (!minisign::verify(key, *signature, message)) return;

  FUZZ_CHECK(!minisign::verify(key, *signature, message + "x"), "a longer message verifies");
  if (!message.empty()) {
    std::string changed = message;
    changed[changed.size() / 2] ^= 1;
    FUZZ_CHECK(!minisign::verify(key, *signature, changed), "a changed message verifies");
  }
  minisign::Signature swapped = *signature;
  swapped.trusted_comment += " ";
  FUZZ_CHECK(!minisign::verify(key, swapped, message), "a changed trusted comment verifies");
  minisign::PublicKey other = key;
  other.key_id[0] ^= 1;
  FUZZ_CHECK(!minisign::verify(other, *signature, message), "a key with another id verifies");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  check_key_file(input);
  check_signature(input);
  return 0;
}
