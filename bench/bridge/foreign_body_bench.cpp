// A frame of another origin inside the program's page POSTs a large body (1 GiB by default) to
// a command's address, "kavra://localhost/ipc/get_app_version?bridge", while the page keeps
// calling that command through its bridge: the program's peak memory (VmHWM) before and after,
// and the page's longest wait for one of its own calls while the frame's request is under way.
// The frame comes from a loopback HTTP server, as a remote site would.
//   foreign_body_bench [MiB] [json | asset]
// The body is zero bytes, or with "json" one JSON string, which a reader would parse whole. For
// reference, "asset" sends the zero bytes to an address of the page's scheme that is no command,
// whose body the program has never read: what the request costs in WebKit alone.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "loopback_http.h"
#include "program_app.h"

namespace {

using shell::Json;

// The process's peak resident memory, in MiB; -1 when it cannot be read.
long peak_mib() {
  std::ifstream status("/proc/self/status");
  std::string name;
  long kib = 0;
  while (status >> name)
    if (name == "VmHWM:" && status >> kib) return kib / 1024;
  return -1;
}

std::string frame_page(long mib, const std::string& kind) {
  return "<!doctype html><script>const mib = " + std::to_string(mib) + ", kind = " + Json(kind).dump() + R"(;
    const body = new Uint8Array(mib << 20);
    if (kind === 'json') body.fill(120).set([91, 34], 0), body.set([34, 93], body.length - 2);  // ["xx...x"]
    const target = 'kavra://localhost/' + (kind === 'asset' ? 'index.html' : 'ipc/get_app_version?bridge');
    fetch(target, {method: 'POST', mode: 'no-cors', body})
      .then(() => 'answered', (e) => 'error ' + e)
      .then((sent) => window.parent.postMessage({sent}, '*'));
  </script>)";
}

// After a warm-up, the page's calls go on from the frame's making until a second after the
// frame's request has ended.
std::string page_script(const std::string& site) {
  return "const site = " + Json(site).dump() + R"(;
  (async () => {
    let sent = null, calls = 0, longest = 0;
    window.addEventListener('message', (e) => { if (e.data && e.data.sent) sent = e.data.sent; });
    const call = async () => {
      const start = performance.now();
      await window.__KAVRA__.invoke('get_app_version');
      longest = Math.max(longest, performance.now() - start);
      calls++;
    };
    for (let i = 0; i < 100; i++) await call();
    longest = 0;
    calls = 0;
    const frame = document.createElement('iframe');
    frame.src = site;
    document.body.appendChild(frame);
    const start = performance.now();
    while (!sent) await call();
    const took = performance.now() - start;
    const after = performance.now();
    while (performance.now() - after < 1000) await call();
    window.__KAVRA__.invoke('bench_report', {sent, calls, longest, took});
  })();)";
}

}  // namespace

int main(int argc, char** argv) {
  bench::ensure_display(argv);
  long mib = argc > 1 ? std::atol(argv[1]) : 1024;
  std::string kind = argc > 2 ? argv[2] : "zero bytes";
  LoopbackHttp site(frame_page(mib, kind));
  flush::Lifecycle lifecycle;
  bench::PageRun page;
  auto app = bench::program_app(page, lifecycle);
  if (!app) return std::fprintf(stderr, "foreign_body_bench: %s\n", app.error().message.c_str()), 1;
  long before = peak_mib();
  auto report = page.run(**app, page_script(site.url()), std::chrono::minutes(10));
  if (!report) return std::fprintf(stderr, "foreign_body_bench: %s\n", page.why_not().c_str()), 1;
  std::printf("a frame of another origin POSTs %ld MiB (%s) to kavra://localhost/%s (%s in the frame)\n", mib, kind.c_str(),
              kind == "asset" ? "index.html" : "ipc/get_app_version?bridge", report->value("sent", "").c_str());
  std::printf("  program's peak memory (VmHWM): %ld MiB before the page's scenario, %ld MiB after\n", before,
              peak_mib());
  std::printf("  page's own calls meanwhile: %d, longest wait %.0f ms, the frame's request took %.0f ms\n",
              report->value("calls", 0), report->value("longest", 0.0), report->value("took", 0.0));
  return 0;
}
