/*
 * Runs a display-less backend for tests: one mutex guards a FIFO task queue, the window records,
 * the menu and its check states, and a condition variable wakes run_loop, which runs queued tasks
 * on the thread that called it. Test threads post work (call, press_close, click_menu, with_app)
 * and block on a one-shot channel or on drain until the loop reaches it. Backend calls change
 * records in place under the lock but post the app's events (eval, close, destroy, dialog
 * answers), so these arrive after the caller returns. After quit_loop, posted tasks are dropped at
 * once and the unrun queue is destroyed outside the lock.
 */
#include "shell/headless/headless_backend.h"

#include "platform/worker_pool.h"

namespace shell {
namespace {

Result<void> no_window(std::string_view label) {
  return platform::fail("window not found: " + std::string(label));
}

// Walks the menu depth first; when two Check items share an id, the later one's state wins.
void collect_checks(const std::vector<MenuItem>& items, std::map<std::string, bool>& out) {
  for (const auto& item : items) {
    if (item.kind == MenuItem::Kind::Check) out[item.id] = item.checked;
    collect_checks(item.children, out);
  }
}

}  // namespace

// The sender sits in a shared_ptr so the lambda holding it can be copied; the Reply comes back
// through the one-shot channel once the app answers.
Reply HeadlessBackend::call(const std::string& label, std::string command, InvokeBody body, Headers headers,
                            bool from_bundle_page) {
  auto [tx, rx] = platform::oneshot<Reply>();
  auto sender = std::make_shared<platform::OneShotSender<Reply>>(std::move(tx));
  Invoke call{std::move(command), std::move(body), std::move(headers), label, from_bundle_page,
              Responder([sender = std::move(sender)](Reply r) { sender->send(std::move(r)); })};
  post([this, call = std::move(call)]() mutable { app_->handle_invoke(std::move(call)); });
  auto reply = rx.recv();
  // recv gives none when the sender was destroyed without sending, as when post drops the task
  // after quit; the test then gets this error instead of waiting forever.
  if (!reply) {
    Reply dropped;
    dropped.kind = Reply::Kind::ErrorText;
    dropped.text = "the call was dropped without an answer";
    return dropped;
  }
  return std::move(*reply);
}

void HeadlessBackend::call_async(const std::string& label, std::string command, InvokeBody body,
                                 std::function<void(Reply)> done, Headers headers) {
  // Unlike call, the page is always played as the bundle page here.
  Invoke call{std::move(command), std::move(body), std::move(headers), label, true, Responder(std::move(done))};
  post([this, call = std::move(call)]() mutable { app_->handle_invoke(std::move(call)); });
}

std::optional<HeadlessBackend::WindowRecord> HeadlessBackend::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<MessageDialogOptions> HeadlessBackend::message_dialogs() const {
  std::lock_guard lock(mutex_);
  return shown_messages;
}

Menu HeadlessBackend::menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}

std::map<std::string, bool> HeadlessBackend::menu_checks() const {
  std::lock_guard lock(mutex_);
  return checks_;
}

void HeadlessBackend::press_close(const std::string& label) {
  post([this, label] { (void)request_close(label); });
}

void HeadlessBackend::signal_exit() {
  post([this] { app_->handle_exit_requested(std::nullopt); });
}

void HeadlessBackend::click_menu(const std::string& id) {
  post([this, id] { app_->handle_menu_event(id); });
}

// The guard is copied out and called after the lock is released, so a guard that calls back into
// the backend does not block on the mutex; a window without a guard lets every url through.
bool HeadlessBackend::navigate(const std::string& label, const std::string& url) {
  std::function<bool(const std::string&)> guard;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    guard = it->second.config.on_navigation;
  }
  return !guard || guard(url);
}

// The queue runs in order, so once this marker task sends, every task posted before it has run;
// after quit the task is dropped, the sender destroyed, and recv returns at once.
void HeadlessBackend::drain() {
  auto [tx, rx] = platform::oneshot<bool>();
  auto sender = std::make_shared<platform::OneShotSender<bool>>(std::move(tx));
  post([sender = std::move(sender)] { sender->send(true); });
  rx.recv();
}

// f is captured by reference, which drain's wait keeps valid while the task runs; after quit the
// task is dropped and f does not run.
void HeadlessBackend::with_app(const std::function<void(App&)>& f) {
  post([this, &f] { f(*app_); });
  drain();
}

// running_ is set by run_loop under the mutex with notify_all; this waits indefinitely if the loop
// never starts or has already ended.
void HeadlessBackend::wait_until_running() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [&] { return running_; });
}

Result<void> HeadlessBackend::init(App& app) {
  app_ = &app;
  return {};
}

// emplace leaves an existing record under the same label untouched.
Result<void> HeadlessBackend::create_window(App&, const WindowConfig& config) {
  std::lock_guard lock(mutex_);
  WindowRecord rec;
  rec.config = config;
  rec.title = config.title;
  windows_.emplace(config.label, std::move(rec));
  return {};
}

bool HeadlessBackend::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.find(label) != windows_.end();
}

std::vector<std::string> HeadlessBackend::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, w] : windows_) labels.push_back(label);
  return labels;
}

// f runs with mutex_ held, so it must not call a member that takes the lock.
Result<void> HeadlessBackend::with_window(std::string_view label, const std::function<void(WindowRecord&)>& f) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  f(it->second);
  return {};
}

// The script is copied into the window's record, then moved into the task that hands it to on_eval
// on the loop's thread.
Result<void> HeadlessBackend::eval(std::string_view label, std::string script) {
  TRY(with_window(label, [&](WindowRecord& w) { w.scripts.push_back(script); }));
  std::string owner(label);
  // Scripts run in the page after the caller goes on, as in a real web view.
  post([this, owner, script = std::move(script)] {
    if (on_eval) on_eval(owner, script);
  });
  return {};
}

// The window is looked up twice: now to report a missing one, and again on the loop, since it may
// be destroyed before the task runs; it is destroyed only when the app's close handler agrees.
Result<void> HeadlessBackend::request_close(std::string_view label) {
  if (!has_window(label)) return no_window(label);
  std::string owner(label);
  post([this, owner] {
    if (!has_window(owner)) return;
    if (app_->handle_close_requested(owner)) (void)destroy_window(owner);
  });
  return {};
}

// The record is erased under the lock, and the app hears of it later through a posted task.
Result<void> HeadlessBackend::destroy_window(std::string_view label) {
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return no_window(label);
    windows_.erase(it);
  }
  std::string owner(label);
  post([this, owner] { app_->handle_window_destroyed(owner); });
  return {};
}

Result<void> HeadlessBackend::set_title(std::string_view label, std::string title) {
  return with_window(label, [&](WindowRecord& w) { w.title = std::move(title); });
}
Result<void> HeadlessBackend::set_focus(std::string_view label) {
  return with_window(label, [](WindowRecord& w) { w.focused = true; });
}
Result<void> HeadlessBackend::show(std::string_view label) { return with_window(label, [](WindowRecord&) {}); }
Result<void> HeadlessBackend::unminimize(std::string_view label) { return with_window(label, [](WindowRecord&) {}); }
Result<bool> HeadlessBackend::is_fullscreen(std::string_view label) {
  bool on = false;
  TRY(with_window(label, [&](WindowRecord& w) { on = w.fullscreen; }));
  return on;
}
Result<void> HeadlessBackend::set_fullscreen(std::string_view label, bool on) {
  return with_window(label, [&](WindowRecord& w) { w.fullscreen = on; });
}

// answer stays null for any getter not listed here, which is reported as unsupported; both sizes
// are the configured width and height, whatever the fullscreen or maximized state.
Result<Json> HeadlessBackend::window_info(std::string_view label, std::string_view getter) {
  Json answer;
  TRY(with_window(label, [&](WindowRecord& w) {
    if (getter == "title") answer = w.title;
    else if (getter == "is_fullscreen") answer = w.fullscreen;
    else if (getter == "is_focused") answer = w.focused;
    else if (getter == "is_maximized") answer = w.maximized;
    else if (getter == "inner_size" || getter == "outer_size")
      answer = {{"width", w.config.width}, {"height", w.config.height}};
    else if (getter == "scale_factor") answer = 1.0;
  }));
  if (answer.is_null()) return platform::fail("not supported by this shell: " + std::string(getter));
  return answer;
}

Result<void> HeadlessBackend::toggle_devtools(std::string_view label) {
  return with_window(label, [](WindowRecord&) {});
}

Result<void> HeadlessBackend::toggle_maximize(std::string_view label) {
  return with_window(label, [](WindowRecord& w) { w.maximized = !w.maximized; });
}

// Check states are rebuilt from the new menu, so states set earlier through set_menu_item_checked
// are lost.
Result<void> HeadlessBackend::set_menu(App&, const Menu& menu) {
  std::lock_guard lock(mutex_);
  menu_ = menu;
  checks_.clear();
  collect_checks(menu_.items, checks_);
  return {};
}

// Only ids of Check items in the current menu are known.
Result<void> HeadlessBackend::set_menu_item_checked(std::string_view id, bool checked) {
  std::lock_guard lock(mutex_);
  auto it = checks_.find(std::string(id));
  if (it == checks_.end()) return platform::fail("menu item not found: " + std::string(id));
  it->second = checked;
  return {};
}

// The options are recorded and an answer taken under the lock; done runs on the loop's thread
// after this returns, with an empty PickedPaths when the queue is empty.
void HeadlessBackend::show_open_dialog(const FileDialogOptions& options, std::function<void(PickedPaths)> done) {
  PickedPaths answer;
  {
    std::lock_guard lock(mutex_);
    shown_file_dialogs.push_back(options);
    if (!open_answers.empty()) {
      answer = std::move(open_answers.front());
      open_answers.pop_front();
    }
  }
  post([done = std::move(done), answer = std::move(answer)]() mutable { done(std::move(answer)); });
}

void HeadlessBackend::show_save_dialog(const FileDialogOptions& options,
                                       std::function<void(std::optional<std::filesystem::path>)> done) {
  std::optional<std::filesystem::path> answer;
  {
    std::lock_guard lock(mutex_);
    shown_file_dialogs.push_back(options);
    if (!save_answers.empty()) {
      answer = std::move(save_answers.front());
      save_answers.pop_front();
    }
  }
  post([done = std::move(done), answer = std::move(answer)]() mutable { done(std::move(answer)); });
}

// An empty queue answers false.
void HeadlessBackend::show_message_dialog(const MessageDialogOptions& options, std::function<void(bool)> done) {
  bool answer = false;
  {
    std::lock_guard lock(mutex_);
    shown_messages.push_back(options);
    if (!message_answers.empty()) {
      answer = message_answers.front();
      message_answers.pop_front();
    }
  }
  post([done = std::move(done), answer] { done(answer); });
}

// Tasks are appended and run in the order posted; notify_all wakes run_loop and any waiter.
void HeadlessBackend::post(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (quit_) {
    // The loop has ended: the task will never run, so it is dropped now, and whoever waits
    // on something it holds (a channel's sender) learns at once.
    lock.unlock();
    task = nullptr;
    return;
  }
  tasks_.push_back(std::move(task));
  wake_.notify_all();
}

bool HeadlessBackend::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

// main_thread_ and running_ are set before handle_ready, so wait_until_running can return while
// the app is still getting ready.
void HeadlessBackend::run_loop(App& app) {
  {
    std::lock_guard lock(mutex_);
    main_thread_ = std::this_thread::get_id();
    running_ = true;
    wake_.notify_all();
  }
  app.handle_ready();
  std::unique_lock lock(mutex_);
  while (!quit_) {
    wake_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
    // Each task runs with the lock released, so it may post or call locked members; quit_ is
    // checked after each task, leaving the rest unrun.
    while (!tasks_.empty() && !quit_) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }
  running_ = false;
  // clear puts the moved-from deque back into a known empty state.
  auto unrun = std::move(tasks_);
  tasks_.clear();
  lock.unlock();
  unrun.clear();  // dropped outside the lock: their destructors may post
}

// The loop wakes, ends after the task in progress, and from now on post drops what it is given.
void HeadlessBackend::quit_loop() {
  std::lock_guard lock(mutex_);
  quit_ = true;
  wake_.notify_all();
}

}  // namespace shell
