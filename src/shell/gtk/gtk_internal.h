// The GTK backend's own state, shared by its source files (never included outside shell/gtk/).
//
// Everything here is touched on the main thread only, except the label list (any thread,
// under its lock) and the main-thread id.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/gtk/bridge_protocol.h"
#include "shell/gtk/gtk_backend.h"

namespace shell::gtk {

// A GObject reference with one owner.
template <class T>
struct GObjectRef {
  GObjectRef() = default;
  explicit GObjectRef(T* p) : ptr(p) {}  // takes the reference
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  GObjectRef(GObjectRef&& o) noexcept : ptr(o.ptr) { o.ptr = nullptr; }
  GObjectRef& operator=(GObjectRef&& o) noexcept {
    std::swap(ptr, o.ptr);
    return *this;
  }
  ~GObjectRef() {
    if (ptr) g_object_unref(ptr);
  }
  T* get() const { return ptr; }
  T* ptr = nullptr;
};

// Tasks for the main thread, from any thread. Once closed (the loop has ended or the backend
// is gone), queued tasks are dropped unrun and later posts are dropped at once, so nothing
// runs against a finished application.
class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  void post(std::function<void()> task);
  // Main thread. Later tasks are dropped as they come, and so are those still waiting: whoever
  // waits on something a task holds (a channel's sender, a promise) learns at once that it
  // will never run, instead of waiting on a loop that is gone.
  void close();
  bool is_open() const;
  void set_main_thread() { main_ = std::this_thread::get_id(); }
  bool on_main() const { return std::this_thread::get_id() == main_; }
  // Runs `task` now when on the main thread, else posts it.
  template <class Task>
  void run_or_post(Task&& task) {
    if (on_main()) {
      task();
    } else {
      post(std::function<void()>(std::forward<Task>(task)));
    }
  }

 private:
  // The task posted as `id`, taken out; nothing once closed or already taken.
  std::function<void()> take(std::uint64_t id);

  mutable std::mutex mutex_;
  bool open_ = true;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::function<void()>> waiting_;  // posted, not yet run
  std::thread::id main_;  // set before any other thread can post
};

struct NativeWindow {
  GtkBackend::Impl* owner = nullptr;
  std::string label;
  WindowConfig config;
  GtkWindow* window = nullptr;  // owned by GTK (a toplevel); destroyed with gtk_widget_destroy
  GtkBox* box = nullptr;
  GtkWidget* menubar = nullptr;
  int menubar_height = 0;  // what the window has grown by for its menu bar
  WebKitWebView* view = nullptr;
  GtkAccelGroup* accel_group = nullptr;  // owned by the window once attached
  std::vector<std::pair<std::string, GtkCheckMenuItem*>> check_items;  // of the current menu bar
  bool fullscreen = false;  // as asked and as the window manager reports it
  bool devtools_open = false;
  int reloads_after_crash = 0;
};

struct GtkBackend::Impl {
  explicit Impl(GtkBackendOptions o) : options(o), text_parts(o.text_parts) {}

  GtkBackendOptions options;
  App* app = nullptr;
  GObjectRef<WebKitWebContext> context;
  std::string bridge_script;  // bridge.js with this run's message token
  std::string message_token;
  // Whether a page request has come yet: with KAVRA_STARTUP_TRACE set, the answer to the first
  // one is noted on standard error, for measuring start-up from outside.
  bool first_request_seen = false;
  TextParts text_parts;  // of long string arguments, until their calls take them
  unsigned text_parts_timer = 0;  // the GLib source that lets parts go when their lifetime ends
  std::map<std::string, std::unique_ptr<NativeWindow>, std::less<>> windows;
  mutable std::mutex labels_mutex;
  std::vector<std::string> labels;
  Menu menu;  // the installed menu, realised again in every window
  bool setting_check = false;  // a check mark set by the program, not chosen by the person
  std::vector<unsigned> signal_sources;
  std::shared_ptr<MainQueue> queue = std::make_shared<MainQueue>();
  bool loop_running = false;
  bool quit_requested = false;
  bool shutting_down = false;

  bool on_main_thread() const { return queue->on_main(); }
  void post(std::function<void()> task) { queue->post(std::move(task)); }
  // Runs `f` on the main thread and waits for it; fails when the loop is gone.
  template <class T>
  Result<T> on_main(std::function<Result<T>()> f);
  void destroy_native(NativeWindow& window);
  void request_close(const std::string& label);

  NativeWindow* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
  NativeWindow* find_view(WebKitWebView* view) {
    for (auto& [label, w] : windows)
      if (w->view == view) return w.get();
    return nullptr;
  }
  NativeWindow* focused_window() {
    for (auto& [label, w] : windows)
      if (gtk_window_is_active(w->window)) return w.get();
    return nullptr;
  }
};

template <class T>
Result<T> GtkBackend::Impl::on_main(std::function<Result<T>()> f) {
  if (on_main_thread()) return f();
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto answer = promise->get_future();
  post([promise, f = std::move(f)] { promise->set_value(f()); });
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return platform::fail("the event loop is not running");
  }
}

inline void toggle_maximized(GtkWindow* window) {
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
}

// Schemes and the script-message road (gtk_schemes.cpp).
void register_schemes(GtkBackend::Impl& impl);
void attach_message_road(GtkBackend::Impl& impl, WebKitUserContentManager* manager);
void install_bridge_script(GtkBackend::Impl& impl, WebKitUserContentManager* manager);
void stop_text_part_expiry(GtkBackend::Impl& impl);

// Menus (gtk_menu.cpp): `check_menu` refuses a menu that cannot be realised (a bad
// accelerator); `realise_menu` (re)builds `impl.menu` as the window's menu bar.
Result<void> check_menu(const Menu& menu);
void realise_menu(GtkBackend::Impl& impl, NativeWindow& window);

// The window and web-view getters (gtk_window_info.cpp).
Result<Json> native_window_info(NativeWindow& window, std::string_view getter);

// Dialogs (gtk_dialogs.cpp), shown without blocking the loop; `done` runs on the main thread.
void run_open_dialog(GtkBackend::Impl& impl, const FileDialogOptions& options, std::function<void(PickedPaths)> done);
void run_save_dialog(GtkBackend::Impl& impl, const FileDialogOptions& options,
                     std::function<void(std::optional<std::filesystem::path>)> done);
void run_message_dialog(GtkBackend::Impl& impl, const MessageDialogOptions& options, std::function<void(bool)> done);

// The embedded bridge script (generated from bridge.js at build time).
extern const char* const kBridgeScript;

}  // namespace shell::gtk
