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

}  // namespace

namespace e2e {

std::optional<unsigned long> find_window(const std::string& title, std::chrono::seconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    std::string out = run_output("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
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

int xdotool(const std::string& args) { return std::system(("xdotool " + args).c_str()); }

void focus(unsigned long window) { xdotool("windowfocus --sync " + std::to_string(window)); }

}  // namespace e2e
