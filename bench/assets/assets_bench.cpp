// Serving the largest asset of the bundle (an 11 MB WebAssembly module) against decoding the
// same brotli stream in this process with the library's one-shot BrotliDecoderDecompress into
// a buffer of the right size: the handler should cost no more than the bare decoder. The two
// alternate run by run; min/median/max of each and of the ratios of the pairs are printed.
#include <brotli/decode.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "page_bench.h"
#include "paired_ratios.h"
#include "shell/assets.h"

namespace bench {
std::shared_ptr<const shell::AssetBundle> assets_bundle();
}

namespace {

constexpr const char* kKey = "/assets/kavra_runtime_api_bg-fysbM01T.wasm";
constexpr int kRuns = 21;

double time_ms(const std::function<void()>& run) {
  auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "assets_bench: %s\n", message.c_str());
  std::exit(1);
}

}  // namespace

int main() {
  auto bundle = bench::assets_bundle();
  auto packed = bundle->find(kKey);
  if (!packed) die("the bench bundle has no " + std::string(kKey));

  std::size_t served_size = 0;
  auto serve = [&] {
    auto asset = shell::serve_asset(*bundle, kKey);
    if (!asset || asset->content_type != "application/wasm") die("the asset was not served");
    served_size = asset->body.size();
  };
  serve();
  auto decode = [&] {
    std::vector<std::uint8_t> out(served_size);
    std::size_t size = out.size();
    if (BrotliDecoderDecompress(packed->stream.size(), packed->stream.data(), &size, out.data()) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        size != served_size)
      die("the bare decoder failed");
  };
  std::vector<double> t_serve, t_decode;
  for (int i = 0; i < kRuns; ++i) {
    if (i % 2) {
      t_serve.push_back(time_ms(serve));
      t_decode.push_back(time_ms(decode));
    } else {
      t_decode.push_back(time_ms(decode));
      t_serve.push_back(time_ms(serve));
    }
  }
  auto s = bench::spread_of(t_serve), d = bench::spread_of(t_decode);
  std::printf("assets: serving %s (%zu bytes from %zu compressed), %d runs each, alternating\n", kKey, served_size,
              packed->stream.size(), kRuns);
  std::printf("  serve_asset                  min/median/max %s ms\n", bench::to_text(s, 2).c_str());
  std::printf("  BrotliDecoderDecompress      min/median/max %s ms\n", bench::to_text(d, 2).c_str());
  std::printf("  ratio serve_asset / decoder, each run against the decoder's run beside it: %s\n",
              bench::ratio_verdict(bench::paired_ratios(t_serve, t_decode), bench::at_most(1.1)).c_str());
  return 0;
}
