// The permission tables for the shell's own commands ("plugin:family|command").
//
// A shell command runs only when a grant names it for the calling window and the call comes
// from the application's own pages. The program's own commands have no entries and need none.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct Grant {
  std::vector<std::string> windows;  // window labels ("main")
  bool local_only = true;            // the application's own pages only
};

struct Acl {
  std::map<std::string, Grant, std::less<>> grants;  // "plugin:window|set_title" -> grant

  bool allows(std::string_view command, std::string_view window_label, bool local_page) const;
};

}  // namespace shell
