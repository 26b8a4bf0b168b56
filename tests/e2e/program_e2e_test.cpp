// The program itself. Started as a person would, the window "main" shows the bundle's page and
// closing it ends the program with code 0. Run in this process on the real backend, its page
// reaches the real dispatcher, its menu accelerators reach the page as "menu://action", and the
// close waits for the page's answer to the flush.
#include <gtest/gtest.h>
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
#include "program_process.h"

namespace fs = std::filesystem;

namespace {

TEST(ProgramE2e, ShowsThePageAndEndsWhenTheWindowCloses) {
  fs::path home = fs::temp_directory_path() / ("kavra-e2e-home-" + std::to_string(getpid()));
  fs::create_directories(home);
  {
    ProgramProcess program(home);
    ASSERT_TRUE(program.started());
    auto window = e2e::find_window("Kavra Editor");
    ASSERT_TRUE(window) << "the program showed no window titled Kavra Editor";
    EXPECT_TRUE(e2e::wait_page_painted(*window)) << "the page never painted its header";
    e2e::save_picture("e2e-program.png", *window);
    e2e::send_close_request(*window);
    EXPECT_EQ(program.wait_exit(std::chrono::seconds(30)), 0) << "the program did not end after its window closed";
  }
  fs::remove_all(home);
}

// An X display number that nothing serves.
std::string unserved_display() {
  int n = 4242;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) ++n;
  return ":" + std::to_string(n);
}

// A display that cannot be opened ends the start, and the message says which one was meant.
TEST(ProgramE2e, AStartWithoutItsDisplayNamesTheDisplay) {
  std::string display = unserved_display();
  struct Case {
    std::vector<std::string> environment;
    std::string named;
  };
  const Case cases[] = {
      {{"DISPLAY=" + display, "WAYLAND_DISPLAY"}, "cannot open the display \"" + display + "\" named by DISPLAY"},
      {{"DISPLAY", "WAYLAND_DISPLAY=kavra-no-such-display"},
       "cannot open the display \"kavra-no-such-display\" named by WAYLAND_DISPLAY"},
      {{"DISPLAY=" + display, "WAYLAND_DISPLAY=kavra-no-such-display"},
       "cannot open the display \"kavra-no-such-display\" named by WAYLAND_DISPLAY nor \"" + display +
           "\" named by DISPLAY"},
      {{"DISPLAY", "WAYLAND_DISPLAY"}, "cannot open the display: neither DISPLAY nor WAYLAND_DISPLAY names one"},
  };
  fs::path home = fs::temp_directory_path() / ("kavra-e2e-home-" + std::to_string(getpid()));
  fs::create_directories(home);
  for (const Case& c : cases) {
    ProgramProcess program(home, {.environment = c.environment});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.wait_ended(std::chrono::seconds(30))) << c.named;
    EXPECT_NE(program.wait_exit(std::chrono::seconds(0)), 0) << c.named;
    std::string output = program.output();
    EXPECT_NE(output.find("error while building kavra-editor-desktop: " + c.named + " (GTK failed to start)"),
              std::string::npos)
        << output;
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
