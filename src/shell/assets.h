// The embedded asset bundle and the handler that answers the web views' requests from it.
//
// A bundle is a read-only view over a table that the build generates (cmake/KavraBundle.cmake):
// every file of a folder, each as one Brotli stream in the executable's read-only data, found
// by its key ("/" + path relative to the folder, compared byte for byte) through a perfect hash.
// Nothing is unpacked until a request asks for it, and nothing unpacked is kept.
//
//   std::shared_ptr<const shell::AssetBundle> bundle = context::dist_bundle();
//   if (auto asset = shell::serve_asset(*bundle, "/docs/")) send(asset->body, asset->content_type);
//
// serve_asset answers a request path the way the web application expects: a trailing "/" is
// dropped, the path is percent-decoded as UTF-8 (ill-formed parts become U+FFFD), the empty
// path means "index.html"; a path that names no file is tried with ".html" and "/index.html"
// appended and is finally answered with "/index.html". The content type follows the requested
// path, not the file that answered it. The body is sent as stored: no Content-Security-Policy.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/asset_table.h"

namespace shell {

// One file of a bundle, still packed.
struct PackedAsset {
  std::span<const std::uint8_t> stream;  // one complete Brotli stream
  std::size_t unpacked_size = 0;
};

class AssetBundle {
 public:
  constexpr explicit AssetBundle(AssetTable table) : table_(table) {}

  // The entry with exactly this key, in constant time.
  std::optional<PackedAsset> find(std::string_view key) const;
  // Every key of the bundle, sorted.
  std::vector<std::string_view> keys() const;

 private:
  AssetTable table_;
};

struct Asset {
  std::vector<std::uint8_t> body;
  std::string content_type;
};

// The answer to a request path of the asset scheme; nothing only when even "/index.html" is
// missing (or an entry fails to unpack, which a bundle made by the build never does).
std::optional<Asset> serve_asset(const AssetBundle& bundle, std::string_view request_path);

// The content type of a body served for a requested path (already decoded, without its
// leading "/"): the body's leading bytes where they name a known binary type (never for a path
// ending in ".svg"), else the path's extension, else "text/html".
std::string asset_content_type(std::string_view requested_path, std::span<const std::uint8_t> body);

}  // namespace shell
