// The account commands through the dispatcher, against the loopback account service: what each
// sends, what it stores and announces, and how it fails.
#include <gtest/gtest.h>

#include "account_app.h"
#include "telemetry.h"

namespace account_test {
namespace {

// Each test gets a fresh AccountHome and an AccountApp aimed at the loopback service. SetUp resets
// the loopback so that request counts and faults start from nothing, which tests such as
// SignedOutProfileCommandsSendNothing depend on.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override { loopback().reset(); }
  // Returns the parsed body of the latest recorded request for this method and path, or null JSON
  // when there is none. A null result then fails any comparison against an expected object instead
  // of indexing an empty list. The body is recorded as a string, hence the parse.
  Json last_body(const std::string& method, const std::string& path) {
    auto found = requests_to(method, path);
    if (found.empty()) return nullptr;
    return Json::parse(found.back()["body"].get<std::string>());
  }
  // Declared before app on purpose: members are built in declaration order, and app takes home in
  // its initializer.
  AccountHome home;
  AccountApp app{home, loopback().http_base()};
};

// The error every signed-in-only command gives while signed out, before it sends any request.
const Json kNotSignedIn = {{"error", "not_signed_in"}, {"message", "Not signed in."}};

// ---- sign-up and sign-in ----

TEST_F(Commands, SignUpTrimsTheAddressOnlyAndAnnouncesBeforeResolving) {
  // The address carries a tab, a newline and a wide Unicode space at its ends and is trimmed. The
  // password and terms version keep their spaces as given, and a null newsletterVersion leaves out
  // the marketing field.
  Json state = app.ok("account_sign_up", {{"email", " \tNew@Example.com\n\u3000"},
                                          {"password", "  pass word "},
                                          {"termsVersion", " 2026-10"},
                                          {"newsletterVersion", nullptr}});
  Json sent = last_body("POST", "/v1/auth/signup");
  EXPECT_EQ(sent["email"], "New@Example.com");
  EXPECT_EQ(sent["password"], "  pass word ");
  EXPECT_EQ(sent["terms_version"], " 2026-10");
  EXPECT_FALSE(sent.contains("marketing"));
  // The installation block repeats the id from the returned state, so the service and the local
  // state name the same installation.
  EXPECT_EQ(sent["installation"], Json({{"id", state["installation_id"]}, {"os", "macos"}, {"arch", "aarch64"},
                                        {"app_version", "0.13.0"}}));
  EXPECT_EQ(state, Json({{"enabled", true}, {"email", "New@Example.com"}, {"installation_id", state["installation_id"]}}));
  // The event list is already non-empty when ok returns, and its last entry equals the result, so
  // the announcement went out before the command resolved.
  ASSERT_FALSE(app.events().empty());  // emitted before the call resolved
  EXPECT_EQ(app.events().back(), state);
  Json file = read_json(home.file("account.json"));
  EXPECT_EQ(file["email"], "New@Example.com");
  // The verification deadline from the sign-up answer is kept in the plain account file next to
  // the address.
  EXPECT_EQ(file["email_verify_by"], "2026-12-01");
  // The password is sent, never stored; the token is stored, never shown.
  EXPECT_EQ(read_file(home.file("account.json")).find("pass word"), std::string::npos);
  // The secret file holds a single member, the refresh token. The next line checks that the token
  // never appears in the announced state.
  Json secret = read_json(home.file("account-secret.json"));
  EXPECT_EQ(secret.size(), 1u);
  EXPECT_EQ(state.dump().find(secret["refresh_token"].get<std::string>()), std::string::npos);
  // The legal texts are fetched afterwards, unawaited.
  EXPECT_TRUE(eventually([] { return !requests_to("GET", "/v1/legal").empty(); }));
}

// A newsletterVersion turns into a marketing object that names the text version consented to.
TEST_F(Commands, SignUpNewsletterConsent) {
  app.ok("account_sign_up", {{"email", "n@example.com"}, {"password", "p"}, {"termsVersion", "t"},
                             {"newsletterVersion", "n1"}});
  EXPECT_EQ(last_body("POST", "/v1/auth/signup")["marketing"], Json({{"text_version", "n1"}}));
}

// Sign-up then sign-out leaves an existing account with no session. The event count is taken after
// that, so any event from a failed sign-in would show.
TEST_F(Commands, SignInFailuresChangeNothing) {
  app.sign_up("in@example.com");
  app.ok("account_sign_out", {{"everywhere", false}});
  std::size_t events = app.events().size();
  struct Case {
    Json fault;
    Json expected;
  } cases[] = {
      {nullptr, Json{{"error", "invalid_credentials"}, {"message", "Wrong e-mail address or password."}}},
      {Json{{"status", 429}, {"body", R"({"error":"rate_limited","message":"Slow down.","retry_after":30})"}},
       Json{{"error", "rate_limited"}, {"message", "Slow down."}, {"retry_after", 30}}},
      {Json{{"status", 503}, {"body", R"({"error":"x","message":"y","retry_after":5})"}},
       Json{{"error", "server_unavailable"}, {"message", "Kavra is not available right now"}}},
      {Json{{"status", 200}, {"body", ""}},
       Json{{"error", "unexpected_answer"},
            {"message", "unexpected answer from Kavra: EOF while parsing a value at line 1 column 0"}}},
      {Json{{"mode", "close"}}, Json{{"error", "offline"}, {"message", "no connection to Kavra"}}},
  };
  for (const auto& c : cases) {
    // The cases hold faults without a path, so each one is aimed at the login path here before the
    // attempt.
    if (!c.fault.is_null()) {
      Json fault = c.fault;
      fault["path"] = "/v1/auth/login";
      loopback().fault(fault);
    }
    EXPECT_EQ(app.error("account_sign_in", {{"email", "in@example.com"}, {"password", "wrong"}}), c.expected);
  }
  // After all five failures: no event, no session, no secret file, and a state without an address.
  EXPECT_EQ(app.events().size(), events);
  EXPECT_FALSE(app.service().signed_in());
  EXPECT_FALSE(std::filesystem::exists(home.file("account-secret.json")));
  EXPECT_EQ(app.ok("account_state").count("email"), 0u);
}

// A token that cannot be stored fails the sign-in with "storage": no event, no fetch, no state.
TEST_F(Commands, SignInWhoseTokenCannotBeStored) {
  // The counts of events and legal fetches are taken after the sign-out, so only the failed
  // sign-in could change them.
  app.sign_up("store@example.com");
  app.ok("account_sign_out", {{"everywhere", false}});
  std::size_t events = app.events().size();
  std::size_t fetches = requests_to("GET", "/v1/legal").size();
  // A directory at the temporary file's path makes the token write fail.
  std::filesystem::create_directories(home.file("account-secret.json.tmp"));  // the write cannot happen
  Json e = app.error("account_sign_in", {{"email", "store@example.com"}, {"password", "secret pass"}});
  EXPECT_EQ(e, Json({{"error", "storage"}, {"message", "The editor could not store the sign-in on this computer."}}));
  EXPECT_EQ(app.events().size(), events);
  EXPECT_FALSE(app.service().signed_in());
  EXPECT_EQ(app.ok("account_state").count("email"), 0u);
  // The storage failure must also reach the telemetry shell log, with an "account storage: "
  // prefix.
  bool reported = false;
  for (const auto& entry : telemetry::get_shell_log())
    reported |= entry["message"].get<std::string>().starts_with("account storage: ");
  EXPECT_TRUE(reported);
  // The legal fetch would run unawaited after a successful sign-in, so the test waits briefly
  // before checking that none started.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(requests_to("GET", "/v1/legal").size(), fetches);
}

// ---- sign-out and deletion ----

TEST_F(Commands, SignOutEndsTheSessionHereWhateverTheService) {
  // Each case signs up its own address (out@, outoffline@, outinvalid_token@ on example.com), so
  // every round starts from a fresh session.
  struct Case {
    Json fault;
    std::string printed;  // the slug in the notice; empty: none
  } cases[] = {{nullptr, ""},
               {{{"mode", "close"}}, "offline"},
               {{{"status", 401}, {"body", R"({"error":"invalid_token","message":"No."})"}}, "invalid_token"}};
  for (const auto& c : cases) {
    app.sign_up("out" + c.printed + "@example.com");
    // Read before the sign-out, because the sign-out removes the secret file.
    std::string token = read_json(home.file("account-secret.json"))["refresh_token"];
    if (!c.fault.is_null()) {
      Json fault = c.fault;
      fault["path"] = "/v1/auth/signout";
      loopback().fault(fault);
    }
    std::size_t events = app.events().size();
    // Only the sign-out's stderr is captured, where a failed server call is reported.
    testing::internal::CaptureStderr();
    Json state = app.ok("account_sign_out", {{"everywhere", true}});
    std::string err = testing::internal::GetCapturedStderr();
    // Even when the service fails, the request carried the stored token and the everywhere flag.
    EXPECT_EQ(last_body("POST", "/v1/auth/signout"), Json({{"refresh_token", token}, {"everywhere", true}}));
    // The state after sign-out keeps enabled and the installation id but has no email.
    EXPECT_EQ(state, Json({{"enabled", true}, {"installation_id", state["installation_id"]}}));
    EXPECT_EQ(app.events().size(), events + 1);
    EXPECT_FALSE(app.service().signed_in());
    EXPECT_FALSE(std::filesystem::exists(home.file("account-secret.json")));
    EXPECT_TRUE(read_json(home.file("account.json"))["email"].is_null());
    // The notice line names the failure slug. In the no-fault case printed is empty, so no notice
    // is expected.
    bool noticed = err.find("kavra-editor: sign-out not reached the server: " + c.printed + "\n") != std::string::npos;
    EXPECT_EQ(noticed, !c.printed.empty()) << err;
    EXPECT_EQ(err.find(token), std::string::npos) << "the token must never be printed";
  }
  // Without a stored token nothing is sent, and the sign-out still completes.
  std::size_t sent = requests_to("POST", "/v1/auth/signout").size();
  // The token was removed by the last round, so this sign-out has nothing to send.
  app.ok("account_sign_out", {{"everywhere", false}});
  EXPECT_EQ(requests_to("POST", "/v1/auth/signout").size(), sent);
}

// With the dirty flag set, both commands refuse before any request. The session and the secret
// file stay as they were.
TEST_F(Commands, UnsavedChangesStopSignOutAndDeletion) {
  app.sign_up("dirty@example.com");
  app.dirty().store(true);
  EXPECT_EQ(app.error("account_sign_out", {{"everywhere", false}}),
            Json({{"error", "unsaved_changes"}, {"message", "Save or close the scene before signing out."}}));
  EXPECT_EQ(app.error("account_delete", {{"password", "secret pass"}}),
            Json({{"error", "unsaved_changes"}, {"message", "Save or close the scene before deleting the account."}}));
  EXPECT_TRUE(requests_to("POST", "/v1/auth/signout").empty());
  EXPECT_TRUE(requests_to("DELETE", "/v1/me").empty());
  EXPECT_TRUE(app.service().signed_in());
  EXPECT_TRUE(std::filesystem::exists(home.file("account-secret.json")));
}

TEST_F(Commands, Deletion) {
  // Signed out: refused locally, and no DELETE reaches the service.
  EXPECT_EQ(app.error("account_delete", {{"password", "x"}}), kNotSignedIn);
  EXPECT_TRUE(requests_to("DELETE", "/v1/me").empty());

  // The account's password has spaces at both ends. Sending "pw" fails with invalid_credentials,
  // which shows the password is not trimmed, and leaves the file byte for byte unchanged.
  app.sign_up("delete@example.com", " pw ");
  std::string file_before = read_file(home.file("account.json"));
  EXPECT_EQ(app.error("account_delete", {{"password", "pw"}})["error"], "invalid_credentials");
  EXPECT_TRUE(app.service().signed_in());
  EXPECT_EQ(read_file(home.file("account.json")), file_before);

  std::size_t events = app.events().size();
  // With the exact password the delete succeeds. The body carries it verbatim, and the request is
  // authorized with a bearer token.
  Json state = app.ok("account_delete", {{"password", " pw "}});
  EXPECT_EQ(last_body("DELETE", "/v1/me"), Json({{"password", " pw "}}));
  // rfind with position 0 is a starts-with test on the header.
  EXPECT_EQ(requests_to("DELETE", "/v1/me").back()["headers"]["Authorization"].get<std::string>().rfind("Bearer ", 0), 0u);
  EXPECT_EQ(state.count("email"), 0u);
  EXPECT_EQ(app.events().size(), events + 1);
  EXPECT_FALSE(app.service().signed_in());
}

// ---- verification, code, installations ----

TEST_F(Commands, VerifyEmail) {
  // Signed out, the code is never sent. Signed in, a wrong code gives the service's invalid_code.
  EXPECT_EQ(app.error("account_verify_email", {{"code", "123456"}}), kNotSignedIn);
  app.sign_up("verify@example.com");
  EXPECT_EQ(app.error("account_verify_email", {{"code", "000000"}})["error"], "invalid_code");

  // A 200 answer the command does not accept gives unexpected_answer, and no token renewal follows
  // it.
  loopback().fault({{"path", "/v1/auth/email/verify"}, {"status", 200}, {"body", "{\"email_verified\": 1}"}});
  EXPECT_EQ(app.error("account_verify_email", {{"code", "123456"}})["error"], "unexpected_answer");
  EXPECT_TRUE(requests_to("POST", "/v1/auth/token").empty()) << "no renewal after a failure";

  std::size_t events = app.events().size();
  // The code's tab and trailing space are trimmed before sending. Success triggers exactly one
  // renewal and one announcement.
  Json state = app.ok("account_verify_email", {{"code", "\t123456 "}});
  EXPECT_EQ(last_body("POST", "/v1/auth/email/verify"), Json({{"code", "123456"}}));
  EXPECT_EQ(requests_to("POST", "/v1/auth/token").size(), 1u);  // the renewal
  EXPECT_EQ(app.events().size(), events + 1);
  EXPECT_EQ(state["email"], "verify@example.com");
  // The renewed grant carries no deadline any more.
  EXPECT_TRUE(read_json(home.file("account.json"))["email_verify_by"].is_null());
}

TEST_F(Commands, ResendCodeAnswersNullQuietly) {
  app.sign_up("resend@example.com");
  std::size_t events = app.events().size();
  // The command resolves to null, sends an empty object as the body, and announces nothing.
  EXPECT_EQ(app.ok("account_resend_code"), Json(nullptr));
  EXPECT_EQ(requests_to("POST", "/v1/auth/email/resend").back()["body"], "{}");
  EXPECT_EQ(app.events().size(), events);
}

TEST_F(Commands, ReleaseInstallation) {
  Json state = app.sign_up("release@example.com");
  // Each id holds a character the local check refuses: a slash, a dot, a space, the letter g, or a
  // percent sign. So none of them reaches the service, as the checks on DELETE requests confirm.
  for (const char* bad : {"ab/cd", "ab.cd", "ab cd", "abcg", "%2e%2e"}) {
    EXPECT_EQ(app.error("account_release_installation", {{"id", bad}}),
              Json({{"error", "unexpected_answer"}, {"message", "unexpected answer from Kavra: installation id"}}))
        << bad;
  }
  EXPECT_EQ(requests_to("DELETE", "/v1/me/installations/").size(), 0u);
  for (const auto& r : loopback().requests()) EXPECT_NE(r["method"], "DELETE") << r.dump();

  // An empty id is not refused locally. It goes out to the bare installations path, and the
  // loopback answers not_found, as it does for an unknown id of allowed characters.
  EXPECT_EQ(app.error("account_release_installation", {{"id", ""}})["error"], "not_found");
  EXPECT_EQ(requests_to("DELETE", "/v1/me/installations/").size(), 1u);
  EXPECT_EQ(app.error("account_release_installation", {{"id", "ABCDEF-0123"}})["error"], "not_found");
  EXPECT_EQ(requests_to("DELETE", "/v1/me/installations/ABCDEF-0123").size(), 1u);

  std::string id = state["installation_id"];
  std::size_t events = app.events().size();
  // Releasing this installation returns the current state, and the renewal that follows announces
  // once.
  EXPECT_EQ(app.ok("account_release_installation", {{"id", id}}), state);
  EXPECT_EQ(app.events().size(), events + 1);  // the renewal announces

  // A renewal refused afterwards ends the session; the release still resolves. (The renewal
  // above registered this installation again.)
  loopback().fault({{"path", "/v1/auth/token"}, {"status", 401}, {"body", R"({"error":"invalid_grant","message":"No."})"}});
  app.ok("account_release_installation", {{"id", id}});
  EXPECT_FALSE(app.service().signed_in());
}

// ---- profile ----

TEST_F(Commands, SignedOutProfileCommandsSendNothing) {
  // Every profile command, given valid arguments, refuses while signed out. The loopback records
  // no request at all.
  std::pair<std::string, Json> calls[] = {
      {"account_me", {}},
      {"account_set_newsletter", {{"on", true}}},
      {"account_change_email", {{"newEmail", "a@b.c"}, {"password", "p"}}},
      {"account_confirm_email_change", {{"code", "1"}}},
      {"account_resend_code", {}},
      {"account_release_installation", {{"id", "ab"}}},
  };
  for (const auto& [command, args] : calls) EXPECT_EQ(app.error(command, args), kNotSignedIn) << command;
  EXPECT_TRUE(loopback().requests().empty());
}

TEST_F(Commands, MeStoresTheAddressAndAnnouncesOnlyChanges) {
  app.sign_up("me@example.com");
  std::size_t events = app.events().size();
  // The file is removed first, so the check further down shows account_me writes it again.
  std::filesystem::remove(home.file("account.json"));
  Json me = app.ok("account_me");
  EXPECT_EQ(me["email"], "me@example.com");
  EXPECT_EQ(me["email_verify_by"], "2026-12-01");
  // The answer matches the known state, so no event is sent even though the file is rewritten.
  EXPECT_EQ(app.events().size(), events);                          // nothing changed
  EXPECT_TRUE(std::filesystem::exists(home.file("account.json")));  // written all the same

  // A 401 from this endpoint is only an error. Unlike a refused renewal, it keeps the session and
  // the secret file.
  loopback().fault({{"path", "/v1/me"}, {"status", 401}, {"body", "nope"}});
  EXPECT_EQ(app.error("account_me"), Json({{"error", "http_401"}, {"message", "HTTP 401 Unauthorized"}}));
  EXPECT_TRUE(app.service().signed_in());
  EXPECT_TRUE(std::filesystem::exists(home.file("account-secret.json")));

  // A 200 whose body is not JSON gives unexpected_answer.
  loopback().fault({{"path", "/v1/me"}, {"status", 200}, {"body", "not json"}});
  EXPECT_EQ(app.error("account_me")["error"], "unexpected_answer");
}

TEST_F(Commands, NewsletterSwitch) {
  app.sign_up("news@example.com");
  // A null textVersion is left out like a missing one, and a given textVersion keeps its spaces.
  // With on false, any textVersion is dropped.
  struct Case {
    Json args;
    Json sent;
  } cases[] = {
      {{{"on", true}}, {{"marketing", true}}},
      {{{"on", true}, {"textVersion", nullptr}}, {{"marketing", true}}},
      {{{"on", true}, {"textVersion", " n1 "}}, {{"marketing", true}, {"text_version", " n1 "}}},
      {{{"on", false}, {"textVersion", "n1"}}, {{"marketing", false}}},
  };
  for (const auto& c : cases) {
    Json me = app.ok("account_set_newsletter", c.args);
    EXPECT_EQ(last_body("PATCH", "/v1/me"), c.sent) << c.args.dump();
    // The answer reports marketing as the string on or off, following the flag sent.
    EXPECT_EQ(me["marketing"], c.sent["marketing"].get<bool>() ? "on" : "off");
  }
  std::size_t sent = requests_to("PATCH", "/v1/me").size();
  // A missing or non-boolean on is refused while the arguments are read, so no PATCH goes out.
  EXPECT_EQ(app.error_text("account_set_newsletter", Json::object()),
            "invalid args `on` for command `account_set_newsletter`: command account_set_newsletter missing required key on");
  EXPECT_EQ(app.error_text("account_set_newsletter", {{"on", "yes"}}),
            "invalid args `on` for command `account_set_newsletter`: invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(requests_to("PATCH", "/v1/me").size(), sent);
}

TEST_F(Commands, ChangeEmailInTwoSteps) {
  app.sign_up("old@example.com");
  // The change request is answered with a 200 whose body is not JSON. Both calls still resolve to
  // null, so that answer's body is not read.
  loopback().fault({{"path", "/v1/auth/email/change"}, {"status", 200}, {"body", "not json"}});
  EXPECT_EQ(app.ok("account_change_email", {{"newEmail", " new@example.com\n"}, {"password", " secret pass"}}), Json(nullptr));
  EXPECT_EQ(app.ok("account_change_email", {{"newEmail", " new@example.com\n"}, {"password", "secret pass"}}), Json(nullptr));
  // The new address is trimmed, and the password is sent as given. The raw body of the first call
  // still has the password's leading space.
  EXPECT_EQ(last_body("POST", "/v1/auth/email/change"), Json({{"new_email", "new@example.com"}, {"password", "secret pass"}}));
  EXPECT_EQ(requests_to("POST", "/v1/auth/email/change")[0]["body"],
            R"({"new_email":"new@example.com","password":" secret pass"})");
  // Until the change is confirmed, the local address stays the old one.
  EXPECT_EQ(app.ok("account_state")["email"], "old@example.com");

  std::size_t events = app.events().size();
  // The code is trimmed. Confirming updates the answer, the one event it sends, and the stored
  // file to the new address.
  Json me = app.ok("account_confirm_email_change", {{"code", " 123456 "}});
  EXPECT_EQ(last_body("POST", "/v1/auth/email/change/confirm"), Json({{"code", "123456"}}));
  EXPECT_EQ(me["email"], "new@example.com");
  ASSERT_EQ(app.events().size(), events + 1);
  EXPECT_EQ(app.events().back()["email"], "new@example.com");
  EXPECT_EQ(read_json(home.file("account.json"))["email"], "new@example.com");
}

// Password reset needs no session, sends no bearer token even while signed in, and trims the
// address and code but never the new password.
TEST_F(Commands, PasswordReset) {
  // A blank address is trimmed to empty and still sent. No local check refuses it, and no session
  // is needed.
  EXPECT_EQ(app.ok("account_forgot_password", {{"email", " \t "}}), Json(nullptr));
  EXPECT_EQ(last_body("POST", "/v1/auth/password/forgot"), Json({{"email", ""}}));
  app.sign_up("reset@example.com");
  // A 200 HTML body still resolves to null, so the forgot-password answer's body is not read.
  loopback().fault({{"path", "/v1/auth/password/forgot"}, {"status", 200}, {"body", "<html>"}});
  EXPECT_EQ(app.ok("account_forgot_password", {{"email", "\u00a0reset@example.com "}}), Json(nullptr));
  EXPECT_EQ(last_body("POST", "/v1/auth/password/forgot"), Json({{"email", "reset@example.com"}}));
  EXPECT_EQ(app.ok("account_reset_password",
                   {{"email", " reset@example.com"}, {"code", "123456\n"}, {"newPassword", "  new pass  "}}),
            Json(nullptr));
  EXPECT_EQ(last_body("POST", "/v1/auth/password/reset"),
            Json({{"email", "reset@example.com"}, {"code", "123456"}, {"new_password", "  new pass  "}}));
  // Neither endpoint gets an Authorization header, even while a session is open.
  for (const char* path : {"/v1/auth/password/forgot", "/v1/auth/password/reset"})
    for (const auto& r : requests_to("POST", path)) EXPECT_FALSE(r["headers"].contains("Authorization")) << path;
  EXPECT_TRUE(app.service().signed_in());  // the session here stays open
  app.ok("account_sign_out", {{"everywhere", false}});
  // The sign-in with the new password, spaces included, succeeds, so the loopback applied the
  // reset.
  app.ok("account_sign_in", {{"email", "reset@example.com"}, {"password", "  new pass  "}});
}

}  // namespace
}  // namespace account_test
