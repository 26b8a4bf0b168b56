// The account service's core against the loopback account service: start, the snapshot and
// its event, the background renewal, refused and failed renewals, the access-token margin and
// the locks.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "account/service.h"
#include "account_app.h"
#include "context/compiled.h"
#include "lib.h"
#include "menu.h"
#include "telemetry.h"

namespace account_test {
namespace {

class Session : public ::testing::Test {
 protected:
  void SetUp() override { loopback().reset(); }
  AccountHome home;
};

bool has_account_menu(const shell::HeadlessBackend& backend) {
  for (const auto& item : backend.menu().items)
    if (item.label == "Account") return true;
  return false;
}

bool shell_log_holds(const std::string& message) {
  for (const auto& entry : telemetry::get_shell_log())
    if (entry["message"] == message) return true;
  return false;
}

// The real start-up: a bare binary takes its base address from KAVRA_PLATFORM_URL, trimmed and
// without its trailing slashes; blank means accounts off, and then no Account menu. The line
// that announces the address leaves out a user name and password written into it.
TEST_F(Session, StartUpHonoursPlatformUrl) {
  ::setenv("KAVRA_TELEMETRY_OFF", "1", 1);
  std::string with_user_info = loopback().http_base();
  with_user_info.insert(with_user_info.find("//") + 2, "kavra:s3cret@");
  struct Case {
    std::string value;
    bool enabled;
  } cases[] = {{"  " + loopback().http_base() + "//  ", true}, {" \t ", false}, {with_user_info + "/", true}};
  for (const auto& c : cases) {
    AccountHome fresh;
    ::setenv("HOME", fresh.path().c_str(), 1);
    ::setenv("KAVRA_PLATFORM_URL", c.value.c_str(), 1);
    auto backend = std::make_shared<shell::HeadlessBackend>();
    testing::internal::CaptureStderr();
    std::thread loop([&] {
      kavra_editor_desktop_lib::run_with(backend, std::filesystem::path("/opt/kavra/kavra-editor"));
    });
    backend->wait_until_running();
    backend->drain();
    Json state = backend->call("main", "account_state").json;
    backend->signal_exit();
    loop.join();
    std::string err = testing::internal::GetCapturedStderr();
    ::unsetenv("KAVRA_PLATFORM_URL");
    EXPECT_EQ(state["enabled"], c.enabled) << c.value;
    EXPECT_EQ(has_account_menu(*backend), c.enabled) << c.value;
    bool announced = err.find("kavra-editor: accounts on, platform " + loopback().http_base() + "\n") != std::string::npos;
    EXPECT_EQ(announced, c.enabled) << err;
    EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
    if (c.enabled) {
      EXPECT_EQ(state["installation_id"].get<std::string>().size(), 36u);
      EXPECT_EQ(state.size(), 2u) << state.dump();  // no e-mail, no updates, no signed-in member
    } else {
      EXPECT_EQ(state, Json({{"enabled", false}}));
    }
  }
}

TEST_F(Session, NoDataFolderMeansAccountsOff) {
  ::unsetenv("HOME");
  auto app = std::make_unique<shell::App>(account_context(kIdentity), std::make_shared<shell::HeadlessBackend>());
  ::setenv("KAVRA_PLATFORM_URL", loopback().http_base().c_str(), 1);
  auto service = account::AccountService::start(*app, quiet_options());
  ::unsetenv("KAVRA_PLATFORM_URL");
  EXPECT_FALSE(service->enabled());
  EXPECT_EQ(service->snapshot().to_json(), Json({{"enabled", false}}));
  EXPECT_TRUE(shell_log_holds("accounts: unknown path"));
}

// Every worker command answers "accounts_off" first, even with unsaved changes, and sends nothing.
TEST_F(Session, AccountsOffComesFirst) {
  AccountApp app(home, std::nullopt);
  app.dirty().store(true);
  std::pair<std::string, Json> calls[] = {
      {"account_legal", {}},
      {"account_sign_in", {{"email", "a@b.c"}, {"password", "p"}}},
      {"account_sign_up", {{"email", "a@b.c"}, {"password", "p"}, {"termsVersion", "t"}}},
      {"account_sign_out", {{"everywhere", false}}},
      {"account_verify_email", {{"code", "1"}}},
      {"account_resend_code", {}},
      {"account_forgot_password", {{"email", "a@b.c"}}},
      {"account_reset_password", {{"email", "a@b.c"}, {"code", "1"}, {"newPassword", "p"}}},
      {"account_me", {}},
      {"account_set_newsletter", {{"on", true}}},
      {"account_change_email", {{"newEmail", "a@b.c"}, {"password", "p"}}},
      {"account_confirm_email_change", {{"code", "1"}}},
      {"account_release_installation", {{"id", "ab"}}},
      {"account_delete", {{"password", "p"}}},
      {"account_legal_seen", {{"kind", "terms"}}},
  };
  for (const auto& [command, args] : calls)
    EXPECT_EQ(app.error(command, args), Json({{"error", "accounts_off"}, {"message", "Accounts are off in this build."}}))
        << command;
  EXPECT_EQ(app.error("account_open_legal", {{"kind", "terms"}}),
            Json({{"error", "no_legal"}, {"message", "The editor has not read the texts from Kavra yet."}}));
  EXPECT_EQ(app.ok("account_state"), Json({{"enabled", false}}));
  EXPECT_TRUE(loopback().requests().empty());
}

// A stored token signs the person in at start without a request; the background task renews at
// once, over HTTPS, and announces the state.
TEST_F(Session, StartWithStoredTokenRenewsAtOnce) {
  {
    AccountApp first(home, loopback().https_base());
    first.sign_up("start@example.com");
  }
  loopback().fault({{"path", "/v1/auth/token"}, {"mode", "slow"}, {"seconds", 0.3}});
  AppOptions options{quiet_options(), true};
  AccountApp app(home, loopback().https_base(), options);
  Json state = app.ok("account_state");
  EXPECT_EQ(state["email"], "start@example.com");
  ASSERT_TRUE(eventually([&] { return !app.events().empty(); }));
  auto refreshes = requests_to("POST", "/v1/auth/token");
  ASSERT_EQ(refreshes.size(), 1u);
  Json sent = Json::parse(refreshes[0]["body"].get<std::string>());
  EXPECT_EQ(sent["grant"], "refresh");
  EXPECT_EQ(sent["installation"]["id"], state["installation_id"]);
  EXPECT_EQ(app.events().back(), state);
  EXPECT_TRUE(app.service().signed_in());
}

// Without a stored token the first step still announces the state, and prints no notice.
TEST_F(Session, StartWithoutTokenAnnouncesQuietly) {
  testing::internal::CaptureStderr();
  {
    AccountApp app(home, loopback().http_base(), {quiet_options(), true});
    ASSERT_TRUE(eventually([&] { return app.events().size() == 1; }));
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("renewal"), std::string::npos) << err;
  EXPECT_TRUE(requests_to("POST", "/v1/auth/token").empty());
}

// A renewal the service refuses with 401 ends the session: the stored token goes, the e-mail
// address stays in the file and the snapshot.
TEST_F(Session, RefusedRenewalEndsSession) {
  {
    AccountApp first(home, loopback().http_base());
    first.sign_up("refused@example.com");
  }
  ASSERT_TRUE(std::filesystem::exists(home.file("account-secret.json")));
  loopback().reset();  // the service forgets the account and its tokens
  AccountApp app(home, loopback().http_base(), {quiet_options(), true});
  ASSERT_TRUE(eventually([&] { return !app.events().empty(); }));
  EXPECT_FALSE(app.service().signed_in());
  EXPECT_FALSE(std::filesystem::exists(home.file("account-secret.json")));
  EXPECT_EQ(read_json(home.file("account.json"))["email"], "refused@example.com");
  EXPECT_EQ(app.events().back()["email"], "refused@example.com");
}

// A sign-in while the renewal at start waits for its answer stores a new token; the renewal's
// 401, arriving after that, was for the old token and must not end the new session.
TEST_F(Session, RefusedRenewalKeepsASessionSignedInMeanwhile) {
  {
    AccountApp first(home, loopback().http_base());
    first.sign_up("meanwhile@example.com");
  }
  const std::string old_token = read_json(home.file("account-secret.json"))["refresh_token"];
  loopback().fault({{"path", "/v1/auth/token"},
                    {"status", 401},
                    {"body", Json({{"error", "invalid_grant"}, {"message", "No."}}).dump()},
                    {"delay", 2.0}});
  AccountApp app(home, loopback().http_base(), {quiet_options(), true});
  ASSERT_TRUE(eventually([] { return !requests_to("POST", "/v1/auth/token").empty(); }));
  app.ok("account_sign_in", {{"email", "meanwhile@example.com"}, {"password", "secret pass"}});
  const std::string new_token = read_json(home.file("account-secret.json"))["refresh_token"];
  ASSERT_NE(new_token, old_token);
  ASSERT_TRUE(requests_to("POST", "/v1/auth/token")[0]["t_out"].is_null()) << "the 401 came before the sign-in";
  { auto renewed = app.service().lock_session(); }  // the renewal holds it until it is done
  EXPECT_EQ(Json::parse(requests_to("POST", "/v1/auth/token")[0]["body"].get<std::string>())["refresh_token"], old_token);
  EXPECT_TRUE(app.service().signed_in());
  ASSERT_TRUE(std::filesystem::exists(home.file("account-secret.json")));
  EXPECT_EQ(read_json(home.file("account-secret.json"))["refresh_token"], new_token);
  EXPECT_EQ(app.ok("account_me")["email"], "meanwhile@example.com");
}

// A command answered on a worker, waited for from the test.
class Pending {
 public:
  Pending(AccountApp& app, const std::string& command, Json args) {
    app.backend->call_async("main", command, shell::InvokeBody(std::move(args)), [state = state_](Reply r) {
      std::lock_guard lock(state->mutex);
      state->reply = std::move(r);
    });
  }
  bool done() const {
    std::lock_guard lock(state_->mutex);
    return state_->reply.has_value();
  }
  Reply wait() const {
    EXPECT_TRUE(eventually([&] { return done(); }));
    std::lock_guard lock(state_->mutex);
    if (state_->reply) return *state_->reply;
    Reply none;
    none.kind = Reply::Kind::ErrorText;
    none.text = "no answer";
    return none;
  }

 private:
  struct State {
    std::mutex mutex;
    std::optional<Reply> reply;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Work for one session whose answer comes back after the page changed the session: its answer
// belongs to a session that is no longer the person's and must not touch the one that is. The
// answer is held by the service until the change is done. A sign-in or sign-up goes ahead of a
// held answer; a sign-out waits for a renewal (they share the session lock) and so comes after it.
TEST_F(Session, AnAnswerForAnEndedSessionLeavesTheCurrentOne) {
  struct Request {
    std::string method, path;
  };
  struct Command {
    std::string name;
    Json args;
  };
  const Command sign_in_bob{"account_sign_in", {{"email", "bob@example.com"}, {"password", "secret pass"}}};
  const Command sign_up_carol{"account_sign_up", {{"email", "carol@example.com"}, {"password", "p"}, {"termsVersion", "2026-10"}}};
  const Command sign_out{"account_sign_out", {{"everywhere", false}}};
  const Command me{"account_me", Json::object()};
  const Request renewal{"POST", "/v1/auth/token"};
  struct Case {
    std::string name;
    std::optional<Command> work;      // none: the background renewal at start
    std::int64_t expires_in;          // of the first session's access token; 1 renews on demand
    Request held;                     // released once the change is done (or, for a sign-out, asked for)
    std::optional<Request> held_too;  // released once the change has answered
    Command change;
    std::optional<std::string> email;  // whose session it is at the end
  } cases[] = {
      {"start renewal, sign-in", std::nullopt, 3600, renewal, std::nullopt, sign_in_bob, "bob@example.com"},
      {"start renewal, sign-up", std::nullopt, 3600, renewal, std::nullopt, sign_up_carol, "carol@example.com"},
      {"start renewal, sign-out", std::nullopt, 3600, renewal, std::nullopt, sign_out, std::nullopt},
      {"on-demand renewal, sign-in", me, 1, renewal, Request{"GET", "/v1/me"}, sign_in_bob, "bob@example.com"},
      {"on-demand renewal, sign-up", me, 1, renewal, Request{"GET", "/v1/me"}, sign_up_carol, "carol@example.com"},
      {"on-demand renewal, sign-out", me, 1, renewal, Request{"GET", "/v1/me"}, sign_out, std::nullopt},
      {"account details, sign-in", me, 3600, {"GET", "/v1/me"}, std::nullopt, sign_in_bob, "bob@example.com"},
      {"newsletter, sign-in", Command{"account_set_newsletter", {{"on", true}, {"textVersion", "n1"}}}, 3600,
       {"PATCH", "/v1/me"}, std::nullopt, sign_in_bob, "bob@example.com"},
      {"sign-out, sign-in", sign_out, 3600, {"POST", "/v1/auth/signout"}, std::nullopt, sign_in_bob, "bob@example.com"},
      {"deletion, sign-in", Command{"account_delete", {{"password", "secret pass"}}}, 3600, {"DELETE", "/v1/me"},
       std::nullopt, sign_in_bob, "bob@example.com"},
      {"deletion, sign-up", Command{"account_delete", {{"password", "secret pass"}}}, 3600, {"DELETE", "/v1/me"},
       std::nullopt, sign_up_carol, "carol@example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loopback().reset({{"expires_in", c.expires_in}});
    {
      AccountHome elsewhere;
      AccountApp other(elsewhere, loopback().http_base());
      other.sign_up("bob@example.com");
    }
    AccountHome fresh;
    std::unique_ptr<AccountApp> app;
    if (!c.work) {  // Alice's session from an earlier run, renewed at start
      AccountApp first(fresh, loopback().http_base());
      first.sign_up("alice@example.com");
    } else {
      app = std::make_unique<AccountApp>(fresh, loopback().http_base());
      app->sign_up("alice@example.com");
    }
    const std::string alice_token = read_json(fresh.file("account-secret.json"))["refresh_token"];
    loopback().settings({{"expires_in", 3600}});
    loopback().fault({{"path", c.held.path}, {"mode", "hold"}, {"gate", "held"}});
    if (c.held_too) loopback().fault({{"path", c.held_too->path}, {"mode", "hold"}, {"gate", "held too"}});
    std::optional<Pending> work;
    if (c.work) work.emplace(*app, c.work->name, c.work->args);
    else app = std::make_unique<AccountApp>(fresh, loopback().http_base(), AppOptions{quiet_options(), true});
    ASSERT_TRUE(eventually([&] { return !requests_to(c.held.method, c.held.path).empty(); }));

    Pending change(*app, c.change.name, c.change.args);
    std::optional<std::string> token;  // the refresh token of the session that follows
    if (c.email) {
      ASSERT_FALSE(change.wait().is_error()) << change.wait().json.dump();
      token = read_json(fresh.file("account-secret.json"))["refresh_token"];
      ASSERT_NE(*token, alice_token);
    }
    loopback().release("held");
    EXPECT_FALSE(change.wait().is_error()) << change.wait().json.dump();
    if (c.held_too) loopback().release("held too");
    if (work) {
      EXPECT_FALSE(work->wait().is_error()) << work->wait().json.dump();
    }
    { auto done = app->service().lock_session(); }  // a renewal at start holds it until it is done

    EXPECT_EQ(app->service().signed_in(), c.email.has_value());
    EXPECT_EQ(std::filesystem::exists(fresh.file("account-secret.json")), c.email.has_value());
    if (token && std::filesystem::exists(fresh.file("account-secret.json"))) {
      EXPECT_EQ(read_json(fresh.file("account-secret.json"))["refresh_token"], *token);
    }
    Json state = app->ok("account_state");
    EXPECT_EQ(state.contains("email") ? state["email"] : Json(), c.email ? Json(*c.email) : Json()) << state.dump();
    EXPECT_EQ(read_json(fresh.file("account.json"))["email"], c.email ? Json(*c.email) : Json());
    if (c.email) {
      EXPECT_EQ(app->ok("account_me")["email"], *c.email);
    } else {
      EXPECT_EQ(app->error("account_me")["error"], "not_signed_in");
    }
    if (c.held.path == renewal.path && c.email) {
      // The renewal's own new tokens were dropped; the service is told to end them.
      auto signouts = requests_to("POST", "/v1/auth/signout");
      EXPECT_EQ(signouts.size(), 1u);
      for (const auto& signout : signouts) {
        std::string ended = Json::parse(signout["body"].get<std::string>())["refresh_token"];
        EXPECT_NE(ended, alice_token);
        EXPECT_NE(ended, *token);
      }
    }
  }
}

// Offline with a stored token: every tick tries again, prints the slug, announces, stays signed in.
TEST_F(Session, OfflineRenewalRetriesEveryTick) {
  write_file(home.file("account-secret.json"), R"({"refresh_token":"r-1"})");
  auto options = quiet_options();
  options.tick = std::chrono::milliseconds(20);
  testing::internal::CaptureStderr();
  {
    AccountApp app(home, "http://127.0.0.1:1", {options, true});
    ASSERT_TRUE(eventually([&] { return app.events().size() >= 3; }));
    EXPECT_TRUE(app.service().signed_in());
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("kavra-editor: session renewal failed: offline\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("r-1"), std::string::npos) << "the token must never be printed";
  EXPECT_TRUE(std::filesystem::exists(home.file("account-secret.json")));
}

// Quitting while the service waits for an answer, to the renewal at start or to the legal-text
// fetch after it: the start-up cuts the request short, and when it returns no task of the
// service runs or holds the service, so nothing of it (its HTTP client and connections) is torn
// down on another thread while the process exits. A request cut short is no failure to tell of.
TEST_F(Session, QuitCutsARequestInFlightShortAndLeavesNoTaskBehind) {
  ::setenv("KAVRA_TELEMETRY_OFF", "1", 1);
  const std::string identity = context::compiled_config().identifier + ".agent";  // a bare binary's
  struct Case {
    std::string method, path;
  } cases[] = {{"POST", "/v1/auth/token"}, {"GET", "/v1/legal"}};
  for (const auto& c : cases) {
    loopback().reset();
    AccountHome fresh;
    {
      AccountApp first(fresh, loopback().http_base(), {quiet_options(), false, identity});
      first.sign_up("quit@example.com");
    }
    // Far longer than the client's time limit: only cutting the request short ends it in time.
    loopback().fault({{"path", c.path}, {"mode", "stall"}, {"seconds", 60}});
    const std::size_t before = requests_to(c.method, c.path).size();
    ::setenv("HOME", fresh.path().c_str(), 1);
    ::setenv("KAVRA_PLATFORM_URL", loopback().http_base().c_str(), 1);
    auto backend = std::make_shared<shell::HeadlessBackend>();
    std::thread loop([&] {
      kavra_editor_desktop_lib::run_with(backend, std::filesystem::path("/opt/kavra/kavra-editor"));
    });
    backend->wait_until_running();
    EXPECT_TRUE(eventually([&] { return requests_to(c.method, c.path).size() > before; })) << c.path << " never asked";
    std::shared_ptr<account::AccountService> service;
    backend->with_app([&](shell::App& app) { service = app.try_state<account::AccountService>(); });
    testing::internal::CaptureStderr();
    backend->signal_exit();
    loop.join();
    std::string err = testing::internal::GetCapturedStderr();
    ::unsetenv("KAVRA_PLATFORM_URL");
    ASSERT_TRUE(service) << c.path;
    EXPECT_EQ(service->running_tasks(), 0u) << c.path;
    EXPECT_EQ(service.use_count(), 1) << c.path << ": a task of the service still holds it";
    EXPECT_EQ(err.find("kavra-editor: "), std::string::npos) << c.path << "\n" << err;
  }
}

// After a successful grant the next renewal waits for the renewal interval.
TEST_F(Session, RenewalIsDueAfterTheInterval) {
  struct Case {
    std::int64_t interval_ms;
    bool renews;
  } cases[] = {{150, true}, {3'600'000, false}};
  for (const auto& c : cases) {
    loopback().reset();
    AccountHome fresh;
    auto options = quiet_options();
    options.tick = std::chrono::milliseconds(10);
    options.renewal_interval_ms = c.interval_ms;
    AccountApp app(fresh, loopback().http_base(), {options, true});
    ASSERT_TRUE(eventually([&] { return !app.events().empty(); }));  // the first step is done
    app.sign_up("due@example.com");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(!requests_to("POST", "/v1/auth/token").empty(), c.renews) << c.interval_ms;
  }
}

// An access token with fewer than 30 s left is renewed before the request; 31 s is enough.
TEST_F(Session, AccessTokenMargin) {
  for (int expires_in : {29, 31}) {
    loopback().reset({{"expires_in", expires_in}});
    AccountHome fresh;
    AccountApp app(fresh, loopback().http_base());
    app.sign_up("margin@example.com");
    loopback().settings({{"expires_in", 3600}});
    app.ok("account_me");
    auto log = loopback().requests();
    ASSERT_EQ(log.back()["path"], "/v1/me");
    bool refreshed = log[log.size() - 2]["path"] == "/v1/auth/token";
    EXPECT_EQ(refreshed, expires_in == 29) << expires_in;
  }
}

// A renewal refused inside a command ends the session without an event of its own; other
// refusals keep it.
TEST_F(Session, RefusedRefreshInsideCommand) {
  struct Case {
    int status;
    std::string code;
    bool ends;
  } cases[] = {{401, "invalid_grant", true}, {403, "forbidden", false}, {500, "server_unavailable", false}};
  for (const auto& c : cases) {
    loopback().reset({{"expires_in", 1}});
    AccountHome fresh;
    AccountApp app(fresh, loopback().http_base());
    app.sign_up("refresh@example.com");
    std::size_t events = app.events().size();
    loopback().fault({{"path", "/v1/auth/token"},
                      {"status", c.status},
                      {"body", Json({{"error", c.code}, {"message", "No."}}).dump()}});
    Json e = app.error("account_me");
    EXPECT_EQ(e["error"], c.code) << c.status;
    EXPECT_EQ(app.service().signed_in(), !c.ends) << c.status;
    EXPECT_EQ(std::filesystem::exists(fresh.file("account-secret.json")), !c.ends) << c.status;
    EXPECT_EQ(app.ok("account_state")["email"], "refresh@example.com");
    EXPECT_EQ(app.events().size(), events) << c.status;
    EXPECT_TRUE(requests_to("GET", "/v1/me").empty());
  }
}

// A renewal is one attempt: when the connection dies after the service has used up the
// refresh token, the call answers "offline" and the session and its stored token stay. A
// second copy of the request would carry the used token and end the session.
TEST_F(Session, ALostRenewalAnswerKeepsTheSession) {
  for (const char* mode : {"hang_up", "close"}) {
    loopback().reset({{"expires_in", 1}});
    AccountHome fresh;
    AccountApp app(fresh, loopback().http_base());
    app.sign_up("lost@example.com");  // leaves a kept-alive connection behind
    loopback().fault({{"path", "/v1/auth/token"}, {"mode", mode}, {"after_work", true}});
    EXPECT_EQ(app.error("account_me")["error"], "offline") << mode;
    EXPECT_EQ(requests_to("POST", "/v1/auth/token").size(), 1u) << mode;
    EXPECT_TRUE(app.service().signed_in()) << mode;
    EXPECT_TRUE(std::filesystem::exists(fresh.file("account-secret.json"))) << mode;
  }
}

// The same when the service first redirects the renewal to another path of its own: the
// redirected request is one attempt too, so the used-up token is never sent a second time.
TEST_F(Session, ALostRedirectedRenewalAnswerKeepsTheSession) {
  for (int status : {307, 308}) {
    for (const char* mode : {"hang_up", "close"}) {
      loopback().reset({{"expires_in", 1}});
      AccountHome fresh;
      AccountApp app(fresh, loopback().http_base());
      app.sign_up("moved@example.com");
      loopback().fault({{"path", "/v1/auth/token"},
                        {"mode", "answer"},
                        {"status", status},
                        {"headers", {{"Location", "/moved/v1/auth/token"}}}});
      loopback().fault({{"path", "/moved/v1/auth/token"}, {"mode", mode}, {"after_work", true}});
      EXPECT_EQ(app.error("account_me")["error"], "offline") << status << " " << mode;
      EXPECT_EQ(requests_to("POST", "/moved/v1/auth/token").size(), 1u) << status << " " << mode;
      EXPECT_TRUE(app.service().signed_in()) << status << " " << mode;
      EXPECT_TRUE(std::filesystem::exists(fresh.file("account-secret.json"))) << status << " " << mode;
    }
  }
}

// Two commands that both need a refresh send two refreshes, one after the other; a sign-out that
// starts while a refresh holds the session lock waits for it; the state lock is free meanwhile.
TEST_F(Session, SessionLockKeepsRefreshesApart) {
  loopback().reset({{"expires_in", 1}});
  AccountApp app(home, loopback().http_base());
  app.sign_up("locks@example.com");
  loopback().settings({{"expires_in", 3600}});
  loopback().fault({{"path", "/v1/auth/token"}, {"mode", "slow"}, {"seconds", 0.5}, {"times", 2}});
  std::atomic<int> done{0};
  for (int i = 0; i < 2; ++i)
    app.backend->call_async("main", "account_me", Json::object(), [&](Reply r) {
      EXPECT_FALSE(r.is_error()) << r.json.dump();
      ++done;
    });
  ASSERT_TRUE(eventually([] { return !requests_to("POST", "/v1/auth/token").empty(); }));
  Json state = app.ok("account_state");  // answered while a refresh is under way
  EXPECT_EQ(state["email"], "locks@example.com");
  EXPECT_EQ(done.load(), 0);
  ASSERT_TRUE(eventually([&] { return done.load() == 2; }));
  auto refreshes = requests_to("POST", "/v1/auth/token");
  ASSERT_EQ(refreshes.size(), 2u);
  EXPECT_GE(refreshes[1]["t_in"].get<double>(), refreshes[0]["t_out"].get<double>());

  // Tokens that are about to expire again, so that the next command refreshes first.
  loopback().settings({{"expires_in", 1}});
  app.ok("account_sign_in", {{"email", "locks@example.com"}, {"password", "secret pass"}});
  loopback().settings({{"expires_in", 3600}});
  loopback().fault({{"path", "/v1/auth/token"}, {"mode", "slow"}, {"seconds", 0.5}});
  std::atomic<bool> me_answered{false};
  app.backend->call_async("main", "account_me", Json::object(), [&](Reply) { me_answered = true; });
  ASSERT_TRUE(eventually([] { return requests_to("POST", "/v1/auth/token").size() == 3; }));
  app.ok("account_sign_out", {{"everywhere", false}});
  // The service must outlive the call still on a worker.
  ASSERT_TRUE(eventually([&] { return me_answered.load(); }));
  auto signout = requests_to("POST", "/v1/auth/signout");
  ASSERT_EQ(signout.size(), 1u);
  EXPECT_GE(signout[0]["t_in"].get<double>(), requests_to("POST", "/v1/auth/token")[2]["t_out"].get<double>());
}

}  // namespace
}  // namespace account_test
