// The grant table of the shell's own commands and how the shell applies it.
#include <set>

#include "running_app.h"
#include "shell/acl.h"

namespace plugins_test {
namespace {

// The table has 104 grants. Each one is limited to the window "main" and marked local_only, and
// none belongs to the updater family.
TEST(Grants, TableGrantsExactlyTheShellCommandsToMainOnly) {
  auto acl = context::shell_permissions();
  EXPECT_EQ(acl->grants.size(), 104u);
  for (const auto& [command, grant] : acl->grants) {
    EXPECT_EQ(grant.windows, std::vector<std::string>{"main"}) << command;
    EXPECT_TRUE(grant.local_only) << command;
    EXPECT_FALSE(command.starts_with("plugin:updater|")) << command;
  }
  EXPECT_EQ(acl->grants.count("plugin:fs|stat"), 0u);
  // These commands must each be granted exactly once, since other tests call them.
  for (const char* relied_on : {"plugin:event|listen", "plugin:event|unlisten", "plugin:dialog|open",
                                "plugin:dialog|save", "plugin:dialog|message", "plugin:path|resolve_directory",
                                "plugin:path|join", "plugin:fs|read_dir", "plugin:window|set_title",
                                "plugin:app|shell_version"})
    EXPECT_EQ(acl->grants.count(relied_on), 1u) << relied_on;
}

// Every granted command of a carried family has a handler, and no handler is unreachable.
TEST(Grants, PluginsCarryEveryGrantedCommandOfTheirFamilies) {
  // These families have plugins but must carry no commands.
  std::set<std::string> unsupported = {"menu", "tray", "image", "resources"};
  std::vector<shell::Plugin> plugins = shell::core_plugins();
  plugins.push_back(shell::fs_plugin());
  plugins.push_back(shell::dialog_plugin());
  plugins.push_back(shell::updater_plugin());
  std::set<std::string> handled;
  for (const auto& p : plugins) {
    if (unsupported.count(p.name)) {
      EXPECT_TRUE(p.commands.empty()) << p.name;
    }
    // Collects full names in the form "plugin:<name>|<command>".
    for (const auto& [name, command] : p.commands) handled.insert("plugin:" + p.name + "|" + name);
  }
  auto acl = context::shell_permissions();
  for (const auto& [command, grant] : acl->grants) {
    // 7 is the length of "plugin:". For "plugin:fs|read_dir", find('|') gives 9, so substr(7, 2)
    // yields "fs".
    std::string family = command.substr(7, command.find('|') - 7);
    if (!unsupported.count(family)) {
      EXPECT_TRUE(handled.count(command)) << command << " has no handler";
    }
  }
  // The check also runs the other way: each handler must be granted. So a plugin with no grants,
  // such as updater, must carry no handlers.
  for (const auto& command : handled) EXPECT_TRUE(acl->grants.count(command)) << command << " is not granted";
}

TEST(Grants, ShellAppliesTheTablePerWindow) {
  RunningApp r;
  struct Case {
    std::string window, command;
    bool served;
    std::string error;
  } cases[] = {
      {"main", "plugin:window|set_title", true, ""},
      {"docs", "plugin:window|set_title", false, "Command plugin:window|set_title not allowed by ACL"},
      {"docs", "plugin:path|join", false, "Command plugin:path|join not allowed by ACL"},
      {"docs", "plugin:event|listen", false, "Command plugin:event|listen not allowed by ACL"},
      {"main", "plugin:fs|stat", false, "Command plugin:fs|stat not allowed by ACL"},
      {"main", "plugin:updater|check", false, "Command plugin:updater|check not allowed by ACL"},
      {"main", "plugin:tray|new", false, "Command plugin:tray|new not supported by this shell"},
      {"main", "get_app_version", true, ""},
      {"docs", "get_app_version", true, ""},
  };
  // One argument object holds the fields that any of the cases needs.
  Json args = {{"title", "Scene 1 — Kavra Editor"}, {"paths", {"a", "b"}}, {"event", "menu://action"}};
  for (const auto& c : cases) {
    Reply reply = r.call(c.command, args, c.window);
    // Served calls have empty text. Refusals tell an ACL denial apart from a family this shell
    // does not support.
    EXPECT_EQ(!reply.is_error(), c.served) << c.window << " " << c.command << ": " << reply.text;
    EXPECT_EQ(reply.text, c.error) << c.window << " " << c.command;
  }
  // Only the set_title call from "main" took effect; "docs" keeps its empty title.
  EXPECT_EQ(r.backend->window("main")->title, "Scene 1 — Kavra Editor");
  EXPECT_EQ(r.backend->window("docs")->title, "");
}

TEST(Grants, ReadDirRefusedUntilTheFolderIsPicked) {
  RunningApp r;
  TempFolder tmp;
  write_file(tmp / "scene.kvr", "x");
  Json args = {{"path", tmp.path().string()}};
  // Until a folder is picked, read_dir on it is refused even though the folder exists.
  EXPECT_EQ(r.error("plugin:fs|read_dir", args), "forbidden path: " + tmp.path().string());

  // The queued answer is used by the next open dialog.
  r.backend->open_answers.push_back({tmp.path()});
  Json picked = r.ok("plugin:dialog|open", {{"directory", true}, {"title", "Open Project"}});
  EXPECT_EQ(picked, tmp.path().string());
  // directory true is shown as a folder picker, with the given title.
  EXPECT_TRUE(r.backend->shown_file_dialogs.back().pick_folder);
  EXPECT_EQ(r.backend->shown_file_dialogs.back().title, "Open Project");

  // The pick brings the folder into scope, so the same arguments now list its one entry.
  Json listed = r.ok("plugin:fs|read_dir", args);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "scene.kvr");
}

TEST(Grants, BadArgumentsAreRejectedWithTheShellText) {
  RunningApp r;
  // Argument errors follow the form "invalid args `<field>` for command `<command>`: <reason>".
  EXPECT_EQ(r.error("plugin:fs|read_dir", Json::object()),
            "invalid args `path` for command `plugin:fs|read_dir`: missing field `path`");
  EXPECT_EQ(r.error("plugin:path|join", {{"paths", "a/b"}}),
            "invalid args `paths` for command `plugin:path|join`: invalid type: string \"a/b\", expected a "
            "sequence of strings");
  EXPECT_EQ(r.error("plugin:fs|exists", {{"path", 5}}),
            "invalid args `path` for command `plugin:fs|exists`: invalid type: integer `5`, expected a string");
  // An integer and a float are reported differently. 5.0 is shown as "floating point `5`".
  EXPECT_EQ(r.error("plugin:fs|exists", {{"path", 5.0}}),
            "invalid args `path` for command `plugin:fs|exists`: invalid type: floating point `5`, expected a string");
  EXPECT_EQ(r.error("plugin:dialog|open", {{"multiple", "no\u00a0way"}}),
            "invalid args `multiple` for command `plugin:dialog|open`: invalid type: string \"no\\u{a0}way\", expected "
            "a boolean");
  EXPECT_EQ(r.error("plugin:dialog|open", {{"multiple", "yes"}}),
            "invalid args `multiple` for command `plugin:dialog|open`: invalid type: string \"yes\", expected a "
            "boolean");
  // A value outside the enumerated kinds lists the three accepted variants.
  EXPECT_EQ(r.error("plugin:dialog|message", {{"message", "m"}, {"kind", "fatal"}}),
            "invalid args `kind` for command `plugin:dialog|message`: unknown variant \"fatal\", expected one of "
            "\"info\", \"warning\", \"error\"");
}

}  // namespace
}  // namespace plugins_test
