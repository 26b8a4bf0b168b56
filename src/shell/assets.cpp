/*
 * Serves embedded files to the web views. A request path is normalised, looked up in the
 * perfect-hash table with fallbacks, Brotli-unpacked into a fresh buffer, and typed first by
 * leading bytes and then by extension. The lookup and the table layout come from the shared asset
 * table header; nothing here keeps state between requests.
 */
#include "shell/assets.h"

#include <algorithm>
#include <array>

#include "platform/brotli.h"
#include "platform/percent_decoding.h"

namespace shell {

std::optional<PackedAsset> AssetBundle::find(std::string_view key) const {
  // `asset_slot_index` takes a modulo by both sizes, so an empty table must stop here.
  if (table_.slots.empty() || table_.seeds.empty()) return std::nullopt;
  const AssetSlot& slot = table_.slots[asset_slot_index(key, table_.seeds, table_.slots.size())];
  // The hash sends any key, known or not, to some slot, so the stored key must match. A free slot
  // has a null key.
  if (slot.key.data() == nullptr || slot.key != key) return std::nullopt;
  return PackedAsset{{table_.blob + slot.offset, slot.size}, slot.unpacked_size};
}

std::vector<std::string_view> AssetBundle::keys() const {
  std::vector<std::string_view> keys;
  for (const AssetSlot& slot : table_.slots) {
    if (slot.key.data() != nullptr) keys.push_back(slot.key);
  }
  // Slot order follows the hash, so the keys are sorted for a stable order.
  std::sort(keys.begin(), keys.end());
  return keys;
}

namespace {

// A request path as the bundle's keys see it, without the key's leading "/".
std::string requested_path(std::string_view request_path) {
  // Only one trailing slash is dropped: "/docs/" becomes "/docs".
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = platform::utf8_lossy(platform::percent_decode(request_path));
  if (path.empty()) return "index.html";
  // Only one leading slash is dropped, and it is dropped after decoding, so "/docs" becomes
  // "docs".
  if (path.starts_with('/')) path.erase(0, 1);
  return path;
}

std::optional<PackedAsset> find_with_fallbacks(const AssetBundle& bundle, std::string_view path) {
  std::string key = "/" + std::string(path);
  // For "docs" this tries "/docs", then "/docs.html", then "/docs/index.html".
  for (std::string_view suffix : {"", ".html", "/index.html"}) {
    if (auto entry = bundle.find(key + std::string(suffix))) return entry;
  }
  // Any path that matches nothing gets the application's main page.
  return bundle.find("/index.html");
}

// Leading bytes that name a binary file type, at most two parts (RIFF containers need two).
// Text formats are never sniffed, and neither are KTX textures or glTF binaries, which the
// web application loads by fetch and expects typed by extension.
struct Magic {
  // Counted from the start of the body.
  std::size_t offset;
  std::string_view bytes;
};
struct Signature {
  std::array<Magic, 2> parts;
  std::string_view type;
};

using namespace std::string_view_literals;
// The first match wins, so "ftypavif" must stay before the generic "ftyp" (MP4). The two RIFF
// entries differ only in their bytes at offset 8.
constexpr Signature kSignatures[] = {
    {{{{0, "\0asm"sv}}}, "application/wasm"},
    {{{{0, "\xff\xd8\xff"sv}}}, "image/jpeg"},
    {{{{0, "\x89PNG\r\n\x1a\n"sv}}}, "image/png"},
    {{{{0, "GIF87a"sv}}}, "image/gif"},
    {{{{0, "GIF89a"sv}}}, "image/gif"},
    {{{{0, "RIFF"sv}, {8, "WEBP"sv}}}, "image/webp"},
    {{{{0, "\0\0\x01\0"sv}}}, "image/vnd.microsoft.icon"},
    {{{{4, "ftypavif"sv}}}, "image/avif"},
    {{{{0, "wOF2"sv}}}, "application/font-woff"},
    {{{{0, "wOFF"sv}}}, "application/font-woff"},
    {{{{0, "\0\x01\0\0\0"sv}}}, "application/font-sfnt"},
    {{{{0, "OTTO"sv}}}, "application/font-sfnt"},
    {{{{0, "%PDF-"sv}}}, "application/pdf"},
    {{{{0, "PK\x03\x04"sv}}}, "application/zip"},
    {{{{0, "\x1f\x8b\x08"sv}}}, "application/gzip"},
    {{{{0, "\xfd" "7zXZ\0"sv}}}, "application/x-xz"},
    {{{{0, "7z\xbc\xaf\x27\x1c"sv}}}, "application/x-7z-compressed"},
    {{{{0, "\x28\xb5\x2f\xfd"sv}}}, "application/zstd"},
    {{{{4, "ftyp"sv}}}, "video/mp4"},
    {{{{0, "\x1a\x45\xdf\xa3"sv}}}, "video/webm"},
    {{{{0, "OggS"sv}}}, "audio/ogg"},
    {{{{0, "fLaC"sv}}}, "audio/x-flac"},
    {{{{0, "RIFF"sv}, {8, "WAVE"sv}}}, "audio/x-wav"},
    {{{{0, "ID3"sv}}}, "audio/mpeg"},
};

bool has_magic(std::span<const std::uint8_t> body, const Magic& magic) {
  // An empty part always matches, so a one-part signature leaves its second part default.
  if (magic.bytes.empty()) return true;
  // A body shorter than the bytes it would need never matches.
  if (body.size() < magic.offset + magic.bytes.size()) return false;
  return std::equal(magic.bytes.begin(), magic.bytes.end(), body.begin() + magic.offset,
                    [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

std::optional<std::string_view> sniffed_type(std::span<const std::uint8_t> body) {
  for (const Signature& signature : kSignatures) {
    if (has_magic(body, signature.parts[0]) && has_magic(body, signature.parts[1]))
      return signature.type;
  }
  return std::nullopt;
}

struct Extension {
  std::string_view extension;
  std::string_view type;
};
constexpr Extension kExtensions[] = {
    {"bin", "application/octet-stream"}, {"css", "text/css"},
    {"less", "text/css"},                {"sass", "text/css"},
    {"styl", "text/css"},                {"csv", "text/csv"},
    {"html", "text/html"},               {"ico", "image/vnd.microsoft.icon"},
    {"js", "text/javascript"},           {"mjs", "text/javascript"},
    {"json", "application/json"},        {"jsonld", "application/ld+json"},
    {"mp4", "video/mp4"},                {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},            {"txt", "text/plain"},
};

std::optional<std::string_view> extension_type(std::string_view path) {
  // The text after the last dot, compared case-sensitively: "app.JS" has no known type.
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view extension = path.substr(dot + 1);
  for (const Extension& known : kExtensions) {
    if (known.extension == extension) return known.type;
  }
  return std::nullopt;
}

}  // namespace

std::string asset_content_type(std::string_view requested_path,
                               std::span<const std::uint8_t> body) {
  // A path ending in ".svg" skips sniffing and is always typed by its extension.
  if (!requested_path.ends_with(".svg")) {
    if (auto type = sniffed_type(body)) return std::string(*type);
  }
  // A path with no known extension, such as the fallback route "docs", is served as "text/html".
  return std::string(extension_type(requested_path).value_or("text/html"));
}

std::optional<Asset> serve_asset(const AssetBundle& bundle, std::string_view request_path) {
  std::string path = requested_path(request_path);
  auto entry = find_with_fallbacks(bundle, path);
  if (!entry) return std::nullopt;
  // The stored size is the expected output size; a stream that fails to unpack yields no answer.
  auto body = platform::brotli_decompress(entry->stream, entry->unpacked_size);
  if (!body) return std::nullopt;
  // Typed by the requested `path`, not the matched key: "docs" answered by "/docs/index.html" is
  // still typed from "docs".
  std::string type = asset_content_type(path, *body);
  return Asset{std::move(*body), std::move(type)};
}

}  // namespace shell
