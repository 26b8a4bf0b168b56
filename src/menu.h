// The native menu bar: built whole from fixed tables and the page's window panels, with the
// enabled state following whether a project is open, and chosen items turned into actions.
//
// Start-up builds the first menu (`build_app_menu` with no panels and no project), installs
// it, registers `WindowMenuState` and `on_menu_event`. Actions the shell does itself:
// "app.exit" (an exit request), the documentation window, full screen, focusing the editor
// window; every other known action goes to the page as "menu://action".
#pragma once

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_reader.h"
#include "platform/result.h"
#include "shell/app.h"

namespace menu {

struct WindowMenuItem {
  std::string id;
  std::string title;
  bool checked = false;
};
// Read from {id, title, checked} (other keys ignored) or a three-element array.
const platform::json::Record<WindowMenuItem>& json_record(platform::json::Tag<WindowMenuItem>);

struct MenuShortcut {
  std::string_view id;
  std::string_view accelerator;
};

// Ids enabled only while a project is open.
extern const std::array<std::string_view, 39> NEEDS_PROJECT;
// Ids enabled only while no project is open.
extern const std::array<std::string_view, 2> NEEDS_NO_PROJECT;
extern const std::array<MenuShortcut, 7> SHORTCUTS;
// Ids forwarded to the page as "menu://action".
extern const std::array<std::string_view, 52> FORWARDED_ACTIONS;

bool is_item_enabled(std::string_view id, bool project_open);
std::optional<std::string_view> shortcut_for(std::string_view id);
shell::MenuItem menu_item(std::string id, std::string label, bool project_open);
shell::MenuItem with_shortcut(shell::MenuItem item, std::string_view id);

// Whether the registered account service is enabled; false when none is registered.
bool accounts_enabled(shell::App& app);

struct BuiltMenu {
  shell::Menu menu;
  std::vector<std::string> check_items;  // ids of the panel check items, in order
};

platform::Result<BuiltMenu> build_app_menu(shell::App& app, const std::vector<WindowMenuItem>& panels,
                                           bool project_open);
shell::MenuItem help_submenu();
shell::MenuItem account_submenu();

// Shared state: the last project flag, and the check items of the installed menu.
// The two locks are never held together.
struct WindowMenuState {
  std::mutex project_open_mutex;
  bool project_open = false;
  std::mutex check_items_mutex;
  std::map<std::string, bool> check_items;  // id -> present in the installed menu
};

// The page's commands (main thread). Errors are the texts the page gets.
platform::Result<void> sync_window_menu(shell::App& app, const std::vector<WindowMenuItem>& items,
                                        std::optional<bool> project_open);
platform::Result<void> set_window_menu_check(shell::App& app, std::string_view id, bool checked);
platform::Result<bool> menu_activate(shell::App& app, std::string_view id);
// Always empty: the page installs its own shortcut handler only when this lists something.
std::vector<MenuShortcut> menu_shortcuts();

// The menu-event handler start-up registers.
void on_menu_event(shell::App& app, const std::string& id);
// Performs or forwards one action; failures are reported, never returned.
void handle_menu_action(shell::App& app, std::string_view id);

}  // namespace menu
