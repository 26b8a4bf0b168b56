// The crash-report configuration and switch, the client's start, "preferences.json" and bug
// reports. Envelopes go to a receiver on loopback. Each case runs in a process of its own
// (ctest), so the switch and the client slot start empty.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <variant>
#include <sstream>
#include <thread>

#include "context/compiled.h"
#include "loopback_receiver.h"
#include "platform/temp_dir.h"
#include "telemetry.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::LoopbackReceiver;

constexpr const char* kBuiltInKey = "5f0c3a9e1b7d4c2a8e6f9b0d1c3e5a7f";

// Aborts through value() if the folder cannot be made; the prefix keeps the test folders
// recognisable, and the returned TempDir owns the folder for the case's lifetime.
platform::TempDir temp_dir() { return std::move(platform::TempDir::create("kavra-telemetry-test-").value()); }

// Reads the whole file as raw bytes, so the exact text written, including a missing trailing
// newline or UTF-8 such as "✓", can be compared byte for byte.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Points the client at the loopback receiver instead of the built-in DSN's host; the envelope path
// carries the same project number as the built-in DSN.
telemetry::CrashClientSettings to(const LoopbackReceiver& receiver) {
  return {.endpoint = receiver.url("/api/4508211/envelope/")};
}

json event_of(const testing_support::HttpRequest& request) {
  // An envelope body is a header line, an item header line, then the event JSON: for "H\nI\nP" the
  // first newline is at 1, the search from 2 finds the second at 3, so the payload starts at 4.
  auto payload_at = request.body.find('\n', request.body.find('\n') + 1) + 1;
  return json::parse(request.body.substr(payload_at));
}

// report_error also prints to stderr; capturing it keeps the test log quiet, and the printed text
// is returned in case a case wants it.
std::string quiet_report(const std::string& message) {
  testing::internal::CaptureStderr();
  telemetry::report_error(message);
  return testing::internal::GetCapturedStderr();
}

class CrashReports : public testing::Test {
 protected:
  // Clearing the variable before and after each case makes "unset" the starting state whatever the
  // shell or an earlier case set.
  void SetUp() override { unsetenv("KAVRA_TELEMETRY_OFF"); }
  void TearDown() override { unsetenv("KAVRA_TELEMETRY_OFF"); }
};

TEST_F(CrashReports, ConfigFollowsTheEnvironmentAndTheSwitch) {
  struct Case {
    const char* off;  // nullptr: unset
    bool crash_reports;
    bool enabled;
  } cases[] = {{nullptr, true, true}, {nullptr, false, true}, {"", true, false}, {"1", true, false}, {"0", false, false}};
  for (const auto& c : cases) {
    std::string name = c.off ? "\"" + std::string(c.off) + "\"" : "unset";
    if (c.off) setenv("KAVRA_TELEMETRY_OFF", c.off, 1);
    else unsetenv("KAVRA_TELEMETRY_OFF");
    telemetry::CRASH_REPORTS = c.crash_reports;
    auto config = telemetry::TelemetryConfig::current();
    EXPECT_EQ(config.enabled, c.enabled) << name;
    EXPECT_EQ(config.crashReports, c.crash_reports) << name;
    // automatic needs both telemetry on and the switch on; the first two rows show the switch
    // alone decides it when the variable is unset.
    EXPECT_EQ(config.automatic, c.enabled && c.crash_reports) << name;
    // 95 is the length of the built-in DSN spelled out in the next case; a disabled config carries
    // an empty DSN.
    EXPECT_EQ(config.dsn.size(), c.enabled ? 95u : 0u) << name;
  }
}

TEST_F(CrashReports, ConfigJsonHasItsKeysInOrderAndSortedTags) {
  telemetry::CRASH_REPORTS = true;
  // The commit comes from the build, so it is spliced into the expected text rather than written
  // out.
  std::string commit = context::build_commit();
  // dump() keeps insertion order, so this pins the key order (enabled, crashReports, automatic,
  // dsn, release, environment, tags) and the tags' alphabetical order.
  EXPECT_EQ(telemetry::get_telemetry_config().dump(),
            R"({"enabled":true,"crashReports":true,"automatic":true,"dsn":"https://)" + std::string(kBuiltInKey) +
                R"(@o4508211470000000.ingest.crash-reports.invalid/4508211","release":"kavra-editor@0.13.0",)"
                R"("environment":"production","tags":{"arch":"aarch64","commit":")" +
                commit + R"(","format":"0.72.0","os":"macos"}})");
}

TEST_F(CrashReports, DisabledTelemetryNeverStartsAClient) {
  // With telemetry off, set_crash_reports still saves the choice and answers with the config; only
  // the client is withheld.
  setenv("KAVRA_TELEMETRY_OFF", "", 1);
  platform::TempDir dir = temp_dir();
  auto answer = telemetry::set_crash_reports(true, dir.path());
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["enabled"], false);
  EXPECT_EQ((*answer)["crashReports"], true);
  EXPECT_EQ((*answer)["dsn"], "");
  EXPECT_FALSE(telemetry::crash_report_client());
  EXPECT_EQ(read_file(dir.path() / "preferences.json"), "{\n  \"crash_reports\": true\n}");
}

// A run that began with the switch off: turning it on starts the one client, with its tags;
// events captured while the switch is off again are dropped by the same client.
TEST_F(CrashReports, SwitchingOffAndOnKeepsOneClientAndDropsWhileOff) {
  LoopbackReceiver receiver;
  platform::TempDir dir = temp_dir();
  // The helper checks that each call answers with the new switch, leaves exactly the serialised
  // preferences on disk and removes its temporary file; ASSERT_TRUE inside the lambda only leaves
  // the lambda.
  auto set = [&](bool on) {
    auto answer = telemetry::set_crash_reports(on, dir.path(), to(receiver));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ((*answer)["crashReports"], on);
    EXPECT_EQ(read_file(dir.path() / "preferences.json"), telemetry::write_preferences({on}));
    EXPECT_FALSE(fs::exists(dir.path() / "preferences.json.tmp"));
  };

  set(false);
  EXPECT_FALSE(telemetry::crash_report_client());
  // No client exists yet, so this report goes nowhere and is not counted in any client's stats.
  quiet_report("before any client");

  set(true);
  auto client = telemetry::crash_report_client();
  ASSERT_TRUE(client);
  // The client's tags are the config's four plus "layer": "shell".
  platform::CrashTags tags{{"arch", "aarch64"}, {"commit", context::build_commit()}, {"format", "0.72.0"},
                           {"os", "macos"},     {"layer", "shell"}};
  EXPECT_EQ(client->tags(), tags);
  quiet_report("first on");
  set(false);
  // This event reaches the client while the switch is off and is dropped there; that drop is the
  // single "filtered" counted below.
  quiet_report("while off");
  set(true);
  quiet_report("on again");
  // Turning the switch on again reuses the client created on the first switch-on instead of
  // starting a second one.
  EXPECT_EQ(telemetry::crash_report_client(), client);

  // Flushing waits for both queued events to be delivered before the receiver's list is read.
  ASSERT_TRUE(client->flush(std::chrono::seconds(10)));
  auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(event_of(requests[0])["message"]["formatted"], "first on");
  EXPECT_EQ(event_of(requests[1])["message"]["formatted"], "on again");
  for (const auto& request : requests) {
    json event = event_of(request);
    // The key travels in the auth header, not in the endpoint, which points at loopback.
    EXPECT_NE(request.headers.at("x-sentry-auth").find("sentry_key=" + std::string(kBuiltInKey)), std::string::npos);
    EXPECT_EQ(event["level"], "error");
    EXPECT_EQ(event["release"], "kavra-editor@0.13.0");
    EXPECT_EQ(event["environment"], "production");
    EXPECT_EQ(event["tags"]["layer"], "shell");
    EXPECT_EQ(event["tags"]["commit"], context::build_commit());
    EXPECT_FALSE(event.contains("server_name"));
  }
  EXPECT_EQ(client->stats().filtered, 1u);
}

// The client's own hook comes first: a fatal error becomes a fatal event, then the shell log
// entry, then the hook installed before.
TEST_F(CrashReports, AFatalErrorIsSentAndLogged) {
  LoopbackReceiver receiver;
  bool previous_ran = false;
  // The previous hook is wrapped by the client's hook, so the chain runs client event, shell log
  // entry, then this lambda.
  platform::set_panic_hook(telemetry::panic_hook(
      std::make_shared<const platform::PanicHook>([&](const platform::PanicInfo&) { previous_ran = true; })));
  telemetry::CRASH_REPORTS = true;
  telemetry::init_crash_reports(telemetry::TelemetryConfig::current(), to(receiver));

  platform::report_panic("worker failed");
  EXPECT_TRUE(previous_ran);
  auto log = telemetry::SHELL_LOG.snapshot();
  // Exactly one log entry shows the hook logged the panic once.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].level, "panic");
  auto requests = receiver.requests();  // the hook waited for the event to be handed over
  ASSERT_EQ(requests.size(), 1u);
  json event = event_of(requests[0]);
  EXPECT_EQ(event["level"], "fatal");
  // The fatal event carries the same text as the log entry, which starts with the location prefix.
  EXPECT_EQ(event["message"]["formatted"], log[0].message);
  EXPECT_TRUE(log[0].message.starts_with("panicked at ")) << log[0].message;
}

// A burst of reports that fills the queue still leaves room for a fatal error, and its text
// names the place of the failure from the source root.
TEST_F(CrashReports, AFatalErrorAfterABurstOfReportsIsSent) {
  LoopbackReceiver receiver;
  // Holding the receiver's answers keeps sends outstanding, so the 100 reports fill the client's
  // queue before the panic.
  receiver.hold();
  telemetry::CRASH_REPORTS = true;
  auto settings = to(receiver);
  // With answers held the fatal hook cannot finish its flush; the 10 ms limit lets report_panic
  // return instead of blocking the test.
  settings.fatal_flush_limit = std::chrono::milliseconds(10);
  telemetry::init_crash_reports(telemetry::TelemetryConfig::current(), settings);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 100; ++i) telemetry::report_error("burst " + std::to_string(i));
  platform::report_panic("worker failed");
  testing::internal::GetCapturedStderr();
  // Releasing the answers and then calling on_final_exit with a long limit lets everything still
  // queued, including the fatal event, be delivered before the requests are counted.
  receiver.release();
  telemetry::on_final_exit(std::chrono::seconds(10));

  std::vector<json> fatal;
  for (const auto& request : receiver.requests())
    if (json event = event_of(request); event["level"] == "fatal") fatal.push_back(event);
  ASSERT_EQ(fatal.size(), 1u);
  std::string text = fatal[0]["message"]["formatted"];
  // The location is given from the source root, so it starts with this file's repository path; the
  // message follows a colon and a newline.
  EXPECT_TRUE(text.starts_with("panicked at tests/telemetry/crash_reports_test.cpp:")) << text;
  EXPECT_TRUE(text.ends_with(":\nworker failed")) << text;
}

// At the final exit the client gets its time to send what it holds, and no more.
TEST_F(CrashReports, FinalExitWaitsForTheSendUpToItsLimit) {
  LoopbackReceiver receiver;
  receiver.hold();
  telemetry::CRASH_REPORTS = true;
  telemetry::init_crash_reports(telemetry::TelemetryConfig::current(), to(receiver));
  auto client = telemetry::crash_report_client();
  quiet_report("last words");
  // wait_for(1) proves the request arrived; because the receiver holds its answer, the send stays
  // unfinished.
  ASSERT_EQ(receiver.wait_for(1).size(), 1u);

  // A 20 ms limit is too short for a held answer, so on_final_exit returns with nothing counted as
  // sent.
  telemetry::on_final_exit(std::chrono::milliseconds(20));  // gives up: the answer is held
  EXPECT_EQ(client->stats().sent, 0u);

  // The release comes 100 ms later from another thread, while the default-limit on_final_exit
  // below is waiting, so that wait ends on a real answer rather than on its limit.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    receiver.release();
  });
  telemetry::on_final_exit();
  releaser.join();
  EXPECT_EQ(client->stats().sent, 1u);
}

// Passes by returning at all: with no client there is nothing to flush or wait for.
TEST_F(CrashReports, FinalExitWithoutAClientReturns) { telemetry::on_final_exit(); }

TEST_F(CrashReports, SetCrashReportsFailures) {
  platform::TempDir dir = temp_dir();
  // platform::fail stands for a folder lookup that failed; its reason is appended after "no app
  // data folder: ".
  auto no_folder = telemetry::set_crash_reports(true, platform::fail("no home folder"));
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error(), "no app data folder: no home folder");
  EXPECT_TRUE(telemetry::CRASH_REPORTS.load());  // the switch follows for this run anyway

  // A regular file at "file" makes any folder below it impossible to create, which surfaces as the
  // OS's ENOTDIR text.
  std::ofstream(dir.path() / "file") << "x";
  auto folder_is_file = telemetry::set_crash_reports(false, dir.path() / "file" / "app");
  ASSERT_FALSE(folder_is_file.ok());
  EXPECT_EQ(folder_is_file.error(), (dir.path() / "file" / "app").string() + ": Not a directory (os error 20)");
  // The switch turns off for this run even though saving the choice failed.
  EXPECT_FALSE(telemetry::CRASH_REPORTS.load());

  // A directory in place of preferences.json lets the temporary file be written but makes the
  // final rename fail with EISDIR.
  fs::create_directories(dir.path() / "preferences.json" / "inside");
  auto rename_fails = telemetry::set_crash_reports(true, dir.path());
  ASSERT_FALSE(rename_fails.ok());
  EXPECT_EQ(rename_fails.error(), (dir.path() / "preferences.json").string() + ": Is a directory (os error 21)");
  // The temporary file is left behind holding the full new contents after the failed rename.
  EXPECT_EQ(read_file(dir.path() / "preferences.json.tmp"), telemetry::write_preferences({true}));
}

TEST_F(CrashReports, PreferencesAreWrittenInTheirExactForm) {
  // Two-space indentation and no trailing newline; these exact bytes are what the file comparisons
  // above expect.
  EXPECT_EQ(telemetry::write_preferences({true}), "{\n  \"crash_reports\": true\n}");
  EXPECT_EQ(telemetry::write_preferences({false}), "{\n  \"crash_reports\": false\n}");
}

TEST(Preferences, ReaderCases) {
  struct Case {
    const char* text;
    std::variant<bool, const char*> answer;  // the switch, or the reader's text
  } cases[] = {
      {"{}", true},
      {"[]", true},
      {"[false]", false},
      {" {\"crash_reports\": false}\n", false},
      {"{\"crash_reports\": false, \"theme\": {\"dark\": [1]}}", false},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"crash_reports\": true, \"crash_reports\": false}", "duplicate field `crash_reports` at line 1 column 39"},
      {"{\"crash_reports\": true} x", "trailing characters at line 1 column 25"},
      {"[true, false]", "trailing characters at line 1 column 8"},
      {"{\"crash_reports\": \"no\"}", "invalid type: string \"no\", expected a boolean at line 1 column 22"},
      {"true", "invalid type: boolean `true`, expected struct Preferences at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto read = telemetry::read_preferences(c.text);
    if (std::holds_alternative<bool>(c.answer)) {
      ASSERT_TRUE(read.ok()) << c.text << ": " << read.error();
      EXPECT_EQ(read->crash_reports, std::get<bool>(c.answer)) << c.text;
    } else {
      ASSERT_FALSE(read.ok()) << c.text;
      EXPECT_EQ(read.error(), std::get<const char*>(c.answer)) << c.text;
    }
  }
}

// Setup's reading: a missing file means on and says nothing; every other failure means off
// with one line.
TEST(Preferences, SetupReadsTheSwitch) {
  // Each case gets its own numbered subfolder, so one case's preferences.json never affects
  // another.
  platform::TempDir dir = temp_dir();
  const std::string off = " — crash reports stay off\n";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;  // lays out the data folder
    bool on;
    std::string printed;
  } cases[] = {
      {"missing file", [](const fs::path&) {}, true, ""},
      {"empty object", [](const fs::path& d) { std::ofstream(d / "preferences.json") << "{}"; }, true, ""},
      {"off, unknown key", [](const fs::path& d) { std::ofstream(d / "preferences.json") << R"({"crash_reports": false, "x": 1})"; },
       false, ""},
      {"empty file", [](const fs::path& d) { std::ofstream(d / "preferences.json"); }, false,
       "[kavra] preferences.json: EOF while parsing a value at line 1 column 0" + off},
      {"unreadable", [](const fs::path& d) { fs::create_directory(d / "preferences.json"); }, false,
       "[kavra] preferences.json: Is a directory (os error 21)" + off},
      {"not UTF-8", [](const fs::path& d) { std::ofstream(d / "preferences.json") << "{\"\xff\": 1}"; }, false,
       "[kavra] preferences.json: stream did not contain valid UTF-8" + off},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path folder = dir.path() / std::to_string(n++);
    fs::create_directory(folder);
    c.make(folder);
    testing::internal::CaptureStderr();
    bool on = telemetry::read_crash_reports_switch(folder);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed) << c.name;
    EXPECT_EQ(on, c.on) << c.name;
  }
  testing::internal::CaptureStderr();
  // This message puts the reason in parentheses, unlike set_crash_reports, which joins it with a
  // colon.
  EXPECT_FALSE(telemetry::read_crash_reports_switch(platform::fail("no home folder")));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[kavra] no app data folder (no home folder)" + off);
}

TEST(BugReport, IdsAreOneToSixtyFourHexDigits) {
  platform::TempDir dir = temp_dir();
  // The en dash is part of the expected message text.
  const std::string bad = "a report id is 1–64 hex digits, not ";
  struct Case {
    std::string id;
    std::optional<std::string> error;  // none: accepted
  } cases[] = {
      {std::string(64, 'a'), std::nullopt},
      {"0123456789abcdefABCDEF", std::nullopt},
      {"7", std::nullopt},
      {std::string(65, 'a'), bad + "\"" + std::string(65, 'a') + "\""},
      {"", bad + "\"\""},
      {"abcg", bad + "\"abcg\""},
      {"../x", bad + "\"../x\""},
      {"a\"b\\c\nd\x01", bad + "\"a\\\"b\\\\c\\nd\\u{1}\""},
  };
  for (const auto& c : cases) {
    // Accepted ids share one folder; each gets bug-reports/bug-report-<id>.txt beneath it.
    auto saved = telemetry::save_bug_report(c.id, "report", dir.path());
    if (!c.error) {
      ASSERT_TRUE(saved.ok()) << c.id << ": " << saved.error().message;
      EXPECT_EQ(*saved, (dir.path() / "bug-reports" / ("bug-report-" + c.id + ".txt")).string());
      continue;
    }
    ASSERT_FALSE(saved.ok()) << c.id;
    EXPECT_EQ(saved.error().message, *c.error);
  }
}

TEST(BugReport, WritesTheContentsAndReplacesAnEarlierFile) {
  platform::TempDir dir = temp_dir();
  // The "app" folder does not exist yet, so saving creates it along with bug-reports.
  auto first = telemetry::save_bug_report("abc123", "first report, longer than the second", dir.path() / "app");
  auto second = telemetry::save_bug_report("abc123", "second ✓", dir.path() / "app");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*second, (dir.path() / "app" / "bug-reports" / "bug-report-abc123.txt").string());
  // The shorter second text replaces the file completely, leaving no tail of the first, and the
  // UTF-8 text is written unchanged.
  EXPECT_EQ(read_file(*second), "second ✓");
}

TEST(BugReport, Failures) {
  platform::TempDir dir = temp_dir();
  // "not hex" would be refused, but the folder failure is reported first.
  auto no_folder = telemetry::save_bug_report("not hex", "x", platform::fail("no home folder"));
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error().message, "no app data folder: no home folder");  // before the id is looked at

  std::ofstream(dir.path() / "file") << "x";
  // The data folder is a regular file, so the write fails and the error names the full target path
  // after "writing ".
  auto unwritable = telemetry::save_bug_report("ab", "x", dir.path() / "file");
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(unwritable.error().message,
            "writing " + (dir.path() / "file" / "bug-reports" / "bug-report-ab.txt").string() +
                ": Not a directory (os error 20)");
}

}  // namespace
