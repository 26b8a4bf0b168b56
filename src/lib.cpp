#include "lib.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "account/service.h"
#include "commands.h"
#include "context/compiled.h"
#include "context/dist_bundle.h"
#include "context/permissions.h"
#include "flush.h"
#include "menu.h"
#include "platform/child_process.h"
#include "platform/current_executable.h"
#include "shell/plugins.h"
#include "telemetry.h"
#include "updates.h"
#include "platform/panic.h"
#include "platform/replace_process.h"
#include "platform/utf8_validation.h"
#include "shell/acl.h"
#include "shell/gtk/gtk_backend.h"

namespace kavra_editor_desktop_lib {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

std::optional<std::filesystem::path> parent_of(const std::optional<std::filesystem::path>& p) {
  if (!p || !p->has_relative_path()) return std::nullopt;
  auto parent = p->parent_path();
  if (parent == *p) return std::nullopt;
  return parent;
}

struct ContextThreadResult {
  shell::Context context;
  bool failed = false;
};

void* context_thread_body(void* out) {
  auto* result = static_cast<ContextThreadResult*>(out);
  try {
    result->context = context::generate_context(context::dist_bundle());
  } catch (...) {
    result->failed = true;
  }
  return nullptr;
}

std::optional<std::filesystem::path> current_executable() {
  auto exe = platform::current_executable();
  if (!exe) return std::nullopt;
  return *exe;
}

// Steps 1-4 of setup: the crash-report switch from "preferences.json", crash reporting, and
// the bare-binary notice.
void start_crash_reports(shell::App& app, const std::optional<std::string>& bare_identity) {
  bool on = telemetry::read_crash_reports_switch(app.app_local_data_dir());
  telemetry::CRASH_REPORTS.store(on, std::memory_order_seq_cst);
  telemetry::init_crash_reports(telemetry::TelemetryConfig::current());
  if (bare_identity) {
    if (auto dir = app.app_local_data_dir())
      std::fprintf(stderr, "kavra-editor: bare binary, app data: %s\n", dir->c_str());
  }
}

platform::Result<void> install_menu(shell::App& app) {
  auto built = TRY(menu::build_app_menu(app, {}, false));
  TRY(app.set_menu(std::move(built.menu)));
  app.manage(std::make_shared<menu::WindowMenuState>());
  app.on_menu_event(menu::on_menu_event);
  return {};
}

}  // namespace

platform::Result<void> setup_app(shell::App& app, const std::optional<std::string>& bare_identity) {
  start_crash_reports(app, bare_identity);
  auto service = account::AccountService::start(app);
  app.manage(service);
  TRY(install_menu(app));
  service->run(app);
  return {};
}

int run_with(std::shared_ptr<shell::Backend> backend, std::optional<std::filesystem::path> executable,
             flush::Timings timings) {
  platform::set_panic_hook(telemetry::panic_hook(platform::take_panic_hook()));
  shell::Builder builder;
  builder.plugin(shell::fs_plugin()).plugin(shell::dialog_plugin()).plugin(shell::updater_plugin());
  for (auto& p : shell::core_plugins()) builder.plugin(std::move(p));

  flush::Lifecycle lifecycle;
  lifecycle.timings = timings;
  lifecycle.on_final_exit = [] { telemetry::on_final_exit(); };
  shell::Context context = build_context_on_thread();
  auto bare_identity = bare_binary_identity(executable, context.config.identifier);
  if (bare_identity) context.config.identifier = *bare_identity;

  builder.manage(lifecycle.registry).manage(lifecycle.dirty).manage(lifecycle.flags);
  builder.manage(std::make_shared<updates::UpdateSlot>()).manage(std::make_shared<updates::UpdateWork>());
  builder.manage(std::make_shared<platform::ChildSet>());
  builder.setup([bare_identity](shell::App& app) { return setup_app(app, bare_identity); });
  builder.on_window_event([lifecycle](shell::Window& window, shell::WindowEvent& event) {
    flush::handle_window_event(window, event, lifecycle);
  });
  builder.invoke_handler(commands::invoke_handler);
  auto app = builder.build(std::move(context), std::move(backend));
  if (!app.ok()) platform::fatal("error while building kavra-editor-desktop: " + app.error().message);
  int code = (*app)->run([lifecycle](shell::App& a, shell::RunEvent& event) {
    flush::handle_run_event(a, event, lifecycle);
  });
  // The program's work would outlive the loop: the account service's tasks, an update check or
  // download (progress events and answers go to the application), a command still running. One
  // of them could reach the application after it is freed, or tear an HTTP client down (libcurl,
  // TLS) on a worker while the process exits. Work that does not end by itself soon is cut
  // short here: a flush still waiting for the page (a held one waits without limit), a bake or
  // material compile (killed; its staging folder goes as its task unwinds), network work (its
  // clients closed on this thread). Then every task of the application is waited for. The
  // flushes go first: an update's install waits on one, and its shutdown waits for the install.
  lifecycle.registry->close();
  if (auto helpers = (*app)->try_state<platform::ChildSet>()) helpers->close();
  if (auto service = (*app)->try_state<account::AccountService>())
    service->shutdown(account::AccountService::Wait::ForTasks);
  if (auto work = (*app)->try_state<updates::UpdateWork>()) work->shutdown();
  (*app)->wait_for_tasks();
  return code;
}

std::optional<std::string> file_name_str(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  auto name = path->filename().string();
  if (name.empty() || name == "." || name == ".." || platform::check_utf8(name)) return std::nullopt;
  return name;
}

std::optional<std::string> bare_binary_identity(const std::optional<std::filesystem::path>& executable,
                                                std::string_view configured) {
  if (!executable) return std::nullopt;
  if (configured.ends_with(".agent")) return std::nullopt;
  auto p1 = parent_of(executable);
  auto p2 = parent_of(p1);
  auto p3 = parent_of(p2);
  auto n1 = file_name_str(p1), n2 = file_name_str(p2), n3 = file_name_str(p3);
  bool in_bundle = n1 == "MacOS" && n2 == "Contents" && n3 && n3->ends_with(".app");
  if (in_bundle) return std::nullopt;
  return std::string(configured) + ".agent";
}

void run() {
  // After an update's restart this process still has the old program's children (its web
  // view's processes) to reap; nothing of ours has started a child yet.
  platform::reap_inherited_children();
  int code = run_with(shell::gtk::make_backend(), current_executable());
  // The exit below cleans up libcurl's and the TLS library's process-wide state: no thread of
  // ours may be sending then. The account service and the updates have ended their own; the
  // crash-report client, kept for the whole process, has had its last chance to send at the
  // final exit event.
  telemetry::end_crash_reports();
  std::exit(code);
}

shell::Context build_context_on_thread() {
  ContextThreadResult result;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int err = pthread_create(&thread, &attr, context_thread_body, &result);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    platform::fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(err) +
                    " (os error " + std::to_string(err) + ")");
  }
  pthread_setname_np(thread, "kavra-context");
  pthread_join(thread, nullptr);
  if (result.failed) {
    std::fprintf(stderr, "the generated context panicked during creation\n");
    std::exit(101);
  }
  return std::move(result.context);
}

}  // namespace kavra_editor_desktop_lib
