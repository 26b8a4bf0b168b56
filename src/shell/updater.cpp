/*
 * Implements the update feed check and the download, verification and installation of a release.
 * UpdaterBuilder checks each feed address and copies its settings, transport and limits into an
 * Updater. `check` asks the addresses in turn and builds a Release that carries those same
 * settings, so the later steps need no Updater. The archive then moves through `download`,
 * `verify` and `install` as a DownloadedArchive and then a VerifiedArchive, each taken by value,
 * which forces that order. The staging folder travels inside the archive object and is removed
 * when the last owner drops it.
 */
#include "shell/updater.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "platform/archive.h"
#include "platform/base64.h"
#include "platform/http.h"
#include "platform/minisign.h"
#include "platform/open_beneath.h"
#include "platform/random.h"
#include "platform/replace_path.h"
#include "platform/semver.h"
#include "platform/temp_dir.h"
#include "platform/url.h"

namespace shell::updater {
namespace {

using Kind = Error::Kind;
using platform::fail;

// Sent as the User-Agent header by every client made in client_for, for both the feed and the
// download.
constexpr std::string_view kUserAgent = "kavra-editor-updater/1.0";
// Far above any real feed answer; a longer one is not read into memory.
constexpr std::uint64_t kMaxFeedBytes = 1 << 20;
// Where the feed lists archives per computer: the bundle's own entry first.
constexpr std::string_view kTargetKeys[] = {"darwin-aarch64-app", "darwin-aarch64"};

Error error(Kind kind, std::string description) { return Error{kind, std::move(description)}; }

// The search resumes after the inserted text, so a replacement that contains `from` is not scanned
// again: replacing "+" with "%2B" in "1.0+a+b" gives "1.0%2Ba%2Bb".
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// A redirect's address fails as the first address would: one that does not parse (or is read
// two ways) as an address, one that is not https as insecure.
Error http_error(const platform::http::Failure& failure) {
  using Http = platform::http::Failure::Kind;
  // The specific kinds are tested before the `connect` flag, so a time-out while connecting is
  // reported as Timeout, not Connect.
  if (failure.kind == Http::Timeout) return error(Kind::Timeout, failure.description);
  if (failure.kind == Http::Address) return error(Kind::Address, failure.description);
  if (failure.kind == Http::Scheme) return error(Kind::Insecure, failure.description);
  if (failure.connect) return error(Kind::Connect, failure.description);
  return error(Kind::Transfer, failure.description);
}

// With a shared client set, the client belongs to that set; without one, it stands alone. Either
// way, a failure to create it is reported as Transfer.
Result<platform::http::Client, Error> client_for(const Transport& transport) {
  platform::http::ClientOptions options{
      .timeout = transport.timeout, .user_agent = std::string(kUserAgent), .ca_file = transport.ca_file};
  auto client = transport.clients ? transport.clients->create(std::move(options))
                                  : platform::http::Client::create(std::move(options));
  if (!client) return fail(error(Kind::Transfer, client.error().message));
  return std::move(client).value();
}

// The address is parsed first, so text that does not parse is Address; only a parsed address whose
// scheme is not exactly "https" is Insecure.
Result<void, Error> require_https(std::string_view address) {
  auto url = platform::parse_url(address);
  if (!url) return fail(error(Kind::Address, url.error().message));
  if (url->scheme != "https") return fail(error(Kind::Insecure, "not an https address: " + std::string(address)));
  return {};
}

// Only one leading 'v' is removed: "v0.14.0" parses as "0.14.0", but "vv1.0.0" leaves "v1.0.0",
// which fails as Version.
Result<platform::SemVer, Error> version_of(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  auto v = platform::SemVer::parse(text);
  if (!v) return fail(error(Kind::Version, v.error().message));
  return std::move(v).value();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of two digits at `at`.
int two_digits(std::string_view text, std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); }

// "YYYY-MM-DD" "T" "hh:mm:ss", with "t" or a blank for the "T", then an optional fraction of
// a second and the zone: "Z", "z" or "+hh:mm" / "-hh:mm". Digits only where digits belong;
// the numbers' ranges are checked apart.
bool has_rfc3339_form(std::string_view text) {
  // In the pattern, 'd' stands for any digit, and 'T' accepts "T", "t" or a blank. Every other
  // character must match exactly, so "2026-11-02T10:00:00Z" passes its first 19 characters.
  constexpr std::string_view kDateTime = "dddd-dd-ddTdd:dd:dd";
  if (text.size() < kDateTime.size()) return false;
  for (std::size_t i = 0; i < kDateTime.size(); ++i) {
    char want = kDateTime[i], c = text[i];
    bool fits = want == 'd' ? is_digit(c) : want == 'T' ? (c == 'T' || c == 't' || c == ' ') : c == want;
    if (!fits) return false;
  }
  std::string_view zone = text.substr(kDateTime.size());
  // `digits` starts at 1 to step over the dot: ".25Z" leaves the zone "Z", while a lone "."
  // followed by no digit is refused.
  if (zone.starts_with('.')) {
    std::size_t digits = 1;
    while (digits < zone.size() && is_digit(zone[digits])) ++digits;
    if (digits == 1) return false;
    zone.remove_prefix(digits);
  }
  if (zone == "Z" || zone == "z") return true;
  // The offset must be exactly six characters, as in "+05:30"; "+0530" and "+05:30:00" are
  // refused.
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && is_digit(zone[1]) && is_digit(zone[2]) &&
         zone[3] == ':' && is_digit(zone[4]) && is_digit(zone[5]);
}

}  // namespace

Result<std::string, Error> calendar_date(std::string_view rfc3339) {
  std::string_view t = rfc3339;
  // two_digits runs only after the form check has proved that those positions hold digits. The
  // offsets are 5 (month), 8 (day), 11 (hour), 14 (minute) and 17 (second); a second of 60 allows
  // for a leap second.
  bool valid = has_rfc3339_form(t) && two_digits(t, 5) >= 1 && two_digits(t, 5) <= 12 && two_digits(t, 8) >= 1 &&
               two_digits(t, 8) <= 31 && two_digits(t, 11) <= 23 && two_digits(t, 14) <= 59 && two_digits(t, 17) <= 60;
  if (!valid) return fail(error(Kind::Decode, "pub_date is not an RFC 3339 time: " + std::string(rfc3339)));
  // The date is taken as written, in the time's own zone, and is not converted to UTC.
  return std::string(t.substr(0, 10));
}

namespace {

Result<std::optional<std::string>, Error> optional_text(const nlohmann::json& feed, const char* key) {
  auto it = feed.find(key);
  // A missing key and an explicit null both give no text. Any other JSON type, such as a number,
  // is a Decode error.
  if (it == feed.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(error(Kind::Decode, std::string(key) + " is not a string"));
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::string, Error> required_text(const nlohmann::json& object, const char* key) {
  auto text = TRY(optional_text(object, key));
  if (!text) return fail(error(Kind::Decode, std::string("missing field `") + key + "`"));
  return *text;
}

// The object holding "url" and "signature" for this computer.
Result<const nlohmann::json*, Error> entry_for_target(const nlohmann::json& feed) {
  // Without "platforms", the feed object itself holds "url" and "signature" (the flat form). With
  // it, the keys are tried in kTargetKeys order, and any entry that is not an object is skipped.
  auto platforms = feed.find("platforms");
  if (platforms == feed.end()) return &feed;
  if (!platforms->is_object()) return fail(error(Kind::Decode, "platforms is not an object"));
  for (auto key : kTargetKeys) {
    auto it = platforms->find(std::string(key));
    if (it != platforms->end() && it->is_object()) return &*it;
  }
  return fail(error(Kind::NoTarget, "the feed has no entry for " + std::string(kTargetKeys[1])));
}

// The fields are read in this order, and the first failure is the one reported. A pub_date that is
// present but malformed rejects the whole release, not just the date.
Result<Release, Error> release_from(const nlohmann::json& feed, std::string version) {
  Release r;
  r.version = std::move(version);
  r.notes = TRY(optional_text(feed, "notes"));
  if (auto published = TRY(optional_text(feed, "pub_date"))) r.pub_date = TRY(calendar_date(*published));
  const nlohmann::json* entry = TRY(entry_for_target(feed));
  r.url = TRY(required_text(*entry, "url"));
  r.signature = TRY(required_text(*entry, "signature"));
  return r;
}

bool is_newer(const platform::SemVer& offered, const platform::SemVer& running, bool allow_downgrades) {
  // With downgrades allowed, any other version counts: 0.12.0 is offered while 0.13.0 runs.
  // Otherwise the offered version must be strictly greater.
  return allow_downgrades ? !(offered == running) : offered > running;
}

// The signature's trusted comment names the version: the word "version:<version>".
bool names_version(std::string_view comment, std::string_view version) {
  // The comment is split at blanks and tabs, and a word must match whole: "version:0.14.0-beta"
  // does not name 0.14.0. Adding 1 to `end` steps over the separator, and empty words between two
  // blanks never match.
  std::string word = "version:" + std::string(version);
  std::size_t i = 0;
  while (i < comment.size()) {
    auto end = comment.find_first_of(" \t", i);
    if (end == std::string_view::npos) end = comment.size();
    if (comment.substr(i, end - i) == word) return true;
    i = end + 1;
  }
  return false;
}

Result<platform::minisign::PublicKey, Error> release_key(const Settings& settings) {
  // The setting holds the Base64 of a whole minisign public-key file, which is decoded first and
  // then parsed.
  auto file = platform::base64_decode(settings.pubkey);
  if (!file) return fail(error(Kind::Signature, "the update key is not Base64"));
  auto key = platform::minisign::PublicKey::parse(*file);
  if (!key) return fail(error(Kind::Signature, key.error().message));
  return *key;
}

// The executable as it will run from the bundle's own place, whatever name the bundle is
// installed under: reached without leaving the bundle (a link through the archive's bundle
// name would dangle there), a file that may be executed.
Result<void, Error> require_executable(int unpacked, const std::string& bundle, const std::filesystem::path& inside) {
  // O_NOFOLLOW refuses a bundle folder that is a link. open_beneath then resolves `inside` without
  // leaving that folder. All failures, including the folder failing to open, collapse into one
  // message.
  platform::UniqueFd folder(::openat(unpacked, bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  auto found = platform::open_beneath(folder.get(), inside);
  struct stat info {};
  // The regular-file test uses fstat on the descriptor that was opened, and faccessat tests the
  // execute permission of the same path below the folder.
  if (!folder.valid() || !found || ::fstat(found->get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      ::faccessat(folder.get(), inside.c_str(), X_OK, 0) != 0)
    return fail(error(Kind::Install, "the update has no executable at " + (bundle / inside).string()));
  return {};
}

// What the system said, in the words a person reads when a volume is full.
std::string disk_text(int code) {
  if (code == ENOSPC) return "no space left on the volume";
  if (code == EDQUOT) return "the disk quota is used up";
  return platform::OsError{code}.to_string();
}

// "512 bytes", "6.0 MiB", "1.0 GiB".
std::string amount(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  // Example: 1023 gives "1023 bytes", 1536 gives "1.5 KiB", and 6291456 is divided twice to give
  // "6.0 MiB". The loop stops at TiB, however large the value.
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  for (; value >= 1024 && unit + 1 < std::size(kUnits); ++unit) value /= 1024;
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

Result<void, Error> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A short write removes only the bytes that were written, and the loop writes the rest. A call
    // interrupted by a signal (EINTR) is retried.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(error(Kind::Io, "cannot save the download: " + disk_text(errno)));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The volume holds what the archive's entries declare, with a block for each entry (rounding
// and folders), and a file record for each where the volume counts them.
Result<void, Error> require_room(int folder, const platform::ArchiveSize& size) {
  struct statvfs volume {};
  if (::fstatvfs(folder, &volume) != 0)
    return fail(error(Kind::Io, "cannot ask the volume for its free space: " + platform::OsError::last().to_string()));
  // f_frsize is preferred, with f_bsize used where the volume reports it as 0. Example: 10 MiB
  // declared in 200 entries, with 4096-byte blocks, needs 10485760 + 819200 bytes, which amount()
  // shows as "10.8 MiB".
  const std::uint64_t block = volume.f_frsize ? volume.f_frsize : volume.f_bsize;
  const std::uint64_t free = static_cast<std::uint64_t>(volume.f_bavail) * block;
  const std::uint64_t needed = size.bytes + size.entries * block;
  if (needed > free)
    return fail(error(Kind::Install, "there is not enough space on the volume: the update needs " + amount(needed) +
                                         " and " + amount(free) + " are free"));
  // A volume that reports no file records (f_files of 0) does not count them, so the file-count
  // test is skipped there.
  if (volume.f_files > 0 && volume.f_favail < size.entries)
    return fail(error(Kind::Install, "there is not enough space on the volume for the update's " +
                                         std::to_string(size.entries) + " files"));
  return {};
}

}  // namespace

Settings Settings::of(const Config& config) {
  Settings s;
  auto updater = config.plugins.find("updater");
  // A missing or non-object "updater" entry gives the defaults. Keys of the wrong type are ignored
  // silently rather than reported.
  if (updater == config.plugins.end() || !updater->is_object()) return s;
  if (auto key = updater->find("pubkey"); key != updater->end() && key->is_string()) s.pubkey = key->get<std::string>();
  if (auto down = updater->find("allowDowngrades"); down != updater->end() && down->is_boolean())
    s.allow_downgrades = down->get<bool>();
  return s;
}

std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                          std::string_view version) {
  std::string v(version);
  // The "+" is encoded before anything is substituted, so only the version is changed:
  // "0.13.0+build.5" becomes "0.13.0%2Bbuild.5". The target and the architecture are inserted as
  // they stand.
  replace_all(v, "+", "%2B");
  std::string url(endpoint);
  replace_all(url, "{{target}}", target);
  replace_all(url, "{{arch}}", arch);
  replace_all(url, "{{current_version}}", v);
  return url;
}

// --- builder and check --------------------------------------------------------------------

Result<void, Error> UpdaterBuilder::endpoints(std::vector<std::string> addresses) {
  // Every address is checked before any is stored, so one bad address leaves the earlier list in
  // place. These are still templates; `ask` checks each again after filling it in.
  for (const auto& a : addresses) TRY(require_https(a));
  endpoints_ = std::move(addresses);
  return {};
}

Result<Updater, Error> UpdaterBuilder::build() const {
  if (endpoints_.empty()) return fail(error(Kind::NoEndpoints, "no update feed address is set"));
  return Updater(settings_, transport_, limits_, endpoints_);
}

Result<std::optional<Release>, Error> Updater::check(std::string_view current_version) const {
  // This error is returned only when there are no endpoints, which build() already refuses.
  Error last = error(Kind::NoRelease, "no feed address gave a usable release");
  for (const auto& endpoint : endpoints_) {
    auto found = ask(endpoint, current_version);
    // A success stops the loop even when it means "nothing new" (an empty optional). When every
    // address fails, the error returned is the last one's.
    if (found) return found;
    last = found.error();
  }
  return fail(last);
}

Result<std::optional<Release>, Error> Updater::ask(const std::string& endpoint, std::string_view current_version) const {
  // The running version is parsed before any request is sent. The address, though, receives
  // `current_version` as given, including a leading 'v'.
  auto running = TRY(version_of(current_version));
  std::string url = fill_endpoint(endpoint, kTarget, kArch, current_version);
  TRY(require_https(url));
  auto client = TRY(client_for(transport_));
  auto answer = client.send({.method = "GET",
                             .url = url,
                             .headers = {{"Accept", "application/json"}},
                             .https_only = true,
                             .max_body_bytes = kMaxFeedBytes});
  // TooLarge is tested before the general mapping, so an oversized answer is reported as Decode,
  // not Transfer.
  if (!answer && answer.error().kind == platform::http::Failure::Kind::TooLarge)
    return fail(error(Kind::Decode, "the update feed's answer is longer than " + std::to_string(kMaxFeedBytes) + " bytes"));
  if (!answer) return fail(http_error(answer.error()));
  // 204 means nothing new. Any other 2xx status has its body parsed, even when that body is empty.
  if (answer->status == 204) return std::optional<Release>{};
  if (answer->status < 200 || answer->status > 299)
    return fail(error(Kind::NoRelease, "the update feed answered with status " + std::to_string(answer->status)));
  auto feed = nlohmann::json::parse(answer->body, nullptr, false);
  if (feed.is_discarded() || !feed.is_object()) return fail(error(Kind::Decode, "the update feed's answer is not a JSON object"));
  std::string version = TRY(required_text(feed, "version"));
  // Release.version is kept without the 'v', so "v0.14.0" requires the trusted-comment word
  // "version:0.14.0".
  if (version.starts_with('v')) version.erase(0, 1);
  if (!is_newer(TRY(version_of(version)), running, settings_.allow_downgrades)) return std::optional<Release>{};
  Release release = TRY(release_from(feed, std::move(version)));
  release.settings = settings_;
  release.transport = transport_;
  release.limits = limits_;
  return std::optional<Release>(std::move(release));
}

// --- staging, download, verify, install ----------------------------------------------------

Result<DownloadedArchive, Error> download(const Release& release, const std::filesystem::path& executable,
                                          const OnChunk& on_chunk, OnLeftover on_leftover) {
  // The address, bundle and client are checked before the staging folder is made, so failures at
  // these steps leave no folder behind.
  TRY(require_https(release.url));
  auto bundle = TRY(bundle_of(executable));
  auto client = TRY(client_for(release.transport));
  // `staged` owns the staging folder from here on. Any early return drops it, which removes the
  // folder together with the partial download.
  StagedArchive staged{TRY(Staging::beside(bundle, std::move(on_leftover))), {}, bundle, release.limits};
  staged.file = platform::UniqueFd(
      ::openat(staged.staging.fd(), kArchive, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!staged.file.valid()) return fail(error(Kind::Io, "cannot make the download file: " + disk_text(errno)));

  // Both callbacks run on the client's thread while `send` waits here.
  const std::uint64_t limit = release.limits.download;
  std::uint64_t received = 0;
  bool announced_too_large = false;
  std::optional<Error> refused;
  auto sink = [&](std::string_view piece) {
    // Subtracting `received` from `limit` cannot go below zero, because `received` never passes
    // `limit`, and comparing this way avoids overflow. Example: with 10 bytes left, a 20-byte
    // piece is refused.
    if (announced_too_large || piece.size() > limit - received) {
      refused = error(Kind::Install, "the update is larger than " + amount(limit) + ", the most this version accepts");
      return false;
    }
    if (auto written = write_all(staged.file.get(), piece); !written) {
      refused = written.error();
      return false;
    }
    received += piece.size();
    return true;
  };
  auto progress = [&](std::size_t length, std::optional<std::uint64_t> total) {
    // An announced total over the limit makes the sink refuse the next piece it is given.
    announced_too_large = total && *total > limit;
    if (on_chunk) on_chunk(length, total);
  };
  auto answer = client.send({.method = "GET",
                             .url = release.url,
                             .headers = {{"Accept", "application/octet-stream"}},
                             .https_only = true,
                             .on_body_chunk = progress,
                             .body_sink = sink});
  // This is tested first so that the sink's own reason is reported, whatever `send` says once it
  // has been stopped.
  if (refused) return fail(*refused);
  if (!answer) return fail(http_error(answer.error()));
  if (answer->status < 200 || answer->status > 299)
    return fail(error(Kind::Status, "the download answered with status " + std::to_string(answer->status)));
  // The status is checked after the body has been written. A body from a failed answer is
  // discarded with the staging folder.
  return DownloadedArchive(std::move(staged));
}

Result<VerifiedArchive, Error> verify(const Release& release, DownloadedArchive archive) {
  // The key is read from the settings only now, so a bad key fails verification rather than the
  // check or the download.
  auto key = TRY(release_key(release.settings));
  auto file = platform::base64_decode(release.signature);
  if (!file) return fail(error(Kind::Signature, "the signature is not Base64"));
  auto signature = platform::minisign::Signature::parse(*file);
  if (!signature) return fail(error(Kind::Signature, signature.error().message));
  if (auto checked = platform::minisign::verify_file(key, *signature, archive.staged_.file.get()); !checked)
    return fail(error(Kind::Signature, checked.error().message));
  // The version test runs only once verify_file has accepted the signature over the archive's
  // descriptor.
  if (!names_version(signature->trusted_comment, release.version))
    return fail(error(Kind::Signature, "the signature was made for another version than " + release.version));
  return VerifiedArchive(std::move(archive));
}

Result<std::filesystem::path, Error> install(VerifiedArchive archive, const std::filesystem::path& executable,
                                             const platform::ReplaceSeams& seams) {
  StagedArchive& staged = archive.staged_;
  Staging& staging = staged.staging;
  auto bundle = TRY(bundle_of(executable));
  // The bundle is derived again and compared with the one the download was staged beside, so an
  // archive is never swapped in for a different application.
  if (bundle != staged.bundle) return fail(error(Kind::Install, "the update was downloaded for another application"));
  auto source = platform::ArchiveSource::file(staged.file.get());
  auto unpacked = TRY(make_folder_in(staging.fd(), kUnpacked));
  // The room is measured from the length of the staging folder's path. The same room bounds the
  // sizes measured here and the extraction that follows.
  const auto room = platform::PathRoom::below(staging.path() / kUnpacked);
  // The archive is measured before anything is unpacked. The declared sizes drive the free-space
  // test, and the extraction is held to them.
  auto declared = platform::measure_archive(source, {.bytes = staged.limits.unpacked, .entries = staged.limits.entries}, room);
  if (!declared) return fail(error(Kind::Install, declared.error().message));
  TRY(require_room(unpacked.get(), *declared));
  if (auto done = platform::extract_archive(source, unpacked.get(), *declared, room); !done)
    return fail(error(Kind::Install, done.error().message));
  auto fresh = TRY(unpacked_bundle(unpacked.get()));
  // Example: the bundle "/Applications/Kavra.app" and the executable
  // "/Applications/Kavra.app/Contents/MacOS/kavra" give "Contents/MacOS/kavra". That path is
  // checked inside the new bundle, whatever that bundle's name.
  auto inside = executable.lexically_relative(bundle);
  TRY(require_executable(unpacked.get(), fresh, inside));
  auto previous = TRY(make_folder_in(staging.fd(), kPrevious));
  // The old bundle's name is reused in kPrevious, so after a two-rename swap it sits at
  // previous/<place>.
  const std::string place = bundle.filename().string();
  auto swapped = platform::replace_path({unpacked.get(), fresh}, {staging.beside_fd(), place}, {previous.get(), place}, seams);
  if (!swapped) {
    // Marking the swap as failed before close() makes the settling undo the swap, putting the old
    // bundle back, instead of finishing it.
    staging.note_failed_swap(fresh, seams.fail_marking);
    // The bundle's place is empty while another installation sits between its two renames.
    if (swapped.error().code == ENOENT && staging.another_installation_runs())
      return fail(error(Kind::Install, "another installation of an update is under way; try again when it has finished"));
    std::string why = "cannot replace the application: " + swapped.error().to_string();
    // The settling's own failure is appended, and its description says where the copies of the
    // program now are.
    if (auto settled = staging.close(); !settled) why += "; " + settled.error().description;
    return fail(error(Kind::Io, why));
  }
  (void)::fsync(staging.beside_fd());
  (void)::fsync(unpacked.get());
  // The staging folder, still holding the old bundle, is removed when `archive` is destroyed on
  // return.
  return bundle / inside;  // the old bundle leaves with the staging folder
}

}  // namespace shell::updater
