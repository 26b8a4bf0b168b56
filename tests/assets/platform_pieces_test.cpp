// The platform pieces under the asset handler: Brotli decoding, percent-decoding, lossy UTF-8.
#include <random>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "platform/brotli.h"
#include "platform/percent_decoding.h"

namespace {

// Compresses at quality 5 with window 22 into a buffer of the worst-case size, then shrinks it to
// the length the encoder wrote back through size.
std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& input) {
  std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, input.size(), input.data(), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

// Seed 7 gives the same bytes on each run, and drawing from eight letters keeps the data
// compressible.
std::vector<std::uint8_t> sample(std::size_t size) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> data(size);
  for (auto& b : data) b = static_cast<std::uint8_t>("abcdefgh"[random() % 8]);
  return data;
}

// A wrong size hint costs a second pass, never a wrong answer.
TEST(Brotli, DecodesWithOrWithoutTheRightSize) {
  struct Case {
    std::size_t size;
    std::optional<std::size_t> hint;
  };
  // The hints are exact, absent, one short, one over, far short, and zero for a non-empty output,
  // plus an empty stream with and without a hint.
  const Case cases[] = {{0, 0}, {0, std::nullopt}, {100000, 100000}, {100000, std::nullopt},
                        {100000, 99999}, {100000, 100001}, {100000, 1}, {5, 0}};
  for (const Case& c : cases) {
    auto input = sample(c.size);
    auto output = platform::brotli_decompress(compress(input), c.hint);
    // An absent hint prints as -1 converted to the largest size_t.
    ASSERT_TRUE(output) << c.size << " " << c.hint.value_or(-1) << ": " << output.error().message;
    EXPECT_EQ(*output, input) << c.size << " " << c.hint.value_or(-1);
  }
}

TEST(Brotli, RejectsBrokenStreams) {
  auto input = sample(50000);
  auto stream = compress(input);
  // Half of a valid stream; only this break has a fixed error text, while garbage bytes and an
  // extra trailing zero byte must merely fail.
  auto truncated = std::vector<std::uint8_t>(stream.begin(), stream.begin() + stream.size() / 2);
  auto trailing = stream;
  trailing.push_back(0);
  auto garbage = std::vector<std::uint8_t>(64, 0xff);
  // Each broken input is tried with the right size hint and with none, so neither decoding path
  // accepts it.
  for (auto hint : {std::optional<std::size_t>(input.size()), std::optional<std::size_t>()}) {
    auto cut = platform::brotli_decompress(truncated, hint);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message, "brotli: truncated stream");
    EXPECT_FALSE(platform::brotli_decompress(garbage, hint));
    EXPECT_FALSE(platform::brotli_decompress(trailing, hint));
  }
}

TEST(PercentDecoding, DecodesEscapesAndKeepsTheRest) {
  // Only "%" followed by two hex digits is decoded, and only once. Incomplete or non-hex escapes
  // and "+" stay as written, and %00 yields a NUL byte.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain/path.html", "plain/path.html"},
      {"%41%62%2f%2F", "Ab//"},
      {"%2541", "%41"},  // decoded once only
      {"a+b", "a+b"},
      {"%", "%"},
      {"%4", "%4"},
      {"a%2", "a%2"},
      {"%zz%4g", "%zz%4g"},
      {"%00", std::string_view("\0", 1)},
  };
  for (auto [in, out] : cases) EXPECT_EQ(platform::percent_decode(in), out) << in;
}

TEST(Utf8Lossy, ReplacesEachIllFormedSubpart) {
  // Each ill-formed part becomes one replacement character. A cut-short sequence is replaced as a
  // whole, but bytes no valid sequence can start with (overlong, surrogate, past U+10FFFF) are
  // replaced one each, so %C0%AF gives two.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"%E2%82%AC", "\u20ac"},
      {"%F0%9F%98%80", "\U0001F600"},
      {"%FF", "\ufffd"},
      {"%80", "\ufffd"},
      {"%E2%82", "\ufffd"},           // a cut sequence is one replacement
      {"%E2%82A", "\ufffdA"},         // and the next character survives
      {"%F0%9F%98", "\ufffd"},
      {"%C0%AF", "\ufffd\ufffd"},     // overlong form
      {"%ED%A0%80", "\ufffd\ufffd\ufffd"},  // surrogate
      {"%F4%90%80%80", "\ufffd\ufffd\ufffd\ufffd"},  // past U+10FFFF
      {"a%C3%A9%C3b", "a\u00e9\ufffdb"},
  };
  for (auto [in, out] : cases) {
    EXPECT_EQ(platform::utf8_lossy(platform::percent_decode(in)), out) << in;
  }
}

}  // namespace
