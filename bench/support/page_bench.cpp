/*
 * Lets benchmarks get a display, drive the main window's page until it reports, and summarize
 * timings. ensure_display either returns or replaces this process with xvfb-run running the same
 * argv. PageRun keeps page_ready_ and report_ under mutex_: handle sets them and wakes changed_,
 * while run's driver thread polls the page and waits on changed_. handle has to be installed as
 * the app's invoke handler before run is called, or bench_ready never arrives and run gives up
 * after its limit.
 */
#include "page_bench.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace bench {

void ensure_display(char** argv) {
  const char* display = std::getenv("DISPLAY");
  // The marker variable survives the exec, so a run under xvfb-run that still sees no display
  // returns here instead of re-executing again.
  if ((display && *display) || std::getenv("KAVRA_BENCH_UNDER_XVFB")) return;
  setenv("KAVRA_BENCH_UNDER_XVFB", "1", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
                          const_cast<char*>("-screen 0 1600x1000x24")};
  for (char** a = argv; *a; ++a) args.push_back(*a);
  args.push_back(nullptr);
  // execvp returns only when it fails, so the lines after it always report an error.
  execvp("xvfb-run", args.data());
  int why = errno;
  std::fprintf(stderr, "%s: needs a display: DISPLAY is not set and xvfb-run cannot start (%s)\n", argv[0],
               std::strerror(why));
  std::exit(1);
}

bool PageRun::handle(shell::Invoke& call) {
  if (call.command != "bench_ready" && call.command != "bench_report") return false;
  {
    std::lock_guard lock(mutex_);
    if (call.command == "bench_ready") page_ready_ = true;
    else if (const shell::Json* value = call.body.json()) report_ = *value;
  }
  changed_.notify_all();
  call.responder.resolve(nullptr);
  return true;
}

std::optional<shell::Json> PageRun::run(shell::App& app, const std::string& script, std::chrono::milliseconds limit) {
  std::thread driver([&] {
    std::unique_lock lock(mutex_);
    auto give_up = std::chrono::steady_clock::now() + limit;
    while (!page_ready_ && std::chrono::steady_clock::now() < give_up) {
      // mutex_ is released around eval so that handle, which takes it, is not held off meanwhile.
      // The probe invokes bench_ready only once the document is complete and the bridge exists,
      // and it is retried about every 50 ms.
      lock.unlock();
      if (auto w = app.get_window("main"))
        (void)w->eval("document.readyState === 'complete' && window.__KAVRA__ && window.__KAVRA__.invoke('bench_ready')");
      lock.lock();
      changed_.wait_for(lock, std::chrono::milliseconds(50));
    }
    if (page_ready_) {
      (void)app.get_window("main")->eval(script);
      // The report wait shares the deadline of the readiness wait, so `limit` bounds both phases
      // together.
      if (!changed_.wait_until(lock, give_up, [&] { return report_.has_value(); }))
        why_not_ = "the page did not report within " + std::to_string(limit.count() / 1000) + " s";
    } else {
      why_not_ = "the main window's page never loaded with its bridge";
    }
    // Every outcome ends the loop, which lets app.run below return.
    app.quit_now(0);
  });
  app.run({});
  driver.join();
  std::lock_guard lock(mutex_);
  return report_;
}

// The median is the upper middle value for even counts: {4,1,3,2} sorts to {1,2,3,4} and gives 3.
// Empty input gives all zeros.
Spread spread_of(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2], values.back()};
}

std::string to_text(const Spread& s, int digits) {
  char text[96];
  std::snprintf(text, sizeof text, "%.*f/%.*f/%.*f", digits, s.min, digits, s.median, digits, s.max);
  return text;
}

}  // namespace bench
