// Overhead of the two tool commands over running their tool directly with the same arguments.
// Runs alternate (direct, command, direct, ...) so both see the same machine load; each command
// run is compared with the direct run before it, and the goal, command ≤ 1.05 × direct + 20 ms,
// is judged on the median of those pairs.
#include <stdlib.h>
#include <unistd.h>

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
#include "page_bench.h"
#include "paired_ratios.h"
#include "platform/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reads the whole file as bytes. A path that cannot be opened gives an empty string, not an error,
// because the failed stream yields nothing.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Loaded once, before main runs. The same text is written to material.mat for the direct run and
// passed as a string to the command, so both compile identical input.
const std::string kLitMaterial = read_text(KAVRA_SOURCE_DIR "/tests/fixtures/lit.mat");

[[noreturn]] void cannot_run(const std::string& why) {
  std::fprintf(stderr, "tools_bench: %s\n", why.c_str());
  std::exit(1);
}

// Times `body` in milliseconds on the steady clock. A false return ends the program, so every
// recorded time comes from a successful run.
double run_ms(const char* what, const std::function<bool()>& body) {
  const auto start = Clock::now();
  if (!body()) cannot_run(std::string("a run failed: ") + what);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Returns true only if the child spawns, its output is collected by waiting, and it exits with a
// successful status. Any failure along the way returns false.
bool run_directly(const fs::path& program, const std::vector<std::string>& args) {
  auto child = platform::Child::spawn(program, args);
  if (!child) return false;
  auto output = child->wait_with_output();
  return output && output->status.success();
}

// Each round runs direct first, so every command time is paired with the direct time just before
// it. For example, direct 200 ms and command 240 ms give 240 / (1.05 × 200 + 20) = 240 / 230 ≈
// 1.04 against the goal of at most 1, and an overhead of 40 ms.
void compare(const char* name, int rounds, const std::function<bool()>& direct, const std::function<bool()>& command) {
  std::vector<double> direct_ms, command_ms, against_goal, overhead;
  for (int i = 0; i < rounds; ++i) {
    direct_ms.push_back(run_ms("the tool run directly", direct));
    command_ms.push_back(run_ms(name, command));
    against_goal.push_back(command_ms.back() / (1.05 * direct_ms.back() + 20.0));
    overhead.push_back(command_ms.back() - direct_ms.back());
  }
  std::printf("%-28s direct %s ms, command %s ms (min/median/max of %d), overhead per pair %s ms\n", name,
              bench::to_text(bench::spread_of(direct_ms)).c_str(), bench::to_text(bench::spread_of(command_ms)).c_str(),
              rounds, bench::to_text(bench::spread_of(overhead)).c_str());
  // Each command time divided by its own round's direct time, shown to three digits.
  std::printf("%-28s ratio command / direct, paired min/median/max %s\n", "",
              bench::to_text(bench::spread_of(bench::paired_ratios(command_ms, direct_ms)), 3).c_str());
  std::printf("%-28s command / (1.05 x direct + 20 ms): %s\n", "",
              bench::ratio_verdict(against_goal, bench::at_most(1)).c_str());
}

// The tool at `path`, or why it cannot run.
void require_tool(const char* name, const fs::path& path) {
  std::error_code error;
  // The error_code overload keeps is_regular_file from throwing, so a missing path is just false.
  // access then also requires execute permission.
  if (!fs::is_regular_file(path, error) || ::access(path.c_str(), X_OK) != 0)
    cannot_run(std::string(name) + " is not installed (looked for it at " + path.string() +
               "); the build finds it in binaries/ or on PATH");
}

void write_hdr(const fs::path& path, int width, int height) {
  std::ofstream out(path, std::ios::binary);
  // A Radiance header followed by flat RGBE pixels, four bytes each, row by row. For 128 × 64 that
  // is 8,192 pixels, or 32,768 bytes.
  out << "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " << height << " +X " << width << "\n";
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) out << char(128 + x % 100) << char(100) << char(60 + y % 150) << char(129);
}

}  // namespace

int main() {
  require_tool("matc", KAVRA_MATC_PATH);
  require_tool("cmgen", KAVRA_CMGEN_PATH);
  auto scratch = platform::TempDir::create("kavra-bench-");
  if (!scratch) cannot_run("cannot make a scratch folder: " + scratch.error().to_string());
  const fs::path bin = scratch->path() / "bin";
  const fs::path direct = scratch->path() / "direct";
  fs::create_directories(bin);
  fs::create_directories(direct / "env");
  // Both tools are linked into bin under fixed names. The direct runs start them there, and in_bin
  // gives the commands a path inside bin on every call.
  fs::create_symlink(KAVRA_MATC_PATH, bin / "matc");
  fs::create_symlink(KAVRA_CMGEN_PATH, bin / "cmgen");
  // Written before any timing, so direct matc reads the same text the command receives.
  std::ofstream(direct / "material.mat") << kLitMaterial;
  const fs::path hdr = scratch->path() / "sky.hdr";
  write_hdr(hdr, 128, 64);
  auto in_bin = [exe = bin / "kavra-editor-desktop"] { return platform::Result<fs::path, platform::OsError>(exe); };

  // The direct arguments start from the command's own preview-mode arguments, then add the output
  // and input paths under direct.
  std::vector<std::string> matc_args = material_compile::matc_mode_arguments(material_compile::CompileMode::preview);
  matc_args.insert(matc_args.end(), {"-o", (direct / "material.filamat").string(), (direct / "material.mat").string()});
  compare("compile_material (preview)", 7,
          [&] { return run_directly(bin / "matc", matc_args); },
          [&] {
            return material_compile::compile_material(kLitMaterial, material_compile::CompileMode::preview,
                                                      {.locate_executable = in_bin})
                .ok();
          });

  // cmgen deploys into direct/env, which was created above, and reads the generated 128 × 64 sky.
  const std::vector<std::string> cmgen_args = {"--quiet", "--format=ktx", "--size=128",
                                               "--deploy=" + (direct / "env").string(), hdr.string()};
  // The command gets the same HDR file and size 128, with "env" as its name.
  compare("bake_environment (128)", 21,
          [&] { return run_directly(bin / "cmgen", cmgen_args); },
          [&] { return bake_env::bake_environment("env", hdr.string(), 128, {.locate_executable = in_bin}).ok(); });
  return 0;
}
