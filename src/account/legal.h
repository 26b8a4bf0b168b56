// Which versions of the legal texts the person has seen on this computer, as kept in
// "account.json" (`legal_seen`).
#pragma once

#include <optional>
#include <string>

#include "platform/json_reader.h"

namespace account::legal {

struct SeenVersion {
  std::string version;
  std::optional<std::string> published_at;  // written as null when none
  bool operator==(const SeenVersion&) const = default;
};

struct LegalSeen {
  std::optional<SeenVersion> terms;
  std::optional<SeenVersion> privacy;
  bool accept_next = false;  // a sign-in happened while no texts were known
  bool operator==(const LegalSeen&) const = default;
};

// Reading rules of "account.json" (defined in store.cpp, beside the file they belong to).
const platform::json::Record<SeenVersion>& json_record(platform::json::Tag<SeenVersion>);
const platform::json::Record<LegalSeen>& json_record(platform::json::Tag<LegalSeen>);

}  // namespace account::legal
