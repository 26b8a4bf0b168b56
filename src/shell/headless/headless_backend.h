// The in-process backend: the shell without a display, for tests.
//
// The event loop runs on the thread that calls `App::run`. Windows are records; scripts
// evaluated in a page are kept and handed to `on_eval`, where a test plays the page. Dialogs
// answer from queues the test fills. `call` sends a command as a page would and waits.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "shell/app.h"

namespace shell {

class HeadlessBackend : public Backend {
 public:
  struct WindowRecord {
    WindowConfig config;
    std::string title;
    bool fullscreen = false;
    bool focused = false;
    bool maximized = false;
    std::vector<std::string> scripts;
  };

  // Plays the page: called on the main thread for every evaluated script.
  std::function<void(const std::string& label, const std::string& script)> on_eval;

  // Dialog answers, taken in order; an empty queue answers "cancelled".
  std::deque<PickedPaths> open_answers;
  std::deque<std::optional<std::filesystem::path>> save_answers;
  std::deque<bool> message_answers;
  std::vector<FileDialogOptions> shown_file_dialogs;
  std::vector<MessageDialogOptions> shown_messages;

  // Sends a command from a window's page and waits for the reply. Call from a test thread
  // while the loop runs. `from_bundle_page` false plays a page navigated elsewhere.
  Reply call(const std::string& label, std::string command, InvokeBody body = {}, Headers headers = {},
             bool from_bundle_page = true);
  // The same without waiting.
  void call_async(const std::string& label, std::string command, InvokeBody body,
                  std::function<void(Reply)> done, Headers headers = {});

  // Copies of the dialogs shown so far, safe from any thread.
  std::vector<MessageDialogOptions> message_dialogs() const;
  // Copies of window state, safe from any thread.
  std::optional<WindowRecord> window(const std::string& label) const;
  Menu menu() const;
  std::map<std::string, bool> menu_checks() const;

  // Plays the person or the system: a click on a window's close button, a signal.
  void press_close(const std::string& label);
  void signal_exit();
  void click_menu(const std::string& id);
  // The page tries to go to `url`: true when the window's navigation guard lets it.
  bool navigate(const std::string& label, const std::string& url);
  // Blocks until the loop has handled everything queued before this call.
  void drain();
  // Runs `f` with the application on the loop's thread and waits for it. Call from a test thread
  // while the loop runs.
  void with_app(const std::function<void(App&)>& f);
  // Waits until the loop runs.
  void wait_until_running();

  // --- Backend ---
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

 private:
  Result<void> with_window(std::string_view label, const std::function<void(WindowRecord&)>& f);

  App* app_ = nullptr;
  std::thread::id main_thread_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::map<std::string, WindowRecord, std::less<>> windows_;
  Menu menu_;
  std::map<std::string, bool> checks_;
  bool running_ = false;
  bool quit_ = false;
};

}  // namespace shell
