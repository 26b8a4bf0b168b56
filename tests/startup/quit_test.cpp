// A quit ends the work that would not end by itself soon, so the program goes at once: a flush
// still waiting for the page, a bake or a material compile still running. The program runs as
// start-up wires it, on the in-process shell; the menu's Quit ends the loop at once, as in the
// toolkit's menu, whatever flush waits.
//
// A fault shows as a program that stays after the quit: each case waits a few seconds for it to
// go, then frees what kept it (answers the flush, kills the helper) so that the suite goes on.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "flush.h"
#include "lib.h"
#include "shell/headless/headless_backend.h"
#include "tools/scratch.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kGoesWithin = 10s;  // far past a prompt quit, far short of the waits it cuts

std::optional<std::uint32_t> flush_id(const std::string& script) {
  const std::string call = "? window.__kavraFlush(";
  auto at = script.find(call);
  if (at == std::string::npos) return std::nullopt;
  return static_cast<std::uint32_t>(std::stoul(script.substr(at + call.size())));
}

template <class Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + kGoesWithin;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The program, from `run_with` to its return, on a thread of its own.
class Program {
 public:
  Program(const fs::path& home, flush::Timings timings) {
    loop_ = std::thread([this, exe = home / "kavra-editor", timings] {
      int code = kavra_editor_desktop_lib::run_with(backend, exe, timings);
      std::lock_guard lock(mutex_);
      code_ = code;
      gone_.notify_all();
    });
    backend->wait_until_running();
    backend->drain();
    backend->with_app([this](shell::App& a) { app = &a; });
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    if (loop_.joinable()) loop_.join();
  }

  void quit_from_menu() { app->quit_now(0); }

  // The exit code once `run_with` has returned within the bound; none while the program stays.
  std::optional<int> gone() {
    std::unique_lock lock(mutex_);
    gone_.wait_for(lock, kGoesWithin, [&] { return code_.has_value(); });
    return code_;
  }

  std::shared_ptr<shell::HeadlessBackend> backend = std::make_shared<shell::HeadlessBackend>();
  shell::App* app = nullptr;

 private:
  std::thread loop_;
  std::mutex mutex_;
  std::condition_variable gone_;
  std::optional<int> code_;
};

class QuitTest : public scratch::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    if (const char* home = std::getenv("HOME")) kept_home_ = home;
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("KAVRA_TELEMETRY_OFF", "1", 1);
    ::unsetenv("KAVRA_PLATFORM_URL");
  }
  void TearDown() override {
    ::setenv("HOME", kept_home_.c_str(), 1);
    ScratchTest::TearDown();
  }

  std::string kept_home_;
};

// The flush the page was asked for first.
std::optional<std::uint32_t> first_flush(shell::HeadlessBackend& backend) {
  auto main = backend.window("main");
  for (const auto& script : main ? main->scripts : std::vector<std::string>{})
    if (auto id = flush_id(script)) return id;
  return std::nullopt;
}

TEST_F(QuitTest, AFlushStillWaitingForThePageEndsAtTheMenusQuit) {
  // The waits are long: a flush that is not ended at the quit keeps the program far past the
  // bound. (The real ones, 2 s and 20 s and a question, would only be slower to show it.)
  const flush::Timings long_waits{.wait = 10min, .extension = 10min};
  struct Case {
    std::string name;
    std::function<void(shell::HeadlessBackend&)> start;  // a close, or Ctrl+C's exit request
    bool held;                                          // the page holds it while it asks the person
  } cases[] = {
      {"window closed, page holds", [](shell::HeadlessBackend& b) { b.press_close("main"); }, true},
      {"window closed, page silent", [](shell::HeadlessBackend& b) { b.press_close("main"); }, false},
      {"Ctrl+C, page holds", [](shell::HeadlessBackend& b) { b.signal_exit(); }, true},
      {"Ctrl+C, page silent", [](shell::HeadlessBackend& b) { b.signal_exit(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program program(root_, long_waits);
    auto registry = program.app->state<flush::FlushRegistry>();
    c.start(*program.backend);
    std::optional<std::uint32_t> id;
    ASSERT_TRUE(eventually([&] { return (id = first_flush(*program.backend)).has_value(); }));
    if (c.held) {
      auto reply = program.backend->call("main", "flush_hold", shell::Json{{"id", *id}});
      ASSERT_FALSE(reply.is_error()) << reply.text;
      ASSERT_TRUE(registry->is_held(*id));
    }
    program.quit_from_menu();
    const auto code = program.gone();
    if (!code) flush::flush_complete(*registry, *id, true);  // frees the stuck program
    EXPECT_EQ(code, std::optional<int>(0)) << "the program stayed after the quit";
    EXPECT_TRUE(program.backend->window("main").has_value()) << "the flush closed the window after the quit";
  }
}

// The stand-ins for matc and cmgen beside this test (CMakeLists.txt) note their process id in
// TMPDIR and sleep far past the test.
pid_t helper_pid(const fs::path& tmp, const std::string& tool) {
  pid_t pid = 0;
  const fs::path noted = tmp / (tool + ".pid");
  eventually([&] {
    const std::string text = scratch::text_of(noted);
    if (text.empty() || text.back() != '\n') return false;
    pid = static_cast<pid_t>(std::stol(text));
    return true;
  });
  return pid;
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST_F(QuitTest, AHelperStillRunningIsKilledAtTheQuitAndItsFolderGoes) {
  const fs::path source = root_ / "sky.hdr";
  std::ofstream(source) << "not an image: the stand-in never reads it";
  struct Case {
    std::string command;
    shell::Json args;
    std::string tool;
    std::string folder;
  } cases[] = {
      {"bake_environment", {{"uid", "sky"}, {"sourcePath", source.string()}, {"cubeSize", 16}}, "cmgen", "kavra-bake-"},
      {"compile_material", {{"source", "material { name : quit }"}, {"mode", "preview"}}, "matc", "kavra-matc-"},
  };
  // The menu's Quit ends the loop at once; Ctrl+C asks the page first (here one that never
  // answers, so the flush's short wait lets it pass).
  struct Quit {
    std::string how;
    std::function<void(Program&)> quit;
  } quits[] = {{"menu quit", [](Program& p) { p.quit_from_menu(); }},
               {"Ctrl+C", [](Program& p) { p.backend->signal_exit(); }}};
  for (const auto& [how, quit] : quits) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.command + ", " + how);
      std::mutex mutex;  // before the program: its last task may answer while it goes
      std::optional<shell::Reply> answer;
      Program program(root_, {.wait = 50ms});
      program.backend->call_async("main", c.command, shell::InvokeBody(c.args), [&](shell::Reply r) {
        std::lock_guard lock(mutex);
        answer = std::move(r);
      });
      const pid_t pid = helper_pid(tmp_, c.tool);
      ASSERT_GT(pid, 0) << c.tool << " did not start";
      ASSERT_FALSE(process_gone(pid));
      ASSERT_EQ(leftovers(c.folder).size(), 1u);
      quit(program);
      const auto code = program.gone();
      if (!code) ::kill(pid, SIGKILL);  // frees the stuck program
      EXPECT_EQ(code, std::optional<int>(0)) << "the program stayed after the quit";
      EXPECT_TRUE(process_gone(pid)) << c.tool << " outlived the program";
      EXPECT_EQ(leftovers(c.folder), std::vector<std::string>{});
      std::lock_guard lock(mutex);
      // The call ended with the helper's failure (on the toolkit's backend, the answer goes nowhere).
      EXPECT_TRUE(answer.has_value() && answer->is_error());
      fs::remove(tmp_ / (c.tool + ".pid"));
    }
  }
}

}  // namespace
