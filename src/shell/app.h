// The web-view application shell: the application, its windows, state and events.
//
// The program builds an `App` with a `Builder`: shared state by type, plug-ins, a setup
// hook, a window-event callback and the command dispatcher; then `App::run` starts the event
// loop with the run-event callback. A `Backend` does the native work: GTK + WebKitGTK for
// the program (shell/gtk/), an in-process one for tests (shell/headless/).
//
//   shell::Builder b;
//   b.manage(std::make_shared<Counter>());
//   b.setup([](shell::App& app) -> platform::Result<void> { ...; return {}; });
//   b.invoke_handler([](shell::App& app, shell::Invoke& call) { ...; return true; });
//   auto app = b.build(std::move(context), backend);
//   int code = (*app)->run([](shell::App& app, shell::RunEvent& e) { ... });
//
// Order at start: the ready event creates the configured windows, then runs the setup hook;
// the dispatcher and the hook share the main thread, so no command is served before setup.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "platform/result.h"
#include "shell/context.h"
#include "shell/dialogs.h"
#include "shell/ipc.h"
#include "shell/menu_model.h"

namespace shell {

class App;
class Backend;

using platform::Result;

enum class RunEventKind { Ready, ExitRequested, Exit };

struct RunEvent {
  RunEventKind kind = RunEventKind::Ready;
  // ExitRequested: the code given to `App::exit`, none for the last window closing or a signal.
  std::optional<int> code;
  void prevent_exit() { prevented = true; }
  bool prevented = false;
};

enum class WindowEventKind { CloseRequested, Destroyed };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::CloseRequested;
  std::string label;
  void prevent_close() { prevented = true; }
  bool prevented = false;
};

// A window by label. A handle stays valid after its window is gone; calls then fail.
class Window {
 public:
  Window(App& app, std::string label) : app_(&app), label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  App& app() const { return *app_; }

  Result<void> eval(std::string script) const;       // runs in the page; fire and forget
  Result<void> close() const;                        // a close request: the window-event callback may veto
  Result<void> destroy() const;                      // closes without asking
  Result<void> set_title(std::string title) const;
  Result<void> set_focus() const;
  Result<void> show() const;
  Result<void> unminimize() const;
  Result<bool> is_fullscreen() const;
  Result<void> set_fullscreen(bool on) const;

 private:
  App* app_;
  std::string label_;
};

using SetupHook = std::function<Result<void>(App&)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
using RunEventHandler = std::function<void(App&, RunEvent&)>;
// Returns false when the command is not one of the program's: the shell answers
// "Command {} not found".
using InvokeHandler = std::function<bool(App&, Invoke&)>;
using MenuEventHandler = std::function<void(App&, const std::string& id)>;
// A shell command ("plugin:family|name"), reached only when the grant tables allow it.
using PluginCommand = std::function<void(App&, Invoke&)>;

// A plug-in: a family of shell commands plus optional set-up at build time.
struct Plugin {
  std::string name;  // "fs", "dialog", "updater", ...
  std::map<std::string, PluginCommand> commands;  // by command name within the family
  std::function<void(App&)> on_build;
};

// State registered by type; each type once. Values are shared and live until the process ends.
class StateRegistry {
 public:
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

class App {
 public:
  App(Context context, std::shared_ptr<Backend> backend);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const Context& context() const { return context_; }
  const Config& config() const { return context_.config; }
  Backend& backend() { return *backend_; }

  template <class T>
  bool manage(std::shared_ptr<T> value) { return state_.manage(std::move(value)); }
  // The registered value of type T; a fatal error when none was registered.
  template <class T>
  std::shared_ptr<T> state() const {
    auto v = state_.get<T>();
    if (!v) missing_state(typeid(T).name());
    return v;
  }
  template <class T>
  std::shared_ptr<T> try_state() const { return state_.get<T>(); }

  std::optional<Window> get_window(std::string_view label);
  std::vector<std::string> window_labels() const;
  Result<Window> create_window(const WindowConfig& config);

  // Sends the event to every window's page (to the listeners the page registered).
  Result<void> emit(std::string_view event, const Json& payload);
  Result<void> emit_to(std::string_view label, std::string_view event, const Json& payload);

  // An exit request with this code: the run-event callback may veto it.
  void exit(int code);
  // Ends the event loop now: no exit request, only the final exit event.
  void quit_now(int code = 0);
  // An exit request with code 0 that, once it passes and the final exit event has run, starts
  // `executable` in place of this process with this process's arguments (`run` returns only
  // when that fails). A vetoed request forgets the restart.
  void restart(std::filesystem::path executable);
  // Queues `task` for the main thread (also when called there).
  void post(std::function<void()> task);
  // Runs `task` on the worker pool as work of this application. The application is not freed
  // while any of it runs (it waits for them when it goes), so a task may use it to the end.
  // `on_panic` (platform/worker_pool.h) runs after the task has let go of what it held, and
  // must not use the application.
  void spawn(std::function<void()> task, std::function<void(std::string message)> on_panic = {});
  // Waits until no task of this application runs. Once the loop has ended, what a task would
  // wait for from the main thread is refused at once (the backend drops what it can no longer
  // run), so this waits only for work that ends by itself: the owner cuts longer work short
  // (network requests) first.
  void wait_for_tasks();
  std::size_t running_tasks() const;
  bool on_main_thread() const;

  // The application data folder ("Library/Application Support/<identifier>" under the
  // home folder). Resolved, never created.
  Result<std::filesystem::path> app_local_data_dir() const;
  Result<std::filesystem::path> app_data_dir() const { return app_local_data_dir(); }

  Result<void> set_menu(Menu menu);
  Result<void> set_menu_item_checked(std::string_view id, bool checked);
  void on_menu_event(MenuEventHandler handler);

  // Dialogs shown on the main thread; these block the calling worker until the answer.
  // Never call them on the main thread.
  PickedPaths pick_open(FileDialogOptions options);
  std::optional<std::filesystem::path> pick_save(FileDialogOptions options);
  bool ask(MessageDialogOptions options);  // true: the first (ok) button

  // The file-system scope that the shell's own fs commands are limited to.
  void allow_path(const std::filesystem::path& path, bool recursive);
  bool path_allowed(const std::filesystem::path& path) const;

  // Runs the event loop; returns the process's exit code after the final exit event.
  int run(RunEventHandler on_run_event);

  // --- called by the backend ---------------------------------------------------------
  void handle_ready();
  bool handle_close_requested(const std::string& label);  // true: the window may close
  void handle_window_destroyed(const std::string& label);
  void handle_exit_requested(std::optional<int> code);   // ends the loop unless vetoed
  void handle_invoke(Invoke call);
  void handle_menu_event(const std::string& id);

 private:
  friend class Builder;
  [[noreturn]] static void missing_state(const char* type);
  void dispatch_plugin(Invoke& call);
  void finish_loop(int code);

  Context context_;
  std::shared_ptr<Backend> backend_;
  StateRegistry state_;
  std::vector<Plugin> plugins_;
  SetupHook setup_;
  WindowEventHandler on_window_event_;
  InvokeHandler invoke_handler_;
  RunEventHandler on_run_event_;
  mutable std::mutex menu_mutex_;
  MenuEventHandler on_menu_event_;
  mutable std::mutex scope_mutex_;
  std::vector<std::pair<std::filesystem::path, bool>> scope_;  // path, recursive
  int exit_code_ = 0;
  bool exiting_ = false;
  std::optional<std::filesystem::path> restart_;  // main thread only
  struct Tasks {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;
  };
  std::shared_ptr<Tasks> tasks_ = std::make_shared<Tasks>();
};

class Builder {
 public:
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    state_.push_back([value](App& app) { app.manage(value); });
    return *this;
  }
  Builder& plugin(Plugin p);
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& invoke_handler(InvokeHandler handler);

  // "error while building ..." is the caller's; the error here is the shell's reason.
  Result<std::unique_ptr<App>> build(Context context, std::shared_ptr<Backend> backend);

 private:
  std::vector<std::function<void(App&)>> state_;
  std::vector<Plugin> plugins_;
  SetupHook setup_;
  WindowEventHandler on_window_event_;
  InvokeHandler invoke_handler_;
};

// What a native backend does for the shell. Everything runs on the main thread unless said.
class Backend {
 public:
  virtual ~Backend() = default;

  virtual Result<void> init(App& app) = 0;
  virtual Result<void> create_window(App& app, const WindowConfig& config) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual Result<void> eval(std::string_view label, std::string script) = 0;
  virtual Result<void> request_close(std::string_view label) = 0;  // goes through App::handle_close_requested
  virtual Result<void> destroy_window(std::string_view label) = 0;
  virtual Result<void> set_title(std::string_view label, std::string title) = 0;
  virtual Result<void> set_focus(std::string_view label) = 0;
  virtual Result<void> show(std::string_view label) = 0;
  virtual Result<void> unminimize(std::string_view label) = 0;
  virtual Result<bool> is_fullscreen(std::string_view label) = 0;
  virtual Result<void> set_fullscreen(std::string_view label, bool on) = 0;
  // The shell's window and web-view getters ("inner_size", "scale_factor", "title", ...),
  // answered as the JSON the page expects; an unknown getter is an error.
  virtual Result<Json> window_info(std::string_view label, std::string_view getter) = 0;
  virtual Result<void> toggle_devtools(std::string_view label) = 0;
  // Maximizes the window, or restores it when it is maximized ("internal_toggle_maximize").
  virtual Result<void> toggle_maximize(std::string_view label) {
    return platform::fail("not supported by this shell: toggle_maximize (" + std::string(label) + ")");
  }

  virtual Result<void> set_menu(App& app, const Menu& menu) = 0;
  virtual Result<void> set_menu_item_checked(std::string_view id, bool checked) = 0;

  // Shown on the main thread; `done` is called on the main thread with the answer.
  virtual void show_open_dialog(const FileDialogOptions& options, std::function<void(PickedPaths)> done) = 0;
  virtual void show_save_dialog(const FileDialogOptions& options,
                                std::function<void(std::optional<std::filesystem::path>)> done) = 0;
  virtual void show_message_dialog(const MessageDialogOptions& options, std::function<void(bool)> done) = 0;

  // Thread-safe: queue a task for the main thread.
  virtual void post(std::function<void()> task) = 0;
  virtual bool on_main_thread() const = 0;
  // Runs the loop until `quit_loop`; the first thing it does is call App::handle_ready.
  virtual void run_loop(App& app) = 0;
  virtual void quit_loop() = 0;
};

}  // namespace shell
