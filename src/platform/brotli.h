// Brotli decoding (libbrotlidec): unpacks one complete stream into memory.
//
//   auto body = TRY(platform::brotli_decompress(stream, unpacked_size));
//
// When the caller knows the unpacked size, the stream is decoded straight into a buffer of that
// size; otherwise (or when the size was too small) the buffer grows as the stream is decoded.
// A corrupt or truncated stream, or bytes after its end, is an error; retrying will not help.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/result.h"

namespace platform {

Result<std::vector<std::uint8_t>> brotli_decompress(
    std::span<const std::uint8_t> stream, std::optional<std::size_t> unpacked_size = std::nullopt);

}  // namespace platform
