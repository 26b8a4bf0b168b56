// The command dispatcher and the build-fact commands.
//
// Every command the page invokes on the program arrives at `invoke_handler`. Names are matched
// exactly (byte-wise, case-sensitive), candidates chosen by length first so matching allocates
// nothing. Main-thread commands run inside the dispatcher; worker commands run as tasks on
// the worker pool and reply when they end. Arguments are read in the body's order before it
// does anything; the first bad one rejects the call with the shell's argument text.
//
// Adding a command: write its body as `shell::Answer<T>(shell::App&, const shell::Args&)`
// (src/shell/args.h), and add one row to the table in commands.cpp. The build facts live with
// the compiled context (context/build_info.h).
#pragma once

#include <optional>
#include <string_view>

#include "shell/app.h"

namespace commands {

// The dispatcher registered with the shell; false when no command bears the name.
bool invoke_handler(shell::App& app, shell::Invoke& call);

// Whether a name is one of the program's commands, and where it runs.
enum class Thread { Main, Worker };
std::optional<Thread> find_command(std::string_view name);

}  // namespace commands
