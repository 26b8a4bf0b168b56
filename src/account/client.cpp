/*
 * Sends one HTTP request per call to the account service and sorts every outcome into either the
 * answer's body or a ClientError. Transport failures, 5xx statuses and other non-2xx statuses each
 * become their own kind of error. The slug and display text come from visiting the error's
 * variant. CommandError then turns a ClientError into the JSON error object that the commands
 * answer with. The client itself holds only the base address and the HTTP client, so a call shares
 * no state with another call.
 */
#include "account/client.h"

#include <utility>

namespace account::client {

namespace {

constexpr std::string_view kUserAgent = "kavra-editor/0.13.0";
// Far above any answer of the service; a longer one is not read into memory.
constexpr std::uint64_t kMaxAnswerBytes = 1 << 20;

// Joins several lambdas into one visitor, so std::visit in slug and display runs the lambda whose
// parameter matches the alternative the variant holds.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang before 17 does not deduce an aggregate's template arguments by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The final return is reached only when m holds a value outside the four enumerators, such as one
// cast from an integer.
std::string_view method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

}  // namespace

// For Api the service's own code passes through unchanged, such as the code read from an error
// body or "http_404" made by api_error. The view points into this error and must not outlive it.
std::string_view ClientError::slug() const {
  return std::visit(Overloaded{
                        [](const Api& a) -> std::string_view { return a.code; },
                        [](const Offline&) -> std::string_view { return "offline"; },
                        [](const Timeout&) -> std::string_view { return "timeout"; },
                        [](const ServerUnavailable&) -> std::string_view { return "server_unavailable"; },
                        [](const UnexpectedAnswer&) -> std::string_view { return "unexpected_answer"; },
                    },
                    value);
}

// Api uses the service's message as it stands; UnexpectedAnswer appends its detail, such as "body"
// when the answer could not be read.
std::string ClientError::display() const {
  return std::visit(Overloaded{
                        [](const Api& a) { return a.message; },
                        [](const Offline&) { return std::string("no connection to Kavra"); },
                        [](const Timeout&) { return std::string("Kavra did not answer in time"); },
                        [](const ServerUnavailable&) { return std::string("Kavra is not available right now"); },
                        [](const UnexpectedAnswer& u) { return "unexpected answer from Kavra: " + u.detail; },
                    },
                    value);
}

// The timeout and optional CA file go straight to the HTTP client. If that client cannot be built,
// no PlatformClient exists, so every PlatformClient has a working HTTP client.
platform::Result<PlatformClient> PlatformClient::create(std::string base, ClientOptions options) {
  auto http = platform::http::Client::create(
      {.timeout = options.timeout, .user_agent = std::string(kUserAgent), .ca_file = std::move(options.ca_file)});
  if (!http) return platform::fail("http client: " + http.error().message);
  return PlatformClient(std::move(base), std::move(http).value());
}

platform::Result<std::string, ClientError> PlatformClient::send_request(Method method, std::string_view path,
                                                                        std::optional<std::string> body,
                                                                        std::optional<std::string> bearer) const {
  // The size cap is handed to the HTTP client, so an answer over 1 MiB fails as TooLarge, which
  // transport_error maps to UnexpectedAnswer "body".
  platform::http::Request request{.method = std::string(method_name(method)),
                                  .url = base_ + std::string(path),
                                  .body = std::move(body),
                                  .max_body_bytes = kMaxAnswerBytes};
  // The content type is set only when there is a body, so a GET without one carries no such
  // header.
  if (request.body) request.headers.emplace_back("content-type", "application/json");
  if (bearer) request.headers.emplace_back("Authorization", "Bearer " + *bearer);
  auto answer = http_.send(std::move(request));
  // There is no status at all, because the exchange never completed; transport_error picks the
  // kind.
  if (!answer) return platform::fail(transport_error(answer.error()));
  unsigned status = answer->status;
  // A 204 gives its possibly empty body. A 503 gives ServerUnavailable without its body being
  // read. A 404, a 429, and any 1xx or 3xx status go to api_error, which reads the service's error
  // record.
  if (status >= 200 && status <= 299) return std::move(answer->body);
  if (status >= 500 && status <= 599) return platform::fail(ClientError{ClientError::ServerUnavailable{}});
  return platform::fail(api_error(static_cast<std::uint16_t>(status), answer->body));
}

platform::Result<wire::LegalResponse, ClientError> PlatformClient::fetch_legal() const {
  // TRY passes any ClientError from send_request back unchanged. Only a 2xx body reaches decode,
  // and a failed read there becomes UnexpectedAnswer.
  std::string body = TRY(send_request(Method::Get, "/v1/legal", std::nullopt, std::nullopt));
  return decode<wire::LegalResponse>(body);
}

// Only a timeout and the two body failures get their own kinds. Address, scheme and other
// failures, and any kind not listed, fall through to Offline.
ClientError transport_error(const platform::http::Failure& failure) {
  using Kind = platform::http::Failure::Kind;
  switch (failure.kind) {
    case Kind::Timeout: return ClientError{ClientError::Timeout{}};
    case Kind::Body:
    case Kind::TooLarge: return ClientError{ClientError::UnexpectedAnswer{"body"}};
    case Kind::Address:
    case Kind::Scheme:
    case Kind::Other: break;
  }
  return ClientError{ClientError::Offline{}};
}

ClientError api_error(std::uint16_t status, std::string_view body) {
  auto read = platform::json::read_text<wire::ApiError>(body);
  if (read) return ClientError{ClientError::Api{status, read->error, read->message, read->retry_after}};
  std::string number = std::to_string(status);
  return ClientError{ClientError::Api{status, "http_" + number, "HTTP " + number + " " + std::string(reason_phrase(status)),
                                      std::nullopt}};
}

// Only 1xx, 3xx and 4xx phrases are listed, because send_request passes api_error only statuses
// outside 200–299 and 500–599.
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    default: return "<unknown status code>";
  }
}

}  // namespace account::client

namespace account {

// retry_after is copied only from an Api error; every other kind leaves it empty.
CommandError CommandError::from(const client::ClientError& e) {
  CommandError c{std::string(e.slug()), e.display(), std::nullopt};
  if (const auto* api = std::get_if<client::ClientError::Api>(&e.value)) c.retry_after = api->retry_after;
  return c;
}

CommandError CommandError::make(std::string error, std::string message) {
  return CommandError{std::move(error), std::move(message), std::nullopt};
}

// ordered_json keeps "error" before "message". retry_after is added only when present, so a
// missing value gives no key rather than null.
nlohmann::ordered_json CommandError::to_json() const {
  nlohmann::ordered_json j{{"error", error}, {"message", message}};
  if (retry_after) j["retry_after"] = *retry_after;
  return j;
}

}  // namespace account
