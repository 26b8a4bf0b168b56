// commands::write_file_atomically against the least a durable replace can do: a plain C
// open + write + fsync + close + rename of the same bytes into the same folder. Both are timed
// in one run, alternating, and the medians compared. Goal: ratio <= 1.1 for 1 KB and 64 MB.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "file_commands.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void plain_replace(const std::string& target, const std::vector<std::uint8_t>& bytes) {
  std::string temp = target + ".plain";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  ::rename(temp.c_str(), target.c_str());
}

template <class F>
double time_ms(F f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void compare(const std::filesystem::path& dir, std::size_t size, int rounds) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
  std::string ours = (dir / "ours.bin").string(), plain = (dir / "plain.bin").string();
  std::vector<double> t_ours, t_plain;
  for (int r = 0; r < rounds; ++r) {
    auto run_ours = [&] {
      if (!commands::write_file_atomically(ours, bytes).ok()) std::abort();
    };
    auto run_plain = [&] { plain_replace(plain, bytes); };
    if (r % 2) {
      t_ours.push_back(time_ms(run_ours));
      t_plain.push_back(time_ms(run_plain));
    } else {
      t_plain.push_back(time_ms(run_plain));
      t_ours.push_back(time_ms(run_ours));
    }
  }
  double a = median(t_ours), b = median(t_plain);
  std::printf("%9zu bytes: write_file_atomically median %.3f ms, plain write+fsync+rename %.3f ms, ratio %.3f (goal <= 1.1)\n",
              size, a, b, a / b);
}

}  // namespace

int main() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kavra-write-bench-XXXXXX").string();
  std::filesystem::path dir = ::mkdtemp(pattern.data());
  compare(dir, 1024, 200);
  compare(dir, 64u << 20, 12);
  std::filesystem::remove_all(dir);
  return 0;
}
