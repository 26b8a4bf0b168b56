// Another local process, played by a thread, that holds connections to a loopback port open
// by trickling heads that never end into them, and opens a new one as soon as one is closed.
//
//   Trickler trickler(port, 32, std::chrono::milliseconds(500));
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

inline int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Another local process holding `count` connections, each sending a byte of a head that never
// ends every `tick`, and opening a new one as soon as one is closed.
class Trickler {
 public:
  Trickler(int port, std::size_t count, std::chrono::milliseconds tick)
      : thread_([this, port, count, tick] { run(port, count, tick); }) {}
  ~Trickler() {
    stop_ = true;
    thread_.join();
  }
  std::size_t reopened() const { return reopened_; }

 private:
  void run(int port, std::size_t count, std::chrono::milliseconds tick) {
    std::vector<pollfd> open(count);
    std::vector<std::size_t> sent(count, 0);
    for (auto& p : open) p = {connect_loopback(port), POLLIN | POLLRDHUP, 0};
    const std::string head = "GET /" + std::string(1 << 20, 'a');
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      if (std::chrono::steady_clock::now() >= next) {
        next += tick;
        for (std::size_t i = 0; i < count; ++i)
          if (open[i].fd >= 0) ::send(open[i].fd, &head[sent[i]++], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
      ::poll(open.data(), open.size(), static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 50)));
      for (std::size_t i = 0; i < count; ++i) {
        if (open[i].fd >= 0 && open[i].revents == 0) continue;
        if (open[i].fd >= 0) ::close(open[i].fd);
        open[i] = {connect_loopback(port), POLLIN | POLLRDHUP, 0};
        sent[i] = 0;
        ++reopened_;
      }
    }
    for (auto& p : open)
      if (p.fd >= 0) ::close(p.fd);
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> reopened_{0};
  std::thread thread_;
};
