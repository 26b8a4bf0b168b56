/*
 * Turns the service's session state into the page's view of the account, and that view into JSON
 * that leaves out unknown or empty members.
 */
#include "account/state.h"

namespace account::state {

nlohmann::ordered_json AccountSnapshot::to_json() const {
  nlohmann::ordered_json j{{"enabled", enabled}};
  if (email) j["email"] = *email;
  if (installation_id) j["installation_id"] = *installation_id;
  if (!legal_updates.empty()) {
    auto& list = j["legal_updates"] = nlohmann::ordered_json::array();
    for (const auto& u : legal_updates) list.push_back(u.to_json());
  }
  return j;
}

AccountSnapshot snapshot_of(const SessionState& state) {
  AccountSnapshot s{true, state.file.email, state.file.installation_id, {}};
  // Legal updates appear only while signed in with texts known; otherwise the list stays empty and
  // to_json omits it.
  if (state.legal && state.signed_in) s.legal_updates = legal::pending_updates(*state.legal, state.file.legal_seen);
  return s;
}

}  // namespace account::state
