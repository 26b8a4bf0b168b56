// The end-to-end harness: a real shell::App on the GTK backend, with the embedded dist/ bundle
// and a small set of test commands, run under the X display that the test's wrapper started.
//
//   E2eApp app;
//   int code = app.run([&](E2eApp& a) {
//     a.wait_page_ready();
//     EXPECT_EQ(a.page("window.__test.keys.length"), 0);
//     e2e::send_close_request(*e2e::find_window("Kavra Editor"));  // as a window manager would
//   });
//
// `run` turns the calling thread into the main thread (GTK loop) and plays `scenario` on a
// driver thread; when the scenario ends while the loop still runs, the app quits at once.
//
// The page is driven as PageDriver says (page_driver.h).
// Commands the harness serves (besides "e2e_report"):
//   get_app_version             "0.13.0"
//   echo                        its JSON argument
//   echo_bytes                  raw body: the "x-kavra-path" header, ":", the body reversed
//   bytes_of                    {text}: the text's bytes as a raw answer
//   fail_text / fail_json       rejects with a text / with {"error": "offline", "message": ...}
//   later_echo                  its argument, answered from a worker thread
//   emit                        {event, payload}: emitted to every window
//   pick_open / pick_save / ask the dialogs, shown for a worker that waits for the answer
//   probe                       counts its calls (a refused page must never reach it)
//   text_size                   {text}: the text's size in UTF-8 bytes
// and the shell commands plugin:event|listen and unlisten (null).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "e2e_x11.h"
#include "page_driver.h"
#include "shell/app.h"
#include "shell/gtk/gtk_backend.h"

class E2eApp : public PageDriver {
 public:
  using Scenario = std::function<void(E2eApp&)>;

  explicit E2eApp(shell::gtk::GtkBackendOptions options = {});
  ~E2eApp() override;

  // Builds the app, runs the loop here and `scenario` on a driver thread; the exit code.
  int run(Scenario scenario);

  shell::App& app() { return *app_; }
  void eval(const std::string& script) override;

  // A small window at the screen's right edge (x 1450..1590, y 0..140) from which a drag
  // carries `file`'s address, as a file manager would.
  void open_drag_source(const std::string& file);

  // --- what the app saw (any thread) ---
  std::vector<std::string> menu_events() const;
  std::vector<std::string> close_requests() const;
  int exit_requests() const;
  int probe_calls() const { return probes_; }

  std::atomic<bool> veto_close{false};
  std::atomic<bool> veto_exit{false};

 private:
  bool handle(shell::App& app, shell::Invoke& call);
  shell::Menu test_menu() const;

  shell::gtk::GtkBackendOptions options_;
  std::unique_ptr<shell::App> app_;
  mutable std::mutex mutex_;
  std::vector<std::string> menu_events_;
  std::vector<std::string> close_requests_;
  int exit_requests_ = 0;
  std::atomic<int> probes_{0};
};
