// Start-up: the program's entry, its shared state, and the setup hook.
#pragma once

namespace kavra_editor_desktop_lib {

// Builds the application from the compiled-in context and runs its event loop.
// Never returns: the process ends inside the event loop or by a fatal error.
[[noreturn]] void run();

}  // namespace kavra_editor_desktop_lib
