// What travels between the program and the account service: the request records the program
// writes, the answer records it reads, and the service's error object.
//
// Request bodies are compact JSON with members in a fixed order:
//   std::string body = account::wire::to_text(account::wire::LoginRequest{email, password,
//       account::wire::Installation::this_machine(installation_id, "0.13.0")});
// Answers are read with the program's exact failure texts (platform/json_reader.h):
//   auto me = platform::json::read_text<account::wire::MeResponse>(body);
// `MeResponse` and `LegalResponse` are also written on to the page (`to_json`), with the
// members in their table order.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_reader.h"

namespace account::wire {

using OrderedJson = nlohmann::ordered_json;

// ---- requests ----

struct Installation {
  std::string id;
  std::string os;
  std::string arch;
  std::string app_version;

  // This computer: "macos" and "aarch64" are the constants the service knows the program by.
  static Installation this_machine(std::string installation_id, std::string version);
};

struct LoginRequest {
  std::string email;
  std::string password;
  Installation installation;
};

struct MarketingConsent {
  std::string text_version;
};

struct SignupRequest {
  std::string email;
  std::string password;
  std::string terms_version;
  std::optional<MarketingConsent> marketing;  // left out when none
  Installation installation;
};

struct RefreshRequest {
  std::string refresh_token;  // "grant" is always "refresh"
  Installation installation;
};

struct SignoutRequest {
  std::string refresh_token;
  bool everywhere = false;
};

struct CodeRequest {
  std::string code;
};

struct EmailRequest {
  std::string email;
};

struct ResetRequest {
  std::string email;
  std::string code;
  std::string new_password;
};

struct ChangeEmailRequest {
  std::string new_email;
  std::string password;
};

struct DeleteAccountRequest {
  std::string password;
};

struct NewsletterRequest {
  bool marketing = false;
  std::optional<std::string> text_version;  // left out when none
};

OrderedJson to_json(const Installation& r);
OrderedJson to_json(const LoginRequest& r);
OrderedJson to_json(const MarketingConsent& r);
OrderedJson to_json(const SignupRequest& r);
OrderedJson to_json(const RefreshRequest& r);
OrderedJson to_json(const SignoutRequest& r);
OrderedJson to_json(const CodeRequest& r);
OrderedJson to_json(const EmailRequest& r);
OrderedJson to_json(const ResetRequest& r);
OrderedJson to_json(const ChangeEmailRequest& r);
OrderedJson to_json(const DeleteAccountRequest& r);
OrderedJson to_json(const NewsletterRequest& r);

// ---- answers ----

struct ApiError {
  std::string error;
  std::string message;
  std::optional<std::uint64_t> retry_after;
};

struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_in = 0;
  std::optional<std::string> email_verify_by;
};

struct EmailVerified {
  bool email_verified = false;
};

struct InstallationSeen {
  std::string id;
  std::string os;
  std::string arch;
  std::string app_version;
  std::string last_seen_at;
};

struct MeResponse {
  std::string id;
  std::string email;
  bool email_verified = false;
  std::optional<std::string> email_verify_by;  // written as null when none
  std::string marketing;                       // "on", "pending", "off", passed through
  std::vector<InstallationSeen> installations;
};

struct LegalDocument {
  std::string version;
  std::string url;
  std::optional<std::string> published_at;  // left out when none
};

struct NewsletterText {
  std::string version;
  std::string text;
};

struct LegalResponse {
  LegalDocument terms;
  LegalDocument privacy;
  NewsletterText newsletter;
};

// Writers of the answers that go on to the page (and to test services).
OrderedJson to_json(const ApiError& r);
OrderedJson to_json(const TokenResponse& r);
OrderedJson to_json(const EmailVerified& r);
OrderedJson to_json(const InstallationSeen& r);
OrderedJson to_json(const MeResponse& r);
OrderedJson to_json(const LegalDocument& r);
OrderedJson to_json(const NewsletterText& r);
OrderedJson to_json(const LegalResponse& r);

// Readers (found by platform::json through these declarations).
const platform::json::Record<ApiError>& json_record(platform::json::Tag<ApiError>);
const platform::json::Record<TokenResponse>& json_record(platform::json::Tag<TokenResponse>);
const platform::json::Record<EmailVerified>& json_record(platform::json::Tag<EmailVerified>);
const platform::json::Record<InstallationSeen>& json_record(platform::json::Tag<InstallationSeen>);
const platform::json::Record<MeResponse>& json_record(platform::json::Tag<MeResponse>);
const platform::json::Record<LegalDocument>& json_record(platform::json::Tag<LegalDocument>);
const platform::json::Record<NewsletterText>& json_record(platform::json::Tag<NewsletterText>);
const platform::json::Record<LegalResponse>& json_record(platform::json::Tag<LegalResponse>);

// Compact JSON text: no white space, non-ASCII characters as UTF-8.
std::string compact(const OrderedJson& value);

template <class Record>
std::string to_text(const Record& r) {
  return compact(to_json(r));
}

}  // namespace account::wire
