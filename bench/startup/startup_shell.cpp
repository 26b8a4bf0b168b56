// One start of the shell with the bundle this copy embeds: prints the milliseconds from the
// process's start to the page's load event and the resident memory at that moment, then ends.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "context/compiled.h"
#include "shell/app.h"
#include "shell/assets.h"
#include "shell/gtk/gtk_backend.h"

namespace bench {
std::shared_ptr<const shell::AssetBundle> startup_bundle();
}

namespace {

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

int main() {
  auto start = std::chrono::steady_clock::now();
  shell::Context ctx;
  ctx.config = context::compiled_config();
  ctx.assets = bench::startup_bundle();
  shell::Builder builder;
  builder.invoke_handler([start](shell::App& app, shell::Invoke& call) {
    if (call.command != "page_loaded") return false;
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.1f %ld\n", ms, resident_kib());
    std::fflush(stdout);
    call.responder.resolve(nullptr);
    app.quit_now(0);
    return true;
  });
  auto app = builder.build(std::move(ctx), shell::gtk::make_backend());
  if (!app) {
    std::fprintf(stderr, "startup_shell: %s\n", app.error().message.c_str());
    return 1;
  }
  return (*app)->run({});
}
