// Start-up: the program's entry, its shared state, and the setup hook.
//
// `run` builds the application from the compiled-in context and hands control to the
// shell's event loop. The pieces are exposed for tests: the bare-binary rule, the context
// thread, and `run_with`, which runs the same start-up on any shell backend.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "flush.h"
#include "platform/result.h"
#include "shell/app.h"

namespace kavra_editor_desktop_lib {

// Builds the application from the compiled-in context and runs its event loop.
// Never returns: the process ends inside the event loop or by a fatal error.
[[noreturn]] void run();

// The same start-up on the given backend; returns the exit code when the loop ends.
// `executable` stands for the running executable's path (none: unknown).
// `timings` are the flush protocol's waits (tests shorten them).
int run_with(std::shared_ptr<shell::Backend> backend, std::optional<std::filesystem::path> executable,
             flush::Timings timings = {});

// The last component of a path as UTF-8 text; none when absent or not UTF-8.
std::optional<std::string> file_name_str(const std::optional<std::filesystem::path>& path);

// The bare-binary rule: the identifier to use instead of `configured`, or none when the
// executable runs from X.app/Contents/MacOS, its path is unknown, or `configured` already
// ends in ".agent".
std::optional<std::string> bare_binary_identity(const std::optional<std::filesystem::path>& executable,
                                                std::string_view configured);

// The application context with the embedded bundle, built on a thread with an 8 MiB stack.
shell::Context build_context_on_thread();

// The setup hook. `bare_identity` is present when start-up switched to the bare-binary identity.
platform::Result<void> setup_app(shell::App& app, const std::optional<std::string>& bare_identity);

}  // namespace kavra_editor_desktop_lib
