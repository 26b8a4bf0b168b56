// The in-process shell with the state the update commands look up, and its loop on a thread.
//
//   UpdateApp app(config);          // loop running; window "main" open
//   app.page = [](std::uint32_t id) { ... flush::flush_complete(...) ... };
//   auto r = updates::update_check(*app.app, true, options);
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "context/compiled.h"
#include "flush.h"
#include "shell/headless/headless_backend.h"
#include "updates.h"

namespace update_test {

// The compiled-in configuration with another identifier and key.
inline shell::Config config_with(std::string identifier, std::string pubkey = "") {
  shell::Config config = context::compiled_config();
  config.identifier = std::move(identifier);
  if (!pubkey.empty()) config.plugins["updater"]["pubkey"] = pubkey;
  return config;
}

struct UpdateApp {
  std::shared_ptr<shell::HeadlessBackend> backend = std::make_shared<shell::HeadlessBackend>();
  std::unique_ptr<shell::App> app;
  flush::Lifecycle lifecycle;
  std::shared_ptr<updates::UpdateSlot> slot = std::make_shared<updates::UpdateSlot>();
  // Plays the page's flush hook on the main thread; unset: the page never answers.
  std::function<void(std::uint32_t id)> page;
  std::thread loop;

  explicit UpdateApp(shell::Config config) {
    shell::Context context;
    context.config = std::move(config);
    shell::Builder b;
    b.manage(lifecycle.registry).manage(lifecycle.dirty).manage(lifecycle.flags).manage(slot);
    b.invoke_handler(commands::invoke_handler);
    b.on_window_event([lc = lifecycle](shell::Window& w, shell::WindowEvent& e) { flush::handle_window_event(w, e, lc); });
    app = std::move(b.build(std::move(context), backend).value());
    backend->on_eval = [this](const std::string&, const std::string& script) {
      const std::string call = "? window.__kavraFlush(";
      auto at = script.find(call);
      if (at != std::string::npos && page) page(static_cast<std::uint32_t>(std::stoul(script.substr(at + call.size()))));
    };
    loop = std::thread([this] {
      app->run([lc = lifecycle](shell::App& a, shell::RunEvent& e) { flush::handle_run_event(a, e, lc); });
    });
    backend->wait_until_running();
    backend->drain();
  }
  ~UpdateApp() {
    app->quit_now();
    loop.join();
  }

  flush::ExitFlags& flags() { return *lifecycle.flags; }
  // The payloads of every "update://progress" sent to the window "main".
  std::vector<nlohmann::json> progress_events() {
    std::vector<nlohmann::json> events;
    backend->drain();
    auto main = backend->window("main");
    for (const auto& script : main->scripts) {
      auto at = script.find("deliver(");
      if (at == std::string::npos) continue;
      auto message = nlohmann::json::parse(script.substr(at + 8, script.size() - at - 9));
      if (message["event"] == "update://progress") events.push_back(message["payload"]);
    }
    return events;
  }
};

}  // namespace update_test
