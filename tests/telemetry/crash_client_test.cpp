// The Sentry-protocol client against a real HTTP receiver on loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ctime>
#include <thread>

#include "fixtures/account_service.h"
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
      {"https://abc@host.example/1#x", nullptr},
      {"https://abc@host.example:443/7", "https://host.example/api/7/envelope/"},
      {"http://abc@0x7F.1:9000/1", "http://127.0.0.1:9000/api/1/envelope/"},
      {"http://abc@LocalHost:9000/a/../1", "http://localhost:9000/api/1/envelope/"},
      {"http://abc@[0:0::1]:9000/1", "http://[::1]:9000/api/1/envelope/"},
      // The host is what follows the last "@", whatever the text before it looks like.
      {"http://abc@127.0.0.1:1@host.example:9000/1", nullptr},
      {"http://abc@localhost@host.example/1", nullptr},
      {"http://abc@[::1]@host.example/1", nullptr},
      {"http://abc@127.0.0.1:1@127.0.0.2:9000/1", nullptr},
      {"http://abc@127.0.0.1.host.example/1", nullptr},
      {"http://abc@host.example#@127.0.0.1/1", nullptr},
      {"http://abc@127.0.0.1:99999/1", nullptr},
      {"ftp://abc@127.0.0.1/1", nullptr},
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
    EXPECT_EQ(platform::parse_dsn(dsn->text)->envelope_url(), c.envelope_url) << c.dsn;
    EXPECT_EQ(dsn->text.find("secret"), std::string::npos) << c.dsn;
  }
}

// A DSN whose text before a second "@" looks like a loopback host and port is refused: the
// envelopes would go in the clear to the host after it (here 127.0.0.2, which the loopback
// rule does not name), and nothing reaches that host.
TEST(CrashDsn, ASecondAtSignDoesNotPassAnotherHostForLoopback) {
  LoopbackReceiver other(std::chrono::milliseconds(0), "127.0.0.2");
  std::string other_host = "127.0.0.2:" + std::to_string(other.port());
  for (std::string prefix : {"127.0.0.1:1@", "localhost@", "[::1]:1@", "127.0.0.1@x@"}) {
    std::string dsn = "http://" + std::string(kKey) + "@" + prefix + other_host + "/42";
    auto client = platform::CrashReportClient::start({.dsn = dsn});
    if (client.ok()) {
      (*client)->capture_message("in the clear", platform::CrashLevel::Error);
      (*client)->flush(std::chrono::seconds(10));
    }
    EXPECT_FALSE(client.ok()) << dsn;
  }
  EXPECT_TRUE(other.requests().empty());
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
// can and drops the rest; flush gives up at its limit. Once the queue drains it takes events
// again.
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

  EXPECT_NE(client->capture_message("after the drain", platform::CrashLevel::Error), "");
  EXPECT_TRUE(client->flush(std::chrono::seconds(10)));
  EXPECT_EQ(client->stats().sent, 5u);
  EXPECT_EQ(client->stats().queue_full, 1u);
}

// Closing as the process ends: the post the service holds unanswered is cut short at once (its
// time limit is far away), the queue is dropped, and every later event is dropped too, each
// counted as failed; a flush then answers at once, and a second close does nothing.
TEST(CrashClient, CloseCutsThePostInFlightShortAndSendsNothingMore) {
  LoopbackReceiver receiver;
  receiver.hold();
  auto started = platform::CrashReportClient::start(
      {.dsn = loopback_dsn(receiver), .release = "app@1.2.3", .environment = "production",
       .request_timeout = std::chrono::hours(1)});
  ASSERT_TRUE(started.ok()) << started.error().message;
  auto client = *started;
  ASSERT_NE(client->capture_message("in flight", platform::CrashLevel::Error), "");
  ASSERT_EQ(receiver.wait_for(1).size(), 1u);  // the sender is now waiting for the answer
  ASSERT_NE(client->capture_message("queued", platform::CrashLevel::Error), "");
  client->close();
  EXPECT_EQ(client->stats().failed, 2u);
  EXPECT_EQ(client->capture_message("after the close", platform::CrashLevel::Error), "");
  EXPECT_EQ(client->capture_fatal({.message = "a fatal error after the close"}), "");
  EXPECT_TRUE(client->flush(std::chrono::seconds(0)));
  client->close();
  auto stats = client->stats();
  EXPECT_EQ(stats.failed, 4u);
  EXPECT_EQ(stats.sent, 0u);
  EXPECT_EQ(stats.captured, 4u);
  receiver.release();
  EXPECT_EQ(receiver.requests().size(), 1u);
}

// The service's rate limits stop all sending for the time they name: the events that fall in
// it are dropped and counted, without a request. An entry for other categories only, or a
// rate-limit field that overrides a 429's Retry-After, lets events through.
TEST(CrashClient, RateLimitsStopSendingForTheirTime) {
  struct Case {
    const char* status;
    const char* headers;
    bool pauses;
  } cases[] = {
      {"429 Too Many Requests", "Retry-After: 60\r\n", true},
      {"429 Too Many Requests", "Retry-After: Fri, 31 Dec 2100 23:59:59 GMT\r\n", true},
      // However large the number or far the date, the pause is at least as long.
      {"429 Too Many Requests", "Retry-After: 9999999999\r\n", true},
      {"429 Too Many Requests", "Retry-After: Fri, 31 Dec 9999 23:59:59 GMT\r\n", true},
      {"200 OK", "X-Sentry-Rate-Limits: 9999999999::organization\r\n", true},
      {"429 Too Many Requests", "", true},  // no time named: 60 s
      {"429 Too Many Requests", "X-Sentry-Rate-Limits: 60::organization\r\n", true},
      {"200 OK", "X-Sentry-Rate-Limits: 60:error:key, 10:transaction:key\r\n", true},
      {"200 OK", "X-Sentry-Rate-Limits: 60:default;security:project:quota_exceeded\r\n", true},
      {"200 OK", "X-Sentry-Rate-Limits: 60:transaction;session:key\r\n", false},
      {"429 Too Many Requests", "Retry-After: 60\r\nX-Sentry-Rate-Limits: 60:transaction:organization\r\n", false},
      {"200 OK", "Retry-After: 60\r\n", false},
      // A rate-limit field with no entry that can be read says nothing: the 429 holds.
      {"429 Too Many Requests", "X-Sentry-Rate-Limits: \r\nRetry-After: 60\r\n", true},
      {"429 Too Many Requests", "X-Sentry-Rate-Limits: garbage\r\nRetry-After: 60\r\n", true},
      {"429 Too Many Requests", "X-Sentry-Rate-Limits: soon:error:key, ,\r\nRetry-After: 60\r\n", true},
      {"429 Too Many Requests", "X-Sentry-Rate-Limits: ::\r\n", true},
      {"200 OK", "X-Sentry-Rate-Limits: garbage\r\n", false},
      // A part of a second is a second's pause, not none.
      {"429 Too Many Requests", "Retry-After: 0.5\r\n", true},
      {"200 OK", "X-Sentry-Rate-Limits: 0.25:error:key\r\n", true},
      {"200 OK", "X-Sentry-Rate-Limits: 0.000:error:key\r\n", false},
      // Fields of one name are read together, the first no more than the others.
      {"429 Too Many Requests", "X-Sentry-Rate-Limits: 0::organization\r\nX-Sentry-Rate-Limits: 60::organization\r\n", true},
      {"200 OK", "X-Sentry-Rate-Limits: 60:transaction:key\r\nx-sentry-rate-limits: 60:error:key\r\n", true},
      {"429 Too Many Requests", "Retry-After: 0\r\nRetry-After: 60\r\n", true},
  };
  for (const auto& c : cases) {
    std::string name = std::string(c.status) + " " + c.headers;
    LoopbackReceiver receiver;
    receiver.answer_with(c.status, c.headers);
    auto client = start_client(receiver);
    ASSERT_NE(client->capture_message("first", platform::CrashLevel::Error), "") << name;
    ASSERT_TRUE(client->flush(std::chrono::seconds(10))) << name;
    std::size_t accepted = 0;
    for (int i = 0; i < 60; ++i) accepted += !client->capture_message("burst", platform::CrashLevel::Error).empty();
    accepted += !client->capture_message("fatal", platform::CrashLevel::Fatal).empty();
    ASSERT_TRUE(client->flush(std::chrono::seconds(10))) << name;
    auto stats = client->stats();
    EXPECT_EQ(receiver.requests().size(), c.pauses ? 1u : 62u) << name;
    EXPECT_EQ(accepted, c.pauses ? 0u : 61u) << name;
    EXPECT_EQ(stats.rate_limited, c.pauses ? 61u : 0u) << name;
  }
}

// The moment the pause tables read their answers at, half a second past a whole one, and the
// longest pause they allow.
const auto kNow = std::chrono::sys_days{std::chrono::year{2026} / 12 / 13} + std::chrono::hours(12) +
                  std::chrono::milliseconds(500);
const platform::Duration kDay = std::chrono::hours(24);

// How long an answer stops sending: the longest entry of the rate-limit field that covers our
// events, or else a 429's Retry-After (60 s when it names no time); a part of a second is a
// whole one, and any pause past the cap is the cap, however many digits the number has or how
// far the date lies (past the year 2262, where a clock of nanoseconds overflows).
TEST(CrashClient, RateLimitPausesGrowWithTheirNumberUpToTheCap) {
  using namespace std::chrono;
  using platform::Duration;
  struct Case {
    unsigned status;
    const char* retry_after;  // null: no field
    const char* limits;       // X-Sentry-Rate-Limits; null: no field
    Duration pause;
  } cases[] = {
      {429, "60", nullptr, seconds(60)},
      {429, "0.5", nullptr, seconds(1)},
      {429, "86399", nullptr, seconds(86399)},
      {429, "86400", nullptr, kDay},
      {429, "86401", nullptr, kDay},
      {429, "999999999", nullptr, kDay},
      {429, "9999999999", nullptr, kDay},
      {429, "99999999999999999999999999999999", nullptr, kDay},
      {429, "9999999999.5", nullptr, kDay},
      {429, nullptr, nullptr, seconds(60)},
      {429, "soon", nullptr, seconds(60)},
      {429, "Sun, 13 Dec 2026 12:00:30 GMT", nullptr, seconds(30)},
      {429, "Sun, 13 Dec 2026 12:00:01 GMT", nullptr, seconds(1)},
      {429, "Sun, 13 Dec 2026 12:00:00 GMT", nullptr, seconds(0)},
      {429, "Sun, 13 Dec 2026 11:00:00 GMT", nullptr, seconds(0)},
      {429, "Mon, 14 Dec 2026 12:00:01 GMT", nullptr, kDay},
      {429, "Fri, 31 Dec 2100 23:59:59 GMT", nullptr, kDay},
      {429, "Fri, 31 Dec 9999 23:59:59 GMT", nullptr, kDay},
      {200, nullptr, "60::organization", seconds(60)},
      {200, nullptr, "999999999::organization", kDay},
      {200, nullptr, "9999999999::organization", kDay},
      {200, nullptr, "99999999999999999999999999999999:error:key", kDay},
      {200, nullptr, "9999999999.25:default:key", kDay},
      {200, nullptr, "60:error:key, 9999999999:transaction:key", seconds(60)},
      {200, nullptr, "9999999999:error:key, 60:default:key", kDay},
      {429, "60", "9999999999:transaction:key", seconds(0)},
      {429, "9999999999", "garbage", kDay},
      {200, "9999999999", nullptr, seconds(0)},
  };
  for (const Case& c : cases) {
    platform::http::Response answer{c.status, "", {}};
    if (c.retry_after) answer.headers.emplace_back("Retry-After", c.retry_after);
    if (c.limits) answer.headers.emplace_back("X-Sentry-Rate-Limits", c.limits);
    std::string name = std::to_string(c.status) + " " + (c.retry_after ? c.retry_after : "-") + " " +
                       (c.limits ? c.limits : "-");
    EXPECT_EQ(platform::rate_limit_pause(answer, kNow, kDay), c.pause) << name;
  }
  // The cap is the caller's: past it, whatever the service names, the pause is the cap.
  const Duration cap = seconds(90);
  for (const char* retry_after : {"120", "9999999999", "Fri, 31 Dec 9999 23:59:59 GMT"}) {
    platform::http::Response answer{429, "", {{"Retry-After", retry_after}}};
    EXPECT_EQ(platform::rate_limit_pause(answer, kNow, cap), cap) << retry_after;
  }
  platform::http::Response shorter{429, "", {{"Retry-After", "60"}}};
  EXPECT_EQ(platform::rate_limit_pause(shorter, kNow, cap), seconds(60));
}

// Several fields of one name: "X-Sentry-Rate-Limits" fields are one list, read as if they were
// one field; "Retry-After" fields each hold one value (an HTTP date holds a comma), and the
// longest pause of those that name one is taken. Only when none does is it 60 s.
TEST(CrashClient, RateLimitFieldsOfOneNameAreReadTogether) {
  using namespace std::chrono;
  using platform::Duration;
  struct Case {
    unsigned status;
    std::vector<std::pair<std::string, std::string>> fields;
    Duration pause;
  } cases[] = {
      {429, {{"X-Sentry-Rate-Limits", "0::organization"}, {"X-Sentry-Rate-Limits", "60::organization"}}, seconds(60)},
      {429, {{"X-Sentry-Rate-Limits", "60::organization"}, {"X-Sentry-Rate-Limits", "0::organization"}}, seconds(60)},
      {200, {{"X-Sentry-Rate-Limits", "60:transaction:key"}, {"X-Sentry-Rate-Limits", "30:error:key"}}, seconds(30)},
      {200, {{"X-Sentry-Rate-Limits", "30:error:key"}, {"x-sentry-rate-limits", "90:default:key, 10:error:key"}},
       seconds(90)},
      {200, {{"X-Sentry-Rate-Limits", ""}, {"X-Sentry-Rate-Limits", "60::organization"}}, seconds(60)},
      {200, {{"X-Sentry-Rate-Limits", "9999999999:error:key"}, {"X-Sentry-Rate-Limits", "60:error:key"}}, kDay},
      // Read together, every field unreadable or for other categories: a 429's Retry-After holds.
      {429, {{"X-Sentry-Rate-Limits", "garbage"}, {"X-Sentry-Rate-Limits", ""}, {"Retry-After", "45"}}, seconds(45)},
      {429, {{"X-Sentry-Rate-Limits", "garbage"}, {"X-Sentry-Rate-Limits", "60:transaction:key"}, {"Retry-After", "45"}},
       seconds(0)},
      {429, {{"Retry-After", "0"}, {"Retry-After", "60"}}, seconds(60)},
      {429, {{"Retry-After", "60"}, {"retry-after", "0"}}, seconds(60)},
      {429, {{"Retry-After", "soon"}, {"Retry-After", "30"}}, seconds(30)},
      {429, {{"Retry-After", "soon"}, {"Retry-After", "later"}}, seconds(60)},
      {429, {{"Retry-After", "Sun, 13 Dec 2026 12:00:30 GMT"}, {"Retry-After", "10"}}, seconds(30)},
      {429, {{"Retry-After", "10"}, {"Retry-After", "Mon, 31 Feb 2027 12:00:00 GMT"}}, seconds(10)},
      {429, {{"Retry-After", "10"}, {"Retry-After", "Sat, 01 Jan 10000 00:00:00 GMT"}}, kDay},
      {200, {{"Retry-After", "0"}, {"Retry-After", "60"}}, seconds(0)},
  };
  for (const Case& c : cases) {
    platform::http::Response answer{c.status, "", c.fields};
    std::string name = std::to_string(c.status);
    for (const auto& [field, value] : c.fields) name += " | " + field + ": " + value;
    EXPECT_EQ(platform::rate_limit_pause(answer, kNow, kDay), c.pause) << name;
  }
}

// A "Retry-After" date is a real date of the calendar: a day its month has, 29 February only in
// a leap year (every fourth, but not a century's unless it divides by 400), hours to 23, minutes
// to 59, seconds to 60 (a leap second). Anything else names no time: 60 s. A year of five digits
// or more is a date like any other, so far away that the pause is the cap.
TEST(CrashClient, RetryDatesAreRealDatesOfTheCalendar) {
  using namespace std::chrono;
  using platform::Duration;
  struct Case {
    const char* date;
    Duration pause;
  } cases[] = {
      {"Sun, 13 Dec 2026 12:01:40 GMT", seconds(100)},
      {"Sun, 13 Dec 2026 23:59:59 GMT", seconds(43199)},
      {"Sun, 13 Dec 2026 12:01:60 GMT", seconds(120)},
      {"Mon, 13 Dec 2026 12:00:30 GMT", seconds(30)},  // the day's name is not held against it
      {"Sun, 13 Dec 2026 24:00:00 GMT", seconds(60)},
      {"Sun, 13 Dec 2026 12:60:00 GMT", seconds(60)},
      {"Sun, 13 Dec 2026 12:00:61 GMT", seconds(60)},
      {"Sun, 32 Dec 2026 12:00:00 GMT", seconds(60)},
      {"Sun, 00 Dec 2026 12:00:00 GMT", seconds(60)},
      {"Tue, 31 Nov 2026 12:00:00 GMT", seconds(60)},
      {"Wed, 31 Feb 2030 12:00:00 GMT", seconds(60)},
      {"Sat, 29 Feb 2025 12:00:00 GMT", seconds(60)},
      {"Tue, 29 Feb 2000 12:00:00 GMT", seconds(0)},
      {"Tue, 29 Feb 2028 12:00:00 GMT", kDay},
      {"Mon, 29 Feb 2100 12:00:00 GMT", seconds(60)},
      {"Tue, 29 Feb 2400 12:00:00 GMT", kDay},
      {"Sat, 01 Jan 10000 00:00:00 GMT", kDay},
      {"Fri, 31 Dec 99999 23:59:59 GMT", kDay},
      {"Fri, 31 Dec 9999999999999999999999999999999999999999 23:59:59 GMT", kDay},
      {"Tue, 29 Feb 10000 12:00:00 GMT", kDay},
      {"Wed, 29 Feb 10001 12:00:00 GMT", seconds(60)},
      {"Wed, 31 Feb 10000 12:00:00 GMT", seconds(60)},
      {"Sun, 13 Dec 999 12:00:30 GMT", seconds(60)},
      {"Sun, 13 Dec 2026 12:00:30", seconds(60)},
      {"Sun, 13 Dec 2026 12:00:30 UTC", seconds(60)},
      {"Sun, 13 Dez 2026 12:00:30 GMT", seconds(60)},
      {"Sun, 13 Dec 2026 12:0:30 GMT", seconds(60)},
      {"Sun, 13 Dec 2026 12:00:30:00 GMT", seconds(60)},
      {"Son, 13 Dec 2026 12:00:30 GMT", seconds(60)},
      {"Sun 13 Dec 2026 12:00:30 GMT", seconds(60)},
      {"Sun, 13 Dec +2026 12:00:30 GMT", seconds(60)},
  };
  for (const Case& c : cases) {
    platform::http::Response answer{429, "", {{"Retry-After", c.date}}};
    EXPECT_EQ(platform::rate_limit_pause(answer, kNow, kDay), c.pause) << c.date;
  }
}

// Events queued before the service asked for a pause are dropped by the sender, not sent;
// sending resumes when the pause is over.
TEST(CrashClient, QueuedEventsInAPauseAreDroppedAndSendingResumesAfterIt) {
  LoopbackReceiver receiver;
  receiver.answer_with("429 Too Many Requests", "Retry-After: 1\r\n");
  receiver.hold();
  auto client = start_client(receiver);
  ASSERT_NE(client->capture_message("in flight", platform::CrashLevel::Error), "");
  ASSERT_EQ(receiver.wait_for(1).size(), 1u);
  for (int i = 0; i < 3; ++i) ASSERT_NE(client->capture_message("queued", platform::CrashLevel::Error), "");
  receiver.release();
  ASSERT_TRUE(client->flush(std::chrono::seconds(10)));
  EXPECT_EQ(receiver.requests().size(), 1u);
  EXPECT_EQ(client->stats().rate_limited, 3u);

  receiver.answer_with("200 OK");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (client->capture_message("later", platform::CrashLevel::Error).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(client->flush(std::chrono::seconds(10)));
  EXPECT_EQ(receiver.requests().size(), 2u);
  EXPECT_EQ(client->stats().sent, 1u);
}

// "Retry-After" as an HTTP date less than a second away is a pause of a second, not none. The
// date is taken when the clock has just passed a whole second, so it lies between half a
// second and a second ahead.
TEST(CrashClient, ARetryDateLessThanASecondAwayPauses) {
  using namespace std::chrono;
  while (duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() % 1000 >= 500)
    std::this_thread::sleep_for(milliseconds(20));
  std::time_t next_second = system_clock::to_time_t(system_clock::now()) + 1;
  std::tm tm{};
  gmtime_r(&next_second, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);

  LoopbackReceiver receiver;
  receiver.answer_with("429 Too Many Requests", "Retry-After: " + std::string(date) + "\r\n");
  auto client = start_client(receiver);
  ASSERT_NE(client->capture_message("first", platform::CrashLevel::Error), "");
  ASSERT_TRUE(client->flush(seconds(10)));
  EXPECT_EQ(client->capture_message("within the pause", platform::CrashLevel::Error), "");
  ASSERT_TRUE(client->flush(seconds(10)));
  EXPECT_EQ(receiver.requests().size(), 1u);
  EXPECT_EQ(client->stats().rate_limited, 1u);
}

// A flood from several threads while the first request waits for a slow 429 whose rate-limit
// field cannot be read: the events queued behind it are dropped when the pause begins, not sent
// one slow request at a time, so a flush ends and every captured event is in exactly one count.
TEST(CrashClient, AFloodUnderA429EndsInExactlyOneCountEach) {
  LoopbackReceiver receiver(std::chrono::milliseconds(300));
  receiver.answer_with("429 Too Many Requests", "X-Sentry-Rate-Limits: \r\nRetry-After: 60\r\n");
  auto client = start_client(receiver);
  ASSERT_NE(client->capture_message("first", platform::CrashLevel::Error), "");
  ASSERT_EQ(receiver.wait_for(1).size(), 1u);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) client->capture_message("flood", platform::CrashLevel::Error);
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(client->flush(std::chrono::seconds(5)));
  auto stats = client->stats();
  EXPECT_EQ(stats.captured, 2001u);
  EXPECT_EQ(stats.filtered + stats.queue_full + stats.sent + stats.failed + stats.rate_limited, stats.captured);
  EXPECT_EQ(stats.rate_limited, 64u);  // the full queue behind the first request
  EXPECT_EQ(receiver.requests().size(), 1u);
}

// A fatal event always finds room: it replaces the newest ordinary event of a full queue and
// goes out next, ahead of the ordinary ones.
TEST(CrashClient, AFatalEventReplacesAnOrdinaryOneInAFullQueue) {
  LoopbackReceiver receiver;
  receiver.hold();
  auto client = start_client(receiver);  // 64 events
  ASSERT_NE(client->capture_message("in flight", platform::CrashLevel::Error), "");
  ASSERT_EQ(receiver.wait_for(1).size(), 1u);
  for (int i = 0; i < 64; ++i)
    ASSERT_NE(client->capture_message("ordinary " + std::to_string(i), platform::CrashLevel::Error), "");
  EXPECT_EQ(client->capture_message("one too many", platform::CrashLevel::Error), "");
  std::string fatal = client->capture_fatal(platform::PanicInfo{"src/x.cpp", 3, 9, "broken"});
  EXPECT_NE(fatal, "");
  EXPECT_EQ(client->stats().queue_full, 2u);  // the one too many, and the newest ordinary event

  receiver.release();
  ASSERT_TRUE(client->flush(std::chrono::seconds(10)));
  auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 65u);
  EXPECT_EQ(read_envelope(requests[1]).event["event_id"], fatal);
  EXPECT_EQ(read_envelope(requests[64]).event["message"]["formatted"], "ordinary 62");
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

// An envelope that the service redirects within its origin is sent once more, and only once:
// when the connection dies after the service has read the redirected envelope, it is lost
// (counted as failed), never sent a third time.
TEST(CrashClient, ARedirectedEnvelopeIsOneAttempt) {
  LoopbackAccountService service;
  const std::string path = "/api/42/envelope/", moved = "/moved/api/42/envelope/";
  for (int status : {307, 308}) {
    for (const char* mode : {"hang_up", "close"}) {
      service.reset();
      service.fault({{"path", path}, {"mode", "answer"}, {"status", status}, {"headers", {{"Location", moved}}}});
      service.fault({{"path", moved}, {"mode", mode}, {"after_work", true}});
      auto client = platform::CrashReportClient::start(
          {.dsn = "http://" + std::string(kKey) + "@127.0.0.1:" + std::to_string(service.http_port()) + "/42"});
      ASSERT_TRUE(client.ok());
      EXPECT_NE((*client)->capture_message("moved", platform::CrashLevel::Error), "");
      EXPECT_TRUE((*client)->flush(std::chrono::seconds(10)));
      std::string name = std::to_string(status) + " " + mode;
      EXPECT_EQ((*client)->stats().failed, 1u) << name;
      json log = service.requests();
      ASSERT_EQ(log.size(), 2u) << name << ": " << log.dump();
      EXPECT_EQ(log[1]["path"], moved) << name;
      EXPECT_EQ(log[1]["method"], "POST") << name;
      EXPECT_EQ(log[1]["body"], log[0]["body"]) << name;
    }
  }
}

}  // namespace
