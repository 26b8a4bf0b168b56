// The menu bar and its commands, on the in-process backend with the program's own start-up.
#include "menu.h"

#include <gtest/gtest.h>

#include <thread>

#include "program_fixture.h"

namespace {

using shell::Json;
using shell::MenuItem;

struct Program : HeadlessProgram {
  std::vector<std::string> actions() {
    backend->drain();
    backend->drain();
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& s : scripts)
      if (s.find("menu://action") != std::string::npos) out.push_back(s);
    return out;
  }
};

// Searches depth-first through every submenu and returns the first item with the id, or nullptr if
// none has it. The pointer points into the vector it was given and stays valid only while that
// vector lives.
const MenuItem* find(const std::vector<MenuItem>& items, std::string_view id) {
  for (const auto& item : items) {
    if (item.id == id) return &item;
    if (auto* inner = find(item.children, id)) return inner;
  }
  return nullptr;
}

// Looks only at top-level entries, by label rather than by id, and returns nullptr when no entry
// matches.
const MenuItem* submenu(const shell::Menu& menu, std::string_view label) {
  for (const auto& item : menu.items)
    if (item.label == label) return &item;
  return nullptr;
}

// Each item falls into one of three groups: enabled only with no project open (new, empty scene),
// only with a project open (save, edit, most creation items), or in both states (open, import,
// help).
TEST(Menu, EnabledStateFollowsTheProject) {
  struct Case {
    const char* id;
    bool closed, open;
  } cases[] = {
      {"file.new", true, false},          {"create.empty-scene", true, false}, {"file.save", false, true},
      {"file.save-as", false, true},      {"file.export-kvr", false, true},    {"file.close-project", false, true},
      {"edit.undo", false, true},         {"edit.duplicate-linked", false, true}, {"create.light.spot", false, true},
      {"file.open", true, true},          {"file.import", true, true},          {"help.reference", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(menu::is_item_enabled(c.id, false), c.closed) << c.id;
    EXPECT_EQ(menu::is_item_enabled(c.id, true), c.open) << c.id;
  }
}

// At start no project is open, so file.save is disabled and the Window menu holds only its 2 fixed
// entries, with no panel entries.
TEST(Menu, StartMenuHasNoPanelsNoAccountAndTheShortcuts) {
  Program p;
  auto menu = p.backend->menu();
  std::vector<std::string> labels;
  for (const auto& item : menu.items) labels.push_back(item.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Kavra Editor", "File", "Edit", "Create", "View", "Window", "Help"}));
  EXPECT_EQ(find(menu.items, "file.save")->accelerator, "CmdOrCtrl+S");
  EXPECT_FALSE(find(menu.items, "file.save")->enabled);
  EXPECT_EQ(find(menu.items, "edit.undo")->accelerator, "CmdOrCtrl+Z");
  EXPECT_EQ(find(menu.items, "file.close-project")->accelerator, "");
  EXPECT_EQ(submenu(menu, "Window")->children.size(), 2u);
  const auto& about = menu.items[0].children[0];
  EXPECT_EQ(about.label, "About Kavra Editor");
  EXPECT_TRUE(about.about.version.starts_with("0.13.0, format 0.72.0, build "));
  // The version string is the fixed prefix followed by exactly 8 more characters for the build.
  EXPECT_EQ(about.about.version.size(), std::string("0.13.0, format 0.72.0, build ").size() + 8);
}

// Panel entries are accepted either as objects (unknown keys such as "x" are ignored) or as [id,
// title, checked] arrays. projectOpen true adds the panels and also turns on the project-only
// items such as file.save.
TEST(Menu, SyncWindowMenuRebuildsWithPanelsOnlyWhileAProjectIsOpen) {
  Program p;
  Json items = Json::array({Json{{"id", "panel.timeline.Timeline"}, {"title", "Timeline"}, {"checked", true}},
                            Json::array({"panel.outliner.Outliner", "Outliner", false}),
                            Json{{"id", "panel.inspector.Inspector"}, {"title", "Inspector"}, {"checked", true}, {"x", 1}}});
  auto r = p.call("sync_window_menu", Json{{"items", items}, {"projectOpen", true}});
  ASSERT_EQ(r.kind, shell::Reply::Kind::Json) << r.text;
  auto window = submenu(p.backend->menu(), "Window")->children;
  // Three panel entries, as check items in the order given, come first, followed by five other
  // entries. With index 4 being window.reset-layout, the menu grows from the start's 2 entries to
  // 8.
  ASSERT_EQ(window.size(), 8u);
  EXPECT_EQ(window[0].kind, MenuItem::Kind::Check);
  EXPECT_EQ(window[1].label, "Outliner");
  EXPECT_EQ(window[4].id, "window.reset-layout");
  EXPECT_TRUE(find(p.backend->menu().items, "file.save")->enabled);

  // Without projectOpen the stored flag holds; the checks follow the last build.
  EXPECT_EQ(p.call("set_window_menu_check", Json{{"id", "panel.outliner.Outliner"}, {"checked", true}}).kind,
            shell::Reply::Kind::Json);
  EXPECT_TRUE(p.backend->menu_checks().at("panel.outliner.Outliner"));
  // An id that is not among the panels of the last build changes nothing, and the command replies
  // null.
  EXPECT_EQ(p.call("set_window_menu_check", Json{{"id", "panel.nothing"}, {"checked", true}}).json, nullptr);

  // projectOpen false drops the panels and their checks. When projectOpen is left out, the stored
  // flag (now false) decides, so the panels stay away.
  p.call("sync_window_menu", Json{{"items", items}, {"projectOpen", false}});
  EXPECT_EQ(submenu(p.backend->menu(), "Window")->children.size(), 2u);
  EXPECT_TRUE(p.backend->menu_checks().empty());
  p.call("sync_window_menu", Json{{"items", items}});
  EXPECT_EQ(submenu(p.backend->menu(), "Window")->children.size(), 2u);
}

// file.close-project has no accelerator, so menu_activate refuses it. A quote in the id is escaped
// in the message. Argument errors name the key and the reason: a missing field in the object form,
// a two-element array, or a missing items key.
TEST(Menu, CommandTexts) {
  Program p;
  struct Case {
    const char* command;
    Json args;
    std::string text;
  } cases[] = {
      {"menu_activate", Json{{"id", "file.close-project"}}, "menu_activate: \"file.close-project\" is not a menu shortcut"},
      {"menu_activate", Json{{"id", "a\"b"}}, "menu_activate: \"a\\\"b\" is not a menu shortcut"},
      {"sync_window_menu", Json{{"items", Json::array({Json{{"id", "x"}, {"title", "X"}}})}},
       "invalid args `items` for command `sync_window_menu`: missing field `checked`"},
      {"sync_window_menu", Json{{"items", Json::array({Json::array({"x", "X"})})}},
       "invalid args `items` for command `sync_window_menu`: invalid length 2, expected struct WindowMenuItem with 3 elements"},
      {"sync_window_menu", Json::object(),
       "invalid args `items` for command `sync_window_menu`: command sync_window_menu missing required key items"},
  };
  for (const auto& c : cases) {
    auto r = p.call(c.command, c.args);
    EXPECT_EQ(r.text, c.text) << c.command << " " << c.args.dump();
  }
  EXPECT_EQ(p.call("menu_shortcuts").json, Json::array());
}

TEST(Menu, ActivateAndMenuActions) {
  Program p;
  // With no project open, file.save is disabled, so activating it replies false and sends no
  // event.
  EXPECT_EQ(p.call("menu_activate", Json{{"id", "file.save"}}).json, false);
  EXPECT_TRUE(p.actions().empty());
  // An empty panel list with projectOpen true is enough to enable the project items.
  p.call("sync_window_menu", Json{{"items", Json::array()}, {"projectOpen", true}});
  EXPECT_EQ(p.call("menu_activate", Json{{"id", "file.save"}}).json, true);
  auto actions = p.actions();
  ASSERT_EQ(actions.size(), 1u);
  // The event carries the item's id and the source "menu".
  EXPECT_NE(actions[0].find(R"({"event":"menu://action","payload":{"id":"file.save","source":"menu"}})"),
            std::string::npos);

  // Fullscreen is handled by the program itself: it makes the main window fullscreen and adds no
  // action event.
  EXPECT_EQ(p.call("menu_activate", Json{{"id", "view.fullscreen"}}).json, true);
  p.backend->drain();
  EXPECT_TRUE(p.backend->window("main")->fullscreen);
  EXPECT_EQ(p.actions().size(), 1u);

  // These three clicks raise the event count from 1 to 3, so exactly one of them sends nothing to
  // the page.
  p.backend->click_menu("panel.anything.At all");
  p.backend->click_menu("not.an.action");
  p.backend->click_menu("help.report-bug");
  EXPECT_EQ(p.actions().size(), 3u);
  EXPECT_TRUE(p.backend->window("main")->focused);

  // The docs window did not exist yet, so it is created with the anchor already in its url, and no
  // action event is sent.
  p.backend->click_menu("help.reference");
  p.backend->drain();
  auto docs = p.backend->window("docs");
  ASSERT_TRUE(docs.has_value());
  EXPECT_EQ(docs->config.url, "docs/index.html#/reference");
  EXPECT_EQ(p.actions().size(), 3u);
}

}  // namespace
