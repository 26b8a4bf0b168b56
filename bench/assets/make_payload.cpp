// Writes a synthetic WebAssembly-like file for the asset benchmark: a module header, then a
// stream of tokens drawn with a skewed frequency from a fixed vocabulary, mixed with noise,
// so that it compresses about as a real module does (here to some 40 %).
//
//   make_payload OUT SIZE
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct Random {
  std::uint64_t state = 0x2545f4914f6cdd1dull;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: make_payload OUT SIZE\n";
    return 2;
  }
  std::size_t size = std::stoull(argv[2]);
  Random random;
  std::vector<std::string> vocabulary(4096);
  for (auto& token : vocabulary) {
    token.resize(1 + random.next() % 8);
    for (auto& c : token) c = static_cast<char>(random.next());
  }
  std::string data("\0asm\x01\0\0\0", 8);
  data.reserve(size + 16);
  while (data.size() < size) {
    if (random.unit() < 0.97) {
      double u = random.unit();
      data += vocabulary[static_cast<std::size_t>(u * u * u * u * vocabulary.size())];
    } else {
      for (std::uint64_t n = 1 + random.next() % 3; n > 0; --n) data += static_cast<char>(random.next());
    }
  }
  data.resize(size);
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return out.flush() ? 0 : 1;
}
