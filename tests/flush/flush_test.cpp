// The save-before-close protocol on the in-process shell, with the waits shortened: who waits
// how long, when the person is asked, and which requests are ignored while a flush runs.
#include "flush.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "flush/flush_shell.h"

namespace {

using namespace std::chrono_literals;
using flush_test::FlushShell;
using flush_test::wait_until;

// A 40 ms first wait followed by an 80 ms extension: a dirty page that stays silent is asked only
// after both have passed (about 120 ms), so each test here stays short.
constexpr flush::Timings kShort{40ms, 80ms};

// This is the exact dialog text the dirty-page tests compare against. The title and button labels
// are checked separately.
const std::string kQuestion = "Kavra Editor is not responding, and the open project has unsaved changes.";

// Splits on '\n' with getline. A last line without a newline is still kept, and empty text gives
// no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether `wanted` appear in `lines` in this order (other lines may come between).
bool in_order(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
  // Each search starts one past the previous match, so every wanted line needs its own later line.
  // For example, lines {a, b, a} hold {a, a} in order, but lines {a, b} do not hold {b, b}.
  auto at = lines.begin();
  for (const auto& w : wanted) {
    at = std::find(at, lines.end(), w);
    if (at == lines.end()) return false;
    ++at;
  }
  return true;
}

class Flush : public ::testing::Test {
 protected:
  // The FlushTrace test shows that tracing depends only on the variable being present. Setting it
  // here makes every fixture test write the "[lifecycle]" lines that the assertions read.
  void SetUp() override { ::setenv("KAVRA_LIFECYCLE_TRACE", "", 1); }
};

// No `page` is set, so the hook call (id 0) is recorded but never answered. With the project
// clean, the first timeout lets the close go ahead without a question. With the main window gone,
// `run` returns 0.
TEST_F(Flush, CleanPageWithoutHookClosesAtTheWait) {
  // Capture starts before the block, and `lines_of` runs after it. The shell's destructor quits
  // and joins the loop thread, so every trace line that thread writes is already in the captured
  // text.
  testing::internal::CaptureStderr();
  {
    FlushShell s(kShort);
    s.start();
    s.backend->press_close("main");
    ASSERT_TRUE(wait_until([&] { return !s.has_main(); }));
    EXPECT_TRUE(s.backend->message_dialogs().empty());
    EXPECT_EQ(s.asked_ids(), std::vector<std::uint32_t>{0});
    ASSERT_TRUE(wait_until([&] { return s.ended.load(); }));
    EXPECT_EQ(s.code, 0);
  }
  auto lines = lines_of(testing::internal::GetCapturedStderr());
  EXPECT_TRUE(in_order(lines, {
                                  "[lifecycle] WindowEvent::CloseRequested label=main",
                                  "[lifecycle] flush start label=main id=0",
                                  "[lifecycle] flush TIMEOUT label=main id=0 (clean project or quit chosen)",
                                  "[lifecycle] RunEvent::ExitRequested code=None",
                                  "[lifecycle] ExitRequested after the decision, allow exit",
                              }))
      << testing::PrintToString(lines);
}

// The page reads the last script sent to the main window, which is the hook call. It then
// completes with true, so the close goes ahead and the test can end.
TEST_F(Flush, TheHookIsCalledWithTheIdInDecimal) {
  std::string script;
  FlushShell s(kShort);
  s.start();
  s.page = [&](std::uint32_t id) {
    script = s.backend->window("main")->scripts.back();
    flush::flush_complete(*s.lifecycle.registry, id, true);
  };
  s.backend->press_close("main");
  ASSERT_TRUE(wait_until([&] { return !s.has_main(); }));
  // The call is guarded by a typeof check, so a page without the hook evaluates to null. The id of
  // the first flush is 0.
  EXPECT_EQ(script, "(typeof window.__kavraFlush === 'function') ? window.__kavraFlush(0) : null");
}

// A dirty, silent page: no question before wait + extension; "Keep Waiting" asks again after
// another extension; "Quit Without Saving" closes.
TEST_F(Flush, DirtySilentPageIsAskedAfterTheExtensionAndKeepWaitingRepeats) {
  FlushShell s(flush::Timings{40ms, 300ms});
  s.start();
  flush::set_dirty(*s.lifecycle.dirty, true);
  // The backend hands these answers to the dialogs in turn. True picks "Keep Waiting", which asks
  // again after another extension. False picks "Quit Without Saving", which closes the window.
  // That gives exactly two dialogs.
  s.backend->message_answers = {true, false};
  s.backend->press_close("main");
  std::this_thread::sleep_for(40ms + 150ms);
  EXPECT_TRUE(s.backend->message_dialogs().empty()) << "asked before the extension ran out";
  ASSERT_TRUE(wait_until([&] { return !s.has_main(); }));
  auto shown = s.backend->message_dialogs();
  ASSERT_EQ(shown.size(), 2u);
  const auto& q = shown[0];
  EXPECT_EQ(q.title, "Kavra Editor");
  EXPECT_EQ(q.message, kQuestion);
  EXPECT_EQ(q.ok_label, "Keep Waiting");
  EXPECT_EQ(q.cancel_label, std::optional<std::string>("Quit Without Saving"));
  // The question is shown with no parent window.
  EXPECT_FALSE(q.parent.has_value());
}

// An answer given while the question is open counts once the person chooses to keep waiting.
TEST_F(Flush, AnswerGivenDuringTheQuestionIsTakenAfterKeepWaiting) {
  FlushShell s(kShort);
  s.start();
  flush::set_dirty(*s.lifecycle.dirty, true);
  s.backend->message_answers = {true};
  // The detached thread waits until the question is on screen, then posts `complete(id, false)`.
  // The scripted answer true (Keep Waiting) lets that refusal count, so the window stays and only
  // one dialog is shown.
  s.page = [&](std::uint32_t id) {
    std::thread([&s, id] {
      wait_until([&] { return !s.backend->message_dialogs().empty(); });
      s.complete(id, false);
    }).detach();
  };
  s.backend->press_close("main");
  ASSERT_TRUE(wait_until([&] { return !s.asked_ids().empty() && !s.flushing(); }));
  EXPECT_TRUE(s.has_main());
  EXPECT_EQ(s.backend->message_dialogs().size(), 1u);
}

TEST_F(Flush, CleanAgainBeforeTheFirstTimeOutProceedsWithoutTheExtension) {
  // The extension is 60 s, far beyond the 10 s limit of `wait_until`. The window can only close in
  // time if cleaning during the first 100 ms ends the flush at that wait, without the extension.
  FlushShell s(flush::Timings{100ms, 60s});
  s.start();
  flush::set_dirty(*s.lifecycle.dirty, true);
  s.page = [&](std::uint32_t) { flush::set_dirty(*s.lifecycle.dirty, false); };
  s.backend->press_close("main");
  ASSERT_TRUE(wait_until([&] { return !s.has_main(); }, 10s));
  EXPECT_TRUE(s.backend->message_dialogs().empty());
}

// A held id waits past every limit; close and exit requests meanwhile are ignored.
TEST_F(Flush, HeldFlushWaitsWithoutLimitAndIgnoresFurtherRequests) {
  testing::internal::CaptureStderr();
  {
    // The 200 ms sleep is ten times the whole 10 + 20 ms limit, yet the held flush keeps the
    // window. `drain` makes sure the second close and the exit signal have been handled before the
    // checks.
    FlushShell s(flush::Timings{10ms, 20ms});
    s.start();
    flush::set_dirty(*s.lifecycle.dirty, true);
    s.page = [&](std::uint32_t id) { flush::flush_hold(*s.lifecycle.registry, id); };
    s.backend->press_close("main");
    std::this_thread::sleep_for(200ms);
    s.backend->press_close("main");
    s.backend->signal_exit();
    s.backend->drain();
    EXPECT_TRUE(s.has_main());
    EXPECT_TRUE(s.backend->message_dialogs().empty());
    EXPECT_EQ(s.asked_ids(), std::vector<std::uint32_t>{0});
    // A completion given with no `proceed` value is expected to close the window, just like
    // `true`.
    s.complete(0, std::nullopt);  // missing `proceed` means true
    ASSERT_TRUE(wait_until([&] { return !s.has_main(); }));
  }
  auto lines = lines_of(testing::internal::GetCapturedStderr());
  // Each ignored request is checked on its own between the hold and the acknowledgement, because
  // the order of the two ignored lines relative to each other is not asserted.
  for (std::string ignored : {"[lifecycle] CloseRequested while flushing label=main, ignored",
                              "[lifecycle] ExitRequested while flushing, ignored"})
    EXPECT_TRUE(in_order(lines, {"[lifecycle] flush_hold id=0", ignored, "[lifecycle] flush ack label=main id=0 proceed=true"}))
        << testing::PrintToString(lines);
}

TEST_F(Flush, DeclinedCloseKeepsTheWindowAndTheNextCloseUsesTheNextId) {
  testing::internal::CaptureStderr();
  {
    FlushShell s(kShort);
    s.start();
    // The page declines id 0 and accepts every later id. The decline must leave `decided` false,
    // so the second close starts a new flush, with id 1.
    s.page = [&](std::uint32_t id) { flush::flush_complete(*s.lifecycle.registry, id, id != 0); };
    s.backend->press_close("main");
    ASSERT_TRUE(wait_until([&] { return !s.asked_ids().empty() && !s.flushing(); }));
    EXPECT_TRUE(s.has_main());
    EXPECT_FALSE(s.decided());
    s.backend->press_close("main");
    ASSERT_TRUE(wait_until([&] { return !s.has_main(); }));
    EXPECT_EQ(s.asked_ids(), (std::vector<std::uint32_t>{0, 1}));
  }
  auto lines = lines_of(testing::internal::GetCapturedStderr());
  EXPECT_TRUE(in_order(lines, {"[lifecycle] flush ack label=main id=0 proceed=false",
                               "[lifecycle] CloseRequested cancelled label=main",
                               "[lifecycle] flush ack label=main id=1 proceed=true"}))
      << testing::PrintToString(lines);
}

// Closing a window other than "main" must not call the hook or touch either flag.
TEST_F(Flush, DocsWindowClosesFreely) {
  FlushShell s(kShort);
  s.start();
  ASSERT_TRUE(s.open_docs());
  s.backend->press_close("docs");
  ASSERT_TRUE(wait_until([&] { return !s.backend->window("docs"); }));
  EXPECT_TRUE(s.asked_ids().empty());
  EXPECT_FALSE(s.flushing());
  EXPECT_FALSE(s.decided());
}

// The exit request first runs a flush on "main". After the acknowledgement the handler calls
// exit(0), which raises a second ExitRequested with code 0. That one is let through because a
// decision was already made.
TEST_F(Flush, ExitRequestAsksThePageThenExitsWithZero) {
  testing::internal::CaptureStderr();
  {
    FlushShell s(kShort);
    s.start();
    s.page = [&](std::uint32_t id) { flush::flush_complete(*s.lifecycle.registry, id, true); };
    s.backend->signal_exit();
    ASSERT_TRUE(wait_until([&] { return s.ended.load(); }));
    EXPECT_EQ(s.code, 0);
  }
  auto lines = lines_of(testing::internal::GetCapturedStderr());
  EXPECT_TRUE(in_order(lines, {"[lifecycle] RunEvent::ExitRequested code=None", "[lifecycle] flush start label=main id=0",
                               "[lifecycle] flush ack label=main id=0 proceed=true",
                               "[lifecycle] ExitRequested flush done, calling app.exit(0)",
                               "[lifecycle] RunEvent::ExitRequested code=Some(0)",
                               "[lifecycle] ExitRequested after the decision, allow exit"}))
      << testing::PrintToString(lines);
}

TEST_F(Flush, ExitRequestWithoutMainWindowPassesWithoutAsking) {
  FlushShell s(kShort);
  s.start();
  ASSERT_TRUE(s.open_docs());
  ASSERT_TRUE(s.backend->destroy_window("main").ok());
  s.backend->signal_exit();
  ASSERT_TRUE(wait_until([&] { return s.ended.load(); }));
  EXPECT_TRUE(s.asked_ids().empty());
}

// A Window handle for a label that does not exist makes evaluation fail. `run_flush` then returns
// true (proceed) and logs the error with the new id 0.
TEST_F(Flush, EvaluationThatCannotStartProceeds) {
  testing::internal::CaptureStderr();
  {
    FlushShell s(kShort);
    s.start();
    shell::Window gone(*s.app, "nowhere");
    EXPECT_TRUE(flush::run_flush(gone, *s.lifecycle.registry, *s.lifecycle.dirty, kShort));
  }
  auto out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[lifecycle] flush eval failed label=nowhere id=0 err=window not found: nowhere\n"),
            std::string::npos)
      << out;
}

// The registry is used alone, with no shell. Capture starts after the hold, so the only line
// captured is the one from `flush_complete`, which must still clear the hold.
TEST_F(Flush, CompleteWithoutPendingEntryUnholdsAndSaysSo) {
  flush::FlushRegistry registry;
  flush::flush_hold(registry, 7);
  EXPECT_TRUE(registry.is_held(7));
  testing::internal::CaptureStderr();
  flush::flush_complete(registry, 7, false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[lifecycle] flush_complete id=7 (no pending entry)\n");
  EXPECT_FALSE(registry.is_held(7));
}

// This is a plain TEST without the fixture's SetUp, so the variable is removed first to check the
// case where it is absent.
TEST(FlushTrace, PrintsOnlyWhileTheVariableIsPresent) {
  ::unsetenv("KAVRA_LIFECYCLE_TRACE");
  testing::internal::CaptureStderr();
  flush::trace_lifecycle("hidden");
  ::setenv("KAVRA_LIFECYCLE_TRACE", "", 1);
  flush::trace_lifecycle("shown");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[lifecycle] shown\n");
}

// A fresh registry hands out 0 and then 1, matching the ids the shell tests expect.
TEST(FlushRegistry, IdsCountFromZero) {
  flush::FlushRegistry registry;
  EXPECT_EQ(registry.create().id, 0u);
  EXPECT_EQ(registry.create().id, 1u);
}

}  // namespace
