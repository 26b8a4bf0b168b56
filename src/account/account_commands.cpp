/*
 * Runs the page's account commands against the account service and keeps the local session in
 * step. Each `account_*` row reads its named arguments from `Args`, finds the app's
 * `AccountService` and calls a typed body of the same purpose. A typed body gets the platform
 * client first, then an access token where the route needs one, sends one request through
 * `exchange`, decodes the answer and applies it to the service. Bodies that change local state
 * call `publish` before returning the service snapshot as JSON. A failing step ends the command
 * with its `CommandError`.
 */
#include "account/account_commands.h"

#include <cstdio>

#include "docs_window.h"
#include "platform/url.h"
#include "platform/white_space.h"

namespace account {
namespace {

using client::ClientError;
using client::Method;
using platform::fail;
using shell::Answer;
using shell::Args;
using shell::Json;

std::string trimmed(std::string_view text) { return std::string(platform::trim_white_space(text)); }

// One request; the answer's body, or the page's error for any failure.
platform::Result<std::string, CommandError> exchange(const client::PlatformClient& api, Method method,
                                                     std::string_view path, std::optional<std::string> body,
                                                     std::optional<std::string> bearer) {
  // Any client failure, whether transport, status or service error, is turned into the page's
  // error here, so callers only ever see a `CommandError`.
  auto answer = api.send_request(method, path, std::move(body), std::move(bearer));
  if (!answer) return fail(CommandError::from(answer.error()));
  return std::move(answer).value();
}

// A body that does not decode as `T` becomes the page's error rather than a partly filled record.
template <class T>
platform::Result<T, CommandError> decoded(std::string_view body) {
  auto record = client::decode<T>(body);
  if (!record) return fail(CommandError::from(record.error()));
  return std::move(record).value();
}

// Only tells `note_sign_in` whether the account is new; both values take the same steps otherwise.
enum class Acceptance { SignIn, SignUp };

// The steps after a sign-in or sign-up was granted.
CommandResult start_session(AccountService& service, std::string_view body, std::string email, Acceptance acceptance) {
  // The order matters: the tokens make the session, the sign-in is noted for that session, and
  // `publish` runs before the legal fetch is started. The fetch gets a shared pointer to the
  // service, not the reference.
  auto tokens = TRY(decoded<wire::TokenResponse>(body));
  SessionId session = TRY(service.apply_tokens(tokens, std::move(email)));
  service.note_sign_in(acceptance == Acceptance::SignUp, session);
  service.publish();
  fetch_legal_later(service.shared_from_this());
  return service.snapshot().to_json();
}

// The steps after an answer that carries the account (`MeResponse`), read for `session`.
CommandResult take_account(AccountService& service, std::string_view body, SessionId session) {
  // The account is stored against the session it was read for, not whichever session is current
  // when the answer arrives.
  auto account = TRY(decoded<wire::MeResponse>(body));
  service.remember_me(account, session);
  return wire::to_json(account);
}

// Accepts digits, a to f in either case, and '-'. "3F2a-00" passes and "../x" stops at '.'. An
// empty id never enters the loop and returns true.
bool is_installation_id(std::string_view id) {
  for (char c : id) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

// For example, unsaved_changes("signing out") gives "Save or close the scene before signing out."
CommandError unsaved_changes(std::string_view action) {
  return CommandError::make("unsaved_changes", "Save or close the scene before " + std::string(action) + ".");
}

// The app must hold an `AccountService` state, since the pointer is dereferenced without a check.
AccountService& service_of(shell::App& app) { return *app.state<AccountService>(); }

}  // namespace

// An unknown kind such as "x" fails as "no_legal" with the message "No such text: x".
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
  // Only a parse failure of the stored address is reported, with the parser's own message.
  auto url = platform::parse_url(address);
  if (!url) return fail(CommandError::make("no_legal", "Not a web address: " + url.error().message));
  // Only http, https and mailto open; the text counts as seen either way.
  docs_window::open_external(url->text);
  // This is marked only after the open call has been made. If marking fails, the window may
  // already be open.
  TRY(service.mark_legal_seen(kind));
  service.publish();
  return service.snapshot().to_json();
}

CommandResult sign_in(AccountService& service, std::string_view email, const std::string& password) {
  // No platform client means the command fails before any argument is used.
  const auto* api = TRY(service.platform());
  std::string address = trimmed(email);
  // Each sign-in sends this installation's identity with the credentials.
  wire::LoginRequest request{address, password, service.installation()};
  std::string body = TRY(exchange(*api, Method::Post, "/v1/auth/login", wire::to_text(request), std::nullopt));
  return start_session(service, body, std::move(address), Acceptance::SignIn);
}

CommandResult sign_up(AccountService& service, std::string_view email, const std::string& password,
                      const std::string& terms_version, const std::optional<std::string>& newsletter_version) {
  const auto* api = TRY(service.platform());
  std::string address = trimmed(email);
  std::optional<wire::MarketingConsent> marketing;
  // Newsletter consent goes in the request only when the page names a version; otherwise the field
  // stays empty.
  if (newsletter_version) marketing = wire::MarketingConsent{*newsletter_version};
  wire::SignupRequest request{address, password, terms_version, std::move(marketing), service.installation()};
  std::string body = TRY(exchange(*api, Method::Post, "/v1/auth/signup", wire::to_text(request), std::nullopt));
  return start_session(service, body, std::move(address), Acceptance::SignUp);
}

CommandResult verify_email(AccountService& service, std::string_view code) {
  const auto* api = TRY(service.platform());
  Bearer bearer = TRY(service.access_token());
  wire::CodeRequest request{trimmed(code)};
  std::string body = TRY(exchange(*api, Method::Post, "/v1/auth/email/verify", wire::to_text(request), bearer.token));
  // The decoded record is only checked for its shape and then dropped. The session is renewed so
  // the snapshot shows the new verified state.
  TRY(decoded<wire::EmailVerified>(body));
  renew_session(service);
  return service.snapshot().to_json();
}

CommandResult resend_code(AccountService& service) {
  const auto* api = TRY(service.platform());
  Bearer bearer = TRY(service.access_token());
  // The route takes an empty JSON object as its body. On success the page gets null, not a
  // snapshot.
  TRY(exchange(*api, Method::Post, "/v1/auth/email/resend", "{}", bearer.token));
  return Json(nullptr);
}

CommandResult sign_out(AccountService& service, const flush::ProjectDirty& dirty, bool everywhere) {
  const auto* api = TRY(service.platform());
  // A dirty project stops the sign-out before any lock is taken or any request is sent.
  if (dirty.load()) return fail(unsaved_changes("signing out"));
  auto held = service.lock_session();
  auto stored = service.stored_session();
  // A token that cannot be read counts as none: the sign-out here goes on regardless.
  if (stored.refresh_token && stored.refresh_token->has_value()) {
    wire::SignoutRequest request{std::move(**stored.refresh_token), everywhere};
    auto sent = exchange(*api, Method::Post, "/v1/auth/signout", wire::to_text(request), std::nullopt);
    // A failed server sign-out is only logged; the local sign-out below still happens.
    if (!sent) std::fprintf(stderr, "kavra-editor: sign-out not reached the server: %s\n", sent.error().error.c_str());
  }
  // A sign-in while the request was under way started a session of its own, which stays.
  service.forget_here(stored.session);
  service.publish();
  return service.snapshot().to_json();
}

CommandResult delete_account(AccountService& service, const flush::ProjectDirty& dirty, const std::string& password) {
  const auto* api = TRY(service.platform());
  // The unsaved-changes check comes after the client lookup and before the token is requested.
  if (dirty.load()) return fail(unsaved_changes("deleting the account"));
  Bearer bearer = TRY(service.access_token());
  wire::DeleteAccountRequest request{password};
  TRY(exchange(*api, Method::Delete, "/v1/me", wire::to_text(request), bearer.token));
  // The lock is taken only once the server has deleted the account, and it stays held until the
  // snapshot is returned.
  auto held = service.lock_session();
  // Only the deleted account's session ends; one signed in to meanwhile stays.
  service.forget_here(bearer.session);
  service.publish();
  return service.snapshot().to_json();
}

CommandResult release_installation(AccountService& service, const std::string& id) {
  const auto* api = TRY(service.platform());
  Bearer bearer = TRY(service.access_token());
  // The id becomes part of the path: nothing but hex digits and dashes may go there.
  if (!is_installation_id(id)) return fail(CommandError::from(ClientError{ClientError::UnexpectedAnswer{"installation id"}}));
  // A DELETE with no body; the answer's text is ignored.
  TRY(exchange(*api, Method::Delete, "/v1/me/installations/" + id, std::nullopt, bearer.token));
  renew_session(service);
  return service.snapshot().to_json();
}

CommandResult me(AccountService& service) {
  const auto* api = TRY(service.platform());
  Bearer bearer = TRY(service.access_token());
  std::string body = TRY(exchange(*api, Method::Get, "/v1/me", std::nullopt, bearer.token));
  return take_account(service, body, bearer.session);
}

CommandResult set_newsletter(AccountService& service, bool on, const std::optional<std::string>& text_version) {
  const auto* api = TRY(service.platform());
  Bearer bearer = TRY(service.access_token());
  // A version is sent only when turning the newsletter on. Turning it off drops any version the
  // page passed.
  wire::NewsletterRequest request{on, on ? text_version : std::nullopt};
  std::string body = TRY(exchange(*api, Method::Patch, "/v1/me", wire::to_text(request), bearer.token));
  return take_account(service, body, bearer.session);
}

CommandResult change_email(AccountService& service, std::string_view new_email, const std::string& password) {
  const auto* api = TRY(service.platform());
  Bearer bearer = TRY(service.access_token());
  wire::ChangeEmailRequest request{trimmed(new_email), password};
  // Asking for the change returns null; the account only changes once `confirm_email_change`
  // succeeds with the code.
  TRY(exchange(*api, Method::Post, "/v1/auth/email/change", wire::to_text(request), bearer.token));
  return Json(nullptr);
}

CommandResult confirm_email_change(AccountService& service, std::string_view code) {
  const auto* api = TRY(service.platform());
  Bearer bearer = TRY(service.access_token());
  wire::CodeRequest request{trimmed(code)};
  std::string body = TRY(exchange(*api, Method::Post, "/v1/auth/email/change/confirm", wire::to_text(request), bearer.token));
  return take_account(service, body, bearer.session);
}

CommandResult forgot_password(AccountService& service, std::string_view email) {
  const auto* api = TRY(service.platform());
  wire::EmailRequest request{trimmed(email)};
  // The password routes run without a bearer, since the user is signed out when they are used.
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
  // This uses the client's own `fetch_legal` rather than `exchange`. The texts are returned
  // whether or not they changed, and `publish` runs only when `take_legal` reports true.
  auto texts = api->fetch_legal();
  if (!texts) return fail(CommandError::from(texts.error()));
  if (service.take_legal(*texts)) service.publish();
  return wire::to_json(*texts);
}

// ---- dispatcher rows -----------------------------------------------------------------------

Answer<Json> account_state(shell::App& app, const Args&) { return service_of(app).snapshot().to_json(); }

// The inner `TRY` fails on a missing or mistyped argument; the outer one turns the body's result
// into the row's `Answer`.
Answer<Json> account_legal_seen(shell::App& app, const Args& args) {
  return TRY(legal_seen(service_of(app), TRY(args.get<std::string>("kind"))));
}

Answer<Json> account_open_legal(shell::App& app, const Args& args) {
  return TRY(open_legal(service_of(app), TRY(args.get<std::string>("kind"))));
}

Answer<Json> account_sign_in(shell::App& app, const Args& args) {
  auto email = TRY(args.get<std::string>("email"));
  auto password = TRY(args.get<std::string>("password"));
  return TRY(sign_in(service_of(app), email, password));
}

Answer<Json> account_sign_up(shell::App& app, const Args& args) {
  auto email = TRY(args.get<std::string>("email"));
  auto password = TRY(args.get<std::string>("password"));
  auto terms = TRY(args.get<std::string>("termsVersion"));
  // "newsletterVersion" may be absent or null without failing the command.
  auto newsletter = TRY(args.get<std::optional<std::string>>("newsletterVersion"));
  return TRY(sign_up(service_of(app), email, password, terms, newsletter));
}

Answer<Json> account_verify_email(shell::App& app, const Args& args) {
  return TRY(verify_email(service_of(app), TRY(args.get<std::string>("code"))));
}

Answer<Json> account_resend_code(shell::App& app, const Args&) { return TRY(resend_code(service_of(app))); }

Answer<Json> account_sign_out(shell::App& app, const Args& args) {
  auto everywhere = TRY(args.get<bool>("everywhere"));
  // The dirty flag is read from the app's own state when the command runs, not captured earlier.
  return TRY(sign_out(service_of(app), *app.state<flush::ProjectDirty>(), everywhere));
}

Answer<Json> account_delete(shell::App& app, const Args& args) {
  auto password = TRY(args.get<std::string>("password"));
  return TRY(delete_account(service_of(app), *app.state<flush::ProjectDirty>(), password));
}

Answer<Json> account_release_installation(shell::App& app, const Args& args) {
  return TRY(release_installation(service_of(app), TRY(args.get<std::string>("id"))));
}

Answer<Json> account_me(shell::App& app, const Args&) { return TRY(me(service_of(app))); }

Answer<Json> account_set_newsletter(shell::App& app, const Args& args) {
  auto on = TRY(args.get<bool>("on"));
  auto version = TRY(args.get<std::optional<std::string>>("textVersion"));
  return TRY(set_newsletter(service_of(app), on, version));
}

Answer<Json> account_change_email(shell::App& app, const Args& args) {
  auto new_email = TRY(args.get<std::string>("newEmail"));
  auto password = TRY(args.get<std::string>("password"));
  return TRY(change_email(service_of(app), new_email, password));
}

Answer<Json> account_confirm_email_change(shell::App& app, const Args& args) {
  return TRY(confirm_email_change(service_of(app), TRY(args.get<std::string>("code"))));
}

Answer<Json> account_forgot_password(shell::App& app, const Args& args) {
  return TRY(forgot_password(service_of(app), TRY(args.get<std::string>("email"))));
}

Answer<Json> account_reset_password(shell::App& app, const Args& args) {
  auto email = TRY(args.get<std::string>("email"));
  auto code = TRY(args.get<std::string>("code"));
  auto new_password = TRY(args.get<std::string>("newPassword"));
  return TRY(reset_password(service_of(app), email, code, new_password));
}

Answer<Json> account_legal(shell::App& app, const Args&) { return TRY(read_legal(service_of(app))); }

}  // namespace account
