// "Show in folder": opens the desktop's file manager on the folder of an item, the item selected.
//
// The file manager is asked over D-Bus (org.freedesktop.FileManager1.ShowItems); when no file
// manager answers there, the item's parent folder is opened with `xdg-open`. The call returns
// as soon as the first program has started; a short-lived thread waits for it, tries the
// fallback when needed and reaps the processes, so nothing is left as a zombie. The programs
// started here read from and write to the null device only.
//
//   TRY(platform::show_in_file_manager("/home/a/Exports/scene.kvr"));
#pragma once

#include <string>
#include <string_view>

#include "platform/os_error.h"
#include "platform/result.h"

namespace platform {

// Fails only when neither program could be started.
Result<void, OsError> show_in_file_manager(std::string_view path);

// Opens a web or mail address in the person's programs (`xdg-open` with the address as its one
// argument) without waiting; fails only when the opener cannot be started.
Result<void, OsError> open_with_desktop(std::string_view address);

// "file://" and the path with every byte outside [A-Za-z0-9-._~/] percent-encoded.
std::string file_uri(std::string_view absolute_path);

}  // namespace platform
