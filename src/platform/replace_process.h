// Starting another program in place of this process (exec), for a restart after an update.
//
//   auto args = platform::current_arguments();            // this process's arguments, less argv[0]
//   platform::OsError why = platform::replace_process(new_executable, args);   // returns only on failure
//
// The new program keeps the process id, the environment and the standard streams; every other
// file descriptor is closed on the way, so windows, sockets and pipes of this process do not
// live on in it.
//
// It keeps this process's children too (a web view's helper processes, a tool that was
// running): they end once their pipes to the old program are closed, but only their parent can
// reap them, and the new program knows nothing of them. So a program that may have been started
// this way calls, first thing in main, before it starts a child or a thread that may:
//
//   platform::reap_inherited_children();
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/os_error.h"
#include "platform/result.h"

namespace platform {

// The arguments this process was started with, without the program name.
[[nodiscard]] Result<std::vector<std::string>, OsError> current_arguments();

// Runs `program` (argv[0] is its path) with `args`; on success it never returns.
[[nodiscard]] OsError replace_process(const std::filesystem::path& program, const std::vector<std::string>& args);

// Waits, on a thread of its own that takes no signals, for the children this process already
// has, so that none of them stays a zombie while the program runs; answers their ids. Waits
// only for those ids, so children started later keep their statuses for their own waiters.
// A child started before the call would be taken for an inherited one: call it first.
std::vector<pid_t> reap_inherited_children();

}  // namespace platform
