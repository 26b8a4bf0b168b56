/*
 * Decodes and encodes Base64 in libsodium's original alphabet with padding; decoding answers none
 * unless libsodium used up the whole text.
 */
#include "platform/base64.h"

#include <sodium.h>

namespace platform {

std::optional<std::string> base64_decode(std::string_view text) {
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
  // Room for three bytes per four characters plus slack; "RWQ=" gets six bytes here, and `length`
  // then says two were written.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                             nullptr, &length, &end, kVariant);
  // With an end pointer given, libsodium may stop early without failing, so the text is refused
  // unless it stopped exactly at its end.
  if (rc != 0 || end != text.data() + text.size()) return std::nullopt;
  out.resize(length);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    kVariant);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

}  // namespace platform
