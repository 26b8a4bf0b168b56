#include "account/account_commands.h"

#include <cstdio>

#include "commands.h"
#include "docs_window.h"
#include "platform/url.h"
#include "platform/white_space.h"

namespace account {
namespace {

using client::ClientError;
using client::Method;
using platform::fail;
using shell::Json;

std::string trimmed(std::string_view text) { return std::string(platform::trim_white_space(text)); }

// One request; the answer's body, or the page's error for any failure.
platform::Result<std::string, CommandError> exchange(const client::PlatformClient& api, Method method,
                                                     std::string_view path, std::optional<std::string> body,
                                                     std::optional<std::string> bearer) {
  auto answer = api.send_request(method, path, std::move(body), std::move(bearer));
  if (!answer) return fail(CommandError::from(answer.error()));
  return std::move(answer).value();
}

template <class T>
platform::Result<T, CommandError> decoded(std::string_view body) {
  auto record = client::decode<T>(body);
  if (!record) return fail(CommandError::from(record.error()));
  return std::move(record).value();
}

enum class Acceptance { SignIn, SignUp };

// The steps after a sign-in or sign-up was granted.
CommandResult start_session(AccountService& service, std::string_view body, std::string email, Acceptance acceptance) {
  auto tokens = TRY(decoded<wire::TokenResponse>(body));
  TRY(service.apply_tokens(tokens, std::move(email)));
  service.note_sign_in(acceptance == Acceptance::SignUp);
  service.publish();
  fetch_legal_later(service.shared_from_this());
  return service.snapshot().to_json();
}

// The steps after an answer that carries the account (`MeResponse`).
CommandResult take_account(AccountService& service, std::string_view body) {
  auto account = TRY(decoded<wire::MeResponse>(body));
  service.remember_me(account);
  return wire::to_json(account);
}

bool is_installation_id(std::string_view id) {
  for (char c : id) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

CommandError unsaved_changes(std::string_view action) {
  return CommandError::make("unsaved_changes", "Save or close the scene before " + std::string(action) + ".");
}

// ---- answering the page ----

void answer(shell::Invoke& call, CommandResult result) {
  if (result) return call.responder.resolve(std::move(result).value());
  call.responder.reject_json(result.error().to_json());
}

// The first argument that could not be read, in the order given.
template <class... Reads>
std::optional<std::string> first_failure(const Reads&... reads) {
  std::optional<std::string> bad;
  ((bad || reads.ok() ? void() : void(bad = reads.error().message)), ...);
  return bad;
}

AccountService& service_of(shell::App& app) { return *app.state<AccountService>(); }

}  // namespace

platform::Result<legal::LegalKind, CommandError> parse_legal_kind_arg(std::string_view text) {
  if (auto kind = legal::parse_kind(text)) return *kind;
  return fail(CommandError::make("no_legal", "No such text: " + std::string(text)));
}

// ---- typed bodies ----------------------------------------------------------------------------

CommandResult legal_seen(AccountService& service, std::string_view kind_text) {
  auto kind = TRY(parse_legal_kind_arg(kind_text));
  TRY(service.mark_legal_seen(kind));
  service.publish();
  return service.snapshot().to_json();
}

CommandResult open_legal(AccountService& service, std::string_view kind_text) {
  auto kind = TRY(parse_legal_kind_arg(kind_text));
  std::string address = TRY(service.legal_address(kind));
  auto url = platform::parse_url(address);
  if (!url) return fail(CommandError::make("no_legal", "Not a web address: " + url.error().message));
  // Only http, https and mailto open; the text counts as seen either way.
  docs_window::open_external(url->text);
  TRY(service.mark_legal_seen(kind));
  service.publish();
  return service.snapshot().to_json();
}

CommandResult sign_in(AccountService& service, std::string_view email, const std::string& password) {
  const auto* api = TRY(service.platform());
  std::string address = trimmed(email);
  wire::LoginRequest request{address, password, service.installation()};
  std::string body = TRY(exchange(*api, Method::Post, "/v1/auth/login", wire::to_text(request), std::nullopt));
  return start_session(service, body, std::move(address), Acceptance::SignIn);
}

CommandResult sign_up(AccountService& service, std::string_view email, const std::string& password,
                      const std::string& terms_version, const std::optional<std::string>& newsletter_version) {
  const auto* api = TRY(service.platform());
  std::string address = trimmed(email);
  std::optional<wire::MarketingConsent> marketing;
  if (newsletter_version) marketing = wire::MarketingConsent{*newsletter_version};
  wire::SignupRequest request{address, password, terms_version, std::move(marketing), service.installation()};
  std::string body = TRY(exchange(*api, Method::Post, "/v1/auth/signup", wire::to_text(request), std::nullopt));
  return start_session(service, body, std::move(address), Acceptance::SignUp);
}

CommandResult verify_email(AccountService& service, std::string_view code) {
  const auto* api = TRY(service.platform());
  std::string token = TRY(service.access_token());
  wire::CodeRequest request{trimmed(code)};
  std::string body = TRY(exchange(*api, Method::Post, "/v1/auth/email/verify", wire::to_text(request), token));
  TRY(decoded<wire::EmailVerified>(body));
  renew_session(service);
  return service.snapshot().to_json();
}

CommandResult resend_code(AccountService& service) {
  const auto* api = TRY(service.platform());
  std::string token = TRY(service.access_token());
  TRY(exchange(*api, Method::Post, "/v1/auth/email/resend", "{}", token));
  return Json(nullptr);
}

CommandResult sign_out(AccountService& service, const flush::ProjectDirty& dirty, bool everywhere) {
  const auto* api = TRY(service.platform());
  if (dirty.load()) return fail(unsaved_changes("signing out"));
  auto session = service.lock_session();
  // A token that cannot be read counts as none: the sign-out here goes on regardless.
  auto stored = service.secrets().refresh_token();
  if (stored && stored->has_value()) {
    wire::SignoutRequest request{std::move(**stored), everywhere};
    auto sent = exchange(*api, Method::Post, "/v1/auth/signout", wire::to_text(request), std::nullopt);
    if (!sent) std::fprintf(stderr, "kavra-editor: sign-out not reached the server: %s\n", sent.error().error.c_str());
  }
  service.forget_here();
  service.publish();
  return service.snapshot().to_json();
}

CommandResult delete_account(AccountService& service, const flush::ProjectDirty& dirty, const std::string& password) {
  const auto* api = TRY(service.platform());
  if (dirty.load()) return fail(unsaved_changes("deleting the account"));
  std::string token = TRY(service.access_token());
  wire::DeleteAccountRequest request{password};
  TRY(exchange(*api, Method::Delete, "/v1/me", wire::to_text(request), token));
  auto session = service.lock_session();
  service.forget_here();
  service.publish();
  return service.snapshot().to_json();
}

CommandResult release_installation(AccountService& service, const std::string& id) {
  const auto* api = TRY(service.platform());
  std::string token = TRY(service.access_token());
  // The id becomes part of the path: nothing but hex digits and dashes may go there.
  if (!is_installation_id(id)) return fail(CommandError::from(ClientError{ClientError::UnexpectedAnswer{"installation id"}}));
  TRY(exchange(*api, Method::Delete, "/v1/me/installations/" + id, std::nullopt, token));
  renew_session(service);
  return service.snapshot().to_json();
}

CommandResult me(AccountService& service) {
  const auto* api = TRY(service.platform());
  std::string token = TRY(service.access_token());
  std::string body = TRY(exchange(*api, Method::Get, "/v1/me", std::nullopt, token));
  return take_account(service, body);
}

CommandResult set_newsletter(AccountService& service, bool on, const std::optional<std::string>& text_version) {
  const auto* api = TRY(service.platform());
  std::string token = TRY(service.access_token());
  wire::NewsletterRequest request{on, on ? text_version : std::nullopt};
  std::string body = TRY(exchange(*api, Method::Patch, "/v1/me", wire::to_text(request), token));
  return take_account(service, body);
}

CommandResult change_email(AccountService& service, std::string_view new_email, const std::string& password) {
  const auto* api = TRY(service.platform());
  std::string token = TRY(service.access_token());
  wire::ChangeEmailRequest request{trimmed(new_email), password};
  TRY(exchange(*api, Method::Post, "/v1/auth/email/change", wire::to_text(request), token));
  return Json(nullptr);
}

CommandResult confirm_email_change(AccountService& service, std::string_view code) {
  const auto* api = TRY(service.platform());
  std::string token = TRY(service.access_token());
  wire::CodeRequest request{trimmed(code)};
  std::string body = TRY(exchange(*api, Method::Post, "/v1/auth/email/change/confirm", wire::to_text(request), token));
  return take_account(service, body);
}

CommandResult forgot_password(AccountService& service, std::string_view email) {
  const auto* api = TRY(service.platform());
  wire::EmailRequest request{trimmed(email)};
  TRY(exchange(*api, Method::Post, "/v1/auth/password/forgot", wire::to_text(request), std::nullopt));
  return Json(nullptr);
}

CommandResult reset_password(AccountService& service, std::string_view email, std::string_view code,
                             const std::string& new_password) {
  const auto* api = TRY(service.platform());
  wire::ResetRequest request{trimmed(email), trimmed(code), new_password};
  TRY(exchange(*api, Method::Post, "/v1/auth/password/reset", wire::to_text(request), std::nullopt));
  return Json(nullptr);
}

CommandResult read_legal(AccountService& service) {
  const auto* api = TRY(service.platform());
  auto texts = api->fetch_legal();
  if (!texts) return fail(CommandError::from(texts.error()));
  if (service.take_legal(*texts)) service.publish();
  return wire::to_json(*texts);
}

// ---- dispatcher rows -----------------------------------------------------------------------

void account_state(shell::App& app, shell::Invoke& call) { call.responder.resolve(service_of(app).snapshot().to_json()); }

void account_legal_seen(shell::App& app, shell::Invoke& call) {
  ::commands::Args args(call);
  auto kind = args.text("kind");
  if (!kind) return call.responder.reject(kind.error().message);
  answer(call, legal_seen(service_of(app), *kind));
}

void account_open_legal(shell::App& app, shell::Invoke& call) {
  ::commands::Args args(call);
  auto kind = args.text("kind");
  if (!kind) return call.responder.reject(kind.error().message);
  answer(call, open_legal(service_of(app), *kind));
}

void account_sign_in(shell::App& app, shell::Invoke& call) {
  ::commands::Args args(call);
  auto email = args.text("email");
  auto password = args.text("password");
  if (auto bad = first_failure(email, password)) return call.responder.reject(*bad);
  answer(call, sign_in(service_of(app), *email, *password));
}

void account_sign_up(shell::App& app, shell::Invoke& call) {
  ::commands::Args args(call);
  auto email = args.text("email");
  auto password = args.text("password");
  auto terms = args.text("termsVersion");
  auto newsletter = args.optional_text("newsletterVersion");
  if (auto bad = first_failure(email, password, terms, newsletter)) return call.responder.reject(*bad);
  answer(call, sign_up(service_of(app), *email, *password, *terms, *newsletter));
}

void account_verify_email(shell::App& app, shell::Invoke& call) {
  ::commands::Args args(call);
  auto code = args.text("code");
  if (!code) return call.responder.reject(code.error().message);
  answer(call, verify_email(service_of(app), *code));
}

void account_resend_code(shell::App& app, shell::Invoke& call) { answer(call, resend_code(service_of(app))); }

void account_sign_out(shell::App& app, shell::Invoke& call) {
  ::commands::Args args(call);
  auto everywhere = args.boolean("everywhere");
  if (!everywhere) return call.responder.reject(everywhere.error().message);
  answer(call, sign_out(service_of(app), *app.state<flush::ProjectDirty>(), *everywhere));
}

void account_delete(shell::App& app, shell::Invoke& call) {
  ::commands::Args args(call);
  auto password = args.text("password");
  if (!password) return call.responder.reject(password.error().message);
  answer(call, delete_account(service_of(app), *app.state<flush::ProjectDirty>(), *password));
}

void account_release_installation(shell::App& app, shell::Invoke& call) {
  ::commands::Args args(call);
  auto id = args.text("id");
  if (!id) return call.responder.reject(id.error().message);
  answer(call, release_installation(service_of(app), *id));
}

void account_me(shell::App& app, shell::Invoke& call) { answer(call, me(service_of(app))); }

void account_set_newsletter(shell::App& app, shell::Invoke& call) {
  ::commands::Args args(call);
  auto on = args.boolean("on");
  auto version = args.optional_text("textVersion");
  if (auto bad = first_failure(on, version)) return call.responder.reject(*bad);
  answer(call, set_newsletter(service_of(app), *on, *version));
}

void account_change_email(shell::App& app, shell::Invoke& call) {
  ::commands::Args args(call);
  auto new_email = args.text("newEmail");
  auto password = args.text("password");
  if (auto bad = first_failure(new_email, password)) return call.responder.reject(*bad);
  answer(call, change_email(service_of(app), *new_email, *password));
}

void account_confirm_email_change(shell::App& app, shell::Invoke& call) {
  ::commands::Args args(call);
  auto code = args.text("code");
  if (!code) return call.responder.reject(code.error().message);
  answer(call, confirm_email_change(service_of(app), *code));
}

void account_forgot_password(shell::App& app, shell::Invoke& call) {
  ::commands::Args args(call);
  auto email = args.text("email");
  if (!email) return call.responder.reject(email.error().message);
  answer(call, forgot_password(service_of(app), *email));
}

void account_reset_password(shell::App& app, shell::Invoke& call) {
  ::commands::Args args(call);
  auto email = args.text("email");
  auto code = args.text("code");
  auto new_password = args.text("newPassword");
  if (auto bad = first_failure(email, code, new_password)) return call.responder.reject(*bad);
  answer(call, reset_password(service_of(app), *email, *code, *new_password));
}

void account_legal(shell::App& app, shell::Invoke& call) { answer(call, read_legal(service_of(app))); }

}  // namespace account
