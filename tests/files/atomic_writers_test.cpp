// Every writer that replaces a file through a temporary name never writes through what
// someone planted at that name: the planted thing is replaced and its target stays as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/atomic_writers.h"
#include "files/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using files_test::mode_of;
using files_test::slurp;
using files_test::spit;
using files_test::TempFolder;

enum class Plant { SymbolicLink, HardLink };

TEST(AtomicWriters, WhatIsPlantedAtTheTemporaryNameIsReplacedNeverWrittenThrough) {
  ::umask(022);
  for (const auto& writer : files_test::atomic_writers()) {
    for (Plant plant : {Plant::SymbolicLink, Plant::HardLink}) {
      std::string label = std::string(writer.name) + (plant == Plant::SymbolicLink ? ", symbolic link" : ", hard link");
      TempFolder dir;
      fs::path victim = dir.path() / "victim", temporary = dir.path() / (std::string(writer.file) + ".tmp");
      spit(victim, "keep me");
      ::chmod(victim.c_str(), 0644);
      if (plant == Plant::SymbolicLink) fs::create_symlink(victim, temporary);
      else fs::create_hard_link(victim, temporary);

      ASSERT_TRUE(writer.write(dir.path())) << label;
      EXPECT_EQ(slurp(victim), "keep me") << label;
      EXPECT_EQ(mode_of(victim), 0644u) << label;
      EXPECT_EQ(fs::hard_link_count(victim), 1u) << label;
      EXPECT_FALSE(fs::exists(fs::symlink_status(temporary))) << label;
      fs::path target = dir.path() / writer.file;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target))) << label;
      EXPECT_FALSE(slurp(target).empty()) << label;
      EXPECT_EQ(mode_of(target), writer.mode) << label;
    }
  }
}

}  // namespace
