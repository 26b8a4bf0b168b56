// The built program copied into a bundle ("Kavra Editor.app/Contents/MacOS/") and started as a
// person starts it, in a real window, with a session stored in the real credential store: on
// start it renews the session and reads the legal texts at the built-in address, by name on
// the default https port, verified against the system's certificate store. Crash reports are on,
// to the built-in DSN, so a failed step would be reported there.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "account/account_app.h"
#include "account/service.h"
#include "context/compiled.h"
#include "e2e/e2e_x11.h"
#include "e2e/program_process.h"
#include "fixtures/account_service.h"
#include "fixtures/update_feed.h"
#include "platform/crash_reports.h"
#include "platform/http.h"
#include "platform/temp_dir.h"
#include "production_shape/shape.h"
#include "production_shape/trickling_update.h"
#include "telemetry.h"

namespace {

namespace fs = std::filesystem;
using account_test::eventually;

// Signs an account up at the service's own control port, as an earlier run of the program would
// have; the refresh token it was granted.
std::string signed_up_token(const LoopbackAccountService& service) {
  auto client = platform::http::Client::create({.timeout = std::chrono::seconds(10), .user_agent = "test"});
  if (!client) return "";
  nlohmann::json body = {{"email", "bundle@example.com"}, {"password", "secret pass"}, {"terms_version", "2026-10"}};
  auto answer = client->send({"POST", service.http_base() + "/v1/auth/signup", {{"content-type", "application/json"}},
                              body.dump()});
  if (!answer || answer->status != 200) return "";
  return nlohmann::json::parse(answer->body).value("refresh_token", "");
}

// The program's own lines ("kavra-editor: ..." and "[kavra] ...") that tell of a failure.
std::vector<std::string> failures_in(const std::string& output) {
  std::vector<std::string> found;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    bool own = line.starts_with("kavra-editor: ") || line.starts_with("[kavra] ");
    if (own && (line.find("failed") != std::string::npos || line.find(": offline") != std::string::npos))
      found.push_back(line);
  }
  return found;
}

// The copy of the built program inside a bundle in `folder`.
fs::path bundled_program(const fs::path& folder) {
  fs::path exe = folder / "Kavra Editor.app" / "Contents" / "MacOS" / "kavra-editor-desktop";
  fs::create_directories(exe.parent_path());
  fs::copy_file(fs::path(KAVRA_BINARY_DIR) / "kavra-editor-desktop", exe);
  return exe;
}

TEST(ProgramInItsBundleE2e, RenewsTheStoredSessionAndReadsTheLegalTextsAtTheBuiltInAddress) {
  ASSERT_TRUE(shape::inside()) << shape::kOutside;
  const std::string base{account::production_base()};
  LoopbackAccountService service(shape::listen(shape::port_of(base)));
  ::unsetenv("KAVRA_TELEMETRY_OFF");
  auto dsn = platform::parse_dsn(telemetry::TelemetryConfig::current().dsn);
  ASSERT_TRUE(dsn.ok()) << dsn.error().message;
  const std::string envelopes = dsn->path_prefix + "/api/" + dsn->project_id + "/envelope/";
  service.fault({{"path", envelopes}, {"mode", "answer"}, {"status", 200}, {"body", "{}"}, {"times", 100}});

  std::string token = signed_up_token(service);
  ASSERT_FALSE(token.empty()) << "the loopback service granted no token";
  const std::string identity = context::compiled_config().identifier;
  auto stored = account::store::SecretStore{.service = identity}.save_refresh_token(token);
  ASSERT_TRUE(stored.ok()) << stored.error().message;

  auto home = platform::TempDir::create("kavra-shape-e2e-").value();
  fs::path exe = bundled_program(home.path() / "Applications");
  auto requests_to = [&](const std::string& method, const std::string& path) {
    std::vector<nlohmann::json> found;
    for (const auto& r : service.requests())
      if (r["method"] == method && r["path"] == path) found.push_back(r);
    return found;
  };
  {
    ProgramProcess program(home.path(), {.command = {exe.string()}, .environment = {"KAVRA_TELEMETRY_OFF"}, .own_group = true});
    ASSERT_TRUE(program.started());
    auto window = e2e::find_window("Kavra Editor");
    ASSERT_TRUE(window) << "the program showed no window\n" << program.output();
    for (const auto& [method, path] : {std::pair{"POST", "/v1/auth/token"}, std::pair{"GET", "/v1/legal"}}) {
      ASSERT_TRUE(eventually([&] { return !requests_to(method, path).empty(); }))
          << method << " " << path << " never arrived\n" << program.output();
      shape::expect_sent_as_browser(requests_to(method, path)[0], shape::host_of(base));
    }
    e2e::send_close_request(*window);
    EXPECT_EQ(program.wait_exit(std::chrono::seconds(30)), 0) << program.output();
    EXPECT_EQ(failures_in(program.output()), std::vector<std::string>{}) << program.output();
  }
  EXPECT_TRUE(requests_to("POST", envelopes).empty()) << "the program reported a failure";
}

// What the sanitizers write when they find a fault, in a build that has them.
bool sanitizer_report_in(const std::string& output) {
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer"})
    if (output.find(mark) != std::string::npos) return true;
  return false;
}

// Quitting while an update downloads, by the menu's Quit and by Ctrl+C in the terminal (the page
// answers that it may close): the person checks and installs from the page, the archive trickles
// in without a size and every piece is a progress event to the page. The program ends at once
// with code 0, without a crash or a report of the sanitizers (freed memory is filled with a
// pattern, so a use after free shows in a build without them too), and leaves no staging folder.
TEST(ProgramInItsBundleE2e, QuitWhileAnUpdateDownloadsEndsCleanly) {
  ASSERT_TRUE(shape::inside()) << shape::kOutside;
  const std::string base{account::production_base()};
  UpdateFeed feed(shape::listen(shape::port_of(base)));
  trickling_update::offer(feed, base);
  // Each is tried again while the program shows no sign of it: under the sanitizers the program
  // is slow enough for a key to arrive before the page or the menu takes it.
  auto within = [](std::chrono::seconds wait, const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  };
  struct Case {
    std::string how;
    std::function<void(ProgramProcess&, unsigned long window)> quit;
  } cases[] = {{"menu quit",
                [](ProgramProcess& program, unsigned long window) {
                  for (int attempt = 0; attempt < 3; ++attempt) {
                    e2e::focus(window);
                    e2e::xdotool("key ctrl+q");
                    if (program.wait_ended(std::chrono::seconds(10))) return;
                  }
                }},
               {"Ctrl+C", [](ProgramProcess& program, unsigned long) { program.signal_group(SIGINT); }}};
  for (const auto& c : cases) {
    auto home = platform::TempDir::create("kavra-shape-e2e-quit-").value();
    const fs::path applications = home.path() / "Applications";
    fs::path exe = bundled_program(applications);
    const std::uint64_t before = trickling_update::sent(feed);
    const std::size_t checks_before = trickling_update::checks(feed, base);
    ProgramProcess program(home.path(), {.command = {exe.string()},
                                         .environment = {"MALLOC_PERTURB_=165"},
                                         .own_group = true});
    ASSERT_TRUE(program.started()) << c.how;
    auto window = e2e::find_window("Kavra Editor");
    ASSERT_TRUE(window) << c.how << ": the program showed no window\n" << program.output();
    ASSERT_TRUE(e2e::wait_page_painted(*window)) << c.how << ": the page never painted its header";
    // The page's "Check and install": after its heading, Open…, Save As…, the "unsaved changes"
    // box, the text field and the flush mode.
    bool checked = false;
    for (int attempt = 0; attempt < 5 && !checked; ++attempt) {
      e2e::focus(*window);
      e2e::xdotool("mousemove --window " + std::to_string(*window) + " 300 50 click 1");
      e2e::xdotool("key --delay 50 Tab Tab Tab Tab Tab Tab space");
      checked = within(std::chrono::seconds(5), [&] { return trickling_update::checks(feed, base) > checks_before; });
    }
    ASSERT_TRUE(checked) << c.how << ": the page never checked\n" << program.output();
    ASSERT_TRUE(within(std::chrono::seconds(30), [&] { return trickling_update::sent(feed) >= before + 20000; }))
        << c.how << ": the download never got under way\n" << program.output();
    c.quit(program, *window);
    EXPECT_EQ(program.wait_exit(std::chrono::seconds(30)), 0) << c.how << "\n" << program.output();
    EXPECT_FALSE(sanitizer_report_in(program.output())) << c.how << "\n" << program.output();
    EXPECT_EQ(trickling_update::staging_folders(applications), std::vector<fs::path>{}) << c.how;
  }
}

}  // namespace
