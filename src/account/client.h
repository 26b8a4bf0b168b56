// The account service's client: one request per operation, the answer's body or a
// `ClientError` whose slug and text go to the page.
//
// Built once at start and shared by every account operation (it keeps no state between calls
// and needs no lock). A call blocks its worker until the whole answer is in or the time limit
// (15 s by default) runs out. It never retries; callers decide what a failure means.
//
//   auto platform = account::client::PlatformClient::create("https://service.example");
//   auto body = platform->send_request(Method::Post, "/v1/auth/login",
//                                      account::wire::to_text(login), std::nullopt);
//   if (!body) return account::CommandError::from(body.error());
//   auto tokens = account::client::decode<account::wire::TokenResponse>(*body);
//
// Retry guidance for callers: Offline, Timeout and ServerUnavailable may succeed later; Api
// carries the service's own advice in `retry_after`; UnexpectedAnswer will not change by
// retrying.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "account/wire.h"
#include "platform/http.h"
#include "platform/json_reader.h"
#include "platform/result.h"

namespace account::client {

struct ClientError {
  struct Api {
    std::uint16_t status = 0;
    std::string code;
    std::string message;
    std::optional<std::uint64_t> retry_after;
    bool operator==(const Api&) const = default;
  };
  struct Offline {
    bool operator==(const Offline&) const = default;
  };
  struct Timeout {
    bool operator==(const Timeout&) const = default;
  };
  struct ServerUnavailable {
    bool operator==(const ServerUnavailable&) const = default;
  };
  struct UnexpectedAnswer {
    std::string detail;  // "body", the reader's description, or "installation id"
    bool operator==(const UnexpectedAnswer&) const = default;
  };
  std::variant<Api, Offline, Timeout, ServerUnavailable, UnexpectedAnswer> value;

  // "offline", "timeout", "server_unavailable", "unexpected_answer", or the service's code.
  std::string_view slug() const;
  // The text for the person.
  std::string display() const;
  bool operator==(const ClientError&) const = default;
};

enum class Method { Get, Post, Patch, Delete };

struct ClientOptions {
  std::chrono::milliseconds timeout{15000};
  std::optional<std::string> ca_file;  // tests only
};

class PlatformClient {
 public:
  // `base` has no trailing "/". Fails with "http client: {}".
  static platform::Result<PlatformClient> create(std::string base, ClientOptions options = {});

  // The address is `base` + `path`, nothing added or removed. `body` is a request record's
  // compact JSON (sent with "content-type: application/json"); `bearer` the access token.
  platform::Result<std::string, ClientError> send_request(Method method, std::string_view path,
                                                          std::optional<std::string> body,
                                                          std::optional<std::string> bearer) const;

  // GET "/v1/legal", read as a LegalResponse.
  platform::Result<wire::LegalResponse, ClientError> fetch_legal() const;

  const std::string& base() const { return base_; }
  // Ends the client: a request in flight fails at once as "offline", and so does every later
  // one; its connections are closed when this returns.
  void shutdown() { http_.shutdown(); }

 private:
  PlatformClient(std::string base, platform::http::Client http) : base_(std::move(base)), http_(std::move(http)) {}
  std::string base_;
  platform::http::Client http_;
};

// A failure of the HTTP client while sending or while receiving the body.
ClientError transport_error(const platform::http::Failure& failure);

// A status outside 200–299 and 500–599, with its body.
ClientError api_error(std::uint16_t status, std::string_view body);

// "Not Found" for 404; "<unknown status code>" for a status without a phrase.
std::string_view reason_phrase(std::uint16_t status);

// A successful answer's body as record T.
template <class T>
platform::Result<T, ClientError> decode(std::string_view body) {
  auto read = platform::json::read_text<T>(body);
  if (!read) return platform::fail(ClientError{ClientError::UnexpectedAnswer{read.error().message()}});
  return std::move(read).value();
}

}  // namespace account::client

namespace account {

// The error object of every account command.
struct CommandError {
  std::string error;
  std::string message;
  std::optional<std::uint64_t> retry_after;  // written only when present

  static CommandError from(const client::ClientError& e);
  // One of the program's own errors, without `retry_after`.
  static CommandError make(std::string error, std::string message);
  // Reports "account storage: {failure}", then gives "storage" (defined with the service).
  static CommandError storage(std::string_view failure);
  nlohmann::ordered_json to_json() const;
  bool operator==(const CommandError&) const = default;
};

}  // namespace account
