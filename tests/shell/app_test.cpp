// The shell's own rules, on the in-process backend: order at start, close and exit vetoes,
// command routing, grants and the page-origin rule.
#include "shell/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/worker_pool.h"
#include "shell/acl.h"
#include "shell/headless/headless_backend.h"

namespace {

using shell::Reply;

shell::Context test_context() {
  shell::Context ctx;
  ctx.config.identifier = "app.kavra.test";
  shell::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Kavra Editor";
  ctx.config.windows = {main};
  auto acl = std::make_shared<shell::Acl>();
  acl->grants["plugin:window|set_title"] = shell::Grant{{"main"}, true};
  ctx.acl = acl;
  return ctx;
}

struct Running {
  std::shared_ptr<shell::HeadlessBackend> backend = std::make_shared<shell::HeadlessBackend>();
  std::unique_ptr<shell::App> app;
  std::thread loop;
  std::vector<std::string> events;
  int code = -1;

  void start(shell::Builder& builder, shell::RunEventHandler on_run = {}) {
    auto built = builder.build(test_context(), backend);
    ASSERT_TRUE(built.ok()) << built.error().message;
    app = std::move(*built);
    loop = std::thread([this, on_run] { code = app->run(on_run); });
    backend->wait_until_running();
    backend->drain();
  }
  ~Running() {
    if (loop.joinable()) {
      app->quit_now();
      loop.join();
    }
  }
};

shell::Plugin window_plugin() {
  shell::Plugin p;
  p.name = "window";
  p.commands["set_title"] = [](shell::App& app, shell::Invoke& call) {
    auto w = app.get_window(call.window_label);
    (void)w->set_title((*call.body.json())["value"]);
    call.responder.resolve(nullptr);
  };
  return p;
}

// The configured windows exist before setup runs, and setup runs before the ready event.
TEST(ShellApp, ReadyCreatesWindowsThenRunsSetup) {
  Running r;
  std::vector<std::string> order;
  shell::Builder b;
  b.setup([&](shell::App& app) -> platform::Result<void> {
    order.push_back(app.get_window("main") ? "setup with main" : "setup without main");
    return {};
  });
  r.start(b, [&](shell::App&, shell::RunEvent& e) {
    if (e.kind == shell::RunEventKind::Ready) order.push_back("ready");
  });
  EXPECT_EQ(order, (std::vector<std::string>{"setup with main", "ready"}));
}

TEST(ShellApp, CommandsRouteToDispatcherGrantsOrNotFound) {
  Running r;
  shell::Builder b;
  b.plugin(window_plugin());
  b.invoke_handler([](shell::App&, shell::Invoke& call) {
    if (call.command != "get_app_version") return false;
    call.responder.resolve("0.13.0");
    return true;
  });
  r.start(b);
  shell::WindowConfig docs;
  docs.label = "docs";
  ASSERT_TRUE(r.app->create_window(docs).ok());

  struct Case {
    std::string window, command;
    bool bundle_page;
    Reply::Kind kind;
    std::string text;
  } cases[] = {
      {"main", "get_app_version", true, Reply::Kind::Json, ""},
      {"docs", "get_app_version", true, Reply::Kind::Json, ""},
      {"main", "Get_app_version", true, Reply::Kind::ErrorText, "Command Get_app_version not found"},
      {"main", "get_app_version ", true, Reply::Kind::ErrorText, "Command get_app_version  not found"},
      {"main", "plugin:window|set_title", true, Reply::Kind::Json, ""},
      {"docs", "plugin:window|set_title", true, Reply::Kind::ErrorText,
       "Command plugin:window|set_title not allowed by ACL"},
      {"main", "plugin:fs|stat", true, Reply::Kind::ErrorText, "Command plugin:fs|stat not allowed by ACL"},
      {"main", "get_app_version", false, Reply::Kind::ErrorText,
       "Command refused: the calling page is not the application's own"},
  };
  for (const auto& c : cases) {
    Reply reply = r.backend->call(c.window, c.command, shell::Json{{"value", "T"}}, {}, c.bundle_page);
    EXPECT_EQ(reply.kind, c.kind) << c.window << " " << c.command;
    if (c.kind == Reply::Kind::ErrorText) {
      EXPECT_EQ(reply.text, c.text);
    }
  }
  EXPECT_EQ(r.backend->window("main")->title, "T");
}

TEST(ShellApp, CloseRequestCanBeVetoed) {
  Running r;
  int asked = 0;
  shell::Builder b;
  b.on_window_event([&](shell::Window&, shell::WindowEvent& e) {
    if (e.kind == shell::WindowEventKind::CloseRequested && ++asked == 1) e.prevent_close();
  });
  r.start(b);
  r.backend->press_close("main");
  r.backend->drain();
  EXPECT_TRUE(r.backend->window("main").has_value());
  r.backend->press_close("main");
  r.backend->drain();
  r.backend->drain();
  EXPECT_FALSE(r.backend->window("main").has_value());
  EXPECT_EQ(asked, 2);
}

// An exit request carries its code, may be vetoed, and the final exit event comes once.
TEST(ShellApp, ExitRequestsCarryCodeAndCanBeVetoed) {
  Running r;
  std::vector<std::string> seen;
  shell::Builder b;
  r.start(b, [&](shell::App&, shell::RunEvent& e) {
    if (e.kind == shell::RunEventKind::ExitRequested) {
      seen.push_back("request " + (e.code ? std::to_string(*e.code) : std::string("none")));
      if (seen.size() == 1) e.prevent_exit();
    }
    if (e.kind == shell::RunEventKind::Exit) seen.push_back("exit");
  });
  r.backend->signal_exit();
  r.backend->drain();
  r.app->exit(3);
  r.loop.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"request none", "request 3", "exit"}));
  EXPECT_EQ(r.code, 3);
}

TEST(ShellApp, QuitNowSkipsTheExitRequest) {
  Running r;
  std::vector<std::string> seen;
  shell::Builder b;
  r.start(b, [&](shell::App&, shell::RunEvent& e) {
    if (e.kind == shell::RunEventKind::ExitRequested) seen.push_back("request");
    if (e.kind == shell::RunEventKind::Exit) seen.push_back("exit");
  });
  r.app->quit_now();
  r.loop.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"exit"}));
}

TEST(ShellApp, FileScopeGrowsOnlyWithPickedPaths) {
  shell::App app(test_context(), std::make_shared<shell::HeadlessBackend>());
  EXPECT_FALSE(app.path_allowed("/home/a/project"));
  app.allow_path("/home/a/project", false);
  EXPECT_TRUE(app.path_allowed("/home/a/project"));
  EXPECT_TRUE(app.path_allowed("/home/a/project/scene.kvr"));
  EXPECT_FALSE(app.path_allowed("/home/a/project/sub/scene.kvr"));
  EXPECT_FALSE(app.path_allowed("/home/a/project/../secret"));
  app.allow_path("/data", true);
  EXPECT_TRUE(app.path_allowed("/data/x/y/z"));
  EXPECT_FALSE(app.path_allowed("/data2"));
}

}  // namespace

namespace {

// Work posted after the loop has ended is dropped, so whoever waits on it is released.
TEST(ShellApp, WaitersAreReleasedOnceTheLoopHasEnded) {
  Running r;
  shell::Builder b;
  r.start(b);
  r.app->quit_now();
  r.loop.join();
  r.backend->drain();
  Reply reply = r.backend->call("main", "get_app_version");
  EXPECT_EQ(reply.text, "the call was dropped without an answer");
}

// The application goes only after its tasks have ended. A task still running when the loop
// ends keeps it; what such a task then asks of the main thread (a dialog) is answered at once,
// since nothing will run there any more, and an event it sends reaches no page.
TEST(ShellApp, TheApplicationGoesOnlyAfterItsTasks) {
  Running r;
  shell::Builder b;
  r.start(b);
  auto [release, released] = platform::oneshot<bool>();
  auto gate = std::make_shared<platform::OneShotReceiver<bool>>(std::move(released));
  std::atomic<bool> finished{false};
  bool asked = true;
  r.app->spawn([&app = *r.app, gate, &finished, &asked] {
    gate->recv();
    asked = app.ask({});
    (void)app.emit("late", nullptr);
    finished = true;
  });
  r.app->quit_now();
  r.loop.join();
  EXPECT_EQ(r.app->running_tasks(), 1u);
  std::thread releaser([&release] { release.send(true); });
  r.app.reset();  // returns once the task has ended
  EXPECT_TRUE(finished);
  EXPECT_FALSE(asked);
  releaser.join();
}

}  // namespace
