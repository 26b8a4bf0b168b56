// X11 and xdotool for end-to-end tests: find a window, ask it to close as a window manager
// would, send keys and pointer moves, read a pixel, save a picture. The tools go to the test's
// own display, or to another one named by its DISPLAY and XAUTHORITY.
#pragma once

#include <chrono>
#include <optional>
#include <string>

// X11 and tools, for the driver thread.
namespace e2e {

// A display other than the test's own; empty names the test's own.
struct OtherDisplay {
  std::string display;    // ":5"
  std::string authority;  // the XAUTHORITY file that lets clients in
};

// The X window id of the first visible window whose title matches; none after `wait`.
std::optional<unsigned long> find_window(const std::string& title, std::chrono::seconds wait = std::chrono::seconds(30),
                                         const OtherDisplay& on = {});
// What a window manager sends when the person clicks the close button.
void send_close_request(unsigned long window);
// Runs xdotool with these arguments; its exit status.
int xdotool(const std::string& args, const OtherDisplay& on = {});
// Gives a window the keyboard focus and waits until it has it.
void focus(unsigned long window, const OtherDisplay& on = {});
// The mean brightness (0..1) of one pixel of a window; negative when it cannot be read.
double brightness_at(unsigned long window, int x, int y, const OtherDisplay& on = {});
// Saves a picture of a window, or of the whole screen, for whoever wants to look: `name` in the
// end-to-end tests' own build folder, wherever the test runs from.
void save_picture(const std::string& name, std::optional<unsigned long> window = std::nullopt);
// Waits until the stand-in page has painted its dark header band, which lies under the menu
// bar at (300, 50); false after 10 seconds.
bool wait_page_painted(unsigned long window, const OtherDisplay& on = {});

}  // namespace e2e
