/*
 * Collects the program's reports in three places: standard error, a bounded in-memory shell log,
 * and a crash-report client that is started at most once and then kept for the life of the
 * process. The switch CRASH_REPORTS is read at several points. TelemetryConfig::current derives
 * from it whether the client may run, init_crash_reports starts the client under the slot's lock,
 * and filter_crash_event drops events at send time while the switch is off, so turning the switch
 * off needs no stop. The switch is stored in preferences.json through a temporary file and read
 * once at setup; bug reports go to their own files under the data folder.
 */
#include "telemetry.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "context/build_info.h"
#include "platform/atomic_write.h"
#include "platform/debug_quote.h"
#include "platform/json_reader.h"
#include "platform/utf8_validation.h"
#include "platform/whole_file.h"

#ifndef KAVRA_CRASH_DSN
#error "KAVRA_CRASH_DSN is set by the build (cmake/KavraCrashReports.cmake)"
#endif

namespace telemetry {
namespace {

// Any level other than Panic maps to "error", so a ShellLogEntry's level only ever holds one of
// the two texts.
const char* level_text(ShellLogLevel level) { return level == ShellLogLevel::Panic ? "panic" : "error"; }

void print_line(std::string_view text) {
  std::string line = std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);  // one write, so lines of threads never mix
}

// The crash-report client's guard: starts are serialised by the lock; once stored, the client
// stays for the rest of the process, so readers take the plain pointer without the lock.
struct ClientSlot {
  // Held while starting and while copying the shared pointer; init_crash_reports checks `client`
  // under it, so two callers never both start one.
  std::mutex mutex;
  std::shared_ptr<platform::CrashReportClient> client;
  // Stored only after the client is fully set up, with its hook placed and tags applied, so a
  // non-null load in report_error, on_final_exit or end_crash_reports always sees a ready client.
  std::atomic<platform::CrashReportClient*> started{nullptr};
};

ClientSlot& client_slot() {
  static ClientSlot* slot = new ClientSlot();  // never destroyed: the client outlives exit
  return *slot;
}

std::string os_error_text(const std::error_code& error) { return platform::OsError{error.value()}.to_string(); }

std::string path_text(const std::filesystem::path& path) { return path.string(); }

// Prefixes the failing path, so callers get "PATH: reason".
platform::Unexpected<std::string> path_failure(const std::filesystem::path& path, const std::string& why) {
  return {path_text(path) + ": " + why};
}

// Writes "preferences.json" through "preferences.json.tmp" and a rename.
platform::Result<void, std::string> store_preferences(const std::filesystem::path& folder, const Preferences& p) {
  std::error_code error;
  // create_directories reports no error when the folder already exists; only a real failure
  // reaches the early return.
  std::filesystem::create_directories(folder, error);
  if (error) return path_failure(folder, os_error_text(error));
  auto final_path = folder / "preferences.json";
  // replace_extension swaps ".json" for ".json.tmp", so the temporary sits beside the final file
  // as "preferences.json.tmp".
  auto temporary = std::filesystem::path(final_path).replace_extension("json.tmp");
  // No sync is requested, and a failed rename keeps the temporary file rather than deleting it.
  auto written = platform::write_atomically(
      final_path, temporary, write_preferences(p),
      {.sync = platform::Sync::None, .after_failed_rename = platform::AfterFailedRename::KeepTemporary});
  if (written) return {};
  // A rename failure is reported against the final path, and any earlier step against the
  // temporary that was being written.
  bool renaming = written.error().step == platform::AtomicWriteError::Step::Rename;
  return path_failure(renaming ? final_path : temporary, written.error().to_string());
}

bool is_report_id(std::string_view id) {
  // Accepts 1 to 64 ASCII hex digits of either case; since only these characters pass, the id
  // cannot add separators to the file name built from it.
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- shell log

ShellLog& SHELL_LOG = *new ShellLog();

void to_json(nlohmann::ordered_json& out, const ShellLogEntry& entry) {
  out = {{"timeMs", entry.timeMs}, {"level", entry.level}, {"message", entry.message}};
}

std::uint64_t time_ms(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  // Times before the epoch give 0 instead of wrapping in the unsigned cast below.
  if (since < decltype(since)::zero()) return 0;
  auto secs = static_cast<std::uint64_t>(duration_cast<seconds>(since).count());
  // Whole seconds and the sub-second remainder are converted separately: for 1.5 s after the
  // epoch, secs is 1 and sub_ms is 500, giving 1500.
  auto sub_ms = static_cast<std::uint64_t>(duration_cast<nanoseconds>(since % seconds(1)).count() / 1'000'000);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Tests whether secs * 1000 + sub_ms would exceed the uint64 maximum before computing it; a time
  // that would overflow saturates to the maximum.
  if (secs > (kMax - sub_ms) / 1000) return kMax;
  return secs * 1000 + sub_ms;
}

void ShellLog::push(ShellLogEntry entry) {
  std::lock_guard lock(mutex_);
  // At kCapacity (200) the oldest entry is dropped first, so the deque never holds more than 200.
  if (entries_.size() == kCapacity) entries_.pop_front();
  entries_.push_back(std::move(entry));
}

std::vector<ShellLogEntry> ShellLog::snapshot() const {
  std::lock_guard lock(mutex_);
  // Copies under the lock, so callers iterate a stable vector while other threads keep pushing.
  return {entries_.begin(), entries_.end()};
}

void push_shell_log(ShellLogLevel level, std::string message) {
  // check_utf8 answers truthy when the text is not valid UTF-8; only then are bad sequences
  // replaced, so the log and its JSON hold valid text.
  if (platform::check_utf8(message)) message = platform::utf8_replacing_bad(message);
  SHELL_LOG.push({time_ms(std::chrono::system_clock::now()), level_text(level), std::move(message)});
}

void report_error(std::string message) {
  // The message is used by the print and the capture before it is moved into the shell log last.
  print_line("[kavra] " + message);
  // The atomic pointer is read without the slot's lock; a null pointer means no client was
  // started, and the event is skipped.
  if (auto* client = client_slot().started.load()) client->capture_message(message, platform::CrashLevel::Error);
  push_shell_log(ShellLogLevel::Error, std::move(message));
}

platform::PanicHook panic_hook(std::shared_ptr<const platform::PanicHook> previous) {
  return [previous = std::move(previous)](const platform::PanicInfo& info) {
    // The panic is logged before the previous hook runs, so the entry exists even if that hook
    // does not return.
    push_shell_log(ShellLogLevel::Panic, platform::describe_panic(info));
    (*previous)(info);
  };
}

nlohmann::ordered_json get_shell_log() {
  // The ring is copied under its lock and converted afterwards, so building the JSON does not hold
  // the lock.
  auto entries = SHELL_LOG.snapshot();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& entry : entries) list.push_back(entry);
  return list;
}

// ---------------------------------------------------------------- crash reports

std::atomic<bool> CRASH_REPORTS{false};

TelemetryConfig TelemetryConfig::current() {
  TelemetryConfig config;
  // Any value switches telemetry off, an empty one or one that is not UTF-8 too.
  config.enabled = std::getenv("KAVRA_TELEMETRY_OFF") == nullptr;
  config.crashReports = CRASH_REPORTS.load();
  // Only this flag gates init_crash_reports, so a client starts only when telemetry is enabled and
  // the switch is on.
  config.automatic = config.enabled && config.crashReports;
  // With telemetry off the DSN is emptied, so the answered config carries no endpoint.
  config.dsn = config.enabled ? KAVRA_CRASH_DSN : "";
  auto build = context::BuildInfo::current();
  config.release = "kavra-editor@" + build.app_version;
  config.environment = "production";
  // tags is a std::map, so apply_scope_tags and to_json visit arch, commit, format and os in key
  // order.
  config.tags = {{"arch", "aarch64"}, {"commit", build.commit}, {"format", build.format_version}, {"os", "macos"}};
  return config;
}

void to_json(nlohmann::ordered_json& out, const TelemetryConfig& config) {
  nlohmann::ordered_json tags = nlohmann::ordered_json::object();
  for (const auto& [key, value] : config.tags) tags[key] = value;
  out = {{"enabled", config.enabled},   {"crashReports", config.crashReports},
         {"automatic", config.automatic}, {"dsn", config.dsn},
         {"release", config.release},   {"environment", config.environment},
         {"tags", std::move(tags)}};
}

void init_crash_reports(const TelemetryConfig& config, const CrashClientSettings& settings) {
  // When telemetry is off or disabled nothing starts, and a client already running is left as it
  // is.
  if (!config.automatic) return;
  ClientSlot& slot = client_slot();
  std::lock_guard lock(slot.mutex);
  // A stored client wins; a second caller returns without starting another.
  if (slot.client) return;
  auto client = platform::CrashReportClient::start({.dsn = config.dsn,
                                                    .release = config.release,
                                                    .environment = config.environment,
                                                    .before_send = filter_crash_event,
                                                    .endpoint = settings.endpoint});
  // A failed start prints why and stores nothing, so a later call, such as one from
  // set_crash_reports, may try again.
  if (!client) {
    print_line("[kavra] crash reports stay off: " + client.error().message);
    return;
  }
  platform::set_panic_hook(
      platform::capture_fatal_errors(*client, platform::take_panic_hook(), settings.fatal_flush_limit));
  apply_scope_tags(**client, config);
  // `started` is stored last, after the hook and tags, so lock-free readers only see a fully
  // set-up client.
  slot.client = *client;
  slot.started = slot.client.get();
}

std::optional<platform::CrashEvent> filter_crash_event(platform::CrashEvent event) {
  // The server name is cleared on every event, including those then dropped.
  event.server_name.clear();
  // The switch is read for each event, so turning crash reports off stops sending without closing
  // the client.
  if (!CRASH_REPORTS.load()) return std::nullopt;
  return event;
}

void apply_scope_tags(platform::CrashReportClient& client, const TelemetryConfig& config) {
  for (const auto& [key, value] : config.tags) client.set_tag(key, value);
  // Set after the config's tags, so a config tag named "layer" would be overwritten by "shell".
  client.set_tag("layer", "shell");
}

std::shared_ptr<platform::CrashReportClient> crash_report_client() {
  ClientSlot& slot = client_slot();
  // Takes the lock, unlike the lock-free readers, because it copies the shared_ptr that
  // init_crash_reports assigns under it.
  std::lock_guard lock(slot.mutex);
  return slot.client;
}

void on_final_exit(platform::Duration limit) {
  if (auto* client = client_slot().started.load()) client->flush(limit);
}

void end_crash_reports() {
  // Like on_final_exit, this reaches the client only through `started`, so with no client it does
  // nothing.
  if (auto* client = client_slot().started.load()) client->close();
}

nlohmann::ordered_json get_telemetry_config() { return TelemetryConfig::current(); }

platform::Result<nlohmann::ordered_json, std::string> set_crash_reports(
    bool on, const platform::Result<std::filesystem::path>& local_data_dir, const CrashClientSettings& settings) {
  // The switch is stored before anything can fail, so the switch and client follow `on` even when
  // the folder or the write fails.
  CRASH_REPORTS.store(on);
  TelemetryConfig config = TelemetryConfig::current();
  // Turning on may start the client here; turning off leaves a running client, whose filter then
  // drops events.
  init_crash_reports(config, settings);
  if (!local_data_dir) return platform::Unexpected<std::string>{"no app data folder: " + local_data_dir.error().message};
  if (auto stored = store_preferences(*local_data_dir, Preferences{on}); !stored)
    return platform::Unexpected<std::string>{stored.error()};
  // Answers the config read right after the store; it is not read again after the write.
  return nlohmann::ordered_json(config);
}

// ---------------------------------------------------------------- preferences

const platform::json::Record<Preferences>& json_record(platform::json::Tag<Preferences>) {
  // A missing crash_reports key reads as true, matching the default of Preferences.
  static const platform::json::Record<Preferences> record{
      "Preferences", {platform::json::field("crash_reports", &Preferences::crash_reports, platform::json::or_default(true))}};
  return record;
}

platform::Result<Preferences, std::string> read_preferences(std::string_view text) {
  auto read = platform::json::read_text<Preferences>(text);
  if (!read) return platform::Unexpected<std::string>{read.error().message()};
  return *read;
}

bool read_crash_reports_switch(const platform::Result<std::filesystem::path>& local_data_dir) {
  if (!local_data_dir) {
    print_line("[kavra] no app data folder (" + local_data_dir.error().message + ") — crash reports stay off");
    return false;
  }
  auto stays_off = [](const std::string& why) {
    print_line("[kavra] preferences.json: " + why + " — crash reports stay off");
    return false;
  };
  auto bytes = platform::read_whole_file(*local_data_dir / "preferences.json");
  // A missing file (ENOENT) means on; any other read error means off.
  if (!bytes) return bytes.error().code == ENOENT ? true : stays_off(bytes.error().to_string());
  // Views the read bytes as text without copying; `bytes` lives until the function returns, which
  // covers every use of `text`.
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (platform::check_utf8(text)) return stays_off("stream did not contain valid UTF-8");
  auto preferences = read_preferences(text);
  if (!preferences) return stays_off(preferences.error());
  return preferences->crash_reports;
}

std::string write_preferences(const Preferences& preferences) {
  // Builds the text by hand; read_preferences reads it back as the same value.
  return std::string("{\n  \"crash_reports\": ") + (preferences.crash_reports ? "true" : "false") + "\n}";
}

// ---------------------------------------------------------------- bug reports

platform::Result<std::string, ReportError> save_bug_report(std::string_view id, std::string_view contents,
                                                           const platform::Result<std::filesystem::path>& data_dir) {
  // The checks run in order: folder, then id, then directory creation and write, so the id is
  // checked before any path is built from it.
  if (!data_dir) return platform::fail(ReportError{"no app data folder: " + data_dir.error().message});
  if (!is_report_id(id))
    return platform::fail(ReportError{"a report id is 1–64 hex digits, not " + platform::debug_quote(id)});
  auto folder = *data_dir / "bug-reports";
  auto file = folder / ("bug-report-" + std::string(id) + ".txt");
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  // A failed create and a failed write both report "writing FILE: reason" with the intended file's
  // path.
  if (error) return platform::fail(ReportError{"writing " + path_text(file) + ": " + os_error_text(error)});
  if (auto written = platform::write_whole_file(file, contents); !written)
    return platform::fail(ReportError{"writing " + path_text(file) + ": " + written.error().to_string()});
  // The path is answered as text with any invalid UTF-8 replaced, since the answer goes out as a
  // string.
  return platform::utf8_replacing_bad(path_text(file));
}

}  // namespace telemetry
