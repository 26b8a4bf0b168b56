// A crash-report client that speaks the Sentry protocol.
//
// The client sends events to the project that its DSN names
// ("https://PUBLIC_KEY@HOST/PROJECT_ID"), as envelopes posted to the project's envelope
// address (over platform/http.h), from one sending thread of its own. Capturing never waits
// for the network: the before-send filter runs on the capturing thread, the event is queued,
// and a full queue drops the event. A fatal event always finds room: it replaces the newest
// ordinary event of a full queue, and goes out before the ordinary ones, since the process is
// about to end. A request that fails loses its event; the caller is never told.
//
// The service's rate limits are honoured as the protocol asks: an answer's
// "X-Sentry-Rate-Limits" (its fields all one list), or else (also when no entry of that list can
// be read) a 429 answer's "Retry-After" (the longest of its fields; 60 s when none names a time,
// a date that is no real date of the calendar included), stops all sending for that time, a part
// of a second counting as a whole one, and a longer time than `longest_pause` (a day) as that
// one, however large the number or far the date the service names. The events queued when the
// pause begins and those that fall in it are dropped and counted: every event captured ends in
// exactly one count of `stats()` once the queue has drained.
//
//   auto client = TRY(platform::CrashReportClient::start({.dsn = dsn, .release = "app@1.0",
//                                                         .environment = "production"}));
//   client->set_tag("os", "macos");
//   client->capture_message("something failed", platform::CrashLevel::Error);
//   client->flush(std::chrono::seconds(2));   // before the process ends
//
// `capture_fatal_errors` makes a fatal-error hook (platform/panic.h) that captures each fatal
// error as a fatal event before handing it on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http.h"
#include "platform/panic.h"
#include "platform/result.h"
#include "platform/worker_pool.h"

namespace platform {

// The parts of a DSN the client uses. A secret key, when present, is never used or sent.
struct Dsn {
  std::string text;  // the DSN as given
  std::string scheme;
  std::string public_key;
  std::string host;         // with ":port" when the DSN names one
  std::string path_prefix;  // "" or "/prefix" before the project id
  std::string project_id;

  std::string envelope_url() const;
};

// Read by the URL rules of platform/url.h (user info to the last "@", the host before the
// port). Accepts https, and plain http only for a loopback host (127.0.0.1, [::1], localhost,
// in any spelling those rules read as one of them), so reports never cross a network in the clear.
Result<Dsn> parse_dsn(std::string_view text);

enum class CrashLevel { Error, Fatal };

using CrashTags = std::vector<std::pair<std::string, std::string>>;

struct CrashEvent {
  std::string event_id;  // 32 lower-case hex digits
  std::chrono::system_clock::time_point timestamp;
  CrashLevel level = CrashLevel::Error;
  std::string message;
  bool fatal_error = false;  // from the fatal-error hook: also sent as an unhandled exception
  std::string server_name;   // the computer's host name, filled in at capture
  std::shared_ptr<const CrashTags> tags;  // the scope's tags at capture, in the order set
};

// Sees every event the client would queue, on the capturing thread; no value drops the event.
using BeforeSend = std::function<std::optional<CrashEvent>(CrashEvent)>;

struct CrashClientOptions {
  std::string dsn;
  std::string release;
  std::string environment;
  BeforeSend before_send;
  std::size_t queue_limit = 64;
  Duration request_timeout = std::chrono::seconds(30);
  // Empty: the DSN's envelope address. Tests point it at a loopback receiver.
  std::string endpoint;
  // The longest pause a rate limit of the service is taken for, so that one odd answer cannot
  // silence a long run.
  Duration longest_pause = std::chrono::hours(24);
};

struct CrashClientStats {
  std::uint64_t captured = 0;   // offered to the before-send filter
  std::uint64_t filtered = 0;   // dropped by the filter
  std::uint64_t queue_full = 0; // dropped because the queue was full
  std::uint64_t sent = 0;       // answered with a 2xx status
  std::uint64_t failed = 0;     // lost to a transport failure or another status
  std::uint64_t rate_limited = 0;  // dropped while the service asked for a pause
};

class CrashReportClient {
 public:
  // Fails only on a DSN it cannot use ("invalid crash-report DSN: ...").
  static Result<std::shared_ptr<CrashReportClient>> start(CrashClientOptions options);
  ~CrashReportClient();  // stops the sending thread after the request in flight; drops the queue
  CrashReportClient(const CrashReportClient&) = delete;
  CrashReportClient& operator=(const CrashReportClient&) = delete;

  // The scope's tags: a tag set again keeps its place and takes the new value.
  void set_tag(std::string key, std::string value);
  CrashTags tags() const;

  // Each answers the event id, or the empty text when the event was dropped. An ordinary event
  // that a full queue would drop is counted and let go before it is built (before_send never
  // sees it): a burst of errors costs its callers next to nothing.
  std::string capture_message(std::string_view message, CrashLevel level);
  std::string capture_fatal(const PanicInfo& info);

  // Waits until every queued event has been handed over, at most `limit`; true when it was.
  bool flush(Duration limit);

  // Ends sending for good, as the process is about to end: the request in flight is cut short,
  // the queue is dropped, and the sending thread and the HTTP client's thread have ended, their
  // connections closed, when this returns, so nothing sends while the process's exit cleans up.
  // The events dropped, and every event captured later, count as failed. Safe to call twice.
  void close();

  CrashClientStats stats() const;
  const Dsn& dsn() const;

  struct State;  // the queue and the sending thread
  explicit CrashReportClient(std::unique_ptr<State> state);

 private:
  std::string capture(CrashEvent event);
  std::unique_ptr<State> state_;
};

// How long the service's `answer` asks the client to send nothing (zero: no pause), as the
// protocol reads its rate limits (see above), at `now` (for a "Retry-After" date); at most `longest`.
Duration rate_limit_pause(const http::Response& answer, std::chrono::system_clock::time_point now,
                          Duration longest);

// A fatal-error hook: captures the failure as a fatal event, gives the client up to
// `flush_limit` to send it, then runs `previous`.
PanicHook capture_fatal_errors(std::shared_ptr<CrashReportClient> client,
                               std::shared_ptr<const PanicHook> previous,
                               Duration flush_limit = std::chrono::seconds(2));

}  // namespace platform
