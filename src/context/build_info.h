// The build facts: the application version, the project format version and the commit the
// program was built from. The dispatcher answers them to the page; the About panel and the
// crash reports show them; the account service names the version in its installation record.
//
//   auto info = context::BuildInfo::current();   // {"0.13.0", "0.72.0", "<40 hex digits>"}
#pragma once

#include <string>
#include <string_view>

#include "shell/ipc.h"

namespace context {

inline constexpr std::string_view kAppVersion = "0.13.0";
inline constexpr std::string_view kFormatVersion = "0.72.0";

// Serialised as {appVersion, formatVersion, commit} in that order.
struct BuildInfo {
  std::string app_version;
  std::string format_version;
  std::string commit;  // 40 lower-case hex digits, fixed when the program was built

  static BuildInfo current();
  shell::Json to_json() const;
};

}  // namespace context
