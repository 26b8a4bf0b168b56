// A plain-HTTP/1.1 receiver on 127.0.0.1 (or another loopback address, such as 127.0.0.2 for
// a host that is not named as loopback) for tests: records every request and answers 200 with
// "{}", or what `answer_with` set. Connections are kept alive. `hold()` makes it keep
// each request unanswered until `release()`, so a test can see what a client does while the
// network is slow.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct HttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class LoopbackReceiver {
 public:
  explicit LoopbackReceiver(std::chrono::milliseconds answer_delay = std::chrono::milliseconds(0),
                            const char* address = "127.0.0.1")
      : delay_(answer_delay) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::inet_pton(AF_INET, address, &addr.sin_addr) != 1 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("loopback receiver: cannot listen");
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackReceiver() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      held_ = false;
    }
    changed_.notify_all();
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // From now on answers with this status line ("429 Too Many Requests") and extra header
  // lines ("Retry-After: 60\r\n"), and the body "{}".
  void answer_with(const std::string& status, const std::string& header_lines = "") {
    std::lock_guard lock(mutex_);
    answer_ = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n" + header_lines +
              "\r\n{}";
  }

  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }

  // Waits until `count` requests have arrived (answered or held), at most `limit`.
  std::vector<HttpRequest> wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
    return requests_;
  }
  std::vector<HttpRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  // Polls so that the loops notice `stopping_`.
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 50) > 0;
  }

  void accept_loop() {
    while (!stopping()) {
      if (!readable(listener_)) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads until `buffer` holds `size` bytes; false when the peer closed or the receiver stops.
  bool fill(int fd, std::string& buffer, std::size_t size) {
    char chunk[65536];
    while (buffer.size() < size) {
      if (stopping()) return false;
      if (!readable(fd)) continue;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }

  bool read_request(int fd, std::string& buffer, HttpRequest& request) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
      if (!fill(fd, buffer, buffer.size() + 1)) return false;
    std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    request.method = first.substr(0, first.find(' '));
    request.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    while (line_end != std::string::npos) {
      std::size_t next = head.find("\r\n", line_end + 2);
      std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
      std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::size_t value_at = line.find_first_not_of(' ', colon + 1);
      request.headers[name] = value_at == std::string::npos ? "" : line.substr(value_at);
      line_end = next;
    }
    std::size_t length = request.headers.count("content-length") ? std::stoul(request.headers["content-length"]) : 0;
    if (!fill(fd, buffer, length)) return false;
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);
    return true;
  }

  void serve(int fd) {
    std::string buffer;
    HttpRequest request;
    while (read_request(fd, buffer, request)) {
      std::unique_lock lock(mutex_);
      requests_.push_back(std::move(request));
      changed_.notify_all();
      changed_.wait_for(lock, delay_, [&] { return stopping_; });
      changed_.wait(lock, [&] { return !held_ || stopping_; });
      std::string answer = answer_;
      lock.unlock();
      if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
      request = HttpRequest{};
    }
    ::close(fd);
  }

  std::chrono::milliseconds delay_;
  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool held_ = false;
  std::string answer_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  std::vector<HttpRequest> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace testing_support
