// The documentation window "docs" and the opening of outside addresses.
//
// The window shows the bundle's "docs/index.html" and moves between its pages by the location
// hash ("#/reference"). It is created on first use and found again by its label; the program
// keeps no handle. Its navigation guard keeps it on the bundle's pages: any other web or mail
// address goes to the person's browser or mail program (`open_external`) instead.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "shell/app.h"

namespace docs_window {

// "page" or "page/heading", each part 1-64 of a-z, 0-9 and "-".
bool is_docs_anchor(std::string_view text);

// Shows the window, at the anchor when one is given (a bad anchor is dropped). The error is the
// shell's window error text.
platform::Result<void> open(shell::App& app, std::optional<std::string> anchor);

// The guard for each navigation of the window: true lets it go on.
bool allow_navigation(const std::string& address);

// Opens an http, https or mailto address with the desktop's opener, without waiting; other
// addresses are ignored. A failure to start is reported, never returned.
void open_external(std::string_view address);

// The file name proposed for a download: the last path component, only ASCII letters, digits,
// "-", "." and "_"; "download" when nothing or only dots are left.
std::string plain_file_name(std::string_view name);

// Commands (worker). docs_save_file answers the saved path, or none when the person cancelled.
platform::Result<void> docs_open(shell::App& app, std::optional<std::string> page);
platform::Result<std::optional<std::string>> docs_save_file(shell::App& app, std::string_view name,
                                                            std::string_view text,
                                                            const std::string& calling_window);

}  // namespace docs_window
