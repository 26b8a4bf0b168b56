// Serving the largest asset of the bundle (an 11 MB WebAssembly module) against running
// `brotli -d` on the same stream: the handler should cost no more than the stock decoder.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "shell/assets.h"

extern char** environ;

namespace bench {
std::shared_ptr<const shell::AssetBundle> assets_bundle();
}

namespace {

constexpr const char* kKey = "/assets/kavra_runtime_api_bg-fysbM01T.wasm";
constexpr int kRuns = 15;

struct Timing {
  double min_ms;
  double median_ms;
};

Timing measure(const std::function<void()>& run) {
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    auto start = std::chrono::steady_clock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms.front(), ms[ms.size() / 2]};
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "assets_bench: %s\n", message.c_str());
  std::exit(1);
}

// `brotli -d -c file`, its output thrown away, as a shell would run it.
void run_brotli(const std::string& file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string name = "brotli", flag_d = "-d", flag_c = "-c", path = file;
  char* argv[] = {name.data(), flag_d.data(), flag_c.data(), path.data(), nullptr};
  pid_t pid;
  int error = posix_spawnp(&pid, "brotli", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) die("cannot run brotli (is it installed?)");
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("brotli -d failed");
}

}  // namespace

int main() {
  auto bundle = bench::assets_bundle();
  auto packed = bundle->find(kKey);
  if (!packed) die("the bench bundle has no " + std::string(kKey));

  auto file = std::filesystem::temp_directory_path() / ("kavra-assets-bench-" + std::to_string(getpid()) + ".br");
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(packed->stream.data()), static_cast<std::streamsize>(packed->stream.size()));

  std::size_t served_size = 0;
  Timing serve = measure([&] {
    auto asset = shell::serve_asset(*bundle, kKey);
    if (!asset || asset->content_type != "application/wasm") die("the asset was not served");
    served_size = asset->body.size();
  });
  Timing brotli = measure([&] { run_brotli(file.string()); });
  std::filesystem::remove(file);

  std::printf("assets: serving %s (%zu bytes from %zu compressed), best of %d runs\n", kKey,
              served_size, packed->stream.size(), kRuns);
  std::printf("  serve_asset   min %7.2f ms  median %7.2f ms\n", serve.min_ms, serve.median_ms);
  std::printf("  brotli -d     min %7.2f ms  median %7.2f ms\n", brotli.min_ms, brotli.median_ms);
  std::printf("  ratio serve_asset / brotli -d: min %.3f  median %.3f  (goal <= 1.1)\n",
              serve.min_ms / brotli.min_ms, serve.median_ms / brotli.median_ms);
  return 0;
}
