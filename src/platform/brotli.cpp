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

// One pass into a buffer of the final size; nothing when the size was not right.
std::optional<std::vector<std::uint8_t>> decode_sized(std::span<const std::uint8_t> stream,
                                                      std::size_t size) {
  std::vector<std::uint8_t> out(size);
  std::uint8_t spare = 0;  // libbrotli wants a real pointer even for an empty output
  std::size_t decoded = size;
  auto result = BrotliDecoderDecompress(stream.size(), stream.data(), &decoded,
                                        size ? out.data() : &spare);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != size) return std::nullopt;
  return out;
}

Result<std::vector<std::uint8_t>> decode_growing(std::span<const std::uint8_t> stream) {
  Decoder decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return fail("brotli: out of memory");
  std::vector<std::uint8_t> out(std::max<std::size_t>(stream.size() * 4, 4096));
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::size_t written = 0;
  for (;;) {
    std::size_t available_out = out.size() - written;
    std::uint8_t* next_out = out.data() + written;
    auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                &available_out, &next_out, nullptr);
    written = out.size() - available_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return fail("brotli: bytes after the end of the stream");
        out.resize(written);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        out.resize(out.size() * 2);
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
  if (unpacked_size) {
    if (auto out = decode_sized(stream, *unpacked_size)) return std::move(*out);
  }
  return decode_growing(stream);
}

}  // namespace platform
