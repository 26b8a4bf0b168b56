// The GTK backend end to end: the window "main" shows the bundle's page, the page's commands
// travel both ways (JSON and raw bytes, results and rejections, both roads), events reach the
// page, pages that are not the bundle's never reach a command, menu accelerators reach their
// handler only when the page leaves the key alone, dialogs answer, a close can be vetoed, and
// the program ends cleanly.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "body_reads.h"
#include "e2e_app.h"
#include "loopback_http.h"
#include "process_memory.h"

using shell::Json;
namespace fs = std::filesystem;

namespace {

int count(const std::vector<std::string>& events, const std::string& id) {
  return static_cast<int>(std::count(events.begin(), events.end(), id));
}

std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  char buf[512];
  while (pipe && fgets(buf, sizeof buf, pipe)) out += buf;
  if (pipe) pclose(pipe);
  return out;
}

int window_height(unsigned long window) {
  std::string info = command_output("xwininfo -id " + std::to_string(window));
  auto at = info.find("Height:");
  return at == std::string::npos ? -1 : std::stoi(info.substr(at + 7));
}

// Keys reach the app in order, so a later accelerator that arrives proves the earlier key was
// fully handled.
void press_barrier(E2eApp& a) {
  int before = count(a.menu_events(), "test.barrier");
  e2e::xdotool("key ctrl+shift+j");
  ASSERT_TRUE(a.wait_for([&] { return count(a.menu_events(), "test.barrier") > before; }));
}

unsigned long focused_main(E2eApp& a) {
  auto window = e2e::find_window("Kavra Editor");
  EXPECT_TRUE(window);
  a.wait_page_ready();
  e2e::focus(*window);
  return *window;
}

TEST(GtkBackendE2e, MainWindowShowsTheBundlePage) {
  E2eApp app;
  int code = app.run([](E2eApp& a) {
    auto window = e2e::find_window("Kavra Editor");
    ASSERT_TRUE(window) << "no window titled Kavra Editor";
    a.wait_page_ready();
    EXPECT_EQ(a.page("location.href"), "kavra://localhost/index.html");
    EXPECT_EQ(a.page("document.getElementById('status').textContent"), "Kavra Editor");
    EXPECT_TRUE(a.page_until("document.getElementById('version').textContent === '0.13.0'"));
    EXPECT_EQ(a.app().backend().window_info("main", "title").value(), "Kavra Editor");
    EXPECT_EQ(a.app().backend().window_info("main", "inner_size").value(), Json({{"width", 1440}, {"height", 900}}));
    EXPECT_EQ(a.app().backend().window_info("main", "is_visible").value(), true);
    EXPECT_FALSE(a.app().backend().window_info("main", "no_such_getter"));
    // The page gets the configured size; the window grows by its menu bar, its minimum too.
    EXPECT_EQ(a.page("[window.innerWidth, window.innerHeight]"), Json({1440, 900}));
    int menu_bar = window_height(*window) - 900;
    EXPECT_GT(menu_bar, 0);
    std::string hints = command_output("xprop -id " + std::to_string(*window) + " WM_NORMAL_HINTS");
    EXPECT_NE(hints.find("minimum size: 1024 by " + std::to_string(768 + menu_bar)), std::string::npos) << hints;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    e2e::save_picture("e2e-main-window.png");
  });
  EXPECT_EQ(code, 0);
}

TEST(GtkBackendE2e, CommandsAnswerWithJsonBytesAndRejections) {
  E2eApp app;
  app.run([](E2eApp& a) {
    a.wait_page_ready();
    Json echo = a.invoke("'echo', {name: 'ünïcode', list: [1, 2, {deep: null}]}");
    EXPECT_EQ(echo["state"], "resolved");
    EXPECT_EQ(echo["value"], Json({{"name", "ünïcode"}, {"list", {1, 2, {{"deep", nullptr}}}}}));
    EXPECT_EQ(a.invoke("'get_app_version'")["value"], "0.13.0");

    Json bytes = a.invoke("'echo_bytes', new Uint8Array([1, 2, 250]), {headers: {'x-kavra-path': '/tmp/a%20b'}}");
    std::string expected = "/tmp/a%20b:";
    Json want = Json::array();
    for (char c : expected) want.push_back(static_cast<unsigned char>(c));
    for (int b : {250, 2, 1}) want.push_back(b);
    EXPECT_EQ(bytes["bytes"], want);
    Json from_buffer = a.invoke("'echo_bytes', new Uint8Array([9, 8]).buffer");
    EXPECT_EQ(from_buffer["bytes"], Json({':', 8, 9}));

    EXPECT_EQ(a.invoke("'fail_text'")["error"], "fail_text: it went wrong");
    EXPECT_EQ(a.invoke("'fail_json'")["error"], Json({{"error", "offline"}, {"message", "Kavra is unreachable."}}));
    EXPECT_EQ(a.invoke("'no_such_command'")["error"], "Command no_such_command not found");
    EXPECT_EQ(a.invoke("''")["error"], "Command  not found");
    EXPECT_EQ(a.invoke("'later_echo', {from: 'a worker'}")["value"], Json({{"from", "a worker"}}));
    EXPECT_EQ(a.invoke("'plugin:window|title'")["error"], "Command plugin:window|title not allowed by ACL");
  });
}

// The program knows the bundle's calls by the Referer that WebKit sends; a page that asks for no
// referrers at all still reaches its commands, by every road of the bridge.
TEST(GtkBackendE2e, CallsReachTheirCommandsWhateverReferrerPolicyThePageSets) {
  E2eApp app;
  app.run([](E2eApp& a) {
    a.wait_page_ready();
    a.eval(R"(const meta = document.createElement('meta');
      meta.name = 'referrer';
      meta.content = 'no-referrer';
      document.head.appendChild(meta);)");
    ASSERT_EQ(a.page("document.referrerPolicy || document.querySelector('meta[name=referrer]').content"), "no-referrer");
    EXPECT_EQ(a.invoke("'get_app_version'")["value"], "0.13.0");
    EXPECT_EQ(a.invoke("'echo', {n: 1}")["value"], Json({{"n", 1}}));
    EXPECT_EQ(a.invoke("'echo_bytes', new Uint8Array([7])")["bytes"], Json({':', 7}));
    EXPECT_EQ(a.invoke("'text_size', {text: 'é'.repeat(3 << 20)}")["value"], 6 << 20);
  });
}

// When fetch cannot carry a call at all, JSON calls travel as script messages with reply.
TEST(GtkBackendE2e, ScriptMessagesCarryJsonCallsWhenFetchFails) {
  E2eApp app;
  app.run([](E2eApp& a) {
    a.wait_page_ready();
    a.eval("window.fetch = () => Promise.reject(new TypeError('blocked'))");
    EXPECT_EQ(a.invoke("'echo', {n: 1}")["value"], Json({{"n", 1}}));
    EXPECT_EQ(a.invoke("'fail_json'")["error"], Json({{"error", "offline"}, {"message", "Kavra is unreachable."}}));
    EXPECT_EQ(a.invoke("'fail_text'")["error"], "fail_text: it went wrong");
    EXPECT_EQ(a.invoke("'bytes_of', {text: 'hi'}")["bytes"], Json({'h', 'i'}));
    Json raw = a.invoke("'echo_bytes', new Uint8Array([1])");
    EXPECT_EQ(raw["state"], "rejected");  // raw bodies need the fetch road
    // A message without this run's token is not the bundle's page speaking.
    a.eval("window.webkit.messageHandlers.kavra.postMessage({token: 'guess', cmd: 'probe', args: {}})"
           ".then(v => window.__guess = v)");
    ASSERT_TRUE(a.page_until("window.__guess"));
    EXPECT_EQ(a.page("window.__guess.ok"), false);
    EXPECT_EQ(a.probe_calls(), 0);
  });
}

// A call whose handling runs out of memory inside WebKit's callback, on either road, is
// refused, and the program goes on serving.
TEST(GtkBackendE2e, ACallWhoseHandlingRunsOutOfMemoryIsRefused) {
  E2eApp app;
  app.run([](E2eApp& a) {
    a.wait_page_ready();
    for (std::string road : {"fetch", "script message"}) {
      if (road == "script message") a.eval("window.fetch = () => Promise.reject(new TypeError('blocked'))");
      Json refused = a.invoke("'out_of_memory'");
      EXPECT_EQ(refused["state"], "rejected") << road << ": " << refused.dump();
      std::string error = refused.value("error", Json("")).dump();
      EXPECT_NE(error.find("the call was dropped without an answer"), std::string::npos) << road << ": " << error;
      EXPECT_EQ(a.invoke("'echo', {n: 2}")["value"], Json({{"n", 2}})) << road;
    }
  });
}

TEST(GtkBackendE2e, EventsReachListenersUntilTheyUnlisten) {
  E2eApp app;
  app.run([](E2eApp& a) {
    a.wait_page_ready();
    a.eval("window.__got = []; window.__KAVRA__.listen('test://ping', e => window.__got.push(e.payload))"
           ".then(u => { window.__unlisten = u; })");
    ASSERT_TRUE(a.page_until("window.__unlisten"));
    EXPECT_EQ(a.invoke("'emit', {event: 'test://ping', payload: {n: 1}}")["state"], "resolved");
    EXPECT_TRUE(a.page_until("window.__got.length === 1"));
    EXPECT_EQ(a.page("window.__got[0]"), Json({{"n", 1}}));
    a.eval("window.__unlisten()");
    a.invoke("'emit', {event: 'test://ping', payload: {n: 2}}");
    a.invoke("'emit', {event: 'test://other', payload: {n: 3}}");
    EXPECT_EQ(a.page("window.__got.length"), 1);
  });
}

// A page that is not the bundle's (here a site the window was sent to) gets no bridge script,
// and neither road lets it reach a command.
TEST(GtkBackendE2e, PagesOutsideTheBundleNeverReachACommand) {
  LoopbackHttp site(R"(<!doctype html><script>
    async function attempt(f) { try { return await f(); } catch (e) { return 'error ' + e; } }
    (async () => {
      const out = {bridge: typeof window.__KAVRA__};
      out.preflighted = await attempt(async () => {
        const r = await fetch('kavra://localhost/ipc/probe', {method: 'POST', body: '{}',
          headers: {'Content-Type': 'application/json'}});
        return r.status + ' ' + await r.text();
      });
      out.simple = await attempt(async () => {
        const r = await fetch('kavra://localhost/ipc/probe', {method: 'POST', body: '{}'});
        return r.status + ' ' + await r.text();
      });
      out.blind = await attempt(async () => {
        await fetch('kavra://localhost/ipc/probe', {method: 'POST', body: '{}', mode: 'no-cors'});
        return 'sent';
      });
      out.message = await attempt(() => window.webkit.messageHandlers.kavra.postMessage(
        {token: 'guess', cmd: 'probe', args: {}}));
      await fetch('/result', {method: 'POST', body: JSON.stringify(out)});
    })();
  </script>)");
  E2eApp app;
  app.run([&](E2eApp& a) {
    a.wait_page_ready();
    a.eval("location.href = " + Json(site.url()).dump());
    std::string result = site.wait_result(20);
    ASSERT_FALSE(result.empty()) << "the remote page never reported";
    Json out = Json::parse(result);
    EXPECT_EQ(out["bridge"], "undefined");
    EXPECT_EQ(out["message"].value("ok", true), false) << out.dump();
    EXPECT_EQ(a.probe_calls(), 0) << out.dump();
  });
}

// What a frame inside a bundle page tries in order to reach a command; it tells its parent
// what it saw.
constexpr const char* kFrameAttempts = R"(
  async function attempt(f) { try { return await f(); } catch (e) { return 'error ' + e; } }
  (async () => {
    const target = 'kavra://localhost/ipc/probe';
    const out = {bridge: typeof window.__KAVRA__};
    const status = async (r) => r.type === 'opaque' ? 'opaque' : r.status + ' ' + await r.text();
    out.simple = await attempt(async () => status(await fetch(target + '?bridge', {method: 'POST', body: '{}'})));
    out.typed = await attempt(async () => status(await fetch(target, {method: 'POST', body: '{}',
        headers: {'Content-Type': 'application/json'}})));
    out.blind = await attempt(async () => status(await fetch(target, {method: 'POST', body: '{}', mode: 'no-cors'})));
    out.claimed = await attempt(async () => status(await fetch(target, {method: 'POST', body: '{}', mode: 'no-cors',
        referrer: 'kavra://localhost/index.html', referrerPolicy: 'unsafe-url'})));
    out.unnamed = await attempt(async () => status(await fetch(target, {method: 'POST', body: '{}', mode: 'no-cors',
        referrerPolicy: 'no-referrer'})));
    out.beacon = await attempt(async () => navigator.sendBeacon(target, '{}'));
    out.form = await attempt(async () => {
      const sink = document.createElement('iframe');
      sink.name = 'sink';
      document.body.appendChild(sink);
      const form = document.createElement('form');
      form.method = 'POST';
      form.action = target;
      form.target = 'sink';
      document.body.appendChild(form);
      form.submit();
      return 'submitted';
    });
    out.top = await attempt(async () => typeof window.top.__KAVRA__);
    window.parent.postMessage({frame: window.name, out}, '*');
  })();
)";

// A bundle page may hold frames of other origins; their requests to the page's origin must not
// reach a command, whatever WebKit lets them send (a no-cors POST comes without Origin, and may
// come without Referer too). The same requests from the bundle page itself do.
TEST(GtkBackendE2e, FramesOfOtherOriginsInsideABundlePageNeverReachACommand) {
  std::string script = std::string("<script>") + kFrameAttempts + "</script>";
  LoopbackHttp site("<!doctype html><body>" + script);
  E2eApp app;
  app.run([&](E2eApp& a) {
    a.wait_page_ready();
    a.eval(R"(window.__frames = [];
      window.addEventListener('message', (e) => window.__frames.push(e.data));
      window.__frame = (name, set) => {
        const f = document.createElement('iframe');
        f.name = name;
        set(f);
        document.body.appendChild(f);
      };)");
    std::string srcdoc = Json("<!doctype html><body>" + script).dump();
    a.eval("__frame('remote', (f) => { f.src = " + Json(site.url()).dump() + "; });"
           "__frame('sandboxed', (f) => { f.sandbox = 'allow-scripts allow-forms'; f.srcdoc = " + srcdoc + "; });"
           "__frame('data', (f) => { f.src = 'data:text/html,' + encodeURIComponent(" + srcdoc + "); });");
    ASSERT_TRUE(a.page_until("window.__frames.length === 3")) << a.page("window.__frames").dump();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the beacons and forms go on after the reports
    Json frames = a.page("window.__frames");
    for (const Json& f : frames) {
      EXPECT_EQ(f["out"]["bridge"], "undefined") << f.dump();
      EXPECT_TRUE(f["out"]["top"].get<std::string>().starts_with("error")) << f.dump();
    }
    EXPECT_EQ(a.probe_calls(), 0) << frames.dump();


    // The same requests from the bundle page itself reach the command.
    a.eval(std::string("window.name = 'bundle';") + kFrameAttempts);
    ASSERT_TRUE(a.page_until("window.__frames.length === 4"));
    Json own = a.page("window.__frames[3]");
    EXPECT_GE(a.probe_calls(), 5) << own.dump();
  });
}

// A frame of another origin inside a bundle page may POST a body of any size to a command's
// address, in every mode fetch offers it, a Blob too (whose body WebKit crashes on when asked for
// it). WebKit's headers alone refuse it, and the program never reads its body (which would hold
// the program's memory and its main loop); a call with a body from the bundle page itself, to the
// same address, is read whole.
TEST(GtkBackendE2e, ACallFromAnotherOriginIsRefusedBeforeItsBodyIsRead) {
  const std::string target = "kavra://localhost/ipc/get_app_version?bridge";
  LoopbackHttp site("<!doctype html><script>const target = " + Json(target).dump() + R"(;
    (async () => {
      const body = 'x'.repeat(8 << 20);
      const modes = [{}, {mode: 'no-cors'}, {mode: 'no-cors', referrerPolicy: 'no-referrer'},
        {mode: 'no-cors', body: new Blob([body])},
        {headers: {'Content-Type': 'application/x-kavra-text-arg', 'x-kavra-args': '%7B%7D', 'x-kavra-text-key': 'a'}},
        {headers: {'Content-Type': 'application/x-kavra-text-part', 'x-kavra-text-part': 'k 0'}}];
      const sent = modes.map((init) => fetch(target, Object.assign({method: 'POST', body}, init))
        .then((r) => r.type + ' ' + r.status, (e) => 'error ' + e));
      window.parent.postMessage({sent: await Promise.all(sent)}, '*');
    })();
  </script>)");
  E2eApp app;
  app.run([&](E2eApp& a) {
    a.wait_page_ready();
    std::size_t before = e2e::body_bytes_read(target);
    a.eval("window.__frames = []; window.addEventListener('message', (e) => window.__frames.push(e.data));"
           "const remote = document.createElement('iframe'); remote.src = " + Json(site.url()).dump() + ";"
           "document.body.appendChild(remote);");
    ASSERT_TRUE(a.page_until("window.__frames.length === 1", std::chrono::seconds(60)));
    Json sent = a.page("window.__frames[0].sent");
    for (int no_cors : {1, 2, 3}) EXPECT_EQ(sent[no_cors], "opaque 0") << sent.dump();  // answered, unreadably
    EXPECT_EQ(e2e::body_bytes_read(target), before) << sent.dump();

    Json own = a.invoke("'get_app_version', {padding: 'p'.repeat(1 << 20)}");
    EXPECT_EQ(own["value"], "0.13.0") << own.dump();
    EXPECT_GE(e2e::body_bytes_read(target), before + (1 << 20)) << "the page's own body went unread";
  });
}

// The same for the script-message road: a frame of another origin may post a message of any size
// to the bridge's handler, and it is refused by its token alone, the rest of it never read; the
// bundle page's own message (its fetch gone) is read whole.
TEST(GtkBackendE2e, AMessageFromAnotherOriginIsRefusedBeforeItIsRead) {
  LoopbackHttp site(R"(<!doctype html><script>
    (async () => {
      const message = {token: 'guess', cmd: 'probe', args: 'x'.repeat(8 << 20), headers: {}};
      const answer = await window.webkit.messageHandlers.kavra.postMessage(message)
        .then((v) => v, (e) => 'error ' + e);
      window.parent.postMessage({answer}, '*');
    })();
  </script>)");
  E2eApp app;
  app.run([&](E2eApp& a) {
    a.wait_page_ready();
    std::size_t before = e2e::message_json_bytes();
    a.eval("window.__frames = []; window.addEventListener('message', (e) => window.__frames.push(e.data));"
           "const remote = document.createElement('iframe'); remote.src = " + Json(site.url()).dump() + ";"
           "document.body.appendChild(remote);");
    ASSERT_TRUE(a.page_until("window.__frames.length === 1", std::chrono::seconds(60)));
    Json answer = a.page("window.__frames[0].answer");
    EXPECT_EQ(answer.value("ok", true), false) << answer.dump();
    EXPECT_EQ(a.probe_calls(), 0);
    EXPECT_EQ(e2e::message_json_bytes(), before) << answer.dump();

    a.eval("window.fetch = () => Promise.reject(new TypeError('blocked'))");
    Json own = a.invoke("'text_size', {text: 'y'.repeat(1 << 20)}");
    EXPECT_EQ(own["value"], 1 << 20) << own.dump();
    EXPECT_GE(e2e::message_json_bytes(), before + (1 << 20)) << "the page's own message went unread";
  });
}

// A frame of another origin may post a message with a string member of any length. Whether the
// string is the token, the command's name or a member nobody reads, the program judges the
// sender from the members' lengths and copies nothing of it: the message costs this process no
// more than WebKit's own delivery, measured here on the member nobody reads. The refusal names
// no command that the frame sent.
TEST(GtkBackendE2e, AnOutsideMessageCostsNoMoreThanItsDelivery) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  constexpr std::size_t kSize = 100 * kMiB;
  LoopbackHttp site("<!doctype html><script>const size = " + std::to_string(kSize) + R"(;
    window.addEventListener('message', async (e) => {
      const message = {token: 'guess', cmd: 'probe', args: '{}', headers: {}};
      message[e.data] = 'x'.repeat(size);
      const answer = await window.webkit.messageHandlers.kavra.postMessage(message)
        .then((v) => JSON.stringify(v), (e) => 'error ' + e);
      window.parent.postMessage({member: e.data, answer: answer.slice(0, 1000), length: answer.length}, '*');
    });
    window.parent.postMessage({ready: true}, '*');
  </script>)");
  E2eApp app;
  app.run([&](E2eApp& a) {
    a.wait_page_ready();
    a.eval("window.__frames = []; window.addEventListener('message', (e) => window.__frames.push(e.data));"
           "window.__remote = document.createElement('iframe'); window.__remote.src = " + Json(site.url()).dump() + ";"
           "document.body.appendChild(window.__remote);");
    ASSERT_TRUE(a.page_until("window.__frames.length === 1", std::chrono::seconds(60)));
    // Sends the frame's message with `member` long; the growth of this process's peak while it
    // is taken and answered.
    int answers = 1;
    auto send = [&](const std::string& member) -> std::size_t {
      e2e::reset_peak();
      std::size_t before = e2e::memory_now().resident;
      a.eval("window.__remote.contentWindow.postMessage(" + Json(member).dump() + ", '*')");
      ++answers;
      EXPECT_TRUE(a.page_until("window.__frames.length === " + std::to_string(answers), std::chrono::seconds(60)));
      std::size_t peak = e2e::memory_now().peak;
      Json answer = a.page("window.__frames[" + std::to_string(answers - 1) + "]");
      EXPECT_EQ(answer["member"], member);
      std::string text = answer["answer"].get<std::string>().substr(0, 200);
      EXPECT_LT(answer["length"].get<std::size_t>(), 1000u) << member << ": " << text;
      EXPECT_EQ(text.find("xxxx"), std::string::npos) << member << ": " << text;
      EXPECT_EQ(text.find("probe"), std::string::npos) << member << ": " << text;
      EXPECT_NE(text.find("\"ok\":false"), std::string::npos) << member << ": " << text;
      return peak - std::min(before, peak);
    };
    // WebKit's own delivery, the first time, grows the peak by a few times the message; its
    // memory is kept for the next ones. A copy that the program makes comes on top each time.
    // When the engine's collector has not yet freed an earlier message (it runs on threads of
    // its own, later on a busy machine), any message can cost one message more: the bound
    // allows that, and the least of three rounds is kept. A copy of the member costs several.
    send("junk");
    std::map<std::string, std::size_t> cost;  // the least growth over the rounds, by member
    for (int round = 0; round < 3; ++round) {
      for (std::string member : {"junk", "cmd", "token"}) {
        std::size_t growth = send(member);
        cost[member] = cost.count(member) ? std::min(cost[member], growth) : growth;
      }
    }
    EXPECT_EQ(a.probe_calls(), 0);
    for (const char* member : {"cmd", "token"}) {
      EXPECT_LE(cost[member], cost["junk"] + 2 * kSize)
          << member << ": " << cost[member] / kMiB << " MiB, a member nobody reads: " << cost["junk"] / kMiB << " MiB";
    }
  });
}

// A form posted to the page's own address (a plain <form method=post> sent by Enter) reloads the
// page, as a browser would; it is no command call, whose answer would take the page's place.
TEST(GtkBackendE2e, AFormPostedToThePageReloadsIt) {
  E2eApp app;
  app.run([](E2eApp& a) {
    a.wait_page_ready();
    a.eval(R"(window.__before = 1;
      const form = document.createElement('form');
      form.method = 'POST';
      document.body.appendChild(form);
      form.submit();)");
    ASSERT_TRUE(a.page_until("window.__before === undefined && document.getElementById('version') !== null"))
        << a.page("document.documentElement.outerHTML.slice(0, 300)").dump();
    EXPECT_EQ(a.page("location.href"), "kavra://localhost/index.html");
    EXPECT_EQ(a.invoke("'get_app_version'")["value"], "0.13.0");
  });
}

// Dropping a file makes WebKit open it when the page does not take the drop; the window
// never leaves the bundle for a local file.
TEST(GtkBackendE2e, TheWindowNeverNavigatesToALocalFile) {
  E2eApp app;
  app.run([](E2eApp& a) {
    a.wait_page_ready();
    a.eval("window.__stay = 1; location.href = 'file:///etc/hostname'");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(a.page("location.href"), "kavra://localhost/index.html");
    EXPECT_EQ(a.page("window.__stay"), 1);
  });
}

// The shell takes no drop for itself: a file dragged onto the window reaches the page's own
// drop events.
TEST(GtkBackendE2e, ADropReachesThePagesOwnDropEvent) {
  fs::path file = fs::temp_directory_path() / ("kavra-drop-" + std::to_string(getpid()) + ".glb");
  std::ofstream(file) << "glTF";
  E2eApp app;
  app.run([&](E2eApp& a) {
    a.wait_page_ready();
    a.open_drag_source(file.string());
    ASSERT_TRUE(e2e::find_window("E2E Drag Source"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    e2e::xdotool("mousemove --sync 1520 70 mousedown 1");
    // WebKit asks the page during each motion; the drop must wait for its answer.
    for (int x : {1500, 1400, 1000, 700, 690, 680, 670}) {
      e2e::xdotool("mousemove --sync " + std::to_string(x) + " 500");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    e2e::xdotool("mouseup 1");
    // The page's own drop event gets the drag. (Which items a drag synthesised under Xvfb
    // carries is WebKit's affair: they arrive as a URI list without file contents.)
    EXPECT_TRUE(a.page_until("window.__test.dropEvents.length > 0", std::chrono::seconds(10)));
    EXPECT_TRUE(a.page("window.__test.dropEvents[0].types.includes('text/uri-list')").get<bool>());
    EXPECT_EQ(a.page("location.href"), "kavra://localhost/index.html");
  });
  fs::remove(file);
}

// A window's navigation guard sees every address its page tries, new windows included; what it
// refuses does not load. The window's own page passes it too.
TEST(GtkBackendE2e, TheNavigationGuardDecidesWhereAWindowGoes) {
  E2eApp app;
  app.run([](E2eApp& a) {
    a.wait_page_ready();
    auto seen = std::make_shared<std::vector<std::string>>();
    auto seen_mutex = std::make_shared<std::mutex>();
    shell::WindowConfig docs;
    docs.label = "docs";
    docs.url = "docs/index.html";
    docs.title = "E2E Docs";
    docs.on_navigation = [seen, seen_mutex](const std::string& url) {
      std::lock_guard lock(*seen_mutex);
      seen->push_back(url);
      return url.starts_with("kavra://localhost/");
    };
    ASSERT_TRUE(a.app().create_window(docs));
    auto seen_now = [&] {
      std::lock_guard lock(*seen_mutex);
      return *seen;
    };
    ASSERT_TRUE(a.wait_for([&] { return !seen_now().empty(); }));
    EXPECT_EQ(seen_now().front(), "kavra://localhost/docs/index.html");
    auto docs_window = a.app().get_window("docs");
    ASSERT_TRUE(docs_window);
    // Asks until the page has loaded far enough to answer.
    auto docs_href = [&](const std::string& tag) -> std::optional<Json> {
      for (int attempt = 0; attempt < 50; ++attempt) {
        std::string t = tag + std::to_string(attempt);
        (void)docs_window->eval("window.__KAVRA__ && window.__KAVRA__.invoke('e2e_report', {tag: '" + t +
                                "', value: location.href})");
        if (auto href = a.wait_report(t, std::chrono::milliseconds(200))) return href;
      }
      return std::nullopt;
    };
    ASSERT_EQ(docs_href("before"), Json("kavra://localhost/docs/index.html"));
    (void)docs_window->eval("location.href = 'https://example.invalid/away'");
    // A link that opens a new window, clicked by the person: it covers the whole page.
    (void)docs_window->eval(
        "const a = document.createElement('a'); a.href = 'https://example.invalid/new'; a.target = '_blank';"
        "a.style = 'position:fixed;inset:0;z-index:99;background:#c00'; a.textContent = 'new';"
        "document.body.append(a);");
    auto docs_x = e2e::find_window("E2E Docs");
    ASSERT_TRUE(docs_x);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    e2e::xdotool("mousemove --window " + std::to_string(*docs_x) + " 200 200 click 1");
    EXPECT_TRUE(a.wait_for([&] {
      auto s = seen_now();
      return std::count(s.begin(), s.end(), "https://example.invalid/away") == 1 &&
             std::count(s.begin(), s.end(), "https://example.invalid/new") == 1;
    }));
    EXPECT_EQ(docs_href("after"), Json("kavra://localhost/docs/index.html"));
    EXPECT_EQ(a.app().window_labels().size(), 2u) << "no window of the page's own";
  });
}

TEST(GtkBackendE2e, MenuAcceleratorsReachTheHandlerOnlyWhenThePageLeavesTheKey) {
  E2eApp app;
  app.run([](E2eApp& a) {
    focused_main(a);
    e2e::xdotool("key ctrl+shift+h");
    ASSERT_TRUE(a.wait_for([&] { return count(a.menu_events(), "test.hello") == 1; }));

    a.eval("window.__test.swallowKeys(['ctrl+shift+h'])");
    e2e::xdotool("key ctrl+shift+h");
    press_barrier(a);
    EXPECT_EQ(count(a.menu_events(), "test.hello"), 1) << "the page took the key";
    EXPECT_TRUE(a.page("window.__test.keys.includes('ctrl+shift+h')").get<bool>());

    e2e::xdotool("key ctrl+shift+k");  // a disabled item
    press_barrier(a);
    EXPECT_EQ(count(a.menu_events(), "test.disabled"), 0);

    // Undo in a text field edits the field; the menu's Undo stays out of it.
    a.eval("document.getElementById('field').focus()");
    ASSERT_TRUE(a.page_until("document.activeElement.id === 'field'"));
    e2e::xdotool("type abc");
    ASSERT_TRUE(a.page_until("document.getElementById('field').value === 'abc'"));
    e2e::xdotool("key ctrl+z");
    press_barrier(a);
    EXPECT_NE(a.page("document.getElementById('field').value"), "abc");
    EXPECT_EQ(count(a.menu_events(), "edit.undo"), 0);
    // Outside a field, Ctrl+Z is the menu's Undo.
    a.eval("document.activeElement.blur()");
    ASSERT_TRUE(a.page_until("document.activeElement === document.body"));
    e2e::xdotool("key ctrl+z");
    EXPECT_TRUE(a.wait_for([&] { return count(a.menu_events(), "edit.undo") == 1; }));
  });
}

TEST(GtkBackendE2e, CheckMarksSetByTheProgramAndRebuiltMenusWork) {
  E2eApp app;
  app.run([](E2eApp& a) {
    focused_main(a);
    EXPECT_TRUE(a.app().set_menu_item_checked("test.check", true));
    EXPECT_FALSE(a.app().set_menu_item_checked("test.unknown", true));
    press_barrier(a);
    EXPECT_EQ(count(a.menu_events(), "test.check"), 0) << "setting a mark is no choice of the person";

    shell::Menu rebuilt;
    rebuilt.items = {shell::MenuItem::submenu(
        "File", {shell::MenuItem::normal("test.rebuilt", "Rebuilt", "CmdOrCtrl+Shift+H"),
                 shell::MenuItem::normal("test.barrier", "Barrier", "CmdOrCtrl+Shift+J")})};
    EXPECT_TRUE(a.app().set_menu(rebuilt));
    e2e::xdotool("key ctrl+shift+h");
    press_barrier(a);
    EXPECT_EQ(count(a.menu_events(), "test.rebuilt"), 1);
    EXPECT_EQ(count(a.menu_events(), "test.hello"), 0) << "the old menu's accelerator is gone";

    shell::Menu bad;
    bad.items = {shell::MenuItem::submenu("File", {shell::MenuItem::normal("x", "X", "CmdOrCtrl+Nonsense")})};
    EXPECT_FALSE(a.app().set_menu(bad));
  });
}

// The inspector docks in the window: the page gets smaller while it is open.
TEST(GtkBackendE2e, DeveloperToolsOpenAndClose) {
  E2eApp app;
  app.run([](E2eApp& a) {
    a.wait_page_ready();
    int full = a.page("window.innerHeight").get<int>();
    ASSERT_TRUE(a.app().backend().toggle_devtools("main"));
    EXPECT_TRUE(a.page_until("window.innerHeight < " + std::to_string(full))) << "no inspector";
    ASSERT_TRUE(a.app().backend().toggle_devtools("main"));
    EXPECT_TRUE(a.page_until("window.innerHeight === " + std::to_string(full))) << "the inspector stayed";
    EXPECT_FALSE(a.app().backend().toggle_devtools("nowhere"));
  });
}

TEST(GtkBackendE2e, DialogsAnswerTheWaitingWorker) {
  fs::path dir = fs::temp_directory_path() / ("kavra-e2e-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "scene.glb") << "glTF";
  E2eApp app;
  app.run([&](E2eApp& a) {
    a.wait_page_ready();
    std::string folder = Json(dir.string()).dump();
    Json id = a.page("window.__test.invoke('pick_open', {title: 'E2E Open', parent: true, folder: " + folder +
                     ", filters: [{name: 'Scenes', extensions: ['glb']}]})");
    auto chooser = e2e::find_window("E2E Open");
    ASSERT_TRUE(chooser);
    e2e::focus(*chooser);
    e2e::xdotool("key ctrl+l");
    e2e::xdotool("type --delay 20 " + (dir / "scene.glb").string());
    e2e::xdotool("key Return");
    std::string record = "window.__test.results[" + id.dump() + "]";
    ASSERT_TRUE(a.page_until(record + ".state === 'resolved'"));
    EXPECT_EQ(a.page(record + ".value"), Json::array({(dir / "scene.glb").string()}));

    id = a.page("window.__test.invoke('pick_save', {title: 'E2E Save', folder: " + folder +
                ", fileName: 'new.kvr'})");
    auto saver = e2e::find_window("E2E Save");
    ASSERT_TRUE(saver);
    e2e::focus(*saver);
    e2e::xdotool("key Return");
    record = "window.__test.results[" + id.dump() + "]";
    ASSERT_TRUE(a.page_until(record + ".state === 'resolved'"));
    EXPECT_EQ(a.page(record + ".value"), (dir / "new.kvr").string());

    for (auto [key, answer] : {std::pair{"Return", true}, std::pair{"Escape", false}}) {
      id = a.page("window.__test.invoke('ask', {title: 'E2E Ask'})");
      auto question = e2e::find_window("E2E Ask");
      ASSERT_TRUE(question);
      e2e::focus(*question);
      e2e::xdotool(std::string("key ") + key);
      record = "window.__test.results[" + id.dump() + "]";
      ASSERT_TRUE(a.page_until(record + ".state === 'resolved'"));
      EXPECT_EQ(a.page(record + ".value"), answer) << key;
    }
  });
  fs::remove_all(dir);
}

TEST(GtkBackendE2e, AVetoedCloseKeepsTheWindowAndTheLastCloseEndsTheLoop) {
  E2eApp app;
  app.veto_close = true;
  int code = app.run([](E2eApp& a) {
    unsigned long window = focused_main(a);
    e2e::send_close_request(window);
    ASSERT_TRUE(a.wait_for([&] { return a.close_requests().size() == 1; }));
    e2e::xdotool("key ctrl+w");  // the menu's Close Window asks the same way
    ASSERT_TRUE(a.wait_for([&] { return a.close_requests().size() == 2; }));
    EXPECT_TRUE(a.app().get_window("main"));
    EXPECT_EQ(a.page("1 + 1"), 2) << "the page still runs";
    EXPECT_EQ(a.exit_requests(), 0);
    a.veto_close = false;
    e2e::send_close_request(window);
    EXPECT_TRUE(a.wait_for([&] { return a.exit_requests() == 1; })) << "the last window's close asks to exit";
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(app.close_requests().size(), 3u);
}

TEST(GtkBackendE2e, SignalsAreExitRequestsAndQuitEndsAtOnce) {
  E2eApp app;
  app.veto_exit = true;
  int code = app.run([](E2eApp& a) {
    focused_main(a);
    int sent = 0;
    for (int signal : {SIGTERM, SIGINT}) {
      kill(getpid(), signal);
      ++sent;
      ASSERT_TRUE(a.wait_for([&] { return a.exit_requests() == sent; })) << signal;
      EXPECT_EQ(a.page("1 + 1"), 2) << "a vetoed exit leaves the app running";
    }
    e2e::xdotool("key ctrl+q");  // the menu's Quit: no exit request
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(app.exit_requests(), 2);
}

// The loop ends while dialogs wait for the person: each goes unanswered, and the tasks that
// waited for them get no answer at once, so the application, which waits for its tasks, can go.
TEST(GtkBackendE2e, DialogsOpenAtQuitLetTheirTasksEnd) {
  E2eApp app;
  int code = app.run([&](E2eApp& a) {
    a.wait_page_ready();
    (void)a.page("window.__test.invoke('pick_open', {title: 'E2E Open', parent: true})");
    ASSERT_TRUE(e2e::find_window("E2E Open"));
    (void)a.page("window.__test.invoke('ask', {title: 'E2E Ask'})");
    ASSERT_TRUE(e2e::find_window("E2E Ask"));
    EXPECT_EQ(a.app().running_tasks(), 2u);
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(PageDriver::wait_for([&] { return app.app().running_tasks() == 0; }, std::chrono::seconds(10)))
      << "a task still waits for a dialog that is gone";
}

}  // namespace
