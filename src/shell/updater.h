// The self-update plug-in: asks an update feed for a newer version, downloads its archive,
// checks the archive's minisign signature with the key compiled into the configuration, and
// installs it in place of the running application bundle.
//
//   shell::updater::UpdaterBuilder builder(app.config());
//   TRY(builder.endpoints({"https://service/v1/updates/{{target}}/{{arch}}/{{current_version}}?channel=stable"}));
//   builder.timeout(std::chrono::seconds(20));
//   auto updater = TRY(builder.build());
//   std::optional<Release> release = TRY(updater.check("0.13.0"));
//   auto downloaded = TRY(download(*release, running_executable, on_chunk, on_leftover));
//   auto archive = TRY(verify(*release, std::move(downloaded)));  // nothing is unpacked before this
//   auto new_executable = TRY(install(std::move(archive), running_executable));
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
//
// Everything happens in a staging folder ".kavra-update-XXXXXX" beside the bundle, on its
// volume: the download streams into a file there (never whole into memory), the signature is
// checked over that file, the archive unpacks from it. An update installs whole or not at all:
// before unpacking, the volume must have room for what the archive's entries declare; every
// file is unpacked in full and flushed to the device before the swap; on any failure the
// running bundle is untouched. The staging folder goes in every case, with the old bundle
// after a swap; what cannot be removed is told to the caller.
// The staging folder and its layout: shell/update_staging.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"
#include "platform/replace_path.h"
#include "platform/result.h"
#include "platform/unique_fd.h"
#include "shell/context.h"
#include "shell/update_staging.h"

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
  // When set, the check's and the download's clients are made through it, so that closing it
  // cuts them short; none: clients of their own.
  std::shared_ptr<platform::http::ClientSet> clients;
};

// Bounds on what an update may take; over one, it is refused as an installation failure.
struct Limits {
  std::uint64_t download = std::uint64_t{1} << 30;  // the archive's bytes
  std::uint64_t unpacked = std::uint64_t{4} << 30;  // what its files hold, unpacked
  std::uint64_t entries = 100000;                   // its files, folders and links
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
  Limits limits;
};

// The template with "{{target}}", "{{arch}}" and "{{current_version}}" replaced, in this order;
// a "+" in the version is written "%2B".
std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                          std::string_view version);

// The calendar date "YYYY-MM-DD" of an RFC 3339 time ("2026-11-02T23:30:00-05:00" ->
// "2026-11-02"); Decode with "pub_date is not an RFC 3339 time: {text}" for any other text.
Result<std::string, Error> calendar_date(std::string_view rfc3339);

class Updater {
 public:
  // Nothing when the feed offers no newer version (or, with downgrades allowed, no other one).
  Result<std::optional<Release>, Error> check(std::string_view current_version) const;

 private:
  friend class UpdaterBuilder;
  Updater(Settings settings, Transport transport, Limits limits, std::vector<std::string> endpoints)
      : settings_(std::move(settings)),
        transport_(std::move(transport)),
        limits_(limits),
        endpoints_(std::move(endpoints)) {}
  Result<std::optional<Release>, Error> ask(const std::string& endpoint, std::string_view current_version) const;

  Settings settings_;
  Transport transport_;
  Limits limits_;
  std::vector<std::string> endpoints_;
};

class UpdaterBuilder {
 public:
  explicit UpdaterBuilder(const Config& config) : settings_(Settings::of(config)) {}
  // Every address must parse and be https.
  Result<void, Error> endpoints(std::vector<std::string> addresses);
  void timeout(std::chrono::milliseconds limit) { transport_.timeout = limit; }
  void ca_file(std::string path) { transport_.ca_file = std::move(path); }
  void clients(std::shared_ptr<platform::http::ClientSet> set) { transport_.clients = std::move(set); }
  void limits(Limits limits) { limits_ = limits; }
  Result<Updater, Error> build() const;

 private:
  Settings settings_;
  Transport transport_;
  Limits limits_;
  std::vector<std::string> endpoints_;
};

// Called with each received piece's length and the announced size, when there is one.
using OnChunk = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
// An archive on disk in the staging folder beside the bundle it is meant for.
struct StagedArchive {
  Staging staging;
  platform::UniqueFd file;  // read by position, from the start
  std::filesystem::path bundle;
  Limits limits;
};

class VerifiedArchive;

// A downloaded archive, not yet trusted: nothing but `verify` takes it.
class DownloadedArchive {
 private:
  friend Result<DownloadedArchive, Error> download(const Release&, const std::filesystem::path&, const OnChunk&, OnLeftover);
  friend class VerifiedArchive;
  friend Result<VerifiedArchive, Error> verify(const Release& release, DownloadedArchive archive);
  explicit DownloadedArchive(StagedArchive staged) : staged_(std::move(staged)) {}
  StagedArchive staged_;
};

// Streams the archive into a new staging folder beside the bundle that holds `executable`.
// Past `release.limits.download` bytes (announced or received) it stops with Kind::Install.
Result<DownloadedArchive, Error> download(const Release& release, const std::filesystem::path& executable,
                                          const OnChunk& on_chunk, OnLeftover on_leftover);

// An archive whose signature checked out; only `verify` makes one, and only this is installed.
class VerifiedArchive {
 private:
  friend Result<VerifiedArchive, Error> verify(const Release& release, DownloadedArchive archive);
  friend Result<std::filesystem::path, Error> install(VerifiedArchive archive, const std::filesystem::path& executable,
                                                      const platform::ReplaceSeams& seams);
  explicit VerifiedArchive(DownloadedArchive archive) : staged_(std::move(archive.staged_)) {}
  StagedArchive staged_;
};

Result<VerifiedArchive, Error> verify(const Release& release, DownloadedArchive archive);

// Swaps the bundle that holds `executable` for the archive's; answers the executable to start.
// The staging folder, with the old bundle once swapped, is removed before it answers; after a
// failed swap that cannot be undone (something else took the bundle's place), it stays, and
// the failure says where the program's copies are.
// `seams`: tests only.
Result<std::filesystem::path, Error> install(VerifiedArchive archive, const std::filesystem::path& executable,
                                             const platform::ReplaceSeams& seams = {});

}  // namespace shell::updater
