// Owns the Secret Service's bus name and never answers a call: a keyring that hangs (as one waiting on an
// unlock prompt does). Runs until killed.

#include <gio/gio.h>

#include <cstdio>

namespace {

GDBusMessage* dropCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        g_object_unref(message);
        return nullptr;
    }
    return message;
}

void acquired(GDBusConnection*, const gchar*, gpointer) {
    std::puts("owned");
    std::fflush(stdout);
}

}  // namespace

int main() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "%s\n", error->message);
        return 1;
    }
    g_dbus_connection_add_filter(bus, dropCalls, nullptr, nullptr);
    g_bus_own_name_on_connection(bus, "org.freedesktop.secrets", G_BUS_NAME_OWNER_FLAGS_NONE, acquired, nullptr, nullptr,
                                 nullptr);
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
    return 0;
}
