// Starting another program in place of this process (exec), for a restart after an update.
//
//   auto args = platform::current_arguments();            // this process's arguments, less argv[0]
//   platform::OsError why = platform::replace_process(new_executable, args);   // returns only on failure
//
// The new program keeps the process id, the environment and the standard streams; every other
// file descriptor is closed on the way, so windows, sockets and pipes of this process do not
// live on in it.
#pragma once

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

}  // namespace platform
