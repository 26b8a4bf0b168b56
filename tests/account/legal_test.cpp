// The legal texts: which texts count as updated, how seen versions are settled, and the flow
// through fetch, sign-in, sign-up and the two notice commands.
#include "account/legal.h"

#include <gtest/gtest.h>

#include "account/state.h"
#include "account_app.h"

namespace account_test {
namespace {

using account::legal::LegalSeen;
using account::legal::SeenVersion;
using account::wire::LegalDocument;
using account::wire::LegalResponse;

// Builds a response with a fixed newsletter text, so tests vary only the terms and privacy
// documents.
LegalResponse texts(LegalDocument terms, LegalDocument privacy) {
  return LegalResponse{std::move(terms), std::move(privacy), {"n1", "News."}};
}

// Gives the wire form that the loopback serves and that account_legal returns.
Json texts_json(const LegalResponse& r) { return account::wire::to_json(r); }

TEST(Legal, WhetherATextCountsAsUpdated) {
  using O = std::optional<std::string>;
  // A text is pending when it was never seen or when either side lacks a date. A matching version
  // is never pending, whatever the date. A different version is pending unless its date sorts
  // earlier, and dates compare as strings, so a date that is a prefix of the other counts as
  // earlier.
  struct Case {
    const char* what;
    LegalDocument current;
    std::optional<SeenVersion> seen;
    bool pending;
  } cases[] = {
      {"never seen", {"1", "u", O("2026-01-01")}, std::nullopt, true},
      {"same version, later date", {"1", "u", O("2027-01-01")}, SeenVersion{"1", O("2026-01-01")}, false},
      {"other version, same date", {"2", "u", O("2026-01-01")}, SeenVersion{"1", O("2026-01-01")}, true},
      {"other version, later date", {"2", "u", O("2026-02-01")}, SeenVersion{"1", O("2026-01-01")}, true},
      {"other version, earlier date", {"2", "u", O("2025-12-31")}, SeenVersion{"1", O("2026-01-01")}, false},
      {"current without date", {"2", "u", std::nullopt}, SeenVersion{"1", O("2026-01-01")}, true},
      {"seen without date", {"2", "u", O("2020-01-01")}, SeenVersion{"1", std::nullopt}, true},
      {"prefix date is earlier", {"2", "u", O("2026-01")}, SeenVersion{"1", O("2026-01-01")}, false},
      {"longer date is later", {"2", "u", O("2026-01-01")}, SeenVersion{"1", O("2026-01")}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(account::legal::is_update_pending(c.current, c.seen), c.pending) << c.what;
}

TEST(Legal, FillMissing) {
  auto current = texts({"t9", "tu", "2027-01-01"}, {"p9", "pu", std::nullopt});
  SeenVersion older{"t1", "2026-01-01"};
  // Empty seen versions get the built-in default for both texts. An accept_next flag takes the
  // current versions, copying a missing date as missing, and then clears the flag. Versions
  // already seen are kept, though the flag is still cleared. Changed is false only when neither a
  // default nor the flag applied.
  struct Case {
    const char* what;
    LegalSeen before;
    LegalSeen after;
    bool changed;
  } cases[] = {
      {"defaults", {}, {account::legal::default_seen_version(), account::legal::default_seen_version(), false}, true},
      {"accept the current texts", {std::nullopt, std::nullopt, true},
       {SeenVersion{"t9", "2027-01-01"}, SeenVersion{"p9", std::nullopt}, false}, true},
      {"seen versions stay", {older, older, true}, {older, older, false}, true},
      {"nothing to do", {older, older, false}, {older, older, false}, false},
  };
  for (const auto& c : cases) {
    LegalSeen seen = c.before;
    EXPECT_EQ(account::legal::fill_missing(seen, current), c.changed) << c.what;
    EXPECT_EQ(seen, c.after) << c.what;
  }
}

TEST(Legal, SnapshotMembers) {
  using account::AccountSnapshot;
  // A default snapshot shows only enabled. An empty installation id is still written, while an
  // absent email and empty updates are left out. An update without a publish date omits that
  // member.
  EXPECT_EQ(AccountSnapshot{}.to_json().dump(), R"({"enabled":false})");
  EXPECT_EQ((AccountSnapshot{true, std::nullopt, "", {}}.to_json().dump()), R"({"enabled":true,"installation_id":""})");
  AccountSnapshot full{true, "a@b.c", "id", {{account::legal::LegalKind::Privacy, "2", "https://p", std::nullopt}}};
  EXPECT_EQ(full.to_json().dump(),
            R"({"enabled":true,"email":"a@b.c","installation_id":"id","legal_updates":[{"kind":"privacy","version":"2","url":"https://p"}]})");
}

// ---- the flow ----

class LegalFlow : public ::testing::Test {
 protected:
  // The flow tests build their own AccountApp, often after editing the account file, so the
  // fixture holds only the home.
  void SetUp() override { loopback().reset(); }
  AccountHome home;
};

// The error the legal commands give before any text has been fetched.
const Json kNoTexts = {{"error", "no_legal"}, {"message", "The editor has not read the texts from Kavra yet."}};

// An older "account.json" without seen versions: the first fetch settles both on the built-in
// default, so a later terms text shows as an update and an unchanged privacy text does not.
TEST_F(LegalFlow, OlderFileGetsTheDefaultSeenVersions) {
  {
    // The inner scope destroys the first app before the file is edited and a second app opens it.
    AccountApp first(home, loopback().http_base());
    first.sign_up("old@example.com");
  }
  Json file = read_json(home.file("account.json"));
  // Removing legal_seen makes the file look like one written before seen versions were recorded.
  file.erase("legal_seen");
  write_file(home.file("account.json"), file.dump());
  auto current = texts({"2026-11", "https://legal.example/terms2", "2026-11-01"},
                       {"2026-10", "https://legal.example/privacy", "2099-01-01"});
  loopback().set_legal(texts_json(current));

  AccountApp app(home, loopback().http_base(), {quiet_options(), true});
  // The fetch runs in the background, so the test waits for an event that carries updates.
  ASSERT_TRUE(eventually([&] { return !app.events().empty() && app.events().back().contains("legal_updates"); }));
  // Only terms is reported. The privacy text has the built-in default's version, and a matching
  // version is never pending whatever its date. The terms text has a new version dated after the
  // default.
  EXPECT_EQ(app.events().back()["legal_updates"],
            Json::parse(R"([{"kind":"terms","version":"2026-11","url":"https://legal.example/terms2","published_at":"2026-11-01"}])"));
  Json seen = read_json(home.file("account.json"))["legal_seen"];
  EXPECT_EQ(seen, Json::parse(R"({"terms":{"version":"2026-10","published_at":"2026-10-25"},)"
                              R"("privacy":{"version":"2026-10","published_at":"2026-10-25"},"accept_next":false})"));

  // Dismissing the notice records the current version and announces.
  std::size_t events = app.events().size();
  // Kind names match exactly, so the capitalized name is refused.
  EXPECT_EQ(app.error("account_legal_seen", {{"kind", "Terms"}}),
            Json({{"error", "no_legal"}, {"message", "No such text: Terms"}}));
  // Dismissing the notice stores the current terms version and date, drops the update, and
  // announces once.
  Json state = app.ok("account_legal_seen", {{"kind", "terms"}});
  EXPECT_EQ(state.count("legal_updates"), 0u);
  EXPECT_EQ(app.events().size(), events + 1);
  EXPECT_EQ(read_json(home.file("account.json"))["legal_seen"]["terms"],
            Json({{"version", "2026-11"}, {"published_at", "2026-11-01"}}));
}

// Sign-in while no texts are known: the fetch that follows counts them as seen.
TEST_F(LegalFlow, SignInBeforeTheTextsAreKnown) {
  {
    AccountApp first(home, loopback().http_base());
    first.sign_up("in@example.com");
    // The sign-out leaves the account in place for the sign-in below.
    first.ok("account_sign_out", {{"everywhere", false}});
  }
  Json file = read_json(home.file("account.json"));
  file.erase("legal_seen");
  write_file(home.file("account.json"), file.dump());
  loopback().set_legal(texts_json(texts({"t5", "https://t", "2030-01-01"}, {"p5", "https://p", "2030-01-01"})));
  AccountApp app(home, loopback().http_base());
  // No texts are known to this app yet, so dismissing a notice is refused.
  EXPECT_EQ(app.error("account_legal_seen", {{"kind", "terms"}}), kNoTexts);
  // The slow fault delays the fetch, so the accept_next flag set by the sign-in can be seen before
  // the fetch settles it.
  loopback().fault({{"path", "/v1/legal"}, {"mode", "slow"}, {"seconds", 0.3}});
  app.ok("account_sign_in", {{"email", "in@example.com"}, {"password", "secret pass"}});
  EXPECT_TRUE(read_json(home.file("account.json"))["legal_seen"]["accept_next"].get<bool>());
  // Once the fetch settles the texts, the flag is cleared and both current versions count as seen,
  // so no update shows.
  ASSERT_TRUE(eventually([&] { return !read_json(home.file("account.json"))["legal_seen"]["accept_next"].get<bool>(); }));
  Json seen = read_json(home.file("account.json"))["legal_seen"];
  EXPECT_EQ(seen["terms"]["version"], "t5");
  EXPECT_EQ(seen["privacy"]["version"], "p5");
  EXPECT_EQ(app.ok("account_state").count("legal_updates"), 0u);
}

// With texts known, a sign-in keeps older seen versions (updates stay) and accepts unseen kinds;
// a sign-up accepts everything; signed out, no updates show.
TEST_F(LegalFlow, SignInAndSignUpWhileTextsAreKnown) {
  AccountApp app(home, loopback().http_base());
  app.sign_up("known@example.com");
  app.ok("account_sign_out", {{"everywhere", false}});
  Json file = read_json(home.file("account.json"));
  // The sign-up recorded the texts the loopback served by default as seen.
  ASSERT_EQ(file["legal_seen"]["terms"]["version"], "2026-10");

  auto current = texts({"2027-01", "https://t", "2027-01-01"}, {"2027-01", "https://p", "2027-01-01"});
  loopback().set_legal(texts_json(current));
  // Reading while signed out keeps the texts and sends no bearer token. No updates show without a
  // session.
  Json read = app.ok("account_legal");  // while signed out: read and kept, no bearer token
  EXPECT_EQ(read, texts_json(current));
  EXPECT_FALSE(requests_to("GET", "/v1/legal").back()["headers"].contains("Authorization"));
  EXPECT_EQ(app.ok("account_state").count("legal_updates"), 0u);

  // The sign-in keeps the older seen versions, so both new texts show as updates, terms first.
  Json state = app.ok("account_sign_in", {{"email", "known@example.com"}, {"password", "secret pass"}});
  ASSERT_EQ(state["legal_updates"].size(), 2u);  // both seen versions are older
  EXPECT_EQ(state["legal_updates"][0]["kind"], "terms");

  app.ok("account_sign_out", {{"everywhere", false}});
  // A sign-up accepts every current text, so no update shows and the flag is left cleared.
  Json after_up = app.sign_up("fresh@example.com");
  EXPECT_EQ(after_up.count("legal_updates"), 0u);
  EXPECT_FALSE(read_json(home.file("account.json"))["legal_seen"]["accept_next"].get<bool>());
}

TEST_F(LegalFlow, OpenLegalText) {
  AccountApp app(home, loopback().http_base());
  // Before the texts are known, opening one is refused.
  EXPECT_EQ(app.error("account_open_legal", {{"kind", "terms"}}), kNoTexts);
  app.sign_up("open@example.com");
  // The terms address is relative and the privacy address uses ftp.
  loopback().set_legal(texts_json(texts({"2027-01", "/relative", "2027-01-01"}, {"2027-01", "ftp://x/p", "2027-01-01"})));
  Json state = app.ok("account_legal");
  // Terms is refused with the URL parser's reason, and nothing is recorded, so both updates
  // remain.
  Json refused = app.error("account_open_legal", {{"kind", "terms"}});
  EXPECT_EQ(refused["error"], "no_legal");
  EXPECT_EQ(refused["message"], "Not a web address: relative URL without a base");
  EXPECT_EQ(app.ok("account_state")["legal_updates"].size(), 2u);  // nothing recorded
  std::size_t events = app.events().size();
  // The ftp address is not opened, but the privacy version is recorded, leaving only terms and
  // announcing once.
  Json after = app.ok("account_open_legal", {{"kind", "privacy"}});  // not opened, recorded all the same
  ASSERT_EQ(after["legal_updates"].size(), 1u);
  EXPECT_EQ(after["legal_updates"][0]["kind"], "terms");
  EXPECT_EQ(app.events().size(), events + 1);
  // An unknown kind is refused with its name in the message.
  EXPECT_EQ(app.error("account_open_legal", {{"kind", "other"}}),
            Json({{"error", "no_legal"}, {"message", "No such text: other"}}));
}

// A failed fetch prints the slug and keeps the texts and updates.
TEST_F(LegalFlow, FailedFetchKeepsWhatWasKnown) {
  AccountApp app(home, loopback().http_base());
  app.sign_up("fetch@example.com");
  // The privacy text matches what the sign-up recorded and the terms text is newer, so exactly one
  // update shows.
  loopback().set_legal(texts_json(texts({"2027-01", "https://t", "2027-01-01"}, {"2026-10", "https://p", "2026-10-25"})));
  app.ok("account_legal");
  Json before = app.ok("account_state");
  ASSERT_EQ(before["legal_updates"].size(), 1u);
  // The next two connections to the legal path are closed.
  loopback().fault({{"path", "/v1/legal"}, {"mode", "close"}, {"times", 2}});
  testing::internal::CaptureStderr();
  account::fetch_legal_texts(app.service());
  std::string err = testing::internal::GetCapturedStderr();
  // The failure prints one stderr line with the slug. The stored texts and updates stay, so the
  // state is unchanged.
  EXPECT_EQ(err, "kavra-editor: legal texts: offline\n");
  EXPECT_EQ(app.ok("account_state"), before);
}

}  // namespace
}  // namespace account_test
