// The command bridge's own cost: the median round trip of `get_app_version` from the page
// (window.__KAVRA__.invoke: fetch to the IPC scheme, the App's dispatch, the reply marshalled
// back) against the median of the same fetch to "kavra-ipc://localhost/__ping", which the
// backend answers at once in its scheme handler (and, for reference, a bare fetch of
// `get_app_version` that skips the bridge script). Both are timed in one run, in batches that
// alternate, so drift hits both alike. Goal: ratio <= 1.05.
#include <chrono>
#include <cstdio>

#include "context/compiled.h"
#include "context/dist_bundle.h"
#include "shell/app.h"
#include "shell/gtk/gtk_backend.h"
#include "page_bench.h"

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

int run_bench() {
  shell::Context ctx;
  ctx.config = context::compiled_config();
  ctx.assets = context::dist_bundle();
  bench::PageRun page;
  shell::Builder builder;
  builder.invoke_handler([&](shell::App&, shell::Invoke& call) {
    if (call.command == "get_app_version") {
      call.responder.resolve("0.13.0");
      return true;
    }
    return page.handle(call);
  });
  auto app = builder.build(std::move(ctx), shell::gtk::make_backend({.answer_ping = true}));
  if (!app) {
    std::fprintf(stderr, "bridge_bench: %s\n", app.error().message.c_str());
    return 1;
  }
  auto report = page.run(**app, kBenchScript, std::chrono::minutes(5));
  if (!report) {
    std::fprintf(stderr, "bridge_bench: the page never reported\n");
    return 1;
  }
  auto m = [&](const char* key) { return bench::spread_of((*report)[key].get<std::vector<double>>()).median * 1000; };
  double bare = m("bare"), bridged = m("bridged"), direct = m("direct");
  std::printf("bare request to the IPC scheme, answered in native code: median %.1f us\n", bare);
  std::printf("get_app_version through the bridge:                     median %.1f us\n", bridged);
  std::printf("get_app_version by a bare fetch (no bridge script):     median %.1f us\n", direct);
  std::printf("ratio bridge / bare: %.3f (goal <= 1.05)\n", bridged / bare);
  return 0;
}

}  // namespace

int main(int, char** argv) {
  bench::ensure_display(argv);
  return run_bench();
}
