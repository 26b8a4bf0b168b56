// The page's road to the disk: whole-file reads and writes by absolute path, "show in folder",
// and the native open and save panels.
//
// A binary read answers once the file is open: a regular file's bytes are read from the open
// descriptor as they are sent (a large one travels while it is read), so every error of the
// opening (no such file, a folder, no access) comes before any byte.
//
// Every function answers a value or the exact text the page is rejected with. Writes never
// touch the target in place: `write_file_atomically` writes "<target>.tmp", syncs it to the
// device and renames it over the target, so a reader (or a crash) sees the old file or the
// new one, never a mix.
//
//   auto text = commands::read_text_file("/home/a/workspace.json");   // or the error text
//   TRY(commands::write_file_atomically("/home/a/scene.kvr", bytes));
//
// The dialog commands block their worker until the person answers; never call them on the
// main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/utf8_validation.h"
#include "shell/app.h"
#include "shell/args.h"

namespace commands {

// Errors are plain messages: the exact text the page's call is rejected with.
template <class T>
using TextResult = platform::Result<T>;

// One entry of a file panel's type list.
struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// Reads the `filters` argument: a list of {name, extensions} objects or [name, extensions]
// arrays, failing with the JSON reader's texts ("missing field `name`", "invalid length 3,
// expected struct DialogFilter with 2 elements", "invalid type: null, expected a sequence").
TextResult<std::vector<DialogFilter>> read_dialog_filters(const shell::Json& value);

// "{command}: refusing relative path '{path}' (must be absolute)" unless the path starts with "/".
TextResult<void> require_absolute(std::string_view command, std::string_view path);

// Writes `bytes` to "<target>.tmp" (0666 less the mask), syncs data and metadata, renames it over
// the target. The target is the path with its symbolic links resolved when it exists, else the
// path as given. On failure the temporary file is removed, the target is untouched, and the
// error is the failed step's system error ("No space left on device (os error 28)").
TextResult<void> write_file_atomically(std::string_view path, std::span<const std::uint8_t> bytes);

TextResult<platform::Utf8Text> read_text_file(std::string_view path);
TextResult<void> write_text_file(std::string_view path, std::string_view contents);
// read_binary_file's answer: a regular file with bytes in it as its open descriptor, anything
// else (a folder, a pipe, a file of /proc that tells no size) read whole here.
TextResult<shell::RawAnswer> open_binary_file(std::string_view path);
// The same read whole.
TextResult<shell::Bytes> read_binary_file(std::string_view path);
// The body must be raw; the path comes percent-encoded in the header "x-kavra-path".
TextResult<void> write_binary_file(const shell::InvokeBody& body, const shell::Headers& headers);
// Shows the item in the desktop's file manager; does not wait for it.
TextResult<void> reveal_item_in_dir(std::string_view path);

// The chosen path, or none when the person cancelled.
TextResult<std::optional<std::string>> show_open_dialog(shell::App& app, const std::vector<DialogFilter>& filters);
TextResult<std::optional<std::string>> show_save_dialog(shell::App& app, std::string_view default_name,
                                                        const std::vector<DialogFilter>& filters);

// The dispatcher's bodies: read the arguments, run the command, give the answer.
shell::Answer<platform::Utf8Text> read_text_file_command(shell::App& app, const shell::Args& args);
shell::Answer<void> write_text_file_command(shell::App& app, const shell::Args& args);
shell::Answer<shell::RawAnswer> read_binary_file_command(shell::App& app, const shell::Args& args);
shell::Answer<void> write_binary_file_command(shell::App& app, const shell::Args& args);
shell::Answer<void> reveal_item_in_dir_command(shell::App& app, const shell::Args& args);
shell::Answer<std::optional<std::string>> show_open_dialog_command(shell::App& app, const shell::Args& args);
shell::Answer<std::optional<std::string>> show_save_dialog_command(shell::App& app, const shell::Args& args);
shell::Answer<void> flush_hold_command(shell::App& app, const shell::Args& args);
shell::Answer<void> flush_complete_command(shell::App& app, const shell::Args& args);
shell::Answer<void> set_dirty_command(shell::App& app, const shell::Args& args);

}  // namespace commands
