/*
 * Builds the native menu bar from fixed submenu builders and id tables, and routes chosen items.
 * Enabled state comes from `is_item_enabled` over the NEEDS_ tables, and accelerators come from
 * SHORTCUTS through `with_shortcut`. `sync_window_menu` stores the project flag in
 * `WindowMenuState`, rebuilds the whole menu with `build_app_menu`, installs it and then replaces
 * the set of panel check ids, which `set_window_menu_check` consults. Menu events and activated
 * shortcuts both end in `handle_menu_action`, which performs some ids itself and emits listed ids,
 * plus any "panel." id, to the page.
 */
#include "menu.h"

#include <algorithm>

#include "account/service.h"
#include "context/build_info.h"
#include "context/compiled.h"
#include "docs_window.h"
#include "platform/debug_quote.h"
#include "telemetry.h"

namespace menu {
namespace {

using shell::MenuItem;
using shell::PredefinedItem;

// An exact, case-sensitive linear match over a fixed table.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view id) {
  return std::find(table.begin(), table.end(), id) != table.end();
}

// Every table-driven item goes through `menu_item`, so its enabled state follows the NEEDS_
// tables.
MenuItem rule(std::string id, std::string label, bool project_open) {
  return menu_item(std::move(id), std::move(label), project_open);
}

// The copy keeps a usable key for the shortcut lookup after `id` has been moved into `rule`.
MenuItem rule_shortcut(std::string id, std::string label, bool project_open) {
  std::string key = id;
  return with_shortcut(rule(std::move(id), std::move(label), project_open), key);
}

// Each pair is label first and id second, the reverse of `rule`'s argument order.
MenuItem submenu_of(std::string label, std::vector<std::pair<std::string, std::string>> items, bool project_open) {
  std::vector<MenuItem> children;
  for (auto& [label_text, id] : items) children.push_back(rule(id, label_text, project_open));
  return MenuItem::submenu(std::move(label), std::move(children));
}

// The About version joins the app version, the format version and the first eight characters of
// the commit; a shorter commit is used whole.
MenuItem app_submenu() {
  auto info = context::BuildInfo::current();
  MenuItem about = MenuItem::platform(PredefinedItem::About, "About Kavra Editor");
  about.about.name = "Kavra Editor";
  about.about.version = info.app_version + ", format " + info.format_version + ", build " + info.commit.substr(0, 8);
  return MenuItem::submenu("Kavra Editor", {
      about,
      MenuItem::separator(),
      MenuItem::platform(PredefinedItem::Services),
      MenuItem::separator(),
      MenuItem::platform(PredefinedItem::Hide),
      MenuItem::platform(PredefinedItem::HideOthers),
      MenuItem::platform(PredefinedItem::ShowAll),
      MenuItem::separator(),
      MenuItem::platform(PredefinedItem::Quit),
  });
}

// Every id built with `rule_shortcut` here has a SHORTCUTS row and so gets an accelerator; Close
// Project uses `rule` and gets none.
MenuItem file_submenu(bool p) {
  return MenuItem::submenu("File", {
      rule_shortcut("file.new", "New Project", p),
      rule_shortcut("file.open", "Open Scene…", p),
      rule_shortcut("file.import", "Import Scene…", p),
      rule_shortcut("file.export-kvr", "Export .kvr…", p),
      MenuItem::separator(),
      rule_shortcut("file.save", "Save", p),
      rule_shortcut("file.save-as", "Save As…", p),
      MenuItem::separator(),
      rule("file.close-project", "Close Project", p),
      MenuItem::separator(),
      MenuItem::platform(PredefinedItem::CloseWindow, "Close Window"),
  }, "menu.file");
}

// Undo and redo accelerators are set directly rather than in SHORTCUTS, so `shortcut_for` finds
// none for them and `menu_activate` refuses them.
MenuItem edit_submenu(bool p) {
  MenuItem undo = rule("edit.undo", "Undo", p);
  undo.accelerator = "CmdOrCtrl+Z";
  MenuItem redo = rule("edit.redo", "Redo", p);
  redo.accelerator = "CmdOrCtrl+Shift+Z";
  return MenuItem::submenu("Edit", {
      undo, redo,
      MenuItem::separator(),
      MenuItem::platform(PredefinedItem::Cut),
      MenuItem::platform(PredefinedItem::Copy),
      MenuItem::platform(PredefinedItem::Paste),
      MenuItem::platform(PredefinedItem::SelectAll),
      MenuItem::separator(),
      rule("edit.duplicate", "Duplicate", p),
      rule("edit.duplicate-linked", "Duplicate Linked", p),
  });
}

// Only create.empty-scene is enabled without a project, through NEEDS_NO_PROJECT; every other item
// here is in NEEDS_PROJECT.
MenuItem create_submenu(bool p) {
  return MenuItem::submenu("Create", {
      rule("create.empty-scene", "Empty Scene", p),
      MenuItem::separator(),
      rule("create.primitive.sphere", "Sphere", p),
      rule("create.primitive.cube", "Cube", p),
      rule("create.primitive.plane", "Plane", p),
      submenu_of("Spline", {{"Rectangle", "create.spline.rectangle"}, {"Circle", "create.spline.ellipse"},
                            {"Polygon", "create.spline.polygon"}, {"Star", "create.spline.star"}}, p),
      rule("create.text", "Text", p),
      MenuItem::separator(),
      rule("create.camera", "Camera", p),
      rule("create.lsystem", "L-system", p),
      rule("create.cloner", "Cloner", p),
      rule("create.extrude", "Extrude", p),
      submenu_of("Effector", {{"Plain", "create.effector.plain"}, {"Random", "create.effector.random"},
                              {"Step", "create.effector.step"}, {"Curl", "create.effector.curl"},
                              {"Sound", "create.effector.sound"}, {"Push Apart", "create.effector.push-apart"}}, p),
      submenu_of("Field", {{"Spherical", "create.field.sphere"}, {"Linear", "create.field.linear"},
                           {"Box", "create.field.box"}, {"Random", "create.field.random"},
                           {"Sound", "create.field.sound"}}, p),
      submenu_of("Deformer", {{"Bend", "create.deformer.bend"}}, p),
      submenu_of("Light", {{"Directional", "create.light.directional"}, {"Point", "create.light.point"},
                           {"Spot", "create.light.spot"}}, p),
      rule("create.environment", "Environment", p),
      submenu_of("Tag", {{"Look at Camera", "create.tag.look-at-camera"}}, p),
      MenuItem::separator(),
      rule("create.new-state-machine", "New State Machine", p),
  });
}

// The menu entry is the platform item, while the F11 row in SHORTCUTS and `handle_menu_action`
// handle the "view.fullscreen" id separately.
MenuItem view_submenu() {
  return MenuItem::submenu("View", {MenuItem::platform(PredefinedItem::Fullscreen, "Toggle Full Screen")});
}

// Panel entries, their separators and Reset Layout appear only when panels are given, and each
// panel id is appended to `checks` in order. Reset Layout is built with `normal` and skips the
// NEEDS_PROJECT check, but `sync_window_menu` passes panels only while a project is open.
MenuItem window_submenu(const std::vector<WindowMenuItem>& panels, std::vector<std::string>& checks) {
  std::vector<MenuItem> children;
  if (!panels.empty()) {
    for (const auto& panel : panels) {
      children.push_back(MenuItem::check(panel.id, panel.title, panel.checked));
      checks.push_back(panel.id);
    }
    children.push_back(MenuItem::separator());
    children.push_back(MenuItem::normal("window.reset-layout", "Reset Layout"));
    children.push_back(MenuItem::separator());
  }
  children.push_back(MenuItem::platform(PredefinedItem::Minimize));
  children.push_back(MenuItem::platform(PredefinedItem::Maximize));
  return MenuItem::submenu("Window", std::move(children));
}

}  // namespace

// Any id found in neither this table nor NEEDS_NO_PROJECT is enabled in both states.
const std::array<std::string_view, 39> NEEDS_PROJECT = {
    "file.export-kvr", "file.save", "file.save-as", "file.close-project", "edit.undo", "edit.redo",
    "edit.duplicate", "edit.duplicate-linked", "create.primitive.sphere", "create.primitive.cube",
    "create.primitive.plane", "create.spline.rectangle", "create.spline.ellipse", "create.spline.polygon",
    "create.spline.star", "create.camera", "create.lsystem", "create.cloner", "create.extrude", "create.text",
    "create.effector.plain", "create.effector.random", "create.effector.step", "create.effector.curl",
    "create.effector.sound", "create.effector.push-apart", "create.field.sphere", "create.field.linear",
    "create.field.box", "create.field.random", "create.field.sound", "create.deformer.bend",
    "create.light.directional", "create.light.point", "create.light.spot", "create.environment",
    "create.tag.look-at-camera", "create.new-state-machine", "window.reset-layout",
};

const std::array<std::string_view, 2> NEEDS_NO_PROJECT = {"file.new", "create.empty-scene"};

// Only ids with a row here are accepted by `menu_activate`.
const std::array<MenuShortcut, 7> SHORTCUTS = {{
    {"file.new", "CmdOrCtrl+N"},
    {"file.open", "CmdOrCtrl+O"},
    {"file.import", "CmdOrCtrl+I"},
    {"file.export-kvr", "CmdOrCtrl+Shift+E"},
    {"file.save", "CmdOrCtrl+S"},
    {"file.save-as", "CmdOrCtrl+Shift+S"},
    {"view.fullscreen", "F11"},
}};

// Listed ids that `handle_menu_action` does not finish earlier are emitted to the page; ids
// beginning with "panel." are forwarded without being listed.
const std::array<std::string_view, 52> FORWARDED_ACTIONS = {
    "app.exit", "edit.undo", "edit.redo", "edit.duplicate", "edit.duplicate-linked", "file.new", "file.open",
    "file.import", "file.export-kvr", "file.save", "file.save-as", "file.close-project", "create.empty-scene",
    "create.primitive.sphere", "create.primitive.cube", "create.primitive.plane", "create.spline.rectangle",
    "create.spline.ellipse", "create.spline.polygon", "create.spline.star", "create.camera", "create.lsystem",
    "create.cloner", "create.extrude", "create.text", "create.effector.plain", "create.effector.random",
    "create.effector.step", "create.effector.curl", "create.effector.sound", "create.effector.push-apart",
    "create.field.sphere", "create.field.linear", "create.field.box", "create.field.random",
    "create.field.sound", "create.deformer.bend", "create.light.directional", "create.light.point",
    "create.light.spot", "create.environment", "create.tag.look-at-camera", "window.reset-layout",
    "create.new-state-machine", "view.toggle-devtools", "view.fullscreen", "help.documentation",
    "help.reference", "help.report-bug", "help.check-updates", "account.open", "account.sign-out",
};

// NEEDS_PROJECT is checked first. For example, "file.save" with no project gives false, "file.new"
// with a project gives false, and "file.open" is true either way.
bool is_item_enabled(std::string_view id, bool project_open) {
  if (contains(NEEDS_PROJECT, id)) return project_open;
  if (contains(NEEDS_NO_PROJECT, id)) return !project_open;
  return true;
}

// Returns the first matching row; the returned view points into the static table, so it outlives
// the call.
std::optional<std::string_view> shortcut_for(std::string_view id) {
  for (const auto& row : SHORTCUTS)
    if (row.id == id) return row.accelerator;
  return std::nullopt;
}

MenuItem menu_item(std::string id, std::string label, bool project_open) {
  bool enabled = is_item_enabled(id, project_open);
  return MenuItem::normal(std::move(id), std::move(label), "", enabled);
}

// An id with no row leaves the item untouched, keeping any accelerator already set.
MenuItem with_shortcut(MenuItem item, std::string_view id) {
  if (auto accel = shortcut_for(id)) item.accelerator = std::string(*accel);
  return item;
}

// A missing state gives false without asking the service.
bool accounts_enabled(shell::App& app) {
  auto service = app.try_state<account::AccountService>();
  return service && service->enabled();
}

// Help items are built with `normal` directly and never pass through `is_item_enabled`, so the
// project state does not affect them.
MenuItem help_submenu() {
  return MenuItem::submenu("Help", {
      MenuItem::normal("help.documentation", "Kavra Documentation"),
      MenuItem::normal("help.reference", "Kavra Reference"),
      MenuItem::normal("help.report-bug", "Report a Bug…"),
      MenuItem::separator(),
      MenuItem::normal("help.check-updates", "Check for Updates…"),
  });
}

MenuItem account_submenu() {
  return MenuItem::submenu("Account", {
      MenuItem::normal("account.open", "Account…"),
      MenuItem::separator(),
      MenuItem::normal("account.sign-out", "Sign Out…"),
  });
}

// Submenu order is fixed: app, File, Edit, Create, View, Window, then Account only when accounts
// are enabled, then Help. Panel check ids collect into `built.check_items` while Window is built.
platform::Result<BuiltMenu> build_app_menu(shell::App& app, const std::vector<WindowMenuItem>& panels,
                                           bool project_open) {
  BuiltMenu built;
  auto& items = built.menu.items;
  items.push_back(app_submenu());
  items.push_back(file_submenu(project_open));
  items.push_back(edit_submenu(project_open));
  items.push_back(create_submenu(project_open));
  items.push_back(view_submenu());
  items.push_back(window_submenu(panels, built.check_items));
  if (accounts_enabled(app)) items.push_back(account_submenu());
  items.push_back(help_submenu());
  return built;
}

// Built once on first use and then shared; the field names are the keys read from the page's JSON.
const platform::json::Record<WindowMenuItem>& json_record(platform::json::Tag<WindowMenuItem>) {
  static const platform::json::Record<WindowMenuItem> record{"WindowMenuItem", {
      platform::json::field("id", &WindowMenuItem::id),
      platform::json::field("title", &WindowMenuItem::title),
      platform::json::field("checked", &WindowMenuItem::checked),
  }};
  return record;
}

// The flag changes only when given, so a call without it rebuilds with the last stored value.
// Without a project the panels are replaced by an empty list, which drops their check items and
// Reset Layout. The check set is replaced only after installation succeeds, so a failed build or
// install keeps the previous set.
platform::Result<void> sync_window_menu(shell::App& app, const std::vector<WindowMenuItem>& items,
                                        std::optional<bool> project_open) {
  auto state = app.state<WindowMenuState>();
  bool open;
  {
    std::lock_guard lock(state->project_open_mutex);
    if (project_open) state->project_open = *project_open;
    open = state->project_open;
  }
  static const std::vector<WindowMenuItem> none;
  auto built = build_app_menu(app, open ? items : none, open);
  if (!built) return platform::fail(built.error().message);
  auto installed = app.set_menu(std::move(built->menu));
  if (!installed) return platform::fail(installed.error().message);
  std::lock_guard lock(state->check_items_mutex);
  state->check_items.clear();
  for (const auto& id : built->check_items) state->check_items[id] = true;
  return {};
}

// Ids absent from the installed menu's check set are ignored and reported as success. The lock
// stays held across the shell call, so the set cannot be replaced during the update.
platform::Result<void> set_window_menu_check(shell::App& app, std::string_view id, bool checked) {
  auto state = app.state<WindowMenuState>();
  std::lock_guard lock(state->check_items_mutex);
  if (state->check_items.find(std::string(id)) == state->check_items.end()) return {};
  auto done = app.set_menu_item_checked(id, checked);
  if (!done) return platform::fail(done.error().message);
  return {};
}

// Only ids with a SHORTCUTS row are accepted; any other id is an error naming the quoted id. A
// known id that is disabled in the current project state returns false without acting, for example
// "file.save" with no project; otherwise the action runs and true is returned.
platform::Result<bool> menu_activate(shell::App& app, std::string_view id) {
  if (!shortcut_for(id)) return platform::fail("menu_activate: " + platform::debug_quote(id) + " is not a menu shortcut");
  auto state = app.state<WindowMenuState>();
  bool open;
  {
    std::lock_guard lock(state->project_open_mutex);
    open = state->project_open;
  }
  if (!is_item_enabled(id, open)) return false;
  handle_menu_action(app, id);
  return true;
}

std::vector<MenuShortcut> menu_shortcuts() { return {}; }

// Menu clicks take the same path as shortcuts but skip the enabled check that `menu_activate`
// makes.
void on_menu_event(shell::App& app, const std::string& id) { handle_menu_action(app, id); }

namespace {

// Does nothing if the main window is missing. If reading the current state fails, the window is
// switched to full screen.
void toggle_fullscreen(shell::App& app) {
  auto main = app.get_window("main");
  if (!main) return;
  auto now = main->is_fullscreen();
  bool next = now ? !*now : true;
  auto done = main->set_fullscreen(next);
  if (!done) telemetry::report_error("failed to toggle full screen: " + done.error().message);
}

// `failure` is a prefix, and the shell's error text is appended to it in the report.
void open_docs(shell::App& app, std::optional<std::string> anchor, std::string_view failure) {
  auto done = docs_window::open(app, std::move(anchor));
  if (!done) telemetry::report_error(std::string(failure) + done.error().message);
}

}  // namespace

void handle_menu_action(shell::App& app, std::string_view id) {
  if (id == "app.exit") return app.exit(0);
  if (id == "help.reference") return open_docs(app, "reference", "failed to open the Kavra Reference: ");
  if (id == "help.documentation") return open_docs(app, std::nullopt, "failed to open the documentation window: ");
  if (id == "view.fullscreen") return toggle_fullscreen(app);
  if (id == "help.report-bug" || id == "help.check-updates") {
    if (auto main = app.get_window("main")) {
      auto focused = main->set_focus();
      if (!focused) telemetry::report_error("failed to focus the editor window: " + focused.error().message);
    }
  }
  bool forwarded = id.starts_with("panel.") || contains(FORWARDED_ACTIONS, id);
  if (!forwarded) return;
  shell::Json payload = {{"id", std::string(id)}, {"source", "menu"}};
  auto emitted = app.emit("menu://action", payload);
  if (!emitted) telemetry::report_error("failed to emit menu://action: " + emitted.error().message);
}

}  // namespace menu
