// X11 and tools for the driver thread, apart from GoogleTest (Xlib's macros clash with it).
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "e2e_x11.h"

namespace {

std::string run_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, pipe)) out += buf;
  pclose(pipe);
  return out;
}

// The environment that sends an X client to `on`, as a prefix of a shell command.
std::string display_prefix(const e2e::OtherDisplay& on) {
  if (on.display.empty()) return "";
  return "DISPLAY='" + on.display + "' XAUTHORITY='" + on.authority + "' ";
}

}  // namespace

namespace e2e {

std::optional<unsigned long> find_window(const std::string& title, std::chrono::seconds wait, const OtherDisplay& on) {
  auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    std::string out = run_output(display_prefix(on) + "xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
    if (!out.empty()) return std::stoul(out.substr(out.find_last_of('\n', out.size() - 2) + 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

void send_close_request(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
}

int xdotool(const std::string& args, const OtherDisplay& on) {
  return std::system((display_prefix(on) + "xdotool " + args).c_str());
}

void focus(unsigned long window, const OtherDisplay& on) { xdotool("windowfocus --sync " + std::to_string(window), on); }

double brightness_at(unsigned long window, int x, int y, const OtherDisplay& on) {
  std::string out = run_output(display_prefix(on) + "import -window " + std::to_string(window) +
                               " png:- 2>/dev/null | convert - -crop 1x1+" + std::to_string(x) + "+" +
                               std::to_string(y) + " -format '%[fx:mean]' info:");
  return out.empty() ? -1 : std::stod(out);
}

void save_picture(const std::string& name, std::optional<unsigned long> window) {
  std::string source = window ? std::to_string(*window) : "root";
  std::string path = std::string(KAVRA_BINARY_DIR) + "/tests/e2e/" + name;
  std::system(("import -window " + source + " '" + path + "' 2>/dev/null").c_str());
}

bool wait_page_painted(unsigned long window, const OtherDisplay& on) {
  for (int i = 0; i < 100; ++i) {
    double b = brightness_at(window, 300, 50, on);
    if (b >= 0 && b < 0.3) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace e2e
