// The asset handler over a bundle laid out like the web application's: 36 small files under
// the same paths, with the real leading bytes of each binary kind, packed by the same build step.
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "shell/assets.h"

namespace fixture {
std::shared_ptr<const shell::AssetBundle> assets_bundle();
}

namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> fixture_file(std::string_view key) {
  fs::path path = fs::path(KAVRA_SOURCE_DIR) / "tests/assets/fixture" / fs::path(key).relative_path();
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Entry {
  const char* key;
  const char* type;
};

// Every entry requested by its own key, with the type the handler must give it.
constexpr Entry kEntries[] = {
    {"/index.html", "text/html"},
    {"/assets/index-D-108dtN.js", "text/javascript"},
    {"/assets/index-jh-TJV-1.css", "text/css"},
    {"/assets/kavra_runtime_api_bg-fysbM01T.wasm", "application/wasm"},
    {"/assets/kavra_expr_bg-DkwqhNRw.wasm", "application/wasm"},
    {"/assets/__vite-browser-external-BIHI7g3E.js", "text/javascript"},
    {"/assets/noise-palette-D6JgTkTl.jpg", "image/jpeg"},
    {"/assets/PT-Root-UI-VF-CDzhckHZ.woff2", "application/font-woff"},
    {"/filament/filament.js", "text/javascript"},
    {"/filament/filament.wasm", "application/wasm"},
    {"/ibl/indoor_ibl.ktx", "text/html"},
    {"/ibl/indoor_skybox.ktx", "text/html"},
    {"/ibl/night_ibl.ktx", "text/html"},
    {"/ibl/night_skybox.ktx", "text/html"},
    {"/ibl/outdoor_ibl.ktx", "text/html"},
    {"/ibl/outdoor_skybox.ktx", "text/html"},
    {"/ibl/overcast_ibl.ktx", "text/html"},
    {"/ibl/overcast_skybox.ktx", "text/html"},
    {"/ibl/studio_ibl.ktx", "text/html"},
    {"/ibl/studio_skybox.ktx", "text/html"},
    {"/ibl/sunset_ibl.ktx", "text/html"},
    {"/ibl/sunset_skybox.ktx", "text/html"},
    {"/filament-viewport-fixture.glb", "text/html"},
    {"/fonts/inter/Inter-Regular.ttf", "application/font-sfnt"},
    {"/fonts/inter/Inter-Bold.ttf", "application/font-sfnt"},
    {"/fonts/inter/OFL.txt", "text/plain"},
    {"/fonts/inter/README.md", "text/html"},
    {"/docs/index.html", "text/html"},
    {"/docs/docs.css", "text/css"},
    {"/docs/docs.js", "text/javascript"},
    {"/docs/reference.js", "text/javascript"},
    {"/docs/reference-data.js", "text/javascript"},
    {"/docs/reference.json", "application/json"},
    {"/docs/kavra-agent-guide.md", "text/html"},
    {"/docs/kavra-manifest.schema.json", "application/json"},
    {"/docs/logo.png", "image/png"},
};

TEST(AssetHandler, ServesEveryEntryByItsKeyWithItsType) {
  auto bundle = fixture::assets_bundle();
  ASSERT_EQ(bundle->keys().size(), std::size(kEntries));
  for (const Entry& entry : kEntries) {
    auto asset = shell::serve_asset(*bundle, entry.key);
    ASSERT_TRUE(asset) << entry.key;
    EXPECT_EQ(asset->body, fixture_file(entry.key)) << entry.key;
    EXPECT_EQ(asset->content_type, entry.type) << entry.key;
  }
}

struct Request {
  const char* path;
  const char* served;  // the entry whose body answers
  const char* type;
};

constexpr Request kRequests[] = {
    // The root, and the empty path, are the editor page.
    {"/", "/index.html", "text/html"},
    {"", "/index.html", "text/html"},
    {"//", "/index.html", "text/html"},
    // A folder is its index page, with or without the trailing "/", with or without the leading one.
    {"/docs", "/docs/index.html", "text/html"},
    {"/docs/", "/docs/index.html", "text/html"},
    {"docs", "/docs/index.html", "text/html"},
    {"/docs/index", "/docs/index.html", "text/html"},
    // Only one trailing "/" is dropped.
    {"/docs//", "/index.html", "text/html"},
    {"/assets/index-D-108dtN.js/", "/assets/index-D-108dtN.js", "text/javascript"},
    // Routes of the page and folders without an index page get the editor page.
    {"/scene/42/edit", "/index.html", "text/html"},
    {"/fonts/inter", "/index.html", "text/html"},
    {"/fonts/inter/", "/index.html", "text/html"},
    // Percent-escapes are decoded before the lookup, "/" among them.
    {"/assets/index-D-108dtN%2Ejs", "/assets/index-D-108dtN.js", "text/javascript"},
    {"/docs%2Flogo.png", "/docs/logo.png", "image/png"},
    {"/%64ocs/", "/docs/index.html", "text/html"},
    {"%2Fdocs%2Findex.html", "/docs/index.html", "text/html"},
    {"/fonts/inter/OFL%2etxt", "/fonts/inter/OFL.txt", "text/plain"},
    // Ill-formed UTF-8 and stray "%" name no entry.
    {"/%FF", "/index.html", "text/html"},
    {"/docs/index.html%E2%82", "/index.html", "text/html"},
    {"/docs/index.html%", "/index.html", "text/html"},
    // Keys compare byte for byte: letter case matters.
    {"/INDEX.HTML", "/index.html", "text/html"},
    {"/Docs/", "/index.html", "text/html"},
    {"/docs/Logo.png", "/index.html", "text/html"},
    // The type follows the requested path, not the entry that answered it.
    {"/docs/missing.css", "/index.html", "text/css"},
    {"/nowhere.json", "/index.html", "application/json"},
    {"/nowhere%2Ecss", "/index.html", "text/css"},
    {"/picture.svg", "/index.html", "image/svg+xml"},
    {"/docs/logo.png.txt", "/index.html", "text/plain"},
};

TEST(AssetHandler, AnswersRequestPathsThroughTheFallbacks) {
  auto bundle = fixture::assets_bundle();
  for (const Request& request : kRequests) {
    auto asset = shell::serve_asset(*bundle, request.path);
    ASSERT_TRUE(asset) << '"' << request.path << '"';
    EXPECT_EQ(asset->body, fixture_file(request.served)) << '"' << request.path << '"';
    EXPECT_EQ(asset->content_type, request.type) << '"' << request.path << '"';
  }
}

// The page is sent as stored: no Content-Security-Policy is added to it.
TEST(AssetHandler, SendsPagesUnchanged) {
  auto asset = shell::serve_asset(*fixture::assets_bundle(), "/");
  ASSERT_TRUE(asset);
  std::string body(asset->body.begin(), asset->body.end());
  EXPECT_EQ(body.find("Content-Security-Policy"), std::string::npos);
  EXPECT_EQ(asset->body, fixture_file("/index.html"));
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

struct Sniff {
  const char* path;
  std::string_view body;
  const char* type;
};

using namespace std::string_view_literals;
const Sniff kSniffs[] = {
    // Leading bytes win over the extension...
    {"x.bin", "\x89PNG\r\n\x1a\n...."sv, "image/png"},
    {"x.js", "\0asm\x01\0\0\0"sv, "application/wasm"},
    {"noextension", "GIF89a...."sv, "image/gif"},
    {"x", "RIFF\0\0\0\0WEBPVP8 "sv, "image/webp"},
    {"x", "RIFF\0\0\0\0WAVEfmt "sv, "audio/x-wav"},
    {"x.txt", "OTTO\0\0"sv, "application/font-sfnt"},
    {"x.html", "%PDF-1.7"sv, "application/pdf"},
    // ...but never for a path ending in ".svg".
    {"logo.svg", "\x89PNG\r\n\x1a\n...."sv, "image/svg+xml"},
    {"logo.svg", "<?xml version=\"1.0\"?><svg/>"sv, "image/svg+xml"},
    // Text formats, KTX textures and glTF binaries are typed by extension, else text/html.
    {"page", "<!doctype html><html></html>"sv, "text/html"},
    {"data.json", "{\"a\": 1}"sv, "application/json"},
    {"notes.md", "# Notes"sv, "text/html"},
    {"env.ktx", "\xabKTX 11\xbb\r\n\x1a\n"sv, "text/html"},
    {"scene.glb", "glTF\x02\0\0\0"sv, "text/html"},
    // A signature cut short names nothing.
    {"short", "\x89PNG"sv, "text/html"},
    {"short.bin", ""sv, "application/octet-stream"},
    // The extension is the text after the last ".", compared exactly.
    {"archive.tar.rtf", "{\\rtf1"sv, "application/rtf"},
    {"style.CSS", "body{}"sv, "text/html"},
    {"v1.2/readme", "text"sv, "text/html"},
    {"data.jsonld", "{}"sv, "application/ld+json"},
    {"icon.ico", "....."sv, "image/vnd.microsoft.icon"},
};

TEST(AssetContentType, FromLeadingBytesElseExtensionElseHtml) {
  for (const Sniff& sniff : kSniffs) {
    EXPECT_EQ(shell::asset_content_type(sniff.path, bytes(sniff.body)), sniff.type) << sniff.path;
  }
}

}  // namespace
