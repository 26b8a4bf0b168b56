// The shell log, the report channel and the recording of fatal errors.
//
// Each case runs in a process of its own (ctest), so the process-wide log, switch and client
// start empty.
#include <gtest/gtest.h>

#include "loopback_receiver.h"
#include "platform/worker_pool.h"
#include "telemetry.h"

namespace {

using namespace std::chrono;

std::vector<telemetry::ShellLogEntry> log_entries() { return telemetry::SHELL_LOG.snapshot(); }

TEST(ShellLog, FreshLogIsAnEmptyList) { EXPECT_EQ(telemetry::get_shell_log().dump(), "[]"); }

TEST(ShellLog, TwoHundredAndOneReportsLeaveTheLatestTwoHundred) {
  testing::internal::CaptureStderr();
  for (int i = 1; i <= 201; ++i) telemetry::report_error("report " + std::to_string(i));
  testing::internal::GetCapturedStderr();
  auto entries = log_entries();
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries.front().message, "report 2");
  EXPECT_EQ(entries.back().message, "report 201");
}

TEST(ShellLog, EntriesAreJsonWithTheirKeysInOrder) {
  telemetry::ShellLogEntry entry{1700000000123, "error", "a \"b\""};
  EXPECT_EQ(nlohmann::ordered_json(entry).dump(), R"({"timeMs":1700000000123,"level":"error","message":"a \"b\""})");
}

TEST(ShellLog, TimeIsWholeMillisecondsSince1970) {
  using Clock = system_clock;
  struct Case {
    Clock::time_point at;
    std::uint64_t ms;
  } cases[] = {
      {Clock::time_point{}, 0},
      {Clock::time_point{} + seconds(1700000000) + nanoseconds(123999999), 1700000000123},
      {Clock::time_point{} - nanoseconds(1), 0},
      {Clock::time_point{} - seconds(100000), 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(telemetry::time_ms(c.at), c.ms) << c.at.time_since_epoch().count();
}

// A message that is not UTF-8 is kept lossily, so the log always serialises.
TEST(ShellLog, MessagesAreKeptAsValidUtf8) {
  telemetry::push_shell_log(telemetry::ShellLogLevel::Error, "bad \xff byte \xe2\x82");
  EXPECT_EQ(log_entries().back().message, "bad \xEF\xBF\xBD byte \xEF\xBF\xBD");
  EXPECT_NO_THROW(telemetry::get_shell_log().dump());
}

// With the client running and the switch off, a report still prints and enters the log, but
// nothing reaches the service.
TEST(ReportError, WhileSwitchedOffPrintsAndLogsButSendsNothing) {
  unsetenv("KAVRA_TELEMETRY_OFF");
  testing_support::LoopbackReceiver receiver;
  telemetry::CRASH_REPORTS = true;
  telemetry::init_crash_reports(telemetry::TelemetryConfig::current(),
                                {.endpoint = receiver.url("/api/4508211/envelope/")});
  auto client = telemetry::crash_report_client();
  ASSERT_TRUE(client);
  telemetry::CRASH_REPORTS = false;

  testing::internal::CaptureStderr();
  telemetry::report_error("menu: it failed");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[kavra] menu: it failed\n");
  ASSERT_EQ(log_entries().size(), 1u);
  EXPECT_EQ(log_entries()[0].level, "error");
  EXPECT_EQ(log_entries()[0].message, "menu: it failed");
  EXPECT_TRUE(client->flush(seconds(10)));
  EXPECT_TRUE(receiver.requests().empty());
  EXPECT_EQ(client->stats().filtered, 1u);
}

TEST(ReportError, WithoutAClientPrintsAndLogs) {
  testing::internal::CaptureStderr();
  telemetry::report_error("accounts: no data folder");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[kavra] accounts: no data folder\n");
  EXPECT_EQ(log_entries().back().message, "accounts: no data folder");
}

// An exception escaping a worker task: the caller gets an error instead of hanging, the log
// gets a "panic" entry, the program goes on.
TEST(PanicHook, AFailedWorkerTaskIsLoggedAndItsCallRejected) {
  std::vector<std::string> seen_by_previous;
  auto previous = std::make_shared<const platform::PanicHook>(
      [&](const platform::PanicInfo& info) { seen_by_previous.push_back(info.message); });
  platform::set_panic_hook(telemetry::panic_hook(previous));

  platform::WorkerPool pool;
  auto [reply, answer] = platform::oneshot<std::string>();
  auto sender = std::make_shared<platform::OneShotSender<std::string>>(std::move(reply));
  pool.spawn([] { throw std::runtime_error("index out of range"); },
             [sender](std::string why) { sender->send("compile_material: " + why); });

  EXPECT_EQ(answer.recv(), "compile_material: index out of range");
  auto entries = log_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, "panic");
  EXPECT_TRUE(entries[0].message.starts_with("panicked at ")) << entries[0].message;
  EXPECT_TRUE(entries[0].message.ends_with(":\nindex out of range")) << entries[0].message;
  EXPECT_EQ(seen_by_previous, std::vector<std::string>{"index out of range"});
}

// An explicit fatal call and a failed invariant: the entry is in the log before the hook
// installed earlier runs (which here prints the log's last entry), then the process ends.
TEST(PanicHookDeathTest, FatalErrorsAreLoggedBeforeThePreviousHookRuns) {
  auto install = [] {
    platform::set_panic_hook(telemetry::panic_hook(std::make_shared<const platform::PanicHook>(
        [](const platform::PanicInfo&) {
          auto last = telemetry::SHELL_LOG.snapshot().back();
          std::fprintf(stderr, "LAST %s|%s\n", last.level.c_str(), last.message.c_str());
        })));
  };
  EXPECT_DEATH(
      {
        install();
        platform::fatal("explicit stop");
      },
      "LAST panic\\|panicked at [^\n]*shell_log_test.cpp:[0-9]+:[0-9]+:\nexplicit stop");
  EXPECT_DEATH(
      {
        install();
        KAVRA_CHECK(1 + 1 == 3, "arithmetic broke");
      },
      "LAST panic\\|panicked at [^\n]*:\narithmetic broke");
}

}  // namespace
