// The fs commands against real folders, inside a picked tree.
#include <sys/stat.h>

#include "running_app.h"

namespace plugins_test {
namespace {

// Before each test, the fixture picks the temporary folder as a recursive directory in an open
// dialog, so the fs commands may reach the whole tree beneath it.
class FsCommands : public ::testing::Test {
 protected:
  void SetUp() override { r.pick_in_open_dialog({tmp.path()}, {{"directory", true}, {"recursive", true}}); }
  // Builds the absolute path string of a name inside the temporary folder.
  std::string at(const std::string& name) const { return (tmp / name).string(); }

  RunningApp r;
  TempFolder tmp;
};

// Entries come back sorted by name, with one object per entry giving its kind flags.
TEST_F(FsCommands, ReadDirListsEntriesByNameWithTheirKinds) {
  write_file(tmp / "b.txt", "b");
  std::filesystem::create_directory(tmp / "a-folder");
  std::filesystem::create_symlink(tmp / "a-folder", tmp / "c-link");
  // The file name holds a byte that is not valid UTF-8. read_dir reports it with U+FFFD, encoded
  // as EF BF BD, in its place.
  write_file(tmp / std::string("bad-\xff-name"), "");
  Json listed = r.ok("plugin:fs|read_dir", {{"path", tmp.path().string()}});
  Json expected = Json::array();
  expected.push_back({{"name", "a-folder"}, {"isDirectory", true}, {"isFile", false}, {"isSymlink", false}});
  expected.push_back({{"name", "b.txt"}, {"isDirectory", false}, {"isFile", true}, {"isSymlink", false}});
  expected.push_back({{"name", "bad-\xEF\xBF\xBD-name"}, {"isDirectory", false}, {"isFile", true}, {"isSymlink", false}});
  // The link's directory flag follows its target, and isSymlink is also set.
  expected.push_back({{"name", "c-link"}, {"isDirectory", true}, {"isFile", false}, {"isSymlink", true}});
  EXPECT_EQ(listed, expected);
}

TEST_F(FsCommands, ReadsBytesAndText) {
  // The content holds a NUL byte, so the string is built with an explicit length of 4.
  std::string bytes("\x00\x01\xfe\xff", 4);
  write_file(tmp / "blob.bin", bytes);
  // \xc0 is a lone lead byte. read_text_file replaces it with U+FFFD while keeping the valid é.
  write_file(tmp / "notes.txt", "caf\xc3\xa9 \xc0 end");
  Reply raw = r.call("plugin:fs|read_file", {{"path", at("blob.bin")}});
  // read_file answers with a Bytes reply, not JSON, so the raw bytes are compared directly.
  ASSERT_EQ(raw.kind, Reply::Kind::Bytes) << raw.text;
  EXPECT_EQ(std::string(raw.bytes.begin(), raw.bytes.end()), bytes);
  EXPECT_EQ(r.ok("plugin:fs|read_text_file", {{"path", at("notes.txt")}}), "caf\xc3\xa9 \xEF\xBF\xBD end");
}

// Each system failure reads as command(path), then the system's text, then "(os error N)". Paths
// outside the picked tree are refused as "forbidden path" instead.
TEST_F(FsCommands, FailuresNameTheCommandPathAndSystemError) {
  struct Case {
    const char* command;
    std::string path;
    std::string error;
  } cases[] = {
      {"plugin:fs|read_file", at("missing.bin"),
       "read_file(" + at("missing.bin") + "): No such file or directory (os error 2)"},
      {"plugin:fs|read_text_file", at("missing.txt"),
       "read_text_file(" + at("missing.txt") + "): No such file or directory (os error 2)"},
      {"plugin:fs|read_dir", at("missing"), "read_dir(" + at("missing") + "): No such file or directory (os error 2)"},
      {"plugin:fs|read_text_file", tmp.path().string(),
       "read_text_file(" + tmp.path().string() + "): Is a directory (os error 21)"},
      {"plugin:fs|read_dir", "relative/path", "forbidden path: relative/path"},
      {"plugin:fs|read_file", "/etc/hostname", "forbidden path: /etc/hostname"},
  };
  // A relative path and a path outside the picked folder fail the same way: the forbidden-path
  // text, with no system error number.
  for (const auto& c : cases) EXPECT_EQ(r.error(c.command, {{"path", c.path}}), c.error) << c.command;
}

TEST_F(FsCommands, MkdirAndExists) {
  EXPECT_EQ(r.ok("plugin:fs|exists", {{"path", at("a")}}), false);
  // Without recursive, mkdir fails when a parent is missing (error 2). With recursive, it builds
  // every level and answers null.
  EXPECT_EQ(r.error("plugin:fs|mkdir", {{"path", at("a/b/c")}}),
            "mkdir(" + at("a/b/c") + "): No such file or directory (os error 2)");
  EXPECT_TRUE(r.ok("plugin:fs|mkdir", {{"path", at("a/b/c")}, {"recursive", true}}).is_null());
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "a/b/c"));
  EXPECT_EQ(r.ok("plugin:fs|exists", {{"path", at("a/b")}}), true);
  // Making an existing folder again fails with error 17 unless recursive is set, in which case it
  // succeeds.
  EXPECT_EQ(r.error("plugin:fs|mkdir", {{"path", at("a/b")}}), "mkdir(" + at("a/b") + "): File exists (os error 17)");
  EXPECT_TRUE(r.ok("plugin:fs|mkdir", {{"path", at("a/b")}, {"recursive", true}}).is_null());
}

TEST_F(FsCommands, WriteTextFileReplacesTheTargetAndLeavesNoTemporaryFile) {
  write_file(tmp / "scene.json", "old");
  std::filesystem::create_symlink(tmp / "scene.json", tmp / "link.json");
  // Writing through a link leaves the link a link and puts the new text into its target.
  EXPECT_TRUE(r.ok("plugin:fs|write_text_file", {{"path", at("link.json")}, {"contents", "new ✓"}}).is_null());
  EXPECT_TRUE(std::filesystem::is_symlink(tmp / "link.json"));
  EXPECT_EQ(r.ok("plugin:fs|read_text_file", {{"path", at("scene.json")}}), "new ✓");
  // Empty contents still create the file. A missing parent folder fails with error 2.
  EXPECT_TRUE(r.ok("plugin:fs|write_text_file", {{"path", at("fresh.txt")}, {"contents", ""}}).is_null());
  EXPECT_TRUE(std::filesystem::exists(tmp / "fresh.txt"));
  EXPECT_EQ(r.error("plugin:fs|write_text_file", {{"path", at("no/such/dir.txt")}, {"contents", "x"}}),
            "write_text_file(" + at("no/such/dir.txt") + "): No such file or directory (os error 2)");
  // After every write, no name ending in ".tmp" may remain in the folder.
  for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
}

// A link planted at the temporary name is replaced, never written through.
TEST_F(FsCommands, WriteTextFileNeverWritesThroughALinkAtTheTemporaryName) {
  write_file(tmp / "victim", "keep me");
  // A symlink and a hard link are both planted at the temporary names, and both point at "victim".
  std::filesystem::create_symlink(tmp / "victim", tmp / "scene.json.tmp");
  std::filesystem::create_hard_link(tmp / "victim", tmp / "other.json.tmp");
  for (const char* name : {"scene.json", "other.json"}) {
    EXPECT_TRUE(r.ok("plugin:fs|write_text_file", {{"path", at(name)}, {"contents", "new"}}).is_null()) << name;
    EXPECT_EQ(r.ok("plugin:fs|read_text_file", {{"path", at(name)}}), "new") << name;
    // symlink_status is used so that a leftover link counts as existing even when its target is
    // gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp / (std::string(name) + ".tmp")))) << name;
  }
  // The victim keeps its text, and its link count is back to 1, so the hard link at other.json.tmp
  // was removed rather than written into.
  EXPECT_EQ(r.ok("plugin:fs|read_text_file", {{"path", at("victim")}}), "keep me");
  EXPECT_EQ(std::filesystem::hard_link_count(tmp / "victim"), 1u);
}

TEST_F(FsCommands, ReadTextFileLinesInChunks) {
  std::string text;
  // Odd lines end in CRLF and even lines in LF. With the last unterminated line, that makes 2501
  // lines.
  for (int i = 1; i <= 2500; ++i) text += "line " + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
  text += "last without newline";
  write_file(tmp / "big.txt", text);

  // Without maxLines, the first call answers 1000 lines, a reader id and a done flag.
  Json first = r.ok("plugin:fs|read_text_file_lines", {{"path", at("big.txt")}});
  ASSERT_TRUE(first["id"].is_number_unsigned());
  EXPECT_EQ(first["lines"].size(), 1000u);
  EXPECT_EQ(first["lines"][0], "line 1");
  EXPECT_EQ(first["done"], false);
  Json id = first["id"];
  std::vector<std::string> all = first["lines"];
  for (;;) {
    // With maxLines 700, the remaining 1501 lines arrive as 700, 700 and 101.
    Json next = r.ok("plugin:fs|read_text_file_lines_next", {{"id", id}, {"maxLines", 700}});
    EXPECT_LE(next["lines"].size(), 700u);
    for (const auto& l : next["lines"]) all.push_back(l);
    if (next["done"]) break;
  }
  ASSERT_EQ(all.size(), 2501u);
  // Line endings are stripped, including the CR of CRLF lines.
  EXPECT_EQ(all[1], "line 2");
  EXPECT_EQ(all[1998], "line 1999");
  EXPECT_EQ(all.back(), "last without newline");
  // Once the reader has reported done, its id is gone, and asking for more is an error.
  EXPECT_EQ(r.error("plugin:fs|read_text_file_lines_next", {{"id", id}}),
            "read_text_file_lines_next: no open reader " + id.dump());

  write_file(tmp / "empty.txt", "");
  // An empty file answers no lines and done at once.
  Json empty = r.ok("plugin:fs|read_text_file_lines", {{"path", at("empty.txt")}});
  EXPECT_EQ(empty["lines"], Json::array());
  EXPECT_EQ(empty["done"], true);
}

}  // namespace
}  // namespace plugins_test
