// GLib before anything of Qt: its headers use the word "signals".
#include <gio/gio.h>
#include <glib-unix.h>

#include "SessionEnd.h"

#include <chrono>
#include <cstdint>

#include <sys/eventfd.h>
#include <unistd.h>

namespace wendar::standin {

namespace {

void notify(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(fd, &one, sizeof one);
}

struct Following {
    GMainLoop* loop;
    int ended;
};

void onClosed(GDBusConnection*, gboolean, GError*, gpointer data) {
    auto* following = static_cast<Following*>(data);
    notify(following->ended);
    g_main_loop_quit(following->loop);
}

gboolean onStop(gint, GIOCondition, gpointer data) {
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    return G_SOURCE_REMOVE;
}

}  // namespace

SessionEnd::SessionEnd(std::string address)
    : m_ended(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), m_stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    m_thread = std::thread([this, address = std::move(address)] { follow(address); });
    // Loaded only once the bus is followed: a session that ends right after the load takes its agents along.
    m_followed.get_future().wait_for(std::chrono::seconds(10));
}

SessionEnd::~SessionEnd() {
    notify(m_stop);
    m_thread.join();
    ::close(m_ended);
    ::close(m_stop);
}

void SessionEnd::follow(const std::string& address) {
    // The thread's own main context: the connection's "closed" comes here, whatever the rest of the
    // process runs.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GSource* stop = g_unix_fd_source_new(m_stop, G_IO_IN);
    g_source_set_callback(stop, G_SOURCE_FUNC(onStop), loop, nullptr);
    g_source_attach(stop, context);

    // Connected (and said hello to the bus) on a worker: a stop meanwhile cancels it.
    GCancellable* cancel = g_cancellable_new();
    struct Connecting {
        GMainLoop* loop;
        GDBusConnection* connection = nullptr;
    } connecting{loop};
    const auto connected = [](GObject*, GAsyncResult* result, gpointer data) {
        auto* c = static_cast<Connecting*>(data);
        c->connection = g_dbus_connection_new_for_address_finish(result, nullptr);
        g_main_loop_quit(c->loop);
    };
    g_dbus_connection_new_for_address(address.c_str(),
                                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                      nullptr, cancel, connected, &connecting);
    g_main_loop_run(loop);
    m_followed.set_value();
    if (!connecting.connection) g_cancellable_cancel(cancel);  // stopped before it was made (or it failed)
    // The connection's own end is followed only when it was made; then until it closes or we stop.
    Following following{loop, m_ended};
    if (connecting.connection && !g_source_is_destroyed(stop)) {
        g_dbus_connection_set_exit_on_close(connecting.connection, FALSE);
        const gulong handler = g_signal_connect(connecting.connection, "closed", G_CALLBACK(onClosed), &following);
        if (g_dbus_connection_is_closed(connecting.connection)) notify(m_ended);
        else g_main_loop_run(loop);
        g_signal_handler_disconnect(connecting.connection, handler);
    }
    // What the cancelled connection still does ends on this context.
    while (g_main_context_iteration(context, FALSE)) {
    }
    if (connecting.connection) g_object_unref(connecting.connection);
    g_object_unref(cancel);
    g_source_destroy(stop);
    g_source_unref(stop);
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

}  // namespace wendar::standin
