// A running application with the account service, on the in-process backend, talking to the
// loopback account service (tests/fixtures/account_service.py).
//
//   AccountHome home;                                   // a fresh HOME, removed afterwards
//   AccountApp app(home, loopback().http_base());       // bare-binary identity, accounts on
//   app.ok("account_sign_up", {{"email", "a@b.c"}, ...});
//   app.events();                                       // every "account://state" payload so far
//
// The app registers `ProjectDirty` and the account service as start-up does, and answers the
// page's commands through the real dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "account/service.h"
#include "commands.h"
#include "fixtures/account_service.h"
#include "flush.h"
#include "platform/temp_dir.h"
#include "shell/app.h"
#include "shell/headless/headless_backend.h"

namespace account_test {

using shell::Json;
using shell::Reply;

constexpr const char* kIdentity = "app.kavra.test.agent";

// The one loopback service of the test program.
inline LoopbackAccountService& loopback() {
  static LoopbackAccountService service(LoopbackAccountService::Tls::On);
  return service;
}

// A fresh HOME for one test; the data folder of the test identity inside it.
class AccountHome {
 public:
  AccountHome() : dir_(std::move(*platform::TempDir::create("kavra-account-home-"))) {}
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path data_dir() const { return dir_.path() / "Library" / "Application Support" / kIdentity; }
  std::filesystem::path file(const std::string& name) const { return data_dir() / name; }

 private:
  platform::TempDir dir_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline Json read_json(const std::filesystem::path& p) { return Json::parse(read_file(p)); }

// The requests the loopback service received for one method and path.
inline std::vector<Json> requests_to(const std::string& method, const std::string& path) {
  std::vector<Json> found;
  for (const auto& r : loopback().requests())
    if (r["method"] == method && r["path"] == path) found.push_back(r);
  return found;
}

// Waits until `done` holds (at most 10 s); the caller asserts on the result.
template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

inline shell::Context account_context(std::string identity) {
  shell::Context ctx;
  ctx.config.product_name = "Kavra Editor";
  ctx.config.version = "0.13.0";
  ctx.config.identifier = std::move(identity);
  shell::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  ctx.config.windows = {main};
  return ctx;
}

struct AppOptions {
  account::ServiceOptions service;
  bool background = false;  // start the background task (renewal at once, then every tick)
  std::string identity = kIdentity;
};

inline account::ServiceOptions quiet_options() {
  account::ServiceOptions o;
  o.client.ca_file = loopback().cert();
  o.client.timeout = std::chrono::seconds(5);
  return o;
}

class AccountApp {
 public:
  // `base` goes into KAVRA_PLATFORM_URL (none: unset) for the start of the service.
  AccountApp(const AccountHome& home, std::optional<std::string> base, AppOptions options = {quiet_options()}) {
    ::setenv("HOME", home.path().c_str(), 1);
    if (base) ::setenv("KAVRA_PLATFORM_URL", base->c_str(), 1);
    else ::unsetenv("KAVRA_PLATFORM_URL");
    shell::Builder b;
    b.manage(dirty_);
    background_ = options.background;
    b.setup([this, options](shell::App& app) -> platform::Result<void> {
      service_ = account::AccountService::start(app, options.service);
      app.manage(service_);
      if (options.background) service_->run(app);
      return {};
    });
    b.invoke_handler(commands::invoke_handler);
    auto built = b.build(account_context(options.identity), backend);
    if (!built) ADD_FAILURE() << built.error().message;
    app_ = std::move(*built);
    loop_ = std::thread([this] { app_->run({}); });
    backend->wait_until_running();
    backend->drain();
    ::unsetenv("KAVRA_PLATFORM_URL");
  }
  ~AccountApp() {
    app_->quit_now();
    loop_.join();
    service_->shutdown(account::AccountService::Wait::ForTasks);
  }
  AccountApp(const AccountApp&) = delete;
  AccountApp& operator=(const AccountApp&) = delete;

  Reply call(const std::string& command, Json args = Json::object()) {
    return backend->call("main", command, shell::InvokeBody(std::move(args)));
  }
  // The answer of a call that must resolve.
  Json ok(const std::string& command, Json args = Json::object()) {
    Reply r = call(command, std::move(args));
    EXPECT_FALSE(r.is_error()) << command << ": " << r.text << r.json.dump();
    return r.json;
  }
  // The CommandError of a call that must reject with one.
  Json error(const std::string& command, Json args = Json::object()) {
    Reply r = call(command, std::move(args));
    EXPECT_EQ(r.kind, Reply::Kind::ErrorJson) << command << " answered " << r.text << r.json.dump();
    return r.json;
  }
  // The shell's text of a call rejected before its body ran.
  std::string error_text(const std::string& command, Json args = Json::object()) {
    Reply r = call(command, std::move(args));
    EXPECT_EQ(r.kind, Reply::Kind::ErrorText) << command << " answered " << r.json.dump();
    return r.text;
  }

  // The payloads of "account://state" sent to the window "main", in order.
  std::vector<Json> events() const {
    std::vector<Json> payloads;
    auto window = backend->window("main");
    if (!window) return payloads;
    const std::string prefix = "window.__KAVRA__&&window.__KAVRA__.deliver(";
    for (const auto& script : window->scripts) {
      if (!script.starts_with(prefix)) continue;
      Json message = Json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1));
      if (message["event"] == "account://state") payloads.push_back(message["payload"]);
    }
    return payloads;
  }

  // Signs a new account up (e-mail codes are "123456" at the loopback service), and waits for
  // the legal-text fetch that follows.
  Json sign_up(const std::string& email, const std::string& password = "secret pass") {
    Json state = ok("account_sign_up", {{"email", email}, {"password", password}, {"termsVersion", "2026-10"}});
    settle();
    return state;
  }
  // Waits until the service's own tasks other than the background task have ended.
  void settle() {
    std::size_t loop = background_ ? 1 : 0;
    EXPECT_TRUE(eventually([&] { return service_->running_tasks() <= loop; }));
  }

  account::AccountService& service() { return *service_; }
  flush::ProjectDirty& dirty() { return *dirty_; }
  shell::App& app() { return *app_; }

  std::shared_ptr<shell::HeadlessBackend> backend = std::make_shared<shell::HeadlessBackend>();

 private:
  std::shared_ptr<flush::ProjectDirty> dirty_ = std::make_shared<flush::ProjectDirty>();
  std::shared_ptr<account::AccountService> service_;
  bool background_ = false;
  std::unique_ptr<shell::App> app_;
  std::thread loop_;
};

}  // namespace account_test
