#include "shell/plugin_args.h"

#include "platform/worker_pool.h"

namespace shell {
namespace {

std::string quoted(const std::string& s) { return Json(s).dump(); }

}  // namespace

PluginArgs::PluginArgs(const Invoke& call) : command_(call.command), window_label_(call.window_label) {
  const Json* body = call.body.json();
  object_ = body && body->is_object() ? *body : Json::object();
}

const Json* PluginArgs::find(std::string_view key) const {
  auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

Json PluginArgs::value(std::string_view key) const {
  const Json* v = find(key);
  return v ? *v : Json(nullptr);
}

platform::Error PluginArgs::invalid(std::string_view key, std::string_view reason) const {
  return platform::Error{"invalid args `" + std::string(key) + "` for command `" + command_ + "`: " +
                         std::string(reason)};
}

platform::Result<std::optional<std::string>> PluginArgs::optional_string(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return platform::fail(invalid(key, "invalid type: " + describe_json(*v) + ", expected a string"));
  return std::optional<std::string>(v->get<std::string>());
}

platform::Result<std::string> PluginArgs::string(std::string_view key) const {
  auto v = TRY(optional_string(key));
  if (!v) return platform::fail(invalid(key, "missing field `" + std::string(key) + "`"));
  return std::move(*v);
}

platform::Result<bool> PluginArgs::flag(std::string_view key, bool fallback) const {
  const Json* v = find(key);
  if (!v) return fallback;
  if (!v->is_boolean()) return platform::fail(invalid(key, "invalid type: " + describe_json(*v) + ", expected a boolean"));
  return v->get<bool>();
}

platform::Result<std::vector<std::string>> PluginArgs::strings(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return platform::fail(invalid(key, "missing field `" + std::string(key) + "`"));
  std::vector<std::string> out;
  if (v->is_array()) {
    for (const auto& item : *v) {
      if (!item.is_string()) break;
      out.push_back(item.get<std::string>());
    }
    if (out.size() == v->size()) return out;
  }
  return platform::fail(invalid(key, "invalid type: " + describe_json(*v) + ", expected a sequence of strings"));
}

platform::Result<std::optional<std::uint64_t>> PluginArgs::optional_count(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::optional<std::uint64_t>();
  bool non_negative = v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0);
  if (!non_negative)
    return platform::fail(invalid(key, "invalid type: " + describe_json(*v) + ", expected a non-negative integer"));
  return std::optional<std::uint64_t>(v->get<std::uint64_t>());
}

platform::Result<std::uint64_t> PluginArgs::count(std::string_view key) const {
  auto v = TRY(optional_count(key));
  if (!v) return platform::fail(invalid(key, "missing field `" + std::string(key) + "`"));
  return *v;
}

std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean `" + value.dump() + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Json::value_t::string: return "string " + quoted(value.get<std::string>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

void answer(const Responder& responder, platform::Result<Json> result) {
  if (result) responder.resolve(std::move(*result));
  else responder.reject(std::move(result).error().message);
}

void run_on_worker(const Responder& responder, std::function<void()> work) {
  platform::WorkerPool::shared().spawn(std::move(work),
                                       [responder](std::string why) { responder.reject(std::move(why)); });
}

PluginCommand answered_now(CommandBody body) {
  return [body = std::move(body)](App& app, Invoke& call) { answer(call.responder, body(app, PluginArgs(call))); };
}

PluginCommand answered_on_worker(CommandBody body) {
  return [body = std::move(body)](App& app, Invoke& call) {
    run_on_worker(call.responder, [body, &app, args = PluginArgs(call), responder = call.responder] {
      answer(responder, body(app, args));
    });
  };
}

}  // namespace shell
