// What the HTTP client does when storing a header or a piece of an answer's body fails inside
// libcurl's callbacks: the call ends as a failure of that stage, no exception unwinds through
// libcurl, and the client goes on serving the next call.
//
// Its own executable: it stands in for operator new, so that an allocation of a size the test
// names fails with std::bad_alloc, on whichever thread it is made.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include "fixtures/account_service.h"
#include "platform/http.h"

namespace {

// While not zero, an allocation of this many bytes or more fails.
std::atomic<std::size_t> failing_size{0};

}  // namespace

// The stand-ins pair malloc with free; GCC would take the free inlined after a new for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
  std::size_t limit = failing_size.load();
  if (limit != 0 && size >= limit) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using platform::http::Failure;

LoopbackAccountService& service() {
  static LoopbackAccountService s;
  return s;
}

// Fails allocations of `size` bytes or more while it lives.
class FailingAllocations {
 public:
  explicit FailingAllocations(std::size_t size) { failing_size = size; }
  ~FailingAllocations() { failing_size = 0; }
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
};

platform::http::Client make_client() {
  auto client = platform::http::Client::create({.timeout = std::chrono::seconds(10), .user_agent = "test"});
  if (!client) throw std::runtime_error(client.error().message);
  return std::move(client).value();
}

platform::http::Request get_me() {
  return {.method = "GET", .url = service().http_base() + "/v1/me", .max_body_bytes = 8u << 20};
}

std::string outcome(const platform::Result<platform::http::Response, Failure>& answer) {
  if (answer) return "status " + std::to_string(answer->status);
  switch (answer.error().kind) {
    case Failure::Kind::Body: return "body";
    case Failure::Kind::Other: return "other";
    default: return "another failure: " + answer.error().description;
  }
}

// The service answers the next GET /v1/me with `body` and the extra header fields.
void answer_next(const std::string& body, const nlohmann::json& headers) {
  service().reset();
  service().fault({{"path", "/v1/me"}, {"mode", "answer"}, {"status", 200}, {"body", body}, {"headers", headers}});
}

// A header of 90 kB cannot be stored: the answer fails before its body; a body of 2 MB cannot
// be held: it fails as one of the body. The next call of the same client is answered.
TEST(HttpCallbacks, AFailedAllocationEndsTheCallAsAFailureOfItsStage) {
  struct Row {
    const char* name;
    std::string body;
    nlohmann::json headers;
    const char* expected;
  } rows[] = {
      {"a header", "{}", {{"X-Large", std::string(90000, 'h')}}, "other"},
      {"a piece of the body", std::string(2u << 20, 'b'), nlohmann::json::object(), "body"},
  };
  platform::http::Client client = make_client();
  for (const Row& row : rows) {
    answer_next(row.body, row.headers);
    {
      FailingAllocations failing(64 * 1024);
      auto answer = client.send(get_me());
      EXPECT_EQ(outcome(answer), row.expected) << row.name;
    }
    answer_next(row.body, row.headers);
    auto again = client.send(get_me());
    EXPECT_EQ(outcome(again), "status 200") << row.name;
    if (again) {
      EXPECT_EQ(again->body.size(), row.body.size()) << row.name;
    }
  }
}

// The request's own callbacks run inside libcurl's too: one that throws ends the call as a
// failure of the body, as a sink that refuses a piece does.
TEST(HttpCallbacks, ARequestCallbackThatThrowsEndsTheCall) {
  platform::http::Client client = make_client();
  for (bool in_sink : {true, false}) {
    answer_next(std::string(1000, 'b'), nlohmann::json::object());
    platform::http::Request request = get_me();
    if (in_sink) request.body_sink = [](std::string_view) -> bool { throw std::bad_alloc(); };
    else request.on_body_chunk = [](std::size_t, std::optional<std::uint64_t>) { throw std::runtime_error("no room"); };
    EXPECT_EQ(outcome(client.send(std::move(request))), "body") << (in_sink ? "sink" : "progress");
  }
  answer_next("{}", nlohmann::json::object());
  EXPECT_EQ(outcome(client.send(get_me())), "status 200");
}

}  // namespace
