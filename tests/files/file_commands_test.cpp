// The file commands against real files in a temporary folder: their answers, their exact
// error texts, and what a write leaves on the disk.
#include "file_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "files/temp_folder.h"
#include "platform/file_manager.h"
#include "platform/utf8_validation.h"
#include "shell/headless/headless_backend.h"

namespace {

namespace fs = std::filesystem;
using files_test::mode_of;
using files_test::slurp;
using files_test::spit;
using files_test::TempFolder;

// Copies the characters byte for byte into a body the commands accept.
shell::Bytes bytes_of(std::string_view s) { return shell::Bytes(s.begin(), s.end()); }

// Lists every file below folder, at any depth, whose name ends in .tmp, the suffix the writers'
// temporaries carry. An empty list means no write left one behind.
std::vector<fs::path> leftovers(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.path().extension() == ".tmp") found.push_back(e.path());
  return found;
}

TEST(ReadTextFile, MissingFileNamesTheSystemError) {
  TempFolder dir;
  auto r = commands::read_text_file(dir / "workspace.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "read_text_file(" + (dir / "workspace.json") + "): No such file or directory (os error 2)");
}

// The text has no os error number, since the fault lies in the bytes read and not in a system
// call.
TEST(ReadTextFile, BytesThatAreNotUtf8GiveADescriptionWithoutNumber) {
  TempFolder dir;
  spit(dir / "bad.txt", "ok \xC3\x28 no");
  auto r = commands::read_text_file(dir / "bad.txt");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "read_text_file(" + (dir / "bad.txt") + "): stream did not contain valid UTF-8");
}

// An empty file reads as an empty text, not an error, and multibyte text comes back unchanged.
TEST(ReadTextFile, EmptyAndUnicodeFiles) {
  TempFolder dir;
  spit(dir / "empty", "");
  spit(dir / "text", "Szene \xE2\x9C\x93\n");
  EXPECT_EQ(commands::read_text_file(dir / "empty")->str(), "");
  EXPECT_EQ(commands::read_text_file(dir / "text")->str(), "Szene \xE2\x9C\x93\n");
}

// Success maps to the empty text, so one comparison checks both that a call failed and with which
// words.
template <class R>
std::string error_of(const R& r) {
  return r.ok() ? "" : r.error().message;
}

// Each command that takes a path refuses an empty one and a bare name with its own text.
TEST(FileCommands, RelativePathsAreRefusedEachWithItsOwnText) {
  // An empty path, a bare name and a ./ path are each refused. The header carries the same path
  // unencoded, and decoding leaves it as it is because none holds a percent sign.
  for (std::string p : {"", "scene.kvr", "./x"}) {
    shell::Headers h;
    h.add("x-kavra-path", p);
    // Each text names its own command, and only write_binary_file adds that its path comes from
    // the save dialog.
    std::pair<std::string, std::string> cases[] = {
        {error_of(commands::read_text_file(p)), "read_text_file: refusing relative path '" + p + "' (must be absolute)"},
        {error_of(commands::write_text_file(p, "x")),
         "write_text_file: refusing relative path '" + p + "' (must be absolute)"},
        {error_of(commands::read_binary_file(p)),
         "read_binary_file: refusing relative path '" + p + "' (must be absolute)"},
        {error_of(commands::write_binary_file(shell::InvokeBody(bytes_of("x")), h)),
         "write_binary_file: refusing relative path '" + p + "' (must be absolute, picked via save-dialog)"},
        {error_of(commands::reveal_item_in_dir(p)),
         "reveal_item_in_dir: refusing relative path '" + p + "' (must be absolute)"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  }
  // The check only asks for a leading slash, so a path that climbs with .. still passes.
  EXPECT_TRUE(commands::require_absolute("x", "/../climbs/out").ok());
}

// Three folders are missing above the target, and all are made before the write.
TEST(WriteTextFile, CreatesThreeMissingFoldersAndLeavesNoTemporary) {
  TempFolder dir;
  std::string target = dir / "a/b/c/workspace.json";
  ASSERT_TRUE(commands::write_text_file(target, "{\"panels\":[]}").ok());
  EXPECT_EQ(slurp(target), "{\"panels\":[]}");
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

// A folder stands at the target's name, so the final rename fails with the system's error 21. The
// temporary is removed on that failure too, and the folder stays as it was.
TEST(WriteTextFile, RenameOntoAFolderFailsAndRemovesTheTemporary) {
  TempFolder dir;
  fs::create_directory(dir / "scene.kvr");
  auto r = commands::write_text_file(dir / "scene.kvr", "data");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "write_text_file(" + (dir / "scene.kvr") + "): Is a directory (os error 21)");
  EXPECT_TRUE(leftovers(dir.path()).empty());
  EXPECT_TRUE(fs::is_directory(dir / "scene.kvr"));
}

// The old 0600 does not survive because the new file is made fresh: with umask 022 it gets 0666
// minus 022, which is 0644. The mask is restored before the assertion, so a failure cannot leave
// it changed for later tests.
TEST(WriteTextFile, ReplacedFileGetsFreshPermissionBits) {
  TempFolder dir;
  std::string target = dir / "notes.txt";
  spit(target, "old");
  ::chmod(target.c_str(), 0600);
  mode_t old_mask = ::umask(022);
  auto r = commands::write_text_file(target, "new");
  ::umask(old_mask);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_EQ(slurp(target), "new");
}

// The write follows the link. The temporary goes beside the real file, the rename replaces that
// file, and the link itself stays a link.
TEST(WriteTextFile, SymbolicLinkKeepsItsLinkAndTheLinkedFileChanges) {
  TempFolder dir;
  fs::create_directory(dir / "real");
  fs::create_directory(dir / "links");
  spit(dir / "real/scene.json", "old");
  fs::create_symlink(dir / "real/scene.json", dir / "links/scene.json");
  // Were the temporary made beside the link, this folder in its way would fail the write.
  fs::create_directory(dir / "links/scene.json.tmp");
  ASSERT_TRUE(commands::write_text_file(dir / "links/scene.json", "new").ok());
  EXPECT_TRUE(fs::is_symlink(dir / "links/scene.json"));
  EXPECT_EQ(slurp(dir / "real/scene.json"), "new");
  EXPECT_FALSE(fs::exists(dir / "real/scene.json.tmp"));
}

// A link waiting at scene.kvr.tmp is not written through: the file it points to keeps its bytes,
// and the target gets the new ones.
TEST(WriteFileAtomically, LinkPlantedUnderTheTemporaryNameIsReplacedNotFollowed) {
  TempFolder dir;
  spit(dir / "victim", "keep me");
  fs::create_symlink(dir / "victim", dir / "scene.kvr.tmp");
  auto data = bytes_of("scene");
  ASSERT_TRUE(commands::write_file_atomically(dir / "scene.kvr", data).ok());
  EXPECT_EQ(slurp(dir / "victim"), "keep me");
  EXPECT_EQ(slurp(dir / "scene.kvr"), "scene");
}

// Two writes to one target at once: the target always holds one of them whole.
TEST(WriteFileAtomically, ConcurrentWritesToOneTargetNeverMix) {
  TempFolder dir;
  std::string target = dir / "project.kavraproject";
  // Contents of 3 MiB and 2 MiB make any mix or cut show as a wrong length. An empty read is
  // accepted for the time before the first write lands.
  std::string a(3 << 20, 'a'), b(2 << 20, 'b');
  std::atomic<bool> failed{false};
  auto writer = [&](const std::string& content) {
    for (int i = 0; i < 20; ++i)
      if (!commands::write_file_atomically(target, std::span(reinterpret_cast<const std::uint8_t*>(content.data()),
                                                             content.size()))
               .ok())
        failed = true;
  };
  std::thread t1(writer, a), t2(writer, b);
  for (int i = 0; i < 50; ++i) {
    std::string now = slurp(target);
    EXPECT_TRUE(now.empty() || now == a || now == b) << "mixed content of " << now.size() << " bytes";
  }
  t1.join();
  t2.join();
  // No write may fail because the other thread was writing at the same moment.
  EXPECT_FALSE(failed);
  std::string last = slurp(target);
  EXPECT_TRUE(last == a || last == b);
}

// Each error names the folder step and the folder it tried to make. Below a file it gets Not a
// directory (20), and at the file itself File exists (17), since the name is taken by something
// that is not a folder.
TEST(WriteTextFile, PathThroughARegularFileFailsAtTheFolderStep) {
  TempFolder dir;
  spit(dir / "plain", "x");
  struct Case {
    std::string path, text;
  } cases[] = {
      {dir / "plain/sub/f.txt", "write_text_file mkdir(" + (dir / "plain/sub") + "): Not a directory (os error 20)"},
      {dir / "plain/f.txt", "write_text_file mkdir(" + (dir / "plain") + "): File exists (os error 17)"},
  };
  for (const auto& c : cases) {
    auto r = commands::write_text_file(c.path, "x");
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().message, c.text);
  }
  // Neither attempt touched the file in the way.
  EXPECT_EQ(slurp(dir / "plain"), "x");
}

// All seven bytes come back, the zero byte included, while a missing file and a folder fail with
// the system's errors 2 and 21.
TEST(ReadBinaryFile, AnswersTheBytesAndTheSystemError) {
  TempFolder dir;
  std::string data("\x00\x01\xFF\xFEkvr", 7);
  spit(dir / "scene.kvr", data);
  auto r = commands::read_binary_file(dir / "scene.kvr");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(r->begin(), r->end()), data);
  auto missing = commands::read_binary_file(dir / "gone.kvr");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "read_binary_file(" + (dir / "gone.kvr") + "): No such file or directory (os error 2)");
  auto folder = commands::read_binary_file(dir.path().string());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message, "read_binary_file(" + dir.path().string() + "): Is a directory (os error 21)");
}

// Reading a path as a user without root's powers over files, on this thread only.
class AsNobody {
 public:
  // setfsuid changes the file-system user of the calling thread only and returns the previous one,
  // which the destructor sets back. A run as root therefore still meets the permission check on
  // the locked file.
  AsNobody() : was_(static_cast<uid_t>(::setfsuid(65534))) {}
  ~AsNobody() { ::setfsuid(was_); }

 private:
  uid_t was_;
};

// Reads end minus start bytes from offset start of the answer's open file. A failed read returns
// its message with a prefix, so a failed comparison shows why.
std::string range_of(const shell::FileAnswer& answer, std::uint64_t start, std::uint64_t end) {
  std::string into(end - start, '\0');
  auto r = answer.file->read(start, {reinterpret_cast<std::uint8_t*>(into.data()), into.size()});
  return r ? into : "failed: " + r.error().message;
}

// The command answers once the file is open: a regular file with bytes as its open file, read
// when the bytes are sent (its name may be gone by then); every error of the opening is the
// answer instead, before any byte. What tells no size is read whole at once.
TEST(ReadBinaryFile, AnswersTheOpenFileAfterTheOpeningsErrors) {
  TempFolder dir;
  std::string data("\x00\x01\xFF\xFEkvr", 7);
  spit(dir / "scene.kvr", data);
  // open_binary_file answers a variant: a FileAnswer for a regular file with a size, or raw Bytes
  // otherwise.
  auto opened = commands::open_binary_file(dir / "scene.kvr");
  ASSERT_TRUE(opened.ok());
  auto* file = std::get_if<shell::FileAnswer>(&*opened);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->file->size(), data.size());
  // failed holds the prefix for an error met later, when the bytes are read; the system message
  // follows it.
  EXPECT_EQ(file->failed, "read_binary_file(" + (dir / "scene.kvr") + "): ");
  // The name is removed before reading, yet the open file still gives all seven bytes.
  fs::remove(dir / "scene.kvr");
  EXPECT_EQ(range_of(*file, 0, data.size()), data);

  spit(dir / "empty", "");
  // The empty file and /proc/self/cmdline, which reports no size, both come back as Bytes, and
  // only the empty file's bytes are empty.
  for (const std::string& path : {dir / "empty", std::string("/proc/self/cmdline")}) {
    auto whole = commands::open_binary_file(path);
    ASSERT_TRUE(whole.ok()) << path;
    auto* bytes = std::get_if<shell::Bytes>(&*whole);
    ASSERT_NE(bytes, nullptr) << path;
    EXPECT_EQ(bytes->empty(), path == dir / "empty") << path;
  }

  // The file is closed to everyone while its folder stays searchable, so only the file's own bits
  // refuse. The link that points at itself makes resolution give up.
  spit(dir / "locked", "secret");
  ::chmod((dir / "locked").c_str(), 0000);
  ::chmod(dir.path().c_str(), 0755);
  fs::create_symlink(dir / "loop", dir / "loop");
  struct Case {
    std::string path, error;
  } const cases[] = {
      {dir / "gone.kvr", "No such file or directory (os error 2)"},
      {dir.path().string(), "Is a directory (os error 21)"},
      {dir / "locked", "Permission denied (os error 13)"},
      {dir / "loop", "Too many levels of symbolic links (os error 40)"},
      {dir / "empty/inside", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    // A fresh AsNobody for each case puts the file-system user back before the next case, and
    // before an assertion ends the test.
    AsNobody nobody;
    auto r = commands::open_binary_file(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    // Each opening error carries the same prefix as failed, followed by the system's text and
    // number.
    EXPECT_EQ(r.error().message, "read_binary_file(" + c.path + "): " + c.error);
  }
}

// A responder takes a file answer as the file from its size on, and gets a smaller one, or any
// when it takes none, read whole by the thread that answers.
TEST(ReadBinaryFile, ResponderTakesFilesFromItsSizeOn) {
  TempFolder dir;
  spit(dir / "scene.kvr", "0123456789");
  struct Case {
    std::uint64_t files_from;
    shell::Reply::Kind kind;
  } const cases[] = {
      {shell::Responder::kNoFileAnswers, shell::Reply::Kind::Bytes},
      {11, shell::Reply::Kind::Bytes},
      {10, shell::Reply::Kind::File},
      {1, shell::Reply::Kind::File},
  };
  for (const auto& c : cases) {
    shell::Reply got;
    // The callback stores the reply, so the case can check its kind after resolve_file returns.
    shell::Responder responder([&](shell::Reply r) { got = std::move(r); }, c.files_from);
    auto opened = commands::open_binary_file(dir / "scene.kvr");
    ASSERT_TRUE(opened.ok());
    // Each case opens the file afresh, because the file answer is moved into the responder.
    responder.resolve_file(std::get<shell::FileAnswer>(std::move(*opened)));
    ASSERT_EQ(got.kind, c.kind) << c.files_from;
    if (c.kind == shell::Reply::Kind::Bytes) EXPECT_EQ(std::string(got.bytes.begin(), got.bytes.end()), "0123456789");
    else EXPECT_EQ(range_of(got.file, 0, 10), "0123456789");
  }
}

// --- write_binary_file: the raw body and the path header ----------------------------------

std::string encode_component(std::string_view s) {  // what the page's encodeURIComponent gives
  // Each byte that is not a letter, a digit or one of -_.!~*'() becomes % and two capital hex
  // digits, high four bits first. A space, 32, gives %20, and a slash gives %2F.
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The body is the case's name, so the written file shows which case wrote it.
TEST(WriteBinaryFile, HeaderRules) {
  TempFolder dir;
  const std::string base = dir.path().string();
  const std::string bad = "write_binary_file: bad x-kavra-path header: ";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool raw;
    std::string error;         // empty: success
    std::string written_path;  // on success
  } cases[] = {
      {"JSON body wins over a missing header", {}, false, "write_binary_file: expected a raw body (a Uint8Array)", ""},
      {"missing header", {{"x-other", "/x"}}, true, "write_binary_file: missing the x-kavra-path header", ""},
      {"encoded absolute path", {{"x-kavra-path", encode_component(base + "/Scene One.kvr")}}, true, "",
       base + "/Scene One.kvr"},
      {"name case-insensitive, first value counts",
       {{"X-Kavra-Path", base + "/first.kvr"}, {"x-kavra-path", base + "/second.kvr"}}, true, "", base + "/first.kvr"},
      {"plain visible ASCII path", {{"x-kavra-path", base + "/plain+name.kvr"}}, true, "", base + "/plain+name.kvr"},
      {"bad escape stays literal", {{"x-kavra-path", base + "/100%zz%4.kvr"}}, true, "", base + "/100%zz%4.kvr"},
      {"trailing percent stays", {{"x-kavra-path", base + "/x%"}}, true, "", base + "/x%"},
      {"tab is visible enough", {{"x-kavra-path", base + "/a\tb"}}, true, "", base + "/a\tb"},
      {"control byte", {{"x-kavra-path", base + "/a\x01"}}, true, bad + "failed to convert header to a str", ""},
      {"non-ASCII byte", {{"x-kavra-path", base + "/\xC3\xA9"}}, true, bad + "failed to convert header to a str", ""},
      {"ends inside a character", {{"x-kavra-path", "%2Fa%C3"}}, true, bad + "incomplete utf-8 byte sequence from index 2",
       ""},
      {"invalid byte", {{"x-kavra-path", "%2Fab%FFc"}}, true, bad + "invalid utf-8 sequence of 1 bytes from index 3", ""},
      {"relative after decoding", {{"x-kavra-path", "scene%2Fx.kvr"}}, true,
       "write_binary_file: refusing relative path 'scene/x.kvr' (must be absolute, picked via save-dialog)", ""},
  };
  // Header bytes are checked before decoding, so a control or non-ASCII byte fails with the
  // conversion text while a tab passes. After decoding, the UTF-8 check counts from the decoded
  // path's start. %2Fa%C3 becomes a slash, a, and one byte at index 2, and %2Fab%FFc puts its bad
  // byte at index 3. The last case shows the absolute check runs on the decoded path.
  for (const auto& c : cases) {
    shell::Headers h;
    for (const auto& [n, v] : c.headers) h.add(n, v);
    // A JSON body is refused before the header is looked at, which is why the first case reports
    // the body and not the missing header.
    shell::InvokeBody body = c.raw ? shell::InvokeBody(bytes_of(c.name)) : shell::InvokeBody(shell::Json::object());
    auto r = commands::write_binary_file(body, h);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
      EXPECT_EQ(slurp(c.written_path), c.name) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
  }
}

// A zero-length body still writes: the file and both folders above it are made.
TEST(WriteBinaryFile, EmptyBodyWritesAnEmptyFileBelowNewFolders) {
  TempFolder dir;
  shell::Headers h;
  h.add("x-kavra-path", encode_component(dir / "out/export/empty.kvr"));
  ASSERT_TRUE(commands::write_binary_file(shell::InvokeBody(shell::Bytes{}), h).ok());
  EXPECT_TRUE(fs::exists(dir / "out/export/empty.kvr"));
  EXPECT_EQ(fs::file_size(dir / "out/export/empty.kvr"), 0u);
}

// check_utf8 answers nothing for valid text. Otherwise it answers a fault whose text gives the
// kind, the length of the bad part, and where it starts.
TEST(Utf8Check, TextsAndIndexes) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"abc", ""},
      {"a\xC3", "incomplete utf-8 byte sequence from index 1"},
      {"a\xE2\x82", "incomplete utf-8 byte sequence from index 1"},
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // overlong
      {"ab\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 2"}, // surrogate
      {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"}, // above U+10FFFF
      {"\xF0\x9F\x98\x80!", ""},
      // Long runs of plain text around the faults: the indexes stay exact.
      {"0123456789abcdefg\xC3", "incomplete utf-8 byte sequence from index 17"},
      {"0123456789abcdef\xC3\xA9" "0123456789abcdef\xFF", "invalid utf-8 sequence of 1 bytes from index 34"},
      {"0123456\xC3\xA9" "0123456789abcdef" "0123456789", ""},
  };
  // In the long cases the index counts from the text's start. 17 plain bytes put the cut character
  // at 17, and 16 + 2 + 16 bytes put the bad one at 34.
  for (const auto& c : cases) {
    auto bad = platform::check_utf8(c.bytes);
    EXPECT_EQ(bad ? bad->to_string() : "", c.text) << c.bytes;
  }
}

// --- reveal_item_in_dir ---------------------------------------------------------------------

// With no file manager on the session bus, the item's folder is opened with xdg-open; the
// command answers before either program has finished.
TEST(RevealItemInDir, FallsBackToOpeningTheParentFolder) {
  TempFolder dir;
  fs::create_directory(dir / "bin");
  std::string record = dir / "opened";
  // The fake opener waits 0.2 s before it records its argument, and PATH finds it first. With no
  // session bus address or display set, the item goes to the fallback.
  spit(dir / "bin/xdg-open", "#!/bin/sh\nsleep 0.2\nprintf '%s' \"$1\" > '" + record + "'\n");
  ::chmod((dir / "bin/xdg-open").c_str(), 0755);
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", ((dir / "bin") + ":" + old_path).c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("DISPLAY");
  auto r = commands::reveal_item_in_dir(dir / "Exports/not yet, there.kvr");
  // Nothing is recorded right after the answer, so the command did not wait for the opener.
  EXPECT_FALSE(fs::exists(record));
  // Polls up to 200 times 25 ms, five seconds in all, for the record.
  for (int i = 0; i < 200 && slurp(record).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ::setenv("PATH", old_path.c_str(), 1);  // only now: the fallback starts after the D-Bus attempt
  ASSERT_TRUE(r.ok()) << r.error().message;
  // The item need not exist: its parent folder is what gets opened, with the space and comma
  // passed as they are.
  EXPECT_EQ(slurp(record), dir / "Exports");
}

// The person's programs start with the three standard streams alone, whatever the program
// holds open without close-on-exec (here a file far up the table).
TEST(OpenWithDesktop, TheOpenerStartsWithItsStandardStreamsAlone) {
  TempFolder dir;
  fs::create_directory(dir / "bin");
  std::string record = dir / "descriptors";
  // The script writes under a .part name and then renames it, so the poll below never reads a
  // half-written listing.
  spit(dir / "bin/xdg-open", "#!/bin/sh\nls /proc/self/fd > '" + record + ".part'\nmv '" + record + ".part' '" +
                                 record + "'\n");
  ::chmod((dir / "bin/xdg-open").c_str(), 0755);
  const int file = ::open("/dev/null", O_RDONLY);
  // dup2 leaves descriptor 500 without close-on-exec, so only the opener's own closing keeps it
  // out of the child.
  const int held = ::dup2(file, 500);
  ::close(file);
  ASSERT_EQ(held, 500);
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", ((dir / "bin") + ":" + old_path).c_str(), 1);
  auto r = platform::open_with_desktop("https://example.invalid/");
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  for (int i = 0; i < 200 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ::close(held);
  // Only 0, 1 and 2 are inherited; 3 is the folder that ls opens for its listing.
  EXPECT_EQ(slurp(record), "0\n1\n2\n3\n");
}

TEST(RevealItemInDir, FileUriEncodesEverythingButPlainPathBytes) {
  // Letters, dots and slashes stay as they are. A space, a comma, a percent sign, and each byte of
  // a non-ASCII character become escapes.
  EXPECT_EQ(platform::file_uri("/a b/c,d%/é.kvr"), "file:///a%20b/c%2Cd%25/%C3%A9.kvr");
}

// A filter may be an object, whose extra keys are ignored, or a two-element [name, extensions]
// array. The error texts name what the reader expected.
TEST(DialogFilters, ObjectOrPairWithTheReadersTexts) {
  struct Case {
    const char* json;
    std::string error;  // empty: reads
  } cases[] = {
      {R"([{"name":"Scene","extensions":["kvr"],"other":1}, ["Images", ["png","jpg"]]])", ""},
      {R"([])", ""},
      {R"([{"extensions":["kvr"]}])", "missing field `name`"},
      {R"([{"name":"Scene"}])", "missing field `extensions`"},
      {R"([["Scene"]])", "invalid length 1, expected struct DialogFilter with 2 elements"},
      {R"([{"name":5,"extensions":[]}])", "invalid type: integer `5`, expected a string"},
      {R"(["Scene"])", "invalid type: string \"Scene\", expected struct DialogFilter"},
      {R"(null)", "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto r = commands::read_dialog_filters(shell::Json::parse(c.json));
    EXPECT_EQ(error_of(r), c.error) << c.json;
  }
  // The first case is read again to check that the pair form was taken in order, name first and
  // then extensions.
  auto read = commands::read_dialog_filters(shell::Json::parse(cases[0].json));
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[1].name, "Images");
  EXPECT_EQ((*read)[1].extensions, (std::vector<std::string>{"png", "jpg"}));
}

// --- dialogs on the in-process shell ----------------------------------------------------------

struct RunningShell {
  // A shell with no window and no invoke handler, so the dialog commands are called directly with
  // the app.
  std::shared_ptr<shell::HeadlessBackend> backend = std::make_shared<shell::HeadlessBackend>();
  std::unique_ptr<shell::App> app;
  std::thread loop;

  RunningShell() {
    shell::Context ctx;
    ctx.config.identifier = "app.kavra.test";
    shell::Builder b;
    app = std::move(*b.build(std::move(ctx), backend));
    loop = std::thread([this] { app->run({}); });
    backend->wait_until_running();
  }
  ~RunningShell() {
    app->quit_now();
    loop.join();
  }
};

TEST(Dialogs, AnswerThePickedPathOrNullAndPassTheFilters) {
  RunningShell s;
  // The open answers are used in order: first a path, then an empty answer that comes back as no
  // path.
  s.backend->open_answers.push_back({"/home/a/scene.kvr"});
  s.backend->open_answers.push_back({});
  // A save path with a byte that is not UTF-8 comes back with that byte replaced rather than as an
  // error.
  s.backend->save_answers.push_back(fs::path("/home/a/\xFFout.kvr"));
  std::vector<commands::DialogFilter> filters = {{"Scene", {"kvr", "glb"}}, {"All", {"*"}}};

  auto opened = commands::show_open_dialog(*s.app, filters);
  auto cancelled = commands::show_open_dialog(*s.app, {});
  auto saved = commands::show_save_dialog(*s.app, "Untitled.kvr", filters);
  ASSERT_TRUE(opened.ok() && cancelled.ok() && saved.ok());
  EXPECT_EQ(*opened, std::optional<std::string>("/home/a/scene.kvr"));
  EXPECT_EQ(*cancelled, std::nullopt);
  EXPECT_EQ(*saved, std::optional<std::string>("/home/a/\xEF\xBF\xBDout.kvr"));

  // The backend records the dialogs in the order shown. The cancelled one had no filters, and the
  // save dialog got the default name.
  ASSERT_EQ(s.backend->shown_file_dialogs.size(), 3u);
  const auto& first = s.backend->shown_file_dialogs[0];
  ASSERT_EQ(first.filters.size(), 2u);
  EXPECT_EQ(first.filters[0].name, "Scene");
  EXPECT_EQ(first.filters[0].extensions, (std::vector<std::string>{"kvr", "glb"}));
  EXPECT_FALSE(first.multiple);
  EXPECT_FALSE(first.pick_folder);
  EXPECT_TRUE(first.title.empty());
  EXPECT_TRUE(s.backend->shown_file_dialogs[1].filters.empty());
  EXPECT_EQ(s.backend->shown_file_dialogs[2].file_name, "Untitled.kvr");
}

}  // namespace
