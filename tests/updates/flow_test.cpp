// update_check and update_install against a loopback HTTPS feed, with archives signed by the
// real minisign and a stand-in application bundle in a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <thread>

#include "fixtures/update_feed.h"
#include "shell/update_staging.h"
#include "updates/isolation.h"
#include "updates/signing.h"
#include "updates/update_app.h"

namespace {

namespace fs = std::filesystem;
using update_test::Entry;
using update_test::SigningKey;
using updates::UpdateError;

const std::string kFeedPath = "/v1/updates/darwin/aarch64/0.13.0";
const std::string kArchivePath = "/files/kavra-0.14.0.tar.gz";
const std::string kExeInBundle = "Contents/MacOS/kavra-editor-desktop";
constexpr const char* kArchiveName = "archive";  // the download in a staging folder

const SigningKey& key() {
  static const SigningKey k;
  return k;
}
UpdateFeed& server() {
  static UpdateFeed f;
  return f;
}

std::string new_bundle_archive(std::string exe_text = "#!/bin/sh\necho new\n") {
  return update_test::make_archive({{"Kavra Editor.app/", "", 0755, Entry::Type::Folder},
                                    {"Kavra Editor.app/" + kExeInBundle, exe_text, 0755},
                                    {"Kavra Editor.app/Contents/Resources/notes.txt", "0.14.0"}});
}

nlohmann::json feed_answer(const std::string& signature_file, const std::string& version = "0.14.0") {
  return {{"version", version},
          {"notes", " https://kavra.invalid/notes/0.14.0 "},
          {"pub_date", "2026-11-02T23:30:00-05:00"},
          {"platforms",
           {{"darwin-aarch64",
             {{"url", server().https_base() + kArchivePath}, {"signature", platform::base64_encode(signature_file)}}}}}};
}

class UpdateFlow : public ::testing::Test {
 protected:
  platform::TempDir dir = std::move(platform::TempDir::create("kavra-update-flow-").value());
  fs::path bundle = dir.path() / "Kavra Editor.app";
  fs::path exe = bundle / kExeInBundle;
  update_test::UpdateApp app{update_test::config_with("app.kavra.editor.agent", key().pubkey())};
  updates::Options options;
  std::vector<fs::path> restarted;
  bool page_proceeds = true;

  void SetUp() override {
    server().reset();
    fs::create_directories(exe.parent_path());
    (void)platform::write_whole_file(exe, "old");
    fs::permissions(exe, fs::perms::owner_all);
    options.env = [](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "KAVRA_PLATFORM_URL") return server().https_base();
      return std::nullopt;
    };
    options.ca_file = server().cert();
    options.timeout = std::chrono::seconds(10);
    options.executable = [this] { return platform::Result<fs::path, platform::OsError>(exe); };
    options.flush.wait = std::chrono::milliseconds(50);
    options.restart = [this](shell::App&, fs::path p) { restarted.push_back(p); };
    app.page = [this](std::uint32_t id) { flush::flush_complete(*app.lifecycle.registry, id, page_proceeds); };
  }

  // Publishes `archive` as 0.14.0, signed with `comment` (the version word by default).
  void publish(const std::string& archive, const std::string& comment = "version:0.14.0 file:kavra-0.14.0.tar.gz",
               nlohmann::json extra = nlohmann::json::object()) {
    server().route(kFeedPath, 200, feed_answer(key().sign(archive, comment)).dump(), {{"content_type", "application/json"}});
    server().route(kArchivePath, 200, archive, extra);
  }

  platform::Result<updates::CheckResult, UpdateError> check() { return updates::update_check(*app.app, true, options); }
  platform::Result<void, UpdateError> install() { return updates::update_install(*app.app, options); }

  std::size_t requests_for(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : server().requests()) n += r["path"].get<std::string>().starts_with(path);
    return n;
  }
  // The folder beside the bundle holds nothing but the bundle: no staging folder stayed.
  bool alone() {
    for (const auto& e : fs::directory_iterator(bundle.parent_path()))
      if (e.path() != bundle) return false;
    return true;
  }
  bool bundle_untouched() { return alone() && update_test::read_text(exe) == "old"; }
  // A failed installation: "install" with a text that says `why`, the old bundle as it was,
  // the flags reset, no restart.
  void expect_refused(const std::string& name, const std::string& why) {
    auto r = install();
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().error, "install") << name;
    EXPECT_TRUE(r.error().message.starts_with("The update could not be installed: ")) << name;
    EXPECT_NE(r.error().message.find(why), std::string::npos) << name << ": " << r.error().message;
    EXPECT_TRUE(bundle_untouched()) << name;
    EXPECT_EQ(flags(), std::pair(false, false)) << name;
    EXPECT_TRUE(restarted.empty()) << name;
  }
  std::pair<bool, bool> flags() { return {app.flags().flushing.load(), app.flags().decided.load()}; }
};

TEST_F(UpdateFlow, CheckOffersANewerVersionAndInstallReplacesTheBundle) {
  auto archive = new_bundle_archive();
  publish(archive, "version:0.14.0 file:kavra-0.14.0.tar.gz", {{"piece", 1000}});
  auto found = check();
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ(found->to_json().dump(),
            R"({"status":"available","version":"0.14.0","current":"0.13.0","notes":null,)"
            R"("notes_url":"https://kavra.invalid/notes/0.14.0","pub_date":"2026-11-02","install":"self_update"})");
  auto feed_request = server().requests()[0];
  EXPECT_EQ(feed_request["path"], kFeedPath + "?channel=stable");
  EXPECT_EQ(feed_request["headers"]["Accept"], "application/json");

  auto installed = install();
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  EXPECT_EQ(restarted, std::vector<fs::path>{exe});
  EXPECT_EQ(update_test::read_text(exe), "#!/bin/sh\necho new\n");
  EXPECT_EQ(update_test::read_text(bundle / "Contents/Resources/notes.txt"), "0.14.0");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "the old bundle is gone";
  EXPECT_EQ(flags(), std::pair(true, true)) << "the restart's exit request passes without a second flush";
  EXPECT_EQ(server().requests()[1]["headers"]["Accept"], "application/octet-stream");

  auto events = app.progress_events();
  ASSERT_FALSE(events.empty());
  EXPECT_LE(events.size(), 101u);
  EXPECT_EQ(events.back()["received"], archive.size());
  EXPECT_EQ(events.back()["total"], archive.size());
}

TEST_F(UpdateFlow, NothingNewerEmptiesTheSlot) {
  publish(new_bundle_archive());
  ASSERT_TRUE(check().ok());
  auto signature = key().sign("x", "version:0.13.0");
  struct Case {
    const char* name;
    int status;
    std::string body;
  } cases[] = {
      {"no content", 204, ""},
      {"the same version", 200, feed_answer(signature, "0.13.0").dump()},
      {"an older version", 200, feed_answer(signature, "v0.12.9").dump()},
  };
  for (const auto& c : cases) {
    app.slot->put(updates::Update{});
    server().route(kFeedPath, c.status, c.body);
    auto r = check();
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->to_json().dump(), R"({"status":"up_to_date","current":"0.13.0"})") << c.name;
    EXPECT_FALSE(app.slot->get().has_value()) << c.name;
  }
  EXPECT_EQ(updates::update_open(*app.app, "notes", options).error().error, "no_update");
}

TEST_F(UpdateFlow, FeedAnswersThisVersionCannotUseLeaveTheSlot) {
  auto good = feed_answer(key().sign("x", "version:0.14.0"));
  auto without = [&](const char* k) { auto f = good; f.erase(k); return f; };
  auto with = [&](const char* k, nlohmann::json v) { auto f = good; f[k] = v; return f; };
  nlohmann::json other_target = good;
  other_target["platforms"] = {{"windows-x86_64", good["platforms"]["darwin-aarch64"]}};
  nlohmann::json no_url = good;
  no_url["platforms"]["darwin-aarch64"].erase("url");
  struct Case {
    const char* name;
    int status;
    std::string body;
  } cases[] = {
      {"server error", 500, good.dump()},
      {"not found", 404, ""},
      {"not JSON", 200, "<html>"},
      {"no version", 200, without("version").dump()},
      {"not a version", 200, with("version", "banana").dump()},
      {"no entry for this computer", 200, other_target.dump()},
      {"no archive address", 200, no_url.dump()},
      {"a date that is no time", 200, with("pub_date", "2 Nov 2026").dump()},
  };
  for (const auto& c : cases) {
    updates::Update kept;
    kept.version = "kept";
    app.slot->put(kept);
    server().route(kFeedPath, c.status, c.body);
    auto r = check();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), (UpdateError{"server", "The update server did not give an answer this version understands. Try again later."}))
        << c.name;
    EXPECT_EQ(app.slot->get()->version, "kept") << c.name;
  }
}

TEST_F(UpdateFlow, AnUnreachableServerIsOffline) {
  const UpdateError offline{"offline", "Could not reach the update server. Check your internet connection and try again."};
  server().route(kFeedPath, 200, "{}", {{"stall", 2}});
  options.timeout = std::chrono::milliseconds(300);
  EXPECT_EQ(check().error(), offline) << "time-out";
  options.timeout = std::chrono::seconds(10);
  options.ca_file.reset();
  EXPECT_EQ(check().error(), offline) << "a certificate this build does not trust";
  options.env = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "KAVRA_PLATFORM_URL") return "https://127.0.0.1:1";
    return std::nullopt;
  };
  EXPECT_EQ(check().error().error, "offline") << "nothing listens";
}

// A manual check names the feed address on stderr, without the user name and password that
// KAVRA_PLATFORM_URL may carry.
TEST_F(UpdateFlow, TheCheckedAddressIsShownWithoutUserInfo) {
  static std::string base;
  base = server().https_base();
  base.insert(base.find("//") + 2, "kavra:s3cret@");
  options.env = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "KAVRA_PLATFORM_URL") return base;
    return std::nullopt;
  };
  testing::internal::CaptureStderr();
  (void)check();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[kavra] updates: checking " + server().https_base() + kFeedPath + "?channel=stable\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
}

TEST_F(UpdateFlow, NoSignatureCheckNoInstall) {
  auto archive = new_bundle_archive();
  struct Case {
    const char* name;
    std::string signature_file;
  } cases[] = {
      {"signature of other bytes", key().sign(archive + "x", "version:0.14.0")},
      {"signed for another version", key().sign(archive, "version:0.13.9")},
      {"signed without a version", key().sign(archive, "file:kavra.tar.gz")},
      {"signed by another key", SigningKey().sign(archive, "version:0.14.0")},
      {"not a signature", "untrusted comment: x\nnonsense\n"},
  };
  bool asked = false;
  app.page = [&](std::uint32_t) { asked = true; };
  for (const auto& c : cases) {
    server().route(kFeedPath, 200, feed_answer(c.signature_file).dump());
    server().route(kArchivePath, 200, archive);
    ASSERT_TRUE(check().ok()) << c.name;
    auto r = install();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().error, "signature") << c.name;
    EXPECT_TRUE(r.error().message.starts_with("The downloaded update did not pass the signature check, so it was not installed. "))
        << c.name;
    EXPECT_TRUE(bundle_untouched()) << c.name;
    EXPECT_EQ(flags(), std::pair(false, false)) << c.name;
  }
  EXPECT_FALSE(asked) << "the page is not asked before the archive checks out";
  EXPECT_TRUE(restarted.empty());
}

TEST_F(UpdateFlow, DownloadFailures) {
  auto archive = new_bundle_archive();
  publish(archive);
  ASSERT_TRUE(check().ok());
  server().route(kArchivePath, 404, "gone");
  EXPECT_EQ(install().error(), (UpdateError{"network", "The connection to the update server broke off. Try again later."}));
  auto plain = feed_answer(key().sign(archive, "version:0.14.0"));
  plain["platforms"]["darwin-aarch64"]["url"] = server().http_base() + kArchivePath;
  server().route(kFeedPath, 200, plain.dump());
  ASSERT_TRUE(check().ok());
  EXPECT_EQ(install().error(), (UpdateError{"insecure", "This build accepts only https update servers."}));
  EXPECT_TRUE(bundle_untouched());
}

// The feed and the download follow redirects one request at a time, and a redirected request
// fails as the first request would: nothing listens "offline", not https "insecure", an address
// that does not parse "server"; too many redirects "network". A Location goes where browsers
// read it, not where libcurl's own reading of it would lead (port 1, "offline"), and a followed
// redirect's body is never read, however long. Only the last download installs.
TEST_F(UpdateFlow, RedirectedRequestsFailAsTheFirstRequestWould) {
  auto archive = new_bundle_archive();
  publish(archive);
  const std::string two_ways = "https://127.0.0.1:" + std::to_string(server().https_port()) + "\\@127.0.0.1:1/x";
  const std::string two_ways_path = "/@127.0.0.1:1/x";
  struct Row {
    int status;
    std::string location;
    const char* slug;  // null: the redirect leads to a working copy
    int repeat = 0;    // the redirect's own body: this many kilobytes
  };
  const Row feed_rows[] = {
      {302, "/v1/feed-moved", nullptr},
      {302, "/v1/feed-moved", nullptr, 2000},
      {301, "https://127.0.0.1:1" + kFeedPath, "offline"},
      {307, server().http_base() + kFeedPath, "insecure"},
      {308, "ftp://127.0.0.1" + kFeedPath, "insecure"},
      {303, "https://[bad" + kFeedPath, "server"},
      {302, two_ways, nullptr},
      {302, kFeedPath, "network"},
  };
  auto redirect_body = [](const Row& row) { return row.repeat ? std::string(1000, 'x') : std::string(); };
  for (const Row& row : feed_rows) {
    publish(archive);
    server().route("/v1/feed-moved", 200, feed_answer(key().sign(archive, "version:0.14.0")).dump());
    server().route(two_ways_path, 200, feed_answer(key().sign(archive, "version:0.14.0")).dump());
    server().route(kFeedPath, row.status, redirect_body(row),
                   {{"headers", {{"Location", row.location}}}, {"repeat", std::max(row.repeat, 1)}});
    auto r = check();
    EXPECT_EQ(r.ok() ? "available" : r.error().error, row.slug ? row.slug : "available") << row.location;
  }
  const Row download_rows[] = {
      {302, "https://127.0.0.1:1/files/x.tar.gz", "offline"},
      {307, server().http_base() + kArchivePath, "insecure"},
      {301, "https://[bad/files/x.tar.gz", "server"},
      {308, two_ways, "network"},  // the path the browser's reading names answers 404
      {302, kArchivePath, "network"},
      {308, "/files/moved.tar.gz", nullptr, 2000},
  };
  for (const Row& row : download_rows) {
    publish(archive);
    ASSERT_TRUE(check().ok()) << row.location;
    server().route("/files/moved.tar.gz", 200, archive);
    server().route(two_ways_path, 404, "not here");
    server().route(kArchivePath, row.status, redirect_body(row),
                   {{"headers", {{"Location", row.location}}}, {"repeat", std::max(row.repeat, 1)}});
    auto r = install();
    EXPECT_EQ(r.ok() ? "installed" : r.error().error, row.slug ? row.slug : "installed") << row.location;
    if (row.slug) {
      EXPECT_TRUE(bundle_untouched()) << row.location;
    }
  }
  EXPECT_EQ(update_test::read_text(exe), "#!/bin/sh\necho new\n");
}

TEST_F(UpdateFlow, DeclinedFlushKeepsTheBundleAndTheNextInstallStartsOver) {
  publish(new_bundle_archive());
  ASSERT_TRUE(check().ok());
  page_proceeds = false;
  EXPECT_EQ(install().error(), (UpdateError{"cancelled", "The update waits until you are ready."}));
  EXPECT_TRUE(bundle_untouched());
  EXPECT_EQ(flags(), std::pair(false, false));
  page_proceeds = true;
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(requests_for(kArchivePath), 2u) << "downloaded again";
  EXPECT_EQ(restarted.size(), 1u);
}

TEST_F(UpdateFlow, ASilentCleanPageLetsTheInstallGoOn) {
  publish(new_bundle_archive());
  ASSERT_TRUE(check().ok());
  app.page = nullptr;
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(restarted.size(), 1u);
}

TEST_F(UpdateFlow, BusyWhileAnotherFlushRuns) {
  publish(new_bundle_archive());
  ASSERT_TRUE(check().ok());
  app.flags().flushing = true;
  EXPECT_EQ(install().error(),
            (UpdateError{"busy", "The editor is closing or asking a question. Try again in a moment."}));
  EXPECT_EQ(flags(), std::pair(true, false)) << "left to the flush under way";
  EXPECT_TRUE(bundle_untouched());
}

TEST_F(UpdateFlow, RefusalsBeforeAnyDownload) {
  EXPECT_EQ(install().error(), (UpdateError{"no_update", "Check for updates first: no new version is known."}));
  publish(new_bundle_archive());
  ASSERT_TRUE(check().ok());
  options.executable = [this] { return platform::Result<fs::path, platform::OsError>(dir.path() / "kavra-editor-desktop"); };
  EXPECT_EQ(install().error(), (UpdateError{"download_only", "This build cannot update itself. Download the new version."}));
  EXPECT_EQ(requests_for(kArchivePath), 0u);
}

// A relative path of folders of 200 characters, at least `length` long.
std::string deep_path(std::size_t length) {
  std::string path = std::string(200, 'd');
  while (path.size() < length) path += "/" + std::string(200, 'd');
  return path;
}

// Each refused before the bundle is touched, and without leaving a staging folder behind.
TEST_F(UpdateFlow, SignedArchivesThatCannotBeInstalledResetTheFlags) {
  struct Case {
    const char* name;
    std::string archive;
  } cases[] = {
      {"an entry leaving the folder", update_test::make_archive({{"Kavra Editor.app/" + kExeInBundle, "x", 0755},
                                                                  {"../escaped", "x"}})},
      {"no executable", update_test::make_archive({{"Kavra Editor.app/Contents/Info.plist", "x"}})},
      {"two bundles", update_test::make_archive({{"A.app/" + kExeInBundle, "x", 0755}, {"B.app/" + kExeInBundle, "x", 0755}})},
      {"a path longer than the system takes",
       update_test::make_archive({{"Kavra Editor.app/" + kExeInBundle, "x", 0755},
                                  {"Kavra Editor.app/Contents/Resources/" + deep_path(4100), "x"}})},
  };
  for (const auto& c : cases) {
    publish(c.archive);
    ASSERT_TRUE(check().ok()) << c.name;
    auto r = install();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().error, "install") << c.name;
    EXPECT_TRUE(r.error().message.starts_with("The update could not be installed: ")) << c.name;
    EXPECT_TRUE(bundle_untouched()) << c.name;
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escaped")) << c.name;
    EXPECT_EQ(flags(), std::pair(false, false)) << c.name;
  }
  EXPECT_TRUE(restarted.empty());
}

// The executable is checked as it will run, from the bundle's own place under the installed
// name: a link that leaves the bundle (through the archive's own bundle name, which the
// installed bundle does not carry, or even through the installed name) is refused; one that
// stays inside installs and runs.
TEST_F(UpdateFlow, TheExecutableIsCheckedWhereItWillRun) {
  const std::string real = "#!/bin/sh\necho real\n";
  auto linked_exe = [&](const std::string& bundle_name, const std::string& target) {
    return update_test::make_archive({{bundle_name + "/Contents/Resources/real", real, 0755},
                                      {bundle_name + "/" + kExeInBundle, target, 0777, Entry::Type::Symlink}});
  };
  struct Case {
    const char* name;
    std::string archive;
  } refused[] = {
      {"through the archive's bundle name", linked_exe("Kavra.app", "../../../Kavra.app/Contents/Resources/real")},
      {"through the installed name", linked_exe("Kavra Editor.app", "../../../Kavra Editor.app/Contents/Resources/real")},
  };
  for (const auto& c : refused) {
    app.flags().flushing = app.flags().decided = false;
    publish(c.archive);
    ASSERT_TRUE(check().ok()) << c.name;
    expect_refused(c.name, "the update has no executable at");
    EXPECT_FALSE(fs::exists(dir.path() / "Kavra.app")) << c.name;
  }
  app.flags().flushing = app.flags().decided = false;
  publish(linked_exe("Kavra.app", "../Resources/real"));
  ASSERT_TRUE(check().ok());
  auto r = install();
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(update_test::read_text(exe), real) << "the link inside the bundle leads to its program";
}

TEST_F(UpdateFlow, ADownloadWithoutSizeReportsEveryPiece) {
  auto archive = new_bundle_archive(std::string(20000, '#'));
  publish(archive, "version:0.14.0", {{"piece", 4000}, {"length", false}});
  ASSERT_TRUE(check().ok());
  ASSERT_TRUE(install().ok());
  auto events = app.progress_events();
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) EXPECT_TRUE(e["total"].is_null());
  EXPECT_EQ(events.back()["received"], archive.size());
}

// The largest resident size this process has had, in bytes.
std::uint64_t peak_memory() {
  rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

// A download streams to a file beside the application and stops at its bound, whether the
// answer announced its size or not; memory never holds it.
TEST_F(UpdateFlow, AnOversizedDownloadStopsAtItsBoundWithoutFillingMemory) {
  options.limits.download = 8 << 20;
  const std::string block(1 << 20, 'k');
  for (bool announced : {true, false}) {
    server().route(kFeedPath, 200, feed_answer(key().sign("x", "version:0.14.0")).dump());
    server().route(kArchivePath, 200, block, {{"repeat", 128}, {"length", announced}});
    ASSERT_TRUE(check().ok());
    const auto before = peak_memory();
    const std::string name = announced ? "announced size" : "no size";
    expect_refused(name, "the update is larger than 8.0 MiB, the most this version accepts");
    EXPECT_LT(peak_memory() - before, std::uint64_t{32} << 20) << name << ": the 128 MiB answer stayed out of memory";
  }
}

// A feed answer is read into memory only up to a bound far above any real one: a longer one,
// with its size announced or not, is an answer this version does not understand, and the
// process's memory stays far below the answer's size.
TEST_F(UpdateFlow, AnOversizedFeedAnswerIsRefusedWithinBoundedMemory) {
  const std::string block(1 << 20, ' ');
  // The peak never comes down: the case without a size, which only our own count bounds, goes first.
  for (bool announced : {false, true}) {
    server().route(kFeedPath, 200, block, {{"repeat", 256}, {"length", announced}});
    const auto before = peak_memory();
    auto r = check();
    ASSERT_FALSE(r.ok()) << announced;
    EXPECT_EQ(r.error().error, "server") << announced;
    EXPECT_LT(peak_memory() - before, std::uint64_t{32} << 20) << "size announced: " << announced
                                                                << ": the 256 MiB answer stayed out of memory";
  }
}

// A small signed archive that declares far more than it may unpack to, or too many entries
// (the folders its paths make count), is refused before anything is unpacked.
TEST_F(UpdateFlow, AnArchiveBombIsRefusedBeforeItUnpacks) {
  std::vector<Entry> many{{"Kavra Editor.app/" + kExeInBundle, "#!/bin/sh\n", 0755}};
  for (int i = 0; i < 20; ++i) many.push_back({"Kavra Editor.app/Contents/Resources/" + std::to_string(i), "x"});
  struct Case {
    const char* name;
    std::string archive;
    shell::updater::Limits limits;
    const char* why;
  } cases[] = {
      {"256 MiB of zeros",
       update_test::make_archive({{"Kavra Editor.app/" + kExeInBundle, "#!/bin/sh\n", 0755},
                                  {.path = "Kavra Editor.app/Contents/Resources/bomb", .zeros = 256 << 20}}),
       {.unpacked = 16 << 20},
       "the archive unpacks to more than 16777216 bytes"},
      {"too many entries", update_test::make_archive(many), {.entries = 10}, "the archive holds more than 10 entries"},
      {"2,000 files, each in a chain of 100 folders of its own",
       update_test::make_archive(update_test::files_in_chains("Kavra Editor.app/Contents/Resources", 2000, 100)),
       {},
       "the archive holds more than 100000 entries"},
  };
  for (const auto& c : cases) {
    EXPECT_LT(c.archive.size(), std::size_t{1} << 20) << c.name;
    options.limits = c.limits;
    publish(c.archive);
    ASSERT_TRUE(check().ok()) << c.name;
    expect_refused(c.name, c.why);
  }
}

// An application on a volume too small for its update keeps its old bundle: refused before
// unpacking when the archive declares more than the volume holds (a folder takes a block, named
// in the archive or not), and when the download itself fills it.
TEST_F(UpdateFlow, AFullVolumeKeepsTheOldBundle) {
  auto volume = update_test::private_volume();
  if (!volume) {
    if (auto skipped = update_test::rerun_on_private_volume("4m")) GTEST_SKIP() << *skipped;
    return;
  }
  bundle = *volume / "Kavra Editor.app";
  exe = bundle / kExeInBundle;
  fs::create_directories(exe.parent_path());
  ASSERT_TRUE(platform::write_whole_file(exe, "old").ok());
  fs::permissions(exe, fs::perms::owner_all);
  std::string noise(6 << 20, '\0');
  std::mt19937_64 random(11);
  for (auto& c : noise) c = static_cast<char>(random());
  // Small files, but 2,000 folders: a block each is more than the volume holds.
  auto chains = update_test::files_in_chains("Kavra Editor.app/Contents/Resources", 20, 100);
  chains.push_back({"Kavra Editor.app/" + kExeInBundle, "#!/bin/sh\n", 0755});
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    const char* why;
  } cases[] = {
      {"a 6 MiB executable", {{"Kavra Editor.app/" + kExeInBundle, std::string(6 << 20, '#'), 0755}},
       "there is not enough space on the volume"},
      {"an 8 MiB resource",
       {{"Kavra Editor.app/" + kExeInBundle, "#!/bin/sh\n", 0755},
        {"Kavra Editor.app/Contents/Resources/r", std::string(8 << 20, '#')}},
       "there is not enough space on the volume"},
      {"a 6 MiB download", {{"Kavra Editor.app/" + kExeInBundle, noise, 0755}}, "no space left on the volume"},
      {"20 files, each in a chain of 100 folders of its own", chains, "there is not enough space on the volume"},
  };
  for (const auto& c : cases) {
    publish(update_test::make_archive(c.entries));
    ASSERT_TRUE(check().ok()) << c.name;
    expect_refused(c.name, c.why);
  }
}

// Read-only folders in an update go with the staging folder, whether the installation failed
// after unpacking them or they were in the old bundle a later update replaced. Run as a user
// whom file permissions bind.
TEST_F(UpdateFlow, ReadOnlyFoldersLeaveNoStagingFolderBehind) {
  if (!update_test::unprivileged()) {
    if (auto skipped = update_test::rerun_unprivileged()) GTEST_SKIP() << *skipped;
    return;
  }
  auto read_only = [](std::string exe_text) {
    std::vector<Entry> entries{{"Kavra Editor.app/", "", 0755, Entry::Type::Folder},
                               {"Kavra Editor.app/Contents/", "", 0555, Entry::Type::Folder},
                               {"Kavra Editor.app/Contents/Resources/", "", 0555, Entry::Type::Folder},
                               {"Kavra Editor.app/Contents/Resources/notes.txt", "0.14.0", 0444}};
    if (!exe_text.empty()) entries.push_back({"Kavra Editor.app/" + kExeInBundle, exe_text, 0555});
    return update_test::make_archive(entries);
  };
  publish(read_only(""));
  ASSERT_TRUE(check().ok());
  expect_refused("no executable", "the update has no executable");

  for (const char* text : {"#!/bin/sh\necho first\n", "#!/bin/sh\necho second\n"}) {
    app.flags().flushing = app.flags().decided = false;  // as in the restarted program
    publish(read_only(text));
    ASSERT_TRUE(check().ok()) << text;
    auto r = install();
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().message;
    EXPECT_EQ(update_test::read_text(exe), text);
    EXPECT_TRUE(alone()) << text << ": the staging folder with the old bundle is gone";
  }
  EXPECT_EQ(restarted.size(), 2u);
}

// Every ".kavra-update-*" folder beside the bundle.
std::vector<fs::path> staging_folders(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with(".kavra-update-")) found.push_back(e.path());
  return found;
}

// A staging folder swapped for a symbolic link, or for a folder of another user's that anyone
// may write to, while the download runs, leads nowhere: the installation works on in the
// folder it made, and nothing lands where the name now points.
TEST_F(UpdateFlow, AStagingFolderSwappedWhileInUseIsNotFollowed) {
  enum class Swap { Link, ForeignFolder };
  for (auto swap : {Swap::Link, Swap::ForeignFolder}) {
    const char* name = swap == Swap::Link ? "a symbolic link" : "another user's open folder";
    if (swap == Swap::ForeignFolder && ::geteuid() != 0) continue;  // only root can hand a folder over
    app.flags().flushing = app.flags().decided = false;             // as in the restarted program
    const auto elsewhere = dir.path() / "elsewhere";
    fs::create_directory(elsewhere);
    publish(new_bundle_archive(), "version:0.14.0 file:kavra-0.14.0.tar.gz", {{"stall", 1}});
    ASSERT_TRUE(check().ok()) << name;
    std::thread attacker([&] {
      for (int i = 0; i < 400 && staging_folders(dir.path()).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      auto found = staging_folders(dir.path());
      ASSERT_EQ(found.size(), 1u) << name;
      fs::rename(found[0], dir.path() / "moved-away");
      if (swap == Swap::Link) {
        fs::create_directory_symlink(elsewhere, found[0]);
      } else {
        fs::create_directory(found[0]);
        ASSERT_EQ(::chown(found[0].c_str(), update_test::kNobody, update_test::kNobody), 0);
        ASSERT_EQ(::chmod(found[0].c_str(), 0777), 0);
      }
    });
    auto r = install();
    attacker.join();
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().message;
    EXPECT_EQ(update_test::read_text(exe), "#!/bin/sh\necho new\n") << name;
    EXPECT_TRUE(fs::is_empty(elsewhere)) << name << ": nothing lands where the link points";
    auto left = staging_folders(dir.path());
    ASSERT_EQ(left.size(), 1u) << name << ": what is not ours stays";
    EXPECT_EQ(fs::is_symlink(left[0]), swap == Swap::Link) << name;
    EXPECT_TRUE(fs::is_empty(left[0])) << name << ": nothing lands in the other user's folder";
    fs::remove(left[0]);
    fs::remove_all(dir.path() / "moved-away");
    fs::remove_all(elsewhere);
    restarted.clear();
  }
}

// A staging folder that no live installation holds (its installation was killed) goes with
// the next check; one a live installation holds stays, however old. Links and other users'
// folders with the name are not touched.
TEST_F(UpdateFlow, TheNextCheckRemovesStagingFoldersNoLiveInstallationHolds) {
  const auto stale = dir.path() / ".kavra-update-stale1";
  fs::create_directories(stale / "unpacked/Kavra Editor.app/Contents");
  ASSERT_TRUE(platform::write_whole_file(stale / "archive", "bytes").ok());
  fs::permissions(stale / "unpacked/Kavra Editor.app/Contents", fs::perms::owner_read | fs::perms::owner_exec);
  const auto live = dir.path() / ".kavra-update-live01";
  fs::create_directory(live);
  for (const auto& made : {stale, live}) ASSERT_EQ(::chmod(made.c_str(), 0700), 0);  // as an installation makes it
  platform::UniqueFd held(::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  const auto elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere / "keep");
  fs::create_directory_symlink(elsewhere, dir.path() / ".kavra-update-link01");
  const auto foreign = dir.path() / ".kavra-update-other";
  fs::create_directory(foreign);
  const bool handed_over = ::chown(foreign.c_str(), update_test::kNobody, update_test::kNobody) == 0;
  ASSERT_EQ(::chmod(foreign.c_str(), 0777), 0);

  publish(new_bundle_archive());
  ASSERT_TRUE(check().ok());
  EXPECT_FALSE(fs::exists(stale)) << "no live installation holds it";
  EXPECT_TRUE(fs::exists(live)) << "a live installation holds it";
  EXPECT_TRUE(fs::exists(elsewhere / "keep")) << "a link is not followed";
  EXPECT_TRUE(fs::is_symlink(dir.path() / ".kavra-update-link01"));
  EXPECT_TRUE(fs::exists(foreign)) << "a folder anyone may write to is not taken for ours (handed to nobody: "
                                   << handed_over << ")";
  fs::remove(foreign);
  held.close();
  ASSERT_TRUE(install().ok());
  EXPECT_FALSE(fs::exists(live)) << "its installation ended";
  EXPECT_EQ(update_test::read_text(exe), "#!/bin/sh\necho new\n");
}

// The sweep takes for a staging folder only what an installation makes: its name's shape, a
// folder of this user's of mode 0700, holding only the download, the unpacked update and the
// old bundle. Everything else with the prefix stays whole, and is named once.
TEST_F(UpdateFlow, TheSweepRemovesOnlyWhatAnInstallationMade) {
  const auto elsewhere = dir.path() / "elsewhere";
  fs::create_directory(elsewhere);
  ASSERT_TRUE(platform::write_whole_file(elsewhere / kArchiveName, "theirs").ok());
  // A folder as an installation leaves it after a swap in one step (the old bundle in
  // "unpacked"), then changed as the case says.
  auto made = [](const fs::path& folder) {
    fs::create_directories(folder / "unpacked/Kavra Editor.app/Contents");
    fs::create_directories(folder / "previous");
    ASSERT_TRUE(platform::write_whole_file(folder / kArchiveName, "bytes").ok());
    ASSERT_EQ(::chmod((folder / "unpacked/Kavra Editor.app/Contents").c_str(), 0500), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  };
  struct Case {
    const char* name;
    std::string folder;
    std::function<void(const fs::path&)> make;
    bool removed;
    std::string kept = "unpacked/Kavra Editor.app/Contents";  // still there when the folder is left
  };
  const std::vector<Case> cases = {
      {"a person's folder with their notes", ".kavra-update-notes",
       [](const fs::path& f) {
         fs::create_directory(f);
         ASSERT_EQ(::chmod(f.c_str(), 0700), 0);
         ASSERT_TRUE(platform::write_whole_file(f / "notes.txt", "mine").ok());
       },
       false, "notes.txt"},
      {"a name with a letter outside the name's", ".kavra-update-Ab3d_6", made, false},
      {"a name one letter too long", ".kavra-update-Ab3dE9x", made, false},
      {"a name one letter too short", ".kavra-update-Ab3dE", made, false},
      {"mode 0755", ".kavra-update-Ab3dE8",
       [&](const fs::path& f) {
         made(f);
         ASSERT_EQ(::chmod(f.c_str(), 0755), 0);
       },
       false},
      {"mode 0500", ".kavra-update-Ab3dE7",
       [&](const fs::path& f) {
         made(f);
         ASSERT_EQ(::chmod(f.c_str(), 0500), 0);
       },
       false},
      {"an entry an installation does not make", ".kavra-update-Ab3dE6",
       [&](const fs::path& f) {
         made(f);
         ASSERT_TRUE(platform::write_whole_file(f / "mine.txt", "mine").ok());
       },
       false, "mine.txt"},
      {"the download's name on a folder", ".kavra-update-Ab3dE5",
       [](const fs::path& f) {
         fs::create_directories(f / kArchiveName / "kept");
         ASSERT_EQ(::chmod(f.c_str(), 0700), 0);
       },
       false, "archive/kept"},
      {"a link to a folder", ".kavra-update-Ab3dE4",
       [&](const fs::path& f) { fs::create_directory_symlink(elsewhere, f); }, false, kArchiveName},
      {"an installation's leftover", ".kavra-update-Ab3dE3", made, true},
      {"an installation's empty folder", ".kavra-update-Ab3dE2",
       [](const fs::path& f) {
         fs::create_directory(f);
         ASSERT_EQ(::chmod(f.c_str(), 0700), 0);
       },
       true},
  };
  for (const auto& c : cases) c.make(dir.path() / c.folder);
  if (::geteuid() == 0) {  // only root can hand a folder over
    made(dir.path() / ".kavra-update-Ab3dE1");
    ASSERT_EQ(::chown((dir.path() / ".kavra-update-Ab3dE1").c_str(), update_test::kNobody, update_test::kNobody), 0);
  }
  std::vector<std::string> told;
  ASSERT_TRUE(shell::updater::tidy_staging(exe, [&](const std::string& line) { told.push_back(line); }).ok());
  for (const auto& c : cases) {
    const auto folder = dir.path() / c.folder;
    EXPECT_EQ(!fs::exists(fs::symlink_status(folder)), c.removed) << c.name;
    const auto named = std::count_if(told.begin(), told.end(), [&](const std::string& line) {
      return line.find(folder.string() + " ") != std::string::npos;
    });
    EXPECT_EQ(named, c.removed ? 0 : 1) << c.name;
    if (!c.removed) {
      EXPECT_TRUE(fs::exists(folder / c.kept)) << c.name << ": " << c.kept;
    }
  }
  EXPECT_EQ(update_test::read_text(elsewhere / kArchiveName), "theirs");
  EXPECT_EQ(update_test::read_text(dir.path() / ".kavra-update-Ab3dE6/mine.txt"), "mine");
  EXPECT_EQ(update_test::read_text(dir.path() / ".kavra-update-notes/notes.txt"), "mine");
  if (::geteuid() == 0) {
    EXPECT_TRUE(fs::exists(dir.path() / ".kavra-update-Ab3dE1/archive")) << "another user's";
  }
  EXPECT_EQ(update_test::read_text(exe), "old") << "no swap was finished from a folder left alone";
  // The page's check sweeps the same way.
  publish(new_bundle_archive());
  ASSERT_TRUE(check().ok());
  EXPECT_EQ(update_test::read_text(dir.path() / ".kavra-update-notes/notes.txt"), "mine");
}

// Set for the child that installs and is killed at a step of the swap.
constexpr const char* kStopAt = "KAVRA_TEST_STOP_SWAP_AT";
constexpr const char* kChildFolder = "KAVRA_TEST_INSTALL_FOLDER";
constexpr const char* kChildFeed = "KAVRA_TEST_FEED";
constexpr const char* kChildCert = "KAVRA_TEST_FEED_CERT";
constexpr const char* kChildKey = "KAVRA_TEST_PUBKEY";

struct StopStep {
  const char* name;
  platform::ReplaceStep step;
  bool refuse_exchange;
};
constexpr StopStep kStopSteps[] = {
    {"after the one-step swap", platform::ReplaceStep::Exchanged, false},
    {"after the one-step swap was refused", platform::ReplaceStep::ExchangeRefused, true},
    {"between the two renames", platform::ReplaceStep::MovedAside, true},
    {"after the two renames", platform::ReplaceStep::MovedIn, true},
};

// Run only as the child of AnInterruptedSwapIsFinishedByTheNextCheck: checks and installs
// from the parent's feed into the parent's folder, and is killed at the step it is given,
// leaving everything as a killed program would.
TEST(InterruptedSwapChild, InstallsUntilKilled) {
  const char* stop = std::getenv(kStopAt);
  if (stop == nullptr) GTEST_SKIP() << "runs as the child of UpdateFlow.AnInterruptedSwapIsFinishedByTheNextCheck";
  const StopStep& at = kStopSteps[std::stoul(stop)];
  const fs::path exe = fs::path(std::getenv(kChildFolder)) / "Kavra Editor.app" / kExeInBundle;
  update_test::UpdateApp app{update_test::config_with("app.kavra.editor.agent", std::getenv(kChildKey))};
  updates::Options options;
  options.env = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "KAVRA_PLATFORM_URL") return std::getenv(kChildFeed);
    return std::nullopt;
  };
  options.ca_file = std::getenv(kChildCert);
  options.executable = [exe] { return platform::Result<fs::path, platform::OsError>(exe); };
  options.flush.wait = std::chrono::milliseconds(50);
  options.restart = [](shell::App&, fs::path) {};
  options.swap.refuse_exchange = at.refuse_exchange;
  options.swap.after = [&at](platform::ReplaceStep step) {
    if (step == at.step) ::kill(::getpid(), SIGKILL);
  };
  ASSERT_TRUE(updates::update_check(*app.app, true, options).ok());
  auto r = updates::update_install(*app.app, options);
  ADD_FAILURE() << "not killed: " << (r ? "installed" : r.error().message);
}

// An installation killed at any step of the swap, on a volume that swaps in one step and on
// one that refuses it as vfat does, leaves a staging folder from which the next check puts a
// whole bundle in place (the new one once it was moved aside of the old) and which it then
// removes; the next installation goes through.
TEST_F(UpdateFlow, AnInterruptedSwapIsFinishedByTheNextCheck) {
  const std::string fresh = "#!/bin/sh\necho new\n";
  struct Expected {
    std::optional<std::string> killed;  // what the bundle's place holds after the kill
    std::string checked;                // and after the next check
  } expected[] = {{fresh, fresh}, {"old", "old"}, {std::nullopt, fresh}, {fresh, fresh}};
  for (std::size_t i = 0; i < std::size(kStopSteps); ++i) {
    const char* name = kStopSteps[i].name;
    ASSERT_TRUE(platform::remove_tree(bundle).ok());
    fs::create_directories(exe.parent_path());
    ASSERT_TRUE(platform::write_whole_file(exe, "old").ok());
    fs::permissions(exe, fs::perms::owner_all);
    publish(new_bundle_archive(fresh));
    auto args = std::vector<std::string>{std::string(kStopAt) + "=" + std::to_string(i),
                                         std::string(kChildFolder) + "=" + dir.path().string(),
                                         std::string(kChildFeed) + "=" + server().https_base(),
                                         std::string(kChildCert) + "=" + server().cert(),
                                         std::string(kChildKey) + "=" + key().pubkey(),
                                         update_test::this_test()[0], "--gtest_filter=InterruptedSwapChild.*"};
    auto child = platform::Child::spawn("/usr/bin/env", args);
    ASSERT_TRUE(child.ok()) << name;
    auto out = child->wait_with_output();
    ASSERT_TRUE(out.ok()) << name;
    ASSERT_EQ(out->status.signal(), std::optional<int>(SIGKILL))
        << name << ": " << out->status.to_string() << "\n" << std::string(out->out.begin(), out->out.end());
    EXPECT_EQ(staging_folders(dir.path()).size(), 1u) << name << ": the killed installation left its staging folder";
    if (expected[i].killed) {
      EXPECT_EQ(update_test::read_text(exe), *expected[i].killed) << name;
    } else {
      EXPECT_FALSE(fs::exists(bundle)) << name << ": the bundle's place is empty";
    }

    // Between the renames the program's own bundle is the old one in the staging folder: a
    // copy of the program still running from it finds the bundle's place from there.
    auto running = options.executable;
    if (!expected[i].killed) {
      auto moved = staging_folders(dir.path()).at(0) / "previous/Kavra Editor.app" / kExeInBundle;
      ASSERT_EQ(update_test::read_text(moved), "old") << name;
      options.executable = [moved] { return platform::Result<fs::path, platform::OsError>(moved); };
    }
    auto checked = check();
    options.executable = running;
    ASSERT_TRUE(checked.ok()) << name << ": " << checked.error().message;
    ASSERT_TRUE(fs::exists(exe)) << name;
    EXPECT_EQ(update_test::read_text(exe), expected[i].checked) << name;
    EXPECT_TRUE(alone()) << name << ": the staging folder is gone";
    app.flags().flushing = app.flags().decided = false;
    options.swap.refuse_exchange = true;
    auto installed = install();
    ASSERT_TRUE(installed.ok()) << name << ": " << installed.error().message;
    EXPECT_EQ(update_test::read_text(exe), fresh) << name;
    EXPECT_TRUE(alone()) << name;
    options.swap.refuse_exchange = false;
  }
}

// A swap whose move of the new bundle in fails, and whose move of the old one back fails as
// well, is reported as failed; what it left is then undone, never finished: the old bundle is
// back, as the failure promised.
TEST_F(UpdateFlow, AFailedSwapPutsTheOldBundleBack) {
  publish(new_bundle_archive());
  ASSERT_TRUE(check().ok());
  options.swap.refuse_exchange = true;
  options.swap.fail_moving_in = true;
  expect_refused("both renames fail", "cannot replace the application: " + platform::OsError{EIO}.to_string());
}

// A staging folder left between the two renames by a program that ended before it could settle
// it: the next check finishes the swap, unless the installation had reported it failed; then it
// puts the old bundle back.
TEST_F(UpdateFlow, TheNextCheckUndoesASwapReportedFailed) {
  using namespace shell::updater;
  const std::string fresh = "#!/bin/sh\necho new\n";
  struct Case {
    const char* name;
    bool reported_failed;
    std::string expected;
  } cases[] = {{"not reported", false, fresh}, {"reported failed", true, "old"}};
  publish(new_bundle_archive(fresh));
  for (const auto& c : cases) {
    const auto staging = dir.path() / ".kavra-update-Left01";
    const auto unpacked_exe = staging / kUnpacked / "Kavra Editor.app" / kExeInBundle;
    fs::create_directories(unpacked_exe.parent_path());
    ASSERT_TRUE(platform::write_whole_file(unpacked_exe, fresh).ok());
    fs::permissions(unpacked_exe, fs::perms::owner_all);
    fs::create_directory(staging / kPrevious);
    fs::rename(bundle, staging / kPrevious / "Kavra Editor.app");
    if (c.reported_failed) fs::rename(staging / kUnpacked / "Kavra Editor.app", staging / kUnpacked / kRefused);
    for (const auto& folder : {staging, staging / kUnpacked, staging / kPrevious})
      fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);

    ASSERT_TRUE(check().ok()) << c.name;
    EXPECT_EQ(update_test::read_text(exe), c.expected) << c.name;
    EXPECT_TRUE(alone()) << c.name << ": the staging folder is gone";
    ASSERT_TRUE(platform::write_whole_file(exe, "old").ok());
  }
}

// What every staging folder that keeps the program's bundles says, after why: where they are.
std::string copies_kept(const fs::path& staging, const std::string& waiting) {
  return "the application's place holds something else; the program's copies are in " +
         (staging / "previous/Kavra Editor.app").string() + " and " + (staging / "unpacked" / waiting).string();
}

// A swap in two renames whose move in and its undo both fail while something takes the emptied
// place (a folder of the person's, put there between the renames): neither bundle is removed,
// nor moved onto it. The installation, and every check and install after it, says where the
// program's copies are; once the place is free again, the next check puts the old bundle back,
// as the failed installation promised, even where its mark of the failure on disk failed too.
TEST_F(UpdateFlow, AFailedSwapWhosePlaceWasTakenKeepsBothCopies) {
  const std::string fresh = "#!/bin/sh\necho new\n";
  struct Case {
    const char* name;
    bool fail_marking;
    std::string waiting;  // the new bundle's name in "unpacked"
  } cases[] = {{"the failure marked on disk", false, "refused"}, {"the mark failed as well", true, "Kavra Editor.app"}};
  publish(new_bundle_archive(fresh));
  for (const auto& c : cases) {
    app.flags().flushing = app.flags().decided = false;
    ASSERT_TRUE(check().ok()) << c.name;
    options.swap = {.refuse_exchange = true, .fail_moving_in = true, .fail_marking = c.fail_marking};
    options.swap.after = [&](platform::ReplaceStep step) {
      if (step != platform::ReplaceStep::MovedAside) return;
      fs::create_directory(bundle);
      ASSERT_TRUE(platform::write_whole_file(bundle / "note.txt", "theirs").ok());
    };
    auto r = install();
    options.swap = {};
    ASSERT_FALSE(r.ok()) << c.name;
    auto staging = staging_folders(dir.path());
    ASSERT_EQ(staging.size(), 1u) << c.name << ": the staging folder with both bundles stays";
    const std::string kept = copies_kept(staging[0], c.waiting);
    EXPECT_EQ(r.error().error, "install") << c.name;
    EXPECT_EQ(r.error().message, "The update could not be installed: cannot replace the application: " +
                                     platform::OsError{EIO}.to_string() + "; " + kept)
        << c.name;
    EXPECT_EQ(update_test::read_text(staging[0] / "previous/Kavra Editor.app" / kExeInBundle), "old") << c.name;
    EXPECT_EQ(update_test::read_text(staging[0] / "unpacked" / c.waiting / kExeInBundle), fresh) << c.name;
    EXPECT_EQ(update_test::read_text(bundle / "note.txt"), "theirs") << c.name;

    auto checked = check();
    ASSERT_FALSE(checked.ok()) << c.name << ": a check says so too";
    EXPECT_EQ(checked.error().message, "The update could not be installed: " + kept) << c.name;
    auto installed = install();
    ASSERT_FALSE(installed.ok()) << c.name;
    EXPECT_EQ(installed.error().message, "The update could not be installed: " + kept) << c.name;
    EXPECT_EQ(staging_folders(dir.path()), staging) << c.name;
    EXPECT_EQ(update_test::read_text(bundle / "note.txt"), "theirs") << c.name;

    ASSERT_TRUE(platform::remove_tree(bundle).ok());  // the person takes their folder away
    auto settled = check();
    ASSERT_TRUE(settled.ok()) << c.name << ": " << settled.error().message;
    EXPECT_EQ(update_test::read_text(exe), "old") << c.name << ": a swap reported failed is never finished";
    EXPECT_TRUE(alone()) << c.name;
  }
}

// A staging folder in each state a kill or a failure at any step leaves it in, with what the
// bundle's place holds then: the next check removes it only once no bundle in it is the only
// copy of one, and never moves a bundle onto what stands at the place.
TEST_F(UpdateFlow, EveryStateOfAStagingFolderKeepsTheOnlyCopyOfEachBundle) {
  const std::string fresh = "#!/bin/sh\necho new\n";
  enum class Place { Old, New, Empty, TheirFolder, TheirEmptyFolder, TheirFile, TheirLink };
  struct Row {
    const char* name;
    bool aside;             // the old bundle in "previous"
    const char* unpacked;   // the name of the bundle "unpacked" holds, or none
    const char* unpacked_text;  // its executable
    Place place;
    bool keeps;                        // the staging folder stays, both bundles in it
    std::optional<std::string> after;  // when it goes: the place's executable after it, none: empty
  };
  const Row rows[] = {
      {"the download alone", false, nullptr, nullptr, Place::Old, false, "old"},
      {"failed or killed before the swap", false, "Kavra Editor.app", fresh.c_str(), Place::Old, false, "old"},
      {"the archive's own bundle name, before the swap", false, "Kavra.app", fresh.c_str(), Place::Old, false, "old"},
      {"swapped in one step", false, "Kavra Editor.app", "old", Place::New, false, fresh},
      // Nothing was moved aside: the place was emptied by no installation, and stays so.
      {"the place emptied after a one-step swap", false, "Kavra Editor.app", "old", Place::Empty, false, std::nullopt},
      {"failed between the two renames, the old bundle moved back", false, "refused", fresh.c_str(), Place::Old, false, "old"},
      {"killed between the two renames", true, "Kavra Editor.app", fresh.c_str(), Place::Empty, false, fresh},
      {"failed between the two renames", true, "refused", fresh.c_str(), Place::Empty, false, "old"},
      {"killed after the two renames", true, nullptr, nullptr, Place::New, false, fresh},
      {"the emptied place taken by a folder", true, "Kavra Editor.app", fresh.c_str(), Place::TheirFolder, true},
      {"the emptied place taken by an empty folder", true, "refused", fresh.c_str(), Place::TheirEmptyFolder, true},
      {"the emptied place taken by a file", true, "Kavra Editor.app", fresh.c_str(), Place::TheirFile, true},
      {"the emptied place taken by a link", true, "refused", fresh.c_str(), Place::TheirLink, true},
  };
  auto make_bundle = [](const fs::path& at, const std::string& text) {
    fs::create_directories((at / kExeInBundle).parent_path());
    ASSERT_TRUE(platform::write_whole_file(at / kExeInBundle, text).ok());
  };
  int n = 0;
  for (const auto& row : rows) {
    const auto folder = dir.path() / ("row" + std::to_string(++n));
    const auto place = folder / "Kavra Editor.app";
    const auto staging = folder / ".kavra-update-Row001";
    fs::create_directories(staging);
    ASSERT_EQ(::chmod(staging.c_str(), 0700), 0);
    ASSERT_TRUE(platform::write_whole_file(staging / kArchiveName, "bytes").ok());
    fs::create_directory(staging / "unpacked");
    fs::create_directory(staging / "previous");
    if (row.aside) make_bundle(staging / "previous/Kavra Editor.app", "old");
    if (row.unpacked) make_bundle(staging / "unpacked" / row.unpacked, row.unpacked_text);
    switch (row.place) {
      case Place::Old: make_bundle(place, "old"); break;
      case Place::New: make_bundle(place, fresh); break;
      case Place::Empty: break;
      case Place::TheirFolder:
        fs::create_directory(place);
        ASSERT_TRUE(platform::write_whole_file(place / "note.txt", "theirs").ok());
        break;
      case Place::TheirEmptyFolder: fs::create_directory(place); break;
      case Place::TheirFile: ASSERT_TRUE(platform::write_whole_file(place, "theirs").ok()); break;
      case Place::TheirLink: fs::create_directory_symlink(dir.path(), place); break;
    }

    std::vector<std::string> told;
    auto tidied = shell::updater::tidy_staging(place / kExeInBundle, [&](const std::string& line) { told.push_back(line); });
    if (!row.keeps) {
      EXPECT_TRUE(tidied.ok()) << row.name << ": " << tidied.error().description;
      EXPECT_FALSE(fs::exists(staging)) << row.name;
      if (row.after) {
        EXPECT_EQ(update_test::read_text(place / kExeInBundle), *row.after) << row.name;
      } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(place))) << row.name;
      }
      continue;
    }
    ASSERT_FALSE(tidied.ok()) << row.name;
    EXPECT_NE(tidied.error().description.find("the program's copies are in "), std::string::npos)
        << row.name << ": " << tidied.error().description;
    if (row.unpacked) {
      EXPECT_NE(tidied.error().description.find((staging / "unpacked" / row.unpacked).string()), std::string::npos) << row.name;
      EXPECT_EQ(update_test::read_text(staging / "unpacked" / row.unpacked / kExeInBundle), row.unpacked_text) << row.name;
    }
    if (row.aside) {
      EXPECT_EQ(update_test::read_text(staging / "previous/Kavra Editor.app" / kExeInBundle), "old") << row.name;
    }
    EXPECT_EQ(std::count_if(told.begin(), told.end(), [&](const std::string& line) {
                return line.find(staging.string() + " ") != std::string::npos;
              }),
              1)
        << row.name << ": told once in the log";
    if (row.place == Place::TheirFolder) {
      EXPECT_EQ(update_test::read_text(place / "note.txt"), "theirs") << row.name;
    }
    if (row.place == Place::TheirEmptyFolder) {
      EXPECT_TRUE(fs::is_empty(place)) << row.name;
    }
    if (row.place == Place::TheirFile) {
      EXPECT_EQ(update_test::read_text(place), "theirs") << row.name;
    }
    if (row.place == Place::TheirLink) {
      EXPECT_TRUE(fs::is_symlink(place)) << row.name;
    }
  }
}

// An installation that starts while another sits between its two renames, the bundle's place
// empty, says that another installation is under way, on a volume of either kind; the first
// one goes on to the end.
TEST_F(UpdateFlow, AnInstallationDuringAnothersSwapSaysAnotherIsUnderWay) {
  const std::string fresh = "#!/bin/sh\necho new\n";
  publish(new_bundle_archive(fresh));
  ASSERT_TRUE(check().ok());
  struct Second {
    const char* volume;
    bool refuse_exchange;
    std::optional<UpdateError> refused;
  } seconds[] = {{"one-step swap", false, std::nullopt}, {"two renames", true, std::nullopt}};
  options.swap.refuse_exchange = true;
  options.swap.after = [&](platform::ReplaceStep step) {
    if (step != platform::ReplaceStep::MovedAside) return;
    for (auto& second : seconds) {
      update_test::UpdateApp other{update_test::config_with("app.kavra.editor.agent", key().pubkey())};
      other.page = [&other](std::uint32_t id) { flush::flush_complete(*other.lifecycle.registry, id, true); };
      updates::Options theirs = options;
      theirs.swap = {.refuse_exchange = second.refuse_exchange};
      ASSERT_TRUE(updates::update_check(*other.app, true, theirs).ok()) << second.volume;
      auto r = updates::update_install(*other.app, theirs);
      if (!r) second.refused = r.error();
    }
  };
  auto first = install();
  ASSERT_TRUE(first.ok()) << first.error().message;
  for (const auto& second : seconds) {
    ASSERT_TRUE(second.refused) << second.volume;
    EXPECT_EQ(second.refused->error, "install") << second.volume;
    EXPECT_EQ(second.refused->message,
              "The update could not be installed: another installation of an update is under way; try again when it "
              "has finished")
        << second.volume;
  }
  EXPECT_EQ(update_test::read_text(exe), fresh);
  EXPECT_TRUE(alone());
}

}  // namespace
