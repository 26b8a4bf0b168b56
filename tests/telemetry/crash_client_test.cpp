// The Sentry-protocol client against a real HTTP receiver on loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "loopback_receiver.h"
#include "platform/crash_reports.h"

namespace {

using nlohmann::json;
using testing_support::HttpRequest;
using testing_support::LoopbackReceiver;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

std::string loopback_dsn(const LoopbackReceiver& receiver) {
  return "http://" + std::string(kKey) + "@127.0.0.1:" + std::to_string(receiver.port()) + "/42";
}

std::shared_ptr<platform::CrashReportClient> start_client(const LoopbackReceiver& receiver,
                                                          platform::BeforeSend before_send = {},
                                                          std::size_t queue_limit = 64) {
  auto client = platform::CrashReportClient::start({.dsn = loopback_dsn(receiver),
                                                    .release = "app@1.2.3",
                                                    .environment = "production",
                                                    .before_send = std::move(before_send),
                                                    .queue_limit = queue_limit});
  EXPECT_TRUE(client.ok()) << client.error().message;
  return *client;
}

struct Envelope {
  json header, item, event;
};

// Every envelope: three JSON lines, the item's length the payload's byte count.
Envelope read_envelope(const HttpRequest& request) {
  Envelope e;
  const std::string& body = request.body;
  auto first = body.find('\n');
  auto second = body.find('\n', first + 1);
  EXPECT_NE(second, std::string::npos);
  e.header = json::parse(body.substr(0, first));
  e.item = json::parse(body.substr(first + 1, second - first - 1));
  std::string payload = body.substr(second + 1);
  EXPECT_TRUE(payload.ends_with("\n"));
  payload.pop_back();
  EXPECT_EQ(e.item["length"], payload.size());
  e.event = json::parse(payload);
  return e;
}

void expect_sentry_request(const HttpRequest& request) {
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/42/envelope/");
  EXPECT_EQ(request.headers.at("content-type"), "application/x-sentry-envelope");
  const std::string& auth = request.headers.at("x-sentry-auth");
  EXPECT_TRUE(auth.starts_with("Sentry ")) << auth;
  EXPECT_NE(auth.find("sentry_version=7"), std::string::npos) << auth;
  EXPECT_NE(auth.find("sentry_key=" + std::string(kKey)), std::string::npos) << auth;
}

TEST(CrashDsn, ParsesTheProjectAndRefusesWhatItCannotUse) {
  struct Case {
    const char* dsn;
    const char* envelope_url;  // nullptr: refused
  } cases[] = {
      {"https://abc@o1.ingest.example.com/4508", "https://o1.ingest.example.com/api/4508/envelope/"},
      {"https://abc@host.example:8443/prefix/7", "https://host.example:8443/prefix/api/7/envelope/"},
      {"https://abc:secret@host.example/7/", "https://host.example/api/7/envelope/"},
      {"http://abc@127.0.0.1:9000/1", "http://127.0.0.1:9000/api/1/envelope/"},
      {"http://abc@[::1]:9000/1", "http://[::1]:9000/api/1/envelope/"},
      {"http://abc@host.example/1", nullptr},  // reports never cross a network in the clear
      {"https://host.example/1", nullptr},
      {"https://@host.example/1", nullptr},
      {"https://abc@host.example/", nullptr},
      {"https://abc@host.example/x1", nullptr},
      {"https://abc@host.example", nullptr},
      {"host.example/1", nullptr},
      {"https://abc@host.example/1?x=y", nullptr},
  };
  for (const auto& c : cases) {
    auto dsn = platform::parse_dsn(c.dsn);
    if (!c.envelope_url) {
      EXPECT_FALSE(dsn.ok()) << c.dsn;
      continue;
    }
    ASSERT_TRUE(dsn.ok()) << c.dsn << ": " << dsn.error().message;
    EXPECT_EQ(dsn->envelope_url(), c.envelope_url) << c.dsn;
    EXPECT_EQ(dsn->public_key, "abc") << c.dsn;
    EXPECT_EQ(dsn->text.find("secret"), std::string::npos) << c.dsn;
  }
}

// A message arrives as one envelope with the auth header, the release, environment, level,
// message, the scope's tags and the filter's changes.
TEST(CrashClient, SendsAnEnvelopeWithTheEventAndScope) {
  LoopbackReceiver receiver;
  auto client = start_client(receiver, [](platform::CrashEvent e) -> std::optional<platform::CrashEvent> {
    EXPECT_FALSE(e.server_name.empty());  // filled in by the client, here removed by the filter
    e.server_name.clear();
    return e;
  });
  client->set_tag("os", "macos");
  client->set_tag("layer", "old");
  client->set_tag("layer", "shell");
  std::string id = client->capture_message("it failed: \"x\"", platform::CrashLevel::Error);
  ASSERT_EQ(id.size(), 32u);
  ASSERT_TRUE(client->flush(std::chrono::seconds(10)));

  auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 1u);
  expect_sentry_request(requests[0]);
  Envelope e = read_envelope(requests[0]);
  EXPECT_EQ(e.header["event_id"], id);
  EXPECT_EQ(e.header["dsn"], loopback_dsn(receiver));
  EXPECT_EQ(e.item["type"], "event");
  EXPECT_EQ(e.event["event_id"], id);
  EXPECT_EQ(e.event["level"], "error");
  EXPECT_EQ(e.event["message"]["formatted"], "it failed: \"x\"");
  EXPECT_EQ(e.event["release"], "app@1.2.3");
  EXPECT_EQ(e.event["environment"], "production");
  EXPECT_EQ(e.event["tags"], (json{{"os", "macos"}, {"layer", "shell"}}));
  EXPECT_FALSE(e.event.contains("server_name"));
  EXPECT_FALSE(e.event.contains("exception"));
  EXPECT_EQ(client->stats().sent, 1u);
}

TEST(CrashClient, TheFilterDropsOnTheCapturingThread) {
  LoopbackReceiver receiver;
  std::thread::id filtered_on;
  auto client = start_client(receiver, [&](platform::CrashEvent) -> std::optional<platform::CrashEvent> {
    filtered_on = std::this_thread::get_id();
    return std::nullopt;
  });
  EXPECT_EQ(client->capture_message("dropped", platform::CrashLevel::Error), "");
  EXPECT_EQ(filtered_on, std::this_thread::get_id());
  EXPECT_TRUE(client->flush(std::chrono::seconds(10)));
  EXPECT_TRUE(receiver.requests().empty());
  EXPECT_EQ(client->stats().filtered, 1u);
}

// The fatal-error hook captures a fatal event with the "panicked at" text, waits for it to be
// handed over, then runs the hook installed before.
TEST(CrashClient, FatalErrorsAreCapturedBeforeThePreviousHookRuns) {
  LoopbackReceiver receiver;
  auto client = start_client(receiver);
  std::size_t seen_by_previous = 99;
  auto previous = std::make_shared<const platform::PanicHook>(
      [&](const platform::PanicInfo&) { seen_by_previous = receiver.requests().size(); });
  auto hook = platform::capture_fatal_errors(client, previous, std::chrono::seconds(10));
  hook(platform::PanicInfo{"src/x.cpp", 3, 9, "broken"});

  EXPECT_EQ(seen_by_previous, 1u);
  auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 1u);
  Envelope e = read_envelope(requests[0]);
  EXPECT_EQ(e.event["level"], "fatal");
  EXPECT_EQ(e.event["message"]["formatted"], "panicked at src/x.cpp:3:9:\nbroken");
  EXPECT_EQ(e.event["exception"]["values"][0]["type"], "panic");
  EXPECT_EQ(e.event["exception"]["values"][0]["mechanism"]["handled"], false);
}

// With the service not answering, capturing still returns at once: the queue takes what it
// can and drops the rest; flush gives up at its limit.
TEST(CrashClient, AFullQueueDropsAndFlushStopsAtItsLimit) {
  LoopbackReceiver receiver;
  receiver.hold();
  auto client = start_client(receiver, {}, 3);
  ASSERT_NE(client->capture_message("in flight", platform::CrashLevel::Error), "");
  ASSERT_EQ(receiver.wait_for(1).size(), 1u);  // the sender is now waiting for the answer
  for (int i = 0; i < 3; ++i) EXPECT_NE(client->capture_message("queued", platform::CrashLevel::Error), "");
  EXPECT_EQ(client->capture_message("one too many", platform::CrashLevel::Error), "");
  EXPECT_EQ(client->stats().queue_full, 1u);
  EXPECT_FALSE(client->flush(std::chrono::milliseconds(50)));

  receiver.release();
  EXPECT_TRUE(client->flush(std::chrono::seconds(10)));
  EXPECT_EQ(receiver.requests().size(), 4u);
  EXPECT_EQ(client->stats().sent, 4u);
}

TEST(CrashClient, AnUnreachableServiceLosesTheEventQuietly) {
  int port;
  {
    LoopbackReceiver closed;
    port = closed.port();
  }
  auto client = platform::CrashReportClient::start(
      {.dsn = "http://" + std::string(kKey) + "@127.0.0.1:" + std::to_string(port) + "/42"});
  ASSERT_TRUE(client.ok());
  EXPECT_NE((*client)->capture_message("lost", platform::CrashLevel::Error), "");
  EXPECT_TRUE((*client)->flush(std::chrono::seconds(10)));
  EXPECT_EQ((*client)->stats().failed, 1u);
}

}  // namespace
