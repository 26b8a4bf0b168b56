// Start-up: the bare-binary rule, and the order of events on the in-process backend.
#include "lib.h"

#include <gtest/gtest.h>

#include <thread>

#include "menu.h"
#include "platform/temp_dir.h"
#include "shell/headless/headless_backend.h"
#include "updates.h"

namespace {

using kavra_editor_desktop_lib::bare_binary_identity;
using kavra_editor_desktop_lib::file_name_str;

TEST(BareBinary, Rule) {
  struct Case {
    std::optional<std::string> exe;
    std::string configured;
    std::optional<std::string> expected;
  } cases[] = {
      {"/Applications/Kavra Editor.app/Contents/MacOS/kavra-editor", "app.kavra.editor", std::nullopt},
      {"/x/Y.app/Contents/MacOS/bin", "app.kavra.editor", std::nullopt},
      {"/.app/Contents/MacOS/bin", "app.kavra.editor", std::nullopt},
      {"/x/.app/Contents/MacOS/bin", "app.kavra.editor", std::nullopt},
      {"/x/Y.app/Contents/macos/bin", "app.kavra.editor", "app.kavra.editor.agent"},
      {"/x/Y.app/contents/MacOS/bin", "app.kavra.editor", "app.kavra.editor.agent"},
      {"/x/Y.APP/Contents/MacOS/bin", "app.kavra.editor", "app.kavra.editor.agent"},
      {"/x/Y/Contents/MacOS/bin", "app.kavra.editor", "app.kavra.editor.agent"},
      {"/Contents/MacOS/bin", "app.kavra.editor", "app.kavra.editor.agent"},
      {"/usr/local/bin/kavra-editor", "app.kavra.editor", "app.kavra.editor.agent"},
      {"kavra-editor", "app.kavra.editor", "app.kavra.editor.agent"},
      {"/usr/local/bin/kavra-editor", "app.kavra.editor.agent", std::nullopt},
      {std::nullopt, "app.kavra.editor", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::filesystem::path> exe;
    if (c.exe) exe = *c.exe;
    EXPECT_EQ(bare_binary_identity(exe, c.configured), c.expected) << c.exe.value_or("<none>");
  }
}

TEST(BareBinary, FileNameIsUtf8LastComponent) {
  EXPECT_EQ(file_name_str(std::filesystem::path("/a/b.app")), "b.app");
  EXPECT_EQ(file_name_str(std::filesystem::path("/")), std::nullopt);
  EXPECT_EQ(file_name_str(std::filesystem::path("/a/\xff\xfe")), std::nullopt);
  EXPECT_EQ(file_name_str(std::nullopt), std::nullopt);
}

// The window "main" exists before setup runs; setup registers the menu state and installs
// the menu; the shared values are registered by type.
TEST(Startup, ReadyCreatesMainThenSetupInstallsMenu) {
  // A bare binary in a HOME of its own: its data folder stays out of the real one.
  auto home = platform::TempDir::create("kavra-startup-");
  ASSERT_TRUE(home.ok());
  ::setenv("HOME", home->path().c_str(), 1);
  ::unsetenv("KAVRA_PLATFORM_URL");
  auto backend = std::make_shared<shell::HeadlessBackend>();
  int code = -1;
  std::thread loop([&] { code = kavra_editor_desktop_lib::run_with(backend, home->path() / "kavra-editor"); });
  backend->wait_until_running();
  backend->drain();
  EXPECT_TRUE(backend->window("main").has_value());
  auto menu = backend->menu();
  ASSERT_FALSE(menu.items.empty());
  EXPECT_EQ(menu.items.front().label, "Kavra Editor");
  auto reply = backend->call("main", "get_app_version");
  EXPECT_EQ(reply.json, "0.13.0");
  backend->signal_exit();
  loop.join();
  EXPECT_EQ(code, 0);
}

}  // namespace
