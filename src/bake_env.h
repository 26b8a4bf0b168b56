// bake_env: the `bake_environment` command. Turns an HDR or EXR image into an image-based-
// lighting cube map and a skybox (KTX 1.1 files) plus spherical-harmonics text with the Filament
// environment-map generator `cmgen` (shipped beside the program's executable).
//
//   auto answer = bake_env::bake_environment(uid, source_path, cube_size);   // size: nullopt = 128
//   // answer: u32 LE length, the IBL KTX, u32 LE length, the skybox KTX, then the "sh.txt" text
//   if (!answer) answer_error(answer.error().display());
//
// The call blocks its thread while `cmgen` runs (polled every 20 ms, killed after 120 s); run it
// on a worker. Each call bakes in its own folder "kavra-bake-XXXXXX" in the system's temporary
// folder, removed on every road. The uid and cube size are checked before anything touches the
// disk. Nothing is retried.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.h"
#include "platform/current_executable.h"
#include "platform/os_error.h"
#include "platform/result.h"
#include "platform/unique_fd.h"

namespace bake_env {

inline constexpr std::uint32_t kDefaultCubeSize = 128;
inline constexpr std::uint32_t kMaxCubeSize = 2048;

struct BakeEnvironmentError {
  enum class Kind {
    invalid_uid,             // text (the uid)
    cmgen_not_found,         // path
    executable_not_located,  // os_error
    source_not_found,        // path
    cube_size_out_of_range,  // cube_size
    time_limit_passed,       // time_limit
    staging_failed,          // path, os_error
    launch_failed,           // path, os_error
    cmgen_failed,            // text (the status), out, err
    output_missing,          // path
    output_not_ktx,          // path
    output_unreadable,       // path, os_error
    ibl_frame_too_long,
    skybox_frame_too_long,
  };
  Kind kind;
  std::string text;  // the uid, the path or the status in words
  platform::OsError os_error;
  std::uint32_t cube_size = 0;
  std::chrono::milliseconds time_limit{0};
  std::string out;
  std::string err;

  // The text the page gets.
  std::string display() const;
};

template <class T>
using Result = platform::Result<T, BakeEnvironmentError>;

struct RunLimits {
  std::chrono::milliseconds time_limit{std::chrono::seconds(120)};
  std::chrono::milliseconds poll_interval{20};
};

struct BakeOptions {
  // The tools lie in this executable's folder.
  platform::ExecutableLocator locate_executable = platform::current_executable;
  RunLimits limits;
  // Where `cmgen` starts: the program passes the set it ends at quit, which kills a bake still
  // running (the call then fails as a stopped bake does).
  std::shared_ptr<platform::ChildSet> helpers = std::make_shared<platform::ChildSet>();
};

Result<std::vector<std::uint8_t>> bake_environment(std::string_view uid, std::string_view source_path,
                                                   std::optional<std::uint32_t> cube_size,
                                                   const BakeOptions& options = {});

// At least one byte, each an ASCII letter or digit, "_" or "-".
bool is_valid_uid(std::string_view uid);
// A power of two from 1 to 2048.
bool is_valid_cube_size(std::uint32_t size);

// Runs `cmgen` into `output_dir` and supervises it: success when it exits with status 0.
Result<void> run_cmgen(const std::filesystem::path& generator, const std::filesystem::path& source,
                       const std::filesystem::path& output_dir, std::uint32_t cube_size,
                       platform::ChildSet& helpers, const RunLimits& limits = {});

// Reads a pipe until its end (a read error ends it early, keeping what came), then closes it.
std::vector<std::uint8_t> read_pipe_to_end(platform::UniqueFd pipe);

struct BakedOutputs {
  std::vector<std::uint8_t> ibl;
  std::vector<std::uint8_t> skybox;
  std::string sh;  // "sh.txt", invalid UTF-8 replaced by U+FFFD
};

Result<BakedOutputs> read_baked_outputs(const std::filesystem::path& output_dir, std::string_view uid);
Result<std::vector<std::uint8_t>> read_output(const std::filesystem::path& path);
Result<std::vector<std::uint8_t>> read_ktx_output(const std::filesystem::path& path);

// The answer: each texture behind its u32 little-endian length, then the text; one buffer of
// exact size. Fails when a texture does not fit a u32 length.
Result<std::vector<std::uint8_t>> frame_answer(std::span<const std::uint8_t> ibl, std::span<const std::uint8_t> skybox,
                                               std::string_view sh);

}  // namespace bake_env
