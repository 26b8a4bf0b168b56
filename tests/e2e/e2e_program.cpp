#include "e2e_program.h"

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "lib.h"

E2eProgram::E2eProgram()
    : home_(std::filesystem::temp_directory_path() / ("kavra-e2e-program-" + std::to_string(getpid()))) {
  std::filesystem::create_directories(home_);
  setenv("HOME", home_.c_str(), 1);
  setenv("KAVRA_TELEMETRY_OFF", "1", 1);
  unsetenv("KAVRA_PLATFORM_URL");  // a bare binary without it: accounts off, no credential store
}

E2eProgram::~E2eProgram() {
  std::error_code ignored;
  std::filesystem::remove_all(home_, ignored);
}

int E2eProgram::run(Scenario scenario, flush::Timings timings) {
  shell::gtk::GtkBackendOptions options;
  options.intercept = [this](shell::Invoke& call) { return take_report(call); };
  backend_ = std::make_shared<shell::gtk::GtkBackend>(std::move(options));
  std::thread driver([&] {
    scenario(*this);
    auto backend = backend_;
    backend->post([backend] { backend->quit_loop(); });  // dropped when the program already ended
  });
  int code = kavra_editor_desktop_lib::run_with(backend_, home_ / "kavra-editor", timings);
  driver.join();
  return code;
}

void E2eProgram::eval(const std::string& script) { (void)backend_->eval("main", script); }
