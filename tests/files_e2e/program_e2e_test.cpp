// The save-before-close protocol and the file commands in the real program on the real web
// view: the window "main" closed from outside, the stand-in page answering (or not) through
// the program's commands, the native question answered with the keyboard, and a large file
// carried through the page both ways. Each test runs the program once, in
// this process: the loop on the main thread, the test on a driver thread.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "../e2e/e2e_x11.h"
#include "../files/trickling_connections.h"
#include "lib.h"
#include "shell/gtk/gtk_backend.h"
#include "shell/gtk/loopback_answers.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Visible windows titled exactly "Kavra Editor": the main window and, while it is open, the question.
std::vector<unsigned long> windows_titled_kavra_editor() {
  std::vector<unsigned long> ids;
  FILE* pipe = popen("xdotool search --onlyvisible --name '^Kavra Editor$' 2>/dev/null", "r");
  if (!pipe) return ids;
  char line[64];
  while (fgets(line, sizeof line, pipe)) ids.push_back(std::stoul(line));
  pclose(pipe);
  return ids;
}

std::optional<unsigned long> question_window(unsigned long main_window) {
  for (auto id : windows_titled_kavra_editor())
    if (id != main_window) return id;
  return std::nullopt;
}

// The program run in this process with a home folder of its own; `scenario` drives it.
class ProgramRun {
 public:
  ProgramRun() : home_(fs::temp_directory_path() / ("kavra-flush-e2e-" + std::to_string(::getpid()))) {
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("KAVRA_TELEMETRY_OFF", "1", 1);
    ::setenv("KAVRA_LIFECYCLE_TRACE", "1", 1);
  }
  ~ProgramRun() { fs::remove_all(home_); }
  const fs::path& home() const { return home_; }

  // Script text run in the main window's page (fire and forget).
  void eval(const std::string& script) {
    backend_->post([backend = backend_, script] { (void)backend->eval("main", script); });
  }

  // Runs the program until it ends; the exit code and when it ended.
  int run(flush::Timings timings, const std::function<void(ProgramRun&)>& scenario) {
    std::thread driver([&] {
      wait_page_ready();
      scenario(*this);
    });
    // A path outside any application bundle: the bare-binary identity, accounts off.
    int code = kavra_editor_desktop_lib::run_with(backend_, fs::path(KAVRA_BINARY_DIR) / "kavra-editor-desktop",
                                                  timings);
    ended_at = Clock::now();
    driver.join();
    return code;
  }

  Clock::time_point ended_at;

 private:
  void wait_page_ready() {
    fs::path ready = home_ / "page-ready";
    std::string script = "window.__test && window.__KAVRA__.invoke('write_text_file', {path: " +
                         nlohmann::json(ready.string()).dump() + ", contents: 'ready'})";
    ASSERT_TRUE(wait_until([&] {
      eval(script);
      return fs::exists(ready);
    })) << "the page never answered";
  }

  fs::path home_;
  std::shared_ptr<shell::Backend> backend_ = shell::gtk::make_backend();
};

// The real waits: a clean page without an answer closes 2 s after the close request.
TEST(FlushE2e, SilentCleanPageClosesAfterTheRealTwoSeconds) {
  ProgramRun program;
  Clock::time_point asked;
  int code = program.run({}, [&](ProgramRun& p) {
    p.eval("__test.setFlushMode('silent')");
    auto main_window = e2e::find_window("Kavra Editor");
    ASSERT_TRUE(main_window);
    std::this_thread::sleep_for(200ms);
    asked = Clock::now();
    e2e::send_close_request(*main_window);
  });
  EXPECT_EQ(code, 0);
  EXPECT_GE(program.ended_at - asked, 1900ms) << "closed before the page's 2 s were up";
}

// The page saves first (holding the flush while it writes), then lets the close pass.
TEST(FlushE2e, PageSavesBeforeTheWindowCloses) {
  ProgramRun program;
  fs::path saved = program.home() / "project" / "scene.kavraproject";
  int code = program.run({}, [&](ProgramRun& p) {
    p.eval("__KAVRA__.invoke('set_dirty', {dirty: true}); __test.savePath = " + nlohmann::json(saved.string()).dump() +
           "; __test.setFlushMode('save')");
    auto main_window = e2e::find_window("Kavra Editor");
    ASSERT_TRUE(main_window);
    std::this_thread::sleep_for(200ms);
    e2e::send_close_request(*main_window);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(slurp(saved), "saved by flush 0");
  EXPECT_FALSE(fs::exists(saved.string() + ".tmp"));
}

// A dirty page that never answers: the native question comes; "Keep Waiting" (Return) brings
// it back after the extension; "Quit Without Saving" (Escape) closes.
TEST(FlushE2e, QuestionIsAnsweredFromTheKeyboard) {
  ProgramRun program;
  int questions = 0;
  int code = program.run(flush::Timings{300ms, 700ms}, [&](ProgramRun& p) {
    p.eval("__KAVRA__.invoke('set_dirty', {dirty: true}); __test.setFlushMode('silent')");
    auto main_window = e2e::find_window("Kavra Editor");
    ASSERT_TRUE(main_window);
    std::this_thread::sleep_for(300ms);
    e2e::send_close_request(*main_window);
    for (const char* key : {"Return", "Escape"}) {
      std::optional<unsigned long> question;
      ASSERT_TRUE(wait_until([&] { return (question = question_window(*main_window)).has_value(); }))
          << "no question before pressing " << key;
      ++questions;
      e2e::focus(*question);
      e2e::xdotool(std::string("key --window ") + std::to_string(*question) + " " + key);
      ASSERT_TRUE(wait_until([&] { return !question_window(*main_window) || std::string(key) == "Escape"; }, 10s));
    }
  });
  EXPECT_EQ(questions, 2);
  EXPECT_EQ(code, 0);
}

// The page asks the person itself (holding the flush): "no" keeps the window, and the next
// close, answered "yes", lets it go.
TEST(FlushE2e, QuestionInThePageDeclinedThenAccepted) {
  ProgramRun program;
  fs::path held = program.home() / "held";
  int code = program.run(flush::Timings{200ms, 200ms}, [&](ProgramRun& p) {
    p.eval("__KAVRA__.invoke('set_dirty', {dirty: true}); __test.setFlushMode('ask')");
    auto main_window = e2e::find_window("Kavra Editor");
    ASSERT_TRUE(main_window);
    std::this_thread::sleep_for(200ms);
    for (const char* button : {"flush-no", "flush-yes"}) {
      e2e::send_close_request(*main_window);
      // Well past the waits: the held flush still waits for the page, and no native question came.
      std::this_thread::sleep_for(1s);
      EXPECT_FALSE(question_window(*main_window)) << button;
      std::string reported = nlohmann::json((held.string() + "-" + button)).dump();
      p.eval("if (!document.getElementById('flush-question').hidden) __KAVRA__.invoke('write_text_file', {path: " +
             reported + ", contents: 'shown'}).then(() => document.getElementById('" + button + "').click())");
      ASSERT_TRUE(wait_until([&] { return fs::exists(held.string() + "-" + button); })) << "no question in the page";
      if (std::string(button) == "flush-no") {
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(windows_titled_kavra_editor(), std::vector<unsigned long>{*main_window}) << "the window closed on no";
      }
    }
  });
  EXPECT_EQ(code, 0);
}

// A file larger than the threshold of the loopback road goes to the page and back unchanged,
// in one fetch or in parts of equal size (two, one a byte longer; two past the usual part
// size; five, the last a few bytes shorter); a small one takes the scheme's own answer.
TEST(FilesE2e, LargeFileRoundTripsThroughThePage) {
  ProgramRun program;
  constexpr std::size_t kMiB = 1024 * 1024;
  std::string large(9 * kMiB + 123, '\0'), small = "small \x01\xff";
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 2654435761u) >> 24);
  struct Case {
    std::string name, content;
  } cases[] = {{"large", large},
               {"one_fetch", large.substr(0, 2 * kMiB + 5)},
               {"two_parts", large.substr(0, 3 * kMiB + 1)},
               {"two_long_parts", large.substr(0, 4 * kMiB + kMiB / 3)},
               {"small", small}};
  for (const auto& c : cases) std::ofstream(program.home() / (c.name + ".bin"), std::ios::binary) << c.content;
  int code = program.run({}, [&](ProgramRun& p) {
    for (const auto& c : cases) {
      auto from = nlohmann::json((p.home() / (c.name + ".bin")).string()).dump();
      auto to = nlohmann::json((p.home() / "copies" / (c.name + ".bin")).string()).dump();
      p.eval("__KAVRA__.invoke('read_binary_file', {path: " + from + "}).then((bytes) => __KAVRA__.invoke("
             "'write_binary_file', bytes, {headers: {'x-kavra-path': encodeURIComponent(" + to + ")}}))");
      EXPECT_TRUE(wait_until([&] { return slurp(p.home() / "copies" / (c.name + ".bin")).size() == c.content.size(); }))
          << c.name;
    }
    auto main_window = e2e::find_window("Kavra Editor");
    ASSERT_TRUE(main_window);
    e2e::send_close_request(*main_window);
  });
  EXPECT_EQ(code, 0);
  for (const auto& c : cases) EXPECT_TRUE(slurp(program.home() / "copies" / (c.name + ".bin")) == c.content) << c.name;
}

// A binary read answers as soon as the file is open, and its bytes follow as the page fetches
// them: the opening's errors come instead of any byte; a file changed in place between the
// answer and its bytes fails the call rather than giving a mix; a file replaced by rename
// meanwhile still gives the bytes that were opened. The page holds its fetches of the bytes
// until this test has changed the file.
TEST(FilesE2e, BinaryReadSendsTheOpenFileOrFailsWhenItChanged) {
  ProgramRun program;
  constexpr std::size_t kSize = 5 * 1024 * 1024 + 3;
  std::string content(kSize, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 24);
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    std::string error;  // empty: the page gets `content`
  } const cases[] = {
      {"shorter", [](const fs::path& p) { fs::resize_file(p, kSize / 2); }, "the file changed while it was read"},
      {"longer", [](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "more"; },
       "the file changed while it was read"},
      {"replaced", [](const fs::path& p) {
         std::ofstream(p.string() + ".new", std::ios::binary) << "new";
         fs::rename(p.string() + ".new", p);
       }, ""},
  };
  fs::create_directories(program.home() / "read");
  fs::create_directories(program.home() / "changed");
  for (const auto& c : cases) std::ofstream(program.home() / "read" / c.name, std::ios::binary) << content;
  auto quoted = [&](const fs::path& p) { return nlohmann::json(p.string()).dump(); };
  const std::string home = quoted(program.home());
  int code = program.run({}, [&](ProgramRun& p) {
    // read(name): read_binary_file of read/<name> with its loopback fetches held until the file
    // "changed/<name>" exists (after "asked/<name>" told the test); the outcome lands in
    // "copies/<name>" (the bytes) or "errors/<name>" (the rejection).
    p.eval("window.__read = async (name, hold) => {"
           "  const home = " + home + ", real = window.fetch;"
           "  let gate = null;"
           "  const until = async () => {"
           "    await __KAVRA__.invoke('write_text_file', {path: home + '/asked/' + name, contents: ''});"
           "    for (;;) {"
           "      try { await __KAVRA__.invoke('read_text_file', {path: home + '/changed/' + name}); return; }"
           "      catch (e) { await new Promise((r) => setTimeout(r, 20)); }"
           "    }"
           "  };"
           "  if (hold) window.fetch = (url, init) => String(url).startsWith('http://127.0.0.1')"
           "      ? (gate = gate || until()).then(() => real.call(window, url, init)) : real.call(window, url, init);"
           "  try {"
           "    const bytes = await __KAVRA__.invoke('read_binary_file', {path: home + '/read/' + name});"
           "    await __KAVRA__.invoke('write_binary_file', bytes, {headers: {'x-kavra-path': encodeURIComponent(home + '/copies/' + name)}});"
           "  } catch (e) {"
           "    await __KAVRA__.invoke('write_text_file', {path: home + '/errors/' + name, contents: String(e)});"
           "  } finally { window.fetch = real; }"
           "};");
    for (const auto& c : cases) {
      p.eval("__read(" + nlohmann::json(c.name).dump() + ", true)");
      // A failure goes on to the close: the program must end for the test to.
      if (!wait_until([&] { return fs::exists(p.home() / "asked" / c.name); })) {
        ADD_FAILURE() << "the page never fetched the bytes of " << c.name;
        continue;
      }
      c.change(p.home() / "read" / c.name);
      std::ofstream(p.home() / "changed" / c.name) << "";
      EXPECT_TRUE(wait_until([&] {
        return fs::exists(p.home() / "copies" / c.name) || fs::exists(p.home() / "errors" / c.name);
      })) << c.name;
    }
    ::mkdir((p.home() / "read" / "folder").c_str(), 0755);
    for (const char* name : {"missing", "folder"}) {
      p.eval("__read('" + std::string(name) + "', false)");
      EXPECT_TRUE(wait_until([&] { return fs::exists(p.home() / "errors" / name); })) << name;
    }
    auto main_window = e2e::find_window("Kavra Editor");
    ASSERT_TRUE(main_window);
    e2e::send_close_request(*main_window);
  });
  EXPECT_EQ(code, 0);
  auto failed = [&](const std::string& name, const std::string& why) {
    return "read_binary_file(" + (program.home() / "read" / name).string() + "): " + why;
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      EXPECT_TRUE(slurp(program.home() / "copies" / c.name) == content) << c.name;
      EXPECT_FALSE(fs::exists(program.home() / "errors" / c.name)) << slurp(program.home() / "errors" / c.name);
    } else {
      EXPECT_EQ(slurp(program.home() / "errors" / c.name), failed(c.name, c.error));
      EXPECT_FALSE(fs::exists(program.home() / "copies" / c.name)) << c.name;
    }
  }
  EXPECT_EQ(slurp(program.home() / "errors" / "missing"), failed("missing", "No such file or directory (os error 2)"));
  EXPECT_EQ(slurp(program.home() / "errors" / "folder"), failed("folder", "Is a directory (os error 21)"));
}

// While another local process holds as many loopback connections as the program serves at
// once, trickling heads that never end and opening new ones as fast as its old ones are closed,
// the page's binary reads of a 64 MiB file all arrive whole.
TEST(FilesE2e, LargeReadsArriveWhileAnotherProcessTricklesConnections) {
  ProgramRun program;
  constexpr std::size_t kSize = 64u << 20;
  constexpr int kReads = 24;
  {
    std::string content(kSize, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 24);
    std::ofstream(program.home() / "large.bin", std::ios::binary) << content;
  }
  auto quoted = [&](const fs::path& p) { return nlohmann::json(p.string()).dump(); };
  int code = program.run({}, [&](ProgramRun& p) {
    std::vector<std::uint8_t> probe(1);
    auto url = shell::gtk::LoopbackAnswers::shared().park(probe);
    ASSERT_TRUE(url.has_value());
    const int port = std::stoi(url->substr(std::string("http://127.0.0.1:").size()));
    {
      Trickler trickler(port, shell::gtk::LoopbackServerLimits{}.connections, 500ms);
      // Each read's outcome, a line each, lands in "reads" once all are done.
      p.eval("(async () => {"
             "  const outcomes = [];"
             "  for (let k = 0; k < " + std::to_string(kReads) + "; k++) {"
             "    try {"
             "      const bytes = new Uint8Array(await __KAVRA__.invoke('read_binary_file', {path: " +
             quoted(p.home() / "large.bin") + "}));"
             "      let wrong = bytes.length === " + std::to_string(kSize) + " ? -1 : bytes.length;"
             "      for (let i = 0; i < bytes.length && wrong < 0; i++)"
             "        if (bytes[i] !== Math.imul(i, 2654435761) >>> 24) wrong = i;"
             "      outcomes.push(wrong < 0 ? 'whole' : 'wrong at ' + wrong);"
             "    } catch (e) { outcomes.push(String(e)); }"
             "  }"
             "  await __KAVRA__.invoke('write_text_file', {path: " + quoted(p.home() / "reads") +
             ", contents: outcomes.join('\\n')});"
             "})()");
      EXPECT_TRUE(wait_until([&] { return fs::exists(p.home() / "reads"); }, 300s)) << "the reads never ended";
      EXPECT_GT(trickler.reopened(), 0u) << "the trickling connections never took a place from another";
    }
    auto main_window = e2e::find_window("Kavra Editor");
    ASSERT_TRUE(main_window);
    e2e::send_close_request(*main_window);
  });
  EXPECT_EQ(code, 0);
  std::string expected;
  for (int k = 0; k < kReads; ++k) expected += k == 0 ? "whole" : "\nwhole";
  EXPECT_EQ(slurp(program.home() / "reads"), expected);
}

// Text files through the page both ways, small and past both raw-text thresholds: the page
// gets the very string (a leading U+FEFF kept), writes it back unchanged, and every refusal
// keeps its text.
TEST(FilesE2e, TextFilesRoundTripThroughThePage) {
  ProgramRun program;
  std::string large;
  for (std::size_t i = 0; large.size() < 5 * 1024 * 1024; ++i)
    large += (i % 7 == 0) ? "\xC3\xA9\"\\\n" : (i % 11 == 0) ? "\xF0\x9F\x98\x80" : "ab\x01c";
  // An answer of 7 MiB comes in four parts of equal size, an argument in parts of 2 Mi UTF-16
  // units: after a U+FEFF, four-byte characters straddle the first two cuts of the one and the
  // first cut of the other, and a run of U+FEFF spans the answer's last cut.
  std::string straddling = "\xEF\xBB\xBF";
  for (std::size_t i = 0; i < (1u << 20); ++i) straddling += "\xF0\x9F\x98\x80";
  straddling.resize(5 * 1024 * 1024, 'x');
  while (straddling.size() < 6 * 1024 * 1024) straddling += "\xEF\xBB\xBF";
  straddling += std::string(1 << 20, 'y');
  struct Case {
    std::string name, content;
  } cases[] = {{"bom", "\xEF\xBB\xBF{\"a\": 1}"}, {"medium", large.substr(0, 100000)}, {"large", "\xEF\xBB\xBF" + large},
               {"straddling", straddling}};
  for (const auto& c : cases) std::ofstream(program.home() / (c.name + ".txt"), std::ios::binary) << c.content;
  std::ofstream(program.home() / "bad.txt", std::ios::binary) << std::string(70000, 'a') << "\xff";
  auto quoted = [&](const std::string& name) { return nlohmann::json((program.home() / name).string()).dump(); };
  // What the page saw of each string: its length in UTF-16 units and its first unit.
  auto summary = [](const std::string& s) {
    std::size_t units = 0;
    for (unsigned char c : s) units += (c & 0xC0) != 0x80 ? ((c >= 0xF0) ? 2 : 1) : 0;
    auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(s[i])); };
    unsigned first = s.empty() ? 0 : byte(0);
    if (first >= 0xF0) first = 0xD800 + ((((first & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6) - 0x10000) >> 10);
    else if (first >= 0xE0) first = (first & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    else if (first >= 0xC0) first = (first & 0x1F) << 6 | (byte(1) & 0x3F);
    return std::to_string(units) + " " + (s.empty() ? std::string("NaN") : std::to_string(first));
  };
  int code = program.run({}, [&](ProgramRun& p) {
    for (const auto& c : cases) {
      p.eval("__KAVRA__.invoke('read_text_file', {path: " + quoted(c.name + ".txt") + "}).then((text) => Promise.all(["
             "__KAVRA__.invoke('write_text_file', {path: " + quoted("copies/" + c.name + ".txt") + ", contents: text}),"
             "__KAVRA__.invoke('write_text_file', {path: " + quoted("seen/" + c.name) +
             ", contents: text.length + ' ' + text.charCodeAt(0)})]))");
    }
    p.eval("const report = (name) => (e) => __KAVRA__.invoke('write_text_file', {path: " + quoted("errors/") +
           " + name, contents: String(e)});"
           "__KAVRA__.invoke('read_text_file', {path: " + quoted("bad.txt") + "}).catch(report('bad'));"
           "__KAVRA__.invoke('write_text_file', {path: " + quoted("lone.txt") +
           ", contents: 'a'.repeat(40000) + '\\ud800'}).catch(report('lone'));"
           "__KAVRA__.invoke('write_text_file', {path: 'relative.txt', contents: 'a'.repeat(40000)}).catch(report('relative'));");
    for (const auto& c : cases)
      EXPECT_TRUE(wait_until([&] { return fs::exists(p.home() / "copies" / (c.name + ".txt")) && fs::exists(p.home() / "seen" / c.name); }))
          << c.name;
    for (const char* name : {"bad", "lone", "relative"})
      EXPECT_TRUE(wait_until([&] { return fs::exists(p.home() / "errors" / name); })) << name;
    auto main_window = e2e::find_window("Kavra Editor");
    ASSERT_TRUE(main_window);
    e2e::send_close_request(*main_window);
  });
  EXPECT_EQ(code, 0);
  for (const auto& c : cases) {
    EXPECT_TRUE(slurp(program.home() / "copies" / (c.name + ".txt")) == c.content) << c.name;
    EXPECT_EQ(slurp(program.home() / "seen" / c.name), summary(c.content)) << c.name;
  }
  EXPECT_EQ(slurp(program.home() / "errors" / "bad"),
            "read_text_file(" + (program.home() / "bad.txt").string() + "): stream did not contain valid UTF-8");
  EXPECT_EQ(slurp(program.home() / "errors" / "lone"), "the IPC request body is not valid JSON");
  EXPECT_EQ(slurp(program.home() / "errors" / "relative"),
            "write_text_file: refusing relative path 'relative.txt' (must be absolute)");
  EXPECT_FALSE(fs::exists(program.home() / "lone.txt"));
}

}  // namespace
