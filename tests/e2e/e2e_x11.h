// X11 and xdotool for end-to-end tests: find a window, ask it to close as a window manager
// would, send keys and pointer moves.
#pragma once

#include <chrono>
#include <optional>
#include <string>

// X11 and tools, for the driver thread.
namespace e2e {

// The X window id of the first visible window whose title matches; none after `wait`.
std::optional<unsigned long> find_window(const std::string& title, std::chrono::seconds wait = std::chrono::seconds(30));
// What a window manager sends when the person clicks the close button.
void send_close_request(unsigned long window);
// Runs xdotool with these arguments; its exit status.
int xdotool(const std::string& args);
// Gives a window the keyboard focus and waits until it has it.
void focus(unsigned long window);

}  // namespace e2e
