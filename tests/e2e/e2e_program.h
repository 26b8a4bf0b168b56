// The program's own start-up (kavra_editor_desktop_lib::run_with) on the real GTK backend, in
// this test process, with its page driven as PageDriver says: the real dispatcher, menu, flush
// protocol and plug-ins behind the stand-in page.
//
//   E2eProgram program;   // HOME becomes a fresh folder, crash reports are off
//   int code = program.run([](E2eProgram& p) {
//     p.wait_page_ready();
//     p.eval("window.__test.setFlushMode('decline')");
//     e2e::send_close_request(*e2e::find_window("Kavra Editor"));
//   });
//
// The page's calls of "e2e_report" are answered by the harness before the program sees them
// (GtkBackendOptions::intercept); everything else goes to the program. When the scenario ends
// while the program still runs, its loop is stopped.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "flush.h"
#include "page_driver.h"
#include "shell/gtk/gtk_backend.h"

class E2eProgram : public PageDriver {
 public:
  using Scenario = std::function<void(E2eProgram&)>;

  E2eProgram();
  ~E2eProgram() override;

  int run(Scenario scenario, flush::Timings timings = {});
  void eval(const std::string& script) override;
  const std::filesystem::path& home() const { return home_; }
  // The program's backend, while `run` runs: other windows' pages, tasks for the GTK thread.
  shell::gtk::GtkBackend& backend() { return *backend_; }

 private:
  std::filesystem::path home_;
  std::shared_ptr<shell::gtk::GtkBackend> backend_;
};
