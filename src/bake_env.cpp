/*
 * Runs the cmgen generator on one image and packs its three outputs into one framed buffer.
 * `bake_environment` goes through the steps in order: it finds cmgen beside the executable and
 * checks the uid and cube size. It then makes a staging folder with an output folder for the uid,
 * checks that the source exists, runs cmgen and supervises it, and reads and checks the outputs
 * before framing them. While `run_cmgen` polls the child until it exits or its deadline passes,
 * two `PipeReader` threads drain its stdout and stderr. Every failure becomes a
 * `BakeEnvironmentError`, whose kind chooses which of its fields `display` puts into the message.
 */
#include "bake_env.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>
#include <thread>

#include "platform/child_process.h"
#include "platform/temp_dir.h"
#include "platform/debug_quote.h"
#include "platform/utf8_validation.h"
#include "platform/whole_file.h"

namespace bake_env {
namespace {

using Error = BakeEnvironmentError;
using Kind = BakeEnvironmentError::Kind;
using platform::fail;

// The 12 bytes that each texture output must begin with; `read_ktx_output` compares them to the
// head of each file.
constexpr std::array<std::uint8_t, 12> kKtx11Identifier = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x31,
                                                           0x31, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};

Error with_path(Kind kind, const std::filesystem::path& path, platform::OsError os = {}) {
  return Error{.kind = kind, .text = path.string(), .os_error = os};
}

// "120" for whole seconds; a shorter limit (only ever set by tests) keeps its fraction: "0.15".
std::string seconds_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  // Adding 1000 before dropping the first digit pads the remainder to three digits. For 150 ms,
  // "1150" becomes "150", is trimmed to "15" and gives "0.15". For 1050 ms, "050" is trimmed to
  // "05" and gives "1.05".
  std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
  while (fraction.back() == '0') fraction.pop_back();
  return std::to_string(ms / 1000) + "." + fraction;
}

// Drains one of the child's pipes on its own thread. Joining hands back the bytes; a reader that
// is dropped unjoined finishes by itself and its bytes are thrown away.
class PipeReader {
 public:
  // The buffer is shared with the thread, so a detached thread still writes into live memory after
  // this reader is destroyed.
  explicit PipeReader(platform::UniqueFd pipe) : bytes_(std::make_shared<std::vector<std::uint8_t>>()) {
    try {
      thread_ = std::thread([bytes = bytes_, fd = std::move(pipe)]() mutable { *bytes = read_pipe_to_end(std::move(fd)); });
    } catch (const std::system_error&) {
      // No thread: the pipe was closed with the moved lambda, and the reader counts as empty.
    }
  }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  // Detaching lets the caller return without waiting for the pipe to close; destroying a
  // std::thread that is still joinable would call std::terminate.
  ~PipeReader() {
    if (thread_.joinable()) thread_.detach();
  }

  std::vector<std::uint8_t> join() {
    if (!thread_.joinable()) return {};
    thread_.join();
    // Read only after the join, once the thread has stored its result; a second join finds the
    // thread not joinable and returns an empty vector.
    return std::move(*bytes_);
  }

 private:
  std::shared_ptr<std::vector<std::uint8_t>> bytes_;
  std::thread thread_;
};

platform::Result<std::filesystem::path, Error> locate_cmgen(const BakeOptions& options) {
  auto exe = options.locate_executable();
  if (!exe) return fail(Error{.kind = Kind::executable_not_located, .os_error = exe.error()});
  auto cmgen = platform::sibling_path(*exe, "cmgen");
  if (!cmgen) return fail(with_path(Kind::cmgen_not_found, *exe));
  return *cmgen;
}

Result<void> check_arguments(std::string_view uid, std::uint32_t cube_size) {
  if (!is_valid_uid(uid)) return fail(Error{.kind = Kind::invalid_uid, .text = platform::debug_quote(uid)});
  if (!is_valid_cube_size(cube_size)) return fail(Error{.kind = Kind::cube_size_out_of_range, .cube_size = cube_size});
  return {};
}

Result<std::filesystem::path> make_output_dir(const platform::TempDir& bake_dir, std::string_view uid) {
  const std::filesystem::path output_dir = bake_dir.path() / uid;
  std::error_code error;
  std::filesystem::create_directories(output_dir, error);
  if (error) return fail(with_path(Kind::staging_failed, output_dir, platform::OsError{error.value()}));
  return output_dir;
}

Error cmgen_failed(platform::ExitStatus status, PipeReader& out, PipeReader& err) {
  // Joining here gathers everything cmgen wrote so the message can show it; the bytes are turned
  // into valid UTF-8 first.
  std::vector<std::uint8_t> out_bytes = out.join();
  std::vector<std::uint8_t> err_bytes = err.join();
  return Error{.kind = Kind::cmgen_failed,
               .text = status.to_string(),
               .out = platform::utf8_replacing_bad(out_bytes),
               .err = platform::utf8_replacing_bad(err_bytes)};
}

std::vector<std::string> cmgen_arguments(const std::filesystem::path& source, const std::filesystem::path& output_dir,
                                         std::uint32_t cube_size) {
  // A relative source whose name begins with "-" would be read as an option; "./" keeps the file.
  const std::string source_text = source.string();
  // For source "-sky.hdr", size 128 and folder /t/u this gives: --quiet --format=ktx --size=128
  // --deploy=/t/u ./-sky.hdr.
  return {"--quiet", "--format=ktx", "--size=" + std::to_string(cube_size), "--deploy=" + output_dir.string(),
          source_text.starts_with('-') ? "./" + source_text : source_text};
}

void append_frame_length(std::vector<std::uint8_t>& out, std::size_t length) {
  // Four bytes, least significant first, so 300 becomes 2C 01 00 00. `frame_answer` refuses
  // lengths of 2^32 or more before this runs, so no bits are lost.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
}

}  // namespace

std::string BakeEnvironmentError::display() const {
  switch (kind) {
    case Kind::invalid_uid: return "bake_environment: invalid uid " + text + " (must match [A-Za-z0-9_-]+)";
    case Kind::cmgen_not_found: return "bake_environment: cmgen binary not found at " + text;
    case Kind::executable_not_located:
      return "bake_environment: cannot locate the editor executable: " + os_error.to_string();
    case Kind::source_not_found: return "bake_environment: source file not found at " + text;
    case Kind::cube_size_out_of_range:
      return "bake_environment: cubeSize " + std::to_string(cube_size) + " must be a power of two between 1 and " +
             std::to_string(kMaxCubeSize);
    case Kind::time_limit_passed:
      return "bake_environment: cmgen did not finish within " + seconds_text(time_limit) + " s and was stopped";
    case Kind::staging_failed:
      return "bake_environment: failed to stage temp dir " + text + ": " + os_error.to_string();
    case Kind::launch_failed: return "bake_environment: failed to launch cmgen " + text + ": " + os_error.to_string();
    case Kind::cmgen_failed:
      return "bake_environment: cmgen exited with status " + text + "\n  stdout: " + out + "\n  stderr: " + err;
    case Kind::output_missing: return "bake_environment: cmgen did not produce expected output " + text;
    case Kind::output_not_ktx:
      return "bake_environment: output " + text + " is not a valid KTX1 file (bad magic bytes)";
    case Kind::output_unreadable: return "bake_environment: failed to read output " + text + ": " + os_error.to_string();
    case Kind::ibl_frame_too_long: return "bake_environment: ibl exceeds u32 frame length";
    case Kind::skybox_frame_too_long: return "bake_environment: skybox exceeds u32 frame length";
  }
  return {};
}

bool is_valid_uid(std::string_view uid) {
  auto allowed = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  };
  // The empty test is needed because all_of is true for an empty range. The allowed set keeps "/",
  // "." and spaces out of the folder and file names built from the uid.
  return !uid.empty() && std::all_of(uid.begin(), uid.end(), allowed);
}

// x & (x-1) clears the lowest set bit, so it is zero only for powers of two: 128 & 127 is 0, while
// 96 & 95 is 64. The size >= 1 test is needed because 0 would pass the bit test too.
bool is_valid_cube_size(std::uint32_t size) { return size >= 1 && size <= kMaxCubeSize && (size & (size - 1)) == 0; }

Result<std::vector<std::uint8_t>> bake_environment(std::string_view uid, std::string_view source_path,
                                                   std::optional<std::uint32_t> cube_size,
                                                   const BakeOptions& options) {
  // The cmgen path is found before the arguments are checked, but the file's existence is tested
  // only after they pass, so a bad uid or size is reported even when cmgen is missing.
  const std::filesystem::path cmgen = TRY(locate_cmgen(options));
  const std::uint32_t size = cube_size.value_or(kDefaultCubeSize);
  TRY(check_arguments(uid, size));
  if (!platform::file_exists(cmgen)) return fail(with_path(Kind::cmgen_not_found, cmgen));

  auto bake_dir = platform::TempDir::create("kavra-bake-");
  if (!bake_dir) return fail(with_path(Kind::staging_failed, platform::system_temp_dir(), bake_dir.error()));
  const std::filesystem::path output_dir = TRY(make_output_dir(*bake_dir, uid));
  const std::filesystem::path source(source_path);
  if (!platform::file_exists(source)) return fail(with_path(Kind::source_not_found, source));
  TRY(run_cmgen(cmgen, source, output_dir, size, *options.helpers, options.limits));
  const BakedOutputs outputs = TRY(read_baked_outputs(output_dir, uid));
  bake_dir->remove();
  return frame_answer(outputs.ibl, outputs.skybox, outputs.sh);
}

Result<void> run_cmgen(const std::filesystem::path& generator, const std::filesystem::path& source,
                       const std::filesystem::path& output_dir, std::uint32_t cube_size, platform::ChildSet& helpers,
                       const RunLimits& limits) {
  auto child = helpers.spawn_helper(generator, cmgen_arguments(source, output_dir, cube_size));
  if (!child) return fail(with_path(Kind::launch_failed, generator, child.error()));
  // Both pipes are drained from the start. A child that fills a pipe nobody reads blocks on its
  // write and would run into the time limit instead of exiting.
  PipeReader out(child->take_stdout());
  PipeReader err(child->take_stderr());
  const auto deadline = std::chrono::steady_clock::now() + limits.time_limit;
  for (;;) {
    auto status = child->try_wait();
    // If the child's state cannot be read, the child is killed so it does not go on running
    // unsupervised, and the failure counts as a launch failure.
    if (!status) {
      (void)child->kill();
      return fail(with_path(Kind::launch_failed, generator, status.error()));
    }
    if (status->has_value()) {
      // On success the pipe readers are dropped unjoined and detach, so whatever cmgen printed is
      // discarded.
      if ((*status)->success()) return {};
      return fail(cmgen_failed(**status, out, err));
    }
    // Past the deadline the child is killed and then waited on, so it is reaped before the error
    // is returned.
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)child->kill();
      (void)child->wait();
      return fail(Error{.kind = Kind::time_limit_passed, .time_limit = limits.time_limit});
    }
    // The deadline is noticed at most one poll interval late, which is 20 ms by default.
    std::this_thread::sleep_for(limits.poll_interval);
  }
}

std::vector<std::uint8_t> read_pipe_to_end(platform::UniqueFd pipe) {
  std::vector<std::uint8_t> bytes;
  for (;;) {
    auto n = pipe.read_some(bytes);
    if (!n || *n == 0) break;
  }
  pipe.close();
  return bytes;
}

Result<std::vector<std::uint8_t>> read_output(const std::filesystem::path& path) {
  // Checking existence first separates a file cmgen never wrote (output_missing) from one that
  // exists but cannot be read (output_unreadable).
  if (!platform::file_exists(path)) return fail(with_path(Kind::output_missing, path));
  auto bytes = platform::read_whole_file(path);
  if (!bytes) return fail(with_path(Kind::output_unreadable, path, bytes.error()));
  return std::move(bytes).value();
}

Result<std::vector<std::uint8_t>> read_ktx_output(const std::filesystem::path& path) {
  std::vector<std::uint8_t> bytes = TRY(read_output(path));
  // The size test comes first so std::equal never reads past the end of a file shorter than 12
  // bytes; such a file is reported as not KTX.
  if (bytes.size() < kKtx11Identifier.size() || !std::equal(kKtx11Identifier.begin(), kKtx11Identifier.end(), bytes.begin()))
    return fail(with_path(Kind::output_not_ktx, path));
  return bytes;
}

Result<BakedOutputs> read_baked_outputs(const std::filesystem::path& output_dir, std::string_view uid) {
  BakedOutputs outputs;
  // The files "<uid>_ibl.ktx", "<uid>_skybox.ktx" and "sh.txt" are read in that order, and the
  // first failure stops the rest. A bad IBL file is therefore reported even when the skybox is bad
  // too.
  outputs.ibl = TRY(read_ktx_output(output_dir / (std::string(uid) + "_ibl.ktx")));
  outputs.skybox = TRY(read_ktx_output(output_dir / (std::string(uid) + "_skybox.ktx")));
  // The text is only required to exist and be readable; its content is not checked.
  outputs.sh = platform::utf8_replacing_bad(TRY(read_output(output_dir / "sh.txt")));
  return outputs;
}

Result<std::vector<std::uint8_t>> frame_answer(std::span<const std::uint8_t> ibl, std::span<const std::uint8_t> skybox,
                                               std::string_view sh) {
  constexpr std::uint64_t kFrameLimit = std::uint64_t(1) << 32;
  if (ibl.size() >= kFrameLimit) return fail(Error{.kind = Kind::ibl_frame_too_long});
  if (skybox.size() >= kFrameLimit) return fail(Error{.kind = Kind::skybox_frame_too_long});
  std::vector<std::uint8_t> answer;
  // The 8 bytes are the two 4-byte length prefixes, and reserving the exact total means the
  // inserts below never reallocate. For example, an IBL of 1000 bytes, a skybox of 500 and sh of
  // 40 give a 1548-byte answer.
  answer.reserve(ibl.size() + skybox.size() + 8 + sh.size());
  append_frame_length(answer, ibl.size());
  answer.insert(answer.end(), ibl.begin(), ibl.end());
  append_frame_length(answer, skybox.size());
  answer.insert(answer.end(), skybox.begin(), skybox.end());
  answer.insert(answer.end(), sh.begin(), sh.end());
  return answer;
}

}  // namespace bake_env
