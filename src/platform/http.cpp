#include "platform/http.h"

#include "platform/panic.h"
#include "platform/url.h"
#include "platform/url_host.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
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

using Address = std::unique_ptr<CURLU, UrlDeleter>;

// `text` read by libcurl's rules, without guessing a scheme; resolved against `base` when
// given and `text` is relative.
Address parse_address(const char* text, const char* base = nullptr) {
  Address u(curl_url());
  if (!u || (base && curl_url_set(u.get(), CURLUPART_URL, base, 0) != CURLUE_OK) ||
      curl_url_set(u.get(), CURLUPART_URL, text, 0) != CURLUE_OK)
    return nullptr;
  return u;
}

std::string lower_part(CURLU* u, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, CURLU_DEFAULT_PORT) != CURLUE_OK || !raw) return {};
  std::unique_ptr<char, CurlFree> owned(raw);
  std::string text(raw);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Scheme, host and port (the scheme's default when the address names none).
using Origin = std::string;

std::optional<Origin> origin_of(const Address& address) {
  if (!address) return std::nullopt;
  return lower_part(address.get(), CURLUPART_SCHEME) + "://" + lower_part(address.get(), CURLUPART_HOST) + ":" +
         lower_part(address.get(), CURLUPART_PORT);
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

// The request's address as libcurl will use it, when it is an absolute address of an allowed
// scheme, and the program's own rules (platform/url.h) read the same scheme and host in it.
// Given an address without a scheme, libcurl would guess "http://".
Result<Address, std::string> address_of(const Request& r) {
  auto url = platform::parse_url(r.url);
  Address address = parse_address(r.url.c_str());
  bool allowed = url && (url->scheme == "https" || (url->scheme == "http" && !r.https_only));
  if (!allowed || !address || lower_part(address.get(), CURLUPART_SCHEME) != url->scheme)
    return platform::Unexpected<std::string>{"not an allowed address: " + r.url};
  auto host = platform::parse_web_host(lower_part(address.get(), CURLUPART_HOST));
  if (!host || *host != url->host) return platform::Unexpected<std::string>{"an address read two ways: " + r.url};
  return address;
}

// One request in flight.
struct Transfer {
  Request request;
  Client::Done done;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  Address address;
  std::string body;
  unsigned status = 0;        // of the header block being read
  bool headers_done = false;  // the final answer's headers are complete: the body phase began
  std::vector<std::pair<std::string, std::string>> fields;  // of the header block being read
  std::optional<Origin> origin;  // set when redirects must stay within it
  bool redirect_refused = false;  // a redirect left the origin: the 3xx status is the answer
  bool too_large = false;
  char error[CURL_ERROR_SIZE] = {};
};

bool over_limit(const Transfer& t, std::size_t more) {
  return t.request.max_body_bytes && t.body.size() + more > *t.request.max_body_bytes;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const bool success = t->status >= 200 && t->status < 300;
  if (!t->request.body_sink) {
    if (over_limit(*t, size * count)) {
      t->too_large = true;
      return 0;  // ends the transfer
    }
    t->body.append(data, size * count);
  } else if (success && !t->request.body_sink(std::string_view(data, size * count))) {
    return 0;  // ends the transfer
  }
  if (t->request.on_body_chunk && success) {
    curl_off_t total = -1;
    curl_easy_getinfo(t->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    std::optional<std::uint64_t> announced;
    if (total >= 0) announced = static_cast<std::uint64_t>(total);
    t->request.on_body_chunk(size * count, announced);
  }
  return size * count;
}

std::optional<std::string_view> field(const std::vector<std::pair<std::string, std::string>>& fields,
                                      std::string_view name) {
  for (const auto& [key, value] : fields)
    if (same_letters(key, name)) return std::string_view(value);
  return std::nullopt;
}

// A redirect of a request bound to its origin may be followed only when it stays there.
bool redirect_leaves_origin(const Transfer& t) {
  if (!t.origin || t.status < 300 || t.status > 399 || t.status == 304) return false;
  auto location = field(t.fields, "Location");
  if (!location) return false;
  char* current = nullptr;
  curl_easy_getinfo(t.easy.get(), CURLINFO_EFFECTIVE_URL, &current);
  return origin_of(parse_address(std::string(*location).c_str(), current)) != t.origin;
}

// Tracks where the exchange stands, so a failure can be told apart as one of the body.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a 1xx or a followed redirect): what came before is not its body.
    t->headers_done = false;
    t->body.clear();
    t->fields.clear();
    std::size_t space = line.find(' ');
    t->status = space == std::string_view::npos ? 0 : static_cast<unsigned>(std::atoi(line.data() + space + 1));
  } else if (line == "\r\n" || line == "\n") {
    if (redirect_leaves_origin(*t)) {
      t->redirect_refused = true;
      return 0;  // ends the transfer before libcurl follows
    }
    if (t->status >= 200) t->headers_done = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->fields.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
  }
  return size * count;
}

Failure classify(const Transfer& t, CURLcode code) {
  Failure f;
  f.description = t.error[0] != '\0' ? t.error : curl_easy_strerror(code);
  if (code == CURLE_OPERATION_TIMEDOUT) f.kind = Failure::Kind::Timeout;
  else if (t.too_large || code == CURLE_FILESIZE_EXCEEDED) f.kind = Failure::Kind::TooLarge;
  else if (t.headers_done && code != CURLE_TOO_MANY_REDIRECTS) f.kind = Failure::Kind::Body;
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

  ~Engine() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    if (multi_) curl_multi_wakeup(multi_);
    if (thread_.joinable()) {
      // The transfer thread cannot wait for itself to end.
      if (thread_.get_id() == std::this_thread::get_id()) platform::fatal("the last HTTP client was dropped inside its own callback");
      thread_.join();
    }
    if (multi_) curl_multi_cleanup(multi_);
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
      std::lock_guard lock(mutex_);
      if (!stopping_) {
        incoming_.push_back(std::move(t));
        t = nullptr;
      }
    }
    if (t) return t->done(fail(Failure{Failure::Kind::Other, "the HTTP client was shut down"}));
    curl_multi_wakeup(multi_);
  }

 private:
  bool configure(Transfer& t) {
    CURL* e = t.easy.get();
    const Request& r = t.request;
    for (const auto& [name, value] : r.headers) {
      curl_slist* next = curl_slist_append(t.headers.get(), (name + ": " + value).c_str());
      if (!next) return false;
      t.headers.release();
      t.headers.reset(next);
    }
    // No "Expect: 100-continue" round trip before a body.
    if (curl_slist* next = curl_slist_append(t.headers.get(), "Expect:")) {
      t.headers.release();
      t.headers.reset(next);
    }
    const char* protocols = r.https_only ? "https" : "http,https";
    bool ok = set(e, CURLOPT_CURLU, t.address.get()) && set(e, CURLOPT_NOSIGNAL, 1L) &&
              set(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count())) &&
              set(e, CURLOPT_USERAGENT, options_.user_agent.c_str()) &&
              set(e, CURLOPT_PROTOCOLS_STR, protocols) && set(e, CURLOPT_FOLLOWLOCATION, 1L) &&
              set(e, CURLOPT_MAXREDIRS, 10L) && set(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols) &&
              set(e, CURLOPT_HTTPHEADER, t.headers.get()) && set(e, CURLOPT_WRITEFUNCTION, on_body) &&
              set(e, CURLOPT_WRITEDATA, &t) && set(e, CURLOPT_HEADERFUNCTION, on_header) &&
              set(e, CURLOPT_HEADERDATA, &t) && set(e, CURLOPT_ERRORBUFFER, t.error) &&
              set(e, CURLOPT_PRIVATE, &t);
    if (ok && options_.ca_file) ok = set(e, CURLOPT_CAINFO, options_.ca_file->c_str());
    if (ok && !safe_to_repeat(r)) ok = set(e, CURLOPT_FRESH_CONNECT, 1L);
    if (ok && r.max_body_bytes && !r.body_sink && *r.max_body_bytes <= std::numeric_limits<curl_off_t>::max())
      ok = set(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*r.max_body_bytes));  // fails early on a size announced
    if (ok && r.body) {
      ok = set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size())) &&
           set(e, CURLOPT_POSTFIELDS, r.body->data());
    }
    if (ok && r.method != (r.body ? "POST" : "GET")) ok = set(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    return ok;
  }

  void begin(std::unique_ptr<Transfer> t) {
    auto address = address_of(t->request);
    if (!address) return t->done(fail(Failure{Failure::Kind::Other, address.error()}));
    t->address = std::move(address).value();
    if (bound_to_origin(t->request)) t->origin = origin_of(t->address);
    t->easy.reset(curl_easy_init());
    if (!t->easy || !configure(*t) || curl_multi_add_handle(multi_, t->easy.get()) != CURLM_OK) {
      return t->done(fail(Failure{Failure::Kind::Other, "the request could not be built"}));
    }
    active_.push_back(std::move(t));
  }

  void finish(CURL* easy, CURLcode code) {
    curl_multi_remove_handle(multi_, easy);
    auto it = std::find_if(active_.begin(), active_.end(), [&](const auto& t) { return t->easy.get() == easy; });
    if (it == active_.end()) return;
    std::unique_ptr<Transfer> t = std::move(*it);
    active_.erase(it);
    if (t->redirect_refused) return t->done(Response{t->status, {}, std::move(t->fields)});
    if (code != CURLE_OK) return t->done(fail(classify(*t, code)));
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    t->done(Response{static_cast<unsigned>(status), std::move(t->body), std::move(t->fields)});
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
      curl_multi_remove_handle(multi_, t->easy.get());
      rest.push_back(std::move(t));
    }
    active_.clear();
    for (auto& t : rest) t->done(fail(Failure{Failure::Kind::Other, "the HTTP client was shut down"}));
  }

  ClientOptions options_;
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::deque<std::unique_ptr<Transfer>> incoming_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Transfer>> active_;  // the client thread's own
};

std::optional<std::string_view> Response::header(std::string_view name) const { return field(headers, name); }

Result<Client> Client::create(ClientOptions options) {
  auto engine = std::make_shared<Engine>(std::move(options));
  TRY(engine->start());
  return Client(std::move(engine));
}

void Client::send_async(Request request, Done done) const { engine_->submit(std::move(request), std::move(done)); }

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
