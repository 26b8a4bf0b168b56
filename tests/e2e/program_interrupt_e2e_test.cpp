// Ctrl+C in the terminal the program was started from. The terminal sends SIGINT to every
// process of the job; the program turns it into one exit request that asks the page first, and
// the page lives through it. The stand-in page, set to ask and with unsaved changes, answers in
// the lifecycle trace; "Keep editing" keeps the program and the page as they were (the page is
// still set to ask at the next Ctrl+C), "Close" ends the program with code 0 and its helper
// processes with it. Both ways a person starts it: the program on a display, and the run
// script without one, which keeps its virtual display out of the job and stops it at the end.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_x11.h"
#include "page_driver.h"
#include "program_process.h"

namespace fs = std::filesystem;
using std::chrono::seconds;

namespace {

// The stand-in page's controls in tab order: Open…, Save As…, the "unsaved changes" box, the
// text field, the flush mode and, while the page asks, Close and Keep editing.
enum class Control { UnsavedChanges = 3, FlushMode = 5, Close = 6, KeepEditing = 7 };

// Gives a control of the page the keyboard focus (a click on the page's heading, then Tab to
// it) and presses `keys` there.
void press(unsigned long window, const e2e::OtherDisplay& on, Control control, const std::string& keys) {
  e2e::focus(window, on);
  e2e::xdotool("mousemove --window " + std::to_string(window) + " 300 50 click 1", on);
  std::string tabs;
  for (int i = 0; i < static_cast<int>(control); ++i) tabs += " Tab";
  e2e::xdotool("key --delay 50" + tabs + " " + keys, on);
}

// The process of the built program: `root` itself, or one of its children (under the script).
pid_t program_under(pid_t root) {
  auto is_program = [](pid_t pid) {
    std::error_code ignored;
    auto exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ignored);
    return exe.filename() == "kavra-editor-desktop";
  };
  if (is_program(root)) return root;
  for (pid_t child : children_of(root))
    if (is_program(child)) return child;
  return -1;
}

// The web view's helper processes (web, network, ...) under the program.
std::vector<pid_t> web_view_helpers(pid_t program) {
  std::vector<pid_t> found;
  for (pid_t child : children_of(program))
    if (slurp(fs::path("/proc") / std::to_string(child) / "comm").starts_with("WebKit")) found.push_back(child);
  return found;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class Home {
 public:
  Home() : path_(fs::temp_directory_path() / ("kavra-e2e-interrupt-" + std::to_string(getpid()))) {
    fs::create_directories(path_);
  }
  ~Home() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The person's side, on a job whose page shows on `on`: unsaved changes, the page set to ask,
// Ctrl+C, "Keep editing", Ctrl+C again, "Close".
void interrupt_twice(ProgramProcess& job, const e2e::OtherDisplay& on) {
  auto window = e2e::find_window("Kavra Editor", seconds(30), on);
  ASSERT_TRUE(window) << job.output();
  ASSERT_TRUE(e2e::wait_page_painted(*window, on)) << "the page never painted its header";
  press(*window, on, Control::UnsavedChanges, "space");
  press(*window, on, Control::FlushMode, "Down Down Down");  // "hold and ask here"
  pid_t program = program_under(job.pid());
  ASSERT_GT(program, 0) << "no program process under " << job.pid();
  std::vector<pid_t> helpers = web_view_helpers(program);
  ASSERT_FALSE(helpers.empty()) << "the web view started no helper process";

  job.signal_group(SIGINT);
  ASSERT_TRUE(job.wait_output("[lifecycle] flush_hold id=0")) << "the page was not asked:\n" << job.output();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the page shows its question after the hold
  press(*window, on, Control::KeepEditing, "space");
  EXPECT_TRUE(job.wait_output("[lifecycle] flush ack label=main id=0 proceed=false")) << job.output();
  EXPECT_TRUE(job.wait_output("[lifecycle] ExitRequested cancelled by the person")) << job.output();
  EXPECT_FALSE(job.wait_ended(seconds(1))) << job.output();
  for (pid_t helper : helpers) EXPECT_TRUE(is_running(helper)) << "the interrupt ended helper process " << helper;

  // A page loaded again would be back to answering at once, without asking.
  job.signal_group(SIGINT);
  ASSERT_TRUE(job.wait_output("[lifecycle] flush_hold id=1")) << "the page lost its state:\n" << job.output();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  press(*window, on, Control::Close, "space");
  EXPECT_EQ(job.wait_exit(seconds(30)), 0) << job.output();
  EXPECT_NE(job.output().find("[lifecycle] flush ack label=main id=1 proceed=true"), std::string::npos)
      << job.output();
  EXPECT_EQ(job.output().find("TIMEOUT"), std::string::npos) << job.output();
  EXPECT_EQ(occurrences(job.output(), "[lifecycle] RunEvent::ExitRequested code=None"), 2u)
      << "each Ctrl+C is one exit request:\n" << job.output();
  for (pid_t helper : helpers)
    EXPECT_TRUE(PageDriver::wait_for([&] { return !is_running(helper); }, seconds(10)))
        << "helper process " << helper << " outlived the program";
}

TEST(ProgramInterruptE2e, CtrlCOnADisplayAsksThePage) {
  Home home;
  ProgramProcess program(home.path(), {.environment = {"KAVRA_LIFECYCLE_TRACE=1"}, .own_group = true});
  ASSERT_TRUE(program.started());
  interrupt_twice(program, {});
}

// The person closes the window, the page holds the close while it asks, and the person picks
// the menu's Quit (Ctrl+Q) instead of answering: the program goes at once, with code 0, though
// the page never answered.
TEST(ProgramInterruptE2e, MenuQuitWhileThePageHoldsACloseEndsTheProgram) {
  Home home;
  ProgramProcess program(home.path(), {.environment = {"KAVRA_LIFECYCLE_TRACE=1"}, .own_group = true});
  ASSERT_TRUE(program.started());
  auto window = e2e::find_window("Kavra Editor");
  ASSERT_TRUE(window) << program.output();
  ASSERT_TRUE(e2e::wait_page_painted(*window)) << "the page never painted its header";
  press(*window, {}, Control::UnsavedChanges, "space");
  press(*window, {}, Control::FlushMode, "Down Down Down");  // "hold and ask here"
  e2e::send_close_request(*window);
  ASSERT_TRUE(program.wait_output("[lifecycle] flush_hold id=0")) << "the page was not asked:\n" << program.output();
  // Tried again while the program shows no sign of it: a key may arrive before the menu takes it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    e2e::focus(*window);
    e2e::xdotool("key ctrl+q");
    if (program.wait_ended(seconds(10))) break;
  }
  EXPECT_EQ(program.wait_exit(seconds(1)), 0) << "the program stayed after the quit:\n" << program.output();
}

// The run script says in one line which display it started and how to look at it.
e2e::OtherDisplay announced_display(const std::string& output) {
  std::smatch found;
  std::regex notice("look: DISPLAY=(\\S+) XAUTHORITY=(\\S+) import");
  if (!std::regex_search(output, found, notice)) return {};
  return {found[1], found[2]};
}

// The virtual display server the script started. It is outside the job, so a test that fails
// half-way and kills the job stops it here.
class VirtualDisplay {
 public:
  VirtualDisplay(pid_t script, const e2e::OtherDisplay& display)
      : socket_("/tmp/.X11-unix/X" + display.display.substr(display.display.find(':') + 1)) {
    for (pid_t child : children_of(script))
      if (slurp(fs::path("/proc") / std::to_string(child) / "comm") == "Xvfb\n") server_ = child;
  }
  ~VirtualDisplay() {
    if (server_ > 0 && is_running(server_)) kill(server_, SIGTERM);
  }
  pid_t server() const { return server_; }
  bool serves() const { return (server_ > 0 && is_running(server_)) || fs::exists(socket_); }

 private:
  pid_t server_ = -1;
  fs::path socket_;
};

TEST(ProgramInterruptE2e, CtrlCOnTheRunScriptWithoutADisplayAsksThePage) {
  Home home;
  std::string script = std::string(KAVRA_SOURCE_DIR) + "/scripts/run-program";
  std::string program = std::string(KAVRA_BINARY_DIR) + "/kavra-editor-desktop";
  ProgramProcess job(home.path(), {.command = {script, program},
                                   .environment = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "KAVRA_LIFECYCLE_TRACE=1"},
                                   .own_group = true});
  ASSERT_TRUE(job.started());
  ASSERT_TRUE(job.wait_output("stop: Ctrl+C")) << job.output();
  e2e::OtherDisplay display = announced_display(job.output());
  ASSERT_FALSE(display.display.empty()) << job.output();
  VirtualDisplay virtual_display(job.pid(), display);
  ASSERT_GT(virtual_display.server(), 0) << "no Xvfb under the script";
  EXPECT_NE(getpgid(virtual_display.server()), job.pid()) << "the virtual display is in the terminal's job";
  interrupt_twice(job, display);
  EXPECT_TRUE(job.wait_ended(seconds(10)));
  EXPECT_FALSE(virtual_display.serves()) << "the virtual display still runs";
  EXPECT_FALSE(fs::exists(display.authority)) << "its access key is still there";
}

}  // namespace
