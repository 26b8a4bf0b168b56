// The loopback road of large raw answers: parts only for the bundle's origin, each byte once.
#include "shell/gtk/loopback_answers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One HTTP GET of `path` to the loopback port; the whole answer (head and body).
std::string http_get(int port, const std::string& path, const std::string& origin) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "no connection";
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                        (origin.empty() ? "" : "Origin: " + origin + "\r\n") + "\r\n";
  ::send(fd, request.data(), request.size(), 0);
  std::string answer;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

std::string body_of(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

TEST(LoopbackAnswers, PartsGoOnlyToTheBundleAndEachByteOnce) {
  std::vector<std::uint8_t> bytes(1000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  auto url = shell::gtk::LoopbackAnswers::shared().park(bytes);
  ASSERT_TRUE(url.has_value());
  EXPECT_TRUE(bytes.empty());
  std::string rest = url->substr(std::string("http://127.0.0.1:").size());
  int port = std::stoi(rest);
  std::string token_path = rest.substr(rest.find('/'));

  EXPECT_TRUE(http_get(port, token_path + "/0/600", "").starts_with("HTTP/1.1 404"));
  EXPECT_TRUE(http_get(port, token_path + "/0/600", "http://evil.example").starts_with("HTTP/1.1 404"));
  EXPECT_TRUE(http_get(port, token_path + "/0/1001", "kavra://localhost").starts_with("HTTP/1.1 404"));
  EXPECT_TRUE(http_get(port, "/00000000000000000000000000000000/0/10", "kavra://localhost").starts_with("HTTP/1.1 404"));

  std::string first = http_get(port, token_path + "/0/600", "kavra://localhost");
  ASSERT_TRUE(first.starts_with("HTTP/1.1 200")) << first.substr(0, 100);
  EXPECT_NE(first.find("Access-Control-Allow-Origin: kavra://localhost\r\n"), std::string::npos);
  std::string second = body_of(http_get(port, token_path + "/600/1000", "kavra://localhost"));
  std::string whole = body_of(first) + second;
  ASSERT_EQ(whole.size(), 1000u);
  for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(static_cast<std::uint8_t>(whole[i]), i % 256) << i;
  // Every byte has been served: the answer is gone.
  EXPECT_TRUE(http_get(port, token_path + "/0/600", "kavra://localhost").starts_with("HTTP/1.1 404"));
}

}  // namespace
