// An update whose download never ends in time: the feed at the build's own base address offers
// 0.14.0, and its archive, at another host's address, trickles in without a size (a thousand
// pieces of 100 bytes a second, for far longer than the download's time limit), so the program
// sends a progress event for every piece until the download is cut short.
//
//   UpdateFeed feed(shape::listen(shape::port_of(base)));
//   trickling_update::offer(feed, base);
//   ... start an installation ...
//   eventually([&] { return trickling_update::sent(feed) >= 10000; });   // well under way
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/update_feed.h"
#include "platform/base64.h"
#include "production_shape/shape.h"

namespace trickling_update {

inline const std::string kArchiveHost = "updates.kavra.test";
inline const std::string kArchivePath = "/files/kavra-0.14.0-trickling.tar.gz";

inline std::string feed_path(const std::string& base) {
  return shape::path_prefix(base) + "/v1/updates/darwin/aarch64/0.13.0";
}

inline void offer(UpdateFeed& feed, const std::string& base) {
  nlohmann::json answer = {{"version", "0.14.0"},
                           {"notes", nullptr},
                           {"pub_date", nullptr},
                           {"url", "https://" + kArchiveHost + kArchivePath},
                           {"signature", platform::base64_encode("never checked: the download does not end")}};
  feed.route(feed_path(base), 200, answer.dump(),
             {{"content_type", "application/json"}});
  feed.route(kArchivePath, 200, std::string(1000, 'k'), {{"piece", 100}, {"length", false}, {"repeat", 100000}});
}

// The update checks the feed has answered so far.
inline std::size_t checks(UpdateFeed& feed, const std::string& base) {
  std::size_t n = 0;
  for (const auto& r : feed.requests()) n += r["path"].get<std::string>().starts_with(feed_path(base));
  return n;
}

// The archive's bytes the feed has written so far.
inline std::uint64_t sent(UpdateFeed& feed) {
  std::uint64_t total = 0;
  for (const auto& r : feed.requests())
    if (r["path"] == kArchivePath) total += r["sent"].get<std::uint64_t>();
  return total;
}

// The staging folders beside the bundle in `folder`.
inline std::vector<std::filesystem::path> staging_folders(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(".kavra-update-")) found.push_back(entry.path());
  return found;
}

}  // namespace trickling_update
