// The cost of telemetry::report_error on the calling thread. With the crash-report client
// running and a receiver that answers each envelope only after 200 ms, a call must cost about
// what it costs with crash reports off: capturing never waits for the network.
//
// Standard error goes to /dev/null so the terminal's speed is not measured.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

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

int main() {
  if (!std::freopen("/dev/null", "w", stderr)) return 1;
  testing_support::LoopbackReceiver slow_receiver(std::chrono::milliseconds(200));
  telemetry::CRASH_REPORTS = true;
  telemetry::init_crash_reports(telemetry::TelemetryConfig::current(),
                                {.endpoint = slow_receiver.url("/api/4508211/envelope/")});
  auto client = telemetry::crash_report_client();
  if (!client) return 1;

  median_ns_per_call();  // warm-up: fills the log's ring and the client's queue
  double on = median_ns_per_call();
  telemetry::CRASH_REPORTS = false;
  double off = median_ns_per_call();

  auto stats = client->stats();
  std::printf("report_error, client running, receiver slow: %8.0f ns per call (median of %d rounds)\n", on, kRounds);
  std::printf("report_error, crash reports off:              %8.0f ns per call\n", off);
  std::printf("ratio on / off: %.2f (goal <= 1.5)\n", on / off);
  std::printf("client: %llu captured, %llu dropped on a full queue, %llu sent while measuring\n",
              static_cast<unsigned long long>(stats.captured), static_cast<unsigned long long>(stats.queue_full),
              static_cast<unsigned long long>(stats.sent));
  std::fflush(stdout);
  std::_Exit(0);  // the receiver would wait for the client's held requests
}
