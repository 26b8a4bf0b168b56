// Start-up of the real program against a bare WebKitGTK program showing the same page in a view
// of the same size (bench/files/bare_webview.c, serving dist/ as it lies on disk, with the least
// bridge the page needs): each start is a fresh process, the two alternate. Measured
// from just before exec to the answer of the page's first command (both note it on standard
// error; the program when KAVRA_STARTUP_TRACE is set), then, after the processes settle, the
// resident and proportional memory of the UI process and all its descendants (web and network
// processes). Goals: program / bare <= 1.1 for start-up, <= 1.05 for memory (the median of the
// ratios of each start to the other side's start beside it).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "context/compiled.h"
#include "page_bench.h"
#include "paired_ratios.h"

extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kStarts = 7;                                  // per side
constexpr auto kSettle = std::chrono::milliseconds(1500);   // from the first answer to the memory sample
constexpr auto kLimit = std::chrono::seconds(30);
constexpr std::string_view kMarker = "[startup] first page command answered";

struct Sample {
  double ms = 0, rss_mib = 0, pss_mib = 0;
};

// The process and every process below it.
std::vector<pid_t> tree_of(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    pid_t pid = std::atoi(entry.path().filename().c_str());
    if (pid <= 0) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state;
    int parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2) children[parent].push_back(pid);
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (pid_t child : children[tree[i]]) tree.push_back(child);
  return tree;
}

void add_memory(pid_t pid, Sample& into) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.starts_with("Rss:")) into.rss_mib += std::stod(line.substr(4)) / 1024;
    if (line.starts_with("Pss:")) into.pss_mib += std::stod(line.substr(4)) / 1024;
  }
}

// One start: exec, wait for the marker on standard error, settle, sample, end the processes.
bool start_once(const std::vector<std::string>& argv, const fs::path& home, Sample& out) {
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) return std::fprintf(stderr, "startup_bench: no pipe: %s\n", std::strerror(errno)), false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("HOME=")) env_text.emplace_back(*e);
  for (const char* extra : {"KAVRA_STARTUP_TRACE=1", "KAVRA_TELEMETRY_OFF=1", "NO_AT_BRIDGE=1"}) env_text.emplace_back(extra);
  env_text.push_back("HOME=" + home.string());
  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (auto& e : env_text) env.push_back(e.data());
  args.push_back(nullptr);
  env.push_back(nullptr);
  pid_t pid;
  auto start = Clock::now();
  int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(err[1]);
  if (failed) {
    std::fprintf(stderr, "startup_bench: cannot start %s: %s\n", args[0], std::strerror(failed));
    return ::close(err[0]), false;
  }
  // Standard error is read to its end on a thread of its own, so the child never blocks on it.
  std::atomic<bool> seen = false;
  Clock::time_point answered;  // written before seen is set
  std::string pending;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) {
      pending.append(buf, static_cast<std::size_t>(n));
      if (!seen && pending.find(kMarker) != std::string::npos) {
        answered = Clock::now();
        seen = true;
      }
      if (pending.size() > 65536) pending.erase(0, pending.size() - 1024);
    }
  });
  auto give_up = start + kLimit;
  while (!seen && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  bool ok = seen;
  if (ok) {
    out = {std::chrono::duration<double, std::milli>(answered - start).count(), 0, 0};
    std::this_thread::sleep_for(kSettle);
    for (pid_t p : tree_of(pid)) add_memory(p, out);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  reader.join();
  ::close(err[0]);
  if (!ok) std::fprintf(stderr, "startup_bench: %s never answered its page; its last words:\n%s\n", args[0], pending.c_str());
  return ok;
}

}  // namespace

int main(int, char** argv) {
  bench::ensure_display(argv);
  std::string pattern = (fs::temp_directory_path() / "kavra-startup-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    return std::fprintf(stderr, "startup_bench: cannot make a home folder %s: %s\n", pattern.c_str(), std::strerror(errno)), 1;
  fs::path home = pattern;
  std::vector<std::string> program{PROGRAM};
  const shell::WindowConfig& window = context::compiled_config().windows.front();
  std::vector<std::string> bare{BARE_WEBVIEW, "startup", DIST_DIR, std::to_string(window.width),
                                std::to_string(window.height)};
  std::vector<double> p_ms, b_ms, p_rss, b_rss, p_pss, b_pss;
  Sample s;
  bool ok = start_once(program, home, s) && start_once(bare, home, s);  // warm the caches once each
  for (int i = 0; ok && i < kStarts; ++i) {
    for (int side = 0; side < 2 && ok; ++side) {
      bool program_side = (side + i) % 2 == 0;
      ok = start_once(program_side ? program : bare, home, s);
      (program_side ? p_ms : b_ms).push_back(s.ms);
      (program_side ? p_rss : b_rss).push_back(s.rss_mib);
      (program_side ? p_pss : b_pss).push_back(s.pss_mib);
    }
  }
  fs::remove_all(home);
  if (!ok) return std::fprintf(stderr, "startup_bench: a start never answered its page\n"), 1;
  auto line = [](const char* what, std::vector<double>& program_values, std::vector<double>& bare_values,
                 const char* unit, bench::Goal goal) {
    std::printf("%-26s program %s %s, bare %s %s\n%-26s ratio, each start against the other side's beside it: %s\n",
                what, bench::to_text(bench::spread_of(program_values)).c_str(), unit,
                bench::to_text(bench::spread_of(bare_values)).c_str(), unit, "",
                bench::ratio_verdict(bench::paired_ratios(program_values, bare_values), goal).c_str());
  };
  std::printf("%d starts per side, alternating; the page in dist/ at %gx%g; min/median/max\n", kStarts, window.width,
              window.height);
  line("exec to first command", p_ms, b_ms, "ms", bench::at_most(1.1));
  line("idle RSS, all processes", p_rss, b_rss, "MiB", bench::at_most(1.05));
  line("idle PSS, all processes", p_pss, b_pss, "MiB", bench::at_most(1.05));
  return 0;
}
