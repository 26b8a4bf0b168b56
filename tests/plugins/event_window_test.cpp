// Events reaching the pages' evaluated scripts, and the window, web-view and app commands.
#include <mutex>

#include "running_app.h"

namespace plugins_test {
namespace {

// The messages delivered to a window: the JSON inside `window.__KAVRA__.deliver(...)`.
std::vector<Json> delivered(RunningApp& r, const std::string& label) {
  // Drains the backend first so that evaluations queued by earlier commands have reached the
  // window's script list before it is read.
  r.backend->drain();
  std::vector<Json> out;
  const std::string prefix = "window.__KAVRA__&&window.__KAVRA__.deliver(";
  auto window = r.backend->window(label);
  for (const auto& script : window->scripts) {
    // Only scripts that wrap a whole deliver call count. Other evaluated scripts, such as listener
    // set-up, are skipped.
    if (!script.starts_with(prefix) || !script.ends_with(")")) continue;
    // Strips the prefix and the one closing parenthesis. For example, the prefix followed by
    // {"a":1} and ")" leaves {"a":1} to parse.
    out.push_back(Json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1)));
  }
  return out;
}

TEST(EventCommands, ListenThenEmitReachesEveryWindowAndEmitToOnlyOne) {
  RunningApp r;
  // Two listens on the same event must answer different unsigned ids. A caller-given handler, such
  // as 7, is answered back unchanged.
  Json first = r.ok("plugin:event|listen", {{"event", "menu://action"}});
  Json second = r.ok("plugin:event|listen", {{"event", "menu://action"}});
  ASSERT_TRUE(first.is_number_unsigned());
  EXPECT_NE(first, second);
  EXPECT_EQ(r.ok("plugin:event|listen", {{"event", "menu://action"}, {"handler", 7}}), 7);

  // emit reaches every window, while emit_to reaches only its target. So "main" gets one message
  // and "docs" gets two, in the order they were sent.
  r.ok("plugin:event|emit", {{"event", "scene:saved"}, {"payload", {{"path", "/a.kvr"}}}});
  r.ok("plugin:event|emit_to", {{"target", "docs"}, {"event", "docs/open"}, {"payload", "materials"}});
  Json saved = {{"event", "scene:saved"}, {"payload", {{"path", "/a.kvr"}}}};
  EXPECT_EQ(delivered(r, "main"), std::vector<Json>{saved});
  EXPECT_EQ(delivered(r, "docs"), (std::vector<Json>{saved, {{"event", "docs/open"}, {"payload", "materials"}}}));

  // unlisten takes the id that listen answered and replies with null.
  EXPECT_TRUE(r.ok("plugin:event|unlisten", {{"event", "menu://action"}, {"eventId", first}}).is_null());
  // An emit_to whose target label matches no window is an error, not a silent no-op.
  EXPECT_EQ(r.error("plugin:event|emit_to", {{"target", "nowhere"}, {"event", "x"}}),
            "emit_to: no window labelled \"nowhere\"");
  // A space is outside the allowed characters of an event name, so listen fails while its
  // arguments are checked.
  EXPECT_EQ(r.error("plugin:event|listen", {{"event", "bad name"}}),
            "invalid args `event` for command `plugin:event|listen`: the event name \"bad name\" may hold only "
            "letters, digits and '-', '/', ':', '_'");
}

// A page that answers an event by emitting another: the listener sees it in its own page.
TEST(EventCommands, PageScriptsSeeEventsTheyAskFor) {
  RunningApp r;
  std::mutex m;
  std::vector<std::string> seen;
  // Records the label of each window whose evaluated script names the quoted event. The mutex
  // guards `seen`, which the hook fills and the test reads afterwards.
  r.backend->on_eval = [&](const std::string& label, const std::string& script) {
    std::lock_guard lock(m);
    if (script.find("\"account://state\"") != std::string::npos) seen.push_back(label);
  };
  r.ok("plugin:event|listen", {{"event", "account://state"}});
  // The event is emitted from the app side rather than through a command. Draining afterwards lets
  // both windows evaluate it.
  ASSERT_TRUE(r.app->emit("account://state", {{"enabled", false}}).ok());
  r.backend->drain();
  std::lock_guard lock(m);
  // Both windows see the event, in the order docs then main.
  EXPECT_EQ(seen, (std::vector<std::string>{"docs", "main"}));
}

TEST(WindowCommands, GettersSettersAndToggles) {
  RunningApp r;
  // The title comes from the "main" window config in plugins_context. set_title changes what the
  // title getter reports afterwards.
  EXPECT_EQ(r.ok("plugin:window|title"), "Kavra Editor");
  r.ok("plugin:window|set_title", {{"title", "scene.kvr — Kavra Editor"}});
  EXPECT_EQ(r.ok("plugin:window|title"), "scene.kvr — Kavra Editor");
  // The size is the configured 1440 by 900, reported as floating-point numbers.
  EXPECT_EQ(r.ok("plugin:window|inner_size"), Json({{"width", 1440.0}, {"height", 900.0}}));
  EXPECT_EQ(r.ok("plugin:window|is_maximized"), false);
  r.ok("plugin:window|internal_toggle_maximize");
  EXPECT_EQ(r.ok("plugin:window|is_maximized"), true);
  // "docs" is created with no title, so its getter answers an empty string. An unknown label is an
  // error.
  EXPECT_EQ(r.ok("plugin:window|title", {{"label", "docs"}}), "");
  EXPECT_EQ(r.error("plugin:window|title", {{"label", "gone"}}), "window not found: gone");
  EXPECT_EQ(r.ok("plugin:window|get_all_windows"), Json({"docs", "main"}));

  // Each web view is reported with the label of the window holding it. The two are listed docs
  // first.
  EXPECT_EQ(r.ok("plugin:webview|get_all_webviews"),
            Json({{{"label", "docs"}, {"windowLabel", "docs"}}, {{"label", "main"}, {"windowLabel", "main"}}}));
  EXPECT_EQ(r.ok("plugin:webview|webview_size"), Json({{"width", 1440.0}, {"height", 900.0}}));
  EXPECT_EQ(r.ok("plugin:webview|webview_position"), Json({{"x", 0}, {"y", 0}}));
  EXPECT_TRUE(r.ok("plugin:webview|internal_toggle_devtools").is_null());
}

TEST(AppCommands, InformationFromTheContext) {
  RunningApp r;
  // Each answer is taken from plugins_context, except shell_version, which is compared with the
  // shell's own constant.
  EXPECT_EQ(r.ok("plugin:app|name"), "Kavra Editor");
  EXPECT_EQ(r.ok("plugin:app|version"), "0.13.0");
  EXPECT_EQ(r.ok("plugin:app|identifier"), "app.kavra.test");
  EXPECT_EQ(r.ok("plugin:app|shell_version"), shell::kShellVersion);
  EXPECT_EQ(r.ok("plugin:app|supports_multiple_windows"), true);
  EXPECT_TRUE(r.ok("plugin:app|bundle_type").is_null());
  EXPECT_TRUE(r.ok("plugin:app|register_listener", {{"event", "back-button"}}).is_number_unsigned());
}

}  // namespace
}  // namespace plugins_test
