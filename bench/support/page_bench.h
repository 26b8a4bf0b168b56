// What the benchmarks that drive a real web view share: a display (Xvfb when there is none),
// a script run in the main window's page once it is ready, and the page's report; and the
// spread of a list of timings.
//
//   int main(int argc, char** argv) {
//     bench::ensure_display(argv);                  // re-executes under xvfb-run when needed
//     bench::PageRun run;
//     builder.invoke_handler([&](shell::App& app, shell::Invoke& call) { return run.handle(call) || ...; });
//     auto report = run.run(app, script, std::chrono::minutes(5));   // the page's bench_report
//   }
//
// The page reports with `window.__KAVRA__.invoke('bench_report', value)`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.h"

namespace bench {

// Returns when a display is there; else re-executes this program (argv) under xvfb-run.
void ensure_display(char** argv);

class PageRun {
 public:
  // Answers the page's "bench_ready" and "bench_report" calls; false for any other command.
  bool handle(shell::Invoke& call);
  // Runs the loop on this thread; once the main window's page is loaded and has its bridge,
  // runs `script` there and ends the loop at the page's report or after `limit`.
  std::optional<shell::Json> run(shell::App& app, const std::string& script, std::chrono::milliseconds limit);
  // Why run() gave no report.
  const std::string& why_not() const { return why_not_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool page_ready_ = false;
  std::optional<shell::Json> report_;
  std::string why_not_;
};

struct Spread {
  double min = 0, median = 0, max = 0;
};
Spread spread_of(std::vector<double> values);
// "min/median/max" with `digits` decimals.
std::string to_text(const Spread& s, int digits = 1);

}  // namespace bench
