// Updates: whether a newer version is published, what the page is told about it, and
// installing it in place, after the page could save, followed by a restart.
//
// Three commands (the dispatcher's rows call these):
//   update_check {manual}  -> CheckResult        worker; fills or empties the UpdateSlot
//   update_install         -> restart, no answer  worker; download, verify, flush guard, install
//   update_open {page}     -> null               main thread; "notes" or "download" in the browser
// Each rejects with an UpdateError {error: slug, message}. The feed lives at the account
// service's address under "/v1/updates/"; the shell's self-update plug-in (shell/updater.h)
// fetches, downloads, verifies and installs.
//
// Nothing downloaded is unpacked or run before its signature checked out with the key compiled
// into the configuration; `KAVRA_UPDATE_PUBKEY` only decides whether checks count as configured.
//
// `Options` holds what tests replace (environment, executable, network, waits, restart,
// opener); the program uses the defaults.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "flush.h"
#include "platform/current_executable.h"
#include "platform/http.h"
#include "platform/result.h"
#include "shell/app.h"
#include "shell/updater.h"

namespace updates {

using Update = shell::updater::Release;

// The update found by the last successful check, waiting for `update_install` or `update_open`.
// The lock is held only to copy a value in or out.
class UpdateSlot {
 public:
  std::optional<Update> get() const;
  void put(std::optional<Update> update);

 private:
  mutable std::mutex mutex_;
  std::optional<Update> held_;
};

// The update calls under way (checks and installs) and the HTTP clients they use, registered
// once as shared state. The program ends them at quit, before the application goes and before
// the process exits: `shutdown` cuts every request of theirs short (a download in flight fails
// at once) and returns when no call runs any more; from then on no progress event is sent, and a
// call that starts fails at once without asking the service.
class UpdateWork {
 public:
  // Counts one call in while it lives; `running()` false: the work has ended, do nothing.
  class Call {
   public:
    explicit Call(std::shared_ptr<UpdateWork> work);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    bool running() const { return running_; }

   private:
    std::shared_ptr<UpdateWork> work_;
    bool running_ = false;
  };

  const std::shared_ptr<platform::http::ClientSet>& clients() const { return clients_; }
  bool stopping() const;
  void shutdown();

 private:
  std::shared_ptr<platform::http::ClientSet> clients_ = std::make_shared<platform::http::ClientSet>();
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::size_t calls_ = 0;
};

// The error object of the three commands. Slugs: not_configured, not_offered, server, offline,
// network, insecure, signature, install, no_update, download_only, busy, cancelled, no_page.
// "offline", "network" and "server" may pass on a later try; "busy" in a moment.
struct UpdateError {
  std::string error;
  std::string message;

  shell::Json to_json() const;
  bool operator==(const UpdateError&) const = default;
};

enum class KeyState { Missing, Invalid, Valid };
struct FeedKey {
  KeyState state = KeyState::Missing;
  std::string text;  // the trimmed key, when valid
};

// The feed settings of one check.
struct Feed {
  std::string endpoint;  // the address template
  FeedKey key;
  bool auto_allowed = false;  // a check with `manual` false may ask the service
};

// Reads one environment variable; none when it is unset or cannot be read.
using Environment = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_environment(const char* name);

Feed feed(const shell::Config& config, const Environment& env = process_environment);
std::string endpoint_template(std::string_view base);
std::string feed_url(std::string_view endpoint, std::string_view target, std::string_view arch, std::string_view version);
struct FeedTarget {
  std::string target;
  std::string arch;
};
FeedTarget feed_target(std::string_view system, std::string_view processor);
bool is_offered(std::string_view target, std::string_view arch);

struct NotesLink {
  std::optional<std::string> notes;
  std::optional<std::string> url;
};
NotesLink notes_link(const std::optional<std::string>& body);

enum class InstallKind { SelfUpdate, Portable, ReadOnlyVolume, NotBundled };
std::string_view install_kind_text(InstallKind kind);  // "self_update", "portable", ...
InstallKind this_install_kind(const platform::ExecutableLocator& executable = platform::current_executable);

UpdateError plugin_error(const shell::updater::Error& failure);

// From `position`: the next line that is not empty once trimmed, trimmed; `position` moves past
// it. A line ends at "\n"; a "\r" before it is dropped.
std::optional<std::string> first_nonblank_line(std::string_view text, std::size_t& position);

// The answer of `update_check`, tagged by "status".
struct CheckResult {
  enum class Status { UpToDate, Available, Skipped };
  Status status = Status::Skipped;
  std::string current;
  std::string version;
  NotesLink notes;
  std::optional<std::string> pub_date;
  InstallKind install = InstallKind::SelfUpdate;

  shell::Json to_json() const;
};

// The payload of "update://progress".
struct Progress {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  shell::Json to_json() const;
};

// Counts a download's pieces and says which deserve an event: the first, then each one that
// moves the whole percentage (every piece when no size was announced).
class ProgressCounter {
 public:
  std::optional<Progress> add(std::size_t length, std::optional<std::uint64_t> total);

 private:
  std::uint64_t received_ = 0;
  std::optional<std::uint64_t> last_percent_;
  bool started_ = false;
};

struct Options {
  Environment env = process_environment;
  platform::ExecutableLocator executable = platform::current_executable;
  std::chrono::milliseconds timeout{20000};
  std::optional<std::string> ca_file;  // tests only: trust these certificates instead
  shell::updater::Limits limits;       // the download's and the unpacked update's bounds
  platform::ReplaceSeams swap;         // tests only: the bundle swap as on a volume without a one-step swap
  flush::Timings flush;
  // Ends this run and starts the installed executable in its place.
  std::function<void(shell::App&, std::filesystem::path)> restart = [](shell::App& app, std::filesystem::path exe) {
    app.restart(std::move(exe));
  };
  std::function<void(std::string_view)> open_external;  // default: docs_window::open_external
};

platform::Result<CheckResult, UpdateError> update_check(shell::App& app, bool manual, const Options& options = {});
// Success means the restart is under way: the page's call is left unanswered.
platform::Result<void, UpdateError> update_install(shell::App& app, const Options& options = {});
platform::Result<void, UpdateError> update_open(shell::App& app, std::string_view page, const Options& options = {});

}  // namespace updates
