#include "e2e_app.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

#include "context/compiled.h"
#include "context/dist_bundle.h"
#include "platform/worker_pool.h"
#include "shell/acl.h"
#include "shell/gtk/gtk_backend.h"

using shell::Json;

namespace {

shell::Context test_context() {
  shell::Context ctx;
  ctx.config = context::compiled_config();
  ctx.package = context::compiled_package();
  ctx.assets = context::dist_bundle();
  auto acl = std::make_shared<shell::Acl>();
  for (const char* command : {"plugin:event|listen", "plugin:event|unlisten"})
    acl->grants[command] = shell::Grant{{"main"}, true};
  ctx.acl = acl;
  return ctx;
}

std::string reversed_body(const shell::Invoke& call) {
  std::string out(call.headers.first("x-kavra-path").value_or(""));
  out += ":";
  const shell::Bytes& raw = *call.body.raw();
  out.append(raw.rbegin(), raw.rend());
  return out;
}

shell::FileDialogOptions dialog_options(const Json& args) {
  shell::FileDialogOptions o;
  o.title = args.value("title", "");
  o.file_name = args.value("fileName", "");
  if (args.contains("folder")) o.start_folder = args["folder"].get<std::string>();
  if (args.value("parent", false)) o.parent = "main";
  o.pick_folder = args.value("pickFolder", false);
  for (const auto& f : args.value("filters", Json::array()))
    o.filters.push_back({f["name"].get<std::string>(), f["extensions"].get<std::vector<std::string>>()});
  return o;
}

// Dialogs block the caller until answered: they run for a task of the application, as the
// program's commands do.
void answer_on_worker(shell::App& app, shell::Invoke& call) {
  app.spawn([&app, command = call.command, args = *call.body.json(), r = call.responder] {
    if (command == "pick_open") {
      Json paths = Json::array();
      for (const auto& p : app.pick_open(dialog_options(args))) paths.push_back(p.string());
      return r.resolve(paths);
    }
    if (command == "pick_save") {
      auto picked = app.pick_save(dialog_options(args));
      return r.resolve(picked ? Json(picked->string()) : Json(nullptr));
    }
    shell::MessageDialogOptions o;
    o.title = args.value("title", "E2E Ask");
    o.message = args.value("message", "Keep going?");
    o.ok_label = "Keep Waiting";
    o.cancel_label = "Quit Without Saving";
    r.resolve(app.ask(o));
  });
}

}  // namespace

E2eApp::E2eApp(shell::gtk::GtkBackendOptions options) : options_(std::move(options)) {}
E2eApp::~E2eApp() = default;

shell::Menu E2eApp::test_menu() const {
  using shell::MenuItem;
  using shell::PredefinedItem;
  shell::Menu menu;
  menu.items = {
      MenuItem::submenu("Kavra Editor", {MenuItem::platform(PredefinedItem::About), MenuItem::separator(),
                                         MenuItem::platform(PredefinedItem::Quit)}),
      MenuItem::submenu("File", {MenuItem::normal("test.hello", "Hello", "CmdOrCtrl+Shift+H"),
                                 MenuItem::normal("test.barrier", "Barrier", "CmdOrCtrl+Shift+J"),
                                 MenuItem::normal("test.disabled", "Disabled", "CmdOrCtrl+Shift+K", false),
                                 MenuItem::check("test.check", "Check", false), MenuItem::separator(),
                                 MenuItem::platform(PredefinedItem::CloseWindow, "Close Window")}),
      MenuItem::submenu("Edit", {MenuItem::normal("edit.undo", "Undo", "CmdOrCtrl+Z"),
                                 MenuItem::platform(PredefinedItem::Copy)}),
  };
  menu.items[0].children[0].about = {"Kavra Editor", "0.13.0, format 0.72.0, build 00000000"};
  return menu;
}

int E2eApp::run(Scenario scenario) {
  shell::Builder builder;
  builder.setup([this](shell::App& app) -> shell::Result<void> {
    TRY(app.set_menu(test_menu()));
    app.on_menu_event([this](shell::App&, const std::string& id) {
      std::lock_guard lock(mutex_);
      menu_events_.push_back(id);
    });
    return {};
  });
  builder.on_window_event([this](shell::Window& w, shell::WindowEvent& e) {
    if (e.kind != shell::WindowEventKind::CloseRequested) return;
    std::lock_guard lock(mutex_);
    close_requests_.push_back(w.label());
    if (veto_close) e.prevent_close();
  });
  shell::Plugin events;  // the shell's event plug-in, as far as the bridge's listen needs it
  events.name = "event";
  for (const char* name : {"listen", "unlisten"})
    events.commands[name] = [](shell::App&, shell::Invoke& call) { call.responder.resolve(nullptr); };
  builder.plugin(std::move(events));
  builder.invoke_handler([this](shell::App& app, shell::Invoke& call) { return handle(app, call); });
  auto built = builder.build(test_context(), shell::gtk::make_backend(options_));
  if (!built) {
    ADD_FAILURE() << built.error().message;
    return -1;
  }
  app_ = std::move(*built);
  std::atomic<bool> scenario_done{false};
  std::thread driver([&] {
    scenario(*this);
    scenario_done = true;
    app_->quit_now(0);  // ignored when the scenario already ended the app
  });
  int code = app_->run([this](shell::App&, shell::RunEvent& e) {
    if (e.kind != shell::RunEventKind::ExitRequested) return;
    std::lock_guard lock(mutex_);
    ++exit_requests_;
    if (veto_exit) e.prevent_exit();
  });
  driver.join();
  return code;
}

bool E2eApp::handle(shell::App& app, shell::Invoke& call) {
  const std::string& c = call.command;
  const Json* args = call.body.json();
  auto& r = call.responder;
  if (take_report(call)) return true;
  if (c == "get_app_version") r.resolve("0.13.0");
  else if (c == "echo" && args) r.resolve(*args);
  else if (c == "echo_bytes" && call.body.is_raw()) {
    std::string out = reversed_body(call);
    r.resolve_bytes(shell::Bytes(out.begin(), out.end()));
  } else if (c == "bytes_of" && args) {
    std::string text = args->value("text", "");
    r.resolve_bytes(shell::Bytes(text.begin(), text.end()));
  } else if (c == "fail_text") r.reject("fail_text: it went wrong");
  else if (c == "fail_json") r.reject_json({{"error", "offline"}, {"message", "Kavra is unreachable."}});
  else if (c == "later_echo" && args) {
    platform::WorkerPool::shared().spawn([value = *args, r] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      r.resolve(value);
    });
  } else if (c == "emit" && args) {
    auto sent = app.emit((*args)["event"].get<std::string>(), (*args)["payload"]);
    sent ? r.resolve(nullptr) : r.reject(sent.error().message);
  } else if ((c == "pick_open" || c == "pick_save" || c == "ask") && args) answer_on_worker(app, call);
  else if (c == "text_size" && args && args->contains("text") && args->at("text").is_string())
    r.resolve(args->at("text").get_ref<const std::string&>().size());
  else if (c == "out_of_memory") throw std::bad_alloc();
  else if (c == "probe") {
    ++probes_;
    r.resolve(nullptr);
  } else return false;
  return true;
}

void E2eApp::eval(const std::string& script) {
  auto w = app_->get_window("main");
  if (w) (void)w->eval(script);
}

void E2eApp::open_drag_source(const std::string& file) {
  app_->post([uri = "file://" + file] {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "E2E Drag Source");
    gtk_window_set_default_size(GTK_WINDOW(window), 140, 140);
    gtk_window_move(GTK_WINDOW(window), 1450, 0);
    GtkWidget* source = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), source);
    GtkTargetEntry target{const_cast<char*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(source, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    auto give_uri = +[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer uri) {
      gchar* uris[] = {static_cast<gchar*>(uri), nullptr};
      gtk_selection_data_set_uris(data, uris);
    };
    g_signal_connect_data(source, "drag-data-get", G_CALLBACK(give_uri), g_strdup(uri.c_str()),
                          [](gpointer p, GClosure*) { g_free(p); }, GConnectFlags(0));
    gtk_widget_show_all(window);
  });
}

std::vector<std::string> E2eApp::menu_events() const {
  std::lock_guard lock(mutex_);
  return menu_events_;
}

std::vector<std::string> E2eApp::close_requests() const {
  std::lock_guard lock(mutex_);
  return close_requests_;
}

int E2eApp::exit_requests() const {
  std::lock_guard lock(mutex_);
  return exit_requests_;
}

