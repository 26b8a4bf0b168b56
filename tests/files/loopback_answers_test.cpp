// The loopback road of large raw answers: parts only for the bundle's origin, each byte once,
// several parts on one kept connection, and a file's parts read as they are asked for; and a
// server that any local process may connect to, which serves a bounded number of connections,
// gives a request's head one time limit, and outlives a connection's failure.
#include "shell/gtk/loopback_answers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "file_commands.h"
#include "trickling_connections.h"

namespace {

std::string get_request(const std::string& path, const std::string& origin, const std::string& more = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (origin.empty() ? "" : "Origin: " + origin + "\r\n") +
         more + "\r\n";
}

// Everything `fd` sends until it closes.
std::string read_to_close(int fd) {
  std::string answer;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  return answer;
}

// One HTTP GET of `path` to the loopback port on a connection of its own; the whole answer
// (head and body).
std::string http_get(int port, const std::string& path, const std::string& origin) {
  int fd = connect_loopback(port);
  if (fd < 0) return "no connection";
  std::string request = get_request(path, origin, "Connection: close\r\n");
  ::send(fd, request.data(), request.size(), 0);
  std::string answer = read_to_close(fd);
  ::close(fd);
  return answer;
}

// The answers in `stream`, split by their Content-Length: {head, body} each.
std::vector<std::pair<std::string, std::string>> split_answers(std::string stream) {
  std::vector<std::pair<std::string, std::string>> answers;
  while (!stream.empty()) {
    std::size_t blank = stream.find("\r\n\r\n");
    if (blank == std::string::npos) break;
    std::string head = stream.substr(0, blank + 4);
    std::size_t at = head.find("Content-Length: ");
    std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    answers.emplace_back(head, stream.substr(blank + 4, length));
    stream.erase(0, blank + 4 + length);
  }
  return answers;
}

struct Parked {
  int port = 0;
  std::string token_path;  // "/<token>"
};

Parked parked_at(const std::optional<std::string>& url) {
  if (!url) return {};
  std::string rest = url->substr(std::string("http://127.0.0.1:").size());
  return {std::stoi(rest), rest.substr(rest.find('/'))};
}

Parked park_counting(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return parked_at(shell::gtk::LoopbackAnswers::shared().park(bytes));
}

// A file answer of the file at `path`, parked.
Parked park_file(const std::string& path) {
  auto opened = commands::open_binary_file(path);
  if (!opened.ok()) return {};
  return parked_at(shell::gtk::LoopbackAnswers::shared().park(std::get<shell::FileAnswer>(*opened)));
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

// A text answer cut anywhere is served in parts cut at characters, which tile it exactly; a part
// that starts with U+FEFF is marked, the others go as plain bytes.
TEST(LoopbackAnswers, TextPartsAreCutAtCharacters) {
  const std::string text = "\xEF\xBB\xBF" "a\xF0\x9F\x98\x80" "\xEF\xBB\xBF" "\xE7\xB5\x90" "b";  // 15 bytes
  shell::gtk::AnswerBody body{std::string(text)};
  auto url = shell::gtk::LoopbackAnswers::shared().park(body, true);
  ASSERT_TRUE(url.has_value());
  std::string rest = url->substr(std::string("http://127.0.0.1:").size());
  int port = std::stoi(rest);
  std::string token_path = rest.substr(rest.find('/'));
  struct Part {
    int start, end;
    std::string bytes;
    bool marked;
  } const parts[] = {
      {0, 6, "\xEF\xBB\xBF" "a", true},                // 6 falls inside the emoji at 4
      {6, 9, "\xF0\x9F\x98\x80", false},                 // 9 falls inside the U+FEFF at 8
      {9, 13, "\xEF\xBB\xBF", true},                     // 13 falls inside the character at 11
      {13, 15, "\xE7\xB5\x90" "b", false},
  };
  std::string whole;
  for (const auto& p : parts) {
    std::string answer = http_get(port, token_path + "/" + std::to_string(p.start) + "/" + std::to_string(p.end),
                                  "kavra://localhost");
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << p.start;
    EXPECT_EQ(body_of(answer), p.bytes) << p.start;
    EXPECT_EQ(answer.find("Content-Type: application/x-kavra-text\r\n") != std::string::npos, p.marked) << p.start;
    whole += body_of(answer);
  }
  EXPECT_EQ(whole, text);
  // Every byte has been served: the answer is gone.
  EXPECT_TRUE(http_get(port, token_path + "/0/15", "kavra://localhost").starts_with("HTTP/1.1 404"));
}

// A file answer is read part by part as the parts are asked for, exactly the file's bytes; once
// the file has changed in place, a part comes as the call's rejection (400, a JSON string) in
// place of bytes that might mix two versions.
TEST(LoopbackAnswers, FilePartsAreReadWhenAskedAndRefusedOnceTheFileChanged) {
  const std::string origin = "kavra://localhost";
  std::string pattern(300000, '\0');
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>((i * 2654435761u) >> 24);
  std::string dir = (std::filesystem::temp_directory_path() / ("kavra-loopback-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(dir);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
  } const cases[] = {
      {"shorter", [](const std::string& p) { std::filesystem::resize_file(p, 150000); }},
      {"longer", [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; }},
  };
  for (const auto& c : cases) {
    std::string path = dir + "/" + c.name;
    std::ofstream(path, std::ios::binary) << pattern;
    auto opened = commands::open_binary_file(path);
    ASSERT_TRUE(opened.ok());
    auto url = shell::gtk::LoopbackAnswers::shared().park(std::get<shell::FileAnswer>(*opened));
    ASSERT_TRUE(url.has_value());
    std::string rest = url->substr(std::string("http://127.0.0.1:").size());
    int port = std::stoi(rest);
    std::string token_path = rest.substr(rest.find('/'));
    EXPECT_TRUE(http_get(port, token_path + "/0/10", "http://evil.example").starts_with("HTTP/1.1 404")) << c.name;
    std::string first = http_get(port, token_path + "/100000/200000", origin);
    ASSERT_TRUE(first.starts_with("HTTP/1.1 200")) << c.name << first.substr(0, 100);
    EXPECT_TRUE(body_of(first) == pattern.substr(100000, 100000)) << c.name;
    c.change(path);
    std::string refused = http_get(port, token_path + "/0/100000", origin);
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 400")) << c.name << refused.substr(0, 100);
    EXPECT_NE(refused.find("Content-Type: application/json\r\n"), std::string::npos) << c.name;
    EXPECT_NE(refused.find("Access-Control-Allow-Origin: kavra://localhost\r\n"), std::string::npos) << c.name;
    EXPECT_EQ(body_of(refused), shell::Json("read_binary_file(" + path + "): the file changed while it was read").dump())
        << c.name;
  }
  std::filesystem::remove_all(dir);
}

// An answer the page never fetches goes when its time is up, with nothing else happening: its
// memory, or its open file, is not kept until the next answer comes.
TEST(LoopbackAnswers, AnswersNeverFetchedGoWhenTheirTimeIsUp) {
  auto& answers = shell::gtk::LoopbackAnswers::shared();
  std::string dir = (std::filesystem::temp_directory_path() / ("kavra-expiry-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/file", std::ios::binary) << std::string(200000, 'x');

  answers.set_lifetime(std::chrono::milliseconds(300));
  Parked bytes = park_counting(8 << 20);
  ASSERT_NE(bytes.port, 0);
  std::weak_ptr<const platform::FileRanges> file;
  {
    auto opened = commands::open_binary_file(dir + "/file");
    ASSERT_TRUE(opened.ok());
    file = std::get<shell::FileAnswer>(*opened).file;
    ASSERT_TRUE(answers.park(std::get<shell::FileAnswer>(*opened)).has_value());
  }
  EXPECT_GE(answers.held(), (8u << 20) + 200000);
  EXPECT_FALSE(file.expired());

  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (answers.held() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(answers.held(), 0u);
  EXPECT_TRUE(file.expired());
  EXPECT_TRUE(http_get(bytes.port, bytes.token_path + "/0/10", "kavra://localhost").starts_with("HTTP/1.1 404"));
  answers.set_lifetime(std::chrono::minutes(1));
  std::filesystem::remove_all(dir);
}

// The page's network stack keeps connections open between parts: requests on one connection
// are answered in turn (sent back to back too), and the connection ends at the peer's
// "Connection: close", at a refused request, or after the idle time without a request.
TEST(LoopbackAnswers, OneConnectionCarriesSeveralPartsUntilToldOrIdle) {
  Parked parked = park_counting(3000);
  ASSERT_NE(parked.port, 0);
  const std::string origin = "kavra://localhost";

  int fd = connect_loopback(parked.port);
  ASSERT_GE(fd, 0);
  std::string two = get_request(parked.token_path + "/0/1000", origin) + get_request(parked.token_path + "/1000/2000", origin);
  ASSERT_EQ(::send(fd, two.data(), two.size(), 0), static_cast<ssize_t>(two.size()));
  std::string last = get_request(parked.token_path + "/2000/3000", origin, "Connection: close\r\n");
  std::string stream;
  char buf[65536];
  while (split_answers(stream).size() < 2) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "the connection closed after " << split_answers(stream).size() << " answer(s)";
    stream.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_EQ(::send(fd, last.data(), last.size(), 0), static_cast<ssize_t>(last.size()));
  stream += read_to_close(fd);  // ends: the last request asked to close
  ::close(fd);
  auto answers = split_answers(stream);
  ASSERT_EQ(answers.size(), 3u);
  std::string whole;
  for (auto& [head, body] : answers) {
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    whole += body;
  }
  EXPECT_NE(answers[2].first.find("Connection: close\r\n"), std::string::npos);
  ASSERT_EQ(whole.size(), 3000u);
  for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(static_cast<std::uint8_t>(whole[i]), i % 256) << i;

  // A refused request ends its connection.
  fd = connect_loopback(parked.port);
  ASSERT_GE(fd, 0);
  std::string refused = get_request(parked.token_path + "/0/10", origin);
  ::send(fd, refused.data(), refused.size(), 0);
  EXPECT_TRUE(read_to_close(fd).starts_with("HTTP/1.1 404"));
  ::close(fd);

  // A connection that stays silent is closed after the idle time.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::thread server([fd = pair[1]] {
    shell::gtk::serve_loopback_connection(fd, shell::gtk::LoopbackAnswers::shared(),
                                          {.head_time = std::chrono::milliseconds(20)});
  });
  EXPECT_EQ(read_to_close(pair[0]), "");
  server.join();
  ::close(pair[0]);
}

}  // namespace

namespace {

std::size_t thread_count() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                std::filesystem::directory_iterator()));
}

// Narrows the shared server's limits for one test and puts the program's back afterwards.
class ServerLimits {
 public:
  explicit ServerLimits(shell::gtk::LoopbackServerLimits limits) {
    shell::gtk::LoopbackAnswers::shared().set_server_limits(std::move(limits));
  }
  ~ServerLimits() { shell::gtk::LoopbackAnswers::shared().set_server_limits({}); }
};

bool wait_for(const std::function<bool()>& done, std::chrono::seconds at_most = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + at_most;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Whether the peer of `fd` has closed it (what it sent before is dropped).
bool closed_by_peer(int fd) {
  char buf[256];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

}  // namespace

// Another local process opens many connections and sends nothing: they take no more threads
// than the places the server has, and the page's own fetch, which comes whole at once, is
// still answered; the connections that waited longest made room for it.
TEST(LoopbackAnswers, ManyIdleConnectionsTakeBoundedThreadsAndThePageIsStillAnswered) {
  constexpr std::size_t kPlaces = 6;
  ServerLimits limits({.connections = kPlaces, .head_time = std::chrono::seconds(30)});
  Parked parked = park_counting(5000);
  ASSERT_NE(parked.port, 0);
  const std::size_t before = thread_count();

  std::vector<int> idle;
  for (int i = 0; i < 60; ++i) {
    int fd = connect_loopback(parked.port);
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  // The server takes connections in turn: once the page's is answered, every idle one has been
  // given a place or been made to leave.
  std::string answer = http_get(parked.port, parked.token_path + "/0/5000", "kavra://localhost");
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 100);
  std::string body = body_of(answer);
  ASSERT_EQ(body.size(), 5000u);
  for (std::size_t i = 0; i < body.size(); ++i) ASSERT_EQ(static_cast<std::uint8_t>(body[i]), i % 256) << i;

  EXPECT_TRUE(wait_for([&] { return thread_count() <= before + kPlaces; }))
      << thread_count() - before << " threads more for " << idle.size() << " idle connections";
  std::size_t closed = 0;
  for (int fd : idle) closed += closed_by_peer(fd);
  EXPECT_GE(closed, idle.size() - kPlaces);
  EXPECT_LT(closed, idle.size());  // the newest still wait, each with its thread
  for (int fd : idle) ::close(fd);
}

// A client that sends its request a byte at a time, each in good time for the one before, is
// still cut off when the head's one time limit has passed.
TEST(LoopbackAnswers, AHeadTricklingInIsCutAtItsTimeLimit) {
  ServerLimits limits({.head_time = std::chrono::milliseconds(300)});
  Parked parked = park_counting(100);
  ASSERT_NE(parked.port, 0);
  int fd = connect_loopback(parked.port);
  ASSERT_GE(fd, 0);
  std::string request = get_request(parked.token_path + "/0/100", "kavra://localhost");
  std::size_t sent = 0;
  bool cut = false;
  // 60 bytes at 50 ms take 3 s, ten times the limit; the head is longer than that.
  for (; sent < 60 && !cut; ++sent) {
    cut = closed_by_peer(fd) || ::send(fd, &request[sent], 1, MSG_NOSIGNAL) != 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(cut || closed_by_peer(fd)) << "still open after " << sent << " bytes";
  ::close(fd);
  // On a connection of its own and sent whole, the same request is answered.
  EXPECT_TRUE(http_get(parked.port, parked.token_path + "/0/100", "kavra://localhost").starts_with("HTTP/1.1 200"));
}

// No thread to be had for a connection: it is refused at once and the server goes on.
TEST(LoopbackAnswers, AConnectionWithoutAThreadIsRefusedAndTheServerGoesOn) {
  Parked parked = park_counting(100);
  ASSERT_NE(parked.port, 0);
  {
    ServerLimits limits({.start_thread = [](std::function<void()>) {
      throw std::system_error(EAGAIN, std::generic_category(), "no thread");
    }});
    EXPECT_TRUE(http_get(parked.port, parked.token_path + "/0/100", "kavra://localhost").starts_with("HTTP/1.1 503"));
  }
  EXPECT_TRUE(http_get(parked.port, parked.token_path + "/0/100", "kavra://localhost").starts_with("HTTP/1.1 200"));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Under a limit on the address space, the buffer of a large file part cannot be had: that
// connection fails, and the program and the server go on.
TEST(LoopbackAnswers, APartWithoutMemoryFailsItsConnectionOnly) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator ends the process when memory runs out";
  std::string dir = (std::filesystem::temp_directory_path() / ("kavra-no-memory-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/sparse";
  constexpr std::size_t kSize = std::size_t{1} << 30;
  { std::ofstream(path, std::ios::binary) << 'x'; }
  std::filesystem::resize_file(path, kSize);  // sparse: takes no room on disk
  ServerLimits limits({.max_part = kSize});      // one part larger than memory allows
  Parked large = park_file(path);
  ASSERT_NE(large.port, 0);
  Parked small = park_counting(100);

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &old), 0);
  std::size_t mapped = 0;
  {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmSize:")) mapped = std::stoul(line.substr(7)) * 1024;
  }
  ASSERT_GT(mapped, 0u);
  rlimit tight = old;
  tight.rlim_cur = mapped + (256u << 20);  // room for a thread and small buffers, not for the part
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
  std::string failed = http_get(large.port, large.token_path + "/0/" + std::to_string(kSize), "kavra://localhost");
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &old), 0);
  EXPECT_EQ(failed, "") << "the connection was not the one to fail";
  EXPECT_TRUE(http_get(small.port, small.token_path + "/0/100", "kavra://localhost").starts_with("HTTP/1.1 200"));
  std::filesystem::remove_all(dir);
}

namespace {

// The answers read from `fd` as a client keeping its connection reads them: one head and its
// Content-Length of body; none when the connection ends before the whole answer.
struct Answer {
  std::string head, body;
};
std::optional<Answer> read_answer(int fd, std::string& pending) {
  char buf[65536];
  auto fill = [&] {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) pending.append(buf, static_cast<std::size_t>(n));
    return n > 0;
  };
  std::size_t blank;
  while ((blank = pending.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return std::nullopt;
  Answer answer{pending.substr(0, blank + 4), {}};
  std::size_t at = answer.head.find("Content-Length: ");
  std::size_t length = at == std::string::npos ? 0 : std::stoul(answer.head.substr(at + 16));
  pending.erase(0, blank + 4);
  while (pending.size() < length)
    if (!fill()) return std::nullopt;
  answer.body = pending.substr(0, length);
  pending.erase(0, length);
  return answer;
}

bool counts_from(const std::string& bytes, std::size_t start) {
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (static_cast<std::uint8_t>(bytes[i]) != static_cast<std::uint8_t>(start + i)) return false;
  return true;
}

// Holds the threads that serve connections until `open` is called, so that a request can come
// and wait unread, as it does when its connection's thread has not yet been scheduled.
class HeldThreads {
 public:
  std::function<void(std::function<void()>)> starter() {
    return [state = state_](std::function<void()> serve) {
      std::thread([state, serve = std::move(serve)] {
        {
          std::unique_lock lock(state->mutex);
          state->opened.wait(lock, [&] { return state->open; });
        }
        serve();
      }).detach();
    };
  }
  void open() {
    std::lock_guard lock(state_->mutex);
    state_->open = true;
    state_->opened.notify_all();
  }
  ~HeldThreads() { open(); }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Whether something happened on `fd` (bytes, its close or its reset) within `wait`.
bool stirs(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

}  // namespace

// A part whose connection ends after its request was read, before its bytes went, is still
// there when it is asked again on a new connection; once it went whole, it is gone.
TEST(LoopbackAnswers, APartLostOnItsWayIsAnsweredWhenAskedAgain) {
  const std::string origin = "kavra://localhost";
  struct Case {
    const char* name;
    std::size_t size, lost_start, lost_end;
  } const cases[] = {{"the whole answer", 1000, 0, 1000}, {"its first part", 1000, 0, 600}, {"its last part", 1000, 600, 1000}};
  for (const auto& c : cases) {
    Parked parked = park_counting(c.size);
    ASSERT_NE(parked.port, 0);
    auto part = [&](std::size_t start, std::size_t end) {
      return parked.token_path + "/" + std::to_string(start) + "/" + std::to_string(end);
    };
    // The request is read whole; the peer is gone by the time the answer goes.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::string request = get_request(part(c.lost_start, c.lost_end), origin);
    ASSERT_EQ(::send(pair[0], request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    ::close(pair[0]);
    shell::gtk::serve_loopback_connection(pair[1], shell::gtk::LoopbackAnswers::shared(), {});
    // The rest of the answer, then the lost part again.
    if (c.lost_start > 0) {
      EXPECT_TRUE(http_get(parked.port, part(0, c.lost_start), origin).starts_with("HTTP/1.1 200")) << c.name;
    }
    if (c.lost_end < c.size) {
      EXPECT_TRUE(http_get(parked.port, part(c.lost_end, c.size), origin).starts_with("HTTP/1.1 200")) << c.name;
    }
    std::string again = http_get(parked.port, part(c.lost_start, c.lost_end), origin);
    ASSERT_TRUE(again.starts_with("HTTP/1.1 200")) << c.name << ": " << again.substr(0, 40);
    EXPECT_EQ(body_of(again).size(), c.lost_end - c.lost_start) << c.name;
    EXPECT_TRUE(counts_from(body_of(again), c.lost_start)) << c.name;
    EXPECT_TRUE(http_get(parked.port, part(0, 1), origin).starts_with("HTTP/1.1 404")) << c.name << ": not dropped";
  }
}

// When the places are full, a newcomer's place is made by the connection that has waited
// longest without a whole head, even when one whose request came whole (but is not yet read)
// has waited longer: that one is answered. Part of a head does not count.
TEST(LoopbackAnswers, AConnectionWhoseRequestCameKeepsItsPlace) {
  HeldThreads held;
  ServerLimits limits({.connections = 2, .start_thread = held.starter()});
  Parked parked = park_counting(5000);
  ASSERT_NE(parked.port, 0);
  int page = connect_loopback(parked.port);
  ASSERT_GE(page, 0);
  std::string request = get_request(parked.token_path + "/0/5000", "kavra://localhost");
  ASSERT_EQ(::send(page, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  int trickler = connect_loopback(parked.port);
  ASSERT_GE(trickler, 0);
  ASSERT_EQ(::send(trickler, request.data(), request.size() - 1, 0), static_cast<ssize_t>(request.size() - 1));
  int newcomer = connect_loopback(parked.port);
  ASSERT_GE(newcomer, 0);
  // One of the two was made to leave; the threads may go on.
  bool stirred = false;
  for (int i = 0; i < 100 && !stirred; ++i) stirred = stirs(page, std::chrono::milliseconds(5)) || stirs(trickler, std::chrono::milliseconds(5));
  held.open();
  ASSERT_TRUE(stirred) << "no connection made room";
  std::string pending;
  auto answer = read_answer(page, pending);
  ASSERT_TRUE(answer.has_value()) << "the page's connection was made to leave";
  EXPECT_TRUE(answer->head.starts_with("HTTP/1.1 200")) << answer->head;
  EXPECT_TRUE(answer->body.size() == 5000 && counts_from(answer->body, 0));
  EXPECT_EQ(read_to_close(trickler), "");
  // The newcomer has its place.
  Parked other = park_counting(100);
  std::string last = get_request(other.token_path + "/0/100", "kavra://localhost", "Connection: close\r\n");
  ::send(newcomer, last.data(), last.size(), 0);
  EXPECT_TRUE(read_to_close(newcomer).starts_with("HTTP/1.1 200"));
  for (int fd : {page, trickler, newcomer}) ::close(fd);
}

// A reader that asks for a part and never reads holds its place only while its answer's sending
// makes progress: then its connection is reset, the place serves another, and the part, which
// never went whole, is still there. A part is at most the longest that the server sends at once.
TEST(LoopbackAnswers, AReaderThatNeverReadsLosesItsPlace) {
  ServerLimits limits({.connections = 1, .send_time = std::chrono::milliseconds(200)});
  constexpr std::size_t kSize = 12u << 20;  // more than the socket buffers hold
  Parked parked = park_counting(kSize);
  ASSERT_NE(parked.port, 0);
  const std::string whole = parked.token_path + "/0/" + std::to_string(kSize);

  int reader = ::socket(AF_INET, SOCK_STREAM, 0);
  int tiny = 1;  // the least the kernel allows
  ASSERT_EQ(::setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(parked.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(reader, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string request = get_request(whole, "kavra://localhost");
  ASSERT_EQ(::send(reader, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  pollfd reset{reader, 0, 0};  // POLLERR and POLLHUP are always reported
  ASSERT_EQ(::poll(&reset, 1, 10'000), 1) << "the connection of a reader that reads nothing stayed open";
  EXPECT_TRUE(reset.revents & (POLLERR | POLLHUP));
  ::close(reader);

  std::string answer = http_get(parked.port, whole, "kavra://localhost");
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 40);
  EXPECT_TRUE(body_of(answer).size() == kSize && counts_from(body_of(answer), 0));

  ServerLimits narrow({.max_part = 1000});
  Parked small = park_counting(3000);
  EXPECT_TRUE(http_get(small.port, small.token_path + "/0/1001", "kavra://localhost").starts_with("HTTP/1.1 416"));
  EXPECT_TRUE(http_get(small.port, small.token_path + "/1000/2000", "kavra://localhost").starts_with("HTTP/1.1 200"));
}

// With no descriptor left for a waiting connection, the server waits between its tries instead
// of spinning, and accepts the connection once descriptors are to be had again.
TEST(LoopbackAnswers, NoDescriptorLeftMakesTheServerWaitNotSpin) {
  Parked parked = park_counting(100);
  ASSERT_NE(parked.port, 0);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit none = old;
  none.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(parked.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  auto cpu = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  };
  auto before = cpu();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the span whose work is counted
  auto spent = cpu() - before;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(connected);
  EXPECT_LT(spent, std::chrono::milliseconds(100)) << "the server tried again without a pause";
  std::string request = get_request(parked.token_path + "/0/100", "kavra://localhost", "Connection: close\r\n");
  ::send(client, request.data(), request.size(), 0);
  EXPECT_TRUE(read_to_close(client).starts_with("HTTP/1.1 200"));
  ::close(client);
}

namespace {

// Reads an answer as the page's bridge does: in parts of about 2 MiB, eight at once, each on a
// connection kept from one part (and one answer) to the next; a part whose fetch fails is asked
// once more, on a new connection.
class PageReader {
 public:
  explicit PageReader(int port) : port_(port) {}
  ~PageReader() {
    for (auto& c : kept_)
      if (c.fd >= 0) ::close(c.fd);
  }

  // The answer's bytes, or why the read failed.
  std::variant<std::string, std::string> read(const std::string& token_path, std::size_t size) {
    constexpr std::size_t kPart = 2u << 20;
    const std::size_t count = (size + kPart - 1) / kPart;
    std::string whole(size, '\0');
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::string failure;
    std::vector<std::thread> fetchers;
    for (auto& kept : kept_) {
      fetchers.emplace_back([&, kept = &kept] {
        for (std::size_t index; (index = next++) < count;) {
          std::size_t start = index * kPart, end = std::min(size, start + kPart);
          std::string path = token_path + "/" + std::to_string(start) + "/" + std::to_string(end);
          std::string why = fetch(*kept, path, end - start, &whole[start]);
          if (!why.empty()) why = fetch(*kept, path, end - start, &whole[start]);
          if (!why.empty()) {
            std::lock_guard lock(mutex);
            failure = path + ": " + why;
            next = count;
          }
        }
      });
    }
    for (auto& f : fetchers) f.join();
    if (!failure.empty()) return std::variant<std::string, std::string>(std::in_place_index<1>, failure);
    return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(whole));
  }

 private:
  struct Kept {
    int fd = -1;
    std::string pending;
  };
  // Empty when the part's bytes are in `into`; else what went wrong, and the connection is dropped.
  std::string fetch(Kept& kept, const std::string& path, std::size_t length, char* into) {
    if (kept.fd < 0) kept = {connect_loopback(port_), {}};
    std::string request = get_request(path, "kavra://localhost");
    std::optional<Answer> answer;
    if (kept.fd >= 0 && ::send(kept.fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()))
      answer = read_answer(kept.fd, kept.pending);
    std::string why = !answer                                      ? "the connection failed"
                      : !answer->head.starts_with("HTTP/1.1 200") ? answer->head.substr(0, 30)
                      : answer->body.size() != length               ? "a short part"
                                                                    : "";
    if (why.empty()) {
      std::copy(answer->body.begin(), answer->body.end(), into);
    } else {
      if (kept.fd >= 0) ::close(kept.fd);
      kept.fd = -1;
    }
    return why;
  }

  int port_;
  Kept kept_[8];
};

}  // namespace

// While another local process holds as many connections as the server has places, trickling
// heads that never end and opening new ones as fast as its old ones are closed, the page's
// reads of 64 MiB answers all arrive whole.
TEST(LoopbackAnswers, LargeReadsAllArriveWhileConnectionsTrickle) {
  constexpr std::size_t kSize = 64u << 20;
  Parked first = park_counting(kSize);
  ASSERT_NE(first.port, 0);
  PageReader page(first.port);
  Trickler trickler(first.port, shell::gtk::LoopbackServerLimits{}.connections, std::chrono::milliseconds(500));
  // Under a sanitizer each read is many times slower; the plain build reads enough for a lost
  // part to show.
  const int reads = kSanitized ? 3 : 16;
  for (int read = 0; read < reads; ++read) {
    Parked parked = read == 0 ? first : park_counting(kSize);
    auto got = page.read(parked.token_path, kSize);
    ASSERT_EQ(got.index(), 0u) << "read " << read << ": " << std::get<1>(got);
    const std::string& bytes = std::get<0>(got);
    ASSERT_TRUE(counts_from(bytes, 0)) << "read " << read;
  }
  EXPECT_GT(trickler.reopened(), 0u) << "the trickling connections never took a place from another";
}
