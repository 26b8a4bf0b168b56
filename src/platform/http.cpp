#include "platform/http.h"

#include "platform/panic.h"
#include "platform/percent_decoding.h"
#include "platform/url.h"
#include "platform/url_host.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform::http {

namespace {

void init_curl_once() {
  // Selects the TLS back end for the whole process; a failure shows up when the multi handle
  // cannot be made.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

bool same_letters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

std::optional<std::string_view> field_of(const std::vector<std::pair<std::string, std::string>>& fields,
                                         std::string_view name) {
  for (const auto& [key, value] : fields)
    if (same_letters(key, name)) return std::string_view(value);
  return std::nullopt;
}

using Address = std::unique_ptr<CURLU, UrlDeleter>;

constexpr int kMaxRedirects = 10;

using Kind = Failure::Kind;

// `text` read by libcurl's rules, without guessing a scheme, and sent as it is written. libcurl
// refuses controls and spaces in an address; its own encoding (CURLU_URLENCODE) would send a
// query's space as "+" where browsers send "%20", so an address that needs encoding is encoded
// by the program's rules before libcurl sees it (a redirect's, in `resolve_location`).
Address parse_address(const std::string& text) {
  Address u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return nullptr;
  return u;
}

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, which, &raw, flags) != CURLUE_OK || !raw) return std::nullopt;
  std::unique_ptr<char, CurlFree> owned(raw);
  return std::string(raw);
}

// Where a request goes: scheme, host and port (the scheme's default when the address names none).
struct Origin {
  std::string scheme;
  std::string host;
  unsigned port = 0;
  bool operator==(const Origin&) const = default;
};

// By libcurl's rules, its host text read by the program's, so that the two compare.
std::optional<Origin> curl_origin(CURLU* u) {
  auto scheme = part(u, CURLUPART_SCHEME);
  auto host = part(u, CURLUPART_HOST);
  auto port = part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  auto web_host = platform::parse_web_host(*host);
  if (!web_host) return std::nullopt;
  for (char& c : *scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto number = static_cast<unsigned>(std::strtoul(port->c_str(), nullptr, 10));
  return Origin{std::move(*scheme), std::move(web_host).value(), number};
}

// The user name and password in an address, percent-decoded: libcurl sends them as credentials.
struct Credentials {
  std::string user;
  std::string password;
  bool operator==(const Credentials&) const = default;
};

Credentials curl_credentials(CURLU* u) {
  return {platform::percent_decode(part(u, CURLUPART_USER).value_or("")),
          platform::percent_decode(part(u, CURLUPART_PASSWORD).value_or(""))};
}

// The address of one request on the wire.
struct Target {
  std::string text;
  Address address;  // libcurl's handle of `text`, holding the host as the program's rules wrote it
  platform::Url url;  // `text` as the program's rules read it: the base of a redirect's Location
  Origin origin;
  Credentials credentials;
};

Target target_of(std::string text, platform::Url url) {
  // The port first: the scheme's default depends on the scheme.
  const unsigned port = url.port_or_default().value_or(0);
  Origin origin{url.scheme, url.host, port};
  Credentials credentials{platform::percent_decode(url.username), platform::percent_decode(url.password)};
  return Target{std::move(text), nullptr, std::move(url), std::move(origin), std::move(credentials)};
}

// `text` as the program's own rules read it; libcurl has not read it yet.
Result<Target, Failure> read_address(std::string text) {
  auto url = platform::parse_url(text);
  if (!url) return fail(Failure{Kind::Address, "not an address (" + url.error().message + "): " + text});
  return target_of(std::move(text), std::move(url).value());
}

// `target` as libcurl will use it: only when libcurl reads the same scheme, host, port, user
// name and password in its text as the program's rules do.
Result<Target, Failure> read_by_libcurl(Target target, bool https_only) {
  const Origin& origin = target.origin;
  if (origin.scheme != "https" && (origin.scheme != "http" || https_only))
    return fail(Failure{Kind::Scheme, "not an allowed scheme: " + target.text});
  target.address = parse_address(target.text);
  CURLU* u = target.address.get();
  // The host may be written percent-encoded, in Unicode or as an IPv4 address in another base:
  // libcurl connects to the host the program's rules made of it, not to its own reading.
  if (!u || curl_origin(u) != origin || curl_credentials(u) != target.credentials ||
      curl_url_set(u, CURLUPART_HOST, origin.host.c_str(), 0) != CURLUE_OK)
    return fail(Failure{Kind::Address, "an address read two ways: " + target.text});
  return target;
}

Result<Target, Failure> first_target(const Request& r) {
  Target target = TRY(read_address(r.url));
  return read_by_libcurl(std::move(target), r.https_only);
}

bool safe_to_repeat(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// A body or credentials must not be carried to another origin by a redirect.
bool bound_to_origin(const Request& r) {
  if (r.body || !safe_to_repeat(r)) return true;
  return std::any_of(r.headers.begin(), r.headers.end(), [](const auto& h) {
    return same_letters(h.first, "Authorization") || same_letters(h.first, "Cookie") ||
           same_letters(h.first, "Proxy-Authorization");
  });
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The request a redirect with `status` makes of `r`, by browsers' rules.
void redirect_request(Request& r, unsigned status) {
  bool to_get = (status == 303 && !safe_to_repeat(r)) || ((status == 301 || status == 302) && r.method == "POST");
  if (!to_get) return;
  r.method = "GET";
  r.body.reset();
  std::erase_if(r.headers, [](const auto& h) {
    return same_letters(h.first, "Content-Type") || same_letters(h.first, "Content-Encoding") ||
           same_letters(h.first, "Content-Language") || same_letters(h.first, "Content-Location") ||
           same_letters(h.first, "Content-Length");
  });
}

// What a redirect's Location names, resolved by the program's own rules against the address it
// came from, as browsers resolve it. libcurl never reads the Location itself, only the address
// it resolves to, written out again: percent-encoded as browsers send it, so a control, a space
// or a byte past ASCII in the Location's path, query or fragment goes out as "%XX".
Result<Target, Failure> resolve_location(const Target& from, const std::string& location) {
  auto url = platform::parse_url(location, from.url);
  if (!url) return fail(Failure{Kind::Address, "a redirect that does not parse (" + url.error().message + "): " + location});
  std::string text = url->serialized();
  return target_of(std::move(text), std::move(url).value());
}

// One request on the wire: the first of a call, or one that a redirect made.
struct Hop {
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  Target target;
  std::string body;
  unsigned status = 0;        // of the header block being read
  bool headers_done = false;  // the final answer's headers are complete: the body phase began
  std::vector<std::pair<std::string, std::string>> fields;  // of the header block being read
  // Where the answer's redirect leads: the call goes on there once this request has ended,
  // without reading the redirect's body.
  std::optional<Target> next;
  std::optional<Failure> failure;  // the call ends with this, whatever libcurl tells
  bool too_large = false;
  bool not_stored = false;  // a header or a piece of the body could not be stored
  char error[CURL_ERROR_SIZE] = {};
};

// One call in flight.
struct Transfer {
  Request request;  // as the current hop sends it: a redirect may change its method and body
  Client::Done done;
  std::chrono::steady_clock::time_point deadline;
  std::optional<Origin> bound;  // the first request's origin, when redirects must stay within it
  int redirects = 0;
  Hop hop;
};

// Where the redirect answer of the current hop leads: the next hop's address, or none when the
// redirect is the answer: when it would carry a body or credentials off their origin, or lead
// from https down to plain http (a request for https only fails there as of a refused scheme).
Result<std::optional<Target>, Failure> next_target(const Transfer& t, std::string_view location) {
  if (t.redirects == kMaxRedirects)
    return fail(Failure{Kind::Other, "more than " + std::to_string(kMaxRedirects) + " redirects"});
  Target next = TRY(resolve_location(t.hop.target, std::string(location)));
  const bool to_plain_http = t.hop.target.origin.scheme == "https" && next.origin.scheme == "http";
  if ((t.bound && next.origin != *t.bound) || (to_plain_http && !t.request.https_only)) return std::optional<Target>();
  Target checked = TRY(read_by_libcurl(std::move(next), t.request.https_only));
  return std::optional<Target>(std::move(checked));
}

// The body length the answer announces, when it announces one that is read as such.
std::optional<std::uint64_t> announced_length(const Hop& hop) {
  if (field_of(hop.fields, "Transfer-Encoding")) return std::nullopt;
  auto field = field_of(hop.fields, "Content-Length");
  if (!field || field->empty() || field->find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t length = 0;
  for (char c : *field) {
    if (length > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::numeric_limits<std::uint64_t>::max();
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return length;
}

// At the end of an answer's header block: whether to read on. A redirect that is followed, or
// that fails, ends this request before its body; one that is not followed is the answer, body
// and all. An answer read into memory that announces more than may be read fails at once.
bool read_on_after_headers(Transfer& t) {
  Hop& hop = t.hop;
  auto location = field_of(hop.fields, "Location");
  if (is_redirect(hop.status) && location && !location->empty()) {
    auto next = next_target(t, *location);
    if (!next) {
      hop.failure = std::move(next).error();
      return false;
    }
    if (*next) {
      hop.next = std::move(*next);
      return false;
    }
  }
  if (hop.status < 200) return true;  // an interim answer: the final one follows
  hop.headers_done = true;
  const Request& r = t.request;
  bool bodyless = r.method == "HEAD" || hop.status == 204 || hop.status == 304;
  auto announced = announced_length(hop);
  if (!bodyless && !r.body_sink && r.max_body_bytes && announced && *announced > *r.max_body_bytes) {
    hop.too_large = true;
    return false;
  }
  return true;
}

bool over_limit(const Transfer& t, std::size_t more) {
  return t.request.max_body_bytes && t.hop.body.size() + more > *t.request.max_body_bytes;
}

// Runs the body of a libcurl callback. No exception may unwind through libcurl's own frames: one
// (a failed allocation while storing a header or a piece of the body, or one thrown by the
// request's own callbacks) ends the transfer as a failure instead.
template <class Step>
size_t guarded(Transfer& t, Step step) noexcept {
  try {
    return step();
  } catch (...) {
    t.hop.not_stored = true;
    return 0;  // ends the transfer
  }
}

size_t store_body(Transfer* t, char* data, size_t size, size_t count) {
  Hop& hop = t->hop;
  const bool success = hop.status >= 200 && hop.status < 300;
  if (!t->request.body_sink) {
    if (over_limit(*t, size * count)) {
      hop.too_large = true;
      return 0;  // ends the transfer
    }
    hop.body.append(data, size * count);
  } else if (success && !t->request.body_sink(std::string_view(data, size * count))) {
    return 0;  // ends the transfer
  }
  if (t->request.on_body_chunk && success) {
    curl_off_t total = -1;
    curl_easy_getinfo(hop.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    std::optional<std::uint64_t> announced;
    if (total >= 0) announced = static_cast<std::uint64_t>(total);
    t->request.on_body_chunk(size * count, announced);
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return guarded(*t, [&] { return store_body(t, data, size, count); });
}

// Tracks where the exchange stands, so a failure can be told apart as one of the body.
size_t store_header(Transfer* t, char* data, size_t size, size_t count) {
  Hop& hop = t->hop;
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a 1xx): what came before is not its body.
    hop.headers_done = false;
    hop.body.clear();
    hop.fields.clear();
    std::size_t space = line.find(' ');
    hop.status = space == std::string_view::npos ? 0 : static_cast<unsigned>(std::atoi(line.data() + space + 1));
  } else if (line == "\r\n" || line == "\n") {
    if (!read_on_after_headers(*t)) return 0;  // ends this request
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    hop.fields.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
  }
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return guarded(*t, [&] { return store_header(t, data, size, count); });
}

Failure classify(const Hop& hop, CURLcode code) {
  Failure f;
  if (hop.failure) return *hop.failure;
  if (hop.not_stored) f.description = "the answer could not be stored";
  else f.description = hop.error[0] != '\0' ? hop.error : curl_easy_strerror(code);
  if (code == CURLE_OPERATION_TIMEDOUT) f.kind = Failure::Kind::Timeout;
  else if (hop.too_large || code == CURLE_FILESIZE_EXCEEDED) f.kind = Failure::Kind::TooLarge;
  else if (hop.headers_done) f.kind = Failure::Kind::Body;
  else f.kind = Failure::Kind::Other;
  f.connect = code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY ||
              code == CURLE_COULDNT_CONNECT || code == CURLE_SSL_CONNECT_ERROR ||
              code == CURLE_PEER_FAILED_VERIFICATION;
  return f;
}

template <class V>
bool set(CURL* e, CURLoption option, V value) {
  return curl_easy_setopt(e, option, value) == CURLE_OK;
}

}  // namespace

class Client::Engine {
 public:
  explicit Engine(ClientOptions options) : options_(std::move(options)) {}

  ~Engine() { stop(); }

  // Ends every call in flight and the transfer thread, and closes the kept connections, on the
  // calling thread; later calls fail at once. Only the first call does anything.
  void stop() {
    std::lock_guard stop_lock(stop_mutex_);
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      if (multi_) curl_multi_wakeup(multi_);
    }
    if (thread_.joinable()) {
      // The transfer thread cannot wait for itself to end.
      if (thread_.get_id() == std::this_thread::get_id()) platform::fatal("an HTTP client was stopped inside its own callback");
      thread_.join();
    }
    if (multi_) curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }

  Result<void> start() {
    init_curl_once();
    multi_ = curl_multi_init();
    if (!multi_) return fail("libcurl could not be set up");
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return fail(std::string("cannot start the transfer thread: ") + e.what());
    }
    return {};
  }

  void submit(Request request, Done done) {
    auto t = std::make_unique<Transfer>();
    t->request = std::move(request);
    t->done = std::move(done);
    {
      // Woken under the lock: once stopping, the multi handle may be gone.
      std::lock_guard lock(mutex_);
      if (!stopping_) {
        incoming_.push_back(std::move(t));
        t = nullptr;
        curl_multi_wakeup(multi_);
      }
    }
    if (t) t->done(fail(Failure{Failure::Kind::Other, "the HTTP client was shut down"}));
  }

 private:
  bool configure(Transfer& t, std::chrono::milliseconds left) {
    Hop& hop = t.hop;
    CURL* e = hop.easy.get();
    const Request& r = t.request;
    for (const auto& [name, value] : r.headers) {
      curl_slist* next = curl_slist_append(hop.headers.get(), (name + ": " + value).c_str());
      if (!next) return false;
      hop.headers.release();
      hop.headers.reset(next);
    }
    // No "Expect: 100-continue" round trip before a body.
    if (curl_slist* next = curl_slist_append(hop.headers.get(), "Expect:")) {
      hop.headers.release();
      hop.headers.reset(next);
    }
    const char* protocols = r.https_only ? "https" : "http,https";
    bool ok = set(e, CURLOPT_CURLU, hop.target.address.get()) && set(e, CURLOPT_NOSIGNAL, 1L) &&
              set(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count())) &&
              set(e, CURLOPT_USERAGENT, options_.user_agent.c_str()) &&
              set(e, CURLOPT_PROTOCOLS_STR, protocols) && set(e, CURLOPT_FOLLOWLOCATION, 0L) &&
              set(e, CURLOPT_HTTPHEADER, hop.headers.get()) && set(e, CURLOPT_WRITEFUNCTION, on_body) &&
              set(e, CURLOPT_WRITEDATA, &t) && set(e, CURLOPT_HEADERFUNCTION, on_header) &&
              set(e, CURLOPT_HEADERDATA, &t) && set(e, CURLOPT_ERRORBUFFER, hop.error) &&
              set(e, CURLOPT_PRIVATE, &t);
    if (ok && options_.ca_file) ok = set(e, CURLOPT_CAINFO, options_.ca_file->c_str());
    if (ok && !safe_to_repeat(r)) ok = set(e, CURLOPT_FRESH_CONNECT, 1L);
    if (ok && r.body) {
      ok = set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size())) &&
           set(e, CURLOPT_POSTFIELDS, r.body->data());
    }
    if (ok && r.method != (r.body ? "POST" : "GET")) ok = set(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    return ok;
  }

  void begin(std::unique_ptr<Transfer> t) {
    t->deadline = std::chrono::steady_clock::now() + options_.timeout;
    auto target = first_target(t->request);
    if (!target) return t->done(fail(std::move(target).error()));
    if (bound_to_origin(t->request)) t->bound = target->origin;
    send_hop(std::move(t), std::move(target).value());
  }

  // Starts the call's next request; the time left of the call's limit is its limit.
  void send_hop(std::unique_ptr<Transfer> t, Target target) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(t->deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return t->done(fail(Failure{Failure::Kind::Timeout, "the time limit ran out"}));
    t->request.url = target.text;
    t->hop = Hop{};
    t->hop.target = std::move(target);
    t->hop.easy.reset(curl_easy_init());
    if (!t->hop.easy || !configure(*t, left) || curl_multi_add_handle(multi_, t->hop.easy.get()) != CURLM_OK) {
      return t->done(fail(Failure{Failure::Kind::Other, "the request could not be built"}));
    }
    active_.push_back(std::move(t));
  }

  void follow(std::unique_ptr<Transfer> t) {
    Target next = std::move(*t->hop.next);
    ++t->redirects;
    redirect_request(t->request, t->hop.status);
    send_hop(std::move(t), std::move(next));
  }

  void finish(CURL* easy, CURLcode code) {
    curl_multi_remove_handle(multi_, easy);
    auto it = std::find_if(active_.begin(), active_.end(), [&](const auto& t) { return t->hop.easy.get() == easy; });
    if (it == active_.end()) return;
    std::unique_ptr<Transfer> t = std::move(*it);
    active_.erase(it);
    if (t->hop.next) return follow(std::move(t));
    if (code != CURLE_OK || t->hop.failure) return t->done(fail(classify(t->hop, code)));
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    t->done(Response{static_cast<unsigned>(status), std::move(t->hop.body), std::move(t->hop.fields)});
  }

  void run() {
    while (true) {
      std::deque<std::unique_ptr<Transfer>> incoming;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        incoming.swap(incoming_);
      }
      for (auto& t : incoming) begin(std::move(t));
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    abandon_all();
  }

  void abandon_all() {
    std::deque<std::unique_ptr<Transfer>> rest;
    {
      std::lock_guard lock(mutex_);
      rest.swap(incoming_);
    }
    for (auto& t : active_) {
      curl_multi_remove_handle(multi_, t->hop.easy.get());
      rest.push_back(std::move(t));
    }
    active_.clear();
    for (auto& t : rest) t->done(fail(Failure{Failure::Kind::Other, "the HTTP client was shut down"}));
  }

  ClientOptions options_;
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex stop_mutex_;  // one stop at a time; taken before `mutex_`
  std::mutex mutex_;
  std::deque<std::unique_ptr<Transfer>> incoming_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Transfer>> active_;  // the client thread's own
};

std::optional<std::string_view> Response::header(std::string_view name) const { return field_of(headers, name); }

std::vector<std::string_view> Response::fields(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [key, value] : headers)
    if (same_letters(key, name)) values.emplace_back(value);
  return values;
}

std::optional<std::string> Response::list(std::string_view name) const {
  std::optional<std::string> joined;
  for (std::string_view value : fields(name)) {
    if (joined) *joined += ", ";
    else joined.emplace();
    *joined += value;
  }
  return joined;
}

Result<Client> Client::create(ClientOptions options) {
  auto engine = std::make_shared<Engine>(std::move(options));
  TRY(engine->start());
  return Client(std::move(engine));
}

void Client::send_async(Request request, Done done) const { engine_->submit(std::move(request), std::move(done)); }

void Client::shutdown() { engine_->stop(); }

Result<Client> ClientSet::create(ClientOptions options) {
  auto client = TRY(Client::create(std::move(options)));
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      std::erase_if(engines_, [](const auto& engine) { return engine.expired(); });
      engines_.push_back(client.engine_);
      return client;
    }
  }
  client.shutdown();
  return client;
}

void ClientSet::close() {
  std::vector<std::shared_ptr<Client::Engine>> in_use;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    for (const auto& engine : engines_)
      if (auto held = engine.lock()) in_use.push_back(std::move(held));
    engines_.clear();
  }
  for (const auto& engine : in_use) engine->stop();
}

bool ClientSet::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

Result<Response, Failure> Client::send(Request request) const {
  struct Slot {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Result<Response, Failure>> result;
  };
  auto slot = std::make_shared<Slot>();
  send_async(std::move(request), [slot](Result<Response, Failure> r) {
    std::lock_guard lock(slot->mutex);
    slot->result.emplace(std::move(r));
    slot->ready.notify_one();
  });
  std::unique_lock lock(slot->mutex);
  slot->ready.wait(lock, [&] { return slot->result.has_value(); });
  return std::move(*slot->result);
}

}  // namespace platform::http
