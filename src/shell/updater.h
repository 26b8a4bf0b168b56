// The self-update plug-in: asks an update feed for a newer version, downloads its archive,
// checks the archive's minisign signature with the key compiled into the configuration, and
// installs it in place of the running application bundle.
//
//   shell::updater::UpdaterBuilder builder(app.config());
//   TRY(builder.endpoints({"https://service/v1/updates/{{target}}/{{arch}}/{{current_version}}?channel=stable"}));
//   builder.timeout(std::chrono::seconds(20));
//   auto updater = TRY(builder.build());
//   std::optional<Release> release = TRY(updater.check("0.13.0"));
//   std::string bytes = TRY(download(*release, on_chunk));
//   auto archive = TRY(verify(*release, std::move(bytes)));      // nothing is unpacked before this
//   auto new_executable = TRY(install(archive, running_executable));
//   app.restart(new_executable);
//
// The feed answers 204 (nothing new) or 200 with a JSON object:
//   {"version": "0.14.0", "notes": "..." | null, "pub_date": "2026-11-02T10:00:00Z" | null,
//    "url": "https://...", "signature": "<Base64 of the .minisig file>"}
// or, in place of "url" and "signature", "platforms": {"darwin-aarch64": {"url", "signature"}}.
// The signature's trusted comment must name the version as the word "version:0.14.0", so a
// signed archive cannot be offered as another version than the one it was signed for.
//
// The archive (tar or zip, possibly compressed) holds one folder "<name>.app"; the running
// bundle "<folder>/<name>.app/Contents/MacOS/<executable>" is swapped for it in one step, and
// the executable at the same place inside the new bundle is what restarts.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "shell/context.h"

namespace shell::updater {

using platform::Result;

// The system and processor the feed is asked for.
inline constexpr std::string_view kTarget = "darwin";
inline constexpr std::string_view kArch = "aarch64";

// The plug-in's settings, the configuration's plugins["updater"].
struct Settings {
  std::string pubkey;  // Base64 of a minisign public-key file
  bool allow_downgrades = false;

  static Settings of(const Config& config);
};

struct Error {
  enum class Kind {
    Version,        // the feed's or the running version is not a semantic version
    Decode,         // the feed's answer does not decode
    NoRelease,      // no feed address gave a usable release
    Address,        // an address does not parse
    NoTarget,       // the feed names no entry for this target
    UnknownTarget,  // this computer's system or processor has no name
    Connect,        // no connection could be made
    Timeout,        // the time limit ran out
    Transfer,       // any other HTTP failure
    Status,         // a download answered outside 200-299
    Signature,      // no signature, a bad one, or one made for another version
    Insecure,       // an address that is not https
    NoEndpoints,
    Io,             // the file system said no
    Install,        // the archive cannot be installed
  };
  Kind kind;
  std::string description;
};

// How the plug-in reaches the network.
struct Transport {
  std::chrono::milliseconds timeout{20000};
  std::optional<std::string> ca_file;  // tests only: trust these certificates instead
};

// An update the feed offers.
struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // "YYYY-MM-DD", the calendar date of the publication time
  std::string url;
  std::string signature;  // Base64 of the minisign signature file
  Settings settings;
  Transport transport;
};

// The template with "{{target}}", "{{arch}}" and "{{current_version}}" replaced, in this order;
// a "+" in the version is written "%2B".
std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                          std::string_view version);

class Updater {
 public:
  // Nothing when the feed offers no newer version (or, with downgrades allowed, no other one).
  Result<std::optional<Release>, Error> check(std::string_view current_version) const;

 private:
  friend class UpdaterBuilder;
  Updater(Settings settings, Transport transport, std::vector<std::string> endpoints)
      : settings_(std::move(settings)), transport_(std::move(transport)), endpoints_(std::move(endpoints)) {}
  Result<std::optional<Release>, Error> ask(const std::string& endpoint, std::string_view current_version) const;

  Settings settings_;
  Transport transport_;
  std::vector<std::string> endpoints_;
};

class UpdaterBuilder {
 public:
  explicit UpdaterBuilder(const Config& config) : settings_(Settings::of(config)) {}
  // Every address must parse and be https.
  Result<void, Error> endpoints(std::vector<std::string> addresses);
  void timeout(std::chrono::milliseconds limit) { transport_.timeout = limit; }
  void ca_file(std::string path) { transport_.ca_file = std::move(path); }
  Result<Updater, Error> build() const;

 private:
  Settings settings_;
  Transport transport_;
  std::vector<std::string> endpoints_;
};

// Called with each received piece's length and the announced size, when there is one.
using OnChunk = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// The archive's bytes, in memory.
Result<std::string, Error> download(const Release& release, const OnChunk& on_chunk);

// An archive whose signature checked out; only `verify` makes one, and only this is installed.
class VerifiedArchive {
 public:
  std::string_view bytes() const { return bytes_; }

 private:
  friend Result<VerifiedArchive, Error> verify(const Release& release, std::string bytes);
  explicit VerifiedArchive(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string bytes_;
};

Result<VerifiedArchive, Error> verify(const Release& release, std::string bytes);

// Swaps the bundle that holds `executable` for the archive's; answers the executable to start.
Result<std::filesystem::path, Error> install(const VerifiedArchive& archive, const std::filesystem::path& executable);

}  // namespace shell::updater
