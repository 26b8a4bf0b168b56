// Start-up against the bundle's size: runs the 1 MB and the 27 MB copies alternately, each
// start a fresh process, and prints the medians of start-up time and resident memory and their
// ratios (goal: <= 1.05 for both). Starts Xvfb itself when there is no display.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "page_bench.h"

namespace {

struct Sample {
  double ms = 0;
  double kib = 0;
};

bool run_once(const char* program, Sample& out) {
  FILE* pipe = popen(program, "r");
  if (!pipe) return false;
  bool ok = std::fscanf(pipe, "%lf %lf", &out.ms, &out.kib) == 2;
  return pclose(pipe) == 0 && ok;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int, char** argv) {
  bench::ensure_display(argv);
  constexpr int kRuns = 15;
  std::vector<double> small_ms, large_ms, small_kib, large_kib;
  Sample s;
  if (!run_once(SMALL, s) || !run_once(LARGE, s)) {  // warm the caches once each
    std::fprintf(stderr, "startup_bundle_bench: a start failed\n");
    return 1;
  }
  for (int i = 0; i < kRuns; ++i) {
    if (!run_once(SMALL, s)) return 1;
    small_ms.push_back(s.ms);
    small_kib.push_back(s.kib);
    if (!run_once(LARGE, s)) return 1;
    large_ms.push_back(s.ms);
    large_kib.push_back(s.kib);
  }
  double sm = median(small_ms), lm = median(large_ms), sk = median(small_kib), lk = median(large_kib);
  std::printf("start-up to first page load, 1 MB bundle:  median %.1f ms, RSS %.0f KiB\n", sm, sk);
  std::printf("start-up to first page load, 27 MB bundle: median %.1f ms, RSS %.0f KiB\n", lm, lk);
  std::printf("ratio 27 MB / 1 MB: start-up %.3f, RSS %.3f (goal <= 1.05 each)\n", lm / sm, lk / sk);
  return 0;
}
