// 200 concurrent GETs of "/v1/me" through one PlatformClient, against `curl --parallel` making
// the same 200 requests with connection reuse, both against the loopback account service.
// Prints each side's rate (best of several rounds) and the ratio; the goal is >= 0.9x curl.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "account/client.h"
#include "fixtures/account_service.h"

namespace {

constexpr int kRequests = 200;
constexpr int kRounds = 5;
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

}  // namespace

int main() {
  LoopbackAccountService service;
  auto client = account::client::PlatformClient::create(service.http_base());
  if (!client) return std::fprintf(stderr, "%s\n", client.error().message.c_str()), 1;
  std::string token = sign_up(*client);
  std::string config = "/tmp/kavra-bench-curl-" + std::to_string(getpid()) + ".conf";

  double best_client = 1e9, best_curl = 1e9;
  bool all_answered = true;
  for (int round = 0; round < kRounds; ++round) {
    auto [c, c_ok] = client_round(*client, token);
    auto [k, k_ok] = curl_round(service.http_base() + "/v1/me", token, config);
    all_answered = all_answered && c_ok == kRequests && k_ok == kRequests;
    if (c_ok != kRequests || k_ok != kRequests)
      std::printf("round %d: client answered %d/%d, curl %d/%d\n", round, c_ok, kRequests, k_ok, kRequests);
    best_client = std::min(best_client, c);
    best_curl = std::min(best_curl, k);
  }
  std::remove(config.c_str());
  double client_rate = kRequests / best_client, curl_rate = kRequests / best_curl;
  std::printf("%d concurrent GET /v1/me, best of %d rounds\n", kRequests, kRounds);
  std::printf("  PlatformClient  %8.0f requests/s\n", client_rate);
  std::printf("  curl --parallel %8.0f requests/s\n", curl_rate);
  std::printf("  ratio %.2fx curl (goal >= 0.9x)%s\n", client_rate / curl_rate, all_answered ? "" : "  NOT ALL ANSWERED");
  return all_answered ? 0 : 1;
}
