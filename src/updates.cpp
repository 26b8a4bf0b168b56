/*
 * Checks a feed for a newer release, downloads and verifies it, and installs it in place,
 * answering the page's commands with UpdateError codes and user-facing text. feed chooses the
 * endpoint and signing key from the build identifier, the updater plug-in config and, for bare
 * builds, the environment. update_check stores a found update in UpdateSlot, and update_install
 * and update_open read it back, so a check must come first. UpdateWork counts running calls so
 * that shutdown can close the network clients and wait for them; the exit flags guard the span
 * between flushing the editor and swapping the bundle.
 */
#include "updates.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "docs_window.h"
#include "platform/base64.h"
#include "platform/url.h"
#include "platform/utf8_validation.h"
#include "telemetry.h"

#if !defined(KAVRA_PLATFORM_BASE) || !defined(KAVRA_PLATFORM_TEST_BASE)
#error "the service addresses come from the build (cmake/KavraPlatformBase.cmake, cmake/KavraUpdateAddresses.cmake)"
#endif

namespace updates {
namespace {

using platform::fail;
using shell::Json;
using shell::updater::Error;

constexpr std::string_view kProductionBase = KAVRA_PLATFORM_BASE;
// The test base is used only by bare builds that have no configured endpoint and no
// KAVRA_PLATFORM_URL.
constexpr std::string_view kTestBase = KAVRA_PLATFORM_TEST_BASE;
constexpr std::string_view kDownloadPage = KAVRA_DOWNLOAD_URL;
constexpr std::string_view kChannel = "stable";
// A valid key file's first nonblank line must begin with this text.
constexpr std::string_view kUntrustedComment = "untrusted comment:";
// The program's own system and processor, as the feed knows them.
constexpr std::string_view kSystem = "macos";
constexpr std::string_view kProcessor = "aarch64";

constexpr std::string_view kNotConfigured = "Updates are not configured in this build.";
constexpr std::string_view kServer = "The update server did not give an answer this version understands. Try again later.";

UpdateError not_offered() {
  return {"not_offered", "Updates are not published for this computer yet. You can download Kavra Editor from " +
                             std::string(kDownloadPage) + "."};
}

// The six ASCII whitespace characters, tested directly with no locale involved.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only ASCII letters are folded; every other byte, including UTF-8 ones, must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_valid_key(std::string_view trimmed) {
  // The key text is base64 of a small file; the decoded file must be valid UTF-8, since check_utf8
  // answers truthy on a fault.
  auto file = platform::base64_decode(trimmed);
  if (!file || platform::check_utf8(*file)) return false;
  std::size_t at = 0;
  // Blank lines are skipped: the first nonblank line must be the comment, and the next nonblank
  // line the base64 key, which must decode to 42 bytes starting with "Ed".
  auto comment = first_nonblank_line(*file, at);
  if (!comment || !comment->starts_with(kUntrustedComment)) return false;
  auto line = first_nonblank_line(*file, at);
  if (!line) return false;
  auto key = platform::base64_decode(*line);
  return key && key->size() == 42 && key->starts_with("Ed");
}

FeedKey key_state(std::string_view text) {
  std::string_view trimmed = trim(text);
  // Blank text, or "not configured" in any case such as "Not Configured", means no key rather than
  // a bad one.
  if (trimmed.empty() || equals_ignoring_ascii_case(trimmed, "not configured")) return {KeyState::Missing, {}};
  if (!is_valid_key(trimmed)) return {KeyState::Invalid, {}};
  // Keeps the trimmed text, not the raw one, as the key.
  return {KeyState::Valid, std::string(trimmed)};
}

// The built-in key text: the compiled-in "pubkey" and a line feed.
std::string builtin_key(const shell::Config& config) {
  return shell::updater::Settings::of(config).pubkey + "\n";
}

std::optional<std::string> nonblank(const std::optional<std::string>& value) {
  // Whitespace-only values count as unset, so an empty variable does not override the built-in key
  // or base.
  if (!value || trim(*value).empty()) return std::nullopt;
  return value;
}

std::optional<std::string> configured_endpoint(const shell::Config& config) {
  auto updater = config.plugins.find("updater");
  // Only an updater object with a non-empty endpoints array whose first item is a nonblank string
  // counts; later items are ignored, and the first is trimmed.
  if (updater == config.plugins.end() || !updater->is_object()) return std::nullopt;
  auto endpoints = updater->find("endpoints");
  if (endpoints == updater->end() || !endpoints->is_array() || endpoints->empty() || !(*endpoints)[0].is_string())
    return std::nullopt;
  auto first = (*endpoints)[0].get<std::string>();
  if (trim(first).empty()) return std::nullopt;
  return std::string(trim(first));
}

Json optional_json(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

shell::updater::UpdaterBuilder builder_for(const shell::App& app, const Options& options) {
  shell::updater::UpdaterBuilder builder(app.config());
  // Every builder gets the options' timeout and limits; the CA file is added only when one is set.
  builder.timeout(options.timeout);
  builder.limits(options.limits);
  if (options.ca_file) builder.ca_file(*options.ca_file);
  if (auto work = app.try_state<UpdateWork>()) builder.clients(work->clients());
  return builder;
}

// A call that finds the update work ended (the program quits) does nothing; its answer goes to
// no one.
UpdateError quitting() {
  // Transfer maps through plugin_error to the "network" code, so a call refused while quitting
  // answers like a broken connection.
  return plugin_error(Error{Error::Kind::Transfer, "the program is quitting"});
}

// A staging folder that stays beside the application is worth a line in the shell log.
void report_leftover(const std::string& what) { telemetry::report_error("updates: " + what); }

// An installation that was killed leaves its staging folder, perhaps in the middle of the swap:
// every check (the page's first one comes shortly after start) and every install puts a whole
// bundle back in place and clears such folders first. Where that cannot be done (something
// else took the bundle's place), the answer tells where the program's copies wait.
platform::Result<void, UpdateError> tidy_after_interrupted_installs(const Options& options) {
  auto exe = options.executable();
  // With no known executable path there is nothing beside it to tidy, and the call succeeds.
  if (!exe) return {};
  // Leftovers tidy_staging finds are reported through report_leftover; a failure it answers
  // becomes an UpdateError through plugin_error.
  if (auto tidied = shell::updater::tidy_staging(*exe, report_leftover); !tidied) return fail(plugin_error(tidied.error()));
  return {};
}

platform::Result<shell::updater::VerifiedArchive, UpdateError> download_and_verify(shell::App& app, Update update,
                                                                                 const std::filesystem::path& exe) {
  auto work = app.try_state<UpdateWork>();
  // When the update work exists, the transport takes its clients, as builder_for does for checks.
  if (work) update.transport.clients = work->clients();
  ProgressCounter counter;
  auto on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
    // Once shutdown has begun no progress is emitted, and a failed emit is ignored.
    if (work && work->stopping()) return;
    // ProgressCounter lets through at most one event per whole-percent step when the size is
    // known.
    if (auto progress = counter.add(length, total)) (void)app.emit("update://progress", progress->to_json());
  };
  auto downloaded = shell::updater::download(update, exe, on_chunk, report_leftover);
  if (!downloaded) return fail(plugin_error(downloaded.error()));
  // The downloaded archive is verified before anything is installed; either failure maps through
  // plugin_error.
  auto verified = shell::updater::verify(update, std::move(downloaded).value());
  if (!verified) return fail(plugin_error(verified.error()));
  return std::move(verified).value();
}

// The flush guard: true when the install may go on, with `flushing` held and `decided` set.
platform::Result<void, UpdateError> pass_exit_guard(shell::App& app, const Options& options) {
  auto flags = app.state<flush::ExitFlags>();
  // exchange answers the earlier value: true means another exit or prompt already holds the guard,
  // so nothing is flushed.
  if (flags->flushing.exchange(true, std::memory_order_acq_rel))
    return fail(UpdateError("busy", "The editor is closing or asking a question. Try again in a moment."));
  // Without a main window there is nothing to flush, and the guard passes.
  if (auto main = app.get_window("main")) {
    if (!flush::run_flush(*main, *app.state<flush::FlushRegistry>(), *app.state<flush::ProjectDirty>(), options.flush)) {
      // A refused flush releases `flushing` so the editor can close or ask again later; `decided`
      // stays unset.
      flags->flushing.store(false, std::memory_order_release);
      return fail(UpdateError("cancelled", "The update waits until you are ready."));
    }
  }
  // `decided` is set only after a successful flush; update_install clears both flags if the
  // install then fails.
  flags->decided.store(true, std::memory_order_release);
  return {};
}

}  // namespace

// --- values ---------------------------------------------------------------------------------

UpdateWork::Call::Call(std::shared_ptr<UpdateWork> work) : work_(std::move(work)) {
  // With no UpdateWork the call runs and is not counted, so no shutdown can wait for it.
  if (!work_) {
    running_ = true;
    return;
  }
  std::lock_guard lock(work_->mutex_);
  // Under the lock, a call either sees stopping_ and does not run, or is counted before shutdown's
  // wait can see zero.
  running_ = !work_->stopping_;
  if (running_) ++work_->calls_;
}

UpdateWork::Call::~Call() {
  if (!work_ || !running_) return;
  std::lock_guard lock(work_->mutex_);
  // Only counted calls decrement, and the last one wakes shutdown's wait.
  if (--work_->calls_ == 0) work_->changed_.notify_all();
}

bool UpdateWork::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void UpdateWork::shutdown() {
  {
    std::lock_guard lock(mutex_);
    // stopping_ is set before the clients close, so calls starting after this refuse to run.
    stopping_ = true;
  }
  // Closed outside the lock, so calls finishing meanwhile can take the lock to decrement.
  clients_->close();
  std::unique_lock lock(mutex_);
  // Blocks until every counted call has ended; the predicate form also covers spurious wakeups.
  changed_.wait(lock, [&] { return calls_ == 0; });
}

std::optional<Update> UpdateSlot::get() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void UpdateSlot::put(std::optional<Update> update) {
  std::lock_guard lock(mutex_);
  // Putting nullopt clears the held update, as an up-to-date check does.
  held_ = std::move(update);
}

Json UpdateError::to_json() const {
  Json j = Json::object();
  j["error"] = error;
  j["message"] = message;
  return j;
}

Json CheckResult::to_json() const {
  Json j = Json::object();
  switch (status) {
    case Status::Skipped:
      j["status"] = "skipped";
      break;
    case Status::UpToDate:
      j["status"] = "up_to_date";
      j["current"] = current;
      break;
    case Status::Available:
      j["status"] = "available";
      j["version"] = version;
      j["current"] = current;
      // Absent notes, notes URL or date go out as JSON null rather than as missing keys.
      j["notes"] = optional_json(notes.notes);
      j["notes_url"] = optional_json(notes.url);
      j["pub_date"] = optional_json(pub_date);
      j["install"] = std::string(install_kind_text(install));
      break;
  }
  return j;
}

Json Progress::to_json() const {
  Json j = Json::object();
  j["received"] = received;
  j["total"] = total ? Json(*total) : Json(nullptr);
  return j;
}

std::optional<Progress> ProgressCounter::add(std::size_t length, std::optional<std::uint64_t> total) {
  received_ += length;
  bool first = !started_;
  started_ = true;
  // With an unknown total, every chunk is reported.
  if (!total) return Progress{received_, total};
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // received * 100 saturates at the maximum instead of overflowing, and a total of 0 is treated as
  // 1.
  std::uint64_t hundredfold = received_ > kMax / 100 ? kMax : received_ * 100;
  std::uint64_t percent = hundredfold / (*total == 0 ? 1 : *total);
  // The first chunk is always reported, later ones only when the whole percent changes: with a
  // total of 1000 and chunks of 5, 5 bytes gives 0% (reported as first), 10 gives 1% (reported),
  // and 15 is still 1% (nothing).
  if (!first && last_percent_ == percent) return std::nullopt;
  last_percent_ = percent;
  return Progress{received_, total};
}

// --- the feed -------------------------------------------------------------------------------

std::optional<std::string> process_environment(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable, or one that is not valid UTF-8, reads as absent.
  if (!value || platform::check_utf8(std::string_view(value))) return std::nullopt;
  return std::string(value);
}

Feed feed(const shell::Config& config, const Environment& env) {
  // Identifiers ending in ".agent" mark bare builds; only these take the key and base URL from the
  // environment.
  bool bare = config.identifier.ends_with(".agent");
  std::string key_text = builtin_key(config);
  if (bare) {
    // A blank KAVRA_UPDATE_PUBKEY keeps the built-in key.
    if (auto from_env = nonblank(env("KAVRA_UPDATE_PUBKEY"))) key_text = *from_env;
  }
  Feed f;
  f.key = key_state(key_text);
  // Endpoint precedence: the configured updater endpoint, then KAVRA_PLATFORM_URL for bare builds,
  // then the test base for bare builds, and otherwise the production base.
  if (auto configured = configured_endpoint(config)) {
    f.endpoint = *configured;
    f.auto_allowed = true;
  } else if (auto base = bare ? nonblank(env("KAVRA_PLATFORM_URL")) : std::nullopt) {
    f.endpoint = endpoint_template(*base);
    f.auto_allowed = true;
  } else if (bare) {
    f.endpoint = endpoint_template(kTestBase);
    // This fallback allows only manual checks; update_check answers a default CheckResult to
    // automatic ones.
    f.auto_allowed = false;
  } else {
    f.endpoint = endpoint_template(kProductionBase);
    f.auto_allowed = true;
  }
  return f;
}

std::string endpoint_template(std::string_view base) {
  base = trim(base);
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/v1/updates/{{target}}/{{arch}}/{{current_version}}?channel=" + std::string(kChannel);
}

std::string feed_url(std::string_view endpoint, std::string_view target, std::string_view arch, std::string_view version) {
  return shell::updater::fill_endpoint(endpoint, target, arch, version);
}

FeedTarget feed_target(std::string_view system, std::string_view processor) {
  // Unknown names map to "unknown", which is_offered never accepts.
  std::string target = system == "macos" ? "darwin" : system == "linux" ? "linux" : system == "windows" ? "windows" : "unknown";
  std::string arch = processor == "aarch64" ? "aarch64" : processor == "x86_64" ? "x86_64" : "unknown";
  return {target, arch};
}

bool is_offered(std::string_view target, std::string_view arch) {
  std::string joined = std::string(target) + "-" + std::string(arch);
  // Only these two pairs are offered; with this build's constants, feed_target gives
  // darwin-aarch64.
  return joined == "darwin-aarch64" || joined == "windows-x86_64";
}

NotesLink notes_link(const std::optional<std::string>& body) {
  if (!body || trim(*body).empty()) return {};
  std::string text(trim(*body));
  // A body with no blank characters that parses as an http or https URL becomes a notes link;
  // anything else, including a single non-web word, is shown as text.
  bool one_word = std::none_of(text.begin(), text.end(), is_blank);
  if (one_word) {
    auto url = platform::parse_url(text);
    if (url && (url->scheme == "http" || url->scheme == "https")) return {std::nullopt, text};
  }
  return {text, std::nullopt};
}

std::optional<std::string> first_nonblank_line(std::string_view text, std::size_t& position) {
  while (position < text.size()) {
    auto end = text.find('\n', position);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(position, end - position);
    // position moves past the line break even on the last line, where it can pass text.size() by
    // one; the loop condition and the reset below handle that.
    position = end + 1;
    // A trailing carriage return is dropped, so CRLF text splits like LF text: "\n  a\r\nb" read
    // from 0 answers "a" and leaves position at 6.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!trim(line).empty()) return std::string(trim(line));
  }
  position = text.size();
  return std::nullopt;
}

// --- install kind and plug-in failures ---------------------------------------------------

std::string_view install_kind_text(InstallKind kind) {
  switch (kind) {
    case InstallKind::SelfUpdate: return "self_update";
    case InstallKind::Portable: return "portable";
    case InstallKind::ReadOnlyVolume: return "read_only_volume";
    case InstallKind::NotBundled: return "not_bundled";
  }
  // Reached only for a value outside the listed enumerators.
  return "not_bundled";
}

InstallKind this_install_kind(const platform::ExecutableLocator& executable) {
  auto exe = executable();
  if (!exe) return InstallKind::NotBundled;
  // The executable must sit at NAME.app/Contents/MacOS/FILE, and the bundle must have a parent
  // folder.
  auto macos = exe->parent_path(), contents = macos.parent_path(), bundle = contents.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents" || bundle.extension() != ".app" ||
      !bundle.has_parent_path())
    return InstallKind::NotBundled;
  // Tries to create an unnamed temporary file in the bundle's parent folder to learn whether that
  // folder takes writes.
  int fd = ::open(bundle.parent_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return InstallKind::SelfUpdate;
  }
  // Only a read-only file system (EROFS) answers ReadOnlyVolume; any other failure still answers
  // SelfUpdate.
  return errno == EROFS ? InstallKind::ReadOnlyVolume : InstallKind::SelfUpdate;
}

UpdateError plugin_error(const Error& failure) {
  using Kind = Error::Kind;
  switch (failure.kind) {
    case Kind::Version:
    case Kind::Decode:
    case Kind::NoRelease:
    case Kind::Address:
    case Kind::NoTarget:
      // These kinds all mean the feed's answer was not usable, so they share one server message.
      return {"server", std::string(kServer)};
    case Kind::UnknownTarget:
      return not_offered();
    case Kind::Connect:
    case Kind::Timeout:
      return {"offline", "Could not reach the update server. Check your internet connection and try again."};
    case Kind::Transfer:
    case Kind::Status:
      return {"network", "The connection to the update server broke off. Try again later."};
    case Kind::Signature:
      return {"signature", "The downloaded update did not pass the signature check, so it was not installed. "
                           "Try again later, or download Kavra Editor from " + std::string(kDownloadPage) + "."};
    case Kind::Insecure:
      return {"insecure", "This build accepts only https update servers."};
    case Kind::NoEndpoints:
    case Kind::Io:
    case Kind::Install:
      break;
  }
  // NoEndpoints, Io and Install arrive here, with the plug-in's description appended.
  return {"install", "The update could not be installed: " + failure.description};
}

// --- commands -------------------------------------------------------------------------------

platform::Result<CheckResult, UpdateError> update_check(shell::App& app, bool manual, const Options& options) {
  UpdateWork::Call call(app.try_state<UpdateWork>());
  // A call refused because shutdown has begun answers the quitting error; a counted call keeps
  // shutdown waiting until it returns.
  if (!call.running()) return fail(quitting());
  // Tidying runs before the feed is read, so even a skipped automatic check repairs an interrupted
  // install.
  TRY(tidy_after_interrupted_installs(options));
  Feed settings = feed(app.config(), options.env);
  // An automatic check where the feed forbids automatic use answers a default CheckResult without
  // contacting the server.
  if (!manual && !settings.auto_allowed) return CheckResult{};
  // Key problems are reported before the offered test, so a build without a key says so even on a
  // system with no updates.
  if (settings.key.state == KeyState::Missing) return fail(UpdateError("not_configured", std::string(kNotConfigured)));
  if (settings.key.state == KeyState::Invalid)
    return fail(UpdateError("not_configured", std::string(kNotConfigured) + " The update key of this build is not a valid key."));
  auto [target, arch] = feed_target(kSystem, kProcessor);
  if (!is_offered(target, arch)) return fail(not_offered());
  const std::string& current = app.config().version;
  if (manual) {
    // Only manual checks print the address, with any user info removed from the URL.
    std::string shown = platform::without_user_info(feed_url(settings.endpoint, target, arch, current));
    std::fprintf(stderr, "[kavra] updates: checking %s\n", shown.c_str());
  }
  // The endpoint is parsed with its {{...}} placeholders still in it, before the updater is built.
  if (auto parsed = platform::parse_url(settings.endpoint); !parsed)
    return fail(UpdateError("server", "The update address is not valid: " + parsed.error().message));
  auto builder = builder_for(app, options);
  if (auto set = builder.endpoints({settings.endpoint}); !set) return fail(plugin_error(set.error()));
  auto updater = builder.build();
  if (!updater) return fail(plugin_error(updater.error()));
  auto found = updater->check(current);
  if (!found) return fail(plugin_error(found.error()));
  auto slot = app.state<UpdateSlot>();
  CheckResult result;
  result.current = current;
  // No newer release: the slot is cleared, so update_install answers no_update instead of
  // installing an earlier find.
  if (!*found) {
    slot->put(std::nullopt);
    result.status = CheckResult::Status::UpToDate;
    return result;
  }
  slot->put(**found);
  result.status = CheckResult::Status::Available;
  result.version = (*found)->version;
  result.notes = notes_link((*found)->notes);
  result.pub_date = (*found)->pub_date;
  // The install kind is computed only for an available update, so the page can tell whether
  // installing works here.
  result.install = this_install_kind(options.executable);
  return result;
}

platform::Result<void, UpdateError> update_install(shell::App& app, const Options& options) {
  UpdateWork::Call call(app.try_state<UpdateWork>());
  if (!call.running()) return fail(quitting());
  // update_check must have stored an update first; otherwise the answer is no_update.
  auto update = app.state<UpdateSlot>()->get();
  if (!update) return fail(UpdateError("no_update", "Check for updates first: no new version is known."));
  // Interrupted installs are tidied before the install kind is read from the bundle's paths.
  TRY(tidy_after_interrupted_installs(options));
  // Portable goes on like SelfUpdate; read-only and unbundled builds get download_only with
  // different texts.
  switch (this_install_kind(options.executable)) {
    case InstallKind::ReadOnlyVolume:
      return fail(UpdateError("download_only",
                              "Move Kavra Editor to Applications to update it in place, or download the new version."));
    case InstallKind::NotBundled:
      return fail(UpdateError("download_only", "This build cannot update itself. Download the new version."));
    case InstallKind::SelfUpdate:
    case InstallKind::Portable:
      break;
  }
  auto exe = options.executable();
  if (!exe) return fail(plugin_error(Error{Error::Kind::Io, "the program's own path is unknown: " + exe.error().to_string()}));
  // Downloading and verifying come before the exit guard, so the editor is asked to flush only
  // once a verified archive is ready.
  auto archive = TRY(download_and_verify(app, std::move(*update), *exe));
  TRY(pass_exit_guard(app, options));
  auto installed = shell::updater::install(std::move(archive), *exe, options.swap);
  if (!installed) {
    auto flags = app.state<flush::ExitFlags>();
    // A failed swap clears `decided` and `flushing`, so the editor can close or ask again.
    flags->decided.store(false, std::memory_order_release);
    flags->flushing.store(false, std::memory_order_release);
    return fail(plugin_error(installed.error()));
  }
  // Restarting is left to the options' callback, which receives what the install answered.
  options.restart(app, *installed);
  return {};
}

platform::Result<void, UpdateError> update_open(shell::App& app, std::string_view page, const Options& options) {
  std::string address;
  // Only "notes" and "download" are known pages; "notes" needs a held update whose notes are a web
  // link, not text.
  if (page == "notes") {
    auto update = app.state<UpdateSlot>()->get();
    auto link = update ? notes_link(update->notes) : NotesLink{};
    if (!link.url) return fail(UpdateError("no_update", "This release has no notes page."));
    address = *link.url;
  } else if (page == "download") {
    address = kDownloadPage;
  } else {
    return fail(UpdateError("no_page", "No such page: " + std::string(page)));
  }
  // Every address, including the built-in download page, must parse before it is opened.
  if (auto parsed = platform::parse_url(address); !parsed)
    return fail(UpdateError("no_page", "Not a web address: " + parsed.error().message));
  // An open_external given in the options takes precedence over the docs window's opener.
  if (options.open_external) options.open_external(address);
  else docs_window::open_external(address);
  return {};
}

}  // namespace updates
