// Telemetry: the shell log, the one report channel, the recording of fatal errors, crash
// reports with their switch and "preferences.json", and bug-report files.
//
// Start-up and setup:
//   platform::set_panic_hook(telemetry::panic_hook(platform::take_panic_hook()));
//   telemetry::CRASH_REPORTS = telemetry::read_crash_reports_switch(local_data_dir);
//   telemetry::init_crash_reports(telemetry::TelemetryConfig::current());
// Anywhere, for a failure that is nobody's to answer now:
//   telemetry::report_error("failed to emit menu://action: " + why);
// At the final exit event:
//   telemetry::on_final_exit();   // the crash-report client gets up to 2 s to send
//
// The commands get_shell_log, get_telemetry_config, set_crash_reports and save_bug_report
// are the functions of the same names below; they run on the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/crash_reports.h"
#include "platform/panic.h"
#include "platform/result.h"

namespace telemetry {

// ---------------------------------------------------------------- shell log

enum class ShellLogLevel { Error, Panic };

struct ShellLogEntry {
  std::uint64_t timeMs = 0;  // wall clock, milliseconds since 1970-01-01 UTC
  std::string level;         // "error" or "panic"
  std::string message;
};
void to_json(nlohmann::ordered_json& out, const ShellLogEntry& entry);

// Milliseconds since 1970 rounded down; 0 before 1970, the largest value on overflow.
std::uint64_t time_ms(std::chrono::system_clock::time_point t);

// A ring of the latest entries in order of arrival; a full ring drops its oldest entry.
class ShellLog {
 public:
  static constexpr std::size_t kCapacity = 200;
  void push(ShellLogEntry entry);
  std::vector<ShellLogEntry> snapshot() const;  // oldest first

 private:
  mutable std::mutex mutex_;
  std::deque<ShellLogEntry> entries_;
};

// The process's log, read by the page for bug reports. Never destroyed, so threads that
// still report while the process ends find it in place; never written to disk.
extern ShellLog& SHELL_LOG;

// Adds an entry stamped now. A message that is not valid UTF-8 is stored lossily.
void push_shell_log(ShellLogLevel level, std::string message);

// The one report channel: "[kavra] {message}" on standard error, an error-level event to the
// crash-report client (when one runs; its filter drops it while the switch is off), and a
// shell-log entry of level "error". Any thread; cannot fail.
void report_error(std::string message);

// The fatal-error hook start-up installs: records "panicked at FILE:LINE:COL:\nmessage" in the
// shell log with level "panic", then runs `previous`.
platform::PanicHook panic_hook(std::shared_ptr<const platform::PanicHook> previous);

// Command get_shell_log: the ring as a list of ShellLogEntry, oldest first.
nlohmann::ordered_json get_shell_log();

// ---------------------------------------------------------------- crash reports

// The crash-report switch: false until setup stores the value read from "preferences.json";
// changed by set_crash_reports. Sequentially consistent.
extern std::atomic<bool> CRASH_REPORTS;

struct TelemetryConfig {
  bool enabled = false;       // KAVRA_TELEMETRY_OFF is not set
  bool crashReports = false;  // the switch at the time of the call
  bool automatic = false;     // enabled and crashReports
  std::string dsn;            // the built-in DSN when enabled, else ""
  std::string release;        // "kavra-editor@0.13.0"
  std::string environment;    // "production"
  std::map<std::string, std::string> tags;  // arch, commit, format, os

  // Reads the switch and KAVRA_TELEMETRY_OFF afresh.
  static TelemetryConfig current();
};
void to_json(nlohmann::ordered_json& out, const TelemetryConfig& config);

// How the client is run; the defaults are the program's. Tests send to a loopback receiver.
struct CrashClientSettings {
  std::string endpoint;  // empty: the DSN's own envelope address
  platform::Duration fatal_flush_limit = std::chrono::seconds(2);
};

// Starts the crash-report client when `config.automatic` and none has been started in this
// process; otherwise does nothing. A started client is kept until the process ends. The client
// captures fatal errors with its own hook, placed in front of the installed one.
void init_crash_reports(const TelemetryConfig& config, const CrashClientSettings& settings = {});

// The client's before-send filter: clears the server name; drops the event while the switch is off.
std::optional<platform::CrashEvent> filter_crash_event(platform::CrashEvent event);

// Sets the configuration's tags in key order, then "layer" = "shell".
void apply_scope_tags(platform::CrashReportClient& client, const TelemetryConfig& config);

// The started client, or none.
std::shared_ptr<platform::CrashReportClient> crash_report_client();

// The final exit event: gives a running client up to `limit` to send what it holds.
void on_final_exit(platform::Duration limit = std::chrono::seconds(2));

// Just before the process ends: closes a running client (platform::CrashReportClient::close),
// so that nothing is sent while the exit cleans up. Events captured later are dropped.
void end_crash_reports();

// Command get_telemetry_config.
nlohmann::ordered_json get_telemetry_config();

// Command set_crash_reports: stores the switch, starts the client if it now may run, and writes
// "preferences.json" in the local-data folder (whose error is the shell's text). The switch and
// the client follow `on` even when the write fails. Answers the new TelemetryConfig.
platform::Result<nlohmann::ordered_json, std::string> set_crash_reports(
    bool on, const platform::Result<std::filesystem::path>& local_data_dir, const CrashClientSettings& settings = {});

// ---------------------------------------------------------------- preferences

// "preferences.json": {"crash_reports": bool}.
struct Preferences {
  bool crash_reports = true;
};

// The file's text as "preferences.json" holds it: an object (a missing "crash_reports" is true,
// other keys are ignored, a repeated one refused) or a one-element array. The error is the
// JSON reader's text, ending " at line L column C".
platform::Result<Preferences, std::string> read_preferences(std::string_view text);

// The exact bytes written: "{\n  \"crash_reports\": true\n}" (no final line break).
std::string write_preferences(const Preferences& preferences);

// Setup's reading of the switch from "preferences.json" in the local-data folder (whose error is
// the shell's text): a missing file means on; no folder, an unreadable or an invalid file mean
// off, each with its "[kavra] ... — crash reports stay off" line on standard error.
bool read_crash_reports_switch(const platform::Result<std::filesystem::path>& local_data_dir);

// ---------------------------------------------------------------- bug reports

struct ReportError {
  std::string message;  // the page's text
};

// Command save_bug_report: writes `contents` to "bug-reports/bug-report-{id}.txt" in the data
// folder and answers the file's path. The id is 1 to 64 hexadecimal digits.
platform::Result<std::string, ReportError> save_bug_report(std::string_view id, std::string_view contents,
                                                           const platform::Result<std::filesystem::path>& data_dir);

}  // namespace telemetry
