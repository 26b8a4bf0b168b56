// commands::write_file_atomically against the least a durable replace can do: a plain C
// open + write + fsync + close + rename of the same bytes into the same folder. Both are timed
// in one run, alternating, and each round's pair compared. Goal: ratio <= 1.1 for 1 KB and 64 MB
// (the median of the paired ratios).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "file_commands.h"
#include "page_bench.h"
#include "paired_ratios.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every failure ends the whole run with status 1, so no figures are printed after a failed round.
[[noreturn]] void cannot_run(const std::string& why) {
  std::fprintf(stderr, "atomic_write_bench: %s\n", why.c_str());
  std::exit(1);
}

// The floor: writes the bytes to target + ".plain", then renames it over target; only open and
// write failures stop the run.
void plain_replace(const std::string& target, const std::vector<std::uint8_t>& bytes) {
  std::string temp = target + ".plain";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) cannot_run("cannot create " + temp + ": " + std::strerror(errno));
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop resumes at done until every byte is
  // written.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) cannot_run("cannot write " + temp + ": " + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  ::rename(temp.c_str(), target.c_str());
}

// Uses the steady clock, so a change to the wall clock cannot skew a sample.
template <class F>
double time_ms(F f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void compare(const std::filesystem::path& dir, std::size_t size, int rounds) {
  std::vector<std::uint8_t> bytes(size);
  // Byte i is (i * 131 + 7) mod 256; for example, i = 1 gives 138.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
  // Each side replaces a file of its own, so one side's rename never lands on the other's file.
  std::string ours = (dir / "ours.bin").string(), plain = (dir / "plain.bin").string();
  std::vector<double> t_ours, t_plain;
  for (int r = 0; r < rounds; ++r) {
    auto run_ours = [&] {
      auto written = commands::write_file_atomically(ours, bytes);
      if (!written) cannot_run("write_file_atomically failed on " + ours + ": " + written.error().message);
    };
    auto run_plain = [&] { plain_replace(plain, bytes); };
    // Odd rounds time ours first and even rounds time plain first, so going second helps each side
    // equally often; entry r of both vectors forms one pair.
    if (r % 2) {
      t_ours.push_back(time_ms(run_ours));
      t_plain.push_back(time_ms(run_plain));
    } else {
      t_plain.push_back(time_ms(run_plain));
      t_ours.push_back(time_ms(run_ours));
    }
  }
  std::printf("%9zu bytes: write_file_atomically %s ms, plain write+fsync+rename %s ms (min/median/max of %d)\n", size,
              bench::to_text(bench::spread_of(t_ours), 3).c_str(), bench::to_text(bench::spread_of(t_plain), 3).c_str(),
              rounds);
  // The empty %9s lines the verdict up under the figures.
  std::printf("%9s  ratio, each round's pair: %s\n", "",
              bench::ratio_verdict(bench::paired_ratios(t_ours, t_plain), bench::at_most(1.1)).c_str());
}

}  // namespace

int main() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kavra-write-bench-XXXXXX").string();
  // mkdtemp fills in the XXXXXX inside pattern's own buffer, so afterwards pattern names the new
  // folder.
  if (!::mkdtemp(pattern.data())) cannot_run("cannot make a folder " + pattern + ": " + std::strerror(errno));
  std::filesystem::path dir = pattern;
  compare(dir, 1024, 200);
  // 64u << 20 is 67108864 bytes, which is 64 MiB.
  compare(dir, 64u << 20, 12);
  std::filesystem::remove_all(dir);
  return 0;
}
