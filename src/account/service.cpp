/*
 * Runs the account service. start builds it from the build's base address, or the environment's
 * for ".agent" identities, together with the stored file and secret; it gives a service without a
 * client when any step fails. token_mutex_ serialises token grants and session ends, and
 * state_mutex_ guards the in-memory state; where a method holds both, it takes state_mutex_
 * second. Each grant of a new session and each end bumps a session counter, and work begun under
 * an older number drops its result. Background work runs as counted tasks on the shared worker
 * pool, so shutdown can wait for them; the loop renews and reads legal texts on each due tick.
 */
#include "account/service.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "context/build_info.h"
#include "platform/url.h"
#include "platform/utf8_validation.h"
#include "platform/white_space.h"
#include "telemetry.h"

#ifndef KAVRA_PLATFORM_BASE
#error "KAVRA_PLATFORM_BASE is set by the build (cmake/KavraPlatformBase.cmake)"
#endif

namespace account {
namespace {

using client::Method;
using platform::fail;

// The page receives the snapshot under this event name through publish.
constexpr std::string_view kStateEvent = "account://state";
// Access tokens count as expired 30 s early, so a token in its last 30 s is never handed out.
constexpr std::int64_t kTokenMarginMs = 30'000;

CommandError not_signed_in() { return CommandError::make("not_signed_in", "Not signed in."); }

CommandError no_texts_yet() {
  return CommandError::make("no_legal", "The editor has not read the texts from Kavra yet.");
}

// Matches only an Api error with this status; transport failures and 5xx answers never match.
bool refused_with(const client::ClientError& e, std::uint16_t status) {
  const auto* api = std::get_if<client::ClientError::Api>(&e.value);
  return api && api->status == status;
}

// Clamps instead of overflowing: max − 10 plus 20 gives max, and min + 10 plus −20 gives min.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  using Limit = std::numeric_limits<std::int64_t>;
  if (b > 0 && a > Limit::max() - b) return Limit::max();
  if (b < 0 && a < Limit::min() - b) return Limit::min();
  return a + b;
}

// Seconds become milliseconds only after a check that the product fits. An expires_in above
// max/1000 gives max, so a huge lifetime never wraps to a past time.
std::int64_t expiry_of(std::int64_t granted_at, std::int64_t expires_in_s) {
  using Limit = std::numeric_limits<std::int64_t>;
  if (expires_in_s > Limit::max() / 1000) return Limit::max();
  if (expires_in_s < Limit::min() / 1000) return Limit::min();
  return saturating_add(granted_at, expires_in_s * 1000);
}

}  // namespace

// The detailed failure goes only to telemetry; the page gets a general message.
CommandError CommandError::storage(std::string_view failure) {
  telemetry::report_error("account storage: " + std::string(failure));
  return CommandError::make("storage", "The editor could not store the sign-in on this computer.");
}

std::string_view production_base() { return KAVRA_PLATFORM_BASE; }

std::optional<std::string> platform_base_from(const char* value) {
  if (!value || platform::check_utf8(std::string_view(value))) return std::nullopt;
  std::string_view base = platform::trim_white_space(value);
  if (base.empty()) return std::nullopt;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

// ---- life ---------------------------------------------------------------------------------

std::shared_ptr<AccountService> AccountService::start(shell::App& app, ServiceOptions options) {
  // An identifier ending in ".agent" takes its address only from KAVRA_PLATFORM_URL. Without a
  // usable value there, the service is returned without a client, and platform() answers
  // "accounts_off".
  const std::string& identity = app.config().identifier;
  bool bare = identity.ends_with(".agent");
  std::string base(production_base());
  if (bare) {
    auto from_env = platform_base_from(std::getenv("KAVRA_PLATFORM_URL"));
    if (!from_env) return std::make_shared<AccountService>();
    base = *from_env;
  }
  // Each failed step is reported and yields the same clientless service, so start itself never
  // fails.
  auto dir = app.app_local_data_dir();
  if (!dir) {
    telemetry::report_error("accounts: " + dir.error().message);
    return std::make_shared<AccountService>();
  }
  auto platform = client::PlatformClient::create(base, options.client);
  if (!platform) {
    telemetry::report_error("accounts: " + platform.error().message);
    return std::make_shared<AccountService>();
  }

  auto service = std::make_shared<AccountService>();
  service->platform_.emplace(std::move(platform).value());
  service->secrets_ = store::SecretStore{identity, *dir / "account-secret.json", bare};
  service->data_dir_ = *dir;
  service->options_ = std::move(options);
  service->state_.file = store::load_account_file(*dir);
  // Only whether a token is stored matters here; the token itself is read again when used.
  auto stored = service->secrets_.refresh_token();
  if (!stored) telemetry::report_error("accounts: " + stored.error().message);
  // A failed read of the secret counts as signed out.
  service->state_.signed_in = stored && stored->has_value();
  service->life_->app = &app;
  // The address may carry a user name and password; stderr and its logs are no place for them.
  std::fprintf(stderr, "kavra-editor: accounts on, platform %s\n", platform::without_user_info(base).c_str());
  return service;
}

void AccountService::run(shell::App&) {
  // loop_started is checked and set under the life mutex, so repeated calls start at most one
  // loop.
  if (!enabled()) return;
  {
    std::lock_guard lock(life_->mutex);
    if (life_->loop_started) return;
    life_->loop_started = true;
  }
  // The task holds a shared_ptr to the service, so the service lives as long as the loop does.
  spawn([self = shared_from_this()] { background_loop(self); });
}

// Refuses new tasks once stopping is set. The count is raised before the task is queued, so
// shutdown's wait also covers a task that has not started yet.
void AccountService::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(life_->mutex);
    if (life_->stopping) return;
    ++life_->tasks;
  }
  // The closure keeps its own reference to the Life record rather than to this service, so the
  // count can always be lowered.
  platform::WorkerPool::shared().spawn([task = std::move(task), life = life_]() mutable {
    // Declared first, so it runs last: after the task, and what it holds, are gone.
    struct CountedOut {
      Life& life;
      ~CountedOut() {
        std::lock_guard lock(life.mutex);
        --life.tasks;
        life.changed.notify_all();
      }
    } counted_out{*life};
    // Moved into a local so that what the task captured is destroyed inside this call, before
    // counted_out lowers the count, and not later with the closure.
    auto run = std::move(task);
    run();
  });
}

std::size_t AccountService::running_tasks() const {
  std::lock_guard lock(life_->mutex);
  return life_->tasks;
}

// Setting stopping and clearing app under the lock means publish emits nothing afterwards and
// wait_tick wakes at once. With Wait::No the call returns without waiting for running tasks.
void AccountService::shutdown(Wait wait) {
  {
    std::lock_guard lock(life_->mutex);
    life_->stopping = true;
    life_->app = nullptr;
    life_->changed.notify_all();
  }
  if (wait == Wait::No) return;
  // A task waiting for an answer would hold the quit up for the client's whole time limit.
  if (platform_) platform_->shutdown();
  std::unique_lock lock(life_->mutex);
  // Ends when every counted task has finished; none can be added meanwhile, because spawn refuses
  // once stopping is set.
  life_->changed.wait(lock, [&] { return life_->tasks == 0; });
}

bool AccountService::stopping() const {
  std::lock_guard lock(life_->mutex);
  return life_->stopping;
}

// Sleeps one tick, or less if shutdown begins; false tells the loop to stop.
bool AccountService::wait_tick() {
  std::unique_lock lock(life_->mutex);
  life_->changed.wait_for(lock, options_.tick, [&] { return life_->stopping; });
  return !life_->stopping;
}

bool AccountService::signed_in() const {
  std::lock_guard lock(state_mutex_);
  return state_.signed_in;
}

bool AccountService::renewal_due() const {
  std::int64_t now = clock_.now_ms();
  std::lock_guard lock(state_mutex_);
  if (!state_.signed_in) return false;
  // Signed: a clock set back never makes a renewal due.
  return !state_.renewed_at_ms || now - *state_.renewed_at_ms >= options_.renewal_interval_ms;
}

// ---- state ---------------------------------------------------------------------------------

platform::Result<const client::PlatformClient*, CommandError> AccountService::platform() const {
  if (!platform_) return fail(CommandError::make("accounts_off", "Accounts are off in this build."));
  return &*platform_;
}

wire::Installation AccountService::installation() const {
  std::lock_guard lock(state_mutex_);
  return wire::Installation::this_machine(state_.file.installation_id, std::string(context::kAppVersion));
}

AccountSnapshot AccountService::snapshot() const {
  if (!enabled()) return AccountSnapshot{};
  std::lock_guard lock(state_mutex_);
  return state::snapshot_of(state_);
}

// The snapshot is taken before the life lock. With no app left after shutdown, nothing is emitted.
void AccountService::publish() {
  auto payload = snapshot().to_json();
  std::lock_guard lock(life_->mutex);
  if (!life_->app) return;
  if (auto sent = life_->app->emit(kStateEvent, payload); !sent)
    telemetry::report_error("failed to emit " + std::string(kStateEvent) + ": " + sent.error().message);
}

// The caller must hold state_mutex_. A failed save is only reported, and the in-memory state stays
// as set.
void AccountService::persist_locked() {
  if (auto saved = state_.file.save(data_dir_); !saved) telemetry::report_error("accounts: " + saved.error().message);
}

// ---- session -------------------------------------------------------------------------------

bool AccountService::is_current(SessionId session) const {
  std::lock_guard lock(state_mutex_);
  return state_.session == session;
}

// Grants as a new session under the token lock, so a renewal or end still carrying the earlier
// session number sees that it is no longer current.
platform::Result<SessionId, CommandError> AccountService::apply_tokens(const wire::TokenResponse& tokens,
                                                                       std::optional<std::string> email) {
  TRY(platform());
  std::lock_guard token_lock(token_mutex_);
  return grant_locked(tokens, std::move(email), true);
}

// The refresh token is saved first; if that fails, no state changes. For the expiry, now 1,000,000
// ms with expires_in 900 gives 1,900,000. An email of none keeps the stored address.
platform::Result<SessionId, CommandError> AccountService::grant_locked(const wire::TokenResponse& tokens,
                                                                       std::optional<std::string> email,
                                                                       bool new_session) {
  if (auto saved = secrets_.save_refresh_token(tokens.refresh_token); !saved)
    return fail(CommandError::storage(saved.error().message));
  std::int64_t now = clock_.now_ms();
  std::lock_guard lock(state_mutex_);
  if (new_session) ++state_.session;
  state_.signed_in = true;
  state_.renewed_at_ms = now;
  state_.access_token = tokens.access_token;
  state_.access_expires_ms = expiry_of(now, tokens.expires_in);
  state_.file.email_verify_by = tokens.email_verify_by;
  if (email) state_.file.email = std::move(email);
  persist_locked();
  return state_.session;
}

// Returns false without storing anything when another session has begun since the refresh token
// was read.
platform::Result<bool, CommandError> AccountService::renew_tokens(const wire::TokenResponse& tokens,
                                                                  SessionId session) {
  std::lock_guard token_lock(token_mutex_);
  if (!is_current(session)) return false;
  TRY(grant_locked(tokens, std::nullopt, false));
  return true;
}

// The token and the session number are read under the token lock, so no grant or end can fall
// between the two reads.
StoredSession AccountService::stored_session() {
  std::lock_guard token_lock(token_mutex_);
  auto token = secrets_.refresh_token();
  std::lock_guard lock(state_mutex_);
  return StoredSession{std::move(token), state_.session};
}

// Exchanges the stored refresh token, tagged with its session number, for new tokens. The grant
// only happens if that session is still current.
platform::Result<void, CommandError> AccountService::refresh_session() {
  const client::PlatformClient* platform = TRY(this->platform());
  auto held = lock_session();
  auto stored = stored_session();
  if (!stored.refresh_token) return fail(CommandError::storage(stored.refresh_token.error().message));
  if (!stored.refresh_token->has_value()) return fail(not_signed_in());
  wire::RefreshRequest request{std::move(**stored.refresh_token), installation()};
  auto body = platform->send_request(Method::Post, "/v1/auth/token", wire::to_text(request), std::nullopt);
  if (!body) {
    // Only a 401 ends the session, and only if it is still current; offline, timeout and 5xx
    // failures keep it for a later try.
    if (refused_with(body.error(), 401)) end_session(stored.session);
    return fail(CommandError::from(body.error()));
  }
  auto tokens = client::decode<wire::TokenResponse>(*body);
  if (!tokens) return fail(CommandError::from(tokens.error()));
  if (TRY(renew_tokens(*tokens, stored.session))) return {};
  // A sign-in or sign-up started another session while the renewal was under way; that one is
  // the person's now. The tokens just granted would keep the replaced session alive at the
  // service, so they are ended there; nobody waits for that answer.
  wire::SignoutRequest end{tokens->refresh_token, false};
  (void)platform->send_request(Method::Post, "/v1/auth/signout", wire::to_text(end), std::nullopt);
  return {};
}

// With an expiry of 100,000 ms, the token is usable only while now is below 70,000.
std::optional<Bearer> AccountService::usable_access_token(std::int64_t now) const {
  std::lock_guard lock(state_mutex_);
  if (state_.access_token && now < saturating_add(state_.access_expires_ms, -kTokenMarginMs))
    return Bearer{*state_.access_token, state_.session};
  return std::nullopt;
}

platform::Result<Bearer, CommandError> AccountService::access_token() {
  // Without accounts the clock is not read, and no access token is held, so the check fails and
  // refresh_session answers "accounts_off".
  std::int64_t now = enabled() ? clock_.now_ms() : 0;
  if (auto token = usable_access_token(now)) return std::move(*token);
  TRY(refresh_session());
  // The earlier now is reused; a token just granted has an expiry later than that, so a fresh one
  // passes unless its lifetime is 30 s or less.
  if (auto token = usable_access_token(now)) return std::move(*token);
  return fail(not_signed_in());
}

bool AccountService::end_session(SessionId session) {
  std::lock_guard token_lock(token_mutex_);
  return end_session_locked(session);
}

// The caller holds token_mutex_. The bump makes every Bearer and StoredSession from before count
// as outdated; the file's email is kept here.
bool AccountService::end_session_locked(SessionId session) {
  if (!is_current(session)) return false;
  if (enabled()) {
    if (auto deleted = secrets_.delete_refresh_token(); !deleted)
      telemetry::report_error("accounts: " + deleted.error().message);
  }
  std::lock_guard lock(state_mutex_);
  ++state_.session;
  state_.signed_in = false;
  state_.access_token.reset();
  return true;
}

// Also forgets the email and its verify-by value, but only when this call ended the current
// session and accounts are on.
void AccountService::forget_here(SessionId session) {
  std::lock_guard token_lock(token_mutex_);
  if (!end_session_locked(session) || !enabled()) return;
  std::lock_guard lock(state_mutex_);
  state_.file.email.reset();
  state_.file.email_verify_by.reset();
  persist_locked();
}

// The snapshots before and after are compared, so the page is told only of a visible change.
void AccountService::remember_me(const wire::MeResponse& me, SessionId session) {
  if (!enabled()) return;
  AccountSnapshot before = snapshot();
  {
    std::lock_guard lock(state_mutex_);
    // Read for a session that has ended since: the record is another session's now.
    if (state_.session != session) return;
    state_.file.email = me.email;
    state_.file.email_verify_by = me.email_verify_by;
    persist_locked();
  }
  if (snapshot() != before) publish();
}

// ---- legal texts ---------------------------------------------------------------------------

bool AccountService::take_legal(wire::LegalResponse texts) {
  if (!enabled()) return false;
  AccountSnapshot before = snapshot();
  {
    std::lock_guard lock(state_mutex_);
    if (legal::fill_missing(state_.file.legal_seen, texts)) persist_locked();
    state_.legal = std::move(texts);
  }
  return snapshot() != before;
}

// With no texts known yet, the next read takes the current versions. Without acceptance, only
// kinds with no seen version take them, so an update still pending stays pending. The file is
// stored in all three cases.
void AccountService::note_sign_in(bool accepted, SessionId session) {
  if (!enabled()) return;
  std::lock_guard lock(state_mutex_);
  if (state_.session != session) return;
  auto& seen = state_.file.legal_seen;
  if (!state_.legal) {
    seen.accept_next = true;
  } else if (accepted) {
    for (legal::LegalKind kind : legal::kKinds)
      legal::seen_of(seen, kind) = legal::seen_version(legal::document_of(*state_.legal, kind));
    seen.accept_next = false;
  } else {
    seen.accept_next = true;
    legal::fill_missing(seen, *state_.legal);
  }
  persist_locked();
}

// Fails with "no_legal" until the texts have been read once; the caller must have a client.
platform::Result<void, CommandError> AccountService::mark_legal_seen(legal::LegalKind kind) {
  TRY(platform());
  std::lock_guard lock(state_mutex_);
  if (!state_.legal) return fail(no_texts_yet());
  legal::seen_of(state_.file.legal_seen, kind) = legal::seen_version(legal::document_of(*state_.legal, kind));
  persist_locked();
  return {};
}

platform::Result<std::string, CommandError> AccountService::legal_address(legal::LegalKind kind) const {
  std::lock_guard lock(state_mutex_);
  if (!state_.legal) return fail(no_texts_yet());
  return legal::document_of(*state_.legal, kind).url;
}

// ---- tasks ---------------------------------------------------------------------------------

void renew_session(AccountService& service) {
  auto renewed = service.refresh_session();
  // A renewal cut short by the program's quitting has not failed.
  if (!renewed && renewed.error().error != "not_signed_in" && !service.stopping())
    std::fprintf(stderr, "kavra-editor: session renewal failed: %s\n", renewed.error().error.c_str());
  service.publish();
}

// Reads only when there is a client and a session. A failure is logged unless the program is
// quitting, and publishing happens only when the snapshot changed.
void fetch_legal_texts(AccountService& service) {
  auto platform = service.platform();
  if (!platform || !service.signed_in()) return;
  auto texts = (*platform)->fetch_legal();
  if (!texts) {
    if (!service.stopping())
      std::fprintf(stderr, "kavra-editor: legal texts: %s\n", std::string(texts.error().slug()).c_str());
    return;
  }
  if (service.take_legal(std::move(texts).value())) service.publish();
}

// Runs as a counted task, so shutdown waits for it; the captured shared_ptr keeps the service
// alive until the task ends.
void fetch_legal_later(std::shared_ptr<AccountService> service) {
  service->spawn([service] { fetch_legal_texts(*service); });
}

// Renews and reads once at once, then on each tick only when a renewal is due, until wait_tick
// reports stopping.
void background_loop(std::shared_ptr<AccountService> service) {
  renew_session(*service);
  fetch_legal_texts(*service);
  while (service->wait_tick()) {
    if (!service->renewal_due()) continue;
    renew_session(*service);
    fetch_legal_texts(*service);
  }
}

}  // namespace account
