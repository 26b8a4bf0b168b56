// The fs scope: what a dialog pick opens to the fs commands, and nothing more.
#include <unistd.h>

#include "running_app.h"

namespace plugins_test {
namespace {

// One scope probe: a label for failure messages, a path and whether it should be reachable.
struct ScopeCase {
  const char* name;
  std::string path;  // relative to the temporary folder
  bool reachable;
};

// Asks `exists` for each case; a reachable path answers true or false, any other is refused.
void expect_scope(RunningApp& r, const TempFolder& tmp, const std::vector<ScopeCase>& cases) {
  for (const auto& c : cases) {
    // The join is not normalized, so ".." segments reach the command unchanged.
    std::string path = (tmp / c.path).string();
    // exists answers true or false for any reachable path, so an error here can only mean a
    // refusal.
    Reply reply = r.call("plugin:fs|exists", {{"path", path}});
    if (c.reachable) {
      EXPECT_FALSE(reply.is_error()) << c.name << ": " << reply.text;
    } else {
      // An unreachable path must be refused with exactly the forbidden-path text.
      EXPECT_EQ(reply.text, "forbidden path: " + path) << c.name;
    }
  }
}

// A project with nested subfolders, plus a sibling folder that no test picks directly.
void make_tree(const TempFolder& tmp) {
  write_file(tmp / "project/scene.kvr", "scene");
  write_file(tmp / "project/textures/wood.png", "png");
  write_file(tmp / "project/textures/deep/more.png", "png");
  write_file(tmp / "elsewhere/secret.txt", "secret");
}

TEST(Scope, PickedFileOpensThatFileOnly) {
  RunningApp r;
  TempFolder tmp;
  make_tree(tmp);
  r.pick_in_open_dialog({tmp / "project/scene.kvr"});
  // Picking a file reaches only that file, not its folder, its neighbours, or ".." taken past the
  // file name.
  expect_scope(r, tmp, {{"the file", "project/scene.kvr", true},
                        {"its folder", "project", false},
                        {"a neighbour", "project/textures", false},
                        {"a sibling via ..", "project/scene.kvr/../textures/wood.png", false}});
}

TEST(Scope, PickedFolderOpensItsDirectEntries) {
  RunningApp r;
  TempFolder tmp;
  make_tree(tmp);
  r.pick_in_open_dialog({tmp / "project"}, {{"directory", true}});
  // A plain folder pick reaches the folder and its direct entries, even ones not created yet, and
  // its subfolders themselves. It does not reach what lies inside a subfolder, the parent, or
  // anything reached by climbing with "..".
  expect_scope(r, tmp, {{"the folder", "project", true},
                        {"a direct entry", "project/scene.kvr", true},
                        {"a new direct entry", "project/new.kvr", true},
                        {"a subfolder", "project/textures", true},
                        {"inside a subfolder", "project/textures/wood.png", false},
                        {"the parent", "", false},
                        {"out via ..", "project/../elsewhere/secret.txt", false}});
}

TEST(Scope, RecursivePickOpensTheWholeTree) {
  RunningApp r;
  TempFolder tmp;
  make_tree(tmp);
  // With recursive set, every depth under the picked folder is reachable, but siblings of the
  // folder are not.
  r.pick_in_open_dialog({tmp / "project"}, {{"directory", true}, {"recursive", true}});
  expect_scope(r, tmp, {{"inside a subfolder", "project/textures/wood.png", true},
                        {"deeper", "project/textures/deep/more.png", true},
                        {"a neighbour folder", "elsewhere/secret.txt", false}});
}

// A link inside a picked folder does not lead out of it; a picked link reaches its file.
TEST(Scope, SymbolicLinksDoNotLeadOutOfTheScope) {
  RunningApp r;
  TempFolder tmp;
  make_tree(tmp);
  std::filesystem::create_symlink(tmp / "elsewhere/secret.txt", tmp / "project/link.txt");
  std::filesystem::create_directory_symlink(tmp / "elsewhere", tmp / "project/linked");
  std::filesystem::create_symlink(tmp / "project/scene.kvr", tmp / "project/inner.kvr");
  r.pick_in_open_dialog({tmp / "project"}, {{"directory", true}, {"recursive", true}});
  // Reachability follows the link's target. Links leading to elsewhere are refused, while a link
  // to a file inside the tree is allowed.
  expect_scope(r, tmp, {{"link to outside", "project/link.txt", false},
                        {"through a linked folder", "project/linked/secret.txt", false},
                        {"link to inside", "project/inner.kvr", true}});

  std::filesystem::create_symlink(tmp / "elsewhere/secret.txt", tmp / "picked-link.txt");
  // Picking the link itself makes its target readable through the link's path.
  r.pick_in_open_dialog({tmp / "picked-link.txt"});
  EXPECT_EQ(r.ok("plugin:fs|read_text_file", {{"path", (tmp / "picked-link.txt").string()}}), "secret");
}

TEST(Scope, SavePickOpensTheNewFileAndMultiplePicksAnswerAList) {
  RunningApp r;
  TempFolder tmp;
  make_tree(tmp);
  // The save answer names a file in a folder that does not exist yet.
  r.backend->save_answers.push_back(tmp / "export/out.gltf");
  EXPECT_EQ(r.ok("plugin:dialog|save", {{"defaultPath", (tmp / "project/out.gltf").string()}}),
            (tmp / "export/out.gltf").string());
  const auto& shown = r.backend->shown_file_dialogs.back();
  // defaultPath is split into the dialog's start folder and file name, and the dialog is parented
  // to "main".
  EXPECT_EQ(shown.start_folder, tmp / "project");
  EXPECT_EQ(shown.file_name, "out.gltf");
  EXPECT_EQ(shown.parent, "main");

  r.backend->open_answers.push_back({tmp / "project/scene.kvr", tmp / "elsewhere/secret.txt"});
  Json picked = r.ok("plugin:dialog|open",
                     {{"multiple", true}, {"filters", {{{"name", "Scenes"}, {"extensions", {"kvr"}}}}}});
  // With multiple set, the answer is a list in pick order, and every picked path enters the scope.
  EXPECT_EQ(picked, Json({(tmp / "project/scene.kvr").string(), (tmp / "elsewhere/secret.txt").string()}));
  EXPECT_EQ(r.backend->shown_file_dialogs.back().filters.at(0).extensions, std::vector<std::string>{"kvr"});
  expect_scope(r, tmp, {{"saved", "export/out.gltf", true},
                        {"first of many", "project/scene.kvr", true},
                        {"second of many", "elsewhere/secret.txt", true},
                        {"never picked", "project/textures/wood.png", false}});
}

TEST(Scope, CancelledDialogsAnswerNullAndOpenNothing) {
  RunningApp r;
  TempFolder tmp;
  make_tree(tmp);
  // No answers are queued on the backend, so each dialog answers null and adds nothing to the
  // scope.
  EXPECT_TRUE(r.ok("plugin:dialog|open", {{"directory", true}}).is_null());
  EXPECT_TRUE(r.ok("plugin:dialog|save").is_null());
  expect_scope(r, tmp, {{"anything", "project", false}});
}

TEST(Scope, MessageDialogAnswersTheButton) {
  RunningApp r;
  // The queued answers are used in order: the first message answers true, the second false.
  r.backend->message_answers = {true, false};
  Json args = {{"message", "Discard changes?"},
               {"title", "Kavra Editor"},
               {"kind", "warning"},
               {"okLabel", "Discard"},
               {"cancelLabel", "Keep"}};
  EXPECT_EQ(r.ok("plugin:dialog|message", args), true);
  EXPECT_EQ(r.ok("plugin:dialog|message", args), false);
  // The last shown message records the text, kind and button labels that were passed in.
  const auto& shown = r.backend->shown_messages.back();
  EXPECT_EQ(shown.message, "Discard changes?");
  EXPECT_EQ(shown.kind, shell::MessageKind::Warning);
  EXPECT_EQ(shown.ok_label, "Discard");
  EXPECT_EQ(shown.cancel_label, "Keep");
}

}  // namespace
}  // namespace plugins_test
