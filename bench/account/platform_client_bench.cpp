// 200 concurrent GETs of "/v1/me" through one PlatformClient, against `curl --parallel` making
// the same 200 requests with connection reuse. Both go to a small threaded keep-alive server in
// this process that answers every request with the account service's own /v1/me answer
// (fetched once from the loopback account service), so that the server is never the limit.
// Both sides are warmed by one round and then alternate; each side's rate is printed as
// min/median/max over the rounds, with the ratios of each round's pair; the goal is >= 0.9x curl
// (the median of the pairs).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "account/client.h"
#include "fixtures/account_service.h"
#include "page_bench.h"
#include "paired_ratios.h"

namespace {

constexpr int kRequests = 200;
constexpr int kRounds = 7;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string sign_up(const account::client::PlatformClient& client) {
  auto here = account::wire::Installation::this_machine("0f8e1c2a-0000-4000-8000-000000000001", "0.13.0");
  auto body = client.send_request(account::client::Method::Post, "/v1/auth/signup",
                                  account::wire::to_text(account::wire::SignupRequest{"bench@b.c", "pw", "2026-10", {}, here}),
                                  std::nullopt);
  if (!body) throw std::runtime_error(body.error().display());
  return account::client::decode<account::wire::TokenResponse>(*body)->access_token;
}

// Returns the round's duration in seconds and how many requests were answered with a record.
std::pair<double, int> client_round(const account::client::PlatformClient& client, const std::string& token) {
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&] {
      auto body = client.send_request(account::client::Method::Get, "/v1/me", std::nullopt, token);
      if (body && account::client::decode<account::wire::MeResponse>(*body)) ++answered;
    });
  }
  for (auto& t : threads) t.join();
  return {seconds_since(start), answered.load()};
}

std::pair<double, int> curl_round(const std::string& url, const std::string& token, const std::string& config) {
  {
    std::ofstream c(config);
    c << "header = \"Authorization: Bearer " << token << "\"\n";
    for (int i = 0; i < kRequests; ++i) c << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
  }
  std::string cmd = "curl -s --parallel --parallel-max " + std::to_string(kRequests) + " -w '%{http_code}\\n' -K " + config + " 2>/dev/null";
  auto start = Clock::now();
  FILE* p = popen(cmd.c_str(), "r");
  int answered = 0;
  char line[64];
  while (p && fgets(line, sizeof line, p)) answered += std::string(line) == "200\n";
  if (p) pclose(p);
  return {seconds_since(start), answered};
}

// Answers every request on 127.0.0.1 with one fixed 200 answer, keep-alive, a thread per
// connection; lives as long as the process.
class FixedAnswerServer {
 public:
  explicit FixedAnswerServer(const std::string& body) {
    answer_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body;
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 512) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("no loopback server");
    port_ = ntohs(address.sin_port);
    std::thread([this, listener] {
      for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) std::thread([this, fd] { serve(fd); }).detach();
      }
    }).detach();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve(int fd) const {
    std::string pending;
    char buf[16384];
    for (;;) {
      std::size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return (void)::close(fd);
        pending.append(buf, static_cast<std::size_t>(n));
      }
      pending.erase(0, end + 4);  // GET requests carry no body
      if (::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer_.size()))
        return (void)::close(fd);
    }
  }
  std::string answer_;
  int port_ = 0;
};

int run() {
  if (std::system("curl --version >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "platform_client_bench: needs the curl command as its floor, and it does not run\n");
    return 1;
  }
  std::string me_body, token;
  {
    LoopbackAccountService service;
    auto real = account::client::PlatformClient::create(service.http_base());
    if (!real) return std::fprintf(stderr, "platform_client_bench: %s\n", real.error().message.c_str()), 1;
    token = sign_up(*real);
    auto body = real->send_request(account::client::Method::Get, "/v1/me", std::nullopt, token);
    if (!body)
      return std::fprintf(stderr, "platform_client_bench: no answer to /v1/me: %s\n", body.error().display().c_str()), 1;
    me_body = *body;
  }
  FixedAnswerServer server(me_body);
  auto client = account::client::PlatformClient::create(server.base());
  if (!client) return std::fprintf(stderr, "platform_client_bench: %s\n", client.error().message.c_str()), 1;
  std::string config = "/tmp/kavra-bench-curl-" + std::to_string(getpid()) + ".conf";
  std::string url = server.base() + "/v1/me";

  client_round(*client, token);  // warm both sides once
  curl_round(url, token, config);
  std::vector<double> client_rates, curl_rates;
  bool all_answered = true;
  for (int round = 0; round < kRounds; ++round) {
    std::pair<double, int> c, k;
    if (round % 2) {
      c = client_round(*client, token);
      k = curl_round(url, token, config);
    } else {
      k = curl_round(url, token, config);
      c = client_round(*client, token);
    }
    all_answered = all_answered && c.second == kRequests && k.second == kRequests;
    if (c.second != kRequests || k.second != kRequests)
      std::printf("round %d: client answered %d/%d, curl %d/%d\n", round, c.second, kRequests, k.second, kRequests);
    client_rates.push_back(kRequests / c.first);
    curl_rates.push_back(kRequests / k.first);
  }
  std::remove(config.c_str());
  auto a = bench::spread_of(client_rates), b = bench::spread_of(curl_rates);
  std::printf("%d concurrent GET /v1/me against a keep-alive loopback server, %d rounds each, alternating\n", kRequests,
              kRounds);
  std::printf("  PlatformClient  min/median/max %s requests/s\n", bench::to_text(a, 0).c_str());
  std::printf("  curl --parallel min/median/max %s requests/s\n", bench::to_text(b, 0).c_str());
  std::printf("  rate PlatformClient / curl, each round's pair: %s%s\n",
              bench::ratio_verdict(bench::paired_ratios(client_rates, curl_rates), bench::at_least(0.9), 2).c_str(),
              all_answered ? "" : "  NOT ALL ANSWERED");
  if (!all_answered) std::fprintf(stderr, "platform_client_bench: not every request was answered (see the rounds above)\n");
  std::fflush(stdout);
  std::_Exit(all_answered ? 0 : 1);  // the server's threads live on
}

}  // namespace

// The loopback account service (a Python fixture) and the fixed-answer server throw when they
// cannot start.
int main() {
  try {
    return run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "platform_client_bench: %s\n", e.what());
    return 1;
  }
}
