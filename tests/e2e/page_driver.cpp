/*
 * Gets values out of the page by tagging each query with a unique tag. The script it evaluates
 * calls `window.__test.report(tag, value)`, which reaches `take_report` as "e2e_report"; that call
 * stores the report in `reports_` and wakes `wait_report`. `page`, `page_until` and `invoke` are
 * built on `page_value`, and `wait_for` polls any condition.
 */
#include "page_driver.h"

#include <gtest/gtest.h>

#include <thread>

using shell::Json;

std::optional<Json> PageDriver::page_value(const std::string& expression, std::chrono::milliseconds wait) {
  std::string tag;
  {
    std::lock_guard lock(mutex_);
    // The tags go t1, t2 and so on, so reports left from earlier queries never match a new wait.
    tag = "t" + std::to_string(++next_tag_);
  }
  // If `window.__test` is absent, nothing is reported and the wait runs out to none.
  eval("window.__test && window.__test.report(" + Json(tag).dump() + ", (function(){ return (" + expression +
       "); })())");
  return wait_report(tag, wait);
}

std::optional<Json> PageDriver::wait_report(const std::string& tag, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  std::optional<Json> found;
  reported_.wait_for(lock, wait, [&] {
    // Stored reports are never removed, so each wakeup rescans all of them; a report whose value
    // is null still counts as an answer.
    for (const auto& r : reports_)
      if (r.value("tag", "") == tag) found = r.value("value", Json());
    return found.has_value();
  });
  return found;
}

Json PageDriver::page(const std::string& expression) {
  auto value = page_value(expression);
  EXPECT_TRUE(value) << "the page did not answer: " << expression;
  return value.value_or(Json());
}

bool PageDriver::page_until(const std::string& expression, std::chrono::seconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    // `!!` turns the value into a boolean so it can be compared with true; each try waits at most
    // 1 s.
    auto value = page_value("!!(" + expression + ")", std::chrono::milliseconds(1000));
    if (value && *value == true) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void PageDriver::wait_page_ready() {
  ASSERT_TRUE(page_until("window.__test && document.readyState === 'complete'")) << "the page never loaded";
}

Json PageDriver::invoke(const std::string& arguments) {
  Json id = page("window.__test.invoke(" + arguments + ")");
  std::string record = "window.__test.results[" + id.dump() + "]";
  // The id returned by `__test.invoke` indexes `results`, and its record leaves "pending" once the
  // command has answered.
  EXPECT_TRUE(page_until(record + ".state !== 'pending'")) << "no answer to " << arguments;
  return page(record);
}

bool PageDriver::take_report(shell::Invoke& call) {
  if (call.command != "e2e_report") return false;
  if (const Json* args = call.body.json()) {
    std::lock_guard lock(mutex_);
    reports_.push_back(*args);
    reported_.notify_all();
  }
  // Resolves even when the body holds no JSON, so the page's call does not hang.
  call.responder.resolve(nullptr);
  return true;
}

bool PageDriver::wait_for(const std::function<bool()>& condition, std::chrono::seconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts.
  return condition();
}
