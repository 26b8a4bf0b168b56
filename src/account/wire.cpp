/*
 * Turns the account records into JSON and back. Each request and answer type has a `to_json`
 * overload that builds an nlohmann ordered_json, so members come out in the order they are
 * inserted. `compact`, which `to_text` uses, renders that JSON as one line, and optional members
 * are left out unless a writer does otherwise. Each answer type also has a `json_record` that maps
 * JSON names to members for platform::json's reader. The names in each table are the same keys its
 * writer uses.
 */
#include "account/wire.h"

namespace account::wire {

namespace json = platform::json;

// The os and arch are fixed texts, not read from the running system, so every installation built
// here reports these two values wherever it runs.
Installation Installation::this_machine(std::string installation_id, std::string version) {
  return Installation{std::move(installation_id), "macos", "aarch64", std::move(version)};
}

std::string compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// ---- request writers ----

OrderedJson to_json(const Installation& r) {
  // ordered_json keeps insertion order, so the members appear exactly as listed here in every
  // request that embeds an installation.
  return OrderedJson{{"id", r.id}, {"os", r.os}, {"arch", r.arch}, {"app_version", r.app_version}};
}

OrderedJson to_json(const LoginRequest& r) {
  return OrderedJson{{"email", r.email}, {"password", r.password}, {"installation", to_json(r.installation)}};
}

OrderedJson to_json(const MarketingConsent& r) { return OrderedJson{{"text_version", r.text_version}}; }

OrderedJson to_json(const SignupRequest& r) {
  OrderedJson j{{"email", r.email}, {"password", r.password}, {"terms_version", r.terms_version}};
  if (r.marketing) j["marketing"] = to_json(*r.marketing);
  // Assigned after the optional marketing member so that "installation" stays last: email,
  // password, terms_version, marketing (when present), installation.
  j["installation"] = to_json(r.installation);
  return j;
}

OrderedJson to_json(const RefreshRequest& r) {
  // "grant" is a constant written first; only the token and the installation come from the record.
  return OrderedJson{{"grant", "refresh"}, {"refresh_token", r.refresh_token}, {"installation", to_json(r.installation)}};
}

OrderedJson to_json(const SignoutRequest& r) {
  return OrderedJson{{"refresh_token", r.refresh_token}, {"everywhere", r.everywhere}};
}

OrderedJson to_json(const CodeRequest& r) { return OrderedJson{{"code", r.code}}; }
OrderedJson to_json(const EmailRequest& r) { return OrderedJson{{"email", r.email}}; }

OrderedJson to_json(const ResetRequest& r) {
  return OrderedJson{{"email", r.email}, {"code", r.code}, {"new_password", r.new_password}};
}

OrderedJson to_json(const ChangeEmailRequest& r) {
  return OrderedJson{{"new_email", r.new_email}, {"password", r.password}};
}

OrderedJson to_json(const DeleteAccountRequest& r) { return OrderedJson{{"password", r.password}}; }

OrderedJson to_json(const NewsletterRequest& r) {
  OrderedJson j{{"marketing", r.marketing}};
  // Without a text version the body is just {"marketing":true} or {"marketing":false}.
  if (r.text_version) j["text_version"] = *r.text_version;
  return j;
}

// ---- answer writers ----

namespace {
// The other writers leave an absent optional out; this one keeps the member present as JSON null,
// which MeResponse uses for email_verify_by.
OrderedJson or_null(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }
}  // namespace

OrderedJson to_json(const ApiError& r) {
  OrderedJson j{{"error", r.error}, {"message", r.message}};
  if (r.retry_after) j["retry_after"] = *r.retry_after;
  return j;
}

OrderedJson to_json(const TokenResponse& r) {
  OrderedJson j{{"access_token", r.access_token}, {"refresh_token", r.refresh_token}, {"expires_in", r.expires_in}};
  if (r.email_verify_by) j["email_verify_by"] = *r.email_verify_by;
  return j;
}

OrderedJson to_json(const EmailVerified& r) { return OrderedJson{{"email_verified", r.email_verified}}; }

OrderedJson to_json(const InstallationSeen& r) {
  return OrderedJson{{"id", r.id}, {"os", r.os}, {"arch", r.arch}, {"app_version", r.app_version},
                     {"last_seen_at", r.last_seen_at}};
}

OrderedJson to_json(const MeResponse& r) {
  // Started as an explicit array so an account with no installations writes [] instead of the null
  // that a default-constructed json would give.
  OrderedJson installations = OrderedJson::array();
  for (const InstallationSeen& i : r.installations) installations.push_back(to_json(i));
  return OrderedJson{{"id", r.id},
                     {"email", r.email},
                     {"email_verified", r.email_verified},
                     {"email_verify_by", or_null(r.email_verify_by)},
                     {"marketing", r.marketing},
                     {"installations", std::move(installations)}};
}

OrderedJson to_json(const LegalDocument& r) {
  OrderedJson j{{"version", r.version}, {"url", r.url}};
  if (r.published_at) j["published_at"] = *r.published_at;
  return j;
}

OrderedJson to_json(const NewsletterText& r) { return OrderedJson{{"version", r.version}, {"text", r.text}}; }

OrderedJson to_json(const LegalResponse& r) {
  return OrderedJson{{"terms", to_json(r.terms)}, {"privacy", to_json(r.privacy)}, {"newsletter", to_json(r.newsletter)}};
}

// ---- readers ----

const json::Record<ApiError>& json_record(json::Tag<ApiError>) {
  // Built on the first call in a function-local static, whose initialization C++ makes
  // thread-safe, and handed out by reference on every later call; the other tables below follow
  // the same pattern.
  static const json::Record<ApiError> r{"ApiError", {
      json::field("error", &ApiError::error),
      json::field("message", &ApiError::message),
      json::field("retry_after", &ApiError::retry_after),
  }};
  return r;
}

const json::Record<TokenResponse>& json_record(json::Tag<TokenResponse>) {
  static const json::Record<TokenResponse> r{"TokenResponse", {
      json::field("access_token", &TokenResponse::access_token),
      json::field("refresh_token", &TokenResponse::refresh_token),
      json::field("expires_in", &TokenResponse::expires_in),
      json::field("email_verify_by", &TokenResponse::email_verify_by),
  }};
  return r;
}

const json::Record<EmailVerified>& json_record(json::Tag<EmailVerified>) {
  static const json::Record<EmailVerified> r{"EmailVerified", {
      json::field("email_verified", &EmailVerified::email_verified),
  }};
  return r;
}

const json::Record<InstallationSeen>& json_record(json::Tag<InstallationSeen>) {
  static const json::Record<InstallationSeen> r{"InstallationSeen", {
      json::field("id", &InstallationSeen::id),
      json::field("os", &InstallationSeen::os),
      json::field("arch", &InstallationSeen::arch),
      json::field("app_version", &InstallationSeen::app_version),
      json::field("last_seen_at", &InstallationSeen::last_seen_at),
  }};
  return r;
}

const json::Record<MeResponse>& json_record(json::Tag<MeResponse>) {
  static const json::Record<MeResponse> r{"MeResponse", {
      json::field("id", &MeResponse::id),
      json::field("email", &MeResponse::email),
      json::field("email_verified", &MeResponse::email_verified),
      json::field("email_verify_by", &MeResponse::email_verify_by),
      json::field("marketing", &MeResponse::marketing),
      json::field("installations", &MeResponse::installations),
  }};
  return r;
}

const json::Record<LegalDocument>& json_record(json::Tag<LegalDocument>) {
  static const json::Record<LegalDocument> r{"LegalDocument", {
      json::field("version", &LegalDocument::version),
      json::field("url", &LegalDocument::url),
      json::field("published_at", &LegalDocument::published_at),
  }};
  return r;
}

const json::Record<NewsletterText>& json_record(json::Tag<NewsletterText>) {
  static const json::Record<NewsletterText> r{"NewsletterText", {
      json::field("version", &NewsletterText::version),
      json::field("text", &NewsletterText::text),
  }};
  return r;
}

const json::Record<LegalResponse>& json_record(json::Tag<LegalResponse>) {
  static const json::Record<LegalResponse> r{"LegalResponse", {
      json::field("terms", &LegalResponse::terms),
      json::field("privacy", &LegalResponse::privacy),
      json::field("newsletter", &LegalResponse::newsletter),
  }};
  return r;
}

}  // namespace account::wire
