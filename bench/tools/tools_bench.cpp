// Overhead of the two tool commands over running their tool directly with the same arguments.
// Runs alternate (direct, command, direct, ...) so both see the same machine load; the medians
// are compared with the goal: command ≤ 1.05 × direct + 20 ms.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bake_env.h"
#include "material_compile.h"
#include "platform/child_process.h"
#include "platform/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string kLitMaterial = read_text(KAVRA_SOURCE_DIR "/tests/fixtures/lit.mat");

double run_ms(const std::function<bool()>& body) {
  const auto start = Clock::now();
  if (!body()) {
    std::fprintf(stderr, "tools_bench: a run failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool run_directly(const fs::path& program, const std::vector<std::string>& args) {
  auto child = platform::Child::spawn(program, args);
  if (!child) return false;
  auto output = child->wait_with_output();
  return output && output->status.success();
}

void compare(const char* name, int rounds, const std::function<bool()>& direct, const std::function<bool()>& command) {
  std::vector<double> direct_ms, command_ms;
  for (int i = 0; i < rounds; ++i) {
    direct_ms.push_back(run_ms(direct));
    command_ms.push_back(run_ms(command));
  }
  const double d = median(direct_ms), c = median(command_ms);
  const bool met = c <= 1.05 * d + 20.0;
  std::printf("%-28s direct %8.1f ms  command %8.1f ms  ratio %.3f  overhead %+.1f ms  goal (<= 1.05x + 20 ms): %s\n",
              name, d, c, c / d, c - d, met ? "met" : "MISSED");
}

void write_hdr(const fs::path& path, int width, int height) {
  std::ofstream out(path, std::ios::binary);
  out << "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " << height << " +X " << width << "\n";
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) out << char(128 + x % 100) << char(100) << char(60 + y % 150) << char(129);
}

}  // namespace

int main() {
  auto scratch = platform::TempDir::create("kavra-bench-");
  if (!scratch) return 1;
  const fs::path bin = scratch->path() / "bin";
  const fs::path direct = scratch->path() / "direct";
  fs::create_directories(bin);
  fs::create_directories(direct / "env");
  fs::create_symlink(KAVRA_MATC_PATH, bin / "matc");
  fs::create_symlink(KAVRA_CMGEN_PATH, bin / "cmgen");
  std::ofstream(direct / "material.mat") << kLitMaterial;
  const fs::path hdr = scratch->path() / "sky.hdr";
  write_hdr(hdr, 128, 64);
  auto in_bin = [exe = bin / "kavra-editor-desktop"] { return platform::Result<fs::path, platform::OsError>(exe); };

  std::vector<std::string> matc_args = material_compile::matc_mode_arguments(material_compile::CompileMode::preview);
  matc_args.insert(matc_args.end(), {"-o", (direct / "material.filamat").string(), (direct / "material.mat").string()});
  compare("compile_material (preview)", 7,
          [&] { return run_directly(bin / "matc", matc_args); },
          [&] {
            return material_compile::compile_material(kLitMaterial, material_compile::CompileMode::preview,
                                                      {.locate_executable = in_bin})
                .ok();
          });

  const std::vector<std::string> cmgen_args = {"--quiet", "--format=ktx", "--size=128",
                                               "--deploy=" + (direct / "env").string(), hdr.string()};
  compare("bake_environment (128)", 21,
          [&] { return run_directly(bin / "cmgen", cmgen_args); },
          [&] { return bake_env::bake_environment("env", hdr.string(), 128, {.locate_executable = in_bin}).ok(); });
  return 0;
}
