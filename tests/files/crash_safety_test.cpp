// A writer killed at any moment leaves the target holding the old bytes or the new ones,
// never a mix and never a truncated file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "file_commands.h"
#include "files/temp_folder.h"

namespace {

using files_test::slurp;
using files_test::TempFolder;

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Never returns: writes the two contents in turn until it is killed.
[[noreturn]] void write_forever(const std::string& target, const std::string& a, const std::string& b) {
  for (unsigned i = 0;; ++i) {
    if (!commands::write_file_atomically(target, as_bytes(i % 2 ? b : a)).ok()) ::_exit(3);
  }
}

TEST(CrashSafety, KilledWriterLeavesOldOrNewContent) {
  TempFolder dir;
  const std::string target = dir / "project.kavraproject";
  // Different sizes and fillings: any mix or truncation shows.
  const std::string a(6 << 20, 'a'), b(4 << 20, 'b');
  ASSERT_TRUE(commands::write_file_atomically(target, as_bytes(a)).ok());
  std::mt19937 random(20240607);
  std::uniform_int_distribution<int> moment_us(0, 60000);
  constexpr int kRounds = 150;
  int seen_a = 0, seen_b = 0;
  for (int round = 0; round < kRounds; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) write_forever(target, a, b);
    std::this_thread::sleep_for(std::chrono::microseconds(moment_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": the writer ended by itself, status " << status;
    std::string now = slurp(target);
    ASSERT_TRUE(now == a || now == b) << "round " << round << ": the target holds " << now.size() << " bytes";
    (now == a ? seen_a : seen_b)++;
  }
  // Both contents turned up, so the kills did land between renames and not only before the first.
  EXPECT_GT(seen_a, 0);
  EXPECT_GT(seen_b, 0);
  std::printf("target held the first content %d times, the second %d times\n", seen_a, seen_b);
}

}  // namespace
