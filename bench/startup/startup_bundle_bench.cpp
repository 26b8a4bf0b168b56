// Start-up against the bundle's size: runs the 1 MB and the 27 MB copies alternately, each
// start a fresh process, and prints start-up time and resident memory with the ratios of each
// pair of starts (goal: median <= 1.05 for both). Starts Xvfb itself when there is no display.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "page_bench.h"
#include "paired_ratios.h"

namespace {

struct Sample {
  double ms = 0;
  double kib = 0;
};

// One start; says why when it fails.
bool run_once(const char* program, Sample& out) {
  FILE* pipe = popen(program, "r");
  if (!pipe) return std::fprintf(stderr, "startup_bundle_bench: cannot start %s\n", program), false;
  bool ok = std::fscanf(pipe, "%lf %lf", &out.ms, &out.kib) == 2;
  int status = pclose(pipe);
  if (ok && status == 0) return true;
  std::fprintf(stderr, "startup_bundle_bench: %s %s (exit status %d)\n", program,
               ok ? "failed after its start" : "never reported its start", status);
  return false;
}

}  // namespace

int main(int, char** argv) {
  bench::ensure_display(argv);
  constexpr int kRuns = 15;
  std::vector<double> small_ms, large_ms, small_kib, large_kib;
  Sample s;
  if (!run_once(SMALL, s) || !run_once(LARGE, s)) return 1;  // warm the caches once each
  for (int i = 0; i < kRuns; ++i) {
    if (!run_once(SMALL, s)) return 1;
    small_ms.push_back(s.ms);
    small_kib.push_back(s.kib);
    if (!run_once(LARGE, s)) return 1;
    large_ms.push_back(s.ms);
    large_kib.push_back(s.kib);
  }
  std::printf("start-up to first page load, 1 MB bundle:  %s ms, RSS %s KiB (min/median/max of %d)\n",
              bench::to_text(bench::spread_of(small_ms)).c_str(), bench::to_text(bench::spread_of(small_kib), 0).c_str(),
              kRuns);
  std::printf("start-up to first page load, 27 MB bundle: %s ms, RSS %s KiB\n",
              bench::to_text(bench::spread_of(large_ms)).c_str(), bench::to_text(bench::spread_of(large_kib), 0).c_str());
  std::printf("ratio 27 MB / 1 MB, each pair of starts: start-up %s\n",
              bench::ratio_verdict(bench::paired_ratios(large_ms, small_ms), bench::at_most(1.05)).c_str());
  std::printf("                                          RSS %s\n",
              bench::ratio_verdict(bench::paired_ratios(large_kib, small_kib), bench::at_most(1.05)).c_str());
  return 0;
}
