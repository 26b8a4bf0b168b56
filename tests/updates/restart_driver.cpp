// A stand-in program for the restart test: it is copied into a temporary application bundle,
// checks the loopback feed, installs the update it offers and restarts, as the program does,
// but in the in-process shell.
//
//   restart_driver <feed base> <ca file> <pubkey> <marker>
// Exits 3 when the check or the install fails (with the error on standard error), 1 when the
// restart itself fails; on success the installed executable runs in its place.
#include <cstdio>
#include <thread>

#include "flush.h"
#include "updates/update_app.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  std::string base = argv[1], ca = argv[2];
  auto backend = std::make_shared<shell::HeadlessBackend>();
  flush::Lifecycle lifecycle;
  shell::Context context;
  context.config = update_test::config_with("app.kavra.editor.agent", argv[3]);
  shell::Builder builder;
  builder.manage(lifecycle.registry).manage(lifecycle.dirty).manage(lifecycle.flags);
  builder.manage(std::make_shared<updates::UpdateSlot>());
  auto app = std::move(builder.build(std::move(context), backend).value());

  std::thread page([&] {
    backend->wait_until_running();
    updates::Options options;
    options.env = [base](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "KAVRA_PLATFORM_URL") return base;
      return std::nullopt;
    };
    options.ca_file = ca;
    options.flush.wait = std::chrono::milliseconds(50);
    auto checked = updates::update_check(*app, true, options);
    auto installed = checked ? updates::update_install(*app, options)
                             : platform::Result<void, updates::UpdateError>(platform::fail(checked.error()));
    if (!installed) {
      std::fprintf(stderr, "%s: %s\n", installed.error().error.c_str(), installed.error().message.c_str());
      app->quit_now(3);
    }
  });
  int code = app->run([lifecycle](shell::App& a, shell::RunEvent& e) { flush::handle_run_event(a, e, lifecycle); });
  page.join();
  return code;
}
