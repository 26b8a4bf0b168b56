/*
 * Allows a command only when a grant exists for it, the page condition holds, and the calling
 * window's label is listed.
 */
#include "shell/acl.h"

#include <algorithm>

namespace shell {

bool Acl::allows(std::string_view command, std::string_view window_label, bool local_page) const {
  auto it = grants.find(command);
  if (it == grants.end()) return false;
  const Grant& g = it->second;
  if (g.local_only && !local_page) return false;
  return std::find(g.windows.begin(), g.windows.end(), window_label) != g.windows.end();
}

}  // namespace shell
