// Random interleavings of close requests, exit requests, holds, completions, dirty changes and
// the person's answers, each run checked from the trace: flushes never overlap, and once the
// page agrees the window does close (no decision is lost, nothing stays stuck "flushing").
// Meant to run under ThreadSanitizer as well (see README: the thread-sanitizer build).
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "flush.h"
#include "flush/flush_shell.h"

namespace {

using namespace std::chrono_literals;
using flush_test::FlushShell;
using flush_test::wait_until;

constexpr int kRuns = 1000;
constexpr int kActionsPerRun = 12;

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// Start and end lines of flushes, in the order they were written.
std::string check_flushes_alternate(const std::string& trace, int& started) {
  std::istringstream in(trace);
  bool open = false;
  for (std::string line; std::getline(in, line);) {
    bool start = starts_with(line, "[lifecycle] flush start ");
    bool end = starts_with(line, "[lifecycle] flush ack ") || starts_with(line, "[lifecycle] flush TIMEOUT ") ||
               starts_with(line, "[lifecycle] flush eval failed ");
    if (start && open) return "a flush started while another ran: " + line;
    if (end && !open) return "a flush ended that never started: " + line;
    if (start) ++started;
    if (start || end) open = start;
  }
  return open ? "a flush never ended" : "";
}

struct Page {
  std::mt19937 random;
  FlushShell& shell;
  bool agreeable = false;  // after the random phase: always complete with true

  void on_flush(std::uint32_t id) {
    if (agreeable) return flush::flush_complete(*shell.lifecycle.registry, id, true);
    switch (random() % 5) {
      case 0: return;  // silent, or no hook yet
      case 1: return flush::flush_complete(*shell.lifecycle.registry, id, true);
      case 2: return flush::flush_complete(*shell.lifecycle.registry, id, false);
      case 3: return flush::flush_hold(*shell.lifecycle.registry, id);
      default: flush::set_dirty(*shell.lifecycle.dirty, random() % 2 == 0);
    }
  }
};

void random_action(std::mt19937& random, FlushShell& s) {
  auto ids = s.asked_ids();
  std::uint32_t last = ids.empty() ? 0 : ids.back();
  switch (random() % 7) {
    case 0: return s.backend->press_close("main");
    case 1: return s.backend->signal_exit();
    case 2: return s.backend->press_close("docs");
    case 3: return s.hold(last);
    case 4: return s.complete(last, random() % 3 == 0 ? std::nullopt : std::optional<bool>(random() % 2 == 0));
    case 5: return flush::set_dirty(*s.lifecycle.dirty, random() % 2 == 0);
    default: std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
  }
}

// Lets every flush end: the project clean, every id the page saw completed.
void settle(FlushShell& s) {
  flush::set_dirty(*s.lifecycle.dirty, false);
  for (int round = 0; round < 200 && (s.flushing() || round == 0); ++round) {
    for (auto id : s.asked_ids()) s.complete(id, true);
    std::this_thread::sleep_for(1ms);
  }
}

TEST(FlushInterleavings, NeverTwoFlushesNeverALostDecision) {
  ::setenv("KAVRA_LIFECYCLE_TRACE", "", 1);
  int flushes = 0;
  for (int run = 0; run < kRuns; ++run) {
    testing::internal::CaptureStderr();
    std::string problem;
    {
      std::mt19937 random(run);
      FlushShell s(flush::Timings{1ms, 2ms});
      Page page{std::mt19937(run + 7919), s};
      s.page = [&page](std::uint32_t id) { page.on_flush(id); };
      for (int i = 0; i < 64; ++i) s.backend->message_answers.push_back(random() % 2 == 0);
      s.start();
      ASSERT_TRUE(s.open_docs());
      for (int i = 0; i < kActionsPerRun; ++i) random_action(random, s);
      s.app->post([&page] { page.agreeable = true; });
      settle(s);
      if (!wait_until([&] { return !s.flushing(); }, 5s)) problem = "still flushing after the page agreed";
      if (problem.empty() && !s.ended && s.has_main()) {
        s.backend->press_close("main");
        if (!wait_until([&] { return !s.has_main() || s.ended.load(); }, 5s))
          problem = "the main window stayed after the page agreed to close";
      }
    }
    std::string trace = testing::internal::GetCapturedStderr();
    if (problem.empty()) problem = check_flushes_alternate(trace, flushes);
    ASSERT_TRUE(problem.empty()) << "run " << run << ": " << problem << "\n" << trace;
  }
  std::printf("%d runs, %d flushes\n", kRuns, flushes);
}

}  // namespace
