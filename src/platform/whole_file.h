// Reading and writing a whole file in one call, with the system's error when it fails.
//
//   auto bytes = TRY(platform::read_whole_file(path));
//   auto text = TRY(platform::read_whole_file_text(path));   // the same bytes in a std::string
//   TRY(platform::write_whole_file(path, text));   // creates or truncates, mode 0666 less umask
//   TRY(platform::file_exists(path));              // stat(2), following symbolic links
//
// A whole-file read takes the file's size from fstat(2) and reads into a buffer of exactly that
// size, so memory peaks at the file's size rather than at a grown buffer's capacity. A file that
// grows or shrinks while it is read is still read to its end: the buffer then follows the data.
// Files that report no size (/proc, pipes) are read in growing steps.
//
// These write in place; files the person owns go through their module's atomic writer instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_error.h"
#include "platform/result.h"

namespace platform {

[[nodiscard]] Result<std::vector<std::uint8_t>, OsError> read_whole_file(const std::filesystem::path& path);
[[nodiscard]] Result<std::string, OsError> read_whole_file_text(const std::filesystem::path& path);
[[nodiscard]] Result<void, OsError> write_whole_file(const std::filesystem::path& path, std::string_view bytes);
[[nodiscard]] Result<void, OsError> file_exists(const std::filesystem::path& path);

// Reads `fd` from its current offset to the end, expecting `expected_size` bytes: the buffer is
// sized to that once and only grows (or shrinks) when the data turns out longer (or shorter).
[[nodiscard]] Result<std::vector<std::uint8_t>, OsError> read_to_end(int fd, std::size_t expected_size);
[[nodiscard]] Result<std::string, OsError> read_to_end_text(int fd, std::size_t expected_size);
// The same from `offset` on, by position (pread(2)): the descriptor's own offset stays where it
// is, so the same file can be read again, and by others meanwhile.
[[nodiscard]] Result<std::vector<std::uint8_t>, OsError> read_to_end_at(int fd, std::uint64_t offset,
                                                                        std::size_t expected_size);

}  // namespace platform
