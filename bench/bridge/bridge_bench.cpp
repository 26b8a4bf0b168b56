// The command bridge's own cost: the median round trip of `get_app_version` from the page
// (window.__KAVRA__.invoke: fetch to the IPC scheme, the App's dispatch, the reply marshalled
// back) against the median of the same fetch to "kavra-ipc://localhost/__ping", which the
// backend answers at once in its scheme handler (and, for reference, a bare fetch of
// `get_app_version` that skips the bridge script). Both are timed in one run, in batches that
// alternate, so drift hits both alike. Goal: ratio <= 1.05.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "context/compiled.h"
#include "context/dist_bundle.h"
#include "shell/app.h"
#include "shell/gtk/gtk_backend.h"

namespace {

using shell::Json;

// The page times batches of sequential calls (the clock's resolution is too coarse for one).
constexpr const char* kBenchScript = R"((async () => {
  const batches = 60, perBatch = 200, warmup = 500;
  const bare = () => fetch('kavra-ipc://localhost/__ping', {method: 'POST',
      headers: {'Content-Type': 'application/json'}, body: '{}'}).then((r) => r.json());
  const bridged = () => window.__KAVRA__.invoke('get_app_version');
  const direct = () => fetch('kavra-ipc://localhost/get_app_version', {method: 'POST',
      headers: {'Content-Type': 'application/json'}, body: '{}'}).then((r) => r.json());
  for (let i = 0; i < warmup; i++) { await bare(); await bridged(); await direct(); }
  async function batch(call) {
    const start = performance.now();
    for (let i = 0; i < perBatch; i++) await call();
    return (performance.now() - start) / perBatch;
  }
  const kinds = [['bare', bare], ['bridged', bridged], ['direct', direct]];
  const out = {bare: [], bridged: [], direct: []};
  for (let b = 0; b < batches; b++) {
    for (let k = 0; k < kinds.length; k++) {
      const [name, call] = kinds[(b + k) % kinds.length];
      out[name].push(await batch(call));
    }
  }
  window.__KAVRA__.invoke('bench_report', out);
})())";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Outcome {
  std::mutex mutex;
  std::condition_variable done;
  bool page_ready = false;
  std::optional<Json> report;
};

int run_bench() {
  Outcome outcome;
  shell::Context ctx;
  ctx.config = context::compiled_config();
  ctx.assets = context::dist_bundle();
  shell::Builder builder;
  builder.invoke_handler([&](shell::App&, shell::Invoke& call) {
    if (call.command == "get_app_version") {
      call.responder.resolve("0.13.0");
      return true;
    }
    if (call.command != "bench_report" && call.command != "bench_ready") return false;
    std::lock_guard lock(outcome.mutex);
    if (call.command == "bench_ready") outcome.page_ready = true;
    else outcome.report = *call.body.json();
    outcome.done.notify_all();
    call.responder.resolve(nullptr);
    return true;
  });
  auto app = builder.build(std::move(ctx), shell::gtk::make_backend({.answer_ping = true}));
  if (!app) {
    std::fprintf(stderr, "bridge_bench: %s\n", app.error().message.c_str());
    return 1;
  }
  shell::App& a = **app;
  std::thread driver([&] {
    std::unique_lock lock(outcome.mutex);
    while (!outcome.page_ready) {
      lock.unlock();
      if (auto w = a.get_window("main"))
        (void)w->eval("document.readyState === 'complete' && window.__KAVRA__ && window.__KAVRA__.invoke('bench_ready')");
      lock.lock();
      outcome.done.wait_for(lock, std::chrono::milliseconds(200));
    }
    (void)a.get_window("main")->eval(kBenchScript);
    outcome.done.wait_for(lock, std::chrono::minutes(5), [&] { return outcome.report.has_value(); });
    a.quit_now(0);
  });
  a.run({});
  driver.join();
  if (!outcome.report) {
    std::fprintf(stderr, "bridge_bench: the page never reported\n");
    return 1;
  }
  double bare = median((*outcome.report)["bare"].get<std::vector<double>>()) * 1000;
  double bridged = median((*outcome.report)["bridged"].get<std::vector<double>>()) * 1000;
  std::printf("bare request to the IPC scheme, answered in native code: median %.1f us\n", bare);
  std::printf("get_app_version through the bridge:                     median %.1f us\n", bridged);
  double direct = median((*outcome.report)["direct"].get<std::vector<double>>()) * 1000;
  std::printf("get_app_version by a bare fetch (no bridge script):     median %.1f us\n", direct);
  std::printf("ratio bridge / bare: %.3f (goal <= 1.05)\n", bridged / bare);
  return 0;
}

}  // namespace

int main(int, char** argv) {
  if (!std::getenv("DISPLAY") && !std::getenv("KAVRA_BENCH_UNDER_XVFB")) {
    setenv("KAVRA_BENCH_UNDER_XVFB", "1", 1);
    execlp("xvfb-run", "xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", argv[0], nullptr);
    std::perror("bridge_bench: xvfb-run");
    return 1;
  }
  return run_bench();
}
