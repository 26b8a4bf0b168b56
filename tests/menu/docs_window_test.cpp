// The documentation window, its navigation guard and its two commands.
#include "docs_window.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "fixtures/recording_opener.h"
#include "platform/temp_dir.h"
#include "program_fixture.h"

namespace {

using shell::Json;

// The cases pin the anchor rule: one or two segments joined by a single slash, each of lowercase
// letters, digits and hyphens, each at most 64 characters long. So p64 passes and p65 fails, alone
// or as the second segment. Empty text, a leading or trailing slash, a third segment, capitals,
// underscores, dots and spaces are all refused.
TEST(DocsWindow, Anchors) {
  std::string p64(64, 'a'), p65(65, 'a');
  for (const auto& good : {std::string("reference"), std::string("window-timeline"), std::string("page/heading-2"), p64,
                           p64 + "/" + p64})
    EXPECT_TRUE(docs_window::is_docs_anchor(good)) << good;
  for (const auto& bad : {std::string(""), std::string("/a"), std::string("a/"), std::string("a/b/c"),
                          std::string("Ref"), std::string("a_b"), std::string("a.b"), std::string("a b"), p65,
                          std::string("a/") + p65})
    EXPECT_FALSE(docs_window::is_docs_anchor(bad)) << bad;
}

// Only the part after the last slash or backslash is kept, and characters outside the allowed set
// are dropped, so "my file é.txt" becomes "myfile.txt". When nothing usable is left ("", "dir/",
// blanks, or dots alone), the name falls back to "download". A leading dot followed by letters is
// kept.
TEST(DocsWindow, PlainFileNames) {
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"kavra-agent-guide.md", "kavra-agent-guide.md"}, {"reference.json", "reference.json"},
      {"kavra-manifest.schema.json", "kavra-manifest.schema.json"}, {"a/b/c.txt", "c.txt"},
      {"a\\b\\c.txt", "c.txt"}, {"my file é.txt", "myfile.txt"}, {"...", "download"}, {"", "download"},
      {"dir/", "download"}, {".hidden", ".hidden"}, {"  ", "download"},
  };
  for (const auto& c : cases) EXPECT_EQ(docs_window::plain_file_name(c.name), c.expected) << c.name;
}

// Allowed are the app's own kavra address, about:blank, blob:, data:, and http or https to
// localhost or 127.0.0.1. Every other scheme or host is refused. The host is found as a browser
// finds it: a backslash ends the host, userinfo before "@" is skipped, tabs are removed, percent
// escapes and full-width letters are folded, and a dotted address followed by more labels is a
// domain.
TEST(DocsWindow, NavigationGuard) {
  RecordingOpener opener;  // refused web addresses are handed to it
  struct Case {
    const char* address;
    bool allowed;
  } cases[] = {
      {"kavra://localhost/docs/index.html#/reference", true},
      {"about:blank", true},
      {"blob:kavra://localhost/1234", true},
      {"data:text/plain,hi", true},
      {"http://localhost:5173/x", true},
      {"https://127.0.0.1/x?y#z", true},
      {"file:///etc/passwd", false},
      {"ftp://localhost/x", false},
      {"javascript:alert(1)", false},
      // Read as the web engine reads them.
      {"http://evil.invalid\\@localhost/", false},
      {"http://localhost\\@evil.invalid/", true},
      {"http://localhost:80@evil.invalid/", false},
      {"http://local\thost/", true},
      {"http://%6c%6fcalhost/", true},
      {"http://%65vil.invalid/", false},
      {"http://\uFF4C\uFF4F\uFF43\uFF41\uFF4C\uFF48\uFF4F\uFF53\uFF54/", true},  // full-width letters
      {"http://127.0.0.1.evil.invalid/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(docs_window::allow_navigation(c.address), c.allowed) << c.address;
}

using Program = HeadlessProgram;

// The first docs_open creates the "docs" window with a fixed configuration. A later call finds it
// already open, so it steers the existing window instead of building a new one.
TEST(DocsWindow, OpenCreatesThenBringsForward) {
  Program p;
  auto r = p.backend->call("main", "docs_open");
  ASSERT_EQ(r.kind, shell::Reply::Kind::Json) << r.text;
  auto docs = p.backend->window("docs");
  ASSERT_TRUE(docs.has_value());
  EXPECT_EQ(docs->config.url, "docs/index.html");
  EXPECT_EQ(docs->title, "Kavra Documentation");
  EXPECT_EQ(docs->config.width, 1180);
  EXPECT_EQ(docs->config.min_height, 480);
  EXPECT_EQ(docs->config.additional_browser_args.size(), 97u);
  // The window's navigation goes through the same guard as allow_navigation, so an outside site is
  // refused and the bundled page is let through.
  EXPECT_FALSE(p.backend->navigate("docs", "https://example.org/"));
  EXPECT_TRUE(p.backend->navigate("docs", "kavra://localhost/docs/index.html"));

  // The window already exists, so its url stays bare. The page is reached by evaluating a script
  // that sets location.hash, and the window is focused.
  r = p.backend->call("main", "docs_open", Json{{"page", "window-timeline"}});
  ASSERT_EQ(r.kind, shell::Reply::Kind::Json) << r.text;
  docs = p.backend->window("docs");
  EXPECT_EQ(docs->config.url, "docs/index.html");
  EXPECT_EQ(docs->scripts.back(), "location.hash = '#/window-timeline';");
  EXPECT_TRUE(docs->focused);

  // "Reference" fails is_docs_anchor because of its capital letter. The reply is an error text
  // that quotes the rejected value.
  r = p.backend->call("main", "docs_open", Json{{"page", "Reference"}});
  EXPECT_EQ(r.text, "docs_open: \"Reference\" is not a documentation page");
}

// Each path in save_answers is taken as the user's choice in the next save dialog. Once the queue
// is empty, the dialog counts as cancelled and the command replies null.
TEST(DocsWindow, SaveFileFromTheDocsWindow) {
  Program p;
  p.backend->call("main", "docs_open");
  auto dir = platform::TempDir::create("kavra-docs-test-");
  ASSERT_TRUE(dir.ok());
  auto target = dir->path() / "schema.json";
  p.backend->save_answers.push_back(target);
  // On success the text is written to the chosen path, and the reply is that path as a JSON
  // string.
  auto r = p.backend->call("docs", "docs_save_file", Json{{"name", "kavra-manifest.schema.json"}, {"text", "{}"}});
  ASSERT_EQ(r.kind, shell::Reply::Kind::Json) << r.text;
  EXPECT_EQ(r.json, target.string());
  std::ifstream in(target);
  std::string written((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(written, "{}");

  r = p.backend->call("docs", "docs_save_file", Json{{"name", "notes"}, {"text", "x"}});
  EXPECT_EQ(r.json, nullptr);  // cancelled: the queue is empty

  // The chosen path lies in a folder that does not exist, so the write fails. The reply names the
  // path and the operating system's error.
  p.backend->save_answers.push_back(dir->path() / "missing" / "x.md");
  r = p.backend->call("docs", "docs_save_file", Json{{"name", "x.md"}, {"text", "x"}});
  EXPECT_EQ(r.text, "docs_save_file(" + (dir->path() / "missing" / "x.md").string() +
                        "): No such file or directory (os error 2)");

  // All three calls showed a dialog, including the cancelled one. The ".json" name gets a single
  // JSON filter, while "notes" has no extension and so gets no filters. Each dialog's parent is
  // the calling window.
  p.backend->drain();
  ASSERT_EQ(p.backend->shown_file_dialogs.size(), 3u);
  const auto& first = p.backend->shown_file_dialogs[0];
  EXPECT_EQ(first.file_name, "kavra-manifest.schema.json");
  ASSERT_EQ(first.filters.size(), 1u);
  EXPECT_EQ(first.filters[0].name, "JSON");
  EXPECT_EQ(first.filters[0].extensions, std::vector<std::string>{"json"});
  EXPECT_EQ(first.parent, "docs");
  EXPECT_TRUE(p.backend->shown_file_dialogs[1].filters.empty());
}

}  // namespace
