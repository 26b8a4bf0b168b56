#include "bake_env.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <fstream>

#include "scratch.h"

namespace {

using bake_env::BakeOptions;
using bake_env::bake_environment;
using scratch::starts_with;
using scratch::text_of;
using namespace std::chrono_literals;

// Prefix that every framed texture must start with; compared with starts_with against f.ibl and
// f.skybox.
const std::string kKtxIdentifier = "\xAB\x4B\x54\x58\x20\x31\x31\xBB\x0D\x0A\x1A\x0A";

// A stand-in cmgen that writes what `files` says into its --deploy folder, then runs `tail`.
std::string deploying(const std::string& files, const std::string& tail = "exit 0") {
  // The loop takes the folder from the --deploy=… argument, and u becomes that folder's last
  // component (the uid). The files text can then write "$d/${u}_ibl.ktx" just where
  // bake_environment looks for it.
  return R"sh(for a in "$@"; do case "$a" in --deploy=*) d="${a#--deploy=}";; esac; done
u="$(basename "$d")"
)sh" + files + "\n" + tail;
}
const std::string kKtxFile = "printf '\\253KTX 11\\273\\r\\n\\032\\n'";

// The three parts of a framed answer: the two texture files as raw bytes and the text output.
struct Framed {
  std::string ibl, skybox, sh;
};

// Splits an answer by its framing; fails the test when the framing does not add up.
Framed unframe(const std::vector<std::uint8_t>& answer) {
  // Layout read here: u32 ibl length, ibl bytes, u32 skybox length, skybox bytes, then the text to
  // the end. With 1000 and 3000 bytes the skybox length sits at offset 1004 and the text starts at
  // 4008.
  const std::string bytes(answer.begin(), answer.end());
  // Little-endian: the byte at offset+3 ends up highest. bytes.at throws on an answer too short to
  // hold the length, so a truncated answer fails the test instead of reading past the end.
  auto length_at = [&](std::size_t offset) {
    std::uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<std::uint8_t>(bytes.at(offset + i));
    return std::size_t(n);
  };
  Framed f;
  const std::size_t ibl_length = length_at(0);
  f.ibl = bytes.substr(4, ibl_length);
  const std::size_t skybox_length = length_at(4 + ibl_length);
  f.skybox = bytes.substr(8 + ibl_length, skybox_length);
  // substr clamps silently, so this check is what catches lengths that claim more bytes than the
  // answer holds.
  EXPECT_LE(8 + ibl_length + skybox_length, bytes.size());
  // Everything after the second texture is the text; an empty remainder gives an empty sh.
  f.sh = bytes.substr(8 + ibl_length + skybox_length);
  return f;
}

// The base level's width in a KTX 1.1 header.
std::uint32_t ktx_width(const std::string& ktx) {
  // Four little-endian bytes at offset 36; at() throws for files shorter than 40 bytes.
  std::uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<std::uint8_t>(ktx.at(36 + i));
  return n;
}

// Fixture with a fresh sky.hdr in root_ for every test; tests that need a missing or relative
// source overwrite source_.
class BakeEnvironment : public scratch::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    source_ = (root_ / "sky.hdr").string();
    write_hdr(source_);
  }
  void TearDown() override {
    // Checked before ScratchTest tears the scratch area down, while any leftover folder can still
    // be seen.
    EXPECT_TRUE(leftovers("kavra-bake-").empty()) << "a bake folder was left behind";
    ScratchTest::TearDown();
  }

  // A 16 x 8 equirectangular Radiance image with a gentle gradient.
  static void write_hdr(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    // Flat (not run-length encoded) pixel data follows the header: 8 rows of 16 pixels, 4 bytes
    // each, 512 bytes in all. Red rises with x (128 to 188) and blue with y (60 to 116).
    out << "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 8 +X 16\n";
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 16; ++x) out << char(128 + x * 4) << char(100) << char(60 + y * 8) << char(129);
  }

  // Finds cmgen in bin_, so only what the test links or stands in there is run.
  BakeOptions options() const { return BakeOptions{.locate_executable = in_bin()}; }
  std::string error_of(std::string_view uid, std::optional<std::uint32_t> size = std::nullopt,
                       const BakeOptions* custom = nullptr) {
    auto result = bake_environment(uid, source_, size, custom ? *custom : options());
    // A success becomes "(no error)", so a comparison with an expected error message fails with
    // readable text.
    return result ? "(no error)" : result.error().display();
  }
  std::string output_dir_text(const std::string& text, const std::string& before, const std::string& uid) {
    // "<before><tmp>/kavra-bake-XXXXXX/<uid>/..." -> the part after the random name
    const std::string prefix = before + tmp_.string() + "/kavra-bake-";
    EXPECT_TRUE(starts_with(text, prefix)) << text;
    // Skips the prefix, the 6 random characters and "/<uid>". For uid "env",
    // ".../kavra-bake-abc123/env/env_skybox.ktx" becomes "/env_skybox.ktx". Text shorter than the
    // prefix plus 6 is returned whole so the failure shows it.
    return text.size() < prefix.size() + 6 ? text : text.substr(prefix.size() + 6 + 1 + uid.size());
  }

  std::string source_;
};

// The real cmgen bakes the image at each size; the answer frames two KTX files and the text.
TEST_F(BakeEnvironment, RealCmgenBakesAndFrames) {
  link_real("cmgen", KAVRA_CMGEN_PATH);
  for (std::optional<std::uint32_t> size : {std::optional<std::uint32_t>(1), std::optional<std::uint32_t>(16),
                                            std::optional<std::uint32_t>()}) {
    auto answer = bake_environment("env_0123456789ab", source_, size, options());
    ASSERT_TRUE(answer) << answer.error().display();
    const Framed f = unframe(*answer);
    EXPECT_TRUE(starts_with(f.ibl, kKtxIdentifier));
    EXPECT_TRUE(starts_with(f.skybox, kKtxIdentifier));
    // Without a size the skybox is 128 wide, the value that PassesCmgenArguments also sees as
    // --size=128.
    EXPECT_EQ(ktx_width(f.skybox), size.value_or(128));
    EXPECT_NE(f.sh.find("L00"), std::string::npos) << f.sh;
    // The 8 counts the two u32 lengths, so no byte of the answer lies outside the three parts.
    EXPECT_EQ(answer->size(), f.ibl.size() + f.skybox.size() + 8 + f.sh.size());
  }
}

TEST_F(BakeEnvironment, FindsCmgenBesideTheRunningExecutable) {
  // No options: the default locator is used, so this passes only when a cmgen sits beside the test
  // executable.
  auto answer = bake_environment("env", source_, 4);
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(ktx_width(unframe(*answer).skybox), 4u);
}

// The generator gets exactly these arguments (a stand-in records them).
TEST_F(BakeEnvironment, PassesCmgenArguments) {
  const std::string log = (root_ / "args").string();
  stand_in("cmgen", "printf '%s\\n' \"$@\" > " + log + "\n" +
                        deploying(kKtxFile + " > \"$d/${u}_ibl.ktx\"; " + kKtxFile + " > \"$d/${u}_skybox.ktx\"; "
                                  "printf 'sh' > \"$d/sh.txt\""));
  for (auto [size, text] : {std::pair{std::optional<std::uint32_t>(), "128"}, std::pair{std::optional<std::uint32_t>(2048), "2048"}}) {
    auto answer = bake_environment("u1", source_, size, options());
    ASSERT_TRUE(answer) << answer.error().display();
    const std::string args = text_of(log);
    // Fixed arguments first, then --deploy into a fresh kavra-bake- folder under tmp_; the 6
    // random characters are skipped on the next line.
    const std::string head = std::string("--quiet\n--format=ktx\n--size=") + text + "\n--deploy=" + tmp_.string() + "/kavra-bake-";
    ASSERT_TRUE(starts_with(args, head)) << args;
    // The deploy folder ends in the uid, and the source comes last and unchanged.
    EXPECT_EQ(args.substr(head.size() + 6), "/u1\n" + source_ + "\n");
    EXPECT_EQ(unframe(*answer).sh, "sh");
  }
}

// A relative source named like an option still reaches the generator as a file.
TEST_F(BakeEnvironment, SourceNamedLikeAnOption) {
  const std::string log = (root_ / "args").string();
  stand_in("cmgen", "printf '%s\\n' \"$@\" > " + log + "\nexit 1");
  // The copy lets cmgen's "-q.hdr" argument name a real file once the working folder is root_.
  std::filesystem::copy_file(source_, root_ / "-q.hdr");
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(root_);
  auto result = bake_environment("env", "-q.hdr", std::nullopt, options());
  // Restored before any ASSERT can return early, so later tests do not run in root_.
  std::filesystem::current_path(previous);
  ASSERT_FALSE(result);
  // The source is passed as "./-q.hdr", so cmgen cannot read it as an option.
  EXPECT_TRUE(text_of(log).ends_with("\n./-q.hdr\n")) << text_of(log);
}

TEST_F(BakeEnvironment, UidRule) {
  struct Case { std::string uid; std::string shown; };
  const Case refused[] = {
      {"", R"("")"},
      {"a/b", R"("a/b")"},
      {"..", R"("..")"},
      {"a b", R"("a b")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"a\"b\\c\n", R"("a\"b\\c\n")"},
      {"esc\x1b", R"("esc\u{1b}")"},
  };
  for (const Case& c : refused)
    EXPECT_EQ(error_of(c.uid), "bake_environment: invalid uid " + c.shown + " (must match [A-Za-z0-9_-]+)") << c.uid;
  // A good uid gets past the check (here it stops at the missing generator).
  EXPECT_EQ(error_of("env_0123456789ab"), "bake_environment: cmgen binary not found at " + (bin_ / "cmgen").string());
  // Reaching the cmgen lookup proves the uid check passed; nothing is linked into bin_ here.
  EXPECT_EQ(error_of("A-z_09"), "bake_environment: cmgen binary not found at " + (bin_ / "cmgen").string());
}

TEST_F(BakeEnvironment, CubeSizeRule) {
  link_real("cmgen", KAVRA_CMGEN_PATH);
  const std::string missing = (root_ / "missing.hdr").string();
  // 3 and 2047 are not powers of two, 4096 is a power of two above 2048, 0 is below 1 and
  // 0xFFFFFFFF is the largest u32. The source is missing, so getting the size error shows that the
  // size is checked first.
  for (std::uint32_t size : {0u, 3u, 4096u, 2047u, 0xFFFFFFFFu}) {
    auto result = bake_environment("env", missing, size, options());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "bake_environment: cubeSize " + std::to_string(size) +
                                            " must be a power of two between 1 and 2048");
  }
  // Good sizes get past the check (here they stop at the missing source).
  for (std::uint32_t size : {1u, 2u, 1024u, 2048u}) {
    // Each good size gets past the size check and stops at the missing source, named by its given
    // path.
    auto result = bake_environment("env", missing, size, options());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "bake_environment: source file not found at " + missing) << size;
  }
}

// The uid is checked before the size and before the generator's presence; none of them makes a folder.
TEST_F(BakeEnvironment, OrderOfChecks) {
  // A bad uid together with a bad size reports the uid.
  EXPECT_EQ(error_of("a.b", 3), "bake_environment: invalid uid \"a.b\" (must match [A-Za-z0-9_-]+)");
  // No cmgen is in bin_, yet the size error wins, so the size is checked before the generator's
  // presence.
  EXPECT_EQ(error_of("ok", 3), "bake_environment: cubeSize 3 must be a power of two between 1 and 2048");
  // No staging folder was created by any of these refusals.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));
}

TEST_F(BakeEnvironment, ExecutableNotLocated) {
  // A locator that fails with ENOENT. The first check below uses "bad uid" and still gets the
  // locate error, so locating comes before the uid check.
  BakeOptions lost{.locate_executable = [] {
    return platform::Result<std::filesystem::path, platform::OsError>(platform::fail(platform::OsError{ENOENT}));
  }};
  EXPECT_EQ(error_of("bad uid", std::nullopt, &lost),
            "bake_environment: cannot locate the editor executable: No such file or directory (os error 2)");
  // An empty executable path gives no folder to search, and the message ends with an empty path.
  BakeOptions root{.locate_executable = [] { return platform::Result<std::filesystem::path, platform::OsError>(""); }};
  EXPECT_EQ(error_of("env", std::nullopt, &root), "bake_environment: cmgen binary not found at ");
}

// The real cmgen "bakes" a missing source into a grid and exits 0; the program's own check stops it first.
TEST_F(BakeEnvironment, MissingSource) {
  link_real("cmgen", KAVRA_CMGEN_PATH);
  source_ = "relative/missing.hdr";
  // The relative source is reported as given, not made absolute.
  EXPECT_EQ(error_of("env"), "bake_environment: source file not found at relative/missing.hdr");
}

TEST_F(BakeEnvironment, BakeFolderCannotBeMade) {
  link_real("cmgen", KAVRA_CMGEN_PATH);
  const std::string missing = (root_ / "no-such-dir").string();
  ::setenv("TMPDIR", missing.c_str(), 1);
  // The staging folder is made under TMPDIR; a TMPDIR that does not exist turns into this error
  // with its errno text.
  EXPECT_EQ(error_of("env"), "bake_environment: failed to stage temp dir " + missing + ": No such file or directory (os error 2)");
}

TEST_F(BakeEnvironment, LaunchFails) {
  // Mode 0644 leaves cmgen without an execute bit, so starting it fails with EACCES (13).
  const auto cmgen = stand_in("cmgen", "exit 0", 0644);
  EXPECT_EQ(error_of("env"), "bake_environment: failed to launch cmgen " + cmgen.string() + ": Permission denied (os error 13)");
}

// A failing generator: the status in words, then each output exactly as printed.
TEST_F(BakeEnvironment, CmgenExitsWithCode2) {
  stand_in("cmgen", "echo 'to stdout'; printf 'to stderr \\377\\n' >&2; exit 2");
  // Layout: "  stdout: " plus the output as printed, a newline, then "  stderr: " plus its output.
  // Here stdout's own trailing newline gives the blank line, and the invalid \377 byte becomes
  // U+FFFD.
  EXPECT_EQ(error_of("env"), "bake_environment: cmgen exited with status exit status: 2\n"
                             "  stdout: to stdout\n\n"
                             "  stderr: to stderr \xEF\xBF\xBD\n");
}

// cmgen starts with its standard streams alone, whatever the program holds open.
TEST_F(BakeEnvironment, CmgenStartsWithItsStandardStreamsAlone) {
  scratch::HeldWithoutCloexec held;
  stand_in("cmgen", scratch::kListDescriptors);
  EXPECT_EQ(error_of("env"), std::string("bake_environment: cmgen exited with status exit status: 1\n  stdout: ") +
                                 scratch::kStandardStreamsAlone + "\n  stderr: ");
}

// A generator that keeps printing while it runs never stalls: both pipes are drained.
TEST_F(BakeEnvironment, TalkativeCmgenIsDrained) {
  // 300000 bytes on each stream is far more than a pipe buffer holds. If either pipe went unread,
  // the child would block and the call would never return.
  stand_in("cmgen", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; exit 1");
  const std::string text = error_of("env");
  EXPECT_TRUE(starts_with(text, "bake_environment: cmgen exited with status exit status: 1\n  stdout: ")) << text.substr(0, 100);
  // Zero bytes are valid UTF-8, so each 300000-byte output is kept byte for byte and adds exactly
  // its length.
  EXPECT_EQ(text.size(), std::string("bake_environment: cmgen exited with status exit status: 1\n  stdout: \n  stderr: ").size() + 600000);
}

TEST_F(BakeEnvironment, TimeLimit) {
  // exec makes the sleep the child itself, so stopping the child ends the sleep rather than
  // leaving it behind a killed shell.
  stand_in("cmgen", "exec sleep 30");
  BakeOptions quick = options();
  // A short limit with frequent polls keeps the test quick; 150 ms is shown as "0.15 s".
  quick.limits = {.time_limit = 150ms, .poll_interval = 5ms};
  // The second check shows the default limit formatted as whole seconds, without building a real
  // bake.
  EXPECT_EQ(error_of("env", std::nullopt, &quick), "bake_environment: cmgen did not finish within 0.15 s and was stopped");
  EXPECT_EQ((bake_env::BakeEnvironmentError{.kind = bake_env::BakeEnvironmentError::Kind::time_limit_passed,
                                            .time_limit = BakeOptions().limits.time_limit})
                .display(),
            "bake_environment: cmgen did not finish within 120 s and was stopped");
  EXPECT_EQ(BakeOptions().limits.poll_interval, 20ms);
}

TEST_F(BakeEnvironment, OutputMissing) {
  // Only the ibl and sh.txt files are written, so the error names the missing skybox path inside
  // the bake folder.
  stand_in("cmgen", deploying(kKtxFile + " > \"$d/${u}_ibl.ktx\"; printf 'sh' > \"$d/sh.txt\""));
  EXPECT_EQ(output_dir_text(error_of("env"), "bake_environment: cmgen did not produce expected output ", "env"),
            "/env_skybox.ktx");
}

// A short image-based-lighting file is refused before the skybox is looked at.
TEST_F(BakeEnvironment, ShortKtx) {
  // The skybox is never written. Getting the magic error rather than a missing-output error shows
  // the ibl is validated before the skybox is looked for.
  stand_in("cmgen", deploying("printf '\\253KTX 1' > \"$d/${u}_ibl.ktx\""));
  EXPECT_EQ(output_dir_text(error_of("env"), "bake_environment: output ", "env"),
            "/env_ibl.ktx is not a valid KTX1 file (bad magic bytes)");
}

TEST_F(BakeEnvironment, OutputUnreadable) {
  // A directory in place of the ibl file makes reading it fail with EISDIR (21).
  stand_in("cmgen", deploying("mkdir \"$d/${u}_ibl.ktx\""));
  EXPECT_EQ(output_dir_text(error_of("env"), "bake_environment: failed to read output ", "env"),
            "/env_ibl.ktx: Is a directory (os error 21)");
}

TEST_F(BakeEnvironment, ShTextInvalidUtf8) {
  stand_in("cmgen", deploying(kKtxFile + " > \"$d/${u}_ibl.ktx\"; " + kKtxFile + " > \"$d/${u}_skybox.ktx\"; "
                              "printf 'a\\377b' > \"$d/sh.txt\""));
  auto answer = bake_environment("env", source_, std::nullopt, options());
  ASSERT_TRUE(answer) << answer.error().display();
  // The literal is split so that "b" is not read as part of the \xBD hex escape; the invalid \377
  // byte becomes U+FFFD.
  EXPECT_EQ(unframe(*answer).sh, "a\xEF\xBF\xBD" "b");
}

TEST(FrameAnswer, LayoutOfTheAnswer) {
  const std::vector<std::uint8_t> ibl(1000, 1), skybox(3000, 2);
  const std::string sh(120, 's');
  auto answer = bake_env::frame_answer(ibl, skybox, sh);
  ASSERT_TRUE(answer);
  // 4 + 1000 + 4 + 3000 + 120 = 4128.
  ASSERT_EQ(answer->size(), 4128u);
  // 1000 is 0x3E8, stored low byte first.
  EXPECT_EQ(std::vector<std::uint8_t>(answer->begin(), answer->begin() + 4), (std::vector<std::uint8_t>{0xE8, 3, 0, 0}));
  // The skybox length sits right after the 1000 ibl bytes: 3000 is 0xBB8.
  EXPECT_EQ(std::vector<std::uint8_t>(answer->begin() + 1004, answer->begin() + 1008),
            (std::vector<std::uint8_t>{0xB8, 0x0B, 0, 0}));
  // The text follows the skybox at 4 + 1000 + 4 + 3000 = 4008, with no length of its own.
  EXPECT_EQ(std::string(answer->begin() + 4008, answer->end()), sh);
  // The buffer is sized once for the whole answer, with no spare capacity.
  EXPECT_EQ(answer->capacity(), answer->size());
}

// Textures of 4 GiB do not fit the u32 lengths. The memory is only reserved, never touched.
TEST(FrameAnswer, TexturesTooLongForTheFrame) {
  // 2^32 bytes, one more than the largest u32 length.
  const std::size_t huge = std::size_t(1) << 32;
  // Read-only and not reserved: frame_answer must refuse by length before touching any byte.
  void* memory = ::mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  const std::span<const std::uint8_t> big(static_cast<const std::uint8_t*>(memory), huge);
  const std::span<const std::uint8_t> small = big.first(16);
  auto ibl = bake_env::frame_answer(big, small, "");
  auto skybox = bake_env::frame_answer(small, big, "");
  ::munmap(memory, huge);
  // Unmapped before the assertions, so an early ASSERT cannot leave 4 GiB mapped; each error names
  // the texture that was too long.
  ASSERT_FALSE(ibl);
  EXPECT_EQ(ibl.error().display(), "bake_environment: ibl exceeds u32 frame length");
  ASSERT_FALSE(skybox);
  EXPECT_EQ(skybox.error().display(), "bake_environment: skybox exceeds u32 frame length");
}

}  // namespace
