// The page's binary file commands against plain requests of the same bytes, in a real web view:
//   read:  read_binary_file of a 64 MiB file through window.__KAVRA__.invoke, against one bare
//          fetch of the bridge's scheme answered with the same 64 MiB by native code.
//          Goal: plain / read >= 1.8 (the command beats the scheme's single-stream limit).
//   write: write_binary_file of 64 MiB (atomic: temporary, fsync, rename) against the page
//          uploading the same bytes to a handler that only stores them with one fsync.
//          Goal: upload / write >= 0.9.
// Rounds alternate the two sides so drift hits both alike; medians are compared.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "commands.h"
#include "file_commands.h"
#include "context/compiled.h"
#include "context/dist_bundle.h"
#include "flush.h"
#include "platform/worker_pool.h"
#include "shell/app.h"
#include "shell/gtk/gtk_backend.h"

namespace {

using shell::Json;
constexpr std::size_t kSize = 64u << 20;

std::string bench_script(const std::string& read_path, const std::string& write_path) {
  return R"((async () => {
  const size = )" + std::to_string(kSize) + R"(, rounds = 7;
  const readPath = )" + Json(read_path).dump() + R"(, writePath = )" + Json(write_path).dump() + R"(;
  const data = new Uint8Array(size);
  for (let i = 0; i < size; i += 4096) data[i] = i & 255;
  const plain = () => fetch('kavra-ipc://localhost/bench_plain_bytes', {method: 'POST',
      headers: {'Content-Type': 'application/json'}, body: '{}'}).then((r) => r.arrayBuffer());
  const read = () => window.__KAVRA__.invoke('read_binary_file', {path: readPath});
  const write = () => window.__KAVRA__.invoke('write_binary_file', data,
      {headers: {'x-kavra-path': encodeURIComponent(writePath)}});
  const upload = () => window.__KAVRA__.invoke('bench_store_upload', data);
  async function timed(list, call) {
    const start = performance.now();
    const answer = await call();
    list.push(performance.now() - start);
    if (answer instanceof ArrayBuffer && answer.byteLength !== size) throw new Error('short answer ' + answer.byteLength);
  }
  const out = {read: [], plain: [], write: [], upload: []};
  await read(); await plain(); await write(); await upload();
  for (let r = 0; r < rounds; r++) {
    if (r % 2) { await timed(out.read, read); await timed(out.plain, plain); }
    else { await timed(out.plain, plain); await timed(out.read, read); }
    if (r % 2) { await timed(out.write, write); await timed(out.upload, upload); }
    else { await timed(out.upload, upload); await timed(out.write, write); }
  }
  window.__KAVRA__.invoke('bench_report', out);
})().catch((e) => window.__KAVRA__.invoke('bench_report', {error: String(e)})))";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void store_with_fsync(const std::string& path, const shell::Bytes& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
}

struct Outcome {
  std::mutex mutex;
  std::condition_variable done;
  bool page_ready = false;
  std::optional<Json> report;
};

int run_bench(const std::filesystem::path& dir) {
  std::string read_path = (dir / "read.bin").string(), write_path = (dir / "written.bin").string();
  shell::Bytes content(kSize);
  for (std::size_t i = 0; i < kSize; ++i) content[i] = static_cast<std::uint8_t>(i * 7);
  if (!commands::write_file_atomically(read_path, content).ok()) return 1;

  Outcome outcome;
  shell::Context ctx;
  ctx.config = context::compiled_config();
  ctx.assets = context::dist_bundle();
  flush::Lifecycle lifecycle;
  shell::Builder builder;
  builder.manage(lifecycle.registry).manage(lifecycle.dirty).manage(lifecycle.flags);
  builder.invoke_handler([&](shell::App& app, shell::Invoke& call) {
    if (call.command == "bench_plain_bytes") {
      call.responder.resolve_bytes(content);
      return true;
    }
    if (call.command == "bench_store_upload") {
      platform::WorkerPool::shared().spawn([call = std::move(call), path = dir / "uploaded.bin"]() {
        if (const shell::Bytes* raw = call.body.raw()) store_with_fsync(path.string(), *raw);
        call.responder.resolve(nullptr);
      });
      return true;
    }
    if (call.command == "bench_report" || call.command == "bench_ready") {
      std::lock_guard lock(outcome.mutex);
      if (call.command == "bench_ready") outcome.page_ready = true;
      else outcome.report = *call.body.json();
      outcome.done.notify_all();
      call.responder.resolve(nullptr);
      return true;
    }
    return commands::invoke_handler(app, call);
  });
  auto app = builder.build(std::move(ctx), shell::gtk::make_backend());
  if (!app) {
    std::fprintf(stderr, "page_files_bench: %s\n", app.error().message.c_str());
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
    (void)a.get_window("main")->eval(bench_script(read_path, write_path));
    outcome.done.wait_for(lock, std::chrono::minutes(10), [&] { return outcome.report.has_value(); });
    a.quit_now(0);
  });
  a.run({});
  driver.join();
  if (!outcome.report || outcome.report->contains("error")) {
    std::fprintf(stderr, "page_files_bench: %s\n", outcome.report ? outcome.report->dump().c_str() : "no report");
    return 1;
  }
  auto m = [&](const char* key) { return median((*outcome.report)[key].get<std::vector<double>>()); };
  double mib = static_cast<double>(kSize) / (1 << 20);
  std::printf("read_binary_file, 64 MiB:            median %.1f ms (%.0f MiB/s)\n", m("read"), mib / m("read") * 1000);
  std::printf("one plain request of the same bytes: median %.1f ms (%.0f MiB/s)\n", m("plain"), mib / m("plain") * 1000);
  std::printf("ratio plain / read_binary_file: %.2f (goal >= 1.8)\n", m("plain") / m("read"));
  std::printf("write_binary_file, 64 MiB:           median %.1f ms\n", m("write"));
  std::printf("upload to a store + fsync handler:   median %.1f ms\n", m("upload"));
  std::printf("ratio upload / write_binary_file: %.2f (goal >= 0.9)\n", m("upload") / m("write"));
  return 0;
}

}  // namespace

int main(int, char** argv) {
  if (!std::getenv("DISPLAY") && !std::getenv("KAVRA_BENCH_UNDER_XVFB")) {
    setenv("KAVRA_BENCH_UNDER_XVFB", "1", 1);
    execlp("xvfb-run", "xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", argv[0], nullptr);
    std::perror("page_files_bench: xvfb-run");
    return 1;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "kavra-files-bench-XXXXXX").string();
  std::filesystem::path dir = ::mkdtemp(pattern.data());
  int code = run_bench(dir);
  std::filesystem::remove_all(dir);
  return code;
}
