#include "shell/gtk/gtk_backend.h"

#include <glib-unix.h>

#include <array>
#include <csignal>
#include <cstdlib>

#include "platform/debug_quote.h"
#include "platform/interrupt_guard.h"
#include "platform/panic.h"
#include "platform/random.h"
#include "shell/gtk/bridge_protocol.h"
#include "shell/gtk/gtk_internal.h"

namespace shell::gtk {
namespace {

using Impl = GtkBackend::Impl;

Result<void> no_window(std::string_view label) {
  return platform::fail("window not found: " + std::string(label));
}

// The script-message road's token: only the bridge script of the bundle's pages knows it.
std::string random_token() {
  std::array<std::uint8_t, 16> bytes{};
  KAVRA_CHECK(platform::fill_random(bytes).ok(), "no random bytes for the bridge token");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (std::uint8_t b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

std::string bridge_script_with(std::string_view token) {
  std::string script = kBridgeScript;
  constexpr std::string_view kPlaceholder = "@KAVRA_MESSAGE_TOKEN@";
  auto at = script.find(kPlaceholder);
  KAVRA_CHECK(at != std::string::npos, "the bridge script has no token placeholder");
  script.replace(at, kPlaceholder.size(), token);
  return script;
}

// --- window signals ------------------------------------------------------------------------

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  w->owner->request_close(w->label);
  return TRUE;  // the App decides; a close that passes destroys the window
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  Impl& impl = *w->owner;
  std::string label = w->label;
  {
    std::lock_guard lock(impl.labels_mutex);
    std::erase(impl.labels, label);
  }
  impl.windows.erase(label);  // frees `w`
  if (!impl.shutting_down && impl.app) impl.app->handle_window_destroyed(label);
}

// WebKitGTK has no key binding for undo and redo in text fields, so the page leaves Ctrl+Z,
// Ctrl+Shift+Z and Ctrl+Y unhandled even there. Such a key edits the focused field when
// there is one, and only otherwise reaches the menu.
const char* field_editing_command(const GdkEventKey* event) {
  auto mods = event->state & (GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK);
  guint key = gdk_keyval_to_lower(event->keyval);
  if (key == GDK_KEY_z && mods == GDK_CONTROL_MASK) return WEBKIT_EDITING_COMMAND_UNDO;
  if (key == GDK_KEY_z && mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) return WEBKIT_EDITING_COMMAND_REDO;
  if (key == GDK_KEY_y && mods == GDK_CONTROL_MASK) return WEBKIT_EDITING_COMMAND_REDO;
  return nullptr;
}

constexpr std::string_view kFocusedFieldScript =
    "(function () { const e = document.activeElement; if (!e) return false; if (e.isContentEditable) return true;"
    " if (e.tagName === 'TEXTAREA') return !e.readOnly;"
    " return e.tagName === 'INPUT' && !e.readOnly && !['button', 'checkbox', 'color', 'file', 'hidden', 'image',"
    " 'radio', 'range', 'reset', 'submit'].includes(e.type); })()";

struct FieldEdit {
  GObjectRef<GtkWindow> window;
  GObjectRef<WebKitWebView> view;
  GdkEvent* key;
  const char* command;
  ~FieldEdit() { gdk_event_free(key); }
};

void on_focused_field_known(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<FieldEdit> edit(static_cast<FieldEdit*>(data));
  GObjectRef<JSCValue> value(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr));
  bool in_field = value.get() && jsc_value_is_boolean(value.get()) && jsc_value_to_boolean(value.get());
  if (in_field) return webkit_web_view_execute_editing_command(edit->view.get(), edit->command);
  if (gtk_widget_in_destruction(GTK_WIDGET(edit->window.get()))) return;
  gtk_window_activate_key(edit->window.get(), reinterpret_cast<GdkEventKey*>(edit->key));
}

void edit_field_or_activate(NativeWindow& w, GdkEventKey* event, const char* command) {
  auto* edit = new FieldEdit{GObjectRef<GtkWindow>(GTK_WINDOW(g_object_ref(w.window))),
                             GObjectRef<WebKitWebView>(WEBKIT_WEB_VIEW(g_object_ref(w.view))),
                             gdk_event_copy(reinterpret_cast<GdkEvent*>(event)), command};
  webkit_web_view_evaluate_javascript(w.view, kFocusedFieldScript.data(), static_cast<gssize>(kFocusedFieldScript.size()),
                                      nullptr, nullptr, nullptr, on_focused_field_known, edit);
}

// The page sees a key first; only a key it leaves unhandled reaches the menu accelerators.
// WebKit answers a key press asynchronously: it takes the event, asks the page, and when the
// page leaves it unhandled sends the same event to the window again, this time letting it
// through, so the second pass finds the accelerators.
gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  GtkWindow* window = GTK_WINDOW(widget);
  if (gtk_window_propagate_key_event(window, event)) return TRUE;
  if (const char* command = field_editing_command(event)) {
    edit_field_or_activate(*static_cast<NativeWindow*>(data), event, command);
    return TRUE;
  }
  gtk_window_activate_key(window, event);
  return TRUE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN)
    w->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

// Every navigation passes the window's guard (WindowConfig::on_navigation). Before it, a
// local file is always refused: dropping a file that the page does not take makes WebKit open
// it, and a window never leaves its page for one. Pages never open windows of their own.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && !new_window) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string address = uri ? uri : "";
  const auto& guard = static_cast<NativeWindow*>(data)->config.on_navigation;
  bool allowed = !address.starts_with("file:") && (!guard || guard(address));
  if (allowed && !new_window) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A crashed web process leaves an empty view; the page comes back fresh (its unsaved state is
// lost either way), a few times at most so that a page that crashes at once does not spin.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || w->reloads_after_crash >= 3) return;
  ++w->reloads_after_crash;
  webkit_web_view_reload(view);
}

// The application's icon, set once as the default of every window and dialog: the About box
// takes its logo from it (without one GTK shows a broken image), and GTK keeps it after the
// application is gone, so the pixels are copied.
void set_default_icon(const Icon& icon) {
  if (icon.width == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) return;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
  g_bytes_unref(bytes);
}

void on_inspector_closed(WebKitWebInspector*, gpointer data) { static_cast<NativeWindow*>(data)->devtools_open = false; }

// Which display GTK could not open, as the environment names it (GTK tries Wayland, then X11).
std::string unopened_display() {
  std::string named;
  for (const char* variable : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* value = std::getenv(variable);
    if (!value || !*value) continue;
    named += (named.empty() ? " " : " nor ") + platform::debug_quote(value) + " named by " + variable;
  }
  if (named.empty()) named = ": neither DISPLAY nor WAYLAND_DISPLAY names one";
  return "cannot open the display" + named + " (GTK failed to start)";
}

gboolean on_unix_signal(gpointer data) {
  auto& impl = *static_cast<Impl*>(data);
  if (impl.app) impl.app->handle_exit_requested(std::nullopt);
  return G_SOURCE_CONTINUE;
}

WebKitWebView* new_web_view(Impl& impl) {
  GObjectRef<WebKitUserContentManager> content(webkit_user_content_manager_new());
  install_bridge_script(impl, content.get());
  attach_message_road(impl, content.get());
  GObjectRef<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), TRUE);
  webkit_settings_set_javascript_can_access_clipboard(settings.get(), FALSE);
  return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.context.get(), "user-content-manager",
                                      content.get(), "settings", settings.get(), nullptr));
}

int natural_height(GtkWidget* widget) {
  int minimum = 0;
  int natural = 0;
  gtk_widget_get_preferred_height(widget, &minimum, &natural);
  return natural;
}

// The configured sizes are the page's: the menu bar sits inside the window here (on the
// program's first platform it is outside), so the window, its minimum included, grows by the
// bar. Called whenever the bar is (re)built; a window already on screen grows or shrinks by the
// difference, keeping the page area the person gave it.
void fit_page_area(NativeWindow& w) {
  const WindowConfig& c = w.config;
  int bar = w.menubar ? natural_height(w.menubar) : 0;
  int change = bar - w.menubar_height;
  w.menubar_height = bar;
  if (c.min_width > 0 || c.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(c.min_width);
    hints.min_height = static_cast<int>(c.min_height) + bar;
    gtk_window_set_geometry_hints(w.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (!gtk_widget_get_realized(GTK_WIDGET(w.window))) {
    gtk_window_set_default_size(w.window, static_cast<int>(c.width), static_cast<int>(c.height) + bar);
  } else if (change != 0) {
    int width = 0;
    int height = 0;
    gtk_window_get_size(w.window, &width, &height);
    gtk_window_resize(w.window, width, height + change);
  }
}

void build_native_window(Impl& impl, NativeWindow& w) {
  const WindowConfig& c = w.config;
  w.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(w.window, c.title.c_str());
  gtk_window_set_resizable(w.window, c.resizable);
  w.accel_group = gtk_accel_group_new();
  gtk_window_add_accel_group(w.window, w.accel_group);
  g_object_unref(w.accel_group);  // the window holds it
  w.box = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.box));
  w.view = new_web_view(impl);
  gtk_box_pack_end(w.box, GTK_WIDGET(w.view), TRUE, TRUE, 0);

  g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete_event), &w);
  g_signal_connect(w.window, "destroy", G_CALLBACK(on_destroy), &w);
  g_signal_connect(w.window, "key-press-event", G_CALLBACK(on_key_press), &w);
  g_signal_connect(w.window, "window-state-event", G_CALLBACK(on_window_state), &w);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &w);
  g_signal_connect(webkit_web_view_get_inspector(w.view), "closed", G_CALLBACK(on_inspector_closed), &w);
  realise_menu(impl, w);
  fit_page_area(w);
  webkit_web_view_load_uri(w.view, bundle_page_url(c.url).c_str());
}

// Runs `f` with the window on the main thread without waiting; fails only when it is unknown.
Result<void> with_window_async(Impl& impl, std::string_view label, std::function<void(NativeWindow&)> f) {
  {
    std::lock_guard lock(impl.labels_mutex);
    if (std::find(impl.labels.begin(), impl.labels.end(), label) == impl.labels.end()) return no_window(label);
  }
  auto run = [&impl, owner = std::string(label), f = std::move(f)] {
    if (NativeWindow* w = impl.find(owner)) f(*w);
  };
  impl.queue->run_or_post(std::move(run));
  return {};
}

template <class T>
Result<T> with_window_sync(Impl& impl, std::string_view label, std::function<Result<T>(NativeWindow&)> f) {
  return impl.on_main<T>([&impl, owner = std::string(label), f = std::move(f)]() -> Result<T> {
    NativeWindow* w = impl.find(owner);
    if (!w) return platform::fail("window not found: " + owner);
    return f(*w);
  });
}

// A dialog still open holds the answer that a task waits for (file choosers and questions are
// answered on the main thread); once it goes, unanswered, the task is told it will get none.
void destroy_open_dialogs() {
  GList* all = gtk_window_list_toplevels();
  g_list_foreach(all, [](gpointer w, gpointer) { g_object_ref(w); }, nullptr);
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_DIALOG(l->data)) gtk_widget_destroy(GTK_WIDGET(l->data));
  g_list_free_full(all, g_object_unref);
}

}  // namespace

// --- MainQueue -----------------------------------------------------------------------------

void MainQueue::post(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (!open_) {
    lock.unlock();
    task = nullptr;  // dropped outside the lock: its destructor may post
    return;
  }
  std::uint64_t id = next_id_++;
  waiting_.emplace(id, std::move(task));
  lock.unlock();
  struct Queued {
    std::shared_ptr<MainQueue> queue;
    std::uint64_t id;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* q = static_cast<Queued*>(data);
        if (auto task = q->queue->take(q->id)) task();
        return G_SOURCE_REMOVE;
      },
      new Queued{shared_from_this(), id}, [](gpointer data) { delete static_cast<Queued*>(data); });
}

std::function<void()> MainQueue::take(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return {};
  auto task = std::move(it->second);
  waiting_.erase(it);
  return task;
}

void MainQueue::close() {
  std::map<std::uint64_t, std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    open_ = false;
    dropped.swap(waiting_);
  }
}

bool MainQueue::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

// --- Impl ----------------------------------------------------------------------------------

void Impl::destroy_native(NativeWindow& window) { gtk_widget_destroy(GTK_WIDGET(window.window)); }

void Impl::request_close(const std::string& label) {
  if (!find(label) || !app) return;
  if (!app->handle_close_requested(label)) return;
  if (NativeWindow* w = find(label)) destroy_native(*w);  // the callback may have destroyed it already
}

// --- GtkBackend ----------------------------------------------------------------------------

GtkBackend::GtkBackend(GtkBackendOptions options) : impl_(std::make_unique<Impl>(options)) {}

GtkBackend::~GtkBackend() {
  stop_text_part_expiry(*impl_);
  impl_->queue->close();
  impl_->shutting_down = true;
  while (!impl_->windows.empty()) impl_->destroy_native(*impl_->windows.begin()->second);
}

Result<void> GtkBackend::init(App& app) {
  if (!gtk_init_check(nullptr, nullptr)) return platform::fail(unopened_display());
  impl_->app = &app;
  impl_->queue->set_main_thread();
  set_default_icon(app.context().default_icon);
  impl_->context = GObjectRef<WebKitWebContext>(webkit_web_context_new());
  impl_->message_token = random_token();
  impl_->bridge_script = bridge_script_with(impl_->message_token);
  register_schemes(*impl_);
  return {};
}

Result<void> GtkBackend::create_window(App&, const WindowConfig& config) {
  return impl_->on_main<void>([this, config]() -> Result<void> {
    if (impl_->find(config.label)) return platform::fail("a window with label `" + config.label + "` already exists");
    auto owned = std::make_unique<NativeWindow>();
    NativeWindow& w = *owned;
    w.owner = impl_.get();
    w.label = config.label;
    w.config = config;
    impl_->windows.emplace(config.label, std::move(owned));
    {
      std::lock_guard lock(impl_->labels_mutex);
      impl_->labels.push_back(config.label);
    }
    build_native_window(*impl_, w);
    if (config.visible) gtk_widget_show_all(GTK_WIDGET(w.window));
    return {};
  });
}

bool GtkBackend::has_window(std::string_view label) const {
  std::lock_guard lock(impl_->labels_mutex);
  return std::find(impl_->labels.begin(), impl_->labels.end(), label) != impl_->labels.end();
}

std::vector<std::string> GtkBackend::window_labels() const {
  std::lock_guard lock(impl_->labels_mutex);
  return impl_->labels;
}

Result<void> GtkBackend::eval(std::string_view label, std::string script) {
  return with_window_async(*impl_, label, [script = std::move(script)](NativeWindow& w) {
    webkit_web_view_evaluate_javascript(w.view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

Result<void> GtkBackend::request_close(std::string_view label) {
  if (!has_window(label)) return no_window(label);
  post([impl = impl_.get(), owner = std::string(label)] { impl->request_close(owner); });
  return {};
}

Result<void> GtkBackend::destroy_window(std::string_view label) {
  return with_window_async(*impl_, label, [impl = impl_.get()](NativeWindow& w) { impl->destroy_native(w); });
}

Result<void> GtkBackend::set_title(std::string_view label, std::string title) {
  return with_window_async(*impl_, label,
                           [title = std::move(title)](NativeWindow& w) { gtk_window_set_title(w.window, title.c_str()); });
}

Result<void> GtkBackend::set_focus(std::string_view label) {
  return with_window_async(*impl_, label, [](NativeWindow& w) { gtk_window_present(w.window); });
}

Result<void> GtkBackend::show(std::string_view label) {
  return with_window_async(*impl_, label, [](NativeWindow& w) { gtk_widget_show(GTK_WIDGET(w.window)); });
}

Result<void> GtkBackend::unminimize(std::string_view label) {
  return with_window_async(*impl_, label, [](NativeWindow& w) { gtk_window_deiconify(w.window); });
}

Result<bool> GtkBackend::is_fullscreen(std::string_view label) {
  return with_window_sync<bool>(*impl_, label, [](NativeWindow& w) -> Result<bool> { return w.fullscreen; });
}

Result<void> GtkBackend::set_fullscreen(std::string_view label, bool on) {
  return with_window_async(*impl_, label, [on](NativeWindow& w) {
    w.fullscreen = on;  // without a window manager no state change comes back
    if (on) {
      gtk_window_fullscreen(w.window);
    } else {
      gtk_window_unfullscreen(w.window);
    }
  });
}

Result<Json> GtkBackend::window_info(std::string_view label, std::string_view getter) {
  return with_window_sync<Json>(*impl_, label, [getter = std::string(getter)](NativeWindow& w) -> Result<Json> {
    return native_window_info(w, getter);
  });
}

Result<void> GtkBackend::toggle_devtools(std::string_view label) {
  return with_window_async(*impl_, label, [](NativeWindow& w) {
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(w.view);
    if (w.devtools_open) {
      webkit_web_inspector_close(inspector);
    } else {
      webkit_web_inspector_show(inspector);
    }
    w.devtools_open = !w.devtools_open;
  });
}

Result<void> GtkBackend::toggle_maximize(std::string_view label) {
  return with_window_async(*impl_, label, [](NativeWindow& w) { toggle_maximized(w.window); });
}

Result<void> GtkBackend::set_menu(App&, const Menu& menu) {
  return impl_->on_main<void>([this, menu]() -> Result<void> {
    TRY(check_menu(menu));
    impl_->menu = menu;
    for (auto& [label, w] : impl_->windows) {
      realise_menu(*impl_, *w);
      fit_page_area(*w);
    }
    return {};
  });
}

Result<void> GtkBackend::set_menu_item_checked(std::string_view id, bool checked) {
  return impl_->on_main<void>([this, id = std::string(id), checked]() -> Result<void> {
    bool found = false;
    impl_->setting_check = true;
    for (auto& [label, w] : impl_->windows) {
      for (auto& [item_id, item] : w->check_items) {
        if (item_id != id) continue;
        gtk_check_menu_item_set_active(item, checked);
        found = true;
      }
    }
    impl_->setting_check = false;
    if (!found) return platform::fail("menu item not found: " + id);
    return {};
  });
}

void GtkBackend::show_open_dialog(const FileDialogOptions& options, std::function<void(PickedPaths)> done) {
  run_open_dialog(*impl_, options, std::move(done));
}

void GtkBackend::show_save_dialog(const FileDialogOptions& options,
                                  std::function<void(std::optional<std::filesystem::path>)> done) {
  run_save_dialog(*impl_, options, std::move(done));
}

void GtkBackend::show_message_dialog(const MessageDialogOptions& options, std::function<void(bool)> done) {
  run_message_dialog(*impl_, options, std::move(done));
}

void GtkBackend::post(std::function<void()> task) { impl_->post(std::move(task)); }

bool GtkBackend::on_main_thread() const { return impl_->on_main_thread(); }

void GtkBackend::run_loop(App& app) {
  impl_->app = &app;
  impl_->queue->set_main_thread();
  impl_->signal_sources = {g_unix_signal_add(SIGINT, on_unix_signal, impl_.get()),
                           g_unix_signal_add(SIGTERM, on_unix_signal, impl_.get())};
  {
    // WebKit starts its helper processes from this thread; under the guard the terminal's
    // Ctrl+C reaches only the program, which asks the page before it ends them.
    platform::InterruptGuard guard;
    impl_->loop_running = true;
    app.handle_ready();  // dialogs never run a nested loop, so nothing here needs gtk_main yet
    if (!impl_->quit_requested) gtk_main();
    impl_->loop_running = false;
  }
  for (unsigned source : impl_->signal_sources) g_source_remove(source);
  impl_->signal_sources.clear();
  stop_text_part_expiry(*impl_);
  // Nothing more runs for this application: queued replies and tasks are dropped, and the
  // windows go without asking (the App has already decided to end).
  impl_->queue->close();
  impl_->shutting_down = true;
  while (!impl_->windows.empty()) impl_->destroy_native(*impl_->windows.begin()->second);
  destroy_open_dialogs();
  gdk_display_sync(gdk_display_get_default());  // the windows are gone from the display now
}

void GtkBackend::quit_loop() {
  impl_->quit_requested = true;
  if (impl_->loop_running && gtk_main_level() > 0) gtk_main_quit();
}

std::shared_ptr<Backend> make_backend(GtkBackendOptions options) { return std::make_shared<GtkBackend>(options); }

}  // namespace shell::gtk
