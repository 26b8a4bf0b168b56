// A tiny HTTP/1.0 server on 127.0.0.1 for one test: it serves one page at "/" and keeps the
// bodies of POSTs to "/result". Plays a remote site that the web view was navigated to.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Serves HTTP/1.0 on a loopback port that the kernel picks, one connection at a time on its own
// thread. The constructor binds and starts `serve`, which polls the listening socket and hands
// each accepted client to `answer`. `answer` reads the whole request through `read_request` and
// replies to a POST to "/result" with an empty body, storing the request body in `results_`. It
// replies to anything else with `page_`. `wait_result` blocks the test thread on `cv_` until the
// first stored body arrives, and `results_` is shared under `mutex_`.
class LoopbackHttp {
 public:
  explicit LoopbackHttp(std::string page) : page_(std::move(page)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed `addr` leaves the port at 0, so the kernel chooses a free port, and `getsockname`
    // reads that port back for `url()`.
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttp() {
    // `serve` notices `stop_` within its 100 ms poll, so `join` can also wait on a request still
    // being answered; the socket is closed only after that.
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // The first POSTed result, waiting up to `seconds`.
  std::string wait_result(int seconds) {
    std::unique_lock lock(mutex_);
    // Gives back an empty string on timeout, which looks the same as a POST with an empty body.
    cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return !results_.empty(); });
    return results_.empty() ? std::string() : results_.front();
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout is what lets the loop see `stop_` without a connection arriving.
      if (poll(&p, 1, 100) <= 0) continue;
      int client = accept(fd_, nullptr, nullptr);
      if (client >= 0) answer(client);
    }
  }

  void answer(int client) {
    std::string request = read_request(client);
    std::string body;
    std::string type = "text/html";
    if (request.starts_with("POST /result")) {
      auto at = request.find("\r\n\r\n");
      std::lock_guard lock(mutex_);
      // Keeps the text after the blank line, or "" when the request has no header end.
      results_.push_back(at == std::string::npos ? "" : request.substr(at + 4));
      cv_.notify_all();
      type = "text/plain";
    } else {
      body = page_;
    }
    std::string head = "HTTP/1.0 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    std::string out = head + body;
    (void)!write(client, out.data(), out.size());
    close(client);
  }

  static std::string read_request(int client) {
    std::string data;
    char buf[4096];
    while (true) {
      auto head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t length = 0;
        auto at = data.find("Content-Length: ");
        if (at == std::string::npos) at = data.find("content-length: ");
        // Only these two spellings are found, and only inside the header; 16 is the length of
        // "Content-Length: ".
        if (at != std::string::npos && at < head_end) length = std::stoul(data.substr(at + 16));
        // For example, with the header ending at 100 and a length of 20, the loop reads until it
        // holds 124 bytes.
        if (data.size() >= head_end + 4 + length) return data;
      }
      pollfd p{client, POLLIN, 0};
      // After 5 s of silence or at end of stream, the partial request is answered as it stands.
      if (poll(&p, 1, 5000) <= 0) return data;
      ssize_t n = read(client, buf, sizeof buf);
      if (n <= 0) return data;
      data.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::string page_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> results_;
};
