#include "platform/crash_reports.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/http.h"
#include "platform/split.h"
#include "platform/url.h"

namespace platform {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kClientName = "kavra-crash-reports";
constexpr std::string_view kClientVersion = "1.0.0";

// ---- DSN ----

// Hosts as the URL rules write them, so that no spelling of another host passes for one of these.
bool is_loopback_host(std::string_view host) { return host == "127.0.0.1" || host == "[::1]" || host == "localhost"; }

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

Unexpected<Error> bad_dsn(std::string_view why) {
  return fail("invalid crash-report DSN: " + std::string(why));
}

// ---- events ----

std::string random_event_id() {
  // Event ids need to be unique, not secret: a per-thread generator seeded from the system.
  thread_local std::mt19937_64 generator = [] {
    std::uint64_t seed[2] = {};
    if (getrandom(seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) seed[0] = std::random_device{}();
    std::seed_seq seq{seed[0], seed[1]};
    return std::mt19937_64(seq);
  }();
  constexpr char kHex[] = "0123456789abcdef";
  std::string text(32, '0');
  for (int half = 0; half < 2; ++half) {
    std::uint64_t bits = generator();
    for (int i = 15; i >= 0; --i, bits >>= 4) text[static_cast<std::size_t>(half * 16 + i)] = kHex[bits & 15];
  }
  return text;
}

std::string host_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json sdk_info() { return {{"name", kClientName}, {"version", kClientVersion}}; }

const char* level_name(CrashLevel level) { return level == CrashLevel::Fatal ? "fatal" : "error"; }

// ---- rate limits ----

using Seconds = std::chrono::seconds;

// What the protocol takes when the service names no usable time.
constexpr Seconds kDefaultPause{60};

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Far more seconds than any pause is taken for, and still far from overflowing any clock.
constexpr std::int64_t kManySeconds = std::int64_t{1} << 40;

// A count of seconds, a fraction rounded up: a pause asked for is never taken as none. A count
// of any length is read; past kManySeconds it stays there, so a longer pause never reads shorter.
std::optional<Seconds> seconds_rounded_up(std::string_view text) {
  text = trim(text);
  auto dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  if (!all_digits(whole) || (!fraction.empty() && !all_digits(fraction))) return std::nullopt;
  std::int64_t count = 0;
  for (char c : whole) count = std::min(count * 10 + (c - '0'), kManySeconds);
  bool part_of_a_second = fraction.find_first_not_of('0') != std::string_view::npos;
  return Seconds(part_of_a_second ? count + 1 : count);
}

// ---- HTTP dates ----

constexpr std::string_view kDayNames[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::string_view kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Where `name` stands in `names`, counting from 1; 0 when it is not there.
template <std::size_t N>
unsigned position_in(const std::string_view (&names)[N], std::string_view name) {
  auto at = std::find(std::begin(names), std::end(names), name);
  return at == std::end(names) ? 0 : static_cast<unsigned>(at - std::begin(names) + 1);
}

// Two digits, "00" to `most`.
std::optional<unsigned> two_digits(std::string_view text, unsigned most) {
  if (text.size() != 2 || !all_digits(text)) return std::nullopt;
  unsigned value = static_cast<unsigned>((text[0] - '0') * 10 + (text[1] - '0'));
  return value <= most ? std::optional(value) : std::nullopt;
}

// A year of the Gregorian calendar. Its leap years repeat every 400 years, so the remainder
// tells them for a year of any length.
struct Year {
  std::int64_t value = 0;  // past kFarYear it stays there, which any clock of seconds holds
  unsigned in_cycle = 0;   // the year's remainder by 400
  static constexpr std::int64_t kFarYear = 1'000'000'000;

  bool leap() const { return in_cycle % 4 == 0 && (in_cycle % 100 != 0 || in_cycle == 0); }
};

// Four digits or more.
std::optional<Year> year_of(std::string_view text) {
  if (text.size() < 4 || !all_digits(text)) return std::nullopt;
  Year year;
  for (char c : text) {
    year.value = std::min(year.value * 10 + (c - '0'), Year::kFarYear);
    year.in_cycle = (year.in_cycle * 10 + static_cast<unsigned>(c - '0')) % 400;
  }
  return year;
}

unsigned days_in_month(const Year& year, unsigned month) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && year.leap() ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to a date of the Gregorian calendar (days_from_civil, after Howard Hinnant).
std::int64_t days_since_1970(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// Seconds since 1970 of an HTTP date, "Sun, 06 Nov 1994 08:49:37 GMT": a day that its month
// has (29 February only in a leap year), a time of 00:00:00 to 23:59:60 (a leap second). The day
// name is not checked against the date. The year has four digits or more: one too far to count
// counts as at most Year::kFarYear, still far past any pause. None for anything else.
std::optional<std::int64_t> http_date(std::string_view text) {
  if (text.size() < 5 || text.substr(3, 2) != ", " || !position_in(kDayNames, text.substr(0, 3))) return std::nullopt;
  auto parts = split(text.substr(5), ' ');
  if (parts.size() != 5 || parts[4] != "GMT") return std::nullopt;
  auto clock = split(parts[3], ':');
  if (clock.size() != 3) return std::nullopt;
  unsigned month = position_in(kMonthNames, parts[1]);
  auto year = year_of(parts[2]);
  auto day = two_digits(parts[0], 31);
  auto hour = two_digits(clock[0], 23), minute = two_digits(clock[1], 59), second = two_digits(clock[2], 60);
  if (!month || !year || !day || !hour || !minute || !second) return std::nullopt;
  if (*day == 0 || *day > days_in_month(*year, month)) return std::nullopt;
  return days_since_1970(year->value, month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

// ---- the answer's pause ----

// One "Retry-After": a number of seconds or an HTTP date; a date less than a second away is a
// second's pause. The date is compared with `now` in whole seconds of the calendar, which holds
// any year: a far date is a long pause, never a clock's overflow. None when it reads as neither.
std::optional<Seconds> retry_after(std::string_view field, std::chrono::system_clock::time_point now) {
  if (auto seconds = seconds_rounded_up(field)) return *seconds;
  auto until = http_date(trim(field));
  if (!until) return std::nullopt;
  const std::int64_t passed = std::chrono::floor<Seconds>(now.time_since_epoch()).count();
  return Seconds(std::clamp<std::int64_t>(*until - passed, 0, kManySeconds));
}

// A value of one field, so several "Retry-After" fields are not one list (an HTTP date holds a
// comma): the longest pause any of them names, so that no field of the answer is cut short.
// 60 s when none names a time.
Seconds retry_after(const std::vector<std::string_view>& fields, std::chrono::system_clock::time_point now) {
  std::optional<Seconds> longest;
  for (std::string_view field : fields)
    if (auto pause = retry_after(field, now)) longest = std::max(longest.value_or(Seconds(0)), *pause);
  return longest.value_or(kDefaultPause);
}

// Our events are of the categories "error" (with an exception) and "default" (a message); an
// entry without categories covers all.
bool covers_our_events(std::string_view categories) {
  if (trim(categories).empty()) return true;
  for (auto category : split(categories, ';'))
    if (trim(category) == "error" || trim(category) == "default") return true;
  return false;
}

// "X-Sentry-Rate-Limits": entries "seconds:categories:scope[:reason[:namespaces]]", comma
// separated, all its fields one list; the longest pause among the entries that cover our
// events. None when no entry can be read (an empty or garbled field): the field then says
// nothing, and a 429's Retry-After still holds.
std::optional<Seconds> pause_of_limits(std::string_view field) {
  std::optional<Seconds> longest;
  for (auto entry : split(field, ',')) {
    auto parts = split(trim(entry), ':');
    auto seconds = parts.size() < 2 ? std::nullopt : seconds_rounded_up(parts[0]);
    if (!seconds) continue;
    longest = std::max(longest.value_or(Seconds(0)), covers_our_events(parts[1]) ? *seconds : Seconds(0));
  }
  return longest;
}

}  // namespace

Duration rate_limit_pause(const http::Response& answer, std::chrono::system_clock::time_point now, Duration longest) {
  std::optional<Seconds> pause;
  if (auto limits = answer.list("X-Sentry-Rate-Limits")) pause = pause_of_limits(*limits);
  if (!pause && answer.status == 429) pause = retry_after(answer.fields("Retry-After"), now);
  Seconds asked = pause.value_or(Seconds(0));
  // Compared in whole seconds, which hold any pause read; only a shorter one becomes a Duration.
  if (asked >= std::chrono::ceil<Seconds>(longest)) return longest;
  return std::min<Duration>(asked, longest);
}

// ---- the client's state and its sending thread ----

struct CrashReportClient::State {
  explicit State(http::Client c) : http(std::move(c)) {}
  http::Client http;  // its own transfer thread; ours only waits for the answers
  CrashClientOptions options;
  Dsn dsn;
  std::string url;
  std::string server_name = host_name();

  mutable std::mutex scope_mutex;
  std::shared_ptr<const CrashTags> tags = std::make_shared<const CrashTags>();

  std::mutex mutex;
  std::condition_variable work;  // an event was queued, or the client stops
  std::condition_variable idle;  // the queue ran empty and nothing is being sent
  std::deque<CrashEvent> queue;  // fatal events first
  std::atomic<bool> full{false};  // the queue is at its limit; kept in step under the lock
  bool busy = false;
  bool stopping = false;
  // The service's rate limit; read without the lock by captures.
  std::atomic<std::chrono::steady_clock::time_point> paused_until{};

  std::atomic<std::uint64_t> captured{0}, filtered{0}, queue_full{0}, sent{0}, failed{0}, rate_limited{0};
  std::thread sender;
  std::once_flag closed;
};

namespace {

using State = CrashReportClient::State;

Json event_json(const State& s, const CrashEvent& e) {
  Json event = {{"event_id", e.event_id},
                {"timestamp", rfc3339(e.timestamp)},
                {"platform", "native"},
                {"level", level_name(e.level)},
                {"message", {{"formatted", e.message}}},
                {"release", s.options.release},
                {"environment", s.options.environment}};
  if (!e.server_name.empty()) event["server_name"] = e.server_name;
  Json tags = Json::object();
  if (e.tags)
    for (const auto& [key, value] : *e.tags) tags[key] = value;
  event["tags"] = std::move(tags);
  if (e.fatal_error) {
    Json mechanism = {{"type", "panic"}, {"handled", false}};
    event["exception"] = {{"values", Json::array({{{"type", "panic"}, {"value", e.message}, {"mechanism", mechanism}}})}};
  }
  event["sdk"] = sdk_info();
  return event;
}

// Header line, item header line, payload line.
std::string envelope_body(const State& s, const CrashEvent& e) {
  std::string payload = dump(event_json(s, e));
  Json header = {{"event_id", e.event_id},
                 {"dsn", s.dsn.text},
                 {"sent_at", rfc3339(std::chrono::system_clock::now())},
                 {"sdk", sdk_info()}};
  Json item = {{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
  return dump(header) + "\n" + dump(item) + "\n" + payload + "\n";
}

std::vector<std::pair<std::string, std::string>> request_headers(const State& s) {
  return {{"Content-Type", "application/x-sentry-envelope"},
          {"X-Sentry-Auth", "Sentry sentry_version=7, sentry_client=" + std::string(kClientName) + "/" +
                                std::string(kClientVersion) + ", sentry_key=" + s.dsn.public_key}};
}

// The service answers with a short JSON object; nothing longer is read.
constexpr std::uint64_t kMaxAnswerBytes = 64 * 1024;

// Posts one envelope; true when the service took it. Takes in the pause the answer asks for.
bool post(State& s, std::string body) {
  auto answer = s.http.send({.method = "POST",
                             .url = s.url,
                             .headers = request_headers(s),
                             .body = std::move(body),
                             .max_body_bytes = kMaxAnswerBytes});
  if (!answer) return false;
  if (Duration pause = rate_limit_pause(*answer, std::chrono::system_clock::now(), s.options.longest_pause);
      pause > Duration::zero()) {
    std::lock_guard lock(s.mutex);
    s.paused_until = std::max(s.paused_until.load(), std::chrono::steady_clock::now() + pause);
  }
  return answer->status >= 200 && answer->status < 300;
}

bool paused(const State& s) {
  auto until = s.paused_until.load(std::memory_order_relaxed);
  return until != std::chrono::steady_clock::time_point{} && std::chrono::steady_clock::now() < until;
}

void note_size_locked(State& s) { s.full.store(s.queue.size() >= s.options.queue_limit, std::memory_order_relaxed); }

// True when an ordinary event would be dropped anyway (a full queue); it is counted as it would be.
bool drop_early(State& s) {
  if (!s.full.load(std::memory_order_relaxed)) return false;
  ++s.captured;
  ++(paused(s) ? s.rate_limited : s.queue_full);
  return true;
}

bool is_fatal(const CrashEvent& e) { return e.level == CrashLevel::Fatal; }

// A full queue makes room for a fatal event by dropping its newest ordinary event.
bool make_room_for_fatal(State& s) {
  auto newest_ordinary = std::find_if(s.queue.rbegin(), s.queue.rend(), [](const auto& e) { return !is_fatal(e); });
  if (newest_ordinary == s.queue.rend()) return false;
  s.queue.erase(std::next(newest_ordinary).base());
  ++s.queue_full;
  note_size_locked(s);
  return true;
}

// Queues `event` (under the lock); false when it is dropped.
bool enqueue_locked(State& s, CrashEvent event) {
  if (s.stopping) {
    ++s.failed;  // closed: nothing sends it any more
    return false;
  }
  if (paused(s)) {
    ++s.rate_limited;
    return false;
  }
  bool fatal = is_fatal(event);
  if (s.queue.size() >= s.options.queue_limit && !(fatal && make_room_for_fatal(s))) {
    ++s.queue_full;
    return false;
  }
  auto place = fatal ? std::find_if(s.queue.begin(), s.queue.end(), [](const auto& e) { return !is_fatal(e); })
                     : s.queue.end();
  s.queue.insert(place, std::move(event));
  note_size_locked(s);
  return true;
}

std::optional<CrashEvent> next_event(State& s) {
  std::unique_lock lock(s.mutex);
  s.busy = false;
  if (s.queue.empty()) s.idle.notify_all();
  s.work.wait(lock, [&] { return !s.queue.empty() || s.stopping; });
  if (s.stopping) return std::nullopt;
  CrashEvent event = std::move(s.queue.front());
  s.queue.pop_front();
  note_size_locked(s);
  s.busy = true;
  return event;
}

void send_loop(State& s) {
  while (auto event = next_event(s)) {
    if (paused(s)) {
      ++s.rate_limited;  // queued before the service asked for the pause
      continue;
    }
    bool ok = post(s, envelope_body(s, *event));
    ++(ok ? s.sent : s.failed);
  }
}

// Ends sending for good; see CrashReportClient::close.
void close_sending(State& s) {
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
  }
  s.work.notify_all();
  s.http.shutdown();  // a post in flight fails at once
  if (s.sender.joinable()) s.sender.join();
  {
    std::lock_guard lock(s.mutex);
    s.failed += s.queue.size();
    s.queue.clear();
    s.busy = false;
    note_size_locked(s);
  }
  s.idle.notify_all();
}

}  // namespace

// ---- DSN ----

std::string Dsn::envelope_url() const {
  return scheme + "://" + host + path_prefix + "/api/" + project_id + "/envelope/";
}

// Read by the program's one URL reader, so that the host checked is the host the envelopes go to.
Result<Dsn> parse_dsn(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return bad_dsn(url.error().message);
  if (url->scheme != "https" && url->scheme != "http") return bad_dsn("reports go over https only");
  if (url->query || url->fragment) return bad_dsn("unexpected characters");
  if (url->username.empty()) return bad_dsn("no public key");
  std::string_view path = url->path;
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  auto last = path.rfind('/');
  Dsn dsn;
  dsn.scheme = url->scheme;
  dsn.public_key = url->username;
  dsn.host = url->port ? url->host + ":" + std::to_string(*url->port) : url->host;
  dsn.project_id = std::string(path.substr(last + 1));
  dsn.path_prefix = std::string(path.substr(0, last));
  if (!all_digits(dsn.project_id)) return bad_dsn("the project id is not a number");
  bool secure = dsn.scheme == "https" || is_loopback_host(url->host);
  if (!secure) return bad_dsn("reports go over https only");
  // Rebuilt without any secret key, since the text travels in every envelope.
  dsn.text = dsn.scheme + "://" + dsn.public_key + "@" + dsn.host + dsn.path_prefix + "/" + dsn.project_id;
  return dsn;
}

// ---- the client ----

Result<std::shared_ptr<CrashReportClient>> CrashReportClient::start(CrashClientOptions options) {
  Dsn dsn = TRY(parse_dsn(options.dsn));
  auto http = TRY(http::Client::create(
      {.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(options.request_timeout),
       .user_agent = std::string(kClientName) + "/" + std::string(kClientVersion)}));
  auto state = std::make_unique<State>(std::move(http));
  state->url = options.endpoint.empty() ? dsn.envelope_url() : options.endpoint;
  state->dsn = std::move(dsn);
  state->options = std::move(options);
  State& s = *state;
  s.sender = std::thread([&s] { send_loop(s); });
  return std::make_shared<CrashReportClient>(std::move(state));
}

CrashReportClient::CrashReportClient(std::unique_ptr<State> state) : state_(std::move(state)) {}

CrashReportClient::~CrashReportClient() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->work.notify_all();
  if (state_->sender.joinable()) state_->sender.join();
}

void CrashReportClient::close() {
  State& s = *state_;
  std::call_once(s.closed, [&s] { close_sending(s); });
}

void CrashReportClient::set_tag(std::string key, std::string value) {
  std::lock_guard lock(state_->scope_mutex);
  auto tags = std::make_shared<CrashTags>(*state_->tags);
  auto same_key = [&](const auto& tag) { return tag.first == key; };
  if (auto it = std::find_if(tags->begin(), tags->end(), same_key); it != tags->end())
    it->second = std::move(value);
  else
    tags->emplace_back(std::move(key), std::move(value));
  state_->tags = std::move(tags);
}

CrashTags CrashReportClient::tags() const {
  std::lock_guard lock(state_->scope_mutex);
  return *state_->tags;
}

std::string CrashReportClient::capture_message(std::string_view message, CrashLevel level) {
  if (level != CrashLevel::Fatal && drop_early(*state_)) return {};
  CrashEvent event;
  event.level = level;
  event.message = std::string(message);
  return capture(std::move(event));
}

std::string CrashReportClient::capture_fatal(const PanicInfo& info) {
  CrashEvent event;
  event.level = CrashLevel::Fatal;
  event.message = describe_panic(info);
  event.fatal_error = true;
  return capture(std::move(event));
}

std::string CrashReportClient::capture(CrashEvent event) {
  State& s = *state_;
  event.event_id = random_event_id();
  event.timestamp = std::chrono::system_clock::now();
  event.server_name = s.server_name;
  {
    std::lock_guard lock(s.scope_mutex);
    event.tags = s.tags;
  }
  ++s.captured;
  if (s.options.before_send) {
    auto kept = s.options.before_send(std::move(event));
    if (!kept) {
      ++s.filtered;
      return {};
    }
    event = std::move(*kept);
  }
  std::string id = event.event_id;
  {
    std::lock_guard lock(s.mutex);
    if (!enqueue_locked(s, std::move(event))) return {};
  }
  s.work.notify_one();
  return id;
}

bool CrashReportClient::flush(Duration limit) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  return s.idle.wait_for(lock, limit, [&] { return s.queue.empty() && !s.busy; });
}

CrashClientStats CrashReportClient::stats() const {
  const State& s = *state_;
  return {s.captured.load(), s.filtered.load(), s.queue_full.load(), s.sent.load(), s.failed.load(),
          s.rate_limited.load()};
}

const Dsn& CrashReportClient::dsn() const { return state_->dsn; }

PanicHook capture_fatal_errors(std::shared_ptr<CrashReportClient> client, std::shared_ptr<const PanicHook> previous,
                               Duration flush_limit) {
  return [client = std::move(client), previous = std::move(previous), flush_limit](const PanicInfo& info) {
    client->capture_fatal(info);
    client->flush(flush_limit);
    (*previous)(info);
  };
}

}  // namespace platform
