// The program inside its bundle, started as its users start it, with the build's own addresses:
// the account service at the built-in base and crash reports to the built-in DSN, both on the
// default https port under their own names, trusted through the system's certificate store.
// The start-up runs in this process on the in-process backend; the credential store is the
// real one (the wrapper's gnome-keyring).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "account/account_app.h"
#include "account/service.h"
#include "context/compiled.h"
#include "fixtures/account_service.h"
#include "lib.h"
#include "platform/crash_reports.h"
#include "platform/temp_dir.h"
#include "production_shape/shape.h"
#include "shell/headless/headless_backend.h"
#include "telemetry.h"

namespace {

namespace fs = std::filesystem;
using shell::Json;

const std::string kEmail = "shape@example.com";
const std::string kPassword = "secret pass";

using account_test::eventually;

// One start of the program from `exe`, ended when this object goes.
class Started {
 public:
  explicit Started(const fs::path& exe) {
    loop_ = std::thread([this, exe] { kavra_editor_desktop_lib::run_with(backend_, exe); });
    backend_->wait_until_running();
    backend_->drain();
  }
  ~Started() {
    backend_->signal_exit();
    loop_.join();
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  shell::Reply call(const std::string& command, Json args = Json::object()) {
    return backend_->call("main", command, shell::InvokeBody(std::move(args)));
  }
  std::shared_ptr<account::AccountService> account_service() {
    std::shared_ptr<account::AccountService> found;
    backend_->with_app([&](shell::App& app) { found = app.try_state<account::AccountService>(); });
    return found;
  }

 private:
  std::shared_ptr<shell::HeadlessBackend> backend_ = std::make_shared<shell::HeadlessBackend>();
  std::thread loop_;
};

class ProgramInItsBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(shape::inside()) << shape::kOutside;
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("KAVRA_TELEMETRY_OFF");
    ::unsetenv("KAVRA_PLATFORM_URL");
    fs::create_directories(exe.parent_path());
    service.emplace(shape::listen(shape::port_of(base)));
  }
  // The crash-report client outlives the test (one per process); from here on it sends nothing.
  void TearDown() override { telemetry::CRASH_REPORTS = false; }

  std::vector<nlohmann::json> requests_to(const std::string& method, const std::string& path) {
    std::vector<nlohmann::json> found;
    for (const auto& r : service->requests())
      if (r["method"] == method && r["path"] == path) found.push_back(r);
    return found;
  }
  // Waits for the first request to `path` and checks it reached the server as a browser sends it.
  void expect_reached(const std::string& method, const std::string& path, const std::string& host) {
    ASSERT_TRUE(eventually([&] { return !requests_to(method, path).empty(); })) << method << " " << path << " never arrived";
    shape::expect_sent_as_browser(requests_to(method, path)[0], host);
  }
  bool ok(shell::Reply reply, const std::string& command) {
    EXPECT_FALSE(reply.is_error()) << command << ": " << reply.text << reply.json.dump();
    return !reply.is_error();
  }

  const std::string base{account::production_base()};
  platform::TempDir home = std::move(platform::TempDir::create("kavra-shape-home-").value());
  fs::path exe = home.path() / "Applications" / "Kavra Editor.app" / "Contents" / "MacOS" / "kavra-editor-desktop";
  std::optional<LoopbackAccountService> service;
};

// Sign-up and the legal texts on a first start; on the next start the stored session is renewed
// and the texts read again; sign-out and sign-in; and a crash report reaches the built-in DSN's
// host. Every request reaches its server by name on port 443.
TEST_F(ProgramInItsBundle, TheAccountServiceAndCrashReportsAnswerAtTheBuiltInAddresses) {
  const std::string host = shape::host_of(base);
  auto dsn = platform::parse_dsn(telemetry::TelemetryConfig::current().dsn);
  ASSERT_TRUE(dsn.ok()) << dsn.error().message;
  const std::string envelope_path = dsn->path_prefix + "/api/" + dsn->project_id + "/envelope/";
  service->fault({{"path", envelope_path}, {"mode", "answer"}, {"status", 200}, {"body", "{}"}, {"times", 100}});
  {
    Started first(exe);
    ASSERT_TRUE(ok(first.call("account_sign_up", {{"email", kEmail}, {"password", kPassword}, {"termsVersion", "2026-10"}}),
                   "account_sign_up"));
    expect_reached("POST", "/v1/auth/signup", host);
    expect_reached("GET", "/v1/legal", host);
  }
  std::size_t legal_reads = requests_to("GET", "/v1/legal").size();
  {
    Started next(exe);
    expect_reached("POST", "/v1/auth/token", host);
    EXPECT_TRUE(eventually([&] { return requests_to("GET", "/v1/legal").size() > legal_reads; }))
        << "the legal texts were not read on start";
    EXPECT_EQ(next.call("account_state").json["email"], kEmail);
    ASSERT_TRUE(ok(next.call("account_me"), "account_me")) << "the renewed session does not hold";
    expect_reached("GET", "/v1/me", host);
    ASSERT_TRUE(ok(next.call("account_sign_out", {{"everywhere", false}}), "account_sign_out"));
    expect_reached("POST", "/v1/auth/signout", host);
    ASSERT_TRUE(ok(next.call("account_sign_in", {{"email", kEmail}, {"password", kPassword}}), "account_sign_in"));
    expect_reached("POST", "/v1/auth/login", host);

    testing::internal::CaptureStderr();
    telemetry::report_error("production shape: a report to the built-in DSN");
    (void)testing::internal::GetCapturedStderr();
    auto client = telemetry::crash_report_client();
    ASSERT_TRUE(client) << "crash reports did not start";
    EXPECT_TRUE(client->flush(std::chrono::seconds(10)));
    expect_reached("POST", envelope_path, dsn->host);
    EXPECT_EQ(client->stats().failed, 0u) << "a crash report was lost";
  }
}

// Quitting while the legal-text fetch at start waits for its answer: the start-up cuts the
// request short, and when it returns no task of the account service runs or holds the service,
// so nothing of it (its client, its TLS connection) is torn down while the process exits.
TEST_F(ProgramInItsBundle, QuitWithARequestInFlightLeavesNoTaskOfTheAccountService) {
  // No session from an earlier test, whose renewal could race the sign-up below.
  const std::string identity = context::compiled_config().identifier;
  ASSERT_TRUE(account::store::SecretStore{.service = identity}.delete_refresh_token().ok());
  {
    Started first(exe);
    ASSERT_TRUE(ok(first.call("account_sign_up", {{"email", kEmail}, {"password", kPassword}, {"termsVersion", "2026-10"}}),
                   "account_sign_up"));
    expect_reached("GET", "/v1/legal", shape::host_of(base));
  }
  const std::size_t legal_reads = requests_to("GET", "/v1/legal").size();
  service->fault({{"path", "/v1/legal"}, {"mode", "stall"}, {"seconds", 60}});
  std::shared_ptr<account::AccountService> account;
  {
    Started next(exe);
    EXPECT_TRUE(eventually([&] { return requests_to("GET", "/v1/legal").size() > legal_reads; }))
        << "the legal texts were not asked for on start";
    account = next.account_service();
  }
  ASSERT_TRUE(account);
  EXPECT_EQ(account->running_tasks(), 0u);
  EXPECT_EQ(account.use_count(), 1) << "a task of the account service still holds it";
}

}  // namespace
