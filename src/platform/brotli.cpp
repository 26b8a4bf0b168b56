/*
 * Decodes one whole Brotli stream into a vector with libbrotlidec's streaming decoder, feeding all
 * input at once and doubling the output buffer whenever the decoder runs out of room.
 * brotli_decompress only picks the starting capacity; decode owns the decoder through a
 * unique_ptr, so it is destroyed on every return.
 */
#include "platform/brotli.h"

#include <algorithm>
#include <memory>
#include <string>

#include <brotli/decode.h>

namespace platform {
namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};
using Decoder = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

// Decodes into a buffer of `capacity` bytes, growing it only if the stream holds more.
Result<std::vector<std::uint8_t>> decode(std::span<const std::uint8_t> stream,
                                         std::size_t capacity) {
  Decoder decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return fail("brotli: out of memory");
  std::vector<std::uint8_t> out(capacity);
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::size_t written = 0;
  for (;;) {
    std::uint8_t spare = 0;  // libbrotli wants a real pointer even where there is no room
    std::size_t available_out = out.size() - written;
    std::uint8_t* next_out = available_out ? out.data() + written : &spare;
    auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                &available_out, &next_out, nullptr);
    // The decoder lowers available_out by what it wrote, so the bytes kept so far are the buffer's
    // size less what is left.
    written = out.size() - available_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // A finished stream with input left over is refused, not ignored.
        if (available_in != 0) return fail("brotli: bytes after the end of the stream");
        out.resize(written);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // Doubling, from at least 4096 so that a capacity of zero can grow: 0 becomes 4096, then
        // 8192.
        out.resize(std::max<std::size_t>(out.size() * 2, 4096));
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return fail("brotli: truncated stream");
      case BROTLI_DECODER_RESULT_ERROR:
        return fail(std::string("brotli: corrupt stream (") +
                    BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())) + ")");
    }
  }
}

}  // namespace

Result<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream,
                                                    std::optional<std::size_t> unpacked_size) {
  // Without a known size, four times the stream or 4096, whichever is more: a 1000-byte stream
  // starts with 4096 bytes.
  return decode(stream, unpacked_size.value_or(std::max<std::size_t>(stream.size() * 4, 4096)));
}

}  // namespace platform
