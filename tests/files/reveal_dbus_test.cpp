// "Show in folder" through a file manager on the session bus: a small stand-in for the desktop's
// file manager owns org.freedesktop.FileManager1 on the private bus the test runs in
// (dbus-run-session) and records what ShowItems was asked; the xdg-open fallback must not run.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "file_commands.h"
#include "files/temp_folder.h"
#include "platform/file_manager.h"

namespace {

using files_test::slurp;
using files_test::spit;
using files_test::TempFolder;

// Introspection data for the only method served here: ShowItems takes an array of URI strings and
// a startup id string and returns nothing; start() registers interfaces[0] of it.
constexpr const char* kInterface = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup_id" direction="in"/></method>
  </interface>
</node>)";

// Owns org.freedesktop.FileManager1 on the session bus and answers it from its own thread and main
// context, collecting every URI passed to ShowItems for the test thread to read.
struct FileManagerStandIn {
  // Guards shown, which on_call appends to on the loop thread while calls() reads it on the test
  // thread.
  std::mutex mutex;
  std::vector<std::string> shown;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;
  bool owned = false;

  // Runs on the loop thread, because the object was registered while context was the thread
  // default.
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* args,
                      GDBusMethodInvocation* invocation, gpointer self) {
    auto* me = static_cast<FileManagerStandIn*>(self);
    if (std::string(method) == "ShowItems") {
      GVariantIter* uris = nullptr;
      const char* startup = nullptr;
      // "as" hands back a new iterator that must be freed after the loop; "&s" borrows the startup
      // id without copying it.
      g_variant_get(args, "(as&s)", &uris, &startup);
      const char* uri = nullptr;
      // Locked before iterating, so calls() never sees only part of one request's URIs.
      std::lock_guard lock(me->mutex);
      while (g_variant_iter_next(uris, "&s", &uri)) me->shown.push_back(uri);
      g_variant_iter_free(uris);
    }
    // Every call gets an empty reply, ShowItems or not, so the caller is not left waiting.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // The object is registered with context pushed, so its callbacks go to the loop's context, and
  // the loop thread starts only after the name request.
  bool start() {
    g_main_context_push_thread_default(context);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(node);  // the registration holds its own reference
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.FileManager1", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr);
    // owned is true whenever the bus returned a reply to RequestName.
    owned = reply != nullptr;
    if (reply) g_variant_unref(reply);
    // Popped before the thread is created, so the loop thread can push the context as its own
    // default.
    g_main_context_pop_thread_default(context);
    thread = std::thread([this] {
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
    return owned;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex);
    return shown;
  }
  // Quitting first makes g_main_loop_run return so join can finish; joinable covers a start() that
  // returned before creating the thread.
  ~FileManagerStandIn() {
    g_main_loop_quit(loop);
    if (thread.joinable()) thread.join();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

TEST(RevealItemInDir, AsksTheFileManagerOnTheSessionBus) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a session bus (run under dbus-run-session)";
  FileManagerStandIn manager;
  ASSERT_TRUE(manager.start()) << "could not own org.freedesktop.FileManager1";
  TempFolder dir;
  // A fake xdg-open placed first on PATH creates fallback-ran if it is ever executed.
  std::filesystem::create_directory(dir / "bin");
  std::string fallback_record = dir / "fallback-ran";
  spit(dir / "bin/xdg-open", "#!/bin/sh\ntouch '" + fallback_record + "'\n");
  ::chmod((dir / "bin/xdg-open").c_str(), 0755);
  ::setenv("PATH", ((dir / "bin") + ":" + std::getenv("PATH")).c_str(), 1);

  // The comma and space must reach the manager exactly as platform::file_uri renders them.
  std::string item = dir / "Exports/Scene, final.kvr";
  ASSERT_TRUE(commands::reveal_item_in_dir(item).ok());
  // Polls every 25 ms for at most 200 rounds, about 5 s, since ShowItems arrives on the loop
  // thread.
  for (int i = 0; i < 200 && manager.calls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(manager.calls(), std::vector<std::string>{platform::file_uri(item)});
  // Gives a fallback started late time to leave its record before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(std::filesystem::exists(fallback_record)) << "the folder was opened although the file manager answered";
}

}  // namespace
