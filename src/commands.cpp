/*
 * Maps each command name the page invokes to a row holding the name, the thread it runs on and a
 * body that reads the arguments, runs the command and answers the call. A lookup first narrows the
 * candidates by name length, using an index built at compile time, then compares bytes, so finding
 * a command allocates nothing. invoke_handler runs Main rows inline and hands Worker rows to the
 * app's task spawner, with the call moved into the task. Most bodies are thin wrappers: they read
 * named arguments with TRY in a fixed order and forward to the menu, docs, updates, telemetry,
 * tool, file and account modules.
 */
#include "commands.h"

#include <array>
#include <cstring>

#include "account/account_commands.h"
#include "bake_env.h"
#include "context/build_info.h"
#include "docs_window.h"
#include "file_commands.h"
#include "menu.h"
#include "material_compile.h"
#include "shell/args.h"
#include "telemetry.h"
#include "updates.h"

namespace commands {
namespace {

using platform::fail;
using shell::Answer;
using shell::App;
using shell::Args;
using shell::Bytes;
using shell::Invoke;
using shell::Json;

using Body = void (*)(App&, Invoke&);

// One command of the table; body is handed the app and the live call and must answer the call
// through its responder.
struct Row {
  std::string_view name;
  Thread thread;
  Body body;
};

// A row's body: the command reads its arguments and gives its answer, and the call is
// answered from that.
template <auto command>
void answered(App& app, Invoke& call) {
  // Args is built from the call and the command runs; its Answer, a value or a failure such as a
  // failed TRY on an argument, goes to shell::reply on the call's responder.
  shell::reply(call.responder, command(app, Args(call)));
}

// --- build facts --------------------------------------------------------------------------

Answer<Json> get_app_version(App&, const Args&) { return Json(std::string(context::kAppVersion)); }
// A fresh BuildInfo is built on each call, then turned into a three-key JSON object.
Answer<Json> get_build_info(App&, const Args&) { return context::BuildInfo::current().to_json(); }
// Always succeeds without reading any argument.
Answer<void> get_build_staleness(App&, const Args&) { return {}; }

// --- crash reports and diagnostics ------------------------------------------------------

Answer<Json> get_telemetry_config(App&, const Args&) { return telemetry::get_telemetry_config(); }
// The JSON comes straight from telemetry; no arguments are read.
Answer<Json> get_shell_log(App&, const Args&) { return telemetry::get_shell_log(); }

// "on" must read as a bool; telemetry's error becomes the failure unchanged and its value is the
// JSON answer.
Answer<Json> set_crash_reports(App& app, const Args& args) {
  auto answer = telemetry::set_crash_reports(TRY(args.get<bool>("on")), app.app_local_data_dir());
  if (!answer) return fail(std::move(answer).error());
  return std::move(answer).value();
}

// Both arguments are read before anything is saved; the answer is the path telemetry reports, and
// a failure keeps only the error's message.
Answer<std::string> save_bug_report(App& app, const Args& args) {
  auto id = TRY(args.get<std::string>("id"));
  auto contents = TRY(args.get<std::string>("contents"));
  auto path = telemetry::save_bug_report(id, contents, app.app_data_dir());
  if (!path) return fail(std::move(path).error().message);
  return std::move(path).value();
}

// --- tools --------------------------------------------------------------------------------

// The tools' options with the application's helper set, which the quit ends.
template <class Options>
Options with_helpers(const App& app) {
  Options options;
  // The helper set is filled in only when the app holds a platform::ChildSet state; otherwise it
  // keeps the Options default.
  if (auto helpers = app.try_state<platform::ChildSet>()) options.helpers = std::move(helpers);
  return options;
}

// The source is read before the mode; a mode Args cannot read as a CompileMode rejects the call
// before any compiling, and a compile error is answered in its display() form.
Answer<Bytes> compile_material(App& app, const Args& args) {
  auto source = TRY(args.get<std::string>("source"));
  auto mode = TRY(args.get<material_compile::CompileMode>("mode"));
  auto bytes = material_compile::compile_material(source, mode, with_helpers<material_compile::ToolOptions>(app));
  if (!bytes) return fail(bytes.error().display());
  return std::move(bytes).value();
}

Answer<Bytes> bake_environment(App& app, const Args& args) {
  auto uid = TRY(args.get<std::string>("uid"));
  auto source = TRY(args.get<std::string>("sourcePath"));
  // cubeSize may be absent; it is passed on as an empty optional, not a default number.
  auto size = TRY(args.get<std::optional<std::uint32_t>>("cubeSize"));
  auto bytes = bake_env::bake_environment(uid, source, size, with_helpers<bake_env::BakeOptions>(app));
  if (!bytes) return fail(bytes.error().display());
  return std::move(bytes).value();
}

// --- menu ---------------------------------------------------------------------------------

Answer<void> sync_window_menu(App& app, const Args& args) {
  auto items = TRY(args.get<std::vector<menu::WindowMenuItem>>("items"));
  // projectOpen is optional, while items is required and read first.
  auto project_open = TRY(args.get<std::optional<bool>>("projectOpen"));
  TRY(menu::sync_window_menu(app, items, project_open));
  return {};
}

Answer<void> set_window_menu_check(App& app, const Args& args) {
  auto id = TRY(args.get<std::string>("id"));
  // The id is read first, then "checked"; either missing rejects before the menu is touched.
  TRY(menu::set_window_menu_check(app, id, TRY(args.get<bool>("checked"))));
  return {};
}

Answer<bool> menu_activate(App& app, const Args& args) {
  // The menu's bool is the answer, so the page learns whether the activation took effect.
  return TRY(menu::menu_activate(app, TRY(args.get<std::string>("id"))));
}

// Builds a JSON array of {id, accelerator} objects in the order the menu lists its shortcuts,
// copying each view into a string.
Answer<Json> menu_shortcuts(App&, const Args&) {
  Json list = Json::array();
  for (const auto& s : menu::menu_shortcuts())
    list.push_back(Json{{"id", std::string(s.id)}, {"accelerator", std::string(s.accelerator)}});
  return list;
}

// --- documentation ------------------------------------------------------------------------

Answer<void> docs_open(App& app, const Args& args) {
  // An absent page opens the window at its default page; a present but malformed one is rejected
  // by docs_open.
  TRY(docs_window::docs_open(app, TRY(args.get<std::optional<std::string>>("page"))));
  return {};
}

Answer<std::optional<std::string>> docs_save_file(App& app, const Args& args) {
  auto name = TRY(args.get<std::string>("name"));
  auto text = TRY(args.get<std::string>("text"));
  // The calling window's label is passed so the save panel can be parented to that window.
  return TRY(docs_window::docs_save_file(app, name, text, args.window_label()));
}

// --- updates ------------------------------------------------------------------------------

Answer<Json> update_check(App& app, const Args& args) {
  // The "manual" flag is forwarded as read, and the update result is answered in its JSON form.
  return TRY(updates::update_check(app, TRY(args.get<bool>("manual")))).to_json();
}

// Not wrapped in answered because it may never answer: it takes the raw call and only rejects,
// with the error's JSON form instead of text.
void update_install(App& app, Invoke& call) {
  // On success the program restarts and the call is never answered.
  if (auto installed = updates::update_install(app); !installed) call.responder.reject_json(installed.error().to_json());
}

Answer<void> update_open(App& app, const Args& args) {
  TRY(updates::update_open(app, TRY(args.get<std::string>("page"))));
  return {};
}

// --- the table ----------------------------------------------------------------------------

constexpr std::size_t kShortest = 9;
// Bounds on name length checked by the static_assert below; lookup refuses anything outside them
// at once, and kLongest sizes the index's start array.
constexpr std::size_t kLongest = 28;

// Within one name length, lookup scans in this order and returns the first match, so a repeated
// name would leave its later row unreachable; the index stores row positions as uint8_t, so the
// table must stay under 256 rows.
constexpr std::array kRows = {
    Row{"account_state", Thread::Main, answered<account::account_state>},
    Row{"account_legal", Thread::Worker, answered<account::account_legal>},
    Row{"account_legal_seen", Thread::Main, answered<account::account_legal_seen>},
    Row{"account_open_legal", Thread::Main, answered<account::account_open_legal>},
    Row{"account_sign_in", Thread::Worker, answered<account::account_sign_in>},
    Row{"account_sign_up", Thread::Worker, answered<account::account_sign_up>},
    Row{"account_sign_out", Thread::Worker, answered<account::account_sign_out>},
    Row{"account_verify_email", Thread::Worker, answered<account::account_verify_email>},
    Row{"account_resend_code", Thread::Worker, answered<account::account_resend_code>},
    Row{"account_forgot_password", Thread::Worker, answered<account::account_forgot_password>},
    Row{"account_reset_password", Thread::Worker, answered<account::account_reset_password>},
    Row{"account_me", Thread::Worker, answered<account::account_me>},
    Row{"account_set_newsletter", Thread::Worker, answered<account::account_set_newsletter>},
    Row{"account_change_email", Thread::Worker, answered<account::account_change_email>},
    Row{"account_confirm_email_change", Thread::Worker, answered<account::account_confirm_email_change>},
    Row{"account_release_installation", Thread::Worker, answered<account::account_release_installation>},
    Row{"account_delete", Thread::Worker, answered<account::account_delete>},
    Row{"sync_window_menu", Thread::Main, answered<sync_window_menu>},
    Row{"set_window_menu_check", Thread::Main, answered<set_window_menu_check>},
    Row{"menu_activate", Thread::Main, answered<menu_activate>},
    Row{"menu_shortcuts", Thread::Main, answered<menu_shortcuts>},
    Row{"docs_open", Thread::Worker, answered<docs_open>},
    Row{"docs_save_file", Thread::Worker, answered<docs_save_file>},
    Row{"compile_material", Thread::Worker, answered<compile_material>},
    Row{"bake_environment", Thread::Worker, answered<bake_environment>},
    Row{"update_check", Thread::Worker, answered<update_check>},
    Row{"update_install", Thread::Worker, update_install},
    Row{"update_open", Thread::Main, answered<update_open>},
    Row{"get_telemetry_config", Thread::Main, answered<get_telemetry_config>},
    Row{"set_crash_reports", Thread::Main, answered<set_crash_reports>},
    Row{"save_bug_report", Thread::Main, answered<save_bug_report>},
    Row{"get_shell_log", Thread::Main, answered<get_shell_log>},
    Row{"get_app_version", Thread::Main, answered<get_app_version>},
    Row{"get_build_info", Thread::Main, answered<get_build_info>},
    Row{"get_build_staleness", Thread::Main, answered<get_build_staleness>},
    Row{"read_text_file", Thread::Worker, answered<read_text_file_command>},
    Row{"write_text_file", Thread::Worker, answered<write_text_file_command>},
    Row{"read_binary_file", Thread::Worker, answered<read_binary_file_command>},
    Row{"write_binary_file", Thread::Worker, answered<write_binary_file_command>},
    Row{"show_open_dialog", Thread::Worker, answered<show_open_dialog_command>},
    Row{"show_save_dialog", Thread::Worker, answered<show_save_dialog_command>},
    Row{"reveal_item_in_dir", Thread::Main, answered<reveal_item_in_dir_command>},
    Row{"flush_hold", Thread::Main, answered<flush_hold_command>},
    Row{"flush_complete", Thread::Main, answered<flush_complete_command>},
    Row{"set_dirty", Thread::Main, answered<set_dirty_command>},
};

// Checked at compile time: a name outside 9 to 28 bytes stops the build until kShortest or
// kLongest are changed with it.
static_assert([] {
  for (const Row& r : kRows)
    if (r.name.size() < kShortest || r.name.size() > kLongest) return false;
  return true;
}(), "every command name is 9 to 28 bytes long");

// Rows grouped by name length, built at compile time: [first, last) into kByLength.
struct LengthIndex {
  // Table positions grouped by name length, in table order within each group.
  std::array<std::uint8_t, kRows.size()> rows{};
  // start[len] is where length len's group begins in rows and start[len + 1] is one past its end;
  // the extra slot holds the end of the longest group.
  std::array<std::uint8_t, kLongest + 2> start{};
};

// For each length from 0 to kLongest, records the group's start and appends every row of that
// length. For example, the 13-byte group holds account_state, account_legal, menu_activate and
// get_shell_log in that order, so lookup("menu_activate") compares three names.
constexpr LengthIndex make_length_index() {
  LengthIndex index;
  std::size_t n = 0;
  for (std::size_t len = 0; len <= kLongest; ++len) {
    index.start[len] = static_cast<std::uint8_t>(n);
    for (std::size_t i = 0; i < kRows.size(); ++i)
      if (kRows[i].name.size() == len) index.rows[n++] = static_cast<std::uint8_t>(i);
  }
  // Closes the last group, so start[len + 1] exists even for len == kLongest.
  index.start[kLongest + 1] = static_cast<std::uint8_t>(n);
  return index;
}

constexpr LengthIndex kByLength = make_length_index();

const Row* lookup(std::string_view name) {
  std::size_t len = name.size();
  // The length test comes before indexing start, which keeps start[len + 1] inside the array.
  if (len < kShortest || len > kLongest) return nullptr;
  for (std::size_t k = kByLength.start[len]; k < kByLength.start[len + 1]; ++k) {
    const Row& row = kRows[kByLength.rows[k]];
    // Lengths are already equal, so memcmp of len bytes is an exact, case-sensitive match.
    if (std::memcmp(row.name.data(), name.data(), len) == 0) return &row;
  }
  return nullptr;
}

}  // namespace

// --- dispatch -----------------------------------------------------------------------------

std::optional<Thread> find_command(std::string_view name) {
  // Only answers where the command would run; nothing is invoked.
  const Row* row = lookup(name);
  if (!row) return std::nullopt;
  return row->thread;
}

bool invoke_handler(App& app, Invoke& call) {
  // False only when no row bears the name; any known command returns true whether or not it later
  // succeeds.
  const Row* row = lookup(call.command);
  if (!row) return false;
  if (row->thread == Thread::Main) {
    // Runs on the dispatcher's own thread, and the body answers before this returns.
    row->body(app, call);
    return true;
  }
  // The responder and name are copied first because the call is moved into the task below, and the
  // failure handler still needs both.
  shell::Responder responder = call.responder;
  std::string name = call.command;
  // The app is captured by reference, so it must outlive every spawned task; the second handler is
  // called with a reason when the task fails and rejects as "command <name> failed: <reason>".
  app.spawn([&app, body = row->body, call = std::move(call)]() mutable { body(app, call); },
            [responder, name](std::string why) { responder.reject("command " + name + " failed: " + why); });
  return true;
}

}  // namespace commands
