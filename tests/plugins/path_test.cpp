// The path commands: lexical cases as a table, base folders against the environment.
#include <cstdlib>

#include "running_app.h"

namespace plugins_test {
namespace {

TEST(PathCommands, LexicalOperations) {
  RunningApp r;
  // Each case names a command without its "plugin:path|" prefix. The table covers several rules: a
  // trailing slash is ignored by basename and dirname; ext is stripped only when something
  // remains; extname has no dot and takes the last suffix only; join restarts at an absolute part
  // and drops ".."; normalize cannot climb above "/".
  struct Case {
    const char* command;
    Json args;
    Json expected;
  } cases[] = {
      {"basename", {{"path", "/a/b/scene.kvr"}}, "scene.kvr"},
      {"basename", {{"path", "/a/b/"}}, "b"},
      {"basename", {{"path", "/a/b/scene.kvr"}, {"ext", ".kvr"}}, "scene"},
      {"basename", {{"path", "/a/.kvr"}, {"ext", ".kvr"}}, ".kvr"},
      {"basename", {{"path", "/"}}, ""},
      {"dirname", {{"path", "/a/b/scene.kvr"}}, "/a/b"},
      {"dirname", {{"path", "/a//b/"}}, "/a"},
      {"dirname", {{"path", "/a"}}, "/"},
      {"dirname", {{"path", "scene.kvr"}}, "."},
      {"extname", {{"path", "/a/b/model.GLB"}}, "GLB"},
      {"extname", {{"path", "/a/archive.tar.gz"}}, "gz"},
      {"extname", {{"path", "/a/.hidden"}}, ""},
      {"extname", {{"path", "/a.d/noext"}}, ""},
      {"is_absolute", {{"path", "/a"}}, true},
      {"is_absolute", {{"path", "a/b"}}, false},
      {"join", {{"paths", {"/a", "b/", "../c", "d.txt"}}}, "/a/c/d.txt"},
      {"join", {{"paths", {"/a", "/b", ""}}}, "/b"},
      {"join", {{"paths", Json::array()}}, "."},
      {"normalize", {{"path", "/a/./b//c/../d/"}}, "/a/b/d"},
      {"normalize", {{"path", "a/.."}}, "."},
      {"normalize", {{"path", "/../x"}}, "/x"},
      {"resolve", {{"paths", {"/a", "b", ".."}}}, "/a"},
  };
  for (const auto& c : cases) {
    std::string command = std::string("plugin:path|") + c.command;
    EXPECT_EQ(r.ok(command, c.args), c.expected) << command << " " << c.args.dump();
  }
  // A relative resolve is anchored at the process's current working directory.
  Json resolved = r.ok("plugin:path|resolve", {{"paths", {"x", "y"}}});
  EXPECT_EQ(resolved, (std::filesystem::current_path() / "x/y").string());
}

TEST(PathCommands, ResolveDirectoryFindsTheBaseFolders) {
  TempFolder home;
  // user-dirs.dirs expands $HOME for the downloads folder and gives documents as an absolute path.
  write_file(home / ".config/user-dirs.dirs",
             "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\nXDG_DOCUMENTS_DIR=\"/srv/docs\"\n");
  // HOME is saved for restoring afterwards. If it was unset, it is restored as an empty string.
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("XDG_CACHE_HOME", "/var/cache-here", 1);
  {
    // The app is built after the environment changes and destroyed inside this block, before the
    // environment is restored.
    RunningApp r;
    std::string h = home.path().string();
    // appData and appLocalData both sit under Library/Application Support plus the identifier.
    // appCache follows XDG_CACHE_HOME. The temp case normalizes "a/../b" to "b".
    struct Case {
      Json args;
      std::string expected;
    } cases[] = {
        {{{"directory", "appData"}}, h + "/Library/Application Support/app.kavra.test"},
        {{{"directory", "appLocalData"}, {"path", "workspace.json"}},
         h + "/Library/Application Support/app.kavra.test/workspace.json"},
        {{{"directory", "home"}}, h},
        {{{"directory", "download"}}, h + "/Fetched"},
        {{{"directory", "document"}}, "/srv/docs"},
        {{{"directory", "desktop"}}, h + "/Desktop"},
        {{{"directory", "config"}}, h + "/.config"},
        {{{"directory", "cache"}}, "/var/cache-here"},
        {{{"directory", "appCache"}}, "/var/cache-here/app.kavra.test"},
        {{{"directory", "temp"}, {"path", "a/../b"}}, (std::filesystem::temp_directory_path() / "b").string()},
    };
    for (const auto& c : cases) EXPECT_EQ(r.ok("plugin:path|resolve_directory", c.args), c.expected) << c.args.dump();
    // A base name outside the known set is rejected as an argument error.
    EXPECT_EQ(r.error("plugin:path|resolve_directory", {{"directory", "nowhere"}}),
              "invalid args `directory` for command `plugin:path|resolve_directory`: unknown base directory "
              "\"nowhere\"");
  }
  ::setenv("HOME", old_home.c_str(), 1);
  ::unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace plugins_test
