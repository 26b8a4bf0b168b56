// A native menu as plain data: the program builds one, the backend realises it.
//
// The whole menu is rebuilt when it changes; only check marks are set item by item
// (`App::set_menu_item_checked`). Accelerators use the "CmdOrCtrl+Shift+S" form
// (CmdOrCtrl is Ctrl on this platform).
#pragma once

#include <string>
#include <vector>

namespace shell {

// The platform's own items, with the nearest behaviour each backend has.
enum class PredefinedItem {
  About, Services, Hide, HideOthers, ShowAll, Quit, CloseWindow,
  Cut, Copy, Paste, SelectAll, Fullscreen, Minimize, Maximize,
};

struct AboutMetadata {
  std::string name;
  std::string version;
};

struct MenuItem {
  enum class Kind { Normal, Check, Separator, Submenu, Predefined };
  Kind kind = Kind::Normal;
  std::string id;           // Normal, Check, Submenu (may be empty)
  std::string label;        // empty for Predefined means the platform's own label
  std::string accelerator;  // "" when none
  bool enabled = true;
  bool checked = false;     // Check only
  PredefinedItem predefined = PredefinedItem::Quit;
  AboutMetadata about;      // PredefinedItem::About only
  std::vector<MenuItem> children;  // Submenu only

  static MenuItem normal(std::string id, std::string label, std::string accel = "", bool enabled = true);
  static MenuItem check(std::string id, std::string label, bool checked, bool enabled = true);
  static MenuItem separator();
  static MenuItem submenu(std::string label, std::vector<MenuItem> children, std::string id = "");
  static MenuItem platform(PredefinedItem which, std::string label = "");
};

// The menu bar: its top-level items are submenus.
struct Menu {
  std::vector<MenuItem> items;
};

}  // namespace shell
