// The program itself. Started as a person would, the window "main" shows the bundle's page and
// closing it ends the program with code 0. Run in this process on the real backend, its page
// reaches the real dispatcher, its menu accelerators reach the page as "menu://action", and the
// close waits for the page's answer to the flush.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_program.h"
#include "e2e_x11.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// The program, in a home folder of its own, with crash reports off.
class Program {
 public:
  explicit Program(const fs::path& home) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      if (!entry.starts_with("HOME=")) env.push_back(entry);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("KAVRA_TELEMETRY_OFF=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = std::string(KAVRA_BINARY_DIR) + "/kavra-editor-desktop";
    char* argv[] = {exe.data(), nullptr};
    started_ = posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, envp.data()) == 0;
  }
  ~Program() {
    if (started_ && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return started_; }

  // The exit code once the program has ended; none when it still runs after `wait`.
  std::optional<int> wait_exit(std::chrono::seconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (!status_ && std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
      else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }

 private:
  pid_t pid_ = 0;
  bool started_ = false;
  std::optional<int> status_;
};

// The mean brightness (0..1) of one pixel of a window.
double brightness_at(unsigned long window, int x, int y) {
  std::string command = "import -window " + std::to_string(window) + " png:- 2>/dev/null | convert - -crop 1x1+" +
                        std::to_string(x) + "+" + std::to_string(y) + " -format '%[fx:mean]' info:";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  char buf[64];
  while (pipe && fgets(buf, sizeof buf, pipe)) out += buf;
  if (pipe) pclose(pipe);
  return out.empty() ? -1 : std::stod(out);
}

TEST(ProgramE2e, ShowsThePageAndEndsWhenTheWindowCloses) {
  fs::path home = fs::temp_directory_path() / ("kavra-e2e-home-" + std::to_string(getpid()));
  fs::create_directories(home);
  {
    Program program(home);
    ASSERT_TRUE(program.started());
    auto window = e2e::find_window("Kavra Editor");
    ASSERT_TRUE(window) << "the program showed no window titled Kavra Editor";
    // The stand-in page's dark header band lies under the menu bar once the page has painted.
    bool painted = false;
    for (int i = 0; i < 100 && !painted; ++i) {
      double b = brightness_at(*window, 300, 50);
      painted = b >= 0 && b < 0.3;
      if (!painted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(painted) << "the page never painted its header";
    std::system(("import -window " + std::to_string(*window) + " e2e-program.png 2>/dev/null").c_str());
    e2e::send_close_request(*window);
    EXPECT_EQ(program.wait_exit(std::chrono::seconds(30)), 0) << "the program did not end after its window closed";
  }
  fs::remove_all(home);
}

TEST(ProgramE2e, ThePageReachesTheDispatcherAndTheMenuReachesThePage) {
  E2eProgram program;
  int code = program.run([](E2eProgram& p) {
    auto window = e2e::find_window("Kavra Editor");
    ASSERT_TRUE(window);
    p.wait_page_ready();
    EXPECT_EQ(p.invoke("'get_app_version'")["value"], "0.13.0");
    shell::Json info = p.invoke("'get_build_info'")["value"];
    EXPECT_EQ(info["appVersion"], "0.13.0");
    EXPECT_EQ(p.invoke("'Get_App_Version'")["error"], "Command Get_App_Version not found");
    EXPECT_EQ(p.invoke("''")["error"], "Command  not found");  // the empty name reaches the dispatcher too
    e2e::focus(*window);
    e2e::xdotool("key ctrl+o");
    EXPECT_TRUE(p.page_until("window.__test.events.some(e => e.event === 'menu://action')"));
    EXPECT_EQ(p.page("window.__test.events.find(e => e.event === 'menu://action').payload"),
              shell::Json({{"id", "file.open"}, {"source", "menu"}}));
  });
  EXPECT_EQ(code, 0);
}

TEST(ProgramE2e, AClosedWindowWaitsForThePagesAnswer) {
  E2eProgram program;
  flush::Timings quick{std::chrono::milliseconds(300), std::chrono::milliseconds(600)};
  int code = program.run(
      [](E2eProgram& p) {
        auto window = e2e::find_window("Kavra Editor");
        ASSERT_TRUE(window);
        p.wait_page_ready();
        shell::Json dirty = p.invoke("'set_dirty', {dirty: true}");
        EXPECT_EQ(dirty["state"], "resolved") << dirty.dump();
        p.eval("window.__test.setFlushMode('decline')");
        e2e::send_close_request(*window);
        ASSERT_TRUE(p.page_until("window.__test.flushes.length === 1"));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(p.page("1 + 1"), 2) << "the page declined: the window stays";
        p.eval("window.__test.setFlushMode('proceed')");
        e2e::send_close_request(*window);
        // The program ends; the scenario only waits for the window to go.
        EXPECT_TRUE(p.wait_for([] { return !e2e::find_window("Kavra Editor", std::chrono::seconds(1)); }));
      },
      quick);
  EXPECT_EQ(code, 0);
}

// A page that sends an argument nested 200,000 levels deep, on either road, has the call
// refused with the argument text; the program goes on serving. The bridge turns arguments into
// JSON text with JSON.stringify; the page hands it the text ready made, so that the test does
// not depend on how deep the engine's own stringify goes (in an object of no prototype, which
// the bridge never sends as a raw text argument).
TEST(ProgramE2e, ADeeplyNestedArgumentIsRefusedAndTheProgramGoesOn) {
  E2eProgram program;
  int code = program.run([](E2eProgram& p) {
    p.wait_page_ready();
    p.eval(R"(
      window.__deep = (key) => Object.assign(Object.create(null),
          {__text: '{"' + key + '":' + '['.repeat(200000) + ']'.repeat(200000) + '}'});
      const stringify = JSON.stringify;
      JSON.stringify = (value, ...rest) => (value && value.__text) ? value.__text : stringify(value, ...rest);
      window.__fetch = window.fetch;
    )");
    struct Case {
      const char* command;
      const char* key;
      const char* column;
    };
    const Case cases[] = {{"show_open_dialog", "filters", "138"}, {"sync_window_menu", "items", "136"}};
    for (const char* road : {"fetch", "script message"}) {
      if (std::string(road) == "script message") p.eval("window.fetch = () => Promise.reject(new TypeError('off'))");
      for (const auto& c : cases) {
        shell::Json record = p.invoke("'" + std::string(c.command) + "', window.__deep('" + c.key + "')");
        EXPECT_EQ(record["error"], "invalid args `" + std::string(c.key) + "` for command `" + c.command +
                                       "`: recursion limit exceeded at line 1 column " + c.column)
            << road << ": " << record.dump();
      }
      EXPECT_EQ(p.invoke("'get_app_version'")["value"], "0.13.0") << road;
    }
    p.eval("window.fetch = window.__fetch");
    EXPECT_EQ(p.invoke("'get_app_version'")["value"], "0.13.0");
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
