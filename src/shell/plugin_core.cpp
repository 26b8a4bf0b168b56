// The core families put together, and the families this shell grants but does not carry.
#include "shell/plugin_families.h"
#include "shell/plugins.h"

namespace shell {

Plugin unsupported_plugin(std::string family) {
  // No commands: the App answers every call of the family with
  // "Command plugin:<family>|<command> not supported by this shell".
  Plugin p;
  p.name = std::move(family);
  return p;
}

Plugin updater_plugin() {
  // The program checks for and installs updates through its own commands; no updater
  // command is granted to a page, so the family carries none.
  Plugin p;
  p.name = "updater";
  return p;
}

std::vector<Plugin> core_plugins() {
  std::vector<Plugin> all;
  all.push_back(event_plugin());
  all.push_back(path_plugin());
  all.push_back(window_plugin());
  all.push_back(webview_plugin());
  all.push_back(app_info_plugin());
  for (const char* family : {"menu", "tray", "image", "resources"}) all.push_back(unsupported_plugin(family));
  return all;
}

}  // namespace shell
