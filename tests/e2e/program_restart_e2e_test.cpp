// A restart after an update: an application on the real GTK backend, its page shown by the real
// web view, replaces itself in place (same process id) by the built program. The web view's
// helper processes of the program that was replaced end with it, and the program that runs on
// in the process reaps them: none stays behind as a zombie.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_app.h"
#include "e2e_x11.h"
#include "platform/current_executable.h"
#include "program_process.h"

namespace fs = std::filesystem;

namespace {

// Set for the child that shows its page and restarts into the program named here.
constexpr const char* kRestartInto = "KAVRA_TEST_RESTART_INTO";
constexpr std::string_view kChildrenLine = "children before the restart:";

// Run only as the child of TheReplacedProgramsWebViewProcessesAreReaped: shows the page, says
// which processes it has started by then (the web view's), and restarts.
TEST(ProgramRestartChild, ShowsThePageAndRestarts) {
  const char* into = std::getenv(kRestartInto);
  if (into == nullptr) GTEST_SKIP() << "runs as the child of ProgramRestartE2e.TheReplacedProgramsWebViewProcessesAreReaped";
  E2eApp app;
  app.run([into](E2eApp& a) {
    a.wait_page_ready();
    std::string line(kChildrenLine);
    for (pid_t child : children_of(::getpid())) line += " " + std::to_string(child);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    a.app().restart(into);
    std::this_thread::sleep_for(std::chrono::seconds(60));  // the restart ends this thread
  });
  ADD_FAILURE() << "the application did not restart";
}

std::vector<pid_t> children_listed(const std::string& output) {
  std::vector<pid_t> ids;
  auto at = output.find(kChildrenLine);
  if (at == std::string::npos) return ids;
  std::istringstream line(output.substr(at + kChildrenLine.size(), output.find('\n', at) - at - kChildrenLine.size()));
  for (pid_t id = 0; line >> id;) ids.push_back(id);
  return ids;
}

std::string states_of(pid_t parent) {
  std::string text;
  for (pid_t child : children_of(parent)) text += " " + std::to_string(child) + (is_running(child) ? "" : " (zombie)");
  return text;
}

TEST(ProgramRestartE2e, TheReplacedProgramsWebViewProcessesAreReaped) {
  fs::path home = fs::temp_directory_path() / ("kavra-e2e-restart-" + std::to_string(getpid()));
  fs::create_directories(home);
  {
    const std::string program_path = std::string(KAVRA_BINARY_DIR) + "/kavra-editor-desktop";
    ProgramProcess program(home, {.command = {platform::current_executable().value().string(),
                                              "--gtest_filter=ProgramRestartChild.*"},
                                  .environment = {std::string(kRestartInto) + "=" + program_path}});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.wait_output(std::string(kChildrenLine))) << program.output();  // one write, the whole line
    const std::vector<pid_t> before = children_listed(program.output());
    ASSERT_FALSE(before.empty()) << "the web view started no process: " << program.output();

    auto replaced = [&] {
      std::error_code unreadable;
      return fs::equivalent("/proc/" + std::to_string(program.pid()) + "/exe", program_path, unreadable);
    };
    ASSERT_TRUE(PageDriver::wait_for(replaced)) << "the program did not take the process over: " << program.output();
    auto reaped = [&] {
      for (pid_t child : children_of(program.pid()))
        if (std::find(before.begin(), before.end(), child) != before.end()) return false;
      return true;
    };
    EXPECT_TRUE(PageDriver::wait_for(reaped)) << "left of the replaced program:" << states_of(program.pid());
    for (pid_t child : children_of(program.pid()))
      EXPECT_TRUE(is_running(child)) << child << " is a zombie of the program";

    auto window = e2e::find_window("Kavra Editor");
    ASSERT_TRUE(window) << "the restarted program showed no window: " << program.output();
    EXPECT_TRUE(e2e::wait_page_painted(*window)) << "the restarted program's page never painted";
    e2e::send_close_request(*window);
    EXPECT_EQ(program.wait_exit(std::chrono::seconds(30)), 0) << program.output();
  }
  fs::remove_all(home);
}

}  // namespace
