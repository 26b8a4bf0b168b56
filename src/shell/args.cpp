/*
 * Reads a call's named arguments from its JSON body and turns a command body's result into the
 * page's answer. `lookup` finds the raw value, `find` adds the shape-specific missing-key and
 * raw-body failures, and every typed reader goes through `find`, so each reports a missing key the
 * same way. `answered_now` and `answered_on_worker` wrap a `CommandBody` into a plugin command
 * that builds Record-shaped `Args` and passes the result to `reply`.
 */
#include "shell/args.h"


namespace shell {

using platform::json::describe_value;

const Json* Args::lookup(std::string_view key) const {
  const Json* body = call_.body.json();
  if (!body || !body->is_object()) return nullptr;
  auto it = body->find(key);
  // For a Record, null counts as absent. For Keys, a null is returned as a null value, so a typed
  // read then fails on its type.
  if (it == body->end() || (shape_ == Shape::Record && it->is_null())) return nullptr;
  return &*it;
}

platform::Result<const Json*> Args::find(std::string_view key, Presence presence) const {
  // A raw body has no keys, so Keys commands fail here before any lookup; Record commands fall
  // through to the missing-key rules.
  if (shape_ == Shape::Keys && call_.body.is_raw()) {
    return platform::fail(invalid(key, "command " + call_.command + " expected a value for key " +
                                           std::string(key) + " but the IPC call used a bytes payload"));
  }
  if (const Json* v = lookup(key)) return v;
  // A successful nullptr, which `get` turns into an empty optional.
  if (presence == Presence::Optional) return static_cast<const Json*>(nullptr);
  if (shape_ == Shape::Record) return platform::fail(invalid(key, "missing field `" + std::string(key) + "`"));
  return platform::fail(invalid(key, "command " + call_.command + " missing required key " + std::string(key)));
}

platform::Result<std::string_view> Args::text(std::string_view key) const {
  const Json* v = TRY(find(key, Presence::Required));
  if (v && v->is_string()) return std::string_view(v->get_ref<const std::string&>());
  auto read = TRY(get<std::string>(key));  // not a string: the failure it gives
  if (!read.empty()) return platform::fail(invalid(key, "expected a string"));
  return std::string_view();
}

Json Args::value(std::string_view key) const {
  const Json* v = lookup(key);
  // Copies the value out. Missing and null both give null in either shape.
  return v && !v->is_null() ? *v : Json(nullptr);
}

platform::Error Args::invalid(std::string_view key, std::string_view reason) const {
  return platform::Error{invalid_args(key, call_.command, reason)};
}

platform::Result<bool> Args::flag(std::string_view key, bool fallback) const {
  // With the key missing or null, `flag("x", true)` yields true; a present non-boolean fails with
  // the reader's type error.
  return TRY(get<std::optional<bool>>(key)).value_or(fallback);
}

platform::Result<std::vector<std::string>> Args::strings(std::string_view key) const {
  const Json* v = TRY(find(key, Presence::Required));
  std::vector<std::string> out;
  if (v->is_array()) {
    for (const auto& item : *v) {
      // Stops at the first non-string, so the size check below catches it: ["a", 1] leaves one
      // item against two and fails; a non-array also reaches the failure.
      if (!item.is_string()) break;
      out.push_back(item.get<std::string>());
    }
    if (out.size() == v->size()) return out;
  }
  return platform::fail(invalid(key, "invalid type: " + describe_value(*v) + ", expected a sequence of strings"));
}

platform::Result<std::optional<std::uint64_t>> Args::optional_count(std::string_view key) const {
  const Json* v = TRY(find(key, Presence::Optional));
  if (!v || v->is_null()) return std::optional<std::uint64_t>();
  // -3 is an integer but negative and fails; 2.0 is a float and fails; a string fails too.
  bool non_negative = v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0);
  if (!non_negative)
    return platform::fail(invalid(key, "invalid type: " + describe_value(*v) + ", expected a non-negative integer"));
  return std::optional<std::uint64_t>(v->get<std::uint64_t>());
}

platform::Result<std::uint64_t> Args::count(std::string_view key) const {
  auto v = TRY(optional_count(key));
  // Missing or null becomes "missing field" in both shapes.
  if (!v) return platform::fail(invalid(key, "missing field `" + std::string(key) + "`"));
  return *v;
}

void run_on_worker(App& app, const Responder& responder, std::function<void()> work) {
  // The failure handler keeps its own copy of the responder, so it stays usable after this call
  // returns.
  app.spawn(std::move(work), [responder](std::string why) { responder.reject(std::move(why)); });
}

PluginCommand answered_now(CommandBody body) {
  return [body = std::move(body)](App& app, Invoke& call) {
    reply(call.responder, body(app, Args(call, Args::Shape::Record)));
  };
}

PluginCommand answered_on_worker(CommandBody body) {
  return [body = std::move(body)](App& app, Invoke& call) {
    // Copied before `call` is moved into the task, so the failure handler still has a responder.
    Responder responder = call.responder;
    run_on_worker(app, responder, [body, &app, call = std::move(call)] {
      // `Args` borrows the task's own moved copy of the call, which lives as long as the task.
      reply(call.responder, body(app, Args(call, Args::Shape::Record)));
    });
  };
}

}  // namespace shell
