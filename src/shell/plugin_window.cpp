// The window, web-view and application-information families.
#include <atomic>

#include "shell/args.h"
#include "shell/plugin_families.h"
#include "shell/plugins.h"

namespace shell {
using platform::Result;

namespace {

// The window a call is about: `label` when given, else the calling window.
Result<std::string> target_label(const Args& args) {
  // A `label` of the wrong type fails the call here, before the backend is asked anything.
  auto label = TRY(args.get<std::optional<std::string>>("label"));
  return label.value_or(args.window_label());
}

// `name` is captured by value, so each command keeps its own copy; the answer, or the error, is
// whatever Backend::window_info gives for that name.
PluginCommand getter(std::string name) {
  return answered_now([name](App& app, const Args& args) -> Result<Json> {
    return app.backend().window_info(TRY(target_label(args)), name);
  });
}

// `action` is a Backend member taking the window label, called on the app's backend through `.*`;
// success answers null and any failure is passed back.
PluginCommand window_action(Result<void> (Backend::*action)(std::string_view)) {
  return answered_now([action](App& app, const Args& args) -> Result<Json> {
    TRY((app.backend().*action)(TRY(target_label(args))));
    return Json(nullptr);
  });
}

// Each name becomes a command of the same name and is handed unchanged to Backend::window_info.
constexpr const char* kWindowGetters[] = {
    "activity_name",  "available_monitors", "current_monitor", "cursor_position", "inner_position",
    "inner_size",     "is_always_on_top",   "is_closable",     "is_decorated",    "is_enabled",
    "is_focused",     "is_fullscreen",      "is_maximizable",  "is_maximized",    "is_minimizable",
    "is_minimized",   "is_resizable",       "is_visible",      "monitor_from_point", "outer_position",
    "outer_size",     "primary_monitor",    "scale_factor",    "scene_identifier", "theme",
    "title",
};

// The value is copied into the closure once and answered on every call, whatever the arguments.
PluginCommand constant(Json value) {
  return answered_now([value](App&, const Args&) -> Result<Json> { return value; });
}

}  // namespace

Plugin window_plugin() {
  Plugin p;
  p.name = "window";
  // The getters are registered first; a later assignment under the same key would replace one.
  for (const char* name : kWindowGetters) p.commands[name] = getter(name);
  p.commands["set_title"] = answered_now([](App& app, const Args& args) -> Result<Json> {
    auto label = TRY(target_label(args));
    // The label is resolved before `title` is read, so a bad label is reported ahead of a missing
    // title.
    TRY(app.backend().set_title(label, TRY(args.get<std::string>("title"))));
    return Json(nullptr);
  });
  p.commands["internal_toggle_maximize"] = window_action(&Backend::toggle_maximize);
  p.commands["get_all_windows"] = answered_now([](App& app, const Args&) -> Result<Json> {
    return Json(app.window_labels());
  });
  return p;
}

Plugin webview_plugin() {
  Plugin p;
  p.name = "webview";
  p.commands["get_all_webviews"] = answered_now([](App& app, const Args&) -> Result<Json> {
    Json all = Json::array();
    // Each web view shares its window's label, e.g. window "main" gives {label: "main",
    // windowLabel: "main"}.
    for (const auto& label : app.window_labels()) all.push_back({{"label", label}, {"windowLabel", label}});
    return all;
  });
  p.commands["internal_toggle_devtools"] = window_action(&Backend::toggle_devtools);
  // The web view fills its window's content area.
  p.commands["webview_position"] = answered_now([](App& app, const Args& args) -> Result<Json> {
    auto label = TRY(target_label(args));
    // The position is always the origin, but an unknown label still fails instead of answering
    // zeros.
    if (!app.get_window(label)) return platform::fail("window not found: " + label);
    return Json{{"x", 0}, {"y", 0}};
  });
  p.commands["webview_size"] = answered_now([](App& app, const Args& args) -> Result<Json> {
    // The web view fills the window, so its size is the window's inner size.
    return app.backend().window_info(TRY(target_label(args)), "inner_size");
  });
  return p;
}

Plugin app_info_plugin() {
  Plugin p;
  p.name = "app";
  p.commands["name"] = answered_now([](App& app, const Args&) -> Result<Json> {
    const auto& name = app.context().package.name;
    // The package name wins; when it is empty the configured product name is answered instead.
    return Json(name.empty() ? app.config().product_name : name);
  });
  p.commands["version"] = answered_now([](App& app, const Args&) -> Result<Json> {
    const auto& version = app.context().package.version;
    return Json(version.empty() ? app.config().version : version);
  });
  p.commands["identifier"] = answered_now([](App& app, const Args&) -> Result<Json> {
    return Json(app.config().identifier);
  });
  p.commands["bundle_type"] = constant(nullptr);
  p.commands["supports_multiple_windows"] = constant(true);
  p.commands["shell_version"] = constant(kShellVersion);
  // No application-level event is ever sent; a listener gets its id and nothing else.
  auto next_id = std::make_shared<std::atomic<std::uint64_t>>(1);
  // The counter sits behind a shared pointer and is atomic, so every copy of this command draws
  // from one sequence: the first call answers 1, the next 2.
  p.commands["register_listener"] = answered_now([next_id](App&, const Args& args) -> Result<Json> {
    // `event` must be a string, but its value is not otherwise used.
    TRY(args.get<std::string>("event"));
    return Json(next_id->fetch_add(1));
  });
  p.commands["remove_listener"] = answered_now([](App&, const Args& args) -> Result<Json> {
    TRY(args.get<std::string>("event"));
    // The keys are checked through Args and then null is answered; nothing is kept to remove.
    TRY(args.count("id"));
    return Json(nullptr);
  });
  return p;
}

}  // namespace shell
