// material_compile: the `compile_material` command. Runs the Filament material compiler `matc`
// (shipped beside the program's executable) on a material source in a fresh staging folder,
// checks that the result is a material package and hands back its bytes.
//
//   auto mode = material_compile::read_compile_mode(args["mode"]);      // "preview" | "publish"
//   auto package = material_compile::compile_material(source, *mode);   // bytes or an error
//   if (!package) answer_error(package.error().display());
//
// The call blocks for the whole `matc` run (no time limit); run it on a worker. Each call has
// its own staging folder "kavra-matc-XXXXXX" in the system's temporary folder, removed on every
// road. Nothing is retried: a failure is the compiler's verdict or a broken installation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/child_process.h"
#include "platform/current_executable.h"
#include "platform/json_reader.h"
#include "platform/os_error.h"
#include "platform/result.h"

namespace material_compile {

enum class CompileMode { preview, publish };

// The `mode` argument: the JSON text "preview" or "publish". Anything else gives the argument
// reader's message, e.g. "unknown variant `x`, expected `preview` or `publish`".
platform::Result<CompileMode, std::string> read_compile_mode(const nlohmann::json& value);

// What `matc` gets before "-o", the output and the input.
std::vector<std::string> matc_mode_arguments(CompileMode mode);

struct CompileMaterialError {
  enum class Kind {
    matc_not_found,           // path
    executable_not_located,   // os_error
    staging_failed,           // path, os_error
    launch_failed,            // path, os_error
    matc_failed,              // status, output
    not_material_package,     // path
  };
  Kind kind;
  std::string path;
  platform::OsError os_error;
  std::string status;  // "exit status: 1", "signal: 9 (SIGKILL)"
  std::string output;  // the compiler's standard output, then its standard error

  // The text the page gets.
  std::string display() const;
};

struct ToolOptions {
  // The tools lie in this executable's folder.
  platform::ExecutableLocator locate_executable = platform::current_executable;
  // Where `matc` starts: the program passes the set it ends at quit, which kills a compile still
  // running (the call then fails as a killed compiler does).
  std::shared_ptr<platform::ChildSet> helpers = std::make_shared<platform::ChildSet>();
};

platform::Result<std::vector<std::uint8_t>, CompileMaterialError> compile_material(
    std::string_view source, CompileMode mode, const ToolOptions& options = {});

// Whether the bytes hold a chunk tagged "MAT_VERS" (stored as a little-endian 64-bit number, so
// the bytes read "SREV_TAM"). Chunks are an 8-byte tag, a 4-byte little-endian payload size and
// the payload; only a chunk's 12-byte header has to lie inside the bytes.
bool has_version_chunk(std::span<const std::uint8_t> bytes);

}  // namespace material_compile

// The JSON reader reads a `CompileMode` wherever it meets one, command arguments included.
template <>
struct platform::json::Reader<material_compile::CompileMode> {
  static ReadResult<void> read(Deserializer& d, material_compile::CompileMode& out);
};
