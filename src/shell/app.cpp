/*
 * Window handles forward each call to the backend by label, and the App routes page commands,
 * events, dialogs and exit through the main thread. Page calls enter handle_invoke, which refuses
 * foreign pages, checks plug-in commands against the grant table before dispatch_plugin, and
 * passes the rest to the program's handler. Exit runs through handle_exit_requested, which the
 * run-event callback may veto, then finish_loop, which acts once and quits the loop; run then
 * sends the final event and may replace the process. Spawned tasks are counted in a shared record
 * that the destructor waits on.
 */
#include "shell/app.h"

#include <cstdio>
#include <cstdlib>

#include "platform/panic.h"
#include "platform/replace_process.h"
#include "platform/worker_pool.h"
#include "shell/acl.h"

namespace shell {
namespace {

// handle_invoke checks that a command starts with this before dispatch, and split_plugin_command
// skips exactly its length.
constexpr std::string_view kPluginPrefix = "plugin:";

// "plugin:window|set_title" -> {"window", "set_title"}
std::pair<std::string_view, std::string_view> split_plugin_command(std::string_view command) {
  std::string_view rest = command.substr(kPluginPrefix.size());
  auto bar = rest.find('|');
  // Without a bar the whole rest is the family and the name is empty: "plugin:fs" gives {"fs",
  // ""}.
  if (bar == std::string_view::npos) return {rest, {}};
  return {rest.substr(0, bar), rest.substr(bar + 1)};
}

// Runs `show` on the main thread and blocks the calling worker until `done` is called.
template <class T, class Show>
T wait_on_main(App& app, Show show) {
  // On the main thread, recv would block the very thread that must run the posted dialog.
  KAVRA_CHECK(!app.on_main_thread(), "a blocking dialog was asked for on the main thread");
  auto [tx, rx] = platform::oneshot<T>();
  // Shared because the posted task and its callback must be copyable std::function values, while
  // OneShotSender is move-only.
  auto sender = std::make_shared<platform::OneShotSender<T>>(std::move(tx));
  app.post([show, sender = std::move(sender)] { show([sender](T answer) { sender->send(std::move(answer)); }); });
  // If the backend drops the callback unanswered, the last sender copy closes the channel, so recv
  // returns empty and a value-initialized T is answered (false for ask).
  auto answer = rx.recv();
  return answer ? std::move(*answer) : T{};
}

// Runs the installed program in place of this one; answers an exit code only when it cannot.
int start_in_place(const std::filesystem::path& executable) {
  auto args = platform::current_arguments();
  // replace_process returns only on failure, so reaching the print means no restart happened.
  platform::OsError why = args ? platform::replace_process(executable, *args) : args.error();
  std::fprintf(stderr, "[kavra] could not restart %s: %s\n", executable.c_str(), why.to_string().c_str());
  return 1;
}

}  // namespace

// --- Window -------------------------------------------------------------------------------

Result<void> Window::eval(std::string script) const { return app_->backend().eval(label_, std::move(script)); }
// A handle whose window is gone reaches the backend all the same, and the backend's call fails.
Result<void> Window::close() const { return app_->backend().request_close(label_); }
Result<void> Window::destroy() const { return app_->backend().destroy_window(label_); }
Result<void> Window::set_title(std::string title) const { return app_->backend().set_title(label_, std::move(title)); }
Result<void> Window::set_focus() const { return app_->backend().set_focus(label_); }
Result<void> Window::show() const { return app_->backend().show(label_); }
Result<void> Window::unminimize() const { return app_->backend().unminimize(label_); }
Result<bool> Window::is_fullscreen() const { return app_->backend().is_fullscreen(label_); }
Result<void> Window::set_fullscreen(bool on) const { return app_->backend().set_fullscreen(label_, on); }

// --- App ----------------------------------------------------------------------------------

App::App(Context context, std::shared_ptr<Backend> backend)
    : context_(std::move(context)), backend_(std::move(backend)) {}

// Waits for spawned tasks so none outlives the App it may still use.
App::~App() { wait_for_tasks(); }

void App::missing_state(const char* type) {
  platform::fatal(std::string("state not managed for field: ") + type);
}

std::optional<Window> App::get_window(std::string_view label) {
  if (!backend_->has_window(label)) return std::nullopt;
  return Window(*this, std::string(label));
}

std::vector<std::string> App::window_labels() const { return backend_->window_labels(); }

Result<Window> App::create_window(const WindowConfig& config) {
  // Labels are unique: a duplicate fails before the backend creates anything.
  if (backend_->has_window(config.label))
    return platform::fail("a window with label `" + config.label + "` already exists");
  TRY(backend_->create_window(*this, config));
  return Window(*this, config.label);
}

Result<void> App::emit(std::string_view event, const Json& payload) {
  // Stops at the first window whose eval fails; later windows get nothing.
  for (const auto& label : backend_->window_labels()) TRY(emit_to(label, event, payload));
  return {};
}

Result<void> App::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  Json message = {{"event", std::string(event)}, {"payload", payload}};
  // The script does nothing on a page that has not defined window.__KAVRA__.
  std::string script = "window.__KAVRA__&&window.__KAVRA__.deliver(" + message.dump() + ")";
  return backend_->eval(label, std::move(script));
}

void App::exit(int code) {
  // Posted so the request and any veto happen on the main thread, even when called from a worker.
  post([this, code] { handle_exit_requested(code); });
}

void App::quit_now(int code) {
  // Skips the ExitRequested event, so nothing can veto it.
  post([this, code] { finish_loop(code); });
}

void App::restart(std::filesystem::path executable) {
  post([this, executable = std::move(executable)] {
    // A loop already ending ignores the restart.
    if (exiting_) return;
    restart_ = executable;
    handle_exit_requested(0);
    // exiting_ is set only when finish_loop ran; after a veto the restart is forgotten, so a later
    // plain exit does not restart.
    if (!exiting_) restart_.reset();
  });
}

void App::post(std::function<void()> task) { backend_->post(std::move(task)); }

void App::spawn(std::function<void()> task, std::function<void(std::string message)> on_panic) {
  {
    std::lock_guard lock(tasks_->mutex);
    // Counted in before the pool sees the task, so wait_for_tasks cannot miss one that has not
    // started yet.
    ++tasks_->running;
  }
  // Counted out only once what the task holds is gone (also when it throws), since that may
  // reach the application as it goes.
  struct CountedOut {
    // A shared_ptr, because once running reaches zero the App may be freed while this destructor
    // still holds the record's mutex.
    std::shared_ptr<Tasks> tasks;
    // Refers to the pool lambda's own capture, which is why that lambda is mutable.
    std::function<void()>& task;
    ~CountedOut() {
      task = nullptr;
      std::lock_guard lock(tasks->mutex);
      if (--tasks->running == 0) tasks->ended.notify_all();
    }
  };
  platform::WorkerPool::shared().spawn(
      [tasks = tasks_, task = std::move(task)]() mutable {
        // Its destructor also runs while an exception unwinds, before the pool's catch calls
        // on_panic.
        CountedOut counted{tasks, task};
        task();
      },
      std::move(on_panic));
}

void App::wait_for_tasks() {
  std::unique_lock lock(tasks_->mutex);
  tasks_->ended.wait(lock, [&] { return tasks_->running == 0; });
}

std::size_t App::running_tasks() const {
  std::lock_guard lock(tasks_->mutex);
  return tasks_->running;
}

bool App::on_main_thread() const { return backend_->on_main_thread(); }

Result<std::filesystem::path> App::app_local_data_dir() const {
  const char* home = std::getenv("HOME");
  // An unset or empty HOME is an error rather than a relative path.
  if (!home || !*home) return platform::fail("unknown path");
  // HOME=/home/u with identifier com.x.app gives /home/u/Library/Application Support/com.x.app.
  return std::filesystem::path(home) / "Library" / "Application Support" / context_.config.identifier;
}

Result<void> App::set_menu(Menu menu) { return backend_->set_menu(*this, menu); }

Result<void> App::set_menu_item_checked(std::string_view id, bool checked) {
  return backend_->set_menu_item_checked(id, checked);
}

void App::on_menu_event(MenuEventHandler handler) {
  // handle_menu_event reads the handler under the same mutex.
  std::lock_guard lock(menu_mutex_);
  on_menu_event_ = std::move(handler);
}

PickedPaths App::pick_open(FileDialogOptions options) {
  return wait_on_main<PickedPaths>(*this, [this, options](auto done) {
    backend_->show_open_dialog(options, std::move(done));
  });
}

std::optional<std::filesystem::path> App::pick_save(FileDialogOptions options) {
  return wait_on_main<std::optional<std::filesystem::path>>(*this, [this, options](auto done) {
    backend_->show_save_dialog(options, std::move(done));
  });
}

bool App::ask(MessageDialogOptions options) {
  return wait_on_main<bool>(*this, [this, options](auto done) {
    backend_->show_message_dialog(options, std::move(done));
  });
}

void App::allow_path(const std::filesystem::path& path, bool recursive) {
  std::lock_guard lock(scope_mutex_);
  // Stored lexically normalized ("/d/./s/.." becomes "/d") so path_allowed compares like forms;
  // symbolic links are not resolved.
  scope_.emplace_back(path.lexically_normal(), recursive);
}

bool App::path_allowed(const std::filesystem::path& path) const {
  auto wanted = path.lexically_normal();
  std::lock_guard lock(scope_mutex_);
  for (const auto& [allowed, recursive] : scope_) {
    if (wanted == allowed) return true;
    auto parent = wanted.parent_path();
    // A non-recursive entry covers only direct children: /d admits /d/f but not /d/s/f.
    if (!recursive && parent == allowed) return true;
    if (recursive) {
      auto rel = wanted.lexically_relative(allowed);
      // Relative to /d, /d/s/f gives s/f and is allowed, while /e/f gives ../e/f and is not; an
      // empty result also fails.
      if (!rel.empty() && *rel.begin() != "..") return true;
    }
  }
  return false;
}

int App::run(RunEventHandler on_run_event) {
  // Stored before the loop, since run_loop first calls handle_ready, which reports Ready through
  // it.
  on_run_event_ = std::move(on_run_event);
  backend_->run_loop(*this);
  // The final event carries the code finish_loop recorded; its prevented flag is ignored.
  RunEvent last{RunEventKind::Exit, exit_code_};
  if (on_run_event_) on_run_event_(*this, last);
  if (restart_) return start_in_place(*restart_);
  return exit_code_;
}

void App::handle_ready() {
  for (const auto& w : context_.config.windows) {
    auto made = create_window(w);
    // Every configured window must exist before the setup hook runs; any failure is fatal.
    if (!made) platform::fatal("failed to create window `" + w.label + "`: " + made.error().message);
  }
  if (setup_) {
    auto done = setup_(*this);
    if (!done) platform::fatal("Failed to setup app: " + done.error().message);
  }
  RunEvent ready{RunEventKind::Ready, std::nullopt};
  if (on_run_event_) on_run_event_(*this, ready);
}

bool App::handle_close_requested(const std::string& label) {
  WindowEvent event{WindowEventKind::CloseRequested, label};
  Window window(*this, label);
  if (on_window_event_) on_window_event_(window, event);
  // With no window-event callback, the window may always close.
  return !event.prevented;
}

void App::handle_window_destroyed(const std::string& label) {
  WindowEvent event{WindowEventKind::Destroyed, label};
  Window window(*this, label);
  if (on_window_event_) on_window_event_(window, event);
  // The last window going away requests exit with no code, so the callback can still veto.
  if (backend_->window_labels().empty() && !exiting_) handle_exit_requested(std::nullopt);
}

void App::handle_exit_requested(std::optional<int> code) {
  // Once exiting_ is set, no further ExitRequested reaches the callback.
  if (exiting_) return;
  RunEvent event{RunEventKind::ExitRequested, code};
  if (on_run_event_) on_run_event_(*this, event);
  if (event.prevented) return;
  // A request without a code ends with 0.
  finish_loop(code.value_or(0));
}

void App::finish_loop(int code) {
  // Only the first finish counts: a later exit or quit_now cannot change exit_code_.
  if (exiting_) return;
  exiting_ = true;
  exit_code_ = code;
  backend_->quit_loop();
}

void App::handle_invoke(Invoke call) {
  if (!call.from_bundle_page) {
    // The name is the other page's to choose, of any length: it is not sent back.
    call.responder.reject("Command refused: the calling page is not the application's own");
    return;
  }
  if (call.command.starts_with(kPluginPrefix)) {
    // With no grant table, every plug-in command is refused.
    bool granted = context_.acl && context_.acl->allows(call.command, call.window_label, call.from_bundle_page);
    if (!granted) {
      call.responder.reject("Command " + call.command + " not allowed by ACL");
      return;
    }
    dispatch_plugin(call);
    return;
  }
  // A false return or a missing handler gives "not found".
  if (invoke_handler_ && invoke_handler_(*this, call)) return;
  call.responder.reject("Command " + call.command + " not found");
}

void App::dispatch_plugin(Invoke& call) {
  auto [family, name] = split_plugin_command(call.command);
  for (auto& p : plugins_) {
    // Plug-ins sharing a family name are searched in registration order; the first one that has
    // the command runs it.
    if (p.name != family) continue;
    auto it = p.commands.find(std::string(name));
    if (it != p.commands.end()) {
      it->second(*this, call);
      return;
    }
  }
  // Granted, but no plug-in of that family has the command.
  call.responder.reject("Command " + call.command + " not supported by this shell");
}

void App::handle_menu_event(const std::string& id) {
  MenuEventHandler handler;
  {
    std::lock_guard lock(menu_mutex_);
    // Copied under the lock and called outside it, so a handler can call on_menu_event to replace
    // itself without deadlock.
    handler = on_menu_event_;
  }
  if (handler) handler(*this, id);
}

// --- Builder ------------------------------------------------------------------------------

Builder& Builder::plugin(Plugin p) {
  plugins_.push_back(std::move(p));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  on_window_event_ = std::move(handler);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}

Result<std::unique_ptr<App>> Builder::build(Context context, std::shared_ptr<Backend> backend) {
  // A null backend fails before any App exists.
  if (!backend) return platform::fail("no backend");
  auto app = std::make_unique<App>(std::move(context), std::move(backend));
  // manage keeps the first value of each type, so a later duplicate type is ignored.
  for (auto& add : state_) add(*app);
  app->plugins_ = std::move(plugins_);
  app->setup_ = std::move(setup_);
  app->on_window_event_ = std::move(on_window_event_);
  app->invoke_handler_ = std::move(invoke_handler_);
  // init runs only once the App holds all its parts; on failure the App is freed. on_build hooks
  // follow, in registration order.
  TRY(app->backend_->init(*app));
  for (auto& p : app->plugins_)
    if (p.on_build) p.on_build(*app);
  return app;
}

}  // namespace shell
