// Base64 in the standard alphabet with padding (RFC 4648, section 4), over libsodium.
//
//   auto bytes = platform::base64_decode("RWQ=");   // "Ed"; white space or a bad length fails
//   std::string text = platform::base64_encode(bytes);
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// None when the text is not exactly canonical Base64 (no white space, padding required).
std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

}  // namespace platform
