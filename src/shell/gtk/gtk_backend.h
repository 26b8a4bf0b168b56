// The real backend of the shell: GTK 3 windows with one WebKitGTK web view each.
//
//   auto app = builder.build(std::move(context), shell::gtk::make_backend());
//   int code = (*app)->run(on_run_event);
//
// Each window's web view loads its page from the embedded bundle under the private scheme
// "kavra://localhost/" (served by shell::serve_asset from `App::context().assets`). Pages invoke
// commands with fetch POSTs to their own origin, "kavra://localhost/ipc/<command>" (a script
// message with reply is the fallback road); the bridge script (bridge.js, injected
// into the bundle's pages at document start) gives the page `window.__KAVRA__`. Calls whose page
// was not served from the bundle reach the App with `from_bundle_page` false.
//
// The shell takes no file drop for itself (whatever WindowConfig::drag_drop_enabled says):
// WebKit hands drops to the page's own drop events, and a window never navigates to a local
// file. Menus become a GtkMenuBar in every window; key presses go to the page first and reach the
// menu accelerators only when the page leaves them unhandled. SIGINT and SIGTERM become exit
// requests; WebKit's helper processes never take the SIGINT of a terminal's Ctrl+C, so the page
// lives through it and is asked. Every call may come from any thread: work is carried to the
// main thread when needed.
//
// No GTK type appears here, so modules may include this header freely.
#pragma once

#include <memory>

#include "shell/app.h"
#include "shell/gtk/bridge_protocol.h"
#include "shell/gtk/text_parts.h"

namespace shell::gtk {

struct GtkBackendOptions {
  // Benchmarks only: a POST to "kavra://localhost/ipc/__ping" is answered with JSON null by native
  // code at once, without the App, to measure the bridge's own cost against.
  bool answer_ping = false;
  // Tests only: sees every page call before the App does; a call it answers (returns true)
  // goes no further. Lets a test harness read the page of the real program.
  std::function<bool(Invoke&)> intercept;
  // How much the parts of long strings sent ahead of their calls may hold, and for how long
  // (tests shorten the minute).
  TextPartLimits text_parts;
};

class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(GtkBackendOptions options = {});
  ~GtkBackend() override;
  GtkBackend(const GtkBackend&) = delete;
  GtkBackend& operator=(const GtkBackend&) = delete;

  Result<void> init(App& app) override;
  Result<void> create_window(App& app, const WindowConfig& config) override;
  bool has_window(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  Result<void> eval(std::string_view label, std::string script) override;
  Result<void> request_close(std::string_view label) override;
  Result<void> destroy_window(std::string_view label) override;
  Result<void> set_title(std::string_view label, std::string title) override;
  Result<void> set_focus(std::string_view label) override;
  Result<void> show(std::string_view label) override;
  Result<void> unminimize(std::string_view label) override;
  Result<bool> is_fullscreen(std::string_view label) override;
  Result<void> set_fullscreen(std::string_view label, bool on) override;
  Result<Json> window_info(std::string_view label, std::string_view getter) override;
  Result<void> toggle_devtools(std::string_view label) override;
  Result<void> toggle_maximize(std::string_view label) override;
  Result<void> set_menu(App& app, const Menu& menu) override;
  Result<void> set_menu_item_checked(std::string_view id, bool checked) override;
  void show_open_dialog(const FileDialogOptions& options, std::function<void(PickedPaths)> done) override;
  void show_save_dialog(const FileDialogOptions& options,
                        std::function<void(std::optional<std::filesystem::path>)> done) override;
  void show_message_dialog(const MessageDialogOptions& options, std::function<void(bool)> done) override;
  void post(std::function<void()> task) override;
  bool on_main_thread() const override;
  void run_loop(App& app) override;
  void quit_loop() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<Backend> make_backend(GtkBackendOptions options = {});

}  // namespace shell::gtk
