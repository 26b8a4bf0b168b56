// The in-process shell wired as the program wires it for the flush: the window-event and
// run-event callbacks hold one `flush::Lifecycle`, and a test plays the page through `page`,
// called on the main thread with the id of every `__kavraFlush(id)` the shell evaluates.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "flush.h"
#include "shell/headless/headless_backend.h"

namespace flush_test {

inline std::optional<std::uint32_t> hook_call_id(const std::string& script) {
  const std::string call = "? window.__kavraFlush(";
  auto at = script.find(call);
  if (at == std::string::npos) return std::nullopt;
  return static_cast<std::uint32_t>(std::stoul(script.substr(at + call.size())));
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

struct FlushShell {
  std::shared_ptr<shell::HeadlessBackend> backend = std::make_shared<shell::HeadlessBackend>();
  std::unique_ptr<shell::App> app;
  flush::Lifecycle lifecycle;
  std::function<void(std::uint32_t id)> page;  // main thread
  std::mutex mutex;
  std::vector<std::uint32_t> asked;  // ids the page was called with
  std::thread loop;
  std::atomic<bool> ended{false};
  int code = -1;

  explicit FlushShell(flush::Timings timings) { lifecycle.timings = timings; }

  void start() {
    shell::Context ctx;
    ctx.config.identifier = "app.kavra.test";
    shell::WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    ctx.config.windows = {main};
    shell::Builder b;
    b.on_window_event([lc = lifecycle](shell::Window& w, shell::WindowEvent& e) { flush::handle_window_event(w, e, lc); });
    app = std::move(*b.build(std::move(ctx), backend));
    backend->on_eval = [this](const std::string&, const std::string& script) {
      auto id = hook_call_id(script);
      if (!id) return;
      {
        std::lock_guard lock(mutex);
        asked.push_back(*id);
      }
      if (page) page(*id);
    };
    loop = std::thread([this] {
      code = app->run([lc = lifecycle](shell::App& a, shell::RunEvent& e) { flush::handle_run_event(a, e, lc); });
      ended = true;
    });
    backend->wait_until_running();
    backend->drain();
  }

  std::vector<std::uint32_t> asked_ids() {
    std::lock_guard lock(mutex);
    return asked;
  }
  bool open_docs() {
    shell::WindowConfig docs;
    docs.label = "docs";
    return app->create_window(docs).ok();
  }
  bool has_main() { return backend->window("main").has_value(); }
  bool flushing() { return lifecycle.flags->flushing.load(); }
  bool decided() { return lifecycle.flags->decided.load(); }
  // The page's commands, sent from the main thread as the dispatcher would run them.
  void complete(std::uint32_t id, std::optional<bool> proceed) {
    app->post([this, id, proceed] { flush::flush_complete(*lifecycle.registry, id, proceed); });
  }
  void hold(std::uint32_t id) {
    app->post([this, id] { flush::flush_hold(*lifecycle.registry, id); });
  }

  ~FlushShell() {
    wait_until([&] { return !flushing(); });
    app->quit_now();
    loop.join();
  }
};

}  // namespace flush_test
