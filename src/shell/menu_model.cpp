/*
 * Builds MenuItem values of each kind through named constructors that set only the fields that
 * kind uses and leave the rest at their defaults. A check item is built as a normal item with no
 * accelerator, then its kind is switched and its mark set. A platform item carries only which
 * predefined item it is and an optional label.
 */
#include "shell/menu_model.h"

namespace shell {

MenuItem MenuItem::normal(std::string id, std::string label, std::string accel, bool enabled) {
  MenuItem m;
  m.kind = Kind::Normal;
  m.id = std::move(id);
  m.label = std::move(label);
  m.accelerator = std::move(accel);
  m.enabled = enabled;
  return m;
}

MenuItem MenuItem::check(std::string id, std::string label, bool checked, bool enabled) {
  MenuItem m = normal(std::move(id), std::move(label), "", enabled);
  m.kind = Kind::Check;
  m.checked = checked;
  return m;
}

MenuItem MenuItem::separator() {
  MenuItem m;
  m.kind = Kind::Separator;
  return m;
}

MenuItem MenuItem::submenu(std::string label, std::vector<MenuItem> children, std::string id) {
  MenuItem m;
  m.kind = Kind::Submenu;
  m.id = std::move(id);
  m.label = std::move(label);
  m.children = std::move(children);
  return m;
}

MenuItem MenuItem::platform(PredefinedItem which, std::string label) {
  MenuItem m;
  m.kind = Kind::Predefined;
  m.predefined = which;
  m.label = std::move(label);
  return m;
}

}  // namespace shell
