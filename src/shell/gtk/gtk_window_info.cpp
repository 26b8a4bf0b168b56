// The window and web-view getters, answered as the JSON the page expects. Sizes and positions
// are physical pixels ({width, height}, {x, y}); the scale factor turns them into logical ones.
#include <cstring>

#include "shell/gtk/gtk_internal.h"

namespace shell::gtk {
namespace {

// Each coordinate is multiplied by `scale`: for example, 800×600 at scale 2 gives {"width": 1600,
// "height": 1200}.
Json size_json(int width, int height, int scale) { return {{"width", width * scale}, {"height", height * scale}}; }
Json position_json(int x, int y, int scale) { return {{"x", x * scale}, {"y", y * scale}}; }

// Yields no state flags while the window has no GdkWindow yet, so the minimized and always-on-top
// getters then read false.
GdkWindowState window_state(NativeWindow& w) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
  return gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
}

// A null monitor becomes JSON null. Its name is the model string, or null when GDK has none, and
// both its geometry and its work area are scaled by the monitor's own factor rather than the
// window's.
Json monitor_json(GdkMonitor* monitor) {
  if (!monitor) return nullptr;
  int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry;
  GdkRectangle work;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  return {{"name", model ? Json(model) : Json(nullptr)},
          {"size", size_json(geometry.width, geometry.height, scale)},
          {"position", position_json(geometry.x, geometry.y, scale)},
          {"workArea", {{"size", size_json(work.width, work.height, scale)},
                        {"position", position_json(work.x, work.y, scale)}}},
          {"scaleFactor", static_cast<double>(scale)}};
}

// Before the window is realized there is no GdkWindow to locate, so this falls back to the
// display's primary monitor.
GdkMonitor* current_monitor(NativeWindow& w) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
  return gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
}

// The theme is dark when the prefer-dark setting is on or the theme name ends in "-dark" or
// ":dark", so "Adwaita-dark" gives "dark". `g_object_get` hands back a copy of the name, which is
// why it is freed below.
std::string theme_of(NativeWindow& w) {
  GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(w.window));
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
  bool dark = prefer_dark || (theme && g_str_has_suffix(theme, "-dark")) || (theme && g_str_has_suffix(theme, ":dark"));
  g_free(theme);
  return dark ? "dark" : "light";
}

// The frame extents include the window-manager decorations. Without a GdkWindow they stay all
// zero, so both the size and the position come out as 0.
Json frame_json(NativeWindow& w, int scale, bool want_size) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
  GdkRectangle frame{0, 0, 0, 0};
  if (gdk) gdk_window_get_frame_extents(gdk, &frame);
  return want_size ? size_json(frame.width, frame.height, scale) : position_json(frame.x, frame.y, scale);
}

// This is the content area's origin in root coordinates, or (0, 0) while unrealized.
Json inner_position(NativeWindow& w, int scale) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
  int x = 0;
  int y = 0;
  if (gdk) gdk_window_get_origin(gdk, &x, &y);
  return position_json(x, y, scale);
}

// The view's allocation as laid out by GTK gives both the size and the position.
Json webview_json(NativeWindow& w, int scale, bool want_size) {
  GtkAllocation a;
  gtk_widget_get_allocation(GTK_WIDGET(w.view), &a);
  return want_size ? size_json(a.width, a.height, scale) : position_json(a.x, a.y, scale);
}

// The default seat's pointer is read in screen coordinates, and the result is (0, 0) when the
// display has no seat.
Json cursor_position(NativeWindow& w, int scale) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  int x = 0;
  int y = 0;
  if (seat) gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
  return position_json(x, y, scale);
}

// The list has one entry per monitor in the display's index order, each built by monitor_json.
Json all_monitors(NativeWindow& w) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
  Json list = Json::array();
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
  return list;
}

}  // namespace

// Scale, state and inner size are computed before any getter is matched, so every request pays for
// them. Names are then compared in order, and the first match answers.
Result<Json> native_window_info(NativeWindow& w, std::string_view getter) {
  GtkWidget* widget = GTK_WIDGET(w.window);
  int scale = gtk_widget_get_scale_factor(widget);
  GdkWindowState state = window_state(w);
  int width = 0;
  int height = 0;
  gtk_window_get_size(w.window, &width, &height);
  // For example, a 800×630 window with a 30-pixel menubar reports 800×600 before scaling.
  height -= w.menubar_height;  // the inner size is the page's, as configured
  if (getter == "title") return Json(gtk_window_get_title(w.window) ? gtk_window_get_title(w.window) : "");
  if (getter == "inner_size") return size_json(width, height, scale);
  if (getter == "outer_size") return frame_json(w, scale, true);
  if (getter == "inner_position") return inner_position(w, scale);
  if (getter == "outer_position") return frame_json(w, scale, false);
  if (getter == "webview_size") return webview_json(w, scale, true);
  if (getter == "webview_position") return webview_json(w, scale, false);
  if (getter == "scale_factor") return Json(static_cast<double>(scale));
  // This reads the shell's own fullscreen flag rather than GDK's window state.
  if (getter == "is_fullscreen") return Json(w.fullscreen);
  if (getter == "is_maximized") return Json(static_cast<bool>(gtk_window_is_maximized(w.window)));
  if (getter == "is_minimized") return Json((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (getter == "is_visible") return Json(static_cast<bool>(gtk_widget_get_visible(widget)));
  if (getter == "is_focused") return Json(static_cast<bool>(gtk_window_is_active(w.window)));
  if (getter == "is_decorated") return Json(static_cast<bool>(gtk_window_get_decorated(w.window)));
  // Maximizable is answered by resizability alone.
  if (getter == "is_resizable" || getter == "is_maximizable")
    return Json(static_cast<bool>(gtk_window_get_resizable(w.window)));
  // Minimizable is always true.
  if (getter == "is_minimizable") return Json(true);
  if (getter == "is_closable") return Json(static_cast<bool>(gtk_window_get_deletable(w.window)));
  if (getter == "is_enabled") return Json(static_cast<bool>(gtk_widget_get_sensitive(widget)));
  if (getter == "is_always_on_top") return Json((state & GDK_WINDOW_STATE_ABOVE) != 0);
  if (getter == "theme") return Json(theme_of(w));
  if (getter == "current_monitor") return monitor_json(current_monitor(w));
  if (getter == "primary_monitor") return monitor_json(gdk_display_get_primary_monitor(gtk_widget_get_display(widget)));
  if (getter == "available_monitors") return all_monitors(w);
  if (getter == "cursor_position") return cursor_position(w, scale);
  // Any other getter fails with a message that includes its name.
  return platform::fail("not supported by this shell: " + std::string(getter));
}

}  // namespace shell::gtk
