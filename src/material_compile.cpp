/*
 * Turns material source text into package bytes by running the `matc` compiler found beside the
 * executable. `compile_material` chains the steps: `locate_matc` resolves the compiler, and a
 * fresh temporary folder receives the source as material.mat. `run_matc` then runs the compiler
 * with the mode's flags, writing material.filamat, which is read back and accepted only if
 * `has_version_chunk` finds the version tag. Every failing step returns a `CompileMaterialError`
 * whose kind selects the text `display` builds. The mode arrives as JSON through the `Reader`
 * specialization, which hands name matching to `mode_by_name`.
 */
#include "material_compile.h"

#include <algorithm>
#include <array>

#include "platform/child_process.h"
#include "platform/json_reader.h"
#include "platform/temp_dir.h"
#include "platform/utf8_validation.h"
#include "platform/whole_file.h"

namespace material_compile {
namespace {

using Error = CompileMaterialError;
using Kind = CompileMaterialError::Kind;
using platform::fail;

// Compared byte for byte against the first eight bytes of each chunk header in
// `has_version_chunk`.
constexpr std::array<std::uint8_t, 8> kVersionTag = {0x53, 0x52, 0x45, 0x56, 0x5F, 0x54, 0x41, 0x4D};
// Eight tag bytes plus the four-byte payload size read at offset 8, which is also the span a chunk
// with an empty payload occupies.
constexpr std::size_t kChunkHeader = 12;

// The default `os` is an empty OsError, used by kinds that carry only a path, such as
// matc_not_found and not_material_package.
Error with_path(Kind kind, const std::filesystem::path& path, platform::OsError os = {}) {
  return Error{.kind = kind, .path = path.string(), .os_error = os};
}

// The argument reader's errors are plain texts, not platform::Error.
platform::Unexpected<std::string> reader_error(std::string message) { return {std::move(message)}; }

// Names match exactly and case-sensitively, so "Preview" or " preview" produce the error text.
platform::Result<CompileMode, std::string> mode_by_name(const std::string& name) {
  if (name == "preview") return CompileMode::preview;
  if (name == "publish") return CompileMode::publish;
  return reader_error("unknown variant `" + name + "`, expected `preview` or `publish`");
}

// Assembles four bytes with the first as the lowest; for example, 0x10 0x00 0x00 0x00 reads as 16.
std::uint32_t read_u32_le(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// There are two not-found cases: when no sibling path can be formed, the error carries the
// executable's path; when the sibling file is absent, it carries the matc path.
platform::Result<std::filesystem::path, Error> locate_matc(const ToolOptions& options) {
  auto exe = options.locate_executable();
  if (!exe) return fail(Error{.kind = Kind::executable_not_located, .os_error = exe.error()});
  auto matc = platform::sibling_path(*exe, "matc");
  if (!matc) return fail(with_path(Kind::matc_not_found, *exe));
  if (!platform::file_exists(*matc)) return fail(with_path(Kind::matc_not_found, *matc));
  return *matc;
}

// Spawning through `helpers` places the compiler in the set that is killed at quit, and a killed
// run ends in matc_failed with its status text. Standard output followed by standard error, with
// invalid UTF-8 replaced, becomes the error output. The returned empty vector only marks success,
// because the package is read from the output file by the caller.
platform::Result<std::vector<std::uint8_t>, Error> run_matc(const std::filesystem::path& matc,
                                                            std::vector<std::string> args, platform::ChildSet& helpers) {
  auto child = helpers.spawn_helper(matc, args);
  if (!child) return fail(with_path(Kind::launch_failed, matc, child.error()));
  auto output = child->wait_with_output();
  if (!output) return fail(with_path(Kind::launch_failed, matc, output.error()));
  if (!output->status.success()) {
    return fail(Error{.kind = Kind::matc_failed,
                      .status = output->status.to_string(),
                      .output = platform::utf8_replacing_bad(output->out) + platform::utf8_replacing_bad(output->err)});
  }
  return std::vector<std::uint8_t>();
}

}  // namespace

// Goes through the same `Reader<CompileMode>` the JSON reader uses wherever it meets a mode, so
// this entry point and nested fields report identical messages.
platform::Result<CompileMode, std::string> read_compile_mode(const nlohmann::json& value) {
  // Any other JSON type is refused in the argument reader's words ("invalid type: integer `3`,
  // expected string or map"); the tagged-map form of a unit variant is not accepted.
  auto mode = platform::json::read_value<CompileMode>(value);
  if (!mode) return reader_error(mode.error().message());
  return *mode;
}

// Both modes target mobile with the stereo variant filter. Preview builds OpenGL only and passes
// -S, while publish adds Metal and Vulkan and passes -O. The caller appends -o, the output path
// and the input path.
std::vector<std::string> matc_mode_arguments(CompileMode mode) {
  if (mode == CompileMode::preview) return {"-p", "mobile", "-a", "opengl", "-S", "--variant-filter=stereo"};
  return {"-p", "mobile", "-a", "opengl", "-a", "metal", "-a", "vulkan", "-O", "--variant-filter=stereo"};
}

// Each kind reads only the fields its enum comment lists; the trailing empty return covers a value
// outside the enumerators.
std::string CompileMaterialError::display() const {
  switch (kind) {
    case Kind::matc_not_found: return "compile_material: matc not found at " + path;
    case Kind::executable_not_located:
      return "compile_material: cannot locate the editor executable: " + os_error.to_string();
    case Kind::staging_failed: return "compile_material: failed to stage " + path + ": " + os_error.to_string();
    case Kind::launch_failed: return "compile_material: failed to launch " + path + ": " + os_error.to_string();
    case Kind::matc_failed: return "compile_material: matc exited with status " + status + "\n" + output;
    case Kind::not_material_package:
      return "compile_material: " + path + " is not a material package (no MAT_VERS chunk)";
  }
  return {};
}

platform::Result<std::vector<std::uint8_t>, CompileMaterialError> compile_material(std::string_view source,
                                                                                   CompileMode mode,
                                                                                   const ToolOptions& options) {
  // On a locate error TRY returns at once, before any staging folder exists.
  const std::filesystem::path matc = TRY(locate_matc(options));
  auto staging = platform::TempDir::create("kavra-matc-");
  // No staging path exists yet, so this error names the system temporary folder instead.
  if (!staging) return fail(with_path(Kind::staging_failed, platform::system_temp_dir(), staging.error()));
  const std::filesystem::path input = staging->path() / "material.mat";
  const std::filesystem::path output = staging->path() / "material.filamat";

  // The source is written unchanged, and a write failure reports the staging folder rather than
  // the file.
  if (auto written = platform::write_whole_file(input, source); !written)
    return fail(with_path(Kind::staging_failed, staging->path(), written.error()));
  std::vector<std::string> args = matc_mode_arguments(mode);
  // Order matters: the mode flags come first, then -o and its path, and the input last.
  args.insert(args.end(), {"-o", output.string(), input.string()});
  TRY(run_matc(matc, std::move(args), *options.helpers));

  // A missing or unreadable output after a successful run is reported as staging_failed on the
  // staging folder.
  auto package = platform::read_whole_file(output);
  if (!package) return fail(with_path(Kind::staging_failed, staging->path(), package.error()));
  // A successful run whose output lacks the version chunk is refused, with the output file's path
  // in the error.
  if (!has_version_chunk(*package)) return fail(with_path(Kind::not_material_package, output));
  return std::move(package).value();
}

// Walks chunk headers from offset 0, advancing by header plus payload size each time. For example,
// with 30 bytes and a first size of 4, the next offset is 16, and 16 ≤ 18 keeps the walk going; a
// later offset past 18 ends it with false.
bool has_version_chunk(std::span<const std::uint8_t> bytes) {
  std::size_t offset = 0;
  // Checking the size first keeps `bytes.size() - kChunkHeader` from wrapping when fewer than 12
  // bytes exist.
  while (bytes.size() >= kChunkHeader && offset <= bytes.size() - kChunkHeader) {
    const std::uint8_t* header = bytes.data() + offset;
    if (std::equal(kVersionTag.begin(), kVersionTag.end(), header)) return true;
    std::size_t next = 0;
    // If the offset sum would overflow size_t, the walk ends as not found instead of wrapping back
    // to an earlier position.
    if (__builtin_add_overflow(offset, kChunkHeader + read_u32_le(header + 8), &next)) return false;
    offset = next;
  }
  return false;
}

}  // namespace material_compile

namespace platform::json {

// Reads a string, with "string or map" being the text the error names as expected, and wraps a
// name mismatch into the reader's custom error.
ReadResult<void> Reader<material_compile::CompileMode>::read(Deserializer& d, material_compile::CompileMode& out) {
  auto mode = material_compile::mode_by_name(TRY(d.read_string("string or map")));
  if (!mode) return fail(custom(std::move(mode).error()));
  out = *mode;
  return {};
}

}  // namespace platform::json
