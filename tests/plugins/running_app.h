// A running application on the in-process backend with the real grant table, the shell's
// own plug-ins, the windows "main" and "docs", and one program command ("get_app_version").
// Also a temporary folder, removed with its contents.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "context/permissions.h"
#include "platform/temp_dir.h"
#include "shell/app.h"
#include "shell/headless/headless_backend.h"
#include "shell/plugins.h"

namespace plugins_test {

using shell::Json;
using shell::Reply;

// Owns a freshly created temporary folder for the life of the object. operator/ joins a name onto
// its path.
class TempFolder {
 public:
  TempFolder() : dir_(std::move(*platform::TempDir::create("kavra-plugins-"))) {}
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::string& name) const { return dir_.path() / name; }

 private:
  platform::TempDir dir_;
};

// Creates missing parent folders first, so nested names such as "a/b/c.txt" can be written in one
// call.
inline void write_file(const std::filesystem::path& p, const std::string& contents) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << contents;
}

// The values that the app and window tests compare against. Only "main" is configured; "docs" is
// created later by RunningApp.
inline shell::Context plugins_context() {
  shell::Context ctx;
  ctx.config.product_name = "Kavra Editor";
  ctx.config.version = "0.13.0";
  ctx.config.identifier = "app.kavra.test";
  ctx.package.name = "Kavra Editor";
  ctx.package.version = "0.13.0";
  shell::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Kavra Editor";
  main.width = 1440;
  main.height = 900;
  ctx.config.windows = {main};
  // The real grant table, so calls are checked exactly as the shell checks them.
  ctx.acl = context::shell_permissions();
  return ctx;
}

class RunningApp {
 public:
  RunningApp() {
    shell::Builder b;
    b.plugin(shell::fs_plugin()).plugin(shell::dialog_plugin()).plugin(shell::updater_plugin());
    for (auto& p : shell::core_plugins()) b.plugin(std::move(p));
    // Answers only get_app_version and returns false for any other command.
    b.invoke_handler([](shell::App&, shell::Invoke& call) {
      if (call.command != "get_app_version") return false;
      call.responder.resolve("0.13.0");
      return true;
    });
    auto built = b.build(plugins_context(), backend);
    if (!built) ADD_FAILURE() << built.error().message;
    app = std::move(*built);
    // The app's loop runs on its own thread. The constructor waits until it runs and drains it
    // before going on.
    loop = std::thread([this] { app->run({}); });
    backend->wait_until_running();
    backend->drain();
    shell::WindowConfig docs;
    docs.label = "docs";
    docs.url = "docs/index.html";
    // The "docs" window is created through a task posted to the backend. The drain that follows
    // lets the creation finish before the constructor returns.
    backend->post([this, docs] { (void)app->create_window(docs); });
    backend->drain();
  }
  ~RunningApp() {
    // Asks the loop to end, then joins its thread.
    app->quit_now();
    loop.join();
  }

  // Calls come from "main" unless another window label is given.
  Reply call(const std::string& command, Json args = Json::object(), const std::string& window = "main") {
    return backend->call(window, command, shell::InvokeBody(std::move(args)));
  }
  // The JSON answer of a call that must succeed.
  Json ok(const std::string& command, Json args = Json::object()) {
    Reply r = call(command, std::move(args));
    EXPECT_FALSE(r.is_error()) << command << ": " << r.text;
    return r.json;
  }
  // The error text of a call that must fail.
  std::string error(const std::string& command, Json args = Json::object(), const std::string& window = "main") {
    // Fails the test unless the reply is error text, showing any JSON that came back instead.
    Reply r = call(command, std::move(args), window);
    EXPECT_EQ(r.kind, Reply::Kind::ErrorText) << command << " answered " << r.json.dump();
    return r.text;
  }
  // Plays the person picking `picked` in the next open dialog.
  void pick_in_open_dialog(std::vector<std::filesystem::path> picked, Json args = Json::object()) {
    // Queues the answer, then opens the dialog. ok fails the test if the dialog command fails.
    backend->open_answers.push_back(std::move(picked));
    ok("plugin:dialog|open", std::move(args));
  }

  // Initialized before the constructor body runs, so it already exists when build and the loop use
  // it.
  std::shared_ptr<shell::HeadlessBackend> backend = std::make_shared<shell::HeadlessBackend>();
  std::unique_ptr<shell::App> app;
  std::thread loop;
};

}  // namespace plugins_test
