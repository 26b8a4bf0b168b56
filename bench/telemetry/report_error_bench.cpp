// The cost of telemetry::report_error on the calling thread. With the crash-report client
// running and a receiver that answers each envelope only after 200 ms, a call must cost about
// what it costs in a process where no crash-report client was ever started (crash reports
// off): capturing never waits for the network. The floor runs in fresh processes of this
// program ("--off"), alternating with batches measured here.
//
// Standard error goes to /dev/null so the terminal's speed is not measured.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "page_bench.h"

#include "loopback_receiver.h"
#include "telemetry.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 101;
constexpr int kCallsPerRound = 2000;

// Median over rounds of the mean time of one call, in nanoseconds.
double median_ns_per_call() {
  std::vector<double> rounds;
  for (int r = 0; r < kRounds; ++r) {
    auto start = Clock::now();
    for (int i = 0; i < kCallsPerRound; ++i) telemetry::report_error("bench: a failure that is nobody's to answer");
    std::chrono::duration<double, std::nano> took = Clock::now() - start;
    rounds.push_back(took.count() / kCallsPerRound);
  }
  std::nth_element(rounds.begin(), rounds.begin() + kRounds / 2, rounds.end());
  return rounds[kRounds / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::freopen("/dev/null", "w", stderr)) return 1;
  if (argc == 2 && std::string(argv[1]) == "--off") {
    telemetry::CRASH_REPORTS = false;
    median_ns_per_call();  // the same warm-up as the measured side
    std::printf("%.3f\n", median_ns_per_call());
    return 0;
  }
  testing_support::LoopbackReceiver slow_receiver(std::chrono::milliseconds(200));
  telemetry::CRASH_REPORTS = true;
  telemetry::init_crash_reports(telemetry::TelemetryConfig::current(),
                                {.endpoint = slow_receiver.url("/api/4508211/envelope/")});
  auto client = telemetry::crash_report_client();
  if (!client) return 1;

  median_ns_per_call();  // warm-up: fills the log's ring and the client's queue
  std::vector<double> on, off;
  std::string floor_run = "'" + std::filesystem::canonical("/proc/self/exe").string() + "' --off";
  for (int batch = 0; batch < 5; ++batch) {
    on.push_back(median_ns_per_call());
    FILE* pipe = popen(floor_run.c_str(), "r");
    double ns = 0;
    if (!pipe || std::fscanf(pipe, "%lf", &ns) != 1) return 1;
    pclose(pipe);
    off.push_back(ns);
  }

  auto stats = client->stats();
  auto a = bench::spread_of(on), b = bench::spread_of(off);
  std::printf("report_error, client running, receiver slow: min/median/max %s ns per call (5 batches of %d rounds)\n",
              bench::to_text(a, 0).c_str(), kRounds);
  std::printf("report_error, no client started (fresh process): min/median/max %s ns per call\n",
              bench::to_text(b, 0).c_str());
  std::printf("ratio on / off: median %.2f (min %.2f, max %.2f; goal <= 1.5)\n", a.median / b.median, a.min / b.min,
              a.max / b.max);
  std::printf("client: %llu captured, %llu dropped on a full queue, %llu sent while measuring\n",
              static_cast<unsigned long long>(stats.captured), static_cast<unsigned long long>(stats.queue_full),
              static_cast<unsigned long long>(stats.sent));
  std::fflush(stdout);
  std::_Exit(0);  // the receiver would wait for the client's held requests
}
