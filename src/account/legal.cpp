/*
 * Maps each of the two legal kinds to its name, its current document and its seen slot. It then
 * decides, from version and publication date, which current texts count as updated. fill_missing
 * and pending_updates both walk kKinds, so terms are always handled before privacy.
 */
#include "account/legal.h"

namespace account::legal {

std::optional<LegalKind> parse_kind(std::string_view text) {
  if (text == "terms") return LegalKind::Terms;
  if (text == "privacy") return LegalKind::Privacy;
  return std::nullopt;
}

std::string_view kind_name(LegalKind kind) { return kind == LegalKind::Terms ? "terms" : "privacy"; }

const wire::LegalDocument& document_of(const wire::LegalResponse& texts, LegalKind kind) {
  return kind == LegalKind::Terms ? texts.terms : texts.privacy;
}

// Returns the slot itself, so callers such as note_sign_in and mark_legal_seen can assign into it.
std::optional<SeenVersion>& seen_of(LegalSeen& seen, LegalKind kind) {
  return kind == LegalKind::Terms ? seen.terms : seen.privacy;
}

const std::optional<SeenVersion>& seen_of(const LegalSeen& seen, LegalKind kind) {
  return kind == LegalKind::Terms ? seen.terms : seen.privacy;
}

SeenVersion seen_version(const wire::LegalDocument& document) {
  return SeenVersion{document.version, document.published_at};
}

SeenVersion default_seen_version() { return SeenVersion{"2026-10", "2026-10-25"}; }

// accept_next is read and cleared before the loop, so it affects this call only, and kinds already
// seen are never overwritten. A true result means something changed that the caller should store,
// which includes a cleared flag even when nothing was added.
bool fill_missing(LegalSeen& seen, const wire::LegalResponse& texts) {
  bool accept = seen.accept_next;
  seen.accept_next = false;
  bool added = false;
  for (LegalKind kind : kKinds) {
    auto& slot = seen_of(seen, kind);
    if (slot) continue;
    slot = accept ? seen_version(document_of(texts, kind)) : default_seen_version();
    added = true;
  }
  return accept || added;
}

// With no seen version the text always counts as updated, and with an equal version it never does.
// Different versions with a date missing on either side count as updated. Otherwise the text
// counts only when the current date is the same as the seen one or later.
bool is_update_pending(const wire::LegalDocument& current, const std::optional<SeenVersion>& seen) {
  if (!seen) return true;
  if (current.version == seen->version) return false;
  if (!current.published_at || !seen->published_at) return true;
  // Dates compare as texts, byte by byte; a prefix is the earlier one.
  return *current.published_at >= *seen->published_at;
}

nlohmann::ordered_json LegalUpdate::to_json() const {
  nlohmann::ordered_json j{{"kind", std::string(kind_name(kind))}, {"version", version}, {"url", url}};
  // The key is left out when the date is unknown, rather than written as null.
  if (published_at) j["published_at"] = *published_at;
  return j;
}

// Gives one entry per pending kind, in kKinds order; the result is empty when nothing counts as
// updated.
std::vector<LegalUpdate> pending_updates(const wire::LegalResponse& texts, const LegalSeen& seen) {
  std::vector<LegalUpdate> updates;
  for (LegalKind kind : kKinds) {
    const auto& current = document_of(texts, kind);
    if (!is_update_pending(current, seen_of(seen, kind))) continue;
    updates.push_back(LegalUpdate{kind, current.version, current.url, current.published_at});
  }
  return updates;
}

}  // namespace account::legal
