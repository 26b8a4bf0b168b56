// What the file-reading tests share: a folder of their own for the test's files, and contents
// whose every byte depends on its place (a misplaced range shows).
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/whole_file.h"

namespace platform_test {

inline std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 24);
  return s;
}

class FilesFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kavra-platform-files-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string& name, const std::string& content) {
    std::filesystem::path p = dir_ / name;
    EXPECT_TRUE(platform::write_whole_file(p, content).ok());
    return p;
  }
  std::filesystem::path dir_;
};

}  // namespace platform_test
