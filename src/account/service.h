// The account service: the person's session with the maker's account service, the record
// of "account.json", the legal texts last read, and the page's view of all that.
//
// Setup builds it once on the main thread, registers it and starts its background task:
//   auto service = account::AccountService::start(app);
//   app.manage(service);
//   service->run(app);          // renews the session now, then checks once a tick
// The account commands (account/account_commands.h) work on the registered service.
//
// Whether accounts are on is decided at start and holds for the run. With accounts off the
// service holds no client and every operation that needs one answers "accounts_off".
//
// Locks: the state lock guards `SessionState` and is held only for short work plus the write
// of "account.json"; the session lock keeps renewal, sign-out and deletion apart and is held
// across their requests; the token lock keeps each change of the stored refresh token together
// with the session's state. Locks are taken in that order: session, token, state. The token and
// state locks are never held across a request.
//
// Answers that arrive late: sign-in and sign-up take no session lock, so one may start a new
// session while a request for the old one is under way (a renewal, a sign-out, a deletion, a
// read of the account's details). Such work notes the `SessionId` it acts for, and its answer
// changes the session or the record only while that is still the current one; the session is
// changed only with both the token and the state lock held, so either lock suffices to check.
//
// Secrets: the refresh token lives only in the secret store; the access token only in memory.
// Neither is ever printed, reported or put into a snapshot.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "account/client.h"
#include "account/legal.h"
#include "account/state.h"
#include "account/store.h"
#include "account/time.h"
#include "account/wire.h"
#include "platform/result.h"
#include "platform/worker_pool.h"
#include "shell/app.h"

namespace account {

// The service's durations and client settings; the defaults are the program's.
struct ServiceOptions {
  std::chrono::milliseconds tick{60000};         // how often the background task wakes
  std::int64_t renewal_interval_ms = 86'400'000;  // a renewal is due this long after the last grant
  client::ClientOptions client;                  // 15 s per request
};

// The base address that KAVRA_PLATFORM_URL gives (trimmed, without trailing "/"); none when
// it is unset, not UTF-8 or blank.
std::optional<std::string> platform_base_from(const char* value);

// The account service's production address, set by the build (cmake/KavraPlatformBase.cmake).
std::string_view production_base();

// An access token and the session it belongs to.
struct Bearer {
  std::string token;
  SessionId session = 0;
};

// The stored refresh token (none when signed out) and the session it belongs to, read together.
struct StoredSession {
  platform::Result<std::optional<std::string>> refresh_token;
  SessionId session = 0;
};

class AccountService : public std::enable_shared_from_this<AccountService> {
 public:
  // An accounts-off service.
  AccountService() = default;
  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  // Never fails: a service that cannot work is an accounts-off one (and says why).
  static std::shared_ptr<AccountService> start(shell::App& app, ServiceOptions options = {});
  // With accounts on, starts the background task; returns at once.
  void run(shell::App& app);
  // Ends the background task and stops publishing to the application, which is about to go.
  // With Wait::ForTasks, also ends the service's client (a request under way fails at once, and
  // so does every later one; its connections are closed by this call) and waits until the
  // service's own tasks (the background task, the legal-text fetches) have ended and let go of
  // the service, so that none of it is torn down on another thread after this returns.
  enum class Wait { No, ForTasks };
  void shutdown(Wait wait = Wait::No);
  // Whether `shutdown` was called: a failure from then on is the program's quitting.
  bool stopping() const;
  // Runs `task` on the worker pool as one of the service's own tasks; nothing after shutdown.
  void spawn(std::function<void()> task);
  // How many of the service's own tasks run now.
  std::size_t running_tasks() const;

  bool enabled() const { return platform_.has_value(); }
  // The accounts-off test: the client, or "accounts_off".
  platform::Result<const client::PlatformClient*, CommandError> platform() const;
  // This computer's record for sign-in, sign-up and refresh.
  wire::Installation installation() const;

  AccountSnapshot snapshot() const;
  // Emits "account://state" with the snapshot to every window (failures are reported).
  void publish();

  // A sign-in's or sign-up's grant: stores the refresh token, then starts a new session with
  // it (and the e-mail address when given) and rewrites "account.json". Fails with "storage",
  // changing nothing, when the token cannot be stored. Publishing is the caller's.
  platform::Result<SessionId, CommandError> apply_tokens(const wire::TokenResponse& tokens,
                                                         std::optional<std::string> email);
  // Trades the stored refresh token for new tokens under the session lock. When a sign-in or
  // sign-up started another session meanwhile, that one stays: the new tokens are dropped (and
  // ended at the service), and a refusal with status 401 ends nothing. Otherwise a 401 ends the
  // session and other failures change nothing.
  platform::Result<void, CommandError> refresh_session();
  // An access token with at least 30 s left, refreshing first when needed.
  platform::Result<Bearer, CommandError> access_token();
  // The stored refresh token and the session it belongs to; the caller holds the session lock.
  StoredSession stored_session();
  // Local sign-out of `session`: ends it (the stored token, the access token) and forgets the
  // e-mail address and its deadline. Changes nothing when it is no longer the current one.
  void forget_here(SessionId session);
  // Takes the account's e-mail address and deadline, as read for `session`, while that is still
  // the current one; publishes when the snapshot changed.
  void remember_me(const wire::MeResponse& me, SessionId session);

  // Keeps new legal texts and settles the seen versions; true when the snapshot changed.
  bool take_legal(wire::LegalResponse texts);
  // Records a fresh sign-in (accepted: false) or sign-up (accepted: true) for the legal texts,
  // unless another sign-in has taken the place of the session it started.
  void note_sign_in(bool accepted, SessionId session);
  // Records the current version of the text as seen; "no_legal" while no texts are known.
  platform::Result<void, CommandError> mark_legal_seen(legal::LegalKind kind);
  // The address of the current text of that kind; "no_legal" while no texts are known.
  platform::Result<std::string, CommandError> legal_address(legal::LegalKind kind) const;

  // Sign-out and deletion hold this around their local sign-out.
  platform::AsyncMutex::Guard lock_session() { return session_lock_.lock(); }

  // Whether the person has a session on this computer (the page is not told).
  bool signed_in() const;

  // For the background task.
  bool renewal_due() const;
  // Sleeps one tick; false once the service is shut down.
  bool wait_tick();

 private:
  void persist_locked();
  bool is_current(SessionId session) const;
  // A renewal's grant for `session`; false when the tokens were dropped because it has ended.
  platform::Result<bool, CommandError> renew_tokens(const wire::TokenResponse& tokens, SessionId session);
  // Ends `session` (stored token, access token; the e-mail address stays) while it is current.
  bool end_session(SessionId session);
  // These two run with the token lock held.
  platform::Result<SessionId, CommandError> grant_locked(const wire::TokenResponse& tokens,
                                                         std::optional<std::string> email, bool new_session);
  bool end_session_locked(SessionId session);
  std::optional<Bearer> usable_access_token(std::int64_t now) const;

  std::optional<client::PlatformClient> platform_;
  store::SecretStore secrets_;
  std::filesystem::path data_dir_;
  time::SystemClock clock_;
  ServiceOptions options_;

  std::mutex token_mutex_;
  mutable std::mutex state_mutex_;
  state::SessionState state_;
  platform::AsyncMutex session_lock_;

  // Where published snapshots go, the service's own tasks and the background task's sleep.
  // Shared with the tasks, so that a task counts itself out only after it let go of the service.
  struct Life {
    std::mutex mutex;
    std::condition_variable changed;
    shell::App* app = nullptr;
    bool stopping = false;
    bool loop_started = false;
    std::size_t tasks = 0;
  };
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
};

// Refreshes the session, prints a notice when that failed (except "not_signed_in"), then
// publishes. Never fails.
void renew_session(AccountService& service);
// Reads the legal texts while the person is signed in; publishes when the snapshot changed.
void fetch_legal_texts(AccountService& service);
// The same as a task of its own; returns at once.
void fetch_legal_later(std::shared_ptr<AccountService> service);
// The background task: a renewal and a fetch at once, then one whenever a renewal is due.
void background_loop(std::shared_ptr<AccountService> service);

}  // namespace account
