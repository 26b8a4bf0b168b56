// The legal texts on this computer: which version of the terms and of the privacy text the
// person has seen (kept in "account.json" as `legal_seen`), and which current texts count as
// updated and must be brought to the person's attention.
//
//   account::legal::LegalSeen seen = file.legal_seen;
//   bool changed = account::legal::fill_missing(seen, texts);      // after each read of the texts
//   auto updates = account::legal::pending_updates(texts, seen);  // for the snapshot
//
// Plain functions over plain records; the service calls them under its state lock.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/wire.h"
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

enum class LegalKind { Terms, Privacy };

// Every kind, in the order they are always handled.
inline constexpr std::array kKinds = {LegalKind::Terms, LegalKind::Privacy};

// "terms" or "privacy", exactly; anything else is none.
std::optional<LegalKind> parse_kind(std::string_view text);
std::string_view kind_name(LegalKind kind);

const wire::LegalDocument& document_of(const wire::LegalResponse& texts, LegalKind kind);
std::optional<SeenVersion>& seen_of(LegalSeen& seen, LegalKind kind);
const std::optional<SeenVersion>& seen_of(const LegalSeen& seen, LegalKind kind);

// The seen version a document stands for (its address is not kept).
SeenVersion seen_version(const wire::LegalDocument& document);

// What counts as seen for a kind that never had a seen version: "2026-10" of "2026-10-25".
SeenVersion default_seen_version();

// Gives every kind without a seen version one: the current text's when `accept_next` was set,
// else the built-in default. Clears `accept_next`. True when it was set or a version was added.
bool fill_missing(LegalSeen& seen, const wire::LegalResponse& texts);

// Whether the current text counts as updated against what was seen.
bool is_update_pending(const wire::LegalDocument& current, const std::optional<SeenVersion>& seen);

// One text that counts as updated: {"kind", "version", "url", "published_at" when known}.
struct LegalUpdate {
  LegalKind kind = LegalKind::Terms;
  std::string version;
  std::string url;
  std::optional<std::string> published_at;
  nlohmann::ordered_json to_json() const;
  bool operator==(const LegalUpdate&) const = default;
};

// The updated texts, terms first.
std::vector<LegalUpdate> pending_updates(const wire::LegalResponse& texts, const LegalSeen& seen);

}  // namespace account::legal
