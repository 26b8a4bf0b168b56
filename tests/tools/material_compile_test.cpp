#include "material_compile.h"

#include <gtest/gtest.h>

#include "scratch.h"

namespace {

using material_compile::CompileMode;
using material_compile::compile_material;
using material_compile::has_version_chunk;
using material_compile::ToolOptions;
using scratch::starts_with;
using scratch::text_of;

// Read once at static initialisation from the fixtures folder; the real matc compiles it in both
// modes.
const std::string kLitMaterial = scratch::text_of(KAVRA_SOURCE_DIR "/tests/fixtures/lit.mat");

// A stand-in matc that writes the smallest material package to its "-o" path.
constexpr const char* kWritePackage = R"sh(while [ "$1" != "-o" ]; do shift; done
printf 'SREV_TAM\004\000\000\000\001\000\000\000' > "$2")sh";

class CompileMaterial : public scratch::ScratchTest {
 protected:
  void TearDown() override {
    // Checked before the scratch area is removed, so a surviving staging folder is still visible.
    EXPECT_TRUE(leftovers("kavra-matc-").empty()) << "a staging folder was left behind";
    ScratchTest::TearDown();
  }
  ToolOptions options() const { return ToolOptions{.locate_executable = in_bin()}; }
  // Preview is the default mode for the error tests; a success becomes "(no error)" so comparisons
  // fail readably.
  std::string error_of(std::string_view source, CompileMode mode = CompileMode::preview) {
    auto result = compile_material(source, mode, options());
    if (result) return "(no error)";
    return result.error().display();
  }
};

// Both modes compile a lit material with the real compiler into a package with a version chunk.
TEST_F(CompileMaterial, RealMatcCompilesBothModes) {
  link_real("matc", KAVRA_MATC_PATH);
  for (CompileMode mode : {CompileMode::preview, CompileMode::publish}) {
    auto package = compile_material(kLitMaterial, mode, options());
    ASSERT_TRUE(package) << package.error().display();
    EXPECT_GT(package->size(), 1000u);
    EXPECT_TRUE(has_version_chunk(*package));
  }
}

// Without options the compiler is looked for beside the running executable.
TEST_F(CompileMaterial, FindsMatcBesideTheRunningExecutable) {
  // Default options: passes only when matc sits beside the test executable.
  auto package = compile_material(kLitMaterial, CompileMode::preview);
  ASSERT_TRUE(package) << package.error().display();
  EXPECT_TRUE(has_version_chunk(*package));
}

// A syntax error: the status in words (so "status" stands twice), then matc's own messages.
TEST_F(CompileMaterial, RealMatcSyntaxErrorReportsItsMessages) {
  link_real("matc", KAVRA_MATC_PATH);
  const std::string text = error_of("material { name : x, ");
  const std::string first_line = "compile_material: matc exited with status exit status: 1\n";
  ASSERT_TRUE(starts_with(text, first_line)) << text;
  // matc's message is searched for only after the status line, so the status line's own words
  // cannot match it.
  EXPECT_NE(text.find("Syntax error", first_line.size()), std::string::npos) << text;
}

// Splits on '\n' and drops any text after the last newline: "a\nb\n" gives {"a", "b"}, "a\nb"
// gives {"a"}, "" gives {}.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// Each mode's arguments, then "-o", the package and the source, both in the staging folder.
TEST_F(CompileMaterial, PassesTheModeArgumentsInOrder) {
  const std::string log = (root_ / "args").string();
  stand_in("matc", "printf '%s\\n' \"$@\" > " + log + "\n" + kWritePackage);
  for (CompileMode mode : {CompileMode::preview, CompileMode::publish}) {
    auto package = compile_material("source", mode, options());
    ASSERT_TRUE(package) << package.error().display();
    // Publish adds the metal and vulkan targets and -O where preview has -S; both end with the
    // stereo variant filter.
    std::vector<std::string> expected = mode == CompileMode::preview
        ? std::vector<std::string>{"-p", "mobile", "-a", "opengl", "-S", "--variant-filter=stereo"}
        : std::vector<std::string>{"-p", "mobile", "-a", "opengl", "-a", "metal", "-a", "vulkan", "-O",
                                   "--variant-filter=stereo"};
    expected.push_back("-o");
    const std::vector<std::string> args = lines_of(text_of(log));
    // The two extra arguments are the package path after "-o" and the source path last.
    ASSERT_EQ(args.size(), expected.size() + 2) << text_of(log);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 2), expected);
    const std::filesystem::path output = args[args.size() - 2], input = args.back();
    EXPECT_EQ(output.filename(), "material.filamat");
    EXPECT_EQ(input.filename(), "material.mat");
    EXPECT_EQ(output.parent_path(), input.parent_path());
    // The staging folder sits directly in tmp_, and package and source share it.
    EXPECT_EQ(output.parent_path().parent_path(), tmp_);
    EXPECT_TRUE(starts_with(output.parent_path().filename().string(), "kavra-matc-"));
    // "kavra-matc-" is 11 characters plus 6 random ones.
    EXPECT_EQ(output.parent_path().filename().string().size(), 17u);
  }
}

// The compiler's standard output comes before its standard error, invalid UTF-8 as U+FFFD.
TEST_F(CompileMaterial, FailureShowsStdoutThenStderr) {
  stand_in("matc", "echo err >&2; printf 'out\\377\\n'; exit 3");
  EXPECT_EQ(error_of("x"), "compile_material: matc exited with status exit status: 3\nout\xEF\xBF\xBD\nerr\n");
}

// matc starts with its standard streams alone, whatever the program holds open.
TEST_F(CompileMaterial, MatcStartsWithItsStandardStreamsAlone) {
  scratch::HeldWithoutCloexec held;
  stand_in("matc", scratch::kListDescriptors);
  EXPECT_EQ(error_of("x"), std::string("compile_material: matc exited with status exit status: 1\n") +
                               scratch::kStandardStreamsAlone);
}

TEST_F(CompileMaterial, ChildKilledBySignal) {
  stand_in("matc", "kill -9 $$");
  EXPECT_EQ(error_of("x"), "compile_material: matc exited with status signal: 9 (SIGKILL)\n");
}

// Nothing beside the executable: the expected path is named and no folder is made at all.
TEST_F(CompileMaterial, MissingMatcMakesNoFolder) {
  EXPECT_EQ(error_of("x"), "compile_material: matc not found at " + (bin_ / "matc").string());
  // The lookup fails before any staging, so tmp_ stays empty.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));
}

TEST_F(CompileMaterial, ExecutableNotLocated) {
  ToolOptions lost{.locate_executable = [] {
    return platform::Result<std::filesystem::path, platform::OsError>(platform::fail(platform::OsError{ENOENT}));
  }};
  // The locator's OsError is shown with its errno text and number.
  auto result = compile_material("x", CompileMode::preview, lost);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(),
            "compile_material: cannot locate the editor executable: No such file or directory (os error 2)");
}

// An executable path without a parent folder names the executable itself.
TEST_F(CompileMaterial, ExecutableWithoutParentFolder) {
  ToolOptions root{.locate_executable = [] { return platform::Result<std::filesystem::path, platform::OsError>("/"); }};
  auto result = compile_material("x", CompileMode::preview, root);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "compile_material: matc not found at /");
}

TEST_F(CompileMaterial, StagingFolderCannotBeMade) {
  // The real matc is linked so the lookup passes and staging is what fails.
  link_real("matc", KAVRA_MATC_PATH);
  const std::string missing = (root_ / "no-such-dir").string();
  ::setenv("TMPDIR", missing.c_str(), 1);
  // TMPDIR points at a folder that does not exist, and the error names that folder.
  EXPECT_EQ(error_of("x"), "compile_material: failed to stage " + missing + ": No such file or directory (os error 2)");
}

// A matc that is not executable cannot be launched (root included: no execute bit at all).
TEST_F(CompileMaterial, LaunchFails) {
  const auto matc = stand_in("matc", "exit 0", 0644);
  EXPECT_EQ(error_of("x"), "compile_material: failed to launch " + matc.string() + ": Permission denied (os error 13)");
}

// Success without a package: reading it fails, naming the staging folder.
TEST_F(CompileMaterial, SuccessWithoutPackage) {
  stand_in("matc", "exit 0");
  const std::string text = error_of("x");
  // A missing package is reported as a staging failure on the staging folder, not on the package
  // file.
  const std::string prefix = "compile_material: failed to stage " + tmp_.string() + "/kavra-matc-";
  ASSERT_TRUE(starts_with(text, prefix)) << text;
  // Skips the 6 random characters of the folder name.
  EXPECT_EQ(text.substr(prefix.size() + 6), ": No such file or directory (os error 2)");
}

TEST_F(CompileMaterial, PackageWithoutVersionChunk) {
  stand_in("matc", R"sh(while [ "$1" != "-o" ]; do shift; done
printf 'not a package at all' > "$2")sh");
  const std::string text = error_of("x");
  // The package exists but holds no version chunk; the error names its full path in the staging
  // folder.
  const std::string prefix = "compile_material: " + tmp_.string() + "/kavra-matc-";
  ASSERT_TRUE(starts_with(text, prefix)) << text;
  EXPECT_EQ(text.substr(prefix.size() + 6), "/material.filamat is not a material package (no MAT_VERS chunk)");
}

// Builds one chunk: the tag bytes, the size as a little-endian u32, then payload_bytes zeros. The
// size and the payload may disagree on purpose. chunk("EMAN_TAM", 3, 3) is 8 + 4 + 3 = 15 bytes.
std::vector<std::uint8_t> chunk(std::string_view tag, std::uint32_t size, std::size_t payload_bytes) {
  std::vector<std::uint8_t> bytes(tag.begin(), tag.end());
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(size >> shift));
  // Zero padding only; the payload's content does not matter to has_version_chunk.
  bytes.resize(bytes.size() + payload_bytes, 0);
  return bytes;
}

// Joins chunks in order into one package image.
std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(HasVersionChunk, Table) {
  // A version header with no payload, 12 bytes; the "11 bytes" case drops its last byte.
  const std::vector<std::uint8_t> kVersionHeader = chunk("SREV_TAM", 0, 0);
  struct Case { const char* name; std::vector<std::uint8_t> bytes; bool expected; };
  // A version chunk counts even when its payload runs past the end, but a size that overruns the
  // data before the version tag is reached gives false. So does 0xFFFFFFFF, which must not wrap
  // around to the later chunk. The tag is matched as stored, so it is not found when written in
  // reading order.
  const Case cases[] = {
      {"first chunk", chunk("SREV_TAM", 4, 4), true},
      {"after other chunks", concat({chunk("EMAN_TAM", 3, 3), chunk("LDMS_TAM", 0, 0), chunk("SREV_TAM", 4, 4)}), true},
      {"version payload past the end", chunk("SREV_TAM", 100, 0), true},
      {"empty", {}, false},
      {"11 bytes", std::vector<std::uint8_t>(kVersionHeader.begin(), kVersionHeader.end() - 1), false},
      {"tag in reading order", chunk("MAT_VERS", 4, 4), false},
      {"size past the end first", concat({chunk("EMAN_TAM", 100, 4), chunk("SREV_TAM", 4, 4)}), false},
      {"largest size", concat({chunk("EMAN_TAM", 0xFFFFFFFF, 0), chunk("SREV_TAM", 0, 0)}), false},
      {"no version chunk", concat({chunk("EMAN_TAM", 2, 2), chunk("LDMS_TAM", 0, 0)}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(has_version_chunk(c.bytes), c.expected) << c.name;
}

TEST(ReadCompileMode, Table) {
  struct Case { nlohmann::json value; std::string expected; };
  const Case cases[] = {
      {"preview", "preview"},
      {"publish", "publish"},
      {"draft", "unknown variant `draft`, expected `preview` or `publish`"},
      {"Preview", "unknown variant `Preview`, expected `preview` or `publish`"},
      {3, "invalid type: integer `3`, expected string or map"},
      {nullptr, "invalid type: null, expected string or map"},
  };
  for (const Case& c : cases) {
    auto mode = material_compile::read_compile_mode(c.value);
    // An error shows its message; a mode shows its name, so each case compares one string.
    const std::string got = !mode ? mode.error() : *mode == CompileMode::preview ? "preview" : "publish";
    EXPECT_EQ(got, c.expected) << c.value.dump();
  }
}

}  // namespace
