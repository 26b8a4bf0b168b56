/*
 * Builds the build facts from the compiled version constants and the build commit, and serialises
 * them as a three-key JSON object.
 */
#include "context/build_info.h"

#include "context/compiled.h"

namespace context {

BuildInfo BuildInfo::current() {
  return BuildInfo{std::string(kAppVersion), std::string(kFormatVersion), build_commit()};
}

shell::Json BuildInfo::to_json() const {
  shell::Json j = shell::Json::object();
  j["appVersion"] = app_version;
  j["formatVersion"] = format_version;
  j["commit"] = commit;
  return j;
}

}  // namespace context
