// Addresses of the shapes users and builds write, each on its scheme's default port, with the
// port left out or written out: the account client's base address (what KAVRA_PLATFORM_URL gives
// a bare binary) and the crash-report DSN. One loopback server answers on 127.0.0.1:443 and :80;
// TLS is verified against the system's certificate store.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "account/client.h"
#include "fixtures/account_service.h"
#include "platform/crash_reports.h"
#include "production_shape/shape.h"

namespace {

constexpr const char* kPublicKey = "0123456789abcdef0123456789abcdef";

struct Case {
  std::string address;
  std::string host;  // the Host header a browser sends
};

class DefaultPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(shape::inside()) << shape::kOutside;
    server.emplace(shape::listen());
  }
  // The last request the server received, and whether it was the only one since `before`.
  nlohmann::json last_request(std::size_t before) {
    auto log = server->requests();
    EXPECT_EQ(log.size(), before + 1) << log.dump();
    return log.empty() ? nlohmann::json::object() : log.back();
  }

  std::optional<LoopbackAccountService> server;
};

TEST_F(DefaultPorts, TheAccountClientReachesEveryBaseAddress) {
  const Case cases[] = {
      {"https://api.kavra.test", "api.kavra.test"},
      {"https://api.kavra.test:443", "api.kavra.test"},
      {"http://127.0.0.1", "127.0.0.1"},
      {"http://localhost:80", "localhost"},
  };
  for (const Case& c : cases) {
    auto client = account::client::PlatformClient::create(c.address);
    ASSERT_TRUE(client.ok()) << c.address << ": " << client.error().message;
    std::size_t before = server->requests().size();
    auto legal = client->fetch_legal();
    if (!legal.ok()) {
      ADD_FAILURE() << c.address << ": " << legal.error().display();
      continue;
    }
    auto request = last_request(before);
    EXPECT_EQ(request["path"], "/v1/legal") << c.address;
    shape::expect_sent_as_browser(request, c.host, c.address.starts_with("https:"));
  }
}

// A DSN may carry no port; https is the default, and plain http is allowed for loopback alone.
TEST_F(DefaultPorts, CrashReportsReachEveryDsn) {
  server->fault({{"path", "/api/42/envelope/"}, {"mode", "answer"}, {"status", 200}, {"body", "{}"}, {"times", 100}});
  const std::string key = kPublicKey;
  const Case cases[] = {
      {"https://" + key + "@crash.kavra.test/42", "crash.kavra.test"},
      {"https://" + key + "@crash.kavra.test:443/42", "crash.kavra.test"},
      {"http://" + key + "@127.0.0.1/42", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    auto client = platform::CrashReportClient::start({.dsn = c.address, .release = "kavra-editor@0.13.0",
                                                      .environment = "production"});
    ASSERT_TRUE(client.ok()) << c.address << ": " << client.error().message;
    std::size_t before = server->requests().size();
    (*client)->capture_message("production shape", platform::CrashLevel::Error);
    EXPECT_TRUE((*client)->flush(std::chrono::seconds(10))) << c.address;
    if ((*client)->stats().sent != 1) {
      ADD_FAILURE() << c.address << ": the report was not delivered";
      continue;
    }
    auto request = last_request(before);
    EXPECT_EQ(request["path"], "/api/42/envelope/") << c.address;
    shape::expect_sent_as_browser(request, c.host, c.address.starts_with("https:"));
  }
}

}  // namespace
