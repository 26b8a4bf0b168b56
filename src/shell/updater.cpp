#include "shell/updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "platform/archive.h"
#include "platform/base64.h"
#include "platform/exchange_paths.h"
#include "platform/http.h"
#include "platform/minisign.h"
#include "platform/semver.h"
#include "platform/temp_dir.h"
#include "platform/url.h"

namespace shell::updater {
namespace {

using Kind = Error::Kind;
using platform::fail;

constexpr std::string_view kUserAgent = "kavra-editor-updater/1.0";
// Where the feed lists archives per computer: the bundle's own entry first.
constexpr std::string_view kTargetKeys[] = {"darwin-aarch64-app", "darwin-aarch64"};

Error error(Kind kind, std::string description) { return Error{kind, std::move(description)}; }

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

Error http_error(const platform::http::Failure& failure) {
  if (failure.kind == platform::http::Failure::Kind::Timeout) return error(Kind::Timeout, failure.description);
  if (failure.connect) return error(Kind::Connect, failure.description);
  return error(Kind::Transfer, failure.description);
}

Result<platform::http::Client, Error> client_for(const Transport& transport) {
  auto client = platform::http::Client::create(
      {.timeout = transport.timeout, .user_agent = std::string(kUserAgent), .ca_file = transport.ca_file});
  if (!client) return fail(error(Kind::Transfer, client.error().message));
  return std::move(client).value();
}

Result<void, Error> require_https(std::string_view address) {
  auto url = platform::parse_url(address);
  if (!url) return fail(error(Kind::Address, url.error().message));
  if (url->scheme != "https") return fail(error(Kind::Insecure, "not an https address: " + std::string(address)));
  return {};
}

Result<platform::SemVer, Error> version_of(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  auto v = platform::SemVer::parse(text);
  if (!v) return fail(error(Kind::Version, v.error().message));
  return std::move(v).value();
}

// "2026-11-02T10:00:00Z" or with an offset -> "2026-11-02".
Result<std::string, Error> calendar_date(const std::string& rfc3339) {
  static const std::regex form(R"(^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$)");
  std::smatch m;
  if (!std::regex_match(rfc3339, m, form)) return fail(error(Kind::Decode, "pub_date is not an RFC 3339 time: " + rfc3339));
  int month = std::stoi(m[2]), day = std::stoi(m[3]), hour = std::stoi(m[4]), minute = std::stoi(m[5]);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || std::stoi(m[6]) > 60)
    return fail(error(Kind::Decode, "pub_date is not an RFC 3339 time: " + rfc3339));
  return rfc3339.substr(0, 10);
}

Result<std::optional<std::string>, Error> optional_text(const nlohmann::json& feed, const char* key) {
  auto it = feed.find(key);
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
  auto platforms = feed.find("platforms");
  if (platforms == feed.end()) return &feed;
  if (!platforms->is_object()) return fail(error(Kind::Decode, "platforms is not an object"));
  for (auto key : kTargetKeys) {
    auto it = platforms->find(std::string(key));
    if (it != platforms->end() && it->is_object()) return &*it;
  }
  return fail(error(Kind::NoTarget, "the feed has no entry for " + std::string(kTargetKeys[1])));
}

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
  return allow_downgrades ? !(offered == running) : offered > running;
}

// The signature's trusted comment names the version: the word "version:<version>".
bool names_version(std::string_view comment, std::string_view version) {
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
  auto file = platform::base64_decode(settings.pubkey);
  if (!file) return fail(error(Kind::Signature, "the update key is not Base64"));
  auto key = platform::minisign::PublicKey::parse(*file);
  if (!key) return fail(error(Kind::Signature, key.error().message));
  return *key;
}

Result<std::filesystem::path, Error> bundle_of(const std::filesystem::path& executable) {
  auto macos = executable.parent_path(), contents = macos.parent_path(), bundle = contents.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents" || bundle.extension() != ".app" ||
      !bundle.has_parent_path())
    return fail(error(Kind::Install, "the program does not run from an application bundle"));
  return bundle;
}

// The one "*.app" folder the archive unpacked.
Result<std::filesystem::path, Error> unpacked_bundle(const std::filesystem::path& folder) {
  std::error_code ec;
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) found.push_back(entry.path());
  if (ec) return fail(error(Kind::Io, ec.message()));
  if (found.size() != 1 || found[0].extension() != ".app" || !std::filesystem::is_directory(std::filesystem::symlink_status(found[0])))
    return fail(error(Kind::Install, "the update archive does not hold exactly one application bundle"));
  return found[0];
}

Result<void, Error> require_executable(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(path.c_str(), X_OK) != 0)
    return fail(error(Kind::Install, "the update has no executable at " + path.string()));
  return {};
}

}  // namespace

Settings Settings::of(const Config& config) {
  Settings s;
  auto updater = config.plugins.find("updater");
  if (updater == config.plugins.end() || !updater->is_object()) return s;
  if (auto key = updater->find("pubkey"); key != updater->end() && key->is_string()) s.pubkey = key->get<std::string>();
  if (auto down = updater->find("allowDowngrades"); down != updater->end() && down->is_boolean())
    s.allow_downgrades = down->get<bool>();
  return s;
}

std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                          std::string_view version) {
  std::string v(version);
  replace_all(v, "+", "%2B");
  std::string url(endpoint);
  replace_all(url, "{{target}}", target);
  replace_all(url, "{{arch}}", arch);
  replace_all(url, "{{current_version}}", v);
  return url;
}

// --- builder and check --------------------------------------------------------------------

Result<void, Error> UpdaterBuilder::endpoints(std::vector<std::string> addresses) {
  for (const auto& a : addresses) TRY(require_https(a));
  endpoints_ = std::move(addresses);
  return {};
}

Result<Updater, Error> UpdaterBuilder::build() const {
  if (endpoints_.empty()) return fail(error(Kind::NoEndpoints, "no update feed address is set"));
  return Updater(settings_, transport_, endpoints_);
}

Result<std::optional<Release>, Error> Updater::check(std::string_view current_version) const {
  Error last = error(Kind::NoRelease, "no feed address gave a usable release");
  for (const auto& endpoint : endpoints_) {
    auto found = ask(endpoint, current_version);
    if (found) return found;
    last = found.error();
  }
  return fail(last);
}

Result<std::optional<Release>, Error> Updater::ask(const std::string& endpoint, std::string_view current_version) const {
  auto running = TRY(version_of(current_version));
  std::string url = fill_endpoint(endpoint, kTarget, kArch, current_version);
  TRY(require_https(url));
  auto client = TRY(client_for(transport_));
  auto answer = client.send({.method = "GET", .url = url, .headers = {{"Accept", "application/json"}}, .https_only = true});
  if (!answer) return fail(http_error(answer.error()));
  if (answer->status == 204) return std::optional<Release>{};
  if (answer->status < 200 || answer->status > 299)
    return fail(error(Kind::NoRelease, "the update feed answered with status " + std::to_string(answer->status)));
  auto feed = nlohmann::json::parse(answer->body, nullptr, false);
  if (feed.is_discarded() || !feed.is_object()) return fail(error(Kind::Decode, "the update feed's answer is not a JSON object"));
  std::string version = TRY(required_text(feed, "version"));
  if (version.starts_with('v')) version.erase(0, 1);
  if (!is_newer(TRY(version_of(version)), running, settings_.allow_downgrades)) return std::optional<Release>{};
  Release release = TRY(release_from(feed, std::move(version)));
  release.settings = settings_;
  release.transport = transport_;
  return std::optional<Release>(std::move(release));
}

// --- download, verify, install ------------------------------------------------------------

Result<std::string, Error> download(const Release& release, const OnChunk& on_chunk) {
  TRY(require_https(release.url));
  auto client = TRY(client_for(release.transport));
  auto answer = client.send({.method = "GET",
                             .url = release.url,
                             .headers = {{"Accept", "application/octet-stream"}},
                             .https_only = true,
                             .on_body_chunk = on_chunk});
  if (!answer) return fail(http_error(answer.error()));
  if (answer->status < 200 || answer->status > 299)
    return fail(error(Kind::Status, "the download answered with status " + std::to_string(answer->status)));
  return std::move(answer->body);
}

Result<VerifiedArchive, Error> verify(const Release& release, std::string bytes) {
  auto key = TRY(release_key(release.settings));
  auto file = platform::base64_decode(release.signature);
  if (!file) return fail(error(Kind::Signature, "the signature is not Base64"));
  auto signature = platform::minisign::Signature::parse(*file);
  if (!signature) return fail(error(Kind::Signature, signature.error().message));
  if (auto checked = platform::minisign::verify(key, *signature, bytes); !checked)
    return fail(error(Kind::Signature, checked.error().message));
  if (!names_version(signature->trusted_comment, release.version))
    return fail(error(Kind::Signature, "the signature was made for another version than " + release.version));
  return VerifiedArchive(std::move(bytes));
}

Result<std::filesystem::path, Error> install(const VerifiedArchive& archive, const std::filesystem::path& executable) {
  auto bundle = TRY(bundle_of(executable));
  auto staging = platform::TempDir::create_in(bundle.parent_path(), ".kavra-update-");
  if (!staging) return fail(error(Kind::Io, "cannot make a folder beside the application: " + staging.error().to_string()));
  if (auto unpacked = platform::extract_archive(archive.bytes(), staging->path()); !unpacked)
    return fail(error(Kind::Install, unpacked.error().message));
  auto fresh = TRY(unpacked_bundle(staging->path()));
  auto inside = executable.lexically_relative(bundle);
  TRY(require_executable(fresh / inside));
  if (auto swapped = platform::exchange_paths(fresh, bundle); !swapped)
    return fail(error(Kind::Io, "cannot replace the application: " + swapped.error().to_string()));
  return bundle / inside;  // the old bundle leaves with the staging folder
}

}  // namespace shell::updater
