/*
 * Reads an accelerator's text form: parse_accelerator peels off each name before the last '+' as a
 * modifier through apply_modifier, then maps the rest to a GDK key name with key_name. An unknown
 * modifier or key fails the whole text, and names match in any ASCII case.
 */
#include "shell/gtk/accelerator.h"

#include <array>
#include <utility>

namespace shell::gtk {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Returns true after setting the flag, so a repeated modifier is harmless. An unknown name returns
// false and fails the parse.
bool apply_modifier(std::string_view name, Accelerator& accel) {
  std::string m = lower(name);
  if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control") return accel.ctrl = true;
  if (m == "cmd" || m == "command" || m == "super" || m == "meta") return accel.super = true;
  if (m == "shift") return accel.shift = true;
  if (m == "alt" || m == "option" || m == "altgr") return accel.alt = true;
  return false;
}

// Key names of the text form that GDK spells differently.
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kKeyNames{{
    {"enter", "Return"}, {"return", "Return"}, {"esc", "Escape"}, {"escape", "Escape"},
    {"backspace", "BackSpace"}, {"delete", "Delete"}, {"tab", "Tab"}, {"space", "space"},
    {"plus", "plus"}, {"minus", "minus"}, {"equal", "equal"}, {"comma", "comma"},
    {"period", "period"}, {"slash", "slash"}, {"up", "Up"}, {"down", "Down"},
    {"left", "Left"}, {"right", "Right"}, {"home", "Home"}, {"end", "End"},
    {"pageup", "Page_Up"}, {"pagedown", "Page_Down"},
}};

// The empty string means "no such key", which parse_accelerator refuses. A single character stands
// for itself ("S" gives "s", "+" gives "plus"). Longer names go through the table, then the F-key
// rule.
std::string key_name(std::string_view key) {
  if (key.size() == 1) {
    char c = key[0];
    if (c >= 'A' && c <= 'Z') return std::string(1, static_cast<char>(c - 'A' + 'a'));
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return std::string(key);
    if (c == '+') return "plus";
    if (c == '-') return "minus";
    if (c == '=') return "equal";
    if (c == ',') return "comma";
    if (c == '.') return "period";
    if (c == '/') return "slash";
    return "";
  }
  std::string k = lower(key);
  for (const auto& [text, gdk] : kKeyNames)
    if (k == text) return std::string(gdk);
  // F1 to F24: "f11" gives n = 11 and "F11"; "f0", "f25" and "fx" give nothing.
  if (k.size() >= 2 && k.size() <= 3 && k[0] == 'f') {
    int n = 0;
    for (char c : k.substr(1)) {
      if (c < '0' || c > '9') return "";
      n = n * 10 + (c - '0');
    }
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
  }
  return "";
}

}  // namespace

platform::Result<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator accel;
  auto bad = [&] { return platform::fail("invalid accelerator \"" + std::string(text) + "\""); };
  std::string_view rest = text;
  while (true) {
    // With "Ctrl++", the '+' at index 4 ends "Ctrl". The remaining "+" has no later '+', so it
    // becomes the key "plus".
    auto plus = rest.find('+', 1);  // a leading "+" is the key itself
    if (plus == std::string_view::npos) break;
    if (!apply_modifier(rest.substr(0, plus), accel)) return bad();
    rest.remove_prefix(plus + 1);
  }
  // "Ctrl+" and empty text leave an empty key, which fails here.
  accel.key = key_name(rest);
  if (accel.key.empty()) return bad();
  return accel;
}

}  // namespace shell::gtk
