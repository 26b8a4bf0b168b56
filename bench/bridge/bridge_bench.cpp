// The command bridge's own cost: the round trip of a tiny command, `get_app_version`, from the
// page (window.__KAVRA__.invoke: a POST to the page's own scheme, the program's dispatcher, the
// answer back) against a bare WebKitGTK program (bare_command.c, built beside this bench)
// whose page POSTs a tiny JSON body to its own custom scheme and reads native code's tiny JSON
// answer. Goal: program / bare <= 1.1 (median of the paired ratios).
//
// The two run at the same time in their own processes and take turns: each round, one batch
// of sequential calls on each side, back to back, the side that goes first alternating; each
// batch's mean time per call pairs with the other side's batch of the same round. Short
// batches, so that a change in the machine's load falls on both of a pair alike. For reference,
// rounds in between pair the bare program with a bare fetch of the same command from the
// program's page (no bridge script) and with a request the program's scheme handler answers at
// once, without the dispatcher.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands.h"
#include "context/compiled.h"
#include "context/dist_bundle.h"
#include "flush.h"
#include "page_bench.h"
#include "paired_ratios.h"
#include "shell/app.h"
#include "shell/gtk/gtk_backend.h"

extern char** environ;

namespace {

using shell::Json;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 100;  // pairs for the goal; as many again for each reference
constexpr int kPerBatch = 100;  // the page's clock counts whole milliseconds
constexpr int kWarmup = 500;
constexpr auto kTurnLimit = std::chrono::seconds(60);
constexpr const char* kVersion = "0.13.0";

// The program's page: warms up, then waits for its turns; `bench_turn` carries the last
// batch's time and answers with the kind to time next, or null to end.
constexpr const char* kScript = R"((async () => {
  const perBatch = %d, warmup = %d, version = '%s';
  const post = (url) => fetch(url, {method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{}'})
      .then((r) => r.json());
  const kinds = {
    bridged: () => window.__KAVRA__.invoke('get_app_version'),
    direct: () => post('kavra://localhost/ipc/get_app_version'),
    ping: () => post('kavra://localhost/ipc/__ping'),
  };
  try {
    for (const [name, call] of Object.entries(kinds)) {
      for (let i = 0; i < warmup; i++) {
        const got = await call();
        if (name !== 'ping' && got !== version) throw new Error(name + ' answered ' + JSON.stringify(got));
      }
    }
    let last = {};
    for (;;) {
      const kind = await window.__KAVRA__.invoke('bench_turn', last);
      if (!kind) break;
      const call = kinds[kind];
      const start = performance.now();
      for (let i = 0; i < perBatch; i++) await call();
      last = {kind, ms: (performance.now() - start) / perBatch};
    }
    window.__KAVRA__.invoke('bench_report', {});
  } catch (e) {
    window.__KAVRA__.invoke('bench_report', {error: String(e)});
  }
})())";

std::string page_script() {
  std::vector<char> text(std::snprintf(nullptr, 0, kScript, kPerBatch, kWarmup, kVersion) + 1);
  std::snprintf(text.data(), text.size(), kScript, kPerBatch, kWarmup, kVersion);
  return text.data();
}

// The bare program, spoken to a line at a time over its standard input and output.
class BareProgram {
 public:
  ~BareProgram() {
    if (to_ >= 0) ::close(to_);  // its end of input ends it
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  // The reason it could not start, or none.
  std::optional<std::string> start(std::vector<std::string> argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return "no pipe";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int failed = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (failed) {
      pid_ = 0;
      return argv[0] + ": " + std::strerror(failed);
    }
    return std::nullopt;
  }

  bool write_line(const std::string& line) {
    std::string text = line + "\n";
    return ::write(to_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // The next line, or none when the program ended or said nothing for `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    auto give_up = Clock::now() + limit;
    for (;;) {
      if (auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()).count();
      pollfd p{from_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char buffer[256];
      ssize_t n = ::read(from_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = 0;
  int to_ = -1, from_ = -1;
  std::string pending_;
};

// The program's page between its batches: the call that asks for its next turn is held here.
class Turns {
 public:
  // Answers `bench_turn` (main thread); false for any other command.
  bool handle(shell::Invoke& call) {
    if (call.command != "bench_turn") return false;
    {
      std::lock_guard lock(mutex_);
      const Json* last = call.body.json();
      if (last && last->contains("ms")) last_ms_ = (*last)["ms"].get<double>();
      waiting_ = call.responder;
    }
    changed_.notify_all();
    return true;
  }

  // Waits for the page to ask for a turn; false when it does not within the limit.
  bool wait_for_page() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kTurnLimit, [&] { return waiting_.has_value(); });
  }

  // Gives the page (waiting) a turn at `kind`; its batch's mean time per call in ms.
  std::optional<double> take(const std::string& kind) {
    give(Json(kind));
    if (!wait_for_page()) return std::nullopt;
    std::lock_guard lock(mutex_);
    return std::exchange(last_ms_, std::nullopt);
  }

  // Lets the page end, if it is waiting.
  void end() { give(nullptr); }

 private:
  void give(Json answer) {
    std::optional<shell::Responder> page;
    {
      std::lock_guard lock(mutex_);
      page = std::exchange(waiting_, std::nullopt);
    }
    if (page) page->resolve(std::move(answer));
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<shell::Responder> waiting_;
  std::optional<double> last_ms_;
};

using Samples = std::map<std::string, std::vector<double>>;

// The program's roads, each paired with the bare program's batch beside it.
constexpr const char* kKinds[] = {"bridged", "direct", "ping"};

// Both sides' batches, round by round; the reason when a side stopped answering. Each round is
// one batch of the bare program and one of the program (its roads taking turns), back to back,
// so that each side has been idle for as long before its batch.
std::optional<std::string> take_turns(BareProgram& bare, Turns& ours, Samples& out) {
  if (bare.read_line(kTurnLimit) != "ready") return "the bare program never became ready";
  if (!ours.wait_for_page()) return "the program's page never became ready";
  constexpr int kinds = std::size(kKinds);
  for (int round = 0; round < kRounds * kinds; ++round) {
    const char* kind = kKinds[round % kinds];
    for (int side = 0; side < 2; ++side) {
      if ((round / kinds + side) % 2 == 0) {
        auto ms = bare.write_line("go") ? bare.read_line(kTurnLimit) : std::nullopt;
        if (!ms) return "the bare program stopped answering";
        out[std::string("bare:") + kind].push_back(std::strtod(ms->c_str(), nullptr));
      } else {
        auto ms = ours.take(kind);
        if (!ms) return "the program's page stopped answering";
        out[kind].push_back(*ms);
      }
    }
  }
  return std::nullopt;
}

std::string microseconds(const std::vector<double>& ms) {
  std::vector<double> us;
  for (double m : ms) us.push_back(m * 1000);
  return bench::to_text(bench::spread_of(us));
}

int run_bench() {
  const shell::WindowConfig& window = context::compiled_config().windows.front();
  BareProgram bare;
  if (auto why = bare.start({BARE_COMMAND, std::to_string(static_cast<int>(window.width)),
                             std::to_string(static_cast<int>(window.height)), std::to_string(kPerBatch),
                             std::to_string(kWarmup)}))
    return std::fprintf(stderr, "bridge_bench: cannot start the bare program: %s\n", why->c_str()), 1;

  shell::Context ctx;
  ctx.config = context::compiled_config();
  ctx.assets = context::dist_bundle();
  flush::Lifecycle lifecycle;
  bench::PageRun page;
  Turns turns;
  shell::Builder builder;
  builder.manage(lifecycle.registry).manage(lifecycle.dirty).manage(lifecycle.flags);
  builder.invoke_handler([&](shell::App& app, shell::Invoke& call) {
    return turns.handle(call) || page.handle(call) || commands::invoke_handler(app, call);
  });
  auto app = builder.build(std::move(ctx), shell::gtk::make_backend({.answer_ping = true}));
  if (!app) return std::fprintf(stderr, "bridge_bench: %s\n", app.error().message.c_str()), 1;

  Samples samples;
  std::optional<std::string> failed;
  std::thread driver([&] {
    failed = take_turns(bare, turns, samples);
    bare.write_line("end");
    turns.end();
  });
  auto report = page.run(**app, page_script(), std::chrono::minutes(10));
  driver.join();
  if (!report) failed = failed.value_or("the program's page: " + page.why_not());
  else if (report->contains("error")) failed = "the program's page failed: " + (*report)["error"].dump();
  if (failed) return std::fprintf(stderr, "bridge_bench: %s\n", failed->c_str()), 1;

  std::printf("get_app_version from the page: %d pairs of batches of %d sequential calls, one batch of each side "
              "back to back (which goes first alternates); us per call, min/median/max over the batches\n",
              kRounds, kPerBatch);
  std::printf("  bare program, POST to its own scheme:  %s\n", microseconds(samples["bare:bridged"]).c_str());
  std::printf("  program, __KAVRA__.invoke:              %s\n", microseconds(samples["bridged"]).c_str());
  std::printf("  ratio program / bare: %s\n",
              bench::ratio_verdict(bench::paired_ratios(samples["bridged"], samples["bare:bridged"]),
                                   bench::at_most(1.1))
                  .c_str());
  auto reference = [&](const char* kind, const char* what) {
    auto ratios = bench::spread_of(bench::paired_ratios(samples[kind], samples[std::string("bare:") + kind]));
    std::printf("  for reference, %s: %s us, paired ratio to the bare program %s\n", what,
                microseconds(samples[kind]).c_str(), bench::to_text(ratios, 3).c_str());
  };
  reference("direct", "the program's page fetching the command itself (no bridge script)");
  reference("ping", "the program's page fetching a request its scheme handler answers at once");
  return 0;
}

}  // namespace

int main(int, char** argv) {
  bench::ensure_display(argv);
  return run_bench();
}
