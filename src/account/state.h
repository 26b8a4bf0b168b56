// The account service's state: the session as this run knows it, and the page's view of it.
//
// `SessionState` lives inside the service under its state lock; `AccountSnapshot` is a copy
// of the parts the page may see, sent as "account://state" and answered by `account_state`:
//   {"enabled": true, "email": "a@b.c", "installation_id": "…", "legal_updates": [...]}
// or {"enabled": false} while accounts are off. It never says whether the person is signed
// in, and never carries a token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/legal.h"
#include "account/store.h"
#include "account/wire.h"

namespace account::state {

// Which session a piece of work was done for. Each sign-in, sign-up and end of the session makes
// a new one; a renewal keeps it. An answer that arrives for a session that is no longer the
// current one is dropped.
using SessionId = std::uint64_t;

struct SessionState {
  store::AccountFile file;
  bool signed_in = false;                     // the person has a session on this computer
  SessionId session = 0;                      // the current one (or the last one, signed out)
  std::optional<std::int64_t> renewed_at_ms;  // last token grant in this run
  std::optional<std::string> access_token;    // never logged, never shown
  std::int64_t access_expires_ms = 0;
  std::optional<wire::LegalResponse> legal;   // the texts last read from the service
};

struct AccountSnapshot {
  bool enabled = false;
  std::optional<std::string> email;
  std::optional<std::string> installation_id;  // present whenever accounts are on
  std::vector<legal::LegalUpdate> legal_updates;

  // Members in this order, each left out when unknown or empty.
  nlohmann::ordered_json to_json() const;
  bool operator==(const AccountSnapshot&) const = default;
};

// The snapshot of a service with accounts on, taken from its state.
AccountSnapshot snapshot_of(const SessionState& state);

}  // namespace account::state

namespace account {
using state::AccountSnapshot;
using state::SessionId;
}  // namespace account
