// Long strings sent in parts ahead of their calls, from a script in the real page: parts that
// no call claims go when their lifetime ends, with no further traffic, and their memory goes
// back to the system; what parts hold stays within its bounds whatever size a page announces,
// a part past a bound is refused with the bound's text and nothing held is dropped for it;
// a request whose memory cannot be had is refused instead of ending the program; text units the
// bridge does not know are refused; and the program answers afterwards.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <thread>

#include "e2e_app.h"
#include "process_memory.h"

using shell::Json;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

using e2e::Memory;
using e2e::memory_now;

std::string mib(std::size_t bytes) { return std::to_string(bytes / kMiB) + " MiB"; }

// The text-part road by hand: each request answered {status, body}, the body as sent.
constexpr const char* kPageRequests = R"JS(
window.__tp = {
  async post(headers, body) {
    const r = await fetch('kavra://localhost/ipc/text_size', {method: 'POST', headers, body});
    return {status: r.status, body: JSON.parse(await r.text())};
  },
  part(id, index, body, more) {
    return this.post(Object.assign({'Content-Type': 'application/x-kavra-text-part',
                                    'x-kavra-text-part': id + ' ' + index}, more), body);
  },
  callHeaders(id, count) {
    return {'Content-Type': 'application/x-kavra-text-arg', 'x-kavra-args': encodeURIComponent('{"text":null}'),
            'x-kavra-text-key': 'text', 'x-kavra-text-parts': id + ' ' + count};
  },
  call(id, count, last, more) { return this.post(Object.assign(this.callHeaders(id, count), more), last); },
  units(text) {
    const units = new Uint16Array(text.length);
    for (let i = 0; i < text.length; i++) units[i] = text.charCodeAt(i);
    return units;
  },
};
)JS";

// Runs the body of an async function in the page; its value, or {thrown} when it throws.
Json page_async(E2eApp& a, const std::string& body, std::chrono::seconds wait = 120s) {
  static int runs = 0;
  std::string tag = "async" + std::to_string(++runs);
  a.eval("(async () => {" + body + "})().then((v) => __test.report('" + tag + "', v), (e) => __test.report('" +
         tag + "', {thrown: String(e)}))");
  auto value = a.wait_report(tag, wait);
  EXPECT_TRUE(value) << "the page did not finish: " << body;
  return value.value_or(Json());
}

void start_page(E2eApp& a) {
  a.wait_page_ready();
  a.eval(kPageRequests);
  ASSERT_TRUE(a.page_until("window.__tp"));
  // The whole road once, so that what it keeps for good is in every measurement's baseline.
  EXPECT_EQ(page_async(a, "return __KAVRA__.invoke('text_size', {text: 'w'.repeat(9 << 20)});"), 9 * kMiB);
}

shell::gtk::GtkBackendOptions with_parts(shell::gtk::TextPartLimits limits) {
  shell::gtk::GtkBackendOptions options;
  options.text_parts = limits;
  return options;
}

// Two waves of parts that no call claims, the second two seconds after the first: the memory
// of each goes back once its lifetime ends, with nothing more from the page, the first's while
// the second's stays.
TEST(TextPartsE2e, PartsNoCallClaimsGoAfterTheirLifetimeAndTheirMemoryWithThem) {
  constexpr auto kLifetime = 4s;
  E2eApp app(with_parts({kLifetime}));
  app.run([&](E2eApp& a) {
    start_page(a);
    std::this_thread::sleep_for(1s);
    Memory before = memory_now();
    // 24 parts of 2 Mi ASCII units (2 MiB of text each) and 8 of 2 Mi U+00E9 sent as units
    // (4 MiB each): 80 MiB of text.
    Json first = page_async(a, R"(
      const ascii = 'a'.repeat(2 << 20), accented = __tp.units('\u00e9'.repeat(2 << 20));
      const sent = [];
      for (let i = 0; i < 24; i++) sent.push(__tp.part('ascii' + (i % 3), i, ascii));
      for (let i = 0; i < 8; i++) sent.push(__tp.part('units' + i, 0, accented, {'x-kavra-text-units': 'utf-16'}));
      return (await Promise.all(sent)).map((r) => r.status);
    )");
    auto first_sent = std::chrono::steady_clock::now();
    EXPECT_EQ(first, Json(std::vector<int>(32, 200)));
    Memory held = memory_now();
    EXPECT_GT(held.resident, before.resident + 64 * kMiB) << "the parts were not held";
    std::this_thread::sleep_for(2s);
    Json second = page_async(a, R"(
      const part = 's'.repeat(2 << 20);
      let kept = 0;
      for (let i = 0; i < 16; i++) kept += (await __tp.part('second', i, part)).status === 200;
      return kept;
    )");
    EXPECT_EQ(second, 16);
    auto resident_below = [&](std::size_t above_before) {
      return a.wait_for([&] { return memory_now().resident < before.resident + above_before; }, kLifetime + 10s);
    };
    EXPECT_TRUE(resident_below(32 * kMiB + 16 * kMiB))
        << "resident " << mib(before.resident) << " before the parts, " << mib(held.resident) << " with the first, "
        << mib(memory_now().resident) << " well after their lifetime";
    EXPECT_GE(std::chrono::steady_clock::now() - first_sent, kLifetime - 1s) << "the parts went before their time";
    EXPECT_GT(memory_now().resident, before.resident + 24 * kMiB) << "the second parts went with the first";
    EXPECT_TRUE(resident_below(16 * kMiB)) << "resident " << mib(memory_now().resident) << " after all went";
    // They are gone for their calls too, and the program answers as before.
    Json after = page_async(a, R"(
      const gone = [await __tp.call('units0', 2, 'z'), await __tp.call('second', 17, 'z')].map((r) => r.body);
      const kept = await __tp.part('late', 0, 'x'.repeat(100));
      const claimed = await __tp.call('late', 2, 'y');
      return [gone, kept.status, claimed.status, claimed.body];
    )");
    const std::string not_json = "the IPC request body is not valid JSON";
    EXPECT_EQ(after, Json({Json({not_json, not_json}), 200, 200, 101}));
  });
}

// Bounds of 20 MiB per string and 32 MiB in all (the program's are 256 and 512 MiB).
TEST(TextPartsE2e, PartsPastTheirBoundsAreRefusedAndNothingHeldIsDropped) {
  E2eApp app(with_parts({std::chrono::minutes(1), 20 * kMiB, 32 * kMiB}));
  app.run([&](E2eApp& a) {
    start_page(a);
    Memory before = memory_now();
    const std::string per_string = "the string part does not fit: the parts of one string may hold at most 20 MiB";
    const std::string total = "the string part does not fit: parts waiting for their calls may hold at most 32 MiB";
    // One string's parts of 2 MiB: nine fit in 20 MiB beside what their keeping costs.
    Json one = page_async(a, R"(
      const part = 'p'.repeat(2 << 20), out = [];
      for (let i = 0; i < 12; i++) out.push((await __tp.part('one', i, part)).body);
      return out;
    )");
    Json expected_one(std::vector<Json>(9, nullptr));
    for (int i = 0; i < 3; ++i) expected_one.push_back(per_string);
    EXPECT_EQ(one, expected_one);
    // A part sent again takes its own place: it fits where a new part does not.
    EXPECT_EQ(page_async(a, "return (await __tp.part('one', 4, 'P'.repeat(2 << 20))).body;"), nullptr);
    // Other strings fill what is left of the 32 MiB: six parts more.
    Json others = page_async(a, R"(
      const part = 'o'.repeat(2 << 20), out = [];
      for (let i = 0; i < 8; i++) out.push((await __tp.part('other' + i, 0, part)).body);
      return out;
    )");
    Json expected_others(std::vector<Json>(6, nullptr));
    for (int i = 0; i < 2; ++i) expected_others.push_back(total);
    EXPECT_EQ(others, expected_others);
    EXPECT_LT(memory_now().resident, before.resident + 32 * kMiB + 24 * kMiB);
    // Every part held is still there for its call; the refused ones never were.
    Json claimed = page_async(a, R"(
      const out = [(await __tp.call('one', 10, 'z')).body];
      for (let i = 0; i < 6; i++) out.push((await __tp.call('other' + i, 2, '')).body);
      out.push((await __tp.call('other6', 2, '')).body);
      return out;
    )");
    EXPECT_EQ(claimed, Json({9 * 2 * kMiB + 1, 2 * kMiB, 2 * kMiB, 2 * kMiB, 2 * kMiB, 2 * kMiB, 2 * kMiB,
                             "the IPC request body is not valid JSON"}));
    // Through the bridge, a string too long for the bound is refused with the bound's text,
    // and one that fits goes through beside the parts the refused one left.
    Json bridged = page_async(a, R"(
      const refused = await __KAVRA__.invoke('text_size', {text: 'q'.repeat(24 << 20)}).then(() => 'taken', (e) => e);
      const taken = await __KAVRA__.invoke('text_size', {text: 'r'.repeat(8 << 20)});
      return [refused, taken];
    )");
    EXPECT_EQ(bridged, Json({per_string, 8 * kMiB}));
  });
}

// However large a size a part announces, it is held at its real size and reserves nothing
// for long (600 parts of one byte announcing 2 GiB each).
TEST(TextPartsE2e, AnnouncedSizesAreOnlyHints) {
  E2eApp app;
  app.run([&](E2eApp& a) {
    start_page(a);
    Memory before = memory_now();
    Json kept = page_async(a, R"(
      const sent = [];
      for (let i = 0; i < 600; i++) sent.push(__tp.part('hinted' + i, 0, 'h', {'x-kavra-body-size': String(2 ** 31)}));
      return (await Promise.all(sent)).filter((r) => r.status === 200).length;
    )");
    EXPECT_EQ(kept, 600);
    Memory after = memory_now();
    EXPECT_LT(after.resident, before.resident + 32 * kMiB)
        << "resident " << mib(before.resident) << " before, " << mib(after.resident) << " after";
    EXPECT_LT(after.mapped, before.mapped + 2048 * kMiB)
        << "address space " << mib(before.mapped) << " before, " << mib(after.mapped) << " after";
    // A raw body's announced size is a hint too.
    Json raw = page_async(a, R"(
      const hint = {headers: {'x-kavra-body-size': String(2 ** 40)}};
      return Array.from(new Uint8Array(await __KAVRA__.invoke('echo_bytes', new Uint8Array([1, 2, 3]), hint)));
    )");
    EXPECT_EQ(raw, Json({':', 3, 2, 1}));
    EXPECT_LT(memory_now().mapped, before.mapped + 2048 * kMiB);
  });
}

// Under a limit on the address space, an announced size that cannot be reserved is let go,
// and a call whose string cannot be had beside its parts is refused; the program lives on.
TEST(TextPartsE2e, UnderAnAddressSpaceLimitRequestsAreRefusedNotFatal) {
  E2eApp app;
  app.run([&](E2eApp& a) {
    start_page(a);
    Json kept = page_async(a, R"(
      const part = 'b'.repeat(2 << 20);
      let kept = 0;
      for (let i = 0; i < 60; i++) kept += (await __tp.part('big', i, part)).status === 200;
      return kept;
    )");
    ASSERT_EQ(kept, 60);
    // Room for much less than the whole string's 120 MiB, and far less than the sizes announced.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = memory_now().mapped + 32 * kMiB;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    Json got = page_async(a, R"(
      const hint = {'x-kavra-body-size': String(2 ** 31)};
      const part = await __tp.part('hinted', 0, 'h', hint);
      const raw = await __KAVRA__.invoke('echo_bytes', new Uint8Array([7]), {headers: hint});
      const whole = await __tp.call('big', 61, 'z');
      return [part.status, Array.from(new Uint8Array(raw)), whole.status, whole.body];
    )");
    ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
    EXPECT_EQ(got, Json({200, Json({':', 7}), 400, "not enough memory for the IPC request"}));
    // The refused call's parts are gone with it, and the program answers as before.
    Json after = page_async(a, R"(
      const again = await __tp.call('big', 61, 'z');
      return [again.body, await __KAVRA__.invoke('text_size', {text: 's'.repeat(5 << 20)})];
    )");
    EXPECT_EQ(after, Json({"the IPC request body is not valid JSON", 5 * kMiB}));
  });
}

// "x-kavra-text-units" names "utf-16" (or "utf-8", the default) exactly and once, on a part
// and on a call alike; anything else is refused, never read as UTF-8.
TEST(TextPartsE2e, TextUnitsTheBridgeDoesNotKnowAreRefused) {
  E2eApp app;
  app.run([&](E2eApp& a) {
    start_page(a);
    Json got = page_async(a, R"(
      const units = __tp.units('ab'), out = {};
      for (const value of ['UTF-16', 'utf16', 'utf-16le', 'UTF-8']) {
        const part = await __tp.part('u', 0, units, {'x-kavra-text-units': value});
        const call = await __tp.call('u', 1, units, {'x-kavra-text-units': value});
        out[value] = [part.status, part.body, call.status, call.body];
      }
      const twice = new Headers(__tp.callHeaders('u', 1));
      twice.append('x-kavra-text-units', 'utf-16');
      twice.append('x-kavra-text-units', 'utf-16');
      out.twice = Object.values(await __tp.post(twice, units));
      out.known = Object.values(await __tp.call('u', 1, units, {'x-kavra-text-units': 'utf-16'}));
      return out;
    )");
    for (const char* value : {"UTF-16", "utf16", "utf-16le", "UTF-8"}) {
      std::string text = "unknown x-kavra-text-units \"" + std::string(value) + "\" (known: \"utf-16\", \"utf-8\")";
      EXPECT_EQ(got[value], Json({400, text, 400, text})) << value;
    }
    EXPECT_EQ(got["twice"], Json({400, "unknown x-kavra-text-units \"utf-16, utf-16\" (known: \"utf-16\", \"utf-8\")"}));
    EXPECT_EQ(got["known"], Json({200, 2}));
  });
}

}  // namespace
