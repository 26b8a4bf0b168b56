// Drives a page that carries the stand-in's test surface (`window.__test`, dist/stand-in.js)
// from a test's driver thread: scripts go in by evaluation, values come back through the
// command "e2e_report", which the harness hands to `take_report`.
//
//   driver.wait_page_ready();
//   EXPECT_EQ(driver.page("document.title"), "Kavra Editor");
//   Json record = driver.invoke("'get_app_version'");   // {cmd, state, value | bytes | error}
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/ipc.h"

class PageDriver {
 public:
  static constexpr std::chrono::seconds kWait{30};
  virtual ~PageDriver() = default;

  // Evaluates a script in the window "main" (fire and forget).
  virtual void eval(const std::string& script) = 0;

  // The value of a script expression in the page; none when the page does not answer in time.
  std::optional<shell::Json> page_value(const std::string& expression,
                                        std::chrono::milliseconds wait = std::chrono::seconds(5));
  shell::Json page(const std::string& expression);  // fails the test when there is no answer
  // Polls `expression` until it is truthy; false after `wait`.
  bool page_until(const std::string& expression, std::chrono::seconds wait = kWait);
  void wait_page_ready();
  // Runs `__test.invoke(<arguments>)` in the page and waits for its record; `arguments` is
  // script text ("'echo', {a: 1}").
  shell::Json invoke(const std::string& arguments);

  // The value of the first report with this tag ({tag, value} sent by any page).
  std::optional<shell::Json> wait_report(const std::string& tag, std::chrono::milliseconds wait);

  // For the harness: answers the call when it is an "e2e_report"; false for any other.
  bool take_report(shell::Invoke& call);

  static bool wait_for(const std::function<bool()>& condition, std::chrono::seconds wait = kWait);

 private:
  std::mutex mutex_;
  std::condition_variable reported_;
  std::vector<shell::Json> reports_;
  int next_tag_ = 0;
};
