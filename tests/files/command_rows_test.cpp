// The file and flush commands through the program's dispatcher on the in-process shell:
// argument errors come before the bodies, raw bodies and raw answers travel as bytes.
#include <gtest/gtest.h>

#include <thread>

#include "commands.h"
#include "files/temp_folder.h"
#include "flush.h"
#include "shell/headless/headless_backend.h"

namespace {

using files_test::slurp;
using files_test::spit;
using files_test::TempFolder;
using shell::Json;
using shell::Reply;

// Runs the app on a thread of its own, with the lifecycle's registry, dirty flag and flags managed
// and commands::invoke_handler installed. Calls therefore pass through the same argument reading
// the page's calls do. The backend is shared with the app, so the test can queue dialog answers on
// it and read the dialogs it recorded.
struct Dispatching {
  std::shared_ptr<shell::HeadlessBackend> backend = std::make_shared<shell::HeadlessBackend>();
  flush::Lifecycle lifecycle;
  std::unique_ptr<shell::App> app;
  std::thread loop;

  Dispatching() {
    shell::Context ctx;
    ctx.config.identifier = "app.kavra.test";
    shell::WindowConfig main;
    main.label = "main";
    ctx.config.windows = {main};
    shell::Builder b;
    b.manage(lifecycle.registry).manage(lifecycle.dirty).manage(lifecycle.flags);
    b.invoke_handler(commands::invoke_handler);
    app = std::move(*b.build(std::move(ctx), backend));
    loop = std::thread([this] { app->run({}); });
    // No call is made before the shell is running and can answer it.
    backend->wait_until_running();
  }
  ~Dispatching() {
    // quit_now comes before join, since the thread ends only once run returns.
    app->quit_now();
    loop.join();
  }
  Reply call(std::string command, shell::InvokeBody body, shell::Headers headers = {}) {
    return backend->call("main", std::move(command), std::move(body), std::move(headers));
  }
};

// A reply that is not an error text maps to a fixed marker. A command that wrongly succeeds then
// fails the comparison with a readable value instead of an empty text.
std::string text_of(const Reply& r) { return r.kind == Reply::Kind::ErrorText ? r.text : "(not an error text)"; }

// Each body is wrong in one key or is of the wrong kind. The texts show the arguments are read
// before any command body runs, and the last two checks show it again by what did not happen.
TEST(CommandRows, ArgumentErrorsComeBeforeTheBody) {
  Dispatching d;
  struct Case {
    std::string command;
    shell::InvokeBody body;
    std::string text;
  } cases[] = {
      {"flush_hold", Json::object(), "invalid args `id` for command `flush_hold`: command flush_hold missing required key id"},
      {"read_text_file", shell::Bytes{1, 2},
       "invalid args `path` for command `read_text_file`: command read_text_file expected a value for key path but "
       "the IPC call used a bytes payload"},
      {"write_text_file", Json{{"path", "/tmp/x"}},
       "invalid args `contents` for command `write_text_file`: command write_text_file missing required key contents"},
      {"show_open_dialog", Json::object(),
       "invalid args `filters` for command `show_open_dialog`: command show_open_dialog missing required key filters"},
      {"show_save_dialog", Json{{"defaultName", "a.kvr"}, {"filters", {{{"name", "Scene"}}}}},
       "invalid args `filters` for command `show_save_dialog`: missing field `extensions`"},
      {"write_binary_file", Json::object(), "write_binary_file: expected a raw body (a Uint8Array)"},
      {"set_dirty", Json{{"dirty", 1}}, "invalid args `dirty` for command `set_dirty`: invalid type: integer `1`, expected a boolean"},
  };
  // Each body is moved out once, and the command name is printed with a failure to tell the cases
  // apart.
  for (auto& c : cases) EXPECT_EQ(text_of(d.call(c.command, std::move(c.body))), c.text) << c.command;
  // flush_hold never ran, so ticket 0 is not held.
  EXPECT_FALSE(d.lifecycle.registry->is_held(0));
  // Both dialog commands failed on their filters before any dialog was shown.
  EXPECT_TRUE(d.backend->shown_file_dialogs.empty());
}

TEST(CommandRows, FilesTravelAsTextOrBytes) {
  Dispatching d;
  TempFolder dir;
  std::string data("\x00\xFFkvr", 5);
  shell::Headers h;
  // The leading slash goes as its escape %2F, so the path comes out absolute only if the header is
  // decoded.
  h.add("x-kavra-path", "%2F" + (dir / "out/scene.kvr").substr(1));
  // A successful write answers JSON null.
  EXPECT_EQ(d.call("write_binary_file", shell::Bytes(data.begin(), data.end()), h).json, Json(nullptr));
  Reply read = d.call("read_binary_file", Json{{"path", dir / "out/scene.kvr"}});
  ASSERT_EQ(read.kind, Reply::Kind::Bytes);
  // The bytes come back unchanged, the zero byte included, as a raw reply rather than JSON.
  EXPECT_EQ(std::string(read.bytes.begin(), read.bytes.end()), data);

  EXPECT_EQ(d.call("write_text_file", Json{{"path", dir / "w.json"}, {"contents", "{}"}}).json, Json(nullptr));
  EXPECT_EQ(d.call("read_text_file", Json{{"path", dir / "w.json"}}).json, Json("{}"));
  // A read error reaches the page as text naming the command, the path, and the system error with
  // its number.
  EXPECT_EQ(text_of(d.call("read_text_file", Json{{"path", dir / "none.json"}})),
            "read_text_file(" + (dir / "none.json") + "): No such file or directory (os error 2)");
}

TEST(CommandRows, FlushCompleteWithoutProceedDeliversTrue) {
  Dispatching d;
  // A missing proceed key and an explicit null both count as true. The ids 0 and 1 must be the
  // ones create hands out in turn.
  for (Json args : {Json{{"id", 0}}, Json{{"id", 1}, {"proceed", nullptr}}}) {
    auto ticket = d.lifecycle.registry->create();
    d.call("flush_hold", Json{{"id", ticket.id}});
    EXPECT_TRUE(d.lifecycle.registry->is_held(ticket.id));
    // flush_complete answers null and ends the hold.
    EXPECT_EQ(d.call("flush_complete", args).json, Json(nullptr));
    EXPECT_EQ(ticket.answer.recv(), std::optional<bool>(true)) << args.dump();
    EXPECT_FALSE(d.lifecycle.registry->is_held(ticket.id));
  }
  // A boolean dirty value lands in the shared dirty flag that the test reads back.
  d.call("set_dirty", Json{{"dirty", true}});
  EXPECT_TRUE(d.lifecycle.dirty->load());
}

TEST(CommandRows, SaveDialogAnswersThePathOrNull) {
  Dispatching d;
  // One answer is queued: the first dialog returns it, and the second finds none left and answers
  // null.
  d.backend->save_answers.push_back(std::filesystem::path("/home/a/scene.kvr"));
  // Filters in the pair form [name, extensions] pass, where the object without extensions in the
  // first test did not.
  Json args{{"defaultName", "scene.kvr"}, {"filters", Json::array({Json::array({"Scene", {"kvr"}})})}};
  EXPECT_EQ(d.call("show_save_dialog", args).json, Json("/home/a/scene.kvr"));
  EXPECT_EQ(d.call("show_save_dialog", args).json, Json(nullptr));
}

}  // namespace
