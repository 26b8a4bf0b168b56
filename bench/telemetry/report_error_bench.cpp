// The cost of telemetry::report_error on the calling thread. With the crash-report client
// running and a receiver that answers each envelope only after 200 ms, a call must cost about
// what it costs in a process where no crash-report client was ever started (crash reports
// off): capturing never waits for the network. The floor runs in fresh processes of this
// program ("--off"), alternating with batches measured here.
//
// Standard error goes to /dev/null so the terminal's speed is not measured.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "page_bench.h"
#include "paired_ratios.h"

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
  // Messages go to the real standard error, kept aside before it is silenced.
  int kept = ::dup(STDERR_FILENO);
  FILE* messages = kept >= 0 ? ::fdopen(kept, "w") : nullptr;
  auto cannot_run = [&](const std::string& why) {
    std::fprintf(messages ? messages : stdout, "report_error_bench: %s\n", why.c_str());
    return 1;
  };
  if (!std::freopen("/dev/null", "w", stderr)) return cannot_run("cannot silence standard error");
  if (argc == 2 && std::string(argv[1]) == "--off") {
    telemetry::CRASH_REPORTS = false;
    median_ns_per_call();  // the same warm-up as the measured side
    std::printf("%.3f\n", median_ns_per_call());
    return 0;
  }
  // The client sends to this bench's own receiver on loopback only, so the switch that keeps
  // the program's reports from leaving the machine does not apply here.
  if (std::getenv("KAVRA_TELEMETRY_OFF")) {
    std::printf("KAVRA_TELEMETRY_OFF is set: not for this bench, whose reports go to its own loopback receiver\n");
    ::unsetenv("KAVRA_TELEMETRY_OFF");
  }
  testing_support::LoopbackReceiver slow_receiver(std::chrono::milliseconds(200));
  telemetry::CRASH_REPORTS = true;
  telemetry::init_crash_reports(telemetry::TelemetryConfig::current(),
                                {.endpoint = slow_receiver.url("/api/4508211/envelope/")});
  auto client = telemetry::crash_report_client();
  if (!client) return cannot_run("the crash-report client did not start");

  median_ns_per_call();  // warm-up: fills the log's ring and the client's queue
  std::vector<double> on, off;
  std::string floor_run = "'" + std::filesystem::canonical("/proc/self/exe").string() + "' --off";
  for (int batch = 0; batch < 5; ++batch) {
    on.push_back(median_ns_per_call());
    FILE* pipe = popen(floor_run.c_str(), "r");
    double ns = 0;
    bool read = pipe && std::fscanf(pipe, "%lf", &ns) == 1;
    int status = pipe ? pclose(pipe) : -1;
    if (!read) return cannot_run("the floor's fresh process (" + floor_run + ") gave no time; it ended with status " +
                                 std::to_string(status));
    off.push_back(ns);
  }

  auto stats = client->stats();
  auto a = bench::spread_of(on), b = bench::spread_of(off);
  std::printf("report_error, client running, receiver slow: min/median/max %s ns per call (5 batches of %d rounds)\n",
              bench::to_text(a, 0).c_str(), kRounds);
  std::printf("report_error, no client started (fresh process): min/median/max %s ns per call\n",
              bench::to_text(b, 0).c_str());
  std::printf("ratio on / off, each batch against the fresh process after it: %s\n",
              bench::ratio_verdict(bench::paired_ratios(on, off), bench::at_most(1.5), 2).c_str());
  std::printf("client: %llu captured, %llu dropped on a full queue, %llu sent while measuring\n",
              static_cast<unsigned long long>(stats.captured), static_cast<unsigned long long>(stats.queue_full),
              static_cast<unsigned long long>(stats.sent));
  std::fflush(stdout);
  std::_Exit(0);  // the receiver would wait for the client's held requests
}
