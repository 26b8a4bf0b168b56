// The account store: "account.json" layout and reading rules, the installation id, the atomic
// writer, the file mode of the refresh token, and the clock.
#include "account/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "account/time.h"
#include "platform/whole_file.h"

namespace fs = std::filesystem;
using account::store::AccountFile;
using account::store::LoadOptions;
using account::store::SecretStore;

namespace {

// Each Folder is a fresh directory made by mkdtemp under /tmp and removed with everything inside
// it when the object goes out of scope, so every case starts from an empty folder.
struct Folder {
  fs::path path;
  Folder() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template has to be a writable array
    // rather than a pointer to a literal.
    char t[] = "/tmp/kavra-store-test-XXXXXX";
    path = mkdtemp(t);
  }
  ~Folder() { fs::remove_all(path); }
};

// A missing or unreadable file gives an empty string, because the stream simply fails and no error
// is raised.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
// Only the permission bits are kept, so 0600 means read and write for the owner alone; the result
// of stat is not checked, so a missing path gives 0 through the zero-initialised struct.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

struct Loaded {
  AccountFile file;
  std::vector<std::string> reports;
};

// Runs load_account_file with a sink that collects reports and an injected random source. With
// random_works false the source fails with ENOSYS, which drives the no-random path; otherwise byte
// i becomes 0x11 * i, so any id made here is the fixed value `made` used in ReadingRulesAtStart.
Loaded load(const fs::path& folder, bool random_works = true) {
  Loaded out;
  LoadOptions options{[&](std::string m) { out.reports.push_back(std::move(m)); },
                      [&](std::span<std::uint8_t> bytes) -> platform::Result<void, platform::OsError> {
                        if (!random_works) return platform::fail(platform::OsError{ENOSYS});
                        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x11 * i);
                        return {};
                      }};
  out.file = account::store::load_account_file(folder, options);
  return out;
}

// A lowercase version-4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
const std::regex kUuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

}  // namespace

TEST(AccountStore, FirstStartCreatesTheFolderAndAPrivateFile) {
  Folder tmp;
  // None of these folders exist yet, so the load has to create the whole chain before it writes.
  fs::path folder = tmp.path / "Library/Application Support/com.kavra.editor.agent";
  auto loaded = account::store::load_account_file(folder);  // the real random source
  EXPECT_TRUE(std::regex_match(loaded.installation_id, kUuid4)) << loaded.installation_id;
  EXPECT_EQ(read_file(folder / "account.json"),
            "{\n  \"installation_id\": \"" + loaded.installation_id +
                "\",\n  \"email\": null,\n  \"email_verify_by\": null,\n  \"legal_seen\": {\n    \"terms\": null,\n"
                "    \"privacy\": null,\n    \"accept_next\": false\n  }\n}");
  EXPECT_EQ(mode_of(folder / "account.json"), 0600u);
  EXPECT_FALSE(fs::exists(folder / "account.json.tmp"));
  // The second start takes the same id and leaves the file alone.
  EXPECT_EQ(account::store::load_account_file(folder).installation_id, loaded.installation_id);
}

TEST(AccountStore, ThePrettyLayoutHoldsEveryMember) {
  // The é in the e-mail checks that UTF-8 is written as it is, the quote in the privacy version
  // checks escaping, and a missing published_at must come out as null.
  AccountFile f{"id", "j\xc3\xa9@b.c", "2026-12-01",
                {account::legal::SeenVersion{"2026-10", "2026-10-25"}, account::legal::SeenVersion{"v\"2", std::nullopt}, true}};
  EXPECT_EQ(f.to_pretty_json(),
            "{\n  \"installation_id\": \"id\",\n  \"email\": \"j\xc3\xa9@b.c\",\n  \"email_verify_by\": \"2026-12-01\",\n"
            "  \"legal_seen\": {\n    \"terms\": {\n      \"version\": \"2026-10\",\n      \"published_at\": \"2026-10-25\"\n"
            "    },\n    \"privacy\": {\n      \"version\": \"v\\\"2\",\n      \"published_at\": null\n    },\n"
            "    \"accept_next\": true\n  }\n}");
  // Reading the pretty text back must give an equal AccountFile, so the layout loses nothing.
  auto back = platform::json::read_text<AccountFile>(f.to_pretty_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, f);
}

TEST(AccountStore, ReadingRulesAtStart) {
  const std::string id = "0f8e1c2a-0000-4000-8000-000000000001";
  const std::string made = "00112233-4455-4677-8899-aabbccddeeff";  // from the test's random bytes
  struct Case {
    const char* name;
    std::string content;  // of account.json; empty name: no file
    std::string id;       // the id the service starts with
    std::optional<std::string> email;
    bool rewritten;
  };
  // A broken or ambiguous file (not JSON, wrong types, a repeated key, a trailing second object, a
  // seen version without a version) is dropped whole, even with a valid id, and rewritten with a
  // made id. A missing or empty id alone keeps the e-mail. Unknown keys and the array form are
  // accepted, and the file is left byte for byte.
  const Case cases[] = {
      {"no file", "", made, std::nullopt, true},
      {"empty id keeps the e-mail", R"({"installation_id":"","email":"a@b.c"})", made, "a@b.c", true},
      {"missing id keeps the e-mail", R"({"email":"a@b.c"})", made, "a@b.c", true},
      {"extra key is kept as it is", R"({"installation_id":")" + id + R"(","email":"a@b.c","foo":[1]})", id, "a@b.c", false},
      {"seen version without version", R"({"installation_id":")" + id +
                                           R"(","email":"a@b.c","legal_seen":{"terms":{"published_at":"d"}}})",
       made, std::nullopt, true},
      {"not json", "garbage", made, std::nullopt, true},
      {"empty file", " ", made, std::nullopt, true},
      {"two objects", R"({"installation_id":")" + id + R"("}{})", made, std::nullopt, true},
      {"null accept_next", R"({"installation_id":")" + id + R"(","legal_seen":{"accept_next":null}})", made, std::nullopt, true},
      {"number for email", R"({"installation_id":")" + id + R"(","email":5})", made, std::nullopt, true},
      {"key given twice", R"({"installation_id":")" + id + R"(","email":null,"email":null})", made, std::nullopt, true},
      {"array form, optional members left out", R"([")" + id + R"(","a@b.c"])", id, "a@b.c", false},
  };
  for (const Case& c : cases) {
    Folder tmp;
    // Only the "no file" case has empty content; the "empty file" case holds one space, so it
    // still writes a file.
    if (!c.content.empty()) write_file(tmp.path / "account.json", c.content);
    Loaded l = load(tmp.path);
    EXPECT_EQ(l.file.installation_id, c.id) << c.name;
    EXPECT_EQ(l.file.email, c.email) << c.name;
    // None of these contents counts as a failure worth reporting.
    EXPECT_TRUE(l.reports.empty()) << c.name;
    std::string now = read_file(tmp.path / "account.json");
    if (c.rewritten) EXPECT_EQ(now, l.file.to_pretty_json()) << c.name;
    else EXPECT_EQ(now, c.content) << c.name;
  }
}

TEST(AccountStore, TheNextSaveDropsUnknownKeys) {
  Folder tmp;
  write_file(tmp.path / "account.json", R"({"installation_id":"x","foo":1})");
  Loaded l = load(tmp.path);
  // Loading kept "foo" in the file, but a save writes only the members AccountFile knows.
  ASSERT_TRUE(l.file.save(tmp.path));
  EXPECT_EQ(read_file(tmp.path / "account.json").find("foo"), std::string::npos);
}

TEST(AccountStore, FailuresAtStartAreReportedAndLeaveNoId) {
  Folder tmp;
  write_file(tmp.path / "plain-file", "x");
  // A folder under a regular file can't be created, which fails with ENOTDIR.
  Loaded unwritable = load(tmp.path / "plain-file" / "data");
  // On a failure at start the result is a default AccountFile, so no installation id is handed
  // out.
  EXPECT_EQ(unwritable.file, AccountFile{});
  ASSERT_EQ(unwritable.reports.size(), 1u);
  EXPECT_EQ(unwritable.reports[0], "accounts: " + (tmp.path / "plain-file" / "data").string() + ": Not a directory (os error 20)");

  write_file(tmp.path / "account.json", R"({"installation_id":"","email":"a@b.c"})");
  // The empty id asks for a new one, and with the random source failing exactly one report is
  // made.
  Loaded no_random = load(tmp.path, false);
  EXPECT_EQ(no_random.file, AccountFile{});
  EXPECT_EQ(no_random.reports, std::vector<std::string>{"accounts: no random source for the installation id"});
}

TEST(AccountStore, AtomicWriteTexts) {
  Folder tmp;
  // "/" has no parent directory to hold a temporary file, so the write is refused.
  EXPECT_EQ(account::store::write_json_atomically("/", "{}").error().message, "no parent directory");
  // A rename that fails leaves the temporary file beside the target.
  fs::create_directories(tmp.path / "account.json" / "inside");
  auto failed = account::store::write_json_atomically(tmp.path / "account.json", "{}");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, (tmp.path / "account.json").string() + ": Is a directory (os error 21)");
  // The temporary file stays with the full text and is already owner-only.
  EXPECT_EQ(read_file(tmp.path / "account.json.tmp"), "{}");
  EXPECT_EQ(mode_of(tmp.path / "account.json.tmp"), 0600u);
  // The temporary name replaces the extension.
  ASSERT_TRUE(account::store::write_json_atomically(tmp.path / "sub" / "notes", "[]"));
  EXPECT_EQ(read_file(tmp.path / "sub" / "notes"), "[]");
}

TEST(AccountStore, SecretFileMode) {
  Folder tmp;
  SecretStore store{"com.kavra.editor.agent", tmp.path / "account-secret.json", true};
  // A null, missing, unreadable or twice-given token all read as "no token" rather than as an
  // error. An empty string counts as a present, empty token, and other keys are ignored.
  const std::pair<const char*, std::optional<std::string>> contents[] = {
      {R"({"refresh_token": null})", std::nullopt}, {"{}", std::nullopt}, {"garbage", std::nullopt},
      {R"({"refresh_token":"a","refresh_token":"b"})", std::nullopt}, {R"({"refresh_token": ""})", ""},
      {R"({"x":1,"refresh_token":"t"})", "t"},
  };
  for (auto& [text, expected] : contents) {
    write_file(store.file, text);
    auto token = store.refresh_token();
    ASSERT_TRUE(token);
    EXPECT_EQ(*token, expected) << text;
  }
  // The literal is split because "\xa9f" would otherwise be read as one longer hex escape.
  ASSERT_TRUE(store.save_refresh_token("r\xc3\xa9" "fresh\"1"));
  EXPECT_EQ(read_file(store.file), "{\"refresh_token\":\"r\xc3\xa9" "fresh\\\"1\"}");
  EXPECT_EQ(mode_of(store.file), 0600u);
  EXPECT_EQ(*store.refresh_token(), "r\xc3\xa9" "fresh\"1");
  // A second delete also succeeds, because a file that is already gone is not an error.
  EXPECT_TRUE(store.delete_refresh_token());
  EXPECT_TRUE(store.delete_refresh_token());
  EXPECT_EQ(*store.refresh_token(), std::nullopt);
}

TEST(AccountStore, HexAndIds) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(account::lower_hex(bytes), "000fa0ff");
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xff);
  // All-ones and all-zero bytes both come out with version 4 and a valid variant (b and 8), so
  // those bits are forced whatever the input.
  EXPECT_EQ(account::store::installation_id_from(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(account::store::installation_id_from({}), "00000000-0000-4000-8000-000000000000");
}

TEST(AccountClock, UnixMilliseconds) {
  using namespace std::chrono;
  // Times before the epoch clamp to 0, and leftover microseconds are cut off rather than rounded.
  EXPECT_EQ(account::time::unix_ms(system_clock::time_point{} - seconds(1)), 0);
  EXPECT_EQ(account::time::unix_ms(system_clock::time_point{} + milliseconds(1234) + microseconds(999)), 1234);
  // A clock that counted seconds instead of milliseconds would fall far below this bound.
  EXPECT_GT(account::time::SystemClock{}.now_ms(), 1'700'000'000'000);
}
