// The bundle of dist/ as the program embeds it: every file comes back byte for byte.
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "context/dist_bundle.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(DistBundle, ServesTheEditorPageAtTheRoot) {
  auto asset = shell::serve_asset(*context::dist_bundle(), "/");
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->content_type, "text/html");
  EXPECT_EQ(asset->body, read_file(fs::path(KAVRA_SOURCE_DIR) / "dist/index.html"));
}

// Every file of dist/ is an entry under its relative path, and nothing else is.
TEST(DistBundle, HoldsEveryFileOfTheFolder) {
  fs::path dist = fs::path(KAVRA_SOURCE_DIR) / "dist";
  auto bundle = context::dist_bundle();
  std::vector<std::string> files;
  for (const auto& file : fs::recursive_directory_iterator(dist)) {
    if (!file.is_regular_file()) continue;
    std::string key = "/" + file.path().lexically_relative(dist).generic_string();
    files.push_back(key);
    auto asset = shell::serve_asset(*bundle, key);
    ASSERT_TRUE(asset) << key;
    EXPECT_EQ(asset->body, read_file(file.path())) << key;
  }
  std::sort(files.begin(), files.end());
  auto keys = bundle->keys();
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.end()), files);
}

}  // namespace
