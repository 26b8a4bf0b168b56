// The page's file commands in a real web view against a bare WebKitGTK program doing the same
// work the fastest way it knows (bare_webview.c, built beside this bench), all timed in the page:
//   read:   read_binary_file of 64 MiB (page cache warm) to an ArrayBuffer, against the bare
//           program's fastest road for the same bytes: the file opened and its size told, then
//           eight 2 MiB parts at a time over loopback HTTP, each read from the open file with a
//           pread as it is asked for (its scheme answer, far slower, is shown beside it).
//           Goal: the median of the paired ratios program / floor <= 1.15.
//   write:  write_binary_file of 64 MiB (temporary file, fsync, rename), against the bare
//           program's POST (its size told, so the body is read in one call) + write + fsync +
//           rename, each side after the same work.               Goal: program / floor <= 1.1.
//   text:   read_text_file / write_text_file of 16 and 64 MiB against the program's binary
//           commands on the same bytes, taking turns to go first: JSON-like ASCII, and text
//           that is mostly not ASCII (names in many scripts).     Goal: text / binary <= 1.3.
//           Shown beside them: what a page pays to do the same by itself with the binary
//           commands, its own TextDecoder after the read and TextEncoder before the write.
//           WebKit's conversion of text that is mostly not ASCII costs about as much as the
//           read itself, whoever asks for it.
//   step:   read_binary_file from 512 KiB to 4 MiB: the cost per MiB never rises by more than
//           10 % from one size to the next.
//   peak:   the memory a whole-file read of 64 MiB takes, in a fresh process: <= 1.05 x the file.
// Each side runs in processes of its own, alternating (ABAB), several rounds; every figure is
// min/median/max over all rounds.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "file_commands.h"
#include "paired_ratios.h"
#include "platform/whole_file.h"
#include "program_app.h"

namespace fs = std::filesystem;
using shell::Json;

namespace {

constexpr std::size_t kMiB = 1u << 20;
constexpr std::size_t kBig = 64 * kMiB;
constexpr int kRounds = 3;        // processes per side
constexpr int kRepsPerRound = 2;  // timed repetitions in each process, after one warm-up
// The read of 64 MiB is cheap and its goal tight: more pairs.
constexpr int kReadRepsPerRound = 10;
// An fsync's time swings with the disk's state (here between about 80 and 300 ms for 64 MiB),
// so the write takes more samples.
constexpr int kWriteRepsPerRound = 4;
// Text against binary: each side of each pair goes first in half of the repetitions.
constexpr int kTextRepsPerRound = 4;
// The sizes for the cost per MiB: dense across 512 KiB .. 4 MiB, on both sides of the places
// where an answer's road changes (1 MiB: the scheme's answer or loopback; 2 and 3 MiB: one
// fetch or parts), and a few past 4 MiB, shown but outside the goal's range.
const std::size_t kStepSizes[] = {512 * 1024,   640 * 1024,   768 * 1024,   896 * 1024,   kMiB - 1,
                                  kMiB,         kMiB + 1,     5 * kMiB / 4, 3 * kMiB / 2, 2 * kMiB,
                                  2 * kMiB + 1, 5 * kMiB / 2, 3 * kMiB,     3 * kMiB + 1, 7 * kMiB / 2,
                                  4 * kMiB,     4 * kMiB + 1, 5 * kMiB,     6 * kMiB};
constexpr std::size_t kStepGoalMax = 4 * kMiB;

// The page's driver, the same for both sides: `road` holds the side's tools. Each measure runs
// in a phase of its own, so a side's write follows the same work on both sides (its own
// writes), not whatever else the side measures.
constexpr const char* kDriver = R"JS(
async function drive(road, cfg) {
  const out = {};
  const push = (k, v) => (out[k] = out[k] || []).push(v);
  const sized = (n) => (v) => {
    const got = typeof v === 'string' ? v.length : v.byteLength;
    if (got !== n) throw new Error('answer of ' + got + ' instead of ' + n);
  };
  const data = new Uint8Array(cfg.bigSize);
  for (let i = 0; i < data.length; i += 4096) data[i] = i & 255;
  const t = async (rep, key, f, check) => {
    const start = performance.now();
    const v = await f();
    if (rep >= 0) push(key, performance.now() - start);
    if (check) check(v);
    return v;
  };
  // Each road of the read in a phase of its own, after its own warm-up: a road's read does not
  // follow another's (the bare scheme answer's garbage would fall on the loopback read).
  for (const [name, read] of Object.entries(road.reads))
    for (let rep = -1; rep < cfg.readReps; rep++) await t(rep, 'read:' + name, () => read(cfg.big), sized(cfg.bigSize));
  for (let rep = -1; rep < cfg.writeReps; rep++) await t(rep, 'write', () => road.write(data, cfg.dir + '/written.bin'));
  if (!road.readText) return out;
  // Text against binary: the two take turns going first, as whatever ran just before (a
  // collection of the last one's garbage, the journal commit of the last one's rename) falls
  // on the next.
  const fromUtf8 = new TextDecoder('utf-8', {ignoreBOM: true});
  const toUtf8 = new TextEncoder();
  for (let rep = -1; rep < cfg.textReps; rep++) {
    for (const [label, file, n, units] of cfg.texts) {
      let text, bytes;
      const reads = [
        async () => { text = await t(rep, 'read_text:' + label, () => road.readText(file), sized(units)); },
        async () => { bytes = new Uint8Array(await t(rep, 'read_binary:' + label, () => road.reads.main(file), sized(n))); },
        // What a page pays to hold the file as a string by itself: the bytes, then its own
        // decoding of them.
        () => t(rep, 'read_decoded:' + label, async () => fromUtf8.decode(await road.reads.main(file)), sized(units)),
      ];
      const writes = [
        () => t(rep, 'write_text:' + label, () => road.writeText(text, cfg.dir + '/text-' + label + '.txt')),
        () => t(rep, 'write_binary:' + label, () => road.write(bytes, cfg.dir + '/binary-' + label + '.bin')),
        // And to write a string as bytes by itself: its own encoding, then the binary write.
        () => t(rep, 'write_encoded:' + label, () => road.write(toUtf8.encode(text), cfg.dir + '/encoded-' + label + '.bin')),
      ];
      if (rep % 2 !== 0) { reads.reverse(); writes.reverse(); }
      for (const step of reads.concat(writes)) await step();
    }
  }
  for (let rep = -1; rep < cfg.reps; rep++) {
    // Eight reads in a row per sample: the page's clock is coarse (1 ms). The sizes take turns,
    // so a change in the machine's load falls on all of them alike rather than on a few
    // neighbours (which would show as a step).
    for (let k = 0; k < 3; k++)
      for (const [n, file] of cfg.steps)
        await t(rep, 'step:' + n, async () => { for (let i = 0; i < 8; i++) sized(n)(await road.reads.main(file)); });
  }
  return out;
}
)JS";

constexpr const char* kProgramRoad = R"JS(
const road = {
  reads: {main: (p) => __KAVRA__.invoke('read_binary_file', {path: p})},
  write: (bytes, p) => __KAVRA__.invoke('write_binary_file', bytes, {headers: {'x-kavra-path': encodeURIComponent(p)}}),
  readText: (p) => __KAVRA__.invoke('read_text_file', {path: p}),
  writeText: (text, p) => __KAVRA__.invoke('write_text_file', {path: p, contents: text}),
  report: (value) => __KAVRA__.invoke('bench_report', value),
};
)JS";

constexpr const char* kBareRoad = R"JS(
const road = {
  reads: {scheme: bare.readScheme, loopback: bare.readLoopback},
  write: bare.write,
  report: bare.report,
};
)JS";

std::string page_script(const char* road, const Json& config) {
  return std::string("(() => {\n") + road + kDriver + "drive(road, " + config.dump() +
         ").then(road.report, (e) => road.report({error: String(e)}));\n})();";
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const std::string& bytes) {
  auto written = commands::write_file_atomically(p.string(), {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  if (!written) {
    std::fprintf(stderr, "page_files_bench: cannot write %s: %s\n", p.c_str(), written.error().message.c_str());
    std::exit(1);
  }
}

// JSON-like ASCII text (quotes, backslashes, new lines): what JSON would have to escape.
std::string ascii_text_of(std::size_t size) {
  const std::string line = "{\"name\": \"node \\\"A\\\"\", \"path\": \"C:\\\\scenes\\\\a.kvr\", \"value\": 0.125},\n";
  std::string text;
  text.reserve(size);
  while (text.size() < size) text += line;
  text.resize(size);
  return text;
}

// Names in several scripts between a little ASCII: most bytes are not ASCII, and there are
// characters of two, three and four bytes (the last two UTF-16 units each). Cut at a character.
std::string mixed_text_of(std::size_t size) {
  const std::string line =
      "{\"name\": \"Stra\u00dfe \u00e9t\u00e9 \u041c\u043e\u0441\u043a\u0432\u0430 \u6771\u4eac\u90fd "
      "\u0627\u0644\u0642\u0627\u0647\u0631\u0629 \U0001F3A8\U0001F30D\"},\n";
  std::string text;
  text.reserve(size);
  while (text.size() < size) text += line;
  while ((static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  text.resize(size);
  return text;
}

// The text's length in UTF-16 units, as the page counts it.
std::size_t utf16_units(const std::string& text) {
  std::size_t units = 0;
  for (unsigned char c : text) units += (c & 0xC0) != 0x80 ? 1 : 0;  // one per character
  for (unsigned char c : text) units += c >= 0xF0 ? 1 : 0;            // and a second past U+FFFF
  return units;
}

// --- the program's side (a process of its own) ----------------------------------------------

int run_program_side(const fs::path& script_file, const fs::path& report_file) {
  flush::Lifecycle lifecycle;
  bench::PageRun page;
  auto app = bench::program_app(page, lifecycle);
  if (!app) return std::fprintf(stderr, "page_files_bench: %s\n", app.error().message.c_str()), 1;
  auto report = page.run(**app, slurp(script_file), std::chrono::minutes(10));
  if (!report) return std::fprintf(stderr, "page_files_bench: %s\n", page.why_not().c_str()), 1;
  std::ofstream(report_file) << report->dump();
  return 0;
}

// --- the peak of a whole-file read (a process of its own) ------------------------------------

long max_resident_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

int run_peak(const fs::path& file, const std::string& kind) {
  long before = resident_kib();
  if (max_resident_kib() > before) before = max_resident_kib();
  std::size_t size = 0;
  if (kind == "text") size = platform::read_whole_file_text(file)->size();
  else size = platform::read_whole_file(file)->size();
  std::printf("%.4f\n", static_cast<double>(max_resident_kib() - before) * 1024 / static_cast<double>(size));
  return 0;
}

// --- the orchestration -------------------------------------------------------------------------

using Samples = std::map<std::string, std::vector<double>>;

bool run_child(const std::string& command, const fs::path& report_file, Samples& into) {
  std::error_code ignored;
  fs::remove(report_file, ignored);
  if (int status = std::system(command.c_str()); status != 0)
    return std::fprintf(stderr, "page_files_bench: %s ended with status %d\n", command.c_str(), status), false;
  Json report = Json::parse(slurp(report_file), nullptr, false);
  if (!report.is_object() || report.contains("error")) {
    std::fprintf(stderr, "page_files_bench: %s\n", report.dump().c_str());
    return false;
  }
  for (auto& [key, values] : report.items())
    for (auto& v : values) into[key].push_back(v.get<double>());
  return true;
}

std::string quote(const std::string& s) { return "'" + s + "'"; }

int orchestrate(const char* self, const fs::path& dir) {
  std::vector<std::string> text_labels;
  Json config = {{"dir", dir.string()}, {"big", (dir / "big.bin").string()}, {"bigSize", kBig},
                 {"reps", kRepsPerRound}, {"readReps", kReadRepsPerRound}, {"writeReps", kWriteRepsPerRound},
                 {"textReps", kTextRepsPerRound},
                 {"texts", Json::array()}, {"steps", Json::array()}};
  std::string big(kBig, '\0');
  for (std::size_t i = 0; i < kBig; ++i) big[i] = static_cast<char>(i * 7);
  write_file(dir / "big.bin", big);
  for (bool mixed : {false, true}) {
    for (std::size_t mib : {16, 64}) {
      std::string label = std::to_string(mib) + (mixed ? " mixed" : "");
      std::string text = mixed ? mixed_text_of(mib * kMiB) : ascii_text_of(mib * kMiB);
      fs::path file = dir / ("text " + label + ".txt");
      write_file(file, text);
      config["texts"].push_back({label, file.string(), text.size(), utf16_units(text)});
      text_labels.push_back(label);
    }
  }
  for (std::size_t size : kStepSizes) {
    fs::path file = dir / ("step" + std::to_string(size) + ".bin");
    write_file(file, big.substr(0, size));
    config["steps"].push_back({size, file.string()});
  }
  std::ofstream(dir / "program.js") << page_script(kProgramRoad, config);
  std::ofstream(dir / "bare.js") << page_script(kBareRoad, config);

  Samples program, bare;
  std::string program_run = quote(self) + " --program " + quote((dir / "program.js").string()) + " " +
                            quote((dir / "program.json").string());
  std::string bare_run = quote(BARE_WEBVIEW) + " files " + quote((dir / "bare.js").string()) + " > " +
                         quote((dir / "bare.json").string());
  for (int round = 0; round < kRounds; ++round) {
    bool ok = true;
    for (int side = 0; side < 2 && ok; ++side) {
      ok = (side + round) % 2 == 0 ? run_child(program_run, dir / "program.json", program)
                                   : run_child(bare_run, dir / "bare.json", bare);
    }
    if (!ok) return std::fprintf(stderr, "page_files_bench: a run failed\n"), 1;
  }

  auto s = [](Samples& from, const std::string& key) { return bench::spread_of(from[key]); };
  // Each sample against its pair: the other side's sample of the same round and repetition.
  auto paired = [](const std::vector<double>& ours, const std::vector<double>& floor, double goal) {
    return bench::ratio_verdict(bench::paired_ratios(ours, floor), bench::at_most(goal), 2);
  };
  auto paired_spread = [](const std::vector<double>& ours, const std::vector<double>& floor) {
    return bench::to_text(bench::spread_of(bench::paired_ratios(ours, floor)), 2);
  };
  std::printf("times in ms as min/median/max over %d processes x %d repetitions per side (the read: x %d, the "
              "write: x %d, text against binary: x %d); ratios are of pairs, each sample against the other side's "
              "of the same round and repetition\n",
              kRounds, kRepsPerRound, kReadRepsPerRound, kWriteRepsPerRound, kTextRepsPerRound);
  std::printf("read 64 MiB   program read_binary_file %s\n", bench::to_text(s(program, "read:main")).c_str());
  std::printf("              bare, scheme answer      %s\n", bench::to_text(s(bare, "read:scheme")).c_str());
  std::printf("              bare, loopback parts by pread %s\n", bench::to_text(s(bare, "read:loopback")).c_str());
  std::printf("              ratio program / bare loopback: %s\n",
              paired(program["read:main"], bare["read:loopback"], 1.15).c_str());
  std::printf("write 64 MiB  program write_binary_file %s\n", bench::to_text(s(program, "write")).c_str());
  std::printf("              bare POST+write+fsync+rename %s\n", bench::to_text(s(bare, "write")).c_str());
  std::printf("              ratio program / bare: %s\n", paired(program["write"], bare["write"], 1.1).c_str());
  for (const std::string& l : text_labels) {
    std::printf("text %s MiB%*s read_text_file %s, read_binary_file %s\n", l.c_str(),
                std::max(0, 4 - static_cast<int>(l.size())), "", bench::to_text(s(program, "read_text:" + l)).c_str(),
                bench::to_text(s(program, "read_binary:" + l)).c_str());
    std::printf("              ratio: %s\n", paired(program["read_text:" + l], program["read_binary:" + l], 1.3).c_str());
    std::printf("              read_binary_file + the page's TextDecoder %s: read_text_file / that %s\n",
                bench::to_text(s(program, "read_decoded:" + l)).c_str(),
                paired_spread(program["read_text:" + l], program["read_decoded:" + l]).c_str());
    std::printf("              write_text_file %s, write_binary_file %s\n",
                bench::to_text(s(program, "write_text:" + l)).c_str(), bench::to_text(s(program, "write_binary:" + l)).c_str());
    std::printf("              ratio: %s\n", paired(program["write_text:" + l], program["write_binary:" + l], 1.3).c_str());
    std::printf("              the page's TextEncoder + write_binary_file %s: write_text_file / that %s\n",
                bench::to_text(s(program, "write_encoded:" + l)).c_str(),
                paired_spread(program["write_text:" + l], program["write_encoded:" + l]).c_str());
  }
  std::printf("step          read_binary_file, median ms per MiB by size:\n");
  const bench::Goal step_goal = bench::at_most(10);  // % from one size to the next
  double previous = 0, worst_rise = 0;
  for (std::size_t size : kStepSizes) {
    double per_mib = s(program, "step:" + std::to_string(size)).median / 8 / (static_cast<double>(size) / kMiB);
    double rise = previous > 0 ? (per_mib / previous - 1) * 100 : 0;
    std::string flag = step_goal.met_by(rise) ? "" : "  rise " + bench::value_verdict(rise, step_goal, 1, " %");
    if (previous > 0 && size <= kStepGoalMax) worst_rise = std::max(worst_rise, rise);
    std::printf("              %8zu bytes: %6.2f ms/MiB%s%s\n", size, per_mib, flag.c_str(),
                size > kStepGoalMax ? "  (past the goal's range)" : "");
    previous = per_mib;
  }
  std::printf("              largest rise from one size to the next up to 4 MiB: %s\n",
              bench::value_verdict(worst_rise, step_goal, 1, " %").c_str());
  for (const char* kind : {"binary", "text"}) {
    std::vector<double> peaks;
    for (int i = 0; i < 3; ++i) {
      std::string command = quote(self) + " --peak " + quote((dir / "big.bin").string()) + " " + kind;
      FILE* pipe = popen(command.c_str(), "r");
      double peak = 0;
      if (pipe && std::fscanf(pipe, "%lf", &peak) == 1) peaks.push_back(peak);
      if (pipe) pclose(pipe);
    }
    if (peaks.empty()) return std::fprintf(stderr, "page_files_bench: the peak's process (--peak) gave no figure\n"), 1;
    bench::Spread peak = bench::spread_of(peaks);
    std::printf("peak          whole-file read (%s) of 64 MiB: min/median/max %s x the file; median %s\n", kind,
                bench::to_text(peak, 3).c_str(), bench::value_verdict(peak.median, bench::at_most(1.05)).c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--program") return run_program_side(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "--peak") return run_peak(argv[2], argv[3]);
  bench::ensure_display(argv);
  std::string pattern = (fs::temp_directory_path() / "kavra-files-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    return std::fprintf(stderr, "page_files_bench: cannot make a folder %s: %s\n", pattern.c_str(), std::strerror(errno)), 1;
  fs::path dir = pattern;
  int code = orchestrate(fs::canonical("/proc/self/exe").c_str(), dir);
  fs::remove_all(dir);
  return code;
}
