#include "shell/gtk/loopback_answers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <span>
#include <string_view>
#include <thread>

#include "platform/utf8_validation.h"
#include "shell/gtk/give_back_memory.h"

namespace shell::gtk {
namespace {

constexpr std::size_t kMaxRequestHead = 16 * 1024;
// How long a newcomer waits for the place of a connection made to leave: its thread is woken at
// once, so this is only a bound.
constexpr std::chrono::milliseconds kPlaceWait{1'000};

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string random_token() {
  unsigned char raw[16];
  std::size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string token;
  char hex[3];
  for (unsigned char c : raw) {
    std::snprintf(hex, sizeof hex, "%02x", c);
    token += hex;
  }
  return token;
}

// Whether all of `data` went within `send_time` of each progress: false when the peer closed,
// or took nothing for that long (its window stayed full).
bool send_all(int fd, const void* data, std::size_t size, std::chrono::milliseconds send_time, int flags = 0) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT | flags);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd wait{fd, POLLOUT, 0};
      int ready = ::poll(&wait, 1, static_cast<int>(send_time.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      continue;
    }
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

ssize_t receive_into(int fd, std::string& pending) {
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n > 0) pending.append(buf, static_cast<std::size_t>(n));
  return n;
}

// The next request's head (up to the blank line) from `pending` and the socket; what follows
// it stays in `pending`. None when the peer closes, sends a head too long, or has not sent it
// whole within `head_time`: one limit for the whole head, which no byte renews.
std::optional<std::string> read_head(int fd, std::string& pending, std::chrono::milliseconds head_time,
                                     LoopbackConnections* connections) {
  const std::int64_t deadline = now_ms() + head_time.count();
  for (;;) {
    if (std::size_t blank = pending.find("\r\n\r\n"); blank != std::string::npos) {
      std::string head = pending.substr(0, blank + 4);
      pending.erase(0, blank + 4);
      return head;
    }
    if (pending.size() >= kMaxRequestHead) return std::nullopt;
    const std::int64_t left = deadline - now_ms();
    if (left <= 0) return std::nullopt;
    pollfd wait{fd, POLLIN, 0};
    int ready = ::poll(&wait, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    ssize_t n = connections ? connections->receive(fd, pending) : receive_into(fd, pending);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return std::nullopt;
  }
}

// Whether a comma-separated header value holds `token` (case-insensitive).
bool has_token(const std::optional<std::string>& value, std::string_view token) {
  if (!value) return false;
  std::string_view rest = *value;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.size() == token.size() &&
        std::equal(item.begin(), item.end(), token.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return true;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return false;
}

// The value of a header in a request head, by case-insensitive name.
std::optional<std::string> header_of(std::string_view head, std::string_view name) {
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    std::size_t end = head.find("\r\n", at + 2);
    std::string_view line = head.substr(at + 2, end - at - 2);
    std::size_t colon = line.find(':');
    if (colon == name.size()) {
      bool same = true;
      for (std::size_t i = 0; i < colon && same; ++i)
        same = std::tolower(static_cast<unsigned char>(line[i])) == std::tolower(static_cast<unsigned char>(name[i]));
      if (same) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        return std::string(value);
      }
    }
    at = end;
  }
  return std::nullopt;
}

// An answer without a part, after which the connection closes: a refusal (no body), or a
// rejection in place of a part (a JSON string), which the page's call fails with as with a
// scheme's answer.
void answer_and_close(int fd, std::string_view status, std::chrono::milliseconds send_time,
                      const std::optional<std::string>& rejection = std::nullopt) {
  std::string body = rejection ? Json(*rejection).dump(-1, ' ', false, Json::error_handler_t::replace) : "";
  std::string text = "HTTP/1.1 " + std::string(status) + "\r\n" +
                     (rejection ? "Content-Type: application/json\r\nCache-Control: no-store\r\n" : "") +
                     "Content-Length: " + std::to_string(body.size()) +
                     "\r\nAccess-Control-Allow-Origin: " + std::string(kBundleOrigin) + "\r\nConnection: close\r\n\r\n" +
                     body;
  send_all(fd, text.data(), text.size(), send_time);
}

// Where a connection reads the parts of file answers, kept from one part to the next: parts
// are of one size, so it is allocated (and its pages touched) once.
struct PartBuffer {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;
  std::uint8_t* at_least(std::size_t n) {
    if (n > size) {
      bytes = std::make_unique_for_overwrite<std::uint8_t[]>(n);
      size = n;
    }
    return bytes.get();
  }
};

// A part's bytes: in the parked answer, or read from its file into `buffer`; or the rejection.
platform::Result<const std::uint8_t*> part_bytes(const LoopbackAnswers::Slice& slice, PartBuffer& buffer) {
  if (!slice.file) return slice.bytes->data() + slice.start;
  std::uint8_t* into = buffer.at_least(slice.end - slice.start);
  auto read = slice.file->file->read(slice.start, {into, slice.end - slice.start});
  if (!read) return platform::fail(slice.file->failed + read.error().message);
  return into;
}

bool starts_with_bom(const AnswerBody& text, std::size_t at) {
  const std::uint8_t* b = text.data() + at;
  return at + 3 <= text.size() && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF;
}

}  // namespace

LoopbackConnections::Open* LoopbackConnections::find_locked(int fd) {
  auto it = std::find_if(open_.begin(), open_.end(), [fd](const Open& o) { return o.fd == fd; });
  return it == open_.end() ? nullptr : &*it;
}

void LoopbackConnections::note_pending_locked(Open& open, const std::string& pending) {
  open.head_whole = pending.find("\r\n\r\n") != std::string::npos;
  open.head_tail = pending.substr(pending.size() - std::min<std::size_t>(pending.size(), 3));
}

// Whether a whole head has come on `open`: received, or completed by what waits in its socket.
// Its thread receives under the same lock, so no byte is in neither place.
bool LoopbackConnections::head_came_locked(const Open& open) {
  if (open.head_whole) return true;
  char waiting[kMaxRequestHead];
  ssize_t n = ::recv(open.fd, waiting, sizeof waiting, MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return false;
  std::string seen = open.head_tail;
  seen.append(waiting, static_cast<std::size_t>(n));
  return seen.find("\r\n\r\n") != std::string::npos;
}

LoopbackConnections::Admit LoopbackConnections::admit(int fd, std::size_t places) {
  std::unique_lock lock(mutex_);
  if (open_.size() >= places) {
    // The connection that has waited longest for a head, with none come, gives up its place;
    // its thread wakes to a closed socket and leaves. One whose request came is answered: it
    // was sent on a connection the peer had every reason to think open, and shutting it loses
    // the part.
    std::vector<Open*> idle;
    for (Open& o : open_)
      if (!o.busy && !o.shut) idle.push_back(&o);
    std::sort(idle.begin(), idle.end(), [](const Open* a, const Open* b) { return a->waiting_since_ms < b->waiting_since_ms; });
    auto longest = std::find_if(idle.begin(), idle.end(), [this](const Open* o) { return !head_came_locked(*o); });
    if (longest != idle.end()) {
      (*longest)->shut = true;
      ::shutdown((*longest)->fd, SHUT_RDWR);
    }
    if (!left_.wait_for(lock, kPlaceWait, [&] { return open_.size() < places; })) return Admit::refused;
  }
  open_.push_back(Open{fd, now_ms()});
  return Admit::admitted;
}

void LoopbackConnections::waiting(int fd, const std::string& pending) {
  std::lock_guard lock(mutex_);
  if (Open* o = find_locked(fd)) {
    o->busy = false;
    o->waiting_since_ms = now_ms();
    note_pending_locked(*o, pending);
  }
}

ssize_t LoopbackConnections::receive(int fd, std::string& pending) {
  std::lock_guard lock(mutex_);
  ssize_t n = receive_into(fd, pending);
  if (n > 0)
    if (Open* o = find_locked(fd)) note_pending_locked(*o, pending);
  return n;
}

void LoopbackConnections::busy(int fd) {
  std::lock_guard lock(mutex_);
  if (Open* o = find_locked(fd)) o->busy = true;
}

void LoopbackConnections::leave(int fd) {
  std::lock_guard lock(mutex_);
  std::erase_if(open_, [fd](const Open& o) { return o.fd == fd; });
  left_.notify_all();
}

LoopbackAnswers& LoopbackAnswers::shared() {
  static LoopbackAnswers* answers = new LoopbackAnswers();  // its server thread lives as long as the process
  return *answers;
}

bool LoopbackAnswers::start_locked() {
  if (port_ != 0) return true;
  if (failed_) return false;
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener >= 0) ::close(listener);
    failed_ = true;
    return false;
  }
  port_ = ntohs(address.sin_port);
  std::thread([this, listener] { accept_connections(listener); }).detach();
  std::thread([this] { drop_when_stale(); }).detach();
  return true;
}

void LoopbackAnswers::accept_connections(int listener) {
  ::pthread_setname_np(::pthread_self(), "loopback-accept");
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The connection stays queued, so the next try fails at once too: give the process a
        // moment to close a descriptor (or free memory) rather than spin.
        std::this_thread::sleep_for(server_limits().descriptors_pause);
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // The head and the bytes leave together, and the last short segment of an answer is not
    // held back waiting for the peer's delayed acknowledgement.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    try {
      start_serving(fd);
    } catch (const std::exception&) {
      ::close(fd);  // not even a refusal could be written (no memory): the peer sees it closed
    }
  }
}

// A thread for the connection `fd`, or a prompt refusal when it can have no place or no thread.
// What it throws comes before `fd` is closed or has a place.
void LoopbackAnswers::start_serving(int fd) {
  LoopbackServerLimits limits = server_limits();
  if (connections_.admit(fd, limits.connections) == LoopbackConnections::Admit::admitted) {
    try {
      limits.start_thread([this, fd, limits] { serve_loopback_connection(fd, *this, limits, &connections_); });
      return;
    } catch (const std::exception&) {
      connections_.leave(fd);  // no thread to be had (std::system_error), or no memory for one
    }
  }
  answer_and_close(fd, "503 Service Unavailable", limits.send_time);
  ::close(fd);
}

// Whether any answer went.
bool LoopbackAnswers::drop_stale_locked(std::int64_t now) {
  return std::erase_if(entries_, [&](const auto& e) { return now - e.second.parked_at_ms > lifetime_ms_; }) > 0;
}

// Wakes when the oldest answer's time is up (or one is parked or the lifetime changes) and
// drops those whose time is up.
void LoopbackAnswers::drop_when_stale() {
  std::unique_lock lock(mutex_);
  for (;;) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.parked_at_ms < b.second.parked_at_ms;
    });
    if (oldest == entries_.end()) {
      parked_.wait(lock);
      continue;
    }
    auto due = std::chrono::steady_clock::time_point(
        std::chrono::milliseconds(oldest->second.parked_at_ms + lifetime_ms_ + 1));
    if (parked_.wait_until(lock, due) == std::cv_status::no_timeout) continue;
    if (drop_stale_locked(now_ms())) {
      lock.unlock();
      give_back_memory();
      lock.lock();
    }
  }
}

std::string LoopbackAnswers::park_locked(Entry entry) {
  entry.parked_at_ms = now_ms();
  std::string token = random_token();
  entries_[token] = std::move(entry);
  parked_.notify_all();
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + token;
}

void LoopbackAnswers::set_lifetime(std::chrono::milliseconds lifetime) {
  std::lock_guard lock(mutex_);
  lifetime_ms_ = lifetime.count();
  parked_.notify_all();
}

void LoopbackAnswers::set_server_limits(LoopbackServerLimits limits) {
  std::lock_guard lock(mutex_);
  limits_ = std::move(limits);
}

LoopbackServerLimits LoopbackAnswers::server_limits() const {
  std::lock_guard lock(mutex_);
  return limits_;
}

std::uint64_t LoopbackAnswers::held() const {
  std::lock_guard lock(mutex_);
  std::uint64_t bytes = 0;
  for (const auto& [token, entry] : entries_) bytes += entry.size;
  return bytes;
}

std::optional<std::string> LoopbackAnswers::park(Bytes& bytes) {
  std::lock_guard lock(mutex_);
  if (!start_locked()) return std::nullopt;
  Entry entry;
  entry.size = bytes.size();
  entry.bytes = std::make_shared<const AnswerBody>(std::move(bytes));
  return park_locked(std::move(entry));
}

std::optional<std::string> LoopbackAnswers::park(AnswerBody& body, bool text) {
  std::lock_guard lock(mutex_);
  if (!start_locked()) return std::nullopt;
  Entry entry;
  entry.size = body.size();
  entry.bytes = std::make_shared<const AnswerBody>(std::move(body));
  entry.text = text;
  return park_locked(std::move(entry));
}

std::optional<std::string> LoopbackAnswers::park(const FileAnswer& file) {
  std::lock_guard lock(mutex_);
  if (!start_locked()) return std::nullopt;
  Entry entry;
  entry.size = static_cast<std::size_t>(file.file->size());
  entry.file = std::make_shared<const FileAnswer>(file);
  return park_locked(std::move(entry));
}

std::optional<LoopbackAnswers::Slice> LoopbackAnswers::take(const std::string& token, std::size_t start,
                                                            std::size_t end) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(token);
  if (it == entries_.end() || start >= end || end > it->second.size) return std::nullopt;
  if (it->second.text) {
    // A part cut at `at` starts at its character's first byte.
    std::span<const std::uint8_t> text(it->second.bytes->data(), it->second.bytes->size());
    start = platform::character_start(text, start);
    end = platform::character_start(text, end);
  }
  Slice slice{it->second.bytes, it->second.file, start, end};
  if (it->second.text && starts_with_bom(*slice.bytes, start)) slice.content_type = kTextAnswerType;
  return slice;
}

void LoopbackAnswers::sent(const std::string& token, const Slice& slice) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(token);
  if (it == entries_.end() || slice.start >= slice.end) return;
  // Merged with the ranges it touches or overlaps, so that the parts of the page's tiling
  // become one range.
  auto& ranges = it->second.sent;
  std::size_t start = slice.start, end = slice.end;
  auto at = ranges.upper_bound(start);
  if (at != ranges.begin() && std::prev(at)->second >= start) --at;
  while (at != ranges.end() && at->first <= end) {
    start = std::min(start, at->first);
    end = std::max(end, at->second);
    at = ranges.erase(at);
  }
  ranges.emplace(start, end);
  if (ranges.size() == 1 && ranges.begin()->first == 0 && ranges.begin()->second >= it->second.size) entries_.erase(it);
}

namespace {

// The requests of one connection, until one ends it; false when an answer could not be sent
// whole (the peer left, or stopped reading). Throws what a part's buffer or an answer's text may
// throw (std::bad_alloc).
bool serve_requests(int fd, LoopbackAnswers& answers, const LoopbackServerLimits& limits,
                    LoopbackConnections* connections) {
  std::string pending;
  PartBuffer buffer;
  for (;;) {
    if (connections) connections->waiting(fd, pending);
    std::optional<std::string> head = read_head(fd, pending, limits.head_time, connections);
    if (!head) return true;
    if (connections) connections->busy(fd);
    std::string_view line = std::string_view(*head).substr(0, head->find("\r\n"));
    std::optional<LoopbackAnswers::Slice> slice;
    char token[64] = {};
    unsigned long long start = 0, end = 0;
    if (line.starts_with("GET /") && is_bundle_origin(header_of(*head, "origin")) &&
        std::sscanf(std::string(line.substr(5)).c_str(), "%63[0-9a-f]/%llu/%llu", token, &start, &end) == 3)
      slice = answers.take(token, start, end);
    if (!slice) {
      answer_and_close(fd, "404 Not Found", limits.send_time);
      return true;
    }
    if (slice->end - slice->start > limits.max_part) {
      answer_and_close(fd, "416 Range Not Satisfiable", limits.send_time);
      return true;
    }
    auto bytes = part_bytes(*slice, buffer);
    if (!bytes) {
      answer_and_close(fd, "400 Bad Request", limits.send_time, bytes.error().message);
      return true;
    }
    bool keep = line.ends_with(" HTTP/1.1") && !has_token(header_of(*head, "connection"), "close");
    std::string text = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(slice->content_type) + "\r\nContent-Length: " +
                       std::to_string(slice->end - slice->start) + "\r\nAccess-Control-Allow-Origin: " +
                       std::string(kBundleOrigin) + "\r\nCache-Control: no-store\r\n" +
                       (keep ? "" : "Connection: close\r\n") + "\r\n";
    if (!send_all(fd, text.data(), text.size(), limits.send_time, MSG_MORE) ||
        !send_all(fd, *bytes, slice->end - slice->start, limits.send_time))
      return false;
    answers.sent(token, *slice);
    if (!keep) return true;
  }
}

}  // namespace

void serve_loopback_connection(int fd, LoopbackAnswers& answers, const LoopbackServerLimits& limits,
                               LoopbackConnections* connections) {
  bool sent = true;
  try {
    sent = serve_requests(fd, answers, limits, connections);
  } catch (const std::exception&) {
    // No memory for a part's buffer or an answer: this connection fails, and the peer sees it
    // closed; the other connections and the program go on.
  }
  if (connections) connections->leave(fd);
  if (!sent) {
    // The rest of a part still queued would keep trying to reach a peer that reads nothing, in
    // the kernel's memory, after the close: it is dropped, and the peer sees the connection reset.
    linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  } else {
    ::shutdown(fd, SHUT_WR);
  }
  ::close(fd);
}

}  // namespace shell::gtk
