// Large raw answers handed to the page over a loopback HTTP connection.
//
// WebKit reads a custom scheme's answer in small pieces, one per main-loop turn, so a large
// answer crawls (about 70-100 MB/s). The bridge instead gets a note {url, size} and fetches
// the bytes from this server on 127.0.0.1, which WebKit's network stack reads at socket speed.
//
//   LoopbackAnswers& answers = LoopbackAnswers::shared();
//   if (auto url = answers.park(bytes)) note["url"] = *url;   // else answer the bytes as before
//
// Each parked answer sits under a random 128-bit token that only the page that asked for it
// is told; it is served in parts (GET /<token>/<start>/<end>), only to requests whose Origin
// is the bundle's, and dropped once every byte was served, or when its minute ends, whether or
// not anything else happens then (its memory, or its open file, goes back at once). The server
// listens on 127.0.0.1 only, starts on the first park and lives as long as the process, as does
// the thread that drops answers whose time is up.
//
// Any local process can connect, so a connection costs little until it shows a token: the
// server serves a bounded number of connections at once, a thread each; a request's head must
// come whole within one time limit however its bytes trickle in; and a connection whose thread
// fails (no thread to be had, no memory for a part) ends alone, never the program. When every
// place is taken, the connection that has waited longest for a request goes to make room (the
// page's own requests come whole at once, so a place only held open is the one to lose), but
// never one whose request's head has come whole, read or not: its part would be lost with it.
// When every place is busy answering, a newcomer waits a moment for one, and is refused ("503")
// if none comes free. A part is at most `max_part` long and its sending ends the connection when
// the peer takes nothing for `send_time`, so a reader that stops reading holds its place and its
// part's memory only that long.
//
// A part counts as served once its bytes were sent whole: a part whose connection failed before
// that is answered again when asked again, as the page's network stack and its bridge do.
//
// A file answer is parked as its open file: each part is read from it when it is asked for
// (the parts in parallel, while the page takes the others), and a part that cannot be read
// whole, or finds the file changed, is answered "400" with the call's rejection (a JSON
// string) in place of the bytes, as a scheme answer carries it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/gtk/bridge_protocol.h"

namespace shell::gtk {

// How the server treats its connections; the defaults are the program's (tests narrow them).
struct LoopbackServerLimits {
  // Connections served at once, each on a thread of its own. The page fetches a few parts of an
  // answer at once, on a few connections that it keeps between parts.
  std::size_t connections = 32;
  // The time a request's head has to come whole in, counted from the connection's start or from
  // the previous answer on it: a connection kept open closes after it without a request.
  std::chrono::milliseconds head_time{10'000};
  // How long the sending of an answer may make no progress (the peer reads nothing) before its
  // connection closes.
  std::chrono::milliseconds send_time{30'000};
  // The longest part served; a longer range is refused ("416"). The page asks for parts of a few
  // MiB, the next one after the last.
  std::size_t max_part = std::size_t{16} << 20;
  // How long the server waits before it accepts again when the process has no descriptor left:
  // a connection waiting to be accepted makes each try fail at once.
  std::chrono::milliseconds descriptors_pause{100};
  // Starts a connection's thread with `serve`; throws std::system_error when no thread can be
  // had (tests stand in one that fails).
  std::function<void(std::function<void()> serve)> start_thread = [](std::function<void()> serve) {
    std::thread(std::move(serve)).detach();
  };
};

// The connections being served, so that a newcomer can find a place: each is waiting for a
// request's head (since when) or busy answering one. Thread-safe.
class LoopbackConnections {
 public:
  enum class Admit { admitted, refused };
  // A place for `fd` among at most `places`: when none is free, the connection that has waited
  // longest for a head, and has no whole head come (received or still in the socket), is shut
  // down and its place awaited; refused when no place comes free within a moment (every place
  // busy answering or with a request come).
  Admit admit(int fd, std::size_t places);
  // Waiting for its next request's head; `pending` holds what was received of it so far.
  void waiting(int fd, const std::string& pending);
  // Receives what `fd` has at once (none: -1 with EAGAIN) onto `pending`, as recv does. Under the
  // connections' lock, so that a newcomer looking for a place finds a request's bytes either
  // still in the socket or in what was received.
  ssize_t receive(int fd, std::string& pending);
  void busy(int fd);   // answering a request
  void leave(int fd);  // before `fd` is closed

 private:
  struct Open {
    int fd = -1;
    std::int64_t waiting_since_ms = 0;
    bool busy = false;
    bool shut = false;  // made to leave; its thread has not yet gone
    // What was received of the next head: whether it is whole, else its last three bytes (the
    // blank line may end in what is still in the socket).
    bool head_whole = false;
    std::string head_tail;
  };
  Open* find_locked(int fd);
  void note_pending_locked(Open& open, const std::string& pending);
  bool head_came_locked(const Open& open);

  std::mutex mutex_;
  std::condition_variable left_;
  std::vector<Open> open_;
};

class LoopbackAnswers {
 public:
  using Bytes = std::vector<std::uint8_t>;

  static LoopbackAnswers& shared();

  // The address the bytes can be fetched from once, and `bytes` moved in; none (and `bytes`
  // untouched) when the server cannot run, so the caller answers them itself. Thread-safe.
  std::optional<std::string> park(Bytes& bytes);
  // The same for any answer's body. A string result's UTF-8 (`text`) is served in parts that
  // each decode to text on their own: see take.
  std::optional<std::string> park(AnswerBody& body, bool text = false);
  // The same for a file answer: its bytes stay in the file until a part is asked for.
  std::optional<std::string> park(const FileAnswer& file);

  // The bytes [start, end) of a parked answer, for serving; none for an unknown token or a bad
  // range. For text, each edge is first moved back to the start of its character, so that parts
  // cut at the same places still tile the answer and each is text on its own; a part that
  // starts with U+FEFF, which a page's text decoding would drop, is served as
  // "application/x-kavra-text". Taking counts nothing: see sent. Thread-safe.
  struct Slice {
    std::shared_ptr<const AnswerBody> bytes;  // or
    std::shared_ptr<const FileAnswer> file;
    std::size_t start = 0, end = 0;
    std::string_view content_type = "application/octet-stream";
  };
  std::optional<Slice> take(const std::string& token, std::size_t start, std::size_t end);
  // The slice taken from `token` went whole to the peer. The answer is dropped once every byte
  // of it went (in whichever parts, some more than once). Thread-safe.
  void sent(const std::string& token, const Slice& slice);

  // How long an answer waits for the page (tests shorten the minute). Thread-safe.
  void set_lifetime(std::chrono::milliseconds lifetime);
  // How the server treats connections accepted from now on. Thread-safe.
  void set_server_limits(LoopbackServerLimits limits);
  LoopbackServerLimits server_limits() const;
  // The bytes that the answers still parked stand for (their size, read or not). Thread-safe.
  std::uint64_t held() const;

 private:
  struct Entry {
    std::shared_ptr<const AnswerBody> bytes;  // or
    std::shared_ptr<const FileAnswer> file;
    std::size_t size = 0;
    std::int64_t parked_at_ms = 0;
    // The ranges [start, end) sent, apart and in order.
    std::map<std::size_t, std::size_t> sent;
    bool text = false;
  };
  bool start_locked();
  std::string park_locked(Entry entry);
  bool drop_stale_locked(std::int64_t now_ms);
  void drop_when_stale();
  void accept_connections(int listener);
  void start_serving(int fd);

  mutable std::mutex mutex_;
  std::condition_variable parked_;
  std::map<std::string, Entry> entries_;
  std::int64_t lifetime_ms_ = 60'000;
  LoopbackServerLimits limits_;
  LoopbackConnections connections_;
  int port_ = 0;
  bool failed_ = false;
};

// Answers the HTTP requests on `fd` in turn, GET /<token>/<start>/<end> with the bundle's
// Origin, then closes it: after a refused request, an answer the peer asked to close after
// ("Connection: close", HTTP/1.0), the peer's close, a head not whole within `head_time` (of
// the start or of the previous answer), an answer whose sending made no progress for
// `send_time`, or a failure of its own (no memory for a part). Tells `connections`, when given,
// what it is doing, and leaves it before it closes `fd`.
void serve_loopback_connection(int fd, LoopbackAnswers& answers, const LoopbackServerLimits& limits,
                               LoopbackConnections* connections = nullptr);

}  // namespace shell::gtk
