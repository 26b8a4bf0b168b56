// What the production-shaped tests share: the server certificate that in_production_shape.sh
// made for the run (signed by the only authority in the namespace's system store), servers on
// the default ports, and the check that a request reached its server as a browser sends it.
//
//   LoopbackAccountService service(shape::listen());        // 127.0.0.1:443 and :80
//   shape::expect_sent_as_browser(service.requests()[0], "api.kavra.test");
//
// Run outside the wrapper the tests fail at once: on this machine's own network the names they
// use lead nowhere, and passing without the namespace would prove nothing.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fixtures/loopback_script.h"
#include "platform/url.h"

namespace shape {

// Whether this process runs inside in_production_shape.sh.
inline bool inside() { return std::getenv("KAVRA_SHAPE_CERT") != nullptr && std::getenv("KAVRA_SHAPE_KEY") != nullptr; }

inline constexpr const char* kOutside = "run through tests/production_shape/in_production_shape.sh (ctest does)";

// Listens with the run's certificate on 127.0.0.1, on the default ports unless told otherwise.
inline LoopbackListen listen(int https_port = 443, int http_port = 80) {
  return {.cert = std::getenv("KAVRA_SHAPE_CERT"), .key = std::getenv("KAVRA_SHAPE_KEY"),
          .http_port = http_port, .https_port = https_port};
}

// The host of an absolute address, as the program's own URL rules read it; empty when it does
// not parse.
inline std::string host_of(std::string_view address) {
  auto url = platform::parse_url(address);
  return url ? url->host : "";
}

// The path of a base address, with no trailing "/": "" for "https://host".
inline std::string path_prefix(std::string_view base) {
  auto url = platform::parse_url(base);
  std::string path = url ? url->path : "";
  while (path.ends_with('/')) path.pop_back();
  return path;
}

// The port a server must listen on for `address`: its own, or its scheme's default.
inline int port_of(std::string_view address) {
  auto url = platform::parse_url(address);
  return url ? static_cast<int>(url->port_or_default().value_or(0)) : 0;
}

// A request as the loopback scripts log it ({"headers", "sni", ...}) was sent to `host` as a
// browser sends it: the Host header is the name alone on the default port, and over TLS the
// handshake asked for that name (no name is sent for an IP address).
inline void expect_sent_as_browser(const nlohmann::json& request, const std::string& host, bool tls = true) {
  const auto& headers = request["headers"];
  ASSERT_TRUE(headers.contains("Host")) << request.dump();
  EXPECT_EQ(headers["Host"], host) << request.dump();
  bool named = tls && host.find_first_not_of("0123456789.") != std::string::npos;
  EXPECT_EQ(request["sni"], named ? nlohmann::json(host) : nlohmann::json(nullptr)) << request.dump();
}

}  // namespace shape
