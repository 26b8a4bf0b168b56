// Owns org.freedesktop.secrets on the session bus and never answers a call: a Secret Service
// that hangs. Prints "READY" once the name is owned; runs until killed.
#include <gio/gio.h>

#include <cstdio>

namespace {

// Every method call addressed to us is dropped before GDBus could answer it.
GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
      g_strcmp0(g_dbus_message_get_interface(message), "org.freedesktop.DBus") != 0) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

}  // namespace

int main() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return 1;
  g_dbus_connection_add_filter(bus, drop_calls, nullptr, nullptr);
  g_bus_own_name_on_connection(bus, "org.freedesktop.secrets", G_BUS_NAME_OWNER_FLAGS_NONE,
                               [](GDBusConnection*, const char*, gpointer) { std::puts("READY"); std::fflush(stdout); },
                               nullptr, nullptr, nullptr);
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
