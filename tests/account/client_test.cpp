// The platform client against a real loopback service: every failure mode maps to its slug
// and text, and requests go out as the service expects them.
#include "account/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "fixtures/account_service.h"
#include "platform/debug_quote.h"

using account::CommandError;
using account::client::ClientError;
using account::client::Method;
using account::client::PlatformClient;
using nlohmann::json;

namespace {

LoopbackAccountService& service() {
  static LoopbackAccountService s(LoopbackAccountService::Tls::On);
  return s;
}

PlatformClient client_for(const std::string& base, std::chrono::milliseconds timeout = std::chrono::seconds(15),
                          bool trust_test_cert = true) {
  account::client::ClientOptions options{.timeout = timeout};
  if (trust_test_cert) options.ca_file = service().cert();
  auto c = PlatformClient::create(base, options);
  if (!c) throw std::runtime_error(c.error().message);
  return std::move(c).value();
}

// A loopback port on which nothing listens.
int closed_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(s, reinterpret_cast<sockaddr*>(&a), len);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

std::string outcome(const CommandError& e) {
  return e.error + " | " + e.message + (e.retry_after ? " | retry " + std::to_string(*e.retry_after) : "");
}

std::string outcome(const platform::Result<std::string, ClientError>& body) {
  return body ? "ok" : outcome(CommandError::from(body.error()));
}

// A loopback port that listens and never accepts: shows whether anything connected to it.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  // A connection that came about waits in the listen queue, which makes the socket readable.
  bool reached() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct Call {
  Method method;
  const char* path;
  const char* body;  // nullptr: none
  bool bearer;
};

// The calls that carry a password or a one-time secret.
const Call kSecretCalls[] = {
    {Method::Post, "/v1/auth/login", R"({"email":"a@b.c","password":"pw"})", false},
    {Method::Post, "/v1/auth/password/forgot", R"({"email":"a@b.c"})", false},
    {Method::Post, "/v1/auth/password/reset", R"({"email":"a@b.c","code":"123456","new_password":"pw2"})", false},
    {Method::Post, "/v1/auth/email/change", R"({"new_email":"d@e.f","password":"pw"})", true},
    {Method::Post, "/v1/auth/token", R"({"grant":"refresh","refresh_token":"r"})", false},
    {Method::Delete, "/v1/me", R"({"password":"pw"})", true},
};

platform::Result<std::string, ClientError> send(const PlatformClient& client, const Call& call) {
  std::optional<std::string> body;
  if (call.body) body = call.body;
  std::optional<std::string> bearer;
  if (call.bearer) bearer = "token";
  return client.send_request(call.method, call.path, body, bearer);
}

std::size_t copies_received(const std::string& path) {
  std::size_t n = 0;
  for (const auto& r : service().requests()) n += r["path"] == path;
  return n;
}

}  // namespace

TEST(PlatformClient, FailureModesMapToSlugsAndTexts) {
  auto& s = service();
  struct Row {
    const char* name;
    json fault;  // applied to "/v1/me"; null for none
    std::function<std::string()> base;
    std::chrono::milliseconds timeout;
    bool trust;
    const char* expected;
  };
  auto http = [&] { return s.http_base(); };
  auto https = [&] { return s.https_base(); };
  using std::chrono::milliseconds;
  const milliseconds normal{10000}, short_limit{400};
  auto answer = [](int status, std::string body, std::string type = "application/json") {
    return json{{"path", "/v1/me"}, {"mode", "answer"}, {"status", status}, {"body", body}, {"content_type", type}};
  };
  const Row rows[] = {
      {"503 with an error object", answer(503, R"({"error":"down","message":"Down.","retry_after":5})"), http, normal, true,
       "server_unavailable | Kavra is not available right now"},
      {"429 with retry_after", answer(429, R"({"error":"rate_limited","message":"Slow down.","retry_after":30})"), http, normal,
       true, "rate_limited | Slow down. | retry 30"},
      {"401 without message", answer(401, R"({"error":"unauthorized"})"), http, normal, true, "http_401 | HTTP 401 Unauthorized"},
      {"404 with HTML", answer(404, "<html><body>Not Found</body></html>", "text/html"), http, normal, true,
       "http_404 | HTTP 404 Not Found"},
      {"499 has no phrase", answer(499, ""), http, normal, true, "http_499 | HTTP 499 <unknown status code>"},
      {"negative retry_after", answer(400, R"({"error":"e","message":"m","retry_after":-1})"), http, normal, true,
       "http_400 | HTTP 400 Bad Request"},
      {"fractional retry_after", answer(409, R"({"error":"e","message":"m","retry_after":1.5})"), http, normal, true,
       "http_409 | HTTP 409 Conflict"},
      {"trailing text after the error object", answer(403, R"({"error":"e","message":"m"} x)"), http, normal, true,
       "http_403 | HTTP 403 Forbidden"},
      {"body cut off", json{{"path", "/v1/me"}, {"mode", "reset_body"}, {"body", "{\"id\":\"u\"}"}}, http, normal, true,
       "unexpected_answer | unexpected answer from Kavra: body"},
      {"5xx body cut off is still a body failure",
       json{{"path", "/v1/me"}, {"mode", "reset_body"}, {"status", 503}, {"body", "{\"id\":\"u\"}"}}, http, normal, true,
       "unexpected_answer | unexpected answer from Kavra: body"},
      {"stall before the answer", json{{"path", "/v1/me"}, {"mode", "stall"}, {"seconds", 1.5}}, http, short_limit, true,
       "timeout | Kavra did not answer in time"},
      {"stall inside the body", json{{"path", "/v1/me"}, {"mode", "stall_body"}, {"seconds", 1.5}, {"body", "{\"id\":\"u\"}"}},
       http, short_limit, true, "timeout | Kavra did not answer in time"},
      {"connection closed without answer", json{{"path", "/v1/me"}, {"mode", "close"}}, http, normal, true,
       "offline | no connection to Kavra"},
      {"untrusted certificate", nullptr, https, normal, false, "offline | no connection to Kavra"},
      {"refused connection", nullptr, [] { return "http://127.0.0.1:" + std::to_string(closed_port()); }, normal, true,
       "offline | no connection to Kavra"},
      {"unparsable base address", nullptr, [] { return std::string("ht tp://[bad"); }, normal, true,
       "offline | no connection to Kavra"},
      {"200 with an empty body", answer(200, ""), http, normal, true,
       "unexpected_answer | unexpected answer from Kavra: EOF while parsing a value at line 1 column 0"},
      {"200 with trailing text", answer(200, R"({"id":"u","email":"e","email_verified":true,"marketing":"off","installations":[]} x)"),
       http, normal, true, "unexpected_answer | unexpected answer from Kavra: trailing characters at line 1 column 83"},
      {"200 with a wrong member", answer(200, R"({"id":"u","email":"e","email_verified":true,"marketing":true,"installations":[]})"),
       http, normal, true,
       "unexpected_answer | unexpected answer from Kavra: invalid type: boolean `true`, expected a string at line 1 column 60"},
  };
  // Within the bound on answers read into memory, and over it.
  const std::string me = R"({"id":"u","email":"e","email_verified":true,"marketing":"off","installations":[]})";
  const std::size_t bound = 1 << 20;
  const Row bounded_rows[] = {
      {"an answer of exactly the bound", answer(200, me + std::string(bound - me.size(), ' ')), http, normal, true, "ok"},
      {"an answer one byte over the bound", answer(200, me + std::string(bound - me.size() + 1, ' ')), http, normal, true,
       "unexpected_answer | unexpected answer from Kavra: body"},
      {"an error answer over the bound", answer(404, std::string(2 * bound, 'x'), "text/html"), http, normal, true,
       "unexpected_answer | unexpected answer from Kavra: body"},
  };
  std::vector<Row> all(std::begin(rows), std::end(rows));
  all.insert(all.end(), std::begin(bounded_rows), std::end(bounded_rows));
  for (const Row& row : all) {
    s.reset();
    if (!row.fault.is_null()) s.fault(row.fault);
    PlatformClient client = client_for(row.base(), row.timeout, row.trust);
    auto body = client.send_request(Method::Get, "/v1/me", std::nullopt, "token");
    std::string got;
    if (body) {
      auto me = account::client::decode<account::wire::MeResponse>(*body);
      got = me ? "ok" : outcome(CommandError::from(me.error()));
    } else {
      got = outcome(CommandError::from(body.error()));
    }
    EXPECT_EQ(got, row.expected) << row.name;
  }
}

TEST(PlatformClient, RequestsGoOutAsTheServiceExpects) {
  auto& s = service();
  s.reset();
  PlatformClient client = client_for(s.https_base());
  auto here = account::wire::Installation::this_machine("0f8e1c2a-0000-4000-8000-000000000001", "0.13.0");
  std::string signup = account::wire::to_text(account::wire::SignupRequest{"a@b.c", "pw", "2026-10", std::nullopt, here});
  auto tokens_body = client.send_request(Method::Post, "/v1/auth/signup", signup, std::nullopt);
  ASSERT_TRUE(tokens_body) << tokens_body.error().display();
  auto tokens = account::client::decode<account::wire::TokenResponse>(*tokens_body);
  ASSERT_TRUE(tokens) << tokens.error().display();
  EXPECT_EQ(tokens->expires_in, 3600);

  auto me_body = client.send_request(Method::Get, "/v1/me", std::nullopt, tokens->access_token);
  ASSERT_TRUE(me_body) << me_body.error().display();
  auto me = account::client::decode<account::wire::MeResponse>(*me_body);
  ASSERT_TRUE(me) << me.error().display();
  EXPECT_EQ(me->email, "a@b.c");
  ASSERT_EQ(me->installations.size(), 1u);
  EXPECT_EQ(me->installations[0].id, here.id);

  auto deleted = client.send_request(Method::Delete, "/v1/me/installations/" + here.id, std::nullopt, tokens->access_token);
  EXPECT_TRUE(deleted);
  auto legal = client.fetch_legal();
  ASSERT_TRUE(legal) << legal.error().display();
  EXPECT_EQ(legal->terms.version, "2026-10");

  json log = s.requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["path"], "/v1/auth/signup");
  EXPECT_EQ(log[0]["body"], signup);
  EXPECT_EQ(log[0]["headers"]["User-Agent"], "kavra-editor/0.13.0");
  EXPECT_EQ(log[0]["headers"]["content-type"], "application/json");
  EXPECT_FALSE(log[0]["headers"].contains("Authorization"));
  EXPECT_EQ(log[1]["headers"]["Authorization"], "Bearer " + tokens->access_token);
  EXPECT_FALSE(log[1]["headers"].contains("content-type"));
  EXPECT_EQ(log[2]["method"], "DELETE");
  EXPECT_EQ(log[2]["path"], "/v1/me/installations/" + here.id);
  EXPECT_EQ(log[3]["path"], "/v1/legal");
  EXPECT_FALSE(log[3]["headers"].contains("Authorization"));
}

TEST(PlatformClient, BaseAndPathAreJoinedAsGiven) {
  auto& s = service();
  s.reset();
  PlatformClient client = client_for(s.http_base() + "/prefix/");
  auto r = client.send_request(Method::Get, "/v1/legal", std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(CommandError::from(r.error()), (CommandError{"not_found", "No such endpoint.", std::nullopt}));
  EXPECT_EQ(s.requests()[0]["path"], "/prefix//v1/legal");
}

TEST(PlatformClient, OnlyTheServiceErrorCarriesRetryAfter) {
  const ClientError errors[] = {{ClientError::Offline{}}, {ClientError::Timeout{}}, {ClientError::ServerUnavailable{}},
                                {ClientError::UnexpectedAnswer{"installation id"}}};
  for (const ClientError& e : errors) EXPECT_FALSE(CommandError::from(e).retry_after) << e.slug();
  EXPECT_EQ(CommandError::from(errors[3]).message, "unexpected answer from Kavra: installation id");
  EXPECT_EQ((CommandError{"timeout", "t", std::nullopt}.to_json().dump()), R"({"error":"timeout","message":"t"})");
  EXPECT_EQ((CommandError{"r", "m", 30}.to_json().dump()), R"({"error":"r","message":"m","retry_after":30})");
}

// A request that is not safe to repeat never rides on a kept-alive connection: when the
// connection dies after the service has read (and carried out) the request, the call answers
// "offline" and the service has received exactly one copy.
TEST(PlatformClient, ADeadConnectionNeverCarriesASecondCopy) {
  auto& s = service();
  for (const char* mode : {"hang_up", "close"}) {
    for (const Call& call : kSecretCalls) {
      s.reset();
      PlatformClient client = client_for(s.http_base());
      ASSERT_TRUE(client.fetch_legal()) << "a kept-alive connection to reuse";
      s.fault({{"path", call.path}, {"mode", mode}, {"after_work", true}});
      EXPECT_EQ(outcome(send(client, call)), "offline | no connection to Kavra") << mode << " " << call.path;
      EXPECT_EQ(copies_received(call.path), 1u) << mode << " " << call.path;
    }
  }
}

// Shutting the client down as the program quits: a request the service holds unanswered, over
// a kept-alive TLS connection, fails at once (the time limit is far away), for every copy of
// the client; later requests fail without reaching the service; a second shutdown does nothing.
TEST(PlatformClient, ShutdownCutsTheRequestInFlightShortAndRefusesLaterOnes) {
  auto& s = service();
  s.reset();
  PlatformClient client = client_for(s.https_base(), std::chrono::hours(1));
  PlatformClient copy = client;
  ASSERT_TRUE(client.fetch_legal()) << "a kept-alive connection";
  s.fault({{"path", "/v1/legal"}, {"mode", "stall"}, {"seconds", 60}});
  std::string in_flight;
  std::thread request([&] { in_flight = outcome(copy.send_request(Method::Get, "/v1/legal", std::nullopt, std::nullopt)); });
  for (int i = 0; i < 1000 && copies_received("/v1/legal") < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(copies_received("/v1/legal"), 2u) << "the request never reached the service";
  client.shutdown();
  request.join();
  EXPECT_EQ(in_flight, "offline | no connection to Kavra");
  EXPECT_EQ(outcome(copy.send_request(Method::Get, "/v1/legal", std::nullopt, std::nullopt)),
            "offline | no connection to Kavra");
  client.shutdown();
  EXPECT_EQ(outcome(client.send_request(Method::Get, "/v1/me", std::nullopt, std::nullopt)),
            "offline | no connection to Kavra");
  EXPECT_EQ(copies_received("/v1/legal"), 2u);
  EXPECT_EQ(copies_received("/v1/me"), 0u);
}

// A base address without a scheme is not an address: libcurl would guess "http://" and send
// the password in the clear. Nor is one that libcurl reads otherwise than the program's own
// rules do, in its host or its port. Nothing connects.
TEST(PlatformClient, ABaseWithoutSchemeSendsNothing) {
  SilentListener listener;
  std::string port = std::to_string(listener.port());
  for (const std::string& base : {"127.0.0.1:" + port, "localhost:" + port, "//127.0.0.1:" + port,
                                  "ftp://127.0.0.1:" + port, "http:127.0.0.1:" + port,
                                  "http://evil.example\\@127.0.0.1:" + port, "http://127.0.0.1:1\\@127.0.0.1:" + port,
                                  "http://127.0.0.1\\@127.0.0.1:" + port, "http://user:pw\\@127.0.0.1:" + port,
                                  "http://127.0.0.1:" + port + "\\@127.0.0.1:" + port}) {
    PlatformClient client = client_for(base, std::chrono::seconds(2));
    EXPECT_EQ(outcome(send(client, kSecretCalls[0])), "offline | no connection to Kavra") << base;
    EXPECT_EQ(outcome(client.send_request(Method::Get, "/v1/legal", std::nullopt, std::nullopt)),
              "offline | no connection to Kavra")
        << base;
    EXPECT_FALSE(listener.reached()) << base;
  }
}

// One reading of an address does not refuse the ways of writing one that both read alike: the
// host goes to libcurl as the program's rules read it, and user info goes as Basic credentials.
TEST(PlatformClient, AnAddressWrittenOtherwiseIsStillRead) {
  auto& s = service();
  const std::string port = std::to_string(s.http_port());
  const std::pair<std::string, const char*> rows[] = {
      {"http://0x7f.1:" + port, nullptr},
      {"http://2130706433:" + port, nullptr},
      {"http://%31%32%37.0.0.1:" + port, nullptr},
      {"HTTP://LOCALHOST:" + port, nullptr},
      {"http://127.0.0.1:000" + port, nullptr},
      {"http://u:p@127.0.0.1:" + port, "Basic dTpw"},
      {"http://a%40b:p%3A@127.0.0.1:" + port, "Basic YUBiOnA6"},
  };
  for (const auto& [base, authorization] : rows) {
    s.reset();
    EXPECT_EQ(outcome(client_for(base).send_request(Method::Get, "/v1/legal", std::nullopt, std::nullopt)), "ok") << base;
    json log = s.requests();
    ASSERT_EQ(log.size(), 1u) << base;
    EXPECT_EQ(log[0]["headers"].value("Authorization", "none"), authorization ? authorization : "none") << base;
  }
}

// A request with a body or a bearer token follows a redirect only within its own origin;
// elsewhere the call ends with the 3xx status and the other place receives nothing.
TEST(PlatformClient, RedirectsCarryNoSecretToAnotherOrigin) {
  auto& s = service();
  SilentListener elsewhere;
  std::string port = std::to_string(s.http_port());
  struct Row {
    int status;
    Call call;
    std::string location;
    const char* expected;
    std::size_t copies;  // received by the service
  };
  const Call remove{Method::Delete, "/v1/me", R"({"password":"pw"})", true};
  const Call login{Method::Post, "/v1/auth/login", R"({"email":"a@b.c","password":"pw"})", false};
  const Call me{Method::Get, "/v1/me", nullptr, true};
  const Call forgot{Method::Post, "/v1/auth/password/forgot", R"({"email":"a@b.c"})", false};
  const std::string other_port = "http://127.0.0.1:" + std::to_string(elsewhere.port());
  const Row rows[] = {
      {307, remove, other_port + "/v1/me", "http_307 | HTTP 307 Temporary Redirect", 1},
      {308, remove, other_port + "/v1/me", "http_308 | HTTP 308 Permanent Redirect", 1},
      {307, login, other_port + "/v1/auth/login", "http_307 | HTTP 307 Temporary Redirect", 1},
      {302, me, other_port + "/v1/me", "http_302 | HTTP 302 Found", 1},
      {307, login, "http://localhost:" + port + "/v1/auth/login", "http_307 | HTTP 307 Temporary Redirect", 1},
      {307, forgot, "/v1/auth/password/forgot", "ok", 2},
      {308, forgot, "http://127.0.0.1:" + port + "/v1/auth/password/forgot", "ok", 2},
  };
  for (const Row& row : rows) {
    s.reset();
    s.fault({{"path", row.call.path},
             {"mode", "answer"},
             {"status", row.status},
             {"headers", {{"Location", row.location}}}});
    PlatformClient client = client_for(s.http_base(), std::chrono::seconds(2));
    std::string name = std::to_string(row.status) + " " + row.call.path + " to " + row.location;
    EXPECT_EQ(outcome(send(client, row.call)), row.expected) << name;
    EXPECT_EQ(copies_received(row.call.path), row.copies) << name;
    EXPECT_FALSE(elsewhere.reached()) << name;
  }
}

namespace {

// The service answers `call` with a redirect to the same endpoint under /moved.
void redirect_to_moved(LoopbackAccountService& s, const std::string& path, int status) {
  s.fault({{"path", path}, {"mode", "answer"}, {"status", status}, {"headers", {{"Location", "/moved" + path}}}});
}

const Call kPatchMe{Method::Patch, "/v1/me", R"({"marketing":true})", true};
const Call kDeleteMe{Method::Delete, "/v1/me", R"({"password":"pw"})", true};
const Call kRenew{Method::Post, "/v1/auth/token", R"({"grant":"refresh","refresh_token":"r"})", false};
const Call kLogin{Method::Post, "/v1/auth/login", R"({"email":"a@b.c","password":"pw"})", false};
const Call kGetMe{Method::Get, "/v1/me", nullptr, true};

}  // namespace

// Every request a redirect makes is one attempt like the first: when the connection dies after
// the service has carried out the redirected request, the call answers "offline" and the
// service has received exactly one copy of it, whatever the method and redirect status.
TEST(PlatformClient, ARedirectedRequestIsOneAttemptToo) {
  auto& s = service();
  struct Row {
    Call call;
    int status;
  };
  const Row rows[] = {{kRenew, 307}, {kRenew, 308}, {kLogin, 308}, {kPatchMe, 301}, {kPatchMe, 307},
                      {kPatchMe, 308}, {kDeleteMe, 302}, {kDeleteMe, 307}, {kDeleteMe, 308}};
  for (const char* mode : {"hang_up", "close"}) {
    for (const Row& row : rows) {
      s.reset();
      PlatformClient client = client_for(s.http_base());
      ASSERT_TRUE(client.fetch_legal()) << "a kept-alive connection to reuse";
      std::string moved = "/moved" + std::string(row.call.path);
      redirect_to_moved(s, row.call.path, row.status);
      s.fault({{"path", moved}, {"mode", mode}, {"after_work", true}});
      std::string name = std::string(mode) + " " + std::to_string(row.status) + " " + row.call.path;
      EXPECT_EQ(outcome(send(client, row.call)), "offline | no connection to Kavra") << name;
      EXPECT_EQ(copies_received(row.call.path), 1u) << name;
      EXPECT_EQ(copies_received(moved), 1u) << name;
    }
  }
}

// The request a redirect makes is the one browsers make: 303 turns it into GET without a body,
// 301 and 302 turn only POST into GET, 307 and 308 keep method and body. The bearer token
// stays, within the origin.
TEST(PlatformClient, RedirectsMakeTheRequestBrowsersMake) {
  auto& s = service();
  struct Row {
    Call call;
    int status;
    const char* method;  // of the redirected request
    bool body;           // it carries the call's body (and its content-type)
  };
  const Call kForgot{Method::Post, "/v1/auth/password/forgot", R"({"email":"a@b.c"})", false};
  const Row rows[] = {
      {kForgot, 301, "GET", false},    {kForgot, 302, "GET", false},    {kForgot, 303, "GET", false},
      {kForgot, 307, "POST", true},    {kForgot, 308, "POST", true},    {kPatchMe, 301, "PATCH", true},
      {kPatchMe, 302, "PATCH", true},  {kPatchMe, 303, "GET", false},   {kPatchMe, 307, "PATCH", true},
      {kDeleteMe, 301, "DELETE", true}, {kDeleteMe, 302, "DELETE", true}, {kDeleteMe, 303, "GET", false},
      {kDeleteMe, 308, "DELETE", true}, {kGetMe, 301, "GET", false},    {kGetMe, 303, "GET", false},
      {kGetMe, 307, "GET", false},
  };
  for (const Row& row : rows) {
    s.reset();
    PlatformClient client = client_for(s.http_base());
    redirect_to_moved(s, row.call.path, row.status);
    (void)send(client, row.call);  // what the endpoint answers is not the point
    std::string name = std::to_string(row.status) + " " + row.call.path + " " + row.method;
    json log = s.requests();
    ASSERT_EQ(log.size(), 2u) << name;
    const json& second = log[1];
    EXPECT_EQ(second["path"], "/moved" + std::string(row.call.path)) << name;
    EXPECT_EQ(second["method"], row.method) << name;
    EXPECT_EQ(second["body"], row.body ? row.call.body : "") << name;
    EXPECT_EQ(second["headers"].contains("content-type"), row.body) << name;
    EXPECT_EQ(second["headers"].contains("Authorization"), row.call.bearer) << name;
  }
}

// A request that a redirect makes fails as the first request would: a refused connection, a
// refused scheme or an address that does not parse is "offline", a time-out "timeout", a body
// that breaks off "unexpected_answer", more than ten redirects "offline".
TEST(PlatformClient, AFailureAfterARedirectIsToldAsTheFirstRequestWouldBe) {
  auto& s = service();
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
  const std::string moved = "/moved/v1/legal";
  struct Row {
    const char* name;
    int status;
    std::string location;
    json fault;  // on `moved`; null for none
    int times = 1;  // how often the redirect is answered
    std::chrono::milliseconds timeout{10000};
    bool trust = true;
    double delay = 0;  // before the redirect is answered
  };
  const Row rows[] = {
      {"refused connection", 302, closed + "/v1/legal", nullptr},
      {"refused connection, scheme-relative", 307, "//127.0.0.1:" + std::to_string(closed_port()) + "/v1/legal", nullptr},
      {"refused scheme", 301, "ftp://127.0.0.1:" + std::to_string(s.http_port()) + "/v1/legal", nullptr},
      {"another refused scheme", 308, "file:///etc/passwd", nullptr},
      {"address that does not parse", 303, "http://[bad/v1/legal", nullptr},
      {"empty host", 302, "http:///v1/legal", nullptr},
      {"untrusted certificate", 302, s.https_base() + "/v1/legal", nullptr, 1, std::chrono::milliseconds(10000), false},
      {"closed without answer", 307, moved, {{"path", moved}, {"mode", "close"}}},
      {"hung up without answer", 303, moved, {{"path", moved}, {"mode", "hang_up"}}},
      {"stall", 302, moved, {{"path", moved}, {"mode", "stall"}, {"seconds", 1.5}}, 1, std::chrono::milliseconds(400)},
      {"one time limit for all", 307, moved, {{"path", moved}, {"mode", "slow"}, {"seconds", 0.5}}, 1,
       std::chrono::milliseconds(800), true, 0.5},
      {"body cut off", 308, moved, {{"path", moved}, {"mode", "reset_body"}, {"body", "{\"terms\":1}"}}},
      {"eleven redirects", 302, "/v1/legal", nullptr, 11},
  };
  const std::map<std::string, std::string> expected = {
      {"stall", "timeout | Kavra did not answer in time"},
      {"one time limit for all", "timeout | Kavra did not answer in time"},
      {"body cut off", "unexpected_answer | unexpected answer from Kavra: body"},
  };
  for (const Row& row : rows) {
    s.reset();
    s.fault({{"path", "/v1/legal"},
             {"mode", "answer"},
             {"status", row.status},
             {"headers", {{"Location", row.location}}},
             {"times", row.times},
             {"delay", row.delay}});
    if (!row.fault.is_null()) s.fault(row.fault);
    PlatformClient client = client_for(s.http_base(), row.timeout, row.trust);
    auto legal = client.fetch_legal();
    auto found = expected.find(row.name);
    EXPECT_EQ(legal ? "ok" : outcome(CommandError::from(legal.error())),
              found == expected.end() ? "offline | no connection to Kavra" : found->second)
        << row.name;
  }
  // Ten redirects are followed.
  s.reset();
  s.fault({{"path", "/v1/legal"}, {"mode", "answer"}, {"status", 302}, {"headers", {{"Location", "/v1/legal"}}}, {"times", 10}});
  EXPECT_TRUE(client_for(s.http_base()).fetch_legal());
}

// The corners of following redirects, as the page sees them. A redirect from https down to
// plain http is not followed: it is the answer. A redirect that is the answer keeps its body, so
// the service's own error object reaches the page. A followed redirect's body is never read,
// whatever length it announces. A Location is read as browsers read it against the address it
// came from: "http:/host:port/x" and "http:x" are paths on the same origin.
TEST(PlatformClient, RedirectCorners) {
  auto& s = service();
  SilentListener elsewhere;
  const std::string other = "127.0.0.1:" + std::to_string(elsewhere.port());
  const std::string moved_error = R"({"error":"moved","message":"The service moved."})";
  const Call legal{Method::Get, "/v1/legal", nullptr, false};
  const Call login{Method::Post, "/v1/auth/login", R"({"email":"a@b.c","password":"pw"})", false};
  struct Row {
    const char* name;
    bool https;  // the call goes to the service's https address
    Call call;
    int status;
    std::string location;
    std::string body;  // of the redirect
    json headers;      // of the redirect, besides the Location
    const char* expected;
    std::vector<std::string> paths;  // the requests the service receives, in order
  };
  const json none = json::object();
  const json huge = {{"Content-Length", "2000000"}};
  const Row rows[] = {
      {"https to http is the answer", true, legal, 302, s.http_base() + "/moved/v1/legal", moved_error, none,
       "moved | The service moved.", {"/v1/legal"}},
      {"https to http without an error object", true, legal, 301, s.http_base() + "/moved/v1/legal", "", none,
       "http_301 | HTTP 301 Moved Permanently", {"/v1/legal"}},
      {"scheme-relative from https stays https", true, legal, 302, s.https_base().substr(6) + "/moved/v1/legal",
       moved_error, none, "ok", {"/v1/legal", "/moved/v1/legal"}},
      {"https within https", true, legal, 302, "/moved/v1/legal", moved_error, none, "ok",
       {"/v1/legal", "/moved/v1/legal"}},
      {"http up to https", false, legal, 307, s.https_base() + "/moved/v1/legal", moved_error, none, "ok",
       {"/v1/legal", "/moved/v1/legal"}},
      {"a body elsewhere: the error object", false, login, 307, "http://" + other + "/v1/auth/login", moved_error, none,
       "moved | The service moved.", {"/v1/auth/login"}},
      {"credentials elsewhere over https: the error object", true, login, 308, "https://" + other + "/v1/auth/login",
       moved_error, none, "moved | The service moved.", {"/v1/auth/login"}},
      {"a followed redirect announcing a long body", false, legal, 302, "/moved/v1/legal", "", huge, "ok",
       {"/v1/legal", "/moved/v1/legal"}},
      {"a followed redirect over https announcing a long body", true, login, 307, "/moved/v1/auth/login", "", huge,
       "invalid_credentials | Wrong e-mail address or password.", {"/v1/auth/login", "/moved/v1/auth/login"}},
      {"a redirect that is the answer announcing a long body", true, legal, 302, s.http_base() + "/v1/legal", "", huge,
       "unexpected_answer | unexpected answer from Kavra: body", {"/v1/legal"}},
      {"http:/host:port/x is a path here", false, legal, 302, "http:/" + other + "/v1/legal", moved_error, none,
       "not_found | No such endpoint.", {"/v1/legal", "/" + other + "/v1/legal"}},
      {"http:x is a path in this folder", false, legal, 302, "http:moved", moved_error, none,
       "not_found | No such endpoint.", {"/v1/legal", "/v1/moved"}},
      {"HTTPS:x from https is a path in this folder", true, legal, 302, "HTTPS:../moved/v1/legal", moved_error, none, "ok",
       {"/v1/legal", "/moved/v1/legal"}},
      {"http:x from https goes to host x over http: the answer", true, legal, 302, "http:moved", moved_error, none,
       "moved | The service moved.", {"/v1/legal"}},
  };
  for (const Row& row : rows) {
    s.reset();
    json headers = row.headers;
    headers["Location"] = row.location;
    s.fault({{"path", row.call.path}, {"mode", "answer"}, {"status", row.status}, {"body", row.body}, {"headers", headers}});
    PlatformClient client = client_for(row.https ? s.https_base() : s.http_base(), std::chrono::seconds(5));
    EXPECT_EQ(outcome(send(client, row.call)), row.expected) << row.name;
    std::vector<std::string> paths;
    for (const auto& r : s.requests()) paths.push_back(r["path"]);
    EXPECT_EQ(paths, row.paths) << row.name;
    EXPECT_FALSE(elsewhere.reached()) << row.name;
  }
}

// A redirect's Location is read by the program's rules alone, against the address it came
// from, as browsers read it; libcurl only ever reads the address it resolves to. Where libcurl's
// own reading of a Location would name another host or port, the request still goes where the
// browser's reading leads.
TEST(PlatformClient, ARedirectReadTwoWaysLeadsWhereBrowsersGo) {
  auto& s = service();
  const std::string port = std::to_string(s.http_port());
  struct Row {
    std::string location;  // "{other}" stands for a port where another listener waits
    const char* expected;  // null: whatever answers on the port the browser's reading names
    std::string second_path;  // the redirected request the service receives; empty: none
    bool elsewhere;  // the other listener is reached
  };
  const Row rows[] = {
      {"http://127.0.0.1:" + port + "\\@127.0.0.1:{other}/v1/legal", "not_found | No such endpoint.",
       "/@127.0.0.1:{other}/v1/legal", false},
      {"http://127.0.0.1\\@127.0.0.1:{other}/v1/legal", nullptr, "", false},  // port 80
      {"//127.0.0.1:" + port + "\\@127.0.0.1:{other}/v1/legal", "not_found | No such endpoint.",
       "/@127.0.0.1:{other}/v1/legal", false},
      {"/\\127.0.0.1:{other}/v1/legal", "timeout | Kavra did not answer in time", "", true},
      {"http://127.0.0.1:" + port + "\\@127.0.0.1:" + port + "/v1/legal", "not_found | No such endpoint.",
       "/@127.0.0.1:" + port + "/v1/legal", false},
      {"\\\\127.0.0.1:{other}/v1/legal", "timeout | Kavra did not answer in time", "", true},
  };
  auto with_other = [](std::string text, const std::string& other) {
    for (auto at = text.find("{other}"); at != std::string::npos; at = text.find("{other}"))
      text.replace(at, 7, other);
    return text;
  };
  for (const Row& row : rows) {
    SilentListener elsewhere;
    const std::string other = std::to_string(elsewhere.port());
    const std::string location = with_other(row.location, other);
    s.reset();
    s.fault({{"path", "/v1/legal"}, {"mode", "answer"}, {"status", 302}, {"headers", {{"Location", location}}}});
    auto legal = client_for(s.http_base(), std::chrono::seconds(1)).fetch_legal();
    if (row.expected) {
      EXPECT_EQ(legal ? "ok" : outcome(CommandError::from(legal.error())), row.expected) << location;
    }
    json log = s.requests();
    ASSERT_EQ(log.size(), row.second_path.empty() ? 1u : 2u) << location;
    if (!row.second_path.empty()) {
      EXPECT_EQ(log[1]["path"], with_other(row.second_path, other)) << location;
    }
    EXPECT_EQ(elsewhere.reached(), row.elsewhere) << location;
  }
}

namespace {

// A header as the service writes it: each byte of `raw` on the wire as it is. The loopback
// service sends each character of a header's text as one byte (Latin-1), so each byte is given
// to it as that character.
std::string header_bytes(std::string_view raw) {
  std::string text;
  for (char c : raw) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      text += c;
    } else {
      text += static_cast<char>(0xC0 | (byte >> 6));
      text += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return text;
}

}  // namespace

// A Location is followed to what a browser sends for it: controls, DEL, spaces and bytes past
// ASCII in its path, query and fragment are percent-encoded by the URL Standard's sets ("'" too
// in the query, "`", "{" and "}" in the path), escapes already there are kept as they are, tabs
// inside and controls around it are dropped, and the fragment is never sent; what the sets leave
// out goes as it came. What the service receives, over http and https alike, is the request
// line's own target, as libcurl wrote it.
TEST(PlatformClient, ALocationGoesOutPercentEncodedAsBrowsersSendIt) {
  auto& s = service();
  struct Row {
    std::string location;  // the header's bytes; "{base}" stands for the address it came from
    std::string target;    // the request-target of the redirected request
    std::string expected = "not_found | No such endpoint.";
  };
  const Row rows[] = {
      {"/moved/la\x01nd", "/moved/la%01nd"},
      {"/moved/land?\x7f", "/moved/land?%7F"},
      {"/moved/\x7f\x1f?a\x02" "b\x1b" "c", "/moved/%7F%1F?a%02b%1Bc"},
      {"/moved/a b?x y", "/moved/a%20b?x%20y"},
      {"/moved/caf\xc3\xa9?q=\xc3\xa9&r=\xe2\x82\xac", "/moved/caf%C3%A9?q=%C3%A9&r=%E2%82%AC"},
      {"/moved/\xff\x80?\xfe", "/moved/%FF%80?%FE"},  // not UTF-8: each byte as it came
      {"/moved/x?it's", "/moved/x?it%27s"},
      {"/moved/a\"<>`{}^|'?\"<>`{}^|", "/moved/a%22%3C%3E%60%7B%7D^|'?%22%3C%3E`{}^|"},
      {"/moved/%41%7e%zz%?%20+%2B%", "/moved/%41%7e%zz%?%20+%2B%"},
      {"/moved/a[b]~!$&()*,;=:@?c[d]\\e~!$&()*,;=:@/?", "/moved/a[b]~!$&()*,;=:@?c[d]\\e~!$&()*,;=:@/?"},
      {"/moved/v1/legal#frag \x01ment\xc3\xa9", "/moved/v1/legal", "ok"},
      {"/moved/v1/le\tgal", "/moved/v1/legal", "ok"},
      {"\x01\x1f /moved/v1/legal\x02\x7f", "/moved/v1/legal%02%7F"},  // DEL is no blank
      {"\x02 /moved/v1/legal \x03", "/moved/v1/legal", "ok"},
      {"{base}/moved/\xe2\x82\xac land?\xe2\x82\xac x#\xe2\x82\xac", "/moved/%E2%82%AC%20land?%E2%82%AC%20x"},
      {"../moved/./v1/%2e/legal?a b", "/moved/v1/legal?a%20b"},
  };
  for (const std::string& base : {s.http_base(), s.https_base()}) {
    for (const Row& row : rows) {
      std::string location = row.location;
      if (location.starts_with("{base}")) location.replace(0, 6, base);
      s.reset();
      s.fault({{"path", "/v1/legal"}, {"mode", "answer"}, {"status", 302}, {"headers", {{"Location", header_bytes(location)}}}});
      auto legal = client_for(base, std::chrono::seconds(5)).fetch_legal();
      const std::string name = platform::debug_quote(location);
      EXPECT_EQ(legal ? "ok" : outcome(CommandError::from(legal.error())), row.expected) << name;
      std::vector<std::string> paths;
      for (const auto& r : s.requests()) paths.push_back(r["path"]);
      EXPECT_EQ(paths, (std::vector<std::string>{"/v1/legal", row.target})) << name;
    }
  }
}
