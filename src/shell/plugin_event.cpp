// The event family: the page registers listeners and sends events to windows.
//
// The page keeps its own callbacks by listener id; an event reaches a page as
// `window.__KAVRA__.deliver({event, payload})` (App::emit, App::emit_to), and the page's
// side calls whatever it registered for that event name.
#include <atomic>

#include "shell/args.h"
#include "shell/plugin_families.h"

namespace shell {
using platform::Result;

namespace {

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> event_name(const Args& args) {
  auto name = TRY(args.get<std::string>("event"));
  if (!valid_event_name(name))
    return platform::fail(args.invalid("event", "the event name " + Json(name).dump() +
                                                    " may hold only letters, digits and '-', '/', ':', '_'"));
  return name;
}

}  // namespace

Plugin event_plugin() {
  Plugin p;
  p.name = "event";
  auto next_id = std::make_shared<std::atomic<std::uint64_t>>(1);
  p.commands["listen"] = answered_now([next_id](App&, const Args& args) -> Result<Json> {
    TRY(event_name(args));
    // The page may name its own id for the listener; it is answered back.
    if (auto own = TRY(args.optional_count("handler"))) return Json(*own);
    return Json(next_id->fetch_add(1));
  });
  p.commands["unlisten"] = answered_now([](App&, const Args& args) -> Result<Json> {
    TRY(event_name(args));
    TRY(args.count("eventId"));
    return Json(nullptr);
  });
  p.commands["emit"] = answered_now([](App& app, const Args& args) -> Result<Json> {
    auto name = TRY(event_name(args));
    TRY(app.emit(name, args.value("payload")));
    return Json(nullptr);
  });
  p.commands["emit_to"] = answered_now([](App& app, const Args& args) -> Result<Json> {
    auto target = TRY(args.get<std::string>("target"));
    auto name = TRY(event_name(args));
    if (!app.get_window(target)) return platform::fail("emit_to: no window labelled " + Json(target).dump());
    TRY(app.emit_to(target, name, args.value("payload")));
    return Json(nullptr);
  });
  return p;
}

}  // namespace shell
