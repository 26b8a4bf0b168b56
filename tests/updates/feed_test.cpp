// The update feed's settings, the page's records and the rules that need no network.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "platform/base64.h"
#include "platform/semver.h"
#include "platform/temp_dir.h"
#include "platform/whole_file.h"
#include "shell/updater.h"
#include "updates/update_app.h"

namespace {

using updates::KeyState;
using update_test::config_with;

// Identity of a bare binary: with no KAVRA_PLATFORM_URL it falls back to the test service and
// disallows automatic checks, and it heeds both environment variables.
const std::string kBare = "app.kavra.editor.agent";
// Release identity: both KAVRA_PLATFORM_URL and KAVRA_UPDATE_PUBKEY are ignored, so it always gets
// the production endpoint, automatic checks and the built-in key.
const std::string kNormal = "app.kavra.editor";
// Suffix that endpoint_template appends to a service base; feed_url later fills the three
// placeholders.
const std::string kTemplateTail = "/v1/updates/{{target}}/{{arch}}/{{current_version}}?channel=stable";

// Captures the map by value, so the returned lookup stays usable after the argument is gone; a
// name not in the map yields nullopt rather than an empty string.
updates::Environment env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A key file in the configuration's form whose key line decodes to `key_bytes`.
std::string key_text(const std::string& key_bytes) {
  // Two layers of Base64: the inner one encodes the raw key bytes on the key line, the outer one
  // wraps the whole file text. That file text has a comment line ending in "\r\n", then an empty
  // line, and the key parser must get past both.
  return platform::base64_encode("untrusted comment: minisign public key 0\r\n\n" + platform::base64_encode(key_bytes) + "\n");
}

// One table drives feed(): each row fixes an identity and environment and expects endpoint,
// auto_allowed and key state together. Blank or whitespace-only variables count as unset, and the
// service address is trimmed of blanks and every trailing slash.
TEST(UpdateFeed, SettingsFollowTheIdentityAndTheEnvironment) {
  // Two letters plus 40 bytes, 42 in all. "Another algorithm" swaps the prefix to "ED" and "wrong
  // size" appends one byte (43), and both are Invalid; a well-formed key of another pair is Valid,
  // so the state judges form only.
  const std::string ed_key = "Ed" + std::string(40, '\x01');
  struct Case {
    const char* name;
    std::string identifier;
    std::map<std::string, std::string> env;
    std::string endpoint;
    bool auto_allowed;
    KeyState key;
  } cases[] = {
      {"release identity ignores both variables", kNormal,
       {{"KAVRA_PLATFORM_URL", "https://127.0.0.1:1"}, {"KAVRA_UPDATE_PUBKEY", "not configured"}},
       "https://platform.kavra.invalid" + kTemplateTail, true, KeyState::Valid},
      {"bare binary without a service", kBare, {}, "https://platform-test.kavra.invalid" + kTemplateTail, false, KeyState::Valid},
      {"bare binary with a blank service", kBare, {{"KAVRA_PLATFORM_URL", " \t "}},
       "https://platform-test.kavra.invalid" + kTemplateTail, false, KeyState::Valid},
      {"bare binary with a service", kBare, {{"KAVRA_PLATFORM_URL", "  https://127.0.0.1:9/// \n"}},
       "https://127.0.0.1:9" + kTemplateTail, true, KeyState::Valid},
      {"not configured, any case, blanks around", kBare, {{"KAVRA_UPDATE_PUBKEY", "  NOT Configured\n"}},
       "https://platform-test.kavra.invalid" + kTemplateTail, false, KeyState::Missing},
      {"not Base64", kBare, {{"KAVRA_UPDATE_PUBKEY", "%%%"}}, "https://platform-test.kavra.invalid" + kTemplateTail, false,
       KeyState::Invalid},
      {"blank key: the built-in one", kBare, {{"KAVRA_UPDATE_PUBKEY", "   "}},
       "https://platform-test.kavra.invalid" + kTemplateTail, false, KeyState::Valid},
      {"a key of another pair", kBare, {{"KAVRA_UPDATE_PUBKEY", key_text(ed_key)}},
       "https://platform-test.kavra.invalid" + kTemplateTail, false, KeyState::Valid},
      {"a key of another algorithm", kBare, {{"KAVRA_UPDATE_PUBKEY", key_text("ED" + ed_key.substr(2))}},
       "https://platform-test.kavra.invalid" + kTemplateTail, false, KeyState::Invalid},
      {"a key of the wrong size", kBare, {{"KAVRA_UPDATE_PUBKEY", key_text(ed_key + "x")}},
       "https://platform-test.kavra.invalid" + kTemplateTail, false, KeyState::Invalid},
  };
  // Each case name is streamed into the failure message, so a failing row can be identified.
  for (const auto& c : cases) {
    auto feed = updates::feed(config_with(c.identifier), env_of(c.env));
    EXPECT_EQ(feed.endpoint, c.endpoint) << c.name;
    EXPECT_EQ(feed.auto_allowed, c.auto_allowed) << c.name;
    EXPECT_EQ(feed.key.state, c.key) << c.name;
  }
}

// A non-empty endpoints list in the updater plugin config overrides the identity-derived service,
// is trimmed, and allows automatic checks even for the bare identity.
TEST(UpdateFeed, ConfiguredEndpointsComeFirst) {
  for (const auto& identity : {kNormal, kBare}) {
    auto config = config_with(identity);
    config.plugins["updater"]["endpoints"] = {"  https://feed.invalid/{{target}}  "};
    auto feed = updates::feed(config, env_of({}));
    EXPECT_EQ(feed.endpoint, "https://feed.invalid/{{target}}");
    EXPECT_TRUE(feed.auto_allowed);
  }
}

// All trailing slashes go from the base before the tail is added. feed_url percent-encodes the '+'
// of build metadata, so "0.13.0+build.5" becomes "0.13.0%2Bbuild.5".
TEST(UpdateFeed, AddressTemplateAndFilling) {
  auto tmpl = updates::endpoint_template(" https://svc.invalid//// ");
  EXPECT_EQ(tmpl, "https://svc.invalid" + kTemplateTail);
  EXPECT_EQ(updates::feed_url(tmpl, "darwin", "aarch64", "0.13.0+build.5"),
            "https://svc.invalid/v1/updates/darwin/aarch64/0.13.0%2Bbuild.5?channel=stable");
  // feed_target renames the system "macos" to "darwin", so the pair becomes "darwin-aarch64".
  auto t = updates::feed_target("macos", "aarch64");
  EXPECT_EQ(t.target + "-" + t.arch, "darwin-aarch64");
  EXPECT_TRUE(updates::is_offered(t.target, t.arch));
  EXPECT_TRUE(updates::is_offered("windows", "x86_64"));
  // Targets that feed_target still produces but is_offered rejects, including the other processor
  // on the same system.
  for (auto [system, processor] : {std::pair{"linux", "x86_64"}, {"macos", "x86_64"}, {"plan9", "mips"}}) {
    auto other = updates::feed_target(system, processor);
    EXPECT_FALSE(updates::is_offered(other.target, other.arch)) << system << " " << processor;
  }
}

// A body that is absent or blank gives neither field. A body that, once trimmed, is one http or
// https address becomes url. Anything else, such as an address inside text or another scheme,
// becomes trimmed notes.
TEST(UpdateFeed, NotesAreTextOrOneWebAddress) {
  struct Case {
    std::optional<std::string> body;
    std::optional<std::string> notes, url;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {" \n ", std::nullopt, std::nullopt},
      {"  https://kavra.invalid/notes/0.14.0 \n", std::nullopt, "https://kavra.invalid/notes/0.14.0"},
      {"http://kavra.invalid/n", std::nullopt, "http://kavra.invalid/n"},
      {"See https://kavra.invalid/n for more", "See https://kavra.invalid/n for more", std::nullopt},
      {"ftp://kavra.invalid/n", "ftp://kavra.invalid/n", std::nullopt},
      {"Faster baking.\n", "Faster baking.", std::nullopt},
  };
  for (const auto& c : cases) {
    auto link = updates::notes_link(c.body);
    EXPECT_EQ(link.notes, c.notes) << c.body.value_or("(none)");
    EXPECT_EQ(link.url, c.url) << c.body.value_or("(none)");
  }
}

// `at` is a cursor that each call advances past the line it returns. Lines holding only blanks or
// "\r" are skipped, the result is trimmed, and trailing blank lines end in nullopt.
TEST(UpdateFeed, FirstNonblankLine) {
  std::string text = "\n  \r\n first \r\nsecond\n\n";
  std::size_t at = 0;
  EXPECT_EQ(updates::first_nonblank_line(text, at), "first");
  EXPECT_EQ(updates::first_nonblank_line(text, at), "second");
  EXPECT_EQ(updates::first_nonblank_line(text, at), std::nullopt);
}

// The publication time is checked by its form and its numbers' ranges; its calendar date is kept.
TEST(UpdateFeed, PublicationTimesGiveTheirCalendarDate) {
  // A null date marks input that calendar_date must refuse.
  struct Case {
    const char* text;
    const char* date;  // nullptr: refused
  };
  // Accepted forms include lowercase t and z, a space separator, second 60, long fractions and any
  // offset. The date is taken as written, not shifted to UTC: 23:30 at -05:00 stays 2026-11-02.
  // Refusals cover a missing zone, an empty fraction, trailing text, an offset without a colon, a
  // non-ASCII digit, a three-digit year and each out-of-range field.
  const Case cases[] = {
      {"2026-11-02T10:00:00Z", "2026-11-02"},
      {"2026-11-02t10:00:00z", "2026-11-02"},
      {"2026-11-02 23:59:60+14:00", "2026-11-02"},
      {"2026-11-02T23:30:00-05:00", "2026-11-02"},
      {"2026-01-31T00:00:00.123456789Z", "2026-01-31"},
      {"0000-12-01T00:00:00.0-99:99", "0000-12-01"},  // the zone's numbers are not checked
      {"2026-11-02", nullptr},
      {"2 Nov 2026", nullptr},
      {"", nullptr},
      {"2026-11-02T10:00:00", nullptr},
      {"2026-11-02T10:00:00.Z", nullptr},
      {"2026-11-02T10:00:00ZZ", nullptr},
      {"2026-11-02T10:00:00+0500", nullptr},
      {"2026-11-02T10:00:00+05:00 ", nullptr},
      {"2026-11-02X10:00:00Z", nullptr},
      {"2026/11/02T10:00:00Z", nullptr},
      {"226-11-02T10:00:00Z", nullptr},
      {"2026-1a-02T10:00:00Z", nullptr},
      {"\uff12026-11-02T10:00:00Z", nullptr},  // a full-width digit
      {"2026-00-02T10:00:00Z", nullptr},
      {"2026-13-02T10:00:00Z", nullptr},
      {"2026-11-00T10:00:00Z", nullptr},
      {"2026-11-32T10:00:00Z", nullptr},
      {"2026-11-02T24:00:00Z", nullptr},
      {"2026-11-02T10:60:00Z", nullptr},
      {"2026-11-02T10:00:61Z", nullptr},
  };
  for (const auto& c : cases) {
    auto date = shell::updater::calendar_date(c.text);
    if (c.date) {
      // On an unexpected refusal the error description is compared instead, so the failure output
      // shows why the text was refused.
      EXPECT_EQ(date.ok() ? *date : date.error().description, c.date) << c.text;
      continue;
    }
    ASSERT_FALSE(date.ok()) << c.text;
    EXPECT_EQ(date.error().kind, shell::updater::Error::Kind::Decode) << c.text;
    // The refusal names the input verbatim after a fixed prefix, and its kind is Decode.
    EXPECT_EQ(date.error().description, std::string("pub_date is not an RFC 3339 time: ") + c.text);
  }
}

// Traced counts: 10 chunks of 100 out of 1000 give 10 events, one per 10 percent. 10000 chunks of
// 7 out of 70000 give at most 101, one per whole percent from 0 to 100. An unknown total reports
// every chunk.
TEST(UpdateProgress, EventsFollowThePercentage) {
  auto count = [](std::size_t chunks, std::size_t size, std::optional<std::uint64_t> total) {
    updates::ProgressCounter counter;
    std::size_t events = 0;
    std::optional<updates::Progress> last;
    for (std::size_t i = 0; i < chunks; ++i)
      if (auto p = counter.add(size, total)) ++events, last = p;
    // Dereferences the last event, so each call here must produce at least one; it must carry the
    // full byte count.
    EXPECT_EQ(last->received, chunks * size);
    return events;
  };
  EXPECT_EQ(count(10, 100, 1000), 10u);
  EXPECT_LE(count(10000, 7, 70000), 101u);
  EXPECT_EQ(count(50, 3, std::nullopt), 50u);
  EXPECT_EQ(count(3, 10, 0), 3u) << "a size of 0 counts as 1";
  // An unknown total is serialized as an explicit null, not omitted.
  EXPECT_EQ((updates::Progress{5, std::nullopt}.to_json().dump()), R"({"received":5,"total":null})");
}

// A default CheckResult serializes as "skipped" alone and up_to_date adds only current. Available
// emits every field, with null for absent notes and pub_date, and the install kind in snake_case.
TEST(UpdateRecords, CheckResultForms) {
  updates::CheckResult r;
  EXPECT_EQ(r.to_json().dump(), R"({"status":"skipped"})");
  r.status = updates::CheckResult::Status::UpToDate;
  r.current = "0.13.0";
  EXPECT_EQ(r.to_json().dump(), R"({"status":"up_to_date","current":"0.13.0"})");
  r.status = updates::CheckResult::Status::Available;
  r.version = "0.14.0";
  r.notes.url = "https://kavra.invalid/n";
  r.install = updates::InstallKind::ReadOnlyVolume;
  EXPECT_EQ(r.to_json().dump(),
            R"({"status":"available","version":"0.14.0","current":"0.13.0","notes":null,)"
            R"("notes_url":"https://kavra.invalid/n","pub_date":null,"install":"read_only_volume"})");
}

// Kinds map to the slug the page sees: feed-format and address problems become "server",
// unreachable or timed-out becomes "offline", a failed transfer or a bad HTTP status becomes
// "network".
TEST(UpdateRecords, PluginFailuresMapToSlugs) {
  using Kind = shell::updater::Error::Kind;
  std::pair<Kind, const char*> table[] = {
      {Kind::Version, "server"},  {Kind::Decode, "server"},     {Kind::NoRelease, "server"},
      {Kind::Address, "server"},  {Kind::NoTarget, "server"},   {Kind::UnknownTarget, "not_offered"},
      {Kind::Connect, "offline"}, {Kind::Timeout, "offline"},   {Kind::Transfer, "network"},
      {Kind::Status, "network"},  {Kind::Signature, "signature"}, {Kind::Insecure, "insecure"},
      {Kind::NoEndpoints, "install"}, {Kind::Io, "install"},    {Kind::Install, "install"},
  };
  for (auto [kind, slug] : table) EXPECT_EQ(updates::plugin_error({kind, "why"}).error, slug) << slug;
  // Io keeps its description after a fixed prefix; Decode discards it for a generic sentence.
  EXPECT_EQ(updates::plugin_error({Kind::Io, "disk full"}).message, "The update could not be installed: disk full");
  EXPECT_EQ(updates::plugin_error({Kind::Decode, "x"}).message,
            "The update server did not give an answer this version understands. Try again later.");
}

// The ascending list shows the precedence rules: a prerelease sorts below its release, numeric
// identifiers compare as numbers (beta.2 < beta.11), a shorter prerelease sorts below a longer one
// with the same start, and numeric sorts below alphanumeric (alpha.1 < alpha.beta).
TEST(UpdateRecords, SemanticVersionOrder) {
  const char* ascending[] = {"0.9.0", "0.13.0-alpha", "0.13.0-alpha.1", "0.13.0-alpha.beta", "0.13.0-beta.2",
                             "0.13.0-beta.11", "0.13.0-rc.1", "0.13.0", "0.13.1", "0.14.0", "1.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i)
    EXPECT_LT(platform::SemVer::parse(ascending[i]).value(), platform::SemVer::parse(ascending[i + 1]).value())
        << ascending[i] << " < " << ascending[i + 1];
  // Build metadata is ignored for equality. The rejects show leading zeros, empty prerelease or
  // build parts, a missing patch and trailing blanks are not parsed.
  EXPECT_EQ(platform::SemVer::parse("1.0.0+a").value(), platform::SemVer::parse("1.0.0+b").value());
  for (const char* bad : {"", "1.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", "a.b.c", "1.0.0 "})
    EXPECT_FALSE(platform::SemVer::parse(bad).ok()) << bad;
}

// Only a path shaped "<non-empty name>.app/Contents/MacOS/<exe>", matched case-sensitively, counts
// as SelfUpdate. A locator that fails is treated as NotBundled.
TEST(UpdateInstallKind, OnlyAWritableBundleUpdatesItself) {
  auto dir = platform::TempDir::create("kavra-kind-").value();
  auto locate = [](std::filesystem::path p) -> platform::ExecutableLocator {
    return [p] { return platform::Result<std::filesystem::path, platform::OsError>(p); };
  };
  auto bundle_exe = dir.path() / "Kavra Editor.app/Contents/MacOS/kavra-editor-desktop";
  EXPECT_EQ(updates::this_install_kind(locate(bundle_exe)), updates::InstallKind::SelfUpdate);
  for (auto other : {dir.path() / "kavra-editor-desktop", dir.path() / "Kavra.App/Contents/MacOS/x",
                     dir.path() / "Kavra.app/contents/MacOS/x", dir.path() / ".app/Contents/MacOS/x"})
    EXPECT_EQ(updates::this_install_kind(locate(other)), updates::InstallKind::NotBundled) << other;
  platform::ExecutableLocator unknown = [] {
    return platform::Result<std::filesystem::path, platform::OsError>(platform::fail(platform::OsError{ENOENT}));
  };
  EXPECT_EQ(updates::this_install_kind(unknown), updates::InstallKind::NotBundled);
}

// The command paths that end before any request.
class UpdateCheckWithoutNetwork : public ::testing::Test {
 protected:
  // Builds a fresh UpdateApp per call, so nothing stored by one check is seen by the next.
  platform::Result<updates::CheckResult, updates::UpdateError> check(std::string identity, bool manual,
                                                                    std::map<std::string, std::string> env) {
    update_test::UpdateApp app(config_with(identity));
    updates::Options options;
    options.env = env_of(env);
    return updates::update_check(*app.app, manual, options);
  }
};

// Even an invalid key does not turn this into an error: an automatic check on a bare binary
// without a service is skipped before the key is judged.
TEST_F(UpdateCheckWithoutNetwork, AutomaticChecksOfABareBinaryWithoutServiceAreSkipped) {
  auto r = check(kBare, false, {{"KAVRA_UPDATE_PUBKEY", "%%%"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->to_json().dump(), R"({"status":"skipped"})");
}

// Manual checks fail before any request. A missing key gives the short text, a key that does not
// parse adds a sentence, and a plain http service is refused as insecure.
TEST_F(UpdateCheckWithoutNetwork, RejectionsBeforeAnyRequest) {
  const std::string short_text = "Updates are not configured in this build.";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    updates::UpdateError error;
  } cases[] = {
      {"no key", {{"KAVRA_UPDATE_PUBKEY", " not CONFIGURED "}}, {"not_configured", short_text}},
      {"bad key", {{"KAVRA_UPDATE_PUBKEY", "%%%"}},
       {"not_configured", short_text + " The update key of this build is not a valid key."}},
      {"plain http", {{"KAVRA_PLATFORM_URL", "http://127.0.0.1:1"}},
       {"insecure", "This build accepts only https update servers."}},
  };
  for (const auto& c : cases) {
    auto r = check(kBare, true, c.env);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // An address that cannot be parsed is reported under "server", and its message begins with a
  // fixed prefix.
  auto bad_address = check(kBare, true, {{"KAVRA_PLATFORM_URL", "https://[::1"}});
  ASSERT_FALSE(bad_address.ok());
  EXPECT_EQ(bad_address.error().error, "server");
  EXPECT_TRUE(bad_address.error().message.starts_with("The update address is not valid: ")) << bad_address.error().message;
}

// The notes page opens only when the stored notes are one address, trimmed; plain-text notes count
// as no page. Page names are case-sensitive, and `opened` records the order in which addresses
// reach open_external.
TEST(UpdateOpen, PagesAndTheirAddresses) {
  update_test::UpdateApp app(config_with(kNormal));
  std::vector<std::string> opened;
  updates::Options options;
  options.open_external = [&](std::string_view a) { opened.emplace_back(a); };
  auto notes = updates::update_open(*app.app, "notes", options);
  ASSERT_FALSE(notes.ok());
  EXPECT_EQ(notes.error(), (updates::UpdateError{"no_update", "This release has no notes page."}));
  updates::Update with_text;
  with_text.notes = "Faster baking.";
  app.slot->put(with_text);
  EXPECT_EQ(updates::update_open(*app.app, "notes", options).error().error, "no_update");
  updates::Update with_link;
  with_link.notes = " https://kavra.invalid/notes/0.14.0 ";
  app.slot->put(with_link);
  EXPECT_TRUE(updates::update_open(*app.app, "notes", options).ok());
  EXPECT_TRUE(updates::update_open(*app.app, "download", options).ok());
  auto other = updates::update_open(*app.app, "Download", options);
  EXPECT_EQ(other.error(), (updates::UpdateError{"no_page", "No such page: Download"}));
  EXPECT_EQ(opened, (std::vector<std::string>{"https://kavra.invalid/notes/0.14.0", "https://kavra.invalid/download"}));
}

// Through backend dispatch, command failures arrive as JSON objects with error and message, while
// a missing argument is an ErrorText reply.
TEST(UpdateCommands, ThePageGetsUpdateErrorObjects) {
  update_test::UpdateApp app(config_with(kBare));
  using Kind = shell::Reply::Kind;
  struct Case {
    const char* command;
    shell::Json args;
    Kind kind;
    std::string answer;
  } cases[] = {
      {"update_open", {{"page", "x"}}, Kind::ErrorJson, R"({"error":"no_page","message":"No such page: x"})"},
      {"update_install", shell::Json::object(), Kind::ErrorJson,
       R"({"error":"no_update","message":"Check for updates first: no new version is known."})"},
      {"update_check", {{"manual", false}}, Kind::Json, R"({"status":"skipped"})"},
      {"update_open", shell::Json::object(), Kind::ErrorText,
       "invalid args `page` for command `update_open`: command update_open missing required key page"},
  };
  // The skip sits after the table and before any call, because the automatic check would contact a
  // service named in the real environment.
  if (std::getenv("KAVRA_PLATFORM_URL")) GTEST_SKIP() << "the check would ask the service";
  for (const auto& c : cases) {
    auto reply = app.backend->call("main", c.command, c.args);
    EXPECT_EQ(reply.kind, c.kind) << c.command;
    // Text replies are compared by their text, JSON replies by their serialized form.
    EXPECT_EQ(reply.kind == Kind::ErrorText ? reply.text : reply.json.dump(), c.answer) << c.command;
  }
}

}  // namespace
