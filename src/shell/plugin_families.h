// The core command families of the shell, one plug-in each; `core_plugins()` (shell/plugins.h)
// puts them together. Argument shapes are documented in shell/plugins.h.
#pragma once

#include <string>

#include "shell/app.h"

namespace shell {

Plugin event_plugin();
Plugin path_plugin();
Plugin window_plugin();
Plugin webview_plugin();
Plugin app_info_plugin();
// A granted family that this shell does not carry: every call answers
// "Command plugin:<family>|<command> not supported by this shell".
Plugin unsupported_plugin(std::string family);

}  // namespace shell
