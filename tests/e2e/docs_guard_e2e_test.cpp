// The documentation window's navigation guard against the real web view: for addresses that
// a lenient reader and the engine read differently (a backslash before "@", user info, tabs and
// line breaks, percent-encoded and international host names, IPv4 in other writings), the
// guard decides on the host the engine will load, and decides the same when it reads the
// address as the page wrote it.
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>

#include "docs_window.h"
#include "e2e_app.h"
#include "loopback_http.h"
#include "fixtures/recording_opener.h"

using shell::Json;

namespace {

// What the guard was asked and what it answered, from the web view's side.
struct GuardLog {
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> decisions;

  std::vector<std::pair<std::string, bool>> seen() {
    std::lock_guard lock(mutex);
    return decisions;
  }
};

struct Case {
  std::string address;  // "{port}" stands for the loopback site's port
  bool loads_the_site;
};

std::string filled(std::string address, const std::string& port) {
  for (auto at = address.find("{port}"); at != std::string::npos; at = address.find("{port}"))
    address.replace(at, 6, port);
  return address;
}

}  // namespace

TEST(DocsGuardE2e, TheGuardDecidesOnTheHostTheEngineLoads) {
  RecordingOpener opener;
  const Case cases[] = {
      {"http://evil.invalid\\@127.0.0.1:{port}/", false},
      {"http://127.0.0.1:{port}\\@evil.invalid/", true},
      {"http://127.0.0.1:{port}@evil.invalid/", false},
      {"http://evil.invalid@127.0.0.1:{port}/", true},
      {"http://evil.invalid:1@localhost:{port}/", true},
      {"http://local\thost:{port}/", true},
      {"ht\ntp://127.0.0.1:{port}/", true},
      {"http://127.0.0.1\r\n.evil.invalid/", false},
      {"http://%6C%6Fcalhost:{port}/", true},
      {"http://%65vil.invalid/", false},
      {"http://\uFF4C\uFF4F\uFF43\uFF41\uFF4C\uFF48\uFF4F\uFF53\uFF54:{port}/", true},  // full-width letters
      {"http://\u24D4\u24E5\u24D8\u24DB.invalid/", false},                               // circled letters
      {"http://0x7f.1:{port}/", true},
      {"http://127.0.0.1.evil.invalid/", false},
  };
  E2eApp app;
  app.run([&](E2eApp& a) {
    a.wait_page_ready();
    int n = 0;
    for (const Case& c : cases) {
      // (A fetch from an address with user info must name the origin: it may carry none.)
      LoopbackHttp site(
          "<!doctype html><script>fetch(location.origin + '/result', {method: 'POST', body: location.href})</script>");
      std::string port = site.url().substr(std::string("http://127.0.0.1:").size());
      port.pop_back();
      std::string address = filled(c.address, port);
      auto log = std::make_shared<GuardLog>();
      shell::WindowConfig docs;
      docs.label = "docs-" + std::to_string(++n);
      docs.url = "docs/index.html";
      docs.title = "E2E Guard";
      docs.on_navigation = [log](const std::string& url) {
        bool allowed = docs_window::allow_navigation(url);
        std::lock_guard lock(log->mutex);
        log->decisions.emplace_back(url, allowed);
        return allowed;
      };
      ASSERT_TRUE(a.app().create_window(docs));
      ASSERT_TRUE(a.wait_for([&] { return log->seen().size() == 1; })) << address;
      auto window = a.app().get_window(docs.label);
      ASSERT_TRUE(window);
      // The page may still be loading: ask until the navigation reaches the guard.
      ASSERT_TRUE(a.wait_for([&] {
        (void)window->eval("location.href = " + Json(address).dump());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return log->seen().size() >= 2;
      })) << address;
      auto [engine_address, allowed] = log->seen()[1];
      EXPECT_EQ(allowed, c.loads_the_site) << address << " reached the guard as " << engine_address;
      EXPECT_EQ(docs_window::allow_navigation(address), allowed)
          << address << ": read as written it is decided otherwise than as " << engine_address;
      if (c.loads_the_site) {
        EXPECT_FALSE(site.wait_result(20).empty()) << address << " did not load the site";
      } else {
        EXPECT_TRUE(a.wait_for([&] { return opener.opened().find(engine_address + "\n") != std::string::npos; }))
            << engine_address << " was not handed to the opener";
      }
      ASSERT_TRUE(window->destroy());
    }
  });
}
