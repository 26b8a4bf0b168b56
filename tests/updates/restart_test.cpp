// The whole road of an installed update: a stand-in program in a temporary bundle installs a
// signed archive from the loopback feed and is replaced, in the same process, by the new
// executable, which gets the same arguments.
#include <gtest/gtest.h>

#include "fixtures/update_feed.h"
#include "updates/signing.h"

namespace {

namespace fs = std::filesystem;
using update_test::Entry;

TEST(UpdateRestart, TheInstalledExecutableReplacesTheRunningProcess) {
  UpdateFeed feed;
  update_test::SigningKey key;
  auto dir = platform::TempDir::create("kavra-restart-").value();
  fs::path exe = dir.path() / "Kavra Editor.app/Contents/MacOS/kavra-editor-desktop";
  fs::create_directories(exe.parent_path());
  fs::copy_file(UPDATE_RESTART_DRIVER, exe);

  const std::string script = "#!/bin/sh\nprintf '%s\\n' \"restarted $$\" \"$@\" > \"$4\"\n";
  auto archive = update_test::make_archive({{"Kavra Editor.app/Contents/MacOS/kavra-editor-desktop", script, 0755}});
  nlohmann::json answer = {{"version", "0.14.0"},
                           {"url", feed.https_base() + "/files/kavra.tar.gz"},
                           {"signature", platform::base64_encode(key.sign(archive, "version:0.14.0"))}};
  feed.route("/v1/updates/darwin/aarch64/0.13.0", 200, answer.dump());
  feed.route("/files/kavra.tar.gz", 200, archive);

  auto marker = dir.path() / "marker";
  std::vector<std::string> args{feed.https_base(), feed.cert(), key.pubkey(), marker.string()};
  auto child = platform::Child::spawn(exe, args);
  ASSERT_TRUE(child.ok());
  pid_t pid = child->pid();
  auto out = child->wait_with_output();
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->status.success()) << out->status.to_string() << "\n" << std::string(out->err.begin(), out->err.end());

  std::string expected = "restarted " + std::to_string(pid) + "\n";
  for (const auto& a : args) expected += a + "\n";
  EXPECT_EQ(update_test::read_text(marker), expected) << "same process, same arguments";
  EXPECT_EQ(update_test::read_text(exe), script);
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_TRUE(e.path().filename() == "Kavra Editor.app" || e.path() == marker) << e.path() << " left behind";
}

}  // namespace
