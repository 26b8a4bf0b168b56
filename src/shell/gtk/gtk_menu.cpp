// The shell's menu as a GtkMenuBar at the top of every window.
#include "shell/gtk/accelerator.h"
#include "shell/gtk/gtk_internal.h"

namespace shell::gtk {
namespace {

using Impl = GtkBackend::Impl;

// The platform's items: the label and key they have when the program gives none.
struct PredefinedLook {
  const char* label;
  const char* accelerator;
};

// Any value outside the listed cases gets an empty label and no key.
PredefinedLook look_of(PredefinedItem which) {
  switch (which) {
    case PredefinedItem::About: return {"About", ""};
    case PredefinedItem::Services: return {"Services", ""};
    case PredefinedItem::Hide: return {"Hide", "CmdOrCtrl+H"};
    case PredefinedItem::HideOthers: return {"Hide Others", ""};
    case PredefinedItem::ShowAll: return {"Show All", ""};
    case PredefinedItem::Quit: return {"Quit", "CmdOrCtrl+Q"};
    case PredefinedItem::CloseWindow: return {"Close Window", "CmdOrCtrl+W"};
    case PredefinedItem::Cut: return {"Cut", "CmdOrCtrl+X"};
    case PredefinedItem::Copy: return {"Copy", "CmdOrCtrl+C"};
    case PredefinedItem::Paste: return {"Paste", "CmdOrCtrl+V"};
    case PredefinedItem::SelectAll: return {"Select All", "CmdOrCtrl+A"};
    case PredefinedItem::Fullscreen: return {"Toggle Full Screen", "F11"};
    case PredefinedItem::Minimize: return {"Minimize", "CmdOrCtrl+M"};
    case PredefinedItem::Maximize: return {"Maximize", ""};
  }
  return {"", ""};
}

std::string accelerator_of(const MenuItem& item) {
  // Only a predefined item that has no accelerator of its own gets the platform default. A Quit
  // item with "" gets "CmdOrCtrl+Q", while a normal item with "" keeps none.
  if (item.kind == MenuItem::Kind::Predefined && item.accelerator.empty()) return look_of(item.predefined).accelerator;
  return item.accelerator;
}

// What an activated item needs to know; freed with the item.
struct ItemAction {
  // These are raw pointers. The ItemAction is freed by the destroy notify in connect_action when
  // its widget goes.
  Impl* impl;
  NativeWindow* window;
  MenuItem item;  // without children
};

void show_about(NativeWindow& w, const AboutMetadata& about) {
  GtkWidget* dialog = gtk_about_dialog_new();
  gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dialog), about.name.c_str());
  gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(dialog), about.version.c_str());
  gtk_window_set_transient_for(GTK_WINDOW(dialog), w.window);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // The about box destroys itself on any response, including a close.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

void run_editing_command(NativeWindow& w, const char* command) {
  webkit_web_view_execute_editing_command(w.view, command);
}

void run_predefined(Impl& impl, NativeWindow& w, const MenuItem& item) {
  switch (item.predefined) {
    case PredefinedItem::About: return show_about(w, item.about);
    case PredefinedItem::Services:
    case PredefinedItem::HideOthers: return;
    case PredefinedItem::Hide:
      // Hide iconifies every window, not only the one whose menu was used; ShowAll undoes this for
      // every window.
      for (auto& [label, other] : impl.windows) gtk_window_iconify(other->window);
      return;
    case PredefinedItem::ShowAll:
      for (auto& [label, other] : impl.windows) gtk_window_deiconify(other->window);
      return;
    case PredefinedItem::Quit: return impl.app->quit_now(0);
    case PredefinedItem::CloseWindow: {
      // Close Window acts on the active window and falls back to the menu's own window when none
      // is active.
      NativeWindow* focused = impl.focused_window();
      std::string label = focused ? focused->label : w.label;
      // The close is posted instead of run here, so it happens after this activate handler has
      // returned, not inside the signal of a menu that belongs to the window being closed.
      impl.post([&impl, label] { impl.request_close(label); });
      return;
    }
    case PredefinedItem::Cut: return run_editing_command(w, WEBKIT_EDITING_COMMAND_CUT);
    case PredefinedItem::Copy: return run_editing_command(w, WEBKIT_EDITING_COMMAND_COPY);
    case PredefinedItem::Paste: return run_editing_command(w, WEBKIT_EDITING_COMMAND_PASTE);
    case PredefinedItem::SelectAll: return run_editing_command(w, WEBKIT_EDITING_COMMAND_SELECT_ALL);
    case PredefinedItem::Fullscreen:
      // The stored flag is flipped first, and the window is then asked to match it.
      w.fullscreen = !w.fullscreen;
      return w.fullscreen ? gtk_window_fullscreen(w.window) : gtk_window_unfullscreen(w.window);
    case PredefinedItem::Minimize: return gtk_window_iconify(w.window);
    case PredefinedItem::Maximize: return toggle_maximized(w.window);
  }
}

void on_activate(GtkMenuItem*, gpointer data) {
  auto* action = static_cast<ItemAction*>(data);
  Impl& impl = *action->impl;
  // setting_check is set while the program sets a check mark, which also emits "activate". This
  // guard keeps that from being reported as a choice. No action is taken before an App is
  // attached.
  if (impl.setting_check || !impl.app) return;
  if (action->item.kind == MenuItem::Kind::Predefined) return run_predefined(impl, *action->window, action->item);
  // An item with an empty id still activates but reports nothing.
  if (!action->item.id.empty()) impl.app->handle_menu_event(action->item.id);
}

void add_accelerator(GtkWidget* widget, GtkAccelGroup* group, const std::string& text) {
  if (text.empty()) return;
  auto accel = parse_accelerator(text);
  if (!accel) return;  // check_menu refused such a menu before it got here
  // The key is lowered, so an upper-case letter name binds the plain letter key. Shift is carried
  // only by the modifier mask.
  guint key = gdk_keyval_to_lower(gdk_keyval_from_name(accel->key.c_str()));
  // Alt maps to GDK_MOD1_MASK; any flag that is not set adds no bit.
  auto mods = static_cast<GdkModifierType>((accel->ctrl ? GDK_CONTROL_MASK : 0) | (accel->shift ? GDK_SHIFT_MASK : 0) |
                                           (accel->alt ? GDK_MOD1_MASK : 0) | (accel->super ? GDK_SUPER_MASK : 0));
  gtk_widget_add_accelerator(widget, "activate", group, key, mods, GTK_ACCEL_VISIBLE);
}

void connect_action(Impl& impl, NativeWindow& w, GtkWidget* widget, const MenuItem& item) {
  // Each action keeps a copy of its item with the children cleared, so it does not hold the whole
  // subtree beneath it.
  auto* action = new ItemAction{&impl, &w, item};
  action->item.children.clear();
  g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate), action,
                        [](gpointer data, GClosure*) { delete static_cast<ItemAction*>(data); }, GConnectFlags(0));
}

GtkWidget* build_item(Impl& impl, NativeWindow& w, const MenuItem& item);

GtkWidget* build_menu(Impl& impl, NativeWindow& w, const std::vector<MenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(menu), w.accel_group);
  for (const auto& child : items) gtk_menu_shell_append(GTK_MENU_SHELL(menu), build_item(impl, w, child));
  return menu;
}

GtkWidget* build_item(Impl& impl, NativeWindow& w, const MenuItem& item) {
  GtkWidget* widget = nullptr;
  switch (item.kind) {
    // Separators get no action, no sensitivity and no accelerator.
    case MenuItem::Kind::Separator: return gtk_separator_menu_item_new();
    case MenuItem::Kind::Submenu:
      widget = gtk_menu_item_new_with_label(item.label.c_str());
      // A submenu gets only sensitivity; its children carry their own actions.
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(impl, w, item.children));
      gtk_widget_set_sensitive(widget, item.enabled);
      return widget;
    case MenuItem::Kind::Check:
      widget = gtk_check_menu_item_new_with_label(item.label.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
      // Each check item is recorded by id for set_menu_item_checked. The list is cleared on every
      // rebuild.
      w.check_items.emplace_back(item.id, GTK_CHECK_MENU_ITEM(widget));
      break;
    case MenuItem::Kind::Normal:
      widget = gtk_menu_item_new_with_label(item.label.c_str());
      break;
    case MenuItem::Kind::Predefined: {
      std::string label = item.label.empty() ? look_of(item.predefined).label : item.label;
      // An About item without a label gets the application name added, so the name "Viewer" gives
      // "About Viewer".
      if (item.label.empty() && item.predefined == PredefinedItem::About) label += " " + item.about.name;
      widget = gtk_menu_item_new_with_label(label.c_str());
      // Services and Hide Others are always greyed out, because run_predefined does nothing for
      // them.
      bool nothing_to_do = item.predefined == PredefinedItem::Services || item.predefined == PredefinedItem::HideOthers;
      gtk_widget_set_sensitive(widget, item.enabled && !nothing_to_do);
      connect_action(impl, w, widget, item);
      add_accelerator(widget, w.accel_group, accelerator_of(item));
      return widget;
    }
  }
  gtk_widget_set_sensitive(widget, item.enabled);
  connect_action(impl, w, widget, item);
  add_accelerator(widget, w.accel_group, accelerator_of(item));
  return widget;
}

Result<void> check_items(const std::vector<MenuItem>& items) {
  for (const auto& item : items) {
    // The whole tree is walked, including the default keys of predefined items. The first
    // accelerator that does not parse stops the check with its error.
    std::string accel = accelerator_of(item);
    if (!accel.empty()) TRY(parse_accelerator(accel));
    TRY(check_items(item.children));
  }
  return {};
}

// The old bar may be the one whose item is being activated right now: it is hidden at once
// (so its accelerators stop) and destroyed once the loop is idle.
void retire_menubar(GtkWidget* menubar) {
  gtk_widget_hide(menubar);
  // The extra reference keeps the bar alive until the idle callback destroys it, and then that
  // reference is dropped.
  g_object_ref(menubar);
  g_idle_add(
      [](gpointer data) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(data));
        g_object_unref(data);
        return G_SOURCE_REMOVE;
      },
      menubar);
}

}  // namespace

Result<void> check_menu(const Menu& menu) { return check_items(menu.items); }

void realise_menu(Impl& impl, NativeWindow& w) {
  // The check list is cleared along with the old bar, so later check changes do not reach widgets
  // of a retired bar.
  if (w.menubar) retire_menubar(w.menubar);
  w.menubar = nullptr;
  w.check_items.clear();
  // An empty menu leaves the window with no menu bar at all.
  if (impl.menu.items.empty()) return;
  w.menubar = gtk_menu_bar_new();
  for (const auto& item : impl.menu.items)
    gtk_menu_shell_append(GTK_MENU_SHELL(w.menubar), build_item(impl, w, item));
  gtk_box_pack_start(w.box, w.menubar, FALSE, FALSE, 0);
  // Moving the bar to position 0 puts it above the web view, even though it is packed after it.
  gtk_box_reorder_child(w.box, w.menubar, 0);
  gtk_widget_show_all(w.menubar);
}

}  // namespace shell::gtk
