// The update check, download and install of the program inside its bundle, with the build's own
// configuration: the feed at the account service's built-in base address, the archive at an
// address of another host, both on the default https port under their names, trusted through
// the system's certificate store. Archives are signed by the real minisign with a key made for
// the test, which the configuration names as the release key.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/account_app.h"
#include "account/service.h"
#include "fixtures/update_feed.h"
#include "lib.h"
#include "shell/headless/headless_backend.h"
#include "production_shape/shape.h"
#include "production_shape/trickling_update.h"
#include "updates/signing.h"
#include "updates/update_app.h"

namespace {

namespace fs = std::filesystem;
using update_test::Entry;

const std::string kArchiveHost = "updates.kavra.test";
const std::string kArchivePath = "/files/kavra-0.14.0.tar.gz";
const std::string kExeInBundle = "Contents/MacOS/kavra-editor-desktop";

class UpdateInItsBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(shape::inside()) << shape::kOutside;
    feed.emplace(shape::listen(shape::port_of(base)));
    fs::create_directories(exe.parent_path());
    (void)platform::write_whole_file(exe, "old");
    fs::permissions(exe, fs::perms::owner_all);
    options.executable = [this] { return platform::Result<fs::path, platform::OsError>(exe); };
    options.flush.wait = std::chrono::milliseconds(50);
    options.restart = [this](shell::App&, fs::path p) { restarted.push_back(p); };
    app.page = [this](std::uint32_t id) { flush::flush_complete(*app.lifecycle.registry, id, true); };
  }

  // The requests the feed received for `path` (the query left out).
  std::vector<nlohmann::json> requests_for(const std::string& path) {
    std::vector<nlohmann::json> found;
    for (const auto& r : feed->requests())
      if (r["path"].get<std::string>().starts_with(path)) found.push_back(r);
    return found;
  }

  const std::string base{account::production_base()};
  update_test::SigningKey key;
  platform::TempDir dir = std::move(platform::TempDir::create("kavra-shape-update-").value());
  fs::path exe = dir.path() / "Kavra Editor.app" / kExeInBundle;
  update_test::UpdateApp app{update_test::config_with("app.kavra.editor", key.pubkey())};
  updates::Options options;
  std::vector<fs::path> restarted;
  std::optional<UpdateFeed> feed;
};

TEST_F(UpdateInItsBundle, ChecksDownloadsAndInstallsFromTheBuiltInAddress) {
  const std::string feed_path = shape::path_prefix(base) + "/v1/updates/darwin/aarch64/0.13.0";
  std::string archive = update_test::make_archive({{"Kavra Editor.app/", "", 0755, Entry::Type::Folder},
                                                   {"Kavra Editor.app/" + kExeInBundle, "#!/bin/sh\necho new\n", 0755}});
  nlohmann::json answer = {
      {"version", "0.14.0"},
      {"notes", "Faster scenes."},
      {"pub_date", "2026-11-02T10:00:00Z"},
      {"platforms",
       {{"darwin-aarch64",
         {{"url", "https://" + kArchiveHost + kArchivePath}, {"signature", platform::base64_encode(key.sign(archive, "version:0.14.0"))}}}}}};
  feed->route(feed_path, 200, answer.dump(), {{"content_type", "application/json"}});
  feed->route(kArchivePath, 200, archive);

  auto found = updates::update_check(*app.app, true, options);
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ(found->status, updates::CheckResult::Status::Available);
  EXPECT_EQ(found->version, "0.14.0");
  auto checks = requests_for(feed_path);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0]["path"], feed_path + "?channel=stable");
  shape::expect_sent_as_browser(checks[0], shape::host_of(base));

  auto installed = updates::update_install(*app.app, options);
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  auto downloads = requests_for(kArchivePath);
  ASSERT_EQ(downloads.size(), 1u);
  shape::expect_sent_as_browser(downloads[0], kArchiveHost);
  EXPECT_EQ(update_test::read_text(exe), "#!/bin/sh\necho new\n");
  EXPECT_EQ(restarted, std::vector<fs::path>{exe});
}

// Quitting, from the menu or by Ctrl+C, while an update downloads: an archive without a size
// that trickles in, each piece a progress event to the application. The start-up cuts the
// download short and waits for the update call before the application goes, so when it returns
// the call has ended (it ran on a thread of this test's), no event can reach the freed
// application, and the partial download's staging folder is gone.
TEST(UpdateAtQuit, ADownloadInFlightEndsBeforeTheApplicationGoes) {
  ASSERT_TRUE(shape::inside()) << shape::kOutside;
  const std::string base{account::production_base()};
  UpdateFeed feed(shape::listen(shape::port_of(base)));
  trickling_update::offer(feed, base);
  ::setenv("KAVRA_TELEMETRY_OFF", "1", 1);
  const char* home_before = std::getenv("HOME");
  const std::string kept_home = home_before ? home_before : "";

  // The menu's Quit ends the loop at once; Ctrl+C is an exit request that asks the page first
  // (here a page that never answers, so the flush's short wait lets it pass).
  struct Case {
    std::string how;
    std::function<void(shell::HeadlessBackend&, shell::App&)> quit;
  } cases[] = {{"menu quit", [](shell::HeadlessBackend&, shell::App& a) { a.quit_now(0); }},
               {"Ctrl+C", [](shell::HeadlessBackend& b, shell::App&) { b.signal_exit(); }}};
  for (const auto& c : cases) {
    auto dir = platform::TempDir::create("kavra-shape-quit-").value();
    ::setenv("HOME", dir.path().c_str(), 1);
    const fs::path applications = dir.path() / "Applications";
    const fs::path exe = applications / "Kavra Editor.app" / kExeInBundle;
    fs::create_directories(exe.parent_path());
    (void)platform::write_whole_file(exe, "old");
    fs::permissions(exe, fs::perms::owner_all);
    updates::Options options;
    options.executable = [exe] { return platform::Result<fs::path, platform::OsError>(exe); };

    auto backend = std::make_shared<shell::HeadlessBackend>();
    std::thread loop([&] {
      kavra_editor_desktop_lib::run_with(backend, exe, {.wait = std::chrono::milliseconds(50)});
    });
    backend->wait_until_running();
    backend->drain();
    shell::App* app = nullptr;
    backend->with_app([&](shell::App& a) { app = &a; });
    std::atomic<bool> ended{false};
    std::optional<updates::UpdateError> refused;
    std::thread update([&] {
      auto found = updates::update_check(*app, true, options);
      if (found.ok()) {
        auto installed = updates::update_install(*app, options);
        if (!installed.ok()) refused = installed.error();
      }
      ended = true;
    });
    auto progress_events = [&] {
      auto main = backend->window("main");
      std::size_t n = 0;
      for (const auto& script : main ? main->scripts : std::vector<std::string>{})
        n += script.find("update://progress") != std::string::npos;
      return n;
    };
    EXPECT_TRUE(account_test::eventually([&] { return progress_events() >= 3 || ended; })) << c.how;
    EXPECT_FALSE(ended) << c.how << ": the download ended before the quit";
    c.quit(*backend, *app);
    loop.join();
    const bool ended_at_quit = ended;
    const auto left = trickling_update::staging_folders(applications);
    update.join();
    EXPECT_TRUE(ended_at_quit) << c.how << ": the update call outlived the application";
    EXPECT_EQ(left, std::vector<fs::path>{}) << c.how;
    EXPECT_TRUE(refused.has_value()) << c.how;
    EXPECT_EQ(update_test::read_text(exe), "old") << c.how;
  }
  ::setenv("HOME", kept_home.c_str(), 1);
}

}  // namespace
