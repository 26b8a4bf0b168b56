// Menu accelerators in the shell's text form ("CmdOrCtrl+Shift+S", "F11", "Alt+Enter"),
// read into a key name that GDK knows and a set of modifiers. CmdOrCtrl (and Ctrl, Control,
// CommandOrControl) is the Control key here; Cmd, Command, Super and Meta are the Super key.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace shell::gtk {

struct Accelerator {
  std::string key;  // a GDK key name: "s", "F11", "Return", "plus", ...
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
  bool operator==(const Accelerator&) const = default;
};

platform::Result<Accelerator> parse_accelerator(std::string_view text);

}  // namespace shell::gtk
