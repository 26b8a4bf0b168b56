#include "commands.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "account/account_commands.h"
#include "bake_env.h"
#include "context/compiled.h"
#include "docs_window.h"
#include "file_commands.h"
#include "menu.h"
#include "material_compile.h"
#include "platform/worker_pool.h"
#include "telemetry.h"
#include "updates.h"

namespace commands {
namespace {

using shell::App;
using shell::Invoke;
using shell::Json;

using Body = void (*)(App&, Invoke&);

struct Row {
  std::string_view name;
  Thread thread;
  Body body;
};

// --- build facts --------------------------------------------------------------------------

void get_app_version(App&, Invoke& call) { call.responder.resolve(std::string(kAppVersion)); }
void get_build_info(App&, Invoke& call) { call.responder.resolve(BuildInfo::current().to_json()); }
void get_build_staleness(App&, Invoke& call) { call.responder.resolve(nullptr); }

// --- crash reports and diagnostics ------------------------------------------------------

void get_telemetry_config(App&, Invoke& call) { call.responder.resolve(telemetry::get_telemetry_config()); }
void get_shell_log(App&, Invoke& call) { call.responder.resolve(telemetry::get_shell_log()); }

void set_crash_reports(App& app, Invoke& call) {
  Args args(call);
  auto on = args.boolean("on");
  if (!on) return call.responder.reject(on.error().message);
  auto answer = telemetry::set_crash_reports(*on, app.app_local_data_dir());
  if (!answer) return call.responder.reject(answer.error());
  call.responder.resolve(*answer);
}

void save_bug_report(App& app, Invoke& call) {
  Args args(call);
  auto id = args.text("id");
  if (!id) return call.responder.reject(id.error().message);
  auto contents = args.text("contents");
  if (!contents) return call.responder.reject(contents.error().message);
  auto path = telemetry::save_bug_report(*id, *contents, app.app_data_dir());
  if (!path) return call.responder.reject(path.error().message);
  call.responder.resolve(*path);
}

// --- tools --------------------------------------------------------------------------------

void compile_material(App&, Invoke& call) {
  Args args(call);
  auto source = args.text("source");
  if (!source) return call.responder.reject(source.error().message);
  auto mode = args.record<material_compile::CompileMode>(
      "mode", [](const Json& v) -> platform::Result<material_compile::CompileMode> {
        auto r = material_compile::read_compile_mode(nlohmann::json(v));
        if (!r) return platform::fail(r.error());
        return *r;
      });
  if (!mode) return call.responder.reject(mode.error().message);
  auto bytes = material_compile::compile_material(*source, *mode);
  if (!bytes) return call.responder.reject(bytes.error().display());
  call.responder.resolve_bytes(std::move(*bytes));
}

void bake_environment(App&, Invoke& call) {
  Args args(call);
  auto uid = args.text("uid");
  if (!uid) return call.responder.reject(uid.error().message);
  auto source = args.text("sourcePath");
  if (!source) return call.responder.reject(source.error().message);
  auto size = args.optional_u32("cubeSize");
  if (!size) return call.responder.reject(size.error().message);
  auto bytes = bake_env::bake_environment(*uid, *source, *size);
  if (!bytes) return call.responder.reject(bytes.error().display());
  call.responder.resolve_bytes(std::move(*bytes));
}

// --- menu ---------------------------------------------------------------------------------

template <class T>
platform::Result<T> read_json_value(const Json& v) {
  auto r = platform::json::read_value<T>(nlohmann::json(v));
  if (!r) return platform::fail(r.error().message());
  return std::move(*r);
}

void sync_window_menu(App& app, Invoke& call) {
  Args args(call);
  auto items = args.record<std::vector<menu::WindowMenuItem>>("items", read_json_value<std::vector<menu::WindowMenuItem>>);
  if (!items) return call.responder.reject(items.error().message);
  auto project_open = args.optional_boolean("projectOpen");
  if (!project_open) return call.responder.reject(project_open.error().message);
  auto done = menu::sync_window_menu(app, *items, *project_open);
  if (!done) return call.responder.reject(done.error().message);
  call.responder.resolve(nullptr);
}

void set_window_menu_check(App& app, Invoke& call) {
  Args args(call);
  auto id = args.text("id");
  if (!id) return call.responder.reject(id.error().message);
  auto checked = args.boolean("checked");
  if (!checked) return call.responder.reject(checked.error().message);
  auto done = menu::set_window_menu_check(app, *id, *checked);
  if (!done) return call.responder.reject(done.error().message);
  call.responder.resolve(nullptr);
}

void menu_activate(App& app, Invoke& call) {
  auto id = Args(call).text("id");
  if (!id) return call.responder.reject(id.error().message);
  auto ran = menu::menu_activate(app, *id);
  if (!ran) return call.responder.reject(ran.error().message);
  call.responder.resolve(*ran);
}

void menu_shortcuts(App&, Invoke& call) {
  Json list = Json::array();
  for (const auto& s : menu::menu_shortcuts())
    list.push_back(Json{{"id", std::string(s.id)}, {"accelerator", std::string(s.accelerator)}});
  call.responder.resolve(std::move(list));
}

// --- documentation ------------------------------------------------------------------------

void docs_open(App& app, Invoke& call) {
  auto page = Args(call).optional_text("page");
  if (!page) return call.responder.reject(page.error().message);
  auto done = docs_window::docs_open(app, *page);
  if (!done) return call.responder.reject(done.error().message);
  call.responder.resolve(nullptr);
}

void docs_save_file(App& app, Invoke& call) {
  Args args(call);
  auto name = args.text("name");
  if (!name) return call.responder.reject(name.error().message);
  auto text = args.text("text");
  if (!text) return call.responder.reject(text.error().message);
  auto saved = docs_window::docs_save_file(app, *name, *text, call.window_label);
  if (!saved) return call.responder.reject(saved.error().message);
  call.responder.resolve(*saved ? Json(**saved) : Json(nullptr));
}

// --- updates ------------------------------------------------------------------------------

void update_check(App& app, Invoke& call) {
  Args args(call);
  auto manual = args.boolean("manual");
  if (!manual) return call.responder.reject(manual.error().message);
  auto result = updates::update_check(app, *manual);
  if (!result) return call.responder.reject_json(result.error().to_json());
  call.responder.resolve(result->to_json());
}

void update_install(App& app, Invoke& call) {
  // On success the program restarts and the call is never answered.
  if (auto installed = updates::update_install(app); !installed) call.responder.reject_json(installed.error().to_json());
}

void update_open(App& app, Invoke& call) {
  Args args(call);
  auto page = args.text("page");
  if (!page) return call.responder.reject(page.error().message);
  auto opened = updates::update_open(app, *page);
  if (!opened) return call.responder.reject_json(opened.error().to_json());
  call.responder.resolve(nullptr);
}

// --- the table ----------------------------------------------------------------------------

constexpr std::size_t kShortest = 9;
constexpr std::size_t kLongest = 28;

constexpr std::array kRows = {
    Row{"account_state", Thread::Main, account::account_state},
    Row{"account_legal", Thread::Worker, account::account_legal},
    Row{"account_legal_seen", Thread::Main, account::account_legal_seen},
    Row{"account_open_legal", Thread::Main, account::account_open_legal},
    Row{"account_sign_in", Thread::Worker, account::account_sign_in},
    Row{"account_sign_up", Thread::Worker, account::account_sign_up},
    Row{"account_sign_out", Thread::Worker, account::account_sign_out},
    Row{"account_verify_email", Thread::Worker, account::account_verify_email},
    Row{"account_resend_code", Thread::Worker, account::account_resend_code},
    Row{"account_forgot_password", Thread::Worker, account::account_forgot_password},
    Row{"account_reset_password", Thread::Worker, account::account_reset_password},
    Row{"account_me", Thread::Worker, account::account_me},
    Row{"account_set_newsletter", Thread::Worker, account::account_set_newsletter},
    Row{"account_change_email", Thread::Worker, account::account_change_email},
    Row{"account_confirm_email_change", Thread::Worker, account::account_confirm_email_change},
    Row{"account_release_installation", Thread::Worker, account::account_release_installation},
    Row{"account_delete", Thread::Worker, account::account_delete},
    Row{"sync_window_menu", Thread::Main, sync_window_menu},
    Row{"set_window_menu_check", Thread::Main, set_window_menu_check},
    Row{"menu_activate", Thread::Main, menu_activate},
    Row{"menu_shortcuts", Thread::Main, menu_shortcuts},
    Row{"docs_open", Thread::Worker, docs_open},
    Row{"docs_save_file", Thread::Worker, docs_save_file},
    Row{"compile_material", Thread::Worker, compile_material},
    Row{"bake_environment", Thread::Worker, bake_environment},
    Row{"update_check", Thread::Worker, update_check},
    Row{"update_install", Thread::Worker, update_install},
    Row{"update_open", Thread::Main, update_open},
    Row{"get_telemetry_config", Thread::Main, get_telemetry_config},
    Row{"set_crash_reports", Thread::Main, set_crash_reports},
    Row{"save_bug_report", Thread::Main, save_bug_report},
    Row{"get_shell_log", Thread::Main, get_shell_log},
    Row{"get_app_version", Thread::Main, get_app_version},
    Row{"get_build_info", Thread::Main, get_build_info},
    Row{"get_build_staleness", Thread::Main, get_build_staleness},
    Row{"read_text_file", Thread::Worker, read_text_file_command},
    Row{"write_text_file", Thread::Worker, write_text_file_command},
    Row{"read_binary_file", Thread::Worker, read_binary_file_command},
    Row{"write_binary_file", Thread::Worker, write_binary_file_command},
    Row{"show_open_dialog", Thread::Worker, show_open_dialog_command},
    Row{"show_save_dialog", Thread::Worker, show_save_dialog_command},
    Row{"reveal_item_in_dir", Thread::Main, reveal_item_in_dir_command},
    Row{"flush_hold", Thread::Main, flush_hold_command},
    Row{"flush_complete", Thread::Main, flush_complete_command},
    Row{"set_dirty", Thread::Main, set_dirty_command},
};

static_assert([] {
  for (const Row& r : kRows)
    if (r.name.size() < kShortest || r.name.size() > kLongest) return false;
  return true;
}(), "every command name is 9 to 28 bytes long");

// Rows grouped by name length, built at compile time: [first, last) into kByLength.
struct LengthIndex {
  std::array<std::uint8_t, kRows.size()> rows{};
  std::array<std::uint8_t, kLongest + 2> start{};
};

constexpr LengthIndex make_length_index() {
  LengthIndex index;
  std::size_t n = 0;
  for (std::size_t len = 0; len <= kLongest; ++len) {
    index.start[len] = static_cast<std::uint8_t>(n);
    for (std::size_t i = 0; i < kRows.size(); ++i)
      if (kRows[i].name.size() == len) index.rows[n++] = static_cast<std::uint8_t>(i);
  }
  index.start[kLongest + 1] = static_cast<std::uint8_t>(n);
  return index;
}

constexpr LengthIndex kByLength = make_length_index();

const Row* lookup(std::string_view name) {
  std::size_t len = name.size();
  if (len < kShortest || len > kLongest) return nullptr;
  for (std::size_t k = kByLength.start[len]; k < kByLength.start[len + 1]; ++k) {
    const Row& row = kRows[kByLength.rows[k]];
    if (std::memcmp(row.name.data(), name.data(), len) == 0) return &row;
  }
  return nullptr;
}

std::string format_float(double d) {
  // serde prints a float that has no fraction with ".0", as Rust's Display does.
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", d);
    return buf;
  }
  Json j = d;
  return j.dump();
}

}  // namespace

// --- BuildInfo ----------------------------------------------------------------------------

BuildInfo BuildInfo::current() {
  return BuildInfo{std::string(kAppVersion), std::string(kFormatVersion), context::build_commit()};
}

Json BuildInfo::to_json() const {
  Json j = Json::object();
  j["appVersion"] = app_version;
  j["formatVersion"] = format_version;
  j["commit"] = commit;
  return j;
}

// --- dispatch -----------------------------------------------------------------------------

std::optional<Thread> find_command(std::string_view name) {
  const Row* row = lookup(name);
  if (!row) return std::nullopt;
  return row->thread;
}

bool invoke_handler(App& app, Invoke& call) {
  const Row* row = lookup(call.command);
  if (!row) return false;
  if (row->thread == Thread::Main) {
    row->body(app, call);
    return true;
  }
  shell::Responder responder = call.responder;
  std::string name = call.command;
  platform::WorkerPool::shared().spawn(
      [&app, body = row->body, call = std::move(call)]() mutable { body(app, call); },
      [responder, name](std::string why) { responder.reject("command " + name + " failed: " + why); });
  return true;
}

// --- argument reading ---------------------------------------------------------------------

std::string unexpected_json(const Json& found) {
  switch (found.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (found.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(found.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(found.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + format_float(found.get<double>()) + "`";
    case Json::value_t::string: return "string " + Json(found.get<std::string>()).dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return "invalid type: " + unexpected_json(found) + ", expected " + std::string(expected);
}

std::string Args::invalid(std::string_view key, std::string_view message) const {
  return "invalid args `" + std::string(key) + "` for command `" + call_.command + "`: " + std::string(message);
}

platform::Result<const Json*> Args::value(std::string_view key, Presence presence,
                                         std::string_view expected) const {
  const Json* body = call_.body.json();
  if (!body) {
    return platform::fail(invalid(key, "command " + call_.command + " expected a value for key " +
                                           std::string(key) + " but the IPC call used a bytes payload"));
  }
  const Json* found = nullptr;
  if (body->is_object()) {
    auto it = body->find(key);
    if (it != body->end()) found = &*it;
  }
  // Records read their own null ("invalid type: null, expected a sequence").
  if (found && (!found->is_null() || (presence == Presence::Required && expected.empty()))) return found;
  if (presence == Presence::Optional) return static_cast<const Json*>(nullptr);
  if (found) return platform::fail(invalid(key, invalid_type(*found, expected)));
  return platform::fail(
      invalid(key, "command " + call_.command + " missing required key " + std::string(key)));
}

namespace {

platform::Result<std::string> read_text(const Json& v) {
  if (!v.is_string()) return platform::fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

platform::Result<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return platform::fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

platform::Result<std::uint32_t> read_u32(const Json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max())
      return platform::fail("invalid value: integer `" + std::to_string(n) + "`, expected u32");
    return static_cast<std::uint32_t>(n);
  }
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    auto n = v.get<std::int64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max())
      return platform::fail("invalid value: integer `" + std::to_string(n) + "`, expected u32");
    return static_cast<std::uint32_t>(n);
  }
  if (v.is_number_integer())
    return platform::fail("invalid value: integer `" + std::to_string(v.get<std::int64_t>()) + "`, expected u32");
  return platform::fail(invalid_type(v, "u32"));
}

}  // namespace

template <class T, class Read>
platform::Result<T> Args::required(std::string_view key, Read read, std::string_view expected) const {
  const Json* v = TRY(value(key, Presence::Required, expected));
  auto r = read(*v);
  if (!r.ok()) return platform::fail(invalid(key, r.error().message));
  return std::move(r).value();
}

template <class T, class Read>
platform::Result<std::optional<T>> Args::optional(std::string_view key, Read read) const {
  const Json* v = TRY(value(key, Presence::Optional, ""));
  if (!v) return std::optional<T>{};
  auto r = read(*v);
  if (!r.ok()) return platform::fail(invalid(key, r.error().message));
  return std::optional<T>(std::move(r).value());
}

platform::Result<std::string> Args::text(std::string_view key) const {
  return required<std::string>(key, read_text, "a string");
}
platform::Result<bool> Args::boolean(std::string_view key) const {
  return required<bool>(key, read_bool, "a boolean");
}
platform::Result<std::uint32_t> Args::u32(std::string_view key) const {
  return required<std::uint32_t>(key, read_u32, "u32");
}
platform::Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  return optional<std::string>(key, read_text);
}
platform::Result<std::optional<bool>> Args::optional_boolean(std::string_view key) const {
  return optional<bool>(key, read_bool);
}
platform::Result<std::optional<std::uint32_t>> Args::optional_u32(std::string_view key) const {
  return optional<std::uint32_t>(key, read_u32);
}

}  // namespace commands
