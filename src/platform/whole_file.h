// Reading and writing a whole file in one call, with the system's error when it fails.
//
//   auto bytes = TRY(platform::read_whole_file(path));
//   TRY(platform::write_whole_file(path, text));   // creates or truncates, mode 0666 less umask
//   TRY(platform::file_exists(path));              // stat(2), following symbolic links
//
// These write in place; files the person owns go through their module's atomic writer instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "platform/os_error.h"
#include "platform/result.h"

namespace platform {

[[nodiscard]] Result<std::vector<std::uint8_t>, OsError> read_whole_file(const std::filesystem::path& path);
[[nodiscard]] Result<void, OsError> write_whole_file(const std::filesystem::path& path, std::string_view bytes);
[[nodiscard]] Result<void, OsError> file_exists(const std::filesystem::path& path);

}  // namespace platform
