// HTTP client over libcurl: one client object for the process, shared by any number of
// requests at the same time.
//
// The client owns one thread that drives every transfer (a curl multi handle), so
// connections are kept and reused across requests and threads. `send` blocks the calling
// thread (a worker of the pool) until the whole answer is in; `send_async` calls back on the
// client's thread instead (keep the callback short).
//
//   auto client = platform::http::Client::create({.user_agent = "kavra-editor/0.13.0"});
//   if (!client) ... client.error().message ...
//   auto answer = client->send({.method = "GET", .url = base + "/v1/me",
//                               .headers = {{"Authorization", "Bearer " + token}}});
//   if (!answer) switch (answer.error().kind) { case Failure::Kind::Timeout: ... }
//
// TLS is verified against the system's trust store; proxies come from the usual environment
// variables (http_proxy, https_proxy, no_proxy). One time limit covers each call as a whole: the
// request and every request its redirects make, from the first connection to the last byte of
// the final answer's body. Only tests set `ca_file`, to trust a certificate they made themselves.
//
// Every request is one attempt on the wire, and so is every request a redirect makes:
// - The address must be an absolute http or https address (https only with `https_only`)
//   that libcurl and the program's own rules (platform/url.h) read with the same scheme, host,
//   port, user name and password; libcurl then connects to the host as the program's rules
//   wrote it. Anything else fails before any traffic, so no scheme is ever guessed and no
//   address is read two ways.
// - A request that is not safe to repeat (any method but GET and HEAD) goes over a fresh
//   connection: libcurl sends a request again when a reused connection turns out dead, which
//   would deliver it twice if the service had read it before the connection died.
// - Redirects (301, 302, 303, 307, 308 with a Location) are followed here, one request at a
//   time, at most 10, each under the rules above and within the one time limit; libcurl
//   follows none itself. The next request is made as browsers make it: 303 turns any method
//   but GET and HEAD into GET without a body, 301 and 302 turn only POST into GET, 307 and 308
//   keep the method and the body. A Location is resolved by the program's own rules against
//   the address it came from, as browsers resolve it (platform/url.h); the address it
//   resolves to, percent-encoded as browsers send it ("/a b?c d" goes out as "/a%20b?c%20d"),
//   is checked as a request's address is. A followed redirect's own body is never
//   read, so the length it announces does not matter.
// - A redirect is not followed, and the 3xx answer with its body is the call's answer, when it
//   leads from https to plain http (with `https_only` the call fails as Scheme instead), or
//   when the request carries a body or credentials (an Authorization, Cookie or
//   Proxy-Authorization header), or its method is not safe to repeat, and the redirect leads
//   off the origin (scheme, host and port) of the call's first request.
// - A failure is told the same way for every request of a call: a redirect to a port where
//   nothing listens fails as the first request would, not as a broken answer.
// - `max_body_bytes` bounds what is read into memory; over it the call fails as TooLarge, at once
//   when the answer announces a longer body.
// - No exception leaves libcurl's callbacks: one thrown while a header or a piece of the body is
//   stored (a failed allocation, or one from the request's own callbacks) ends the call as a
//   failure of that stage.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace platform::http {

struct Request {
  std::string method;  // "GET", "POST", "PATCH", "DELETE", ...
  std::string url;     // absolute
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Only https, for the request and every redirect.
  bool https_only = false;
  // Called on the client's thread with the length of each piece of a 2xx answer's body as it
  // arrives, and the size the answer announced, when it did. Keep it short.
  std::function<void(std::size_t length, std::optional<std::uint64_t> total)> on_body_chunk;
  // When set, a 2xx answer's body goes here piece by piece (before on_body_chunk sees the
  // piece) instead of into Response::body, which stays empty, and any other answer's body is
  // dropped. Answering false stops the transfer: the request fails as Failure::Kind::Body.
  // Called on the client's thread.
  std::function<bool(std::string_view piece)> body_sink;
  // The most bytes of the answer's body read into memory (a body_sink's answer is the sink's
  // to bound); none: no bound. Set it for every answer that is read into memory.
  std::optional<std::uint64_t> max_body_bytes;
};

struct Response {
  unsigned status = 0;
  std::string body;  // the whole body; empty when the request had a body_sink
  // The final answer's header fields in the order received, values trimmed.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first field of that name (letter case ignored); none when absent. For a field that holds
  // one value: one whose value is a list may come as several fields, which `list` reads.
  std::optional<std::string_view> header(std::string_view name) const;
  // Every field of that name (letter case ignored), in the order received.
  std::vector<std::string_view> fields(std::string_view name) const;
  // The fields of that name as one list, as HTTP reads repeated fields: their values in order,
  // joined with ", "; none when absent.
  std::optional<std::string> list(std::string_view name) const;
};

// Why a request got no complete answer.
struct Failure {
  enum class Kind {
    Timeout,  // the time limit ran out, or a connect or read timed out, at any stage
    Body,     // the answer's status and headers came, then receiving its body failed
    TooLarge, // the answer's body is longer than the request's `max_body_bytes`
    Address,  // the address, or a redirect's, does not parse or is read two ways: nothing was sent to it
    Scheme,   // the address, or a redirect's, is of a scheme the request may not use: nothing was sent to it
    Other,    // no connection, name look-up, TLS, a broken connection, too many redirects, ...
  };
  Kind kind = Kind::Other;
  std::string description;  // libcurl's text
  // No connection came about: name look-up, refused or unreachable, TLS handshake.
  bool connect = false;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{15000};  // per call: the request and all its redirects, start to end
  std::string user_agent;
  std::optional<std::string> ca_file;  // tests only: trust these certificates instead
};

class Client {
 public:
  using Done = std::function<void(Result<Response, Failure>)>;

  // Fails with libcurl's description when it cannot be set up.
  static Result<Client> create(ClientOptions options);

  Result<Response, Failure> send(Request request) const;
  void send_async(Request request, Done done) const;

  // Ends the client for every copy of it: each call in flight fails at once (as Other, "the HTTP
  // client was shut down"), and so does every later call; the transfer thread ends and the kept
  // connections close before this returns, on the calling thread. Safe to call more than once,
  // from any thread but the client's own (its callbacks).
  void shutdown();

  class Engine;

 private:
  friend class ClientSet;
  explicit Client(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
  std::shared_ptr<Engine> engine_;
};

// Clients that end together, for work that must not outlive its owner: `close` shuts down every
// client made through the set that is still in use (as Client::shutdown, on the calling thread),
// and a client made after it comes already shut down, so its calls fail at once. The set holds
// no client alive: one whose last copy went is forgotten.
class ClientSet {
 public:
  Result<Client> create(ClientOptions options);
  // From any thread but a client's own (its callbacks); only the first call does anything.
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::vector<std::weak_ptr<Client::Engine>> engines_;
};

}  // namespace platform::http
