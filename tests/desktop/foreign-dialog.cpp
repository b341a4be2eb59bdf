// foreign-dialog: a folder dialog of another program than the browser, for the tests of whose dialogs the
// installer drives. GTK 3's file chooser (as the desktop portal's GTK backend draws it), on the display and
// the accessibility bus of the session.
//
//   foreign-dialog [--title TEXT | --untitled] [--transient-for WINDOW] [--bus-name NAME] [--count N]
//                  [--claim-pid PID] [--window] [--display-title TEXT] [--linger MS] [--rewrite-location]
//
// --title: the dialogs' title (on the display and the accessibility bus); --untitled: none on either;
// --display-title: another title on the display than on the accessibility bus.
// --transient-for: the X window the dialogs are shown for. --bus-name: a name owned on the session bus
// before anything shows. --count: how many dialogs. --claim-pid: the process the dialogs' windows name
// ("_NET_WM_PID"), instead of this one. --window: a plain top-level window of its own beside them.
// --linger: a dialog that has answered stays shown that many milliseconds before it goes (a drawer held up
// on a busy machine). --rewrite-location: the dialogs' location field turns whatever is set into it into
// another text ("~" appended), as a field that completes or corrects what it is given.
// Writes "ready" once it runs, then shows its windows when a line "show" comes on its standard input (an
// accessible program's first events are lost until its bridge has learnt who listens), and writes
// "window WINDOW" for the plain window and "dialog WINDOW" for each dialog once it is mapped, and
// "clicked LABEL" when a button of a dialog is clicked, and "response CODE FOLDER" when a dialog answers
// (-3: accepted; a click on the confirming button may be answered only after the folder has been looked
// at). A line "sync" is answered with "synced" once everything asked of the program before it (an action
// on a dialog's button, say) has been done.

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Options {
    const char* title = "Select the extension directory.";
    bool untitled = false;
    unsigned long transientFor = 0;
    const char* busName = nullptr;
    int count = 1;
    long claimPid = 0;
    bool window = false;
    const char* displayTitle = nullptr;
    int lingerMs = 0;
    bool rewriteLocation = false;
};
Options g_options;

void onRealize(GtkWidget* widget, gpointer) {
    GdkWindow* gdk = gtk_widget_get_window(widget);
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
    const Window xid = GDK_WINDOW_XID(gdk);
    if (g_options.untitled) {
        XDeleteProperty(display, xid, XInternAtom(display, "_NET_WM_NAME", False));
        XDeleteProperty(display, xid, XA_WM_NAME);
    }
    if (g_options.displayTitle) {
        const auto* text = reinterpret_cast<const unsigned char*>(g_options.displayTitle);
        const int length = int(std::strlen(g_options.displayTitle));
        XChangeProperty(display, xid, XInternAtom(display, "_NET_WM_NAME", False), XInternAtom(display, "UTF8_STRING", False), 8,
                        PropModeReplace, text, length);
        XChangeProperty(display, xid, XA_WM_NAME, XA_STRING, 8, PropModeReplace, text, length);
    }
    if (g_options.transientFor != 0) XSetTransientForHint(display, xid, g_options.transientFor);
    if (g_options.claimPid != 0) {
        const long pid = g_options.claimPid;
        XChangeProperty(display, xid, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
    }
    XSync(display, False);
}

void onMap(GtkWidget* widget, gpointer kind) {
    std::printf("%s %lu\n", static_cast<const char*>(kind), GDK_WINDOW_XID(gtk_widget_get_window(widget)));
    std::fflush(stdout);
}

gboolean hide(gpointer dialog) {
    gtk_widget_hide(GTK_WIDGET(dialog));
    return G_SOURCE_REMOVE;
}

void onResponse(GtkDialog* dialog, gint code, gpointer) {
    gchar* folder = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    std::printf("response %d %s\n", code, folder ? folder : "");
    std::fflush(stdout);
    g_free(folder);
    if (g_options.lingerMs > 0) g_timeout_add(guint(g_options.lingerMs), hide, dialog);
    else hide(dialog);
}

// Every click on a button of a dialog (one that answers it, not those the chooser shows inside).
gboolean onClicked(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
    GObject* object = G_OBJECT(g_value_get_object(&values[0]));
    GtkWidget* top = GTK_IS_BUTTON(object) ? gtk_widget_get_toplevel(GTK_WIDGET(object)) : nullptr;
    if (top && GTK_IS_DIALOG(top) && gtk_dialog_get_response_for_widget(GTK_DIALOG(top), GTK_WIDGET(object)) != GTK_RESPONSE_NONE) {
        const gchar* label = gtk_button_get_label(GTK_BUTTON(object));
        std::printf("clicked %s\n", label ? label : "");
        std::fflush(stdout);
    }
    return TRUE;
}

// Every change of a text field of a dialog: the new text, and "~" after it (once).
gboolean onTextChanged(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
    static bool rewriting = false;
    GObject* object = G_OBJECT(g_value_get_object(&values[0]));
    if (rewriting || !GTK_IS_ENTRY(object) || !GTK_IS_FILE_CHOOSER_DIALOG(gtk_widget_get_toplevel(GTK_WIDGET(object)))) return TRUE;
    const gchar* text = gtk_entry_get_text(GTK_ENTRY(object));
    if (!text || !*text || g_str_has_suffix(text, "~")) return TRUE;
    gchar* other = g_strconcat(text, "~", nullptr);
    rewriting = true;
    gtk_entry_set_text(GTK_ENTRY(object), other);
    rewriting = false;
    g_free(other);
    return TRUE;
}

void show();
gboolean onInput(GIOChannel* channel, GIOCondition, gpointer);

gboolean synced(gpointer) {
    std::printf("synced\n");
    std::fflush(stdout);
    return G_SOURCE_REMOVE;
}

bool ownName(const char* name) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                  "RequestName", g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) return false;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return result == 1;  // the primary owner; the connection stays open for as long as the program runs
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--title" && more) g_options.title = argv[++i];
        else if (a == "--untitled") g_options.untitled = true;
        else if (a == "--transient-for" && more) g_options.transientFor = std::strtoul(argv[++i], nullptr, 0);
        else if (a == "--bus-name" && more) g_options.busName = argv[++i];
        else if (a == "--count" && more) g_options.count = std::atoi(argv[++i]);
        else if (a == "--claim-pid" && more) g_options.claimPid = std::atol(argv[++i]);
        else if (a == "--window") g_options.window = true;
        else if (a == "--display-title" && more) g_options.displayTitle = argv[++i];
        else if (a == "--linger" && more) g_options.lingerMs = std::atoi(argv[++i]);
        else if (a == "--rewrite-location") g_options.rewriteLocation = true;
        else {
            std::fprintf(stderr, "foreign-dialog: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    if (g_options.busName && !ownName(g_options.busName)) {
        std::fprintf(stderr, "foreign-dialog: cannot own %s\n", g_options.busName);
        return 1;
    }
    // (A class known first: its signals, its interfaces' too, exist only then.)
    if (g_type_class_ref(GTK_TYPE_BUTTON))
        g_signal_add_emission_hook(g_signal_lookup("clicked", GTK_TYPE_BUTTON), 0, onClicked, nullptr, nullptr);
    if (g_options.rewriteLocation && g_type_class_ref(GTK_TYPE_ENTRY))
        g_signal_add_emission_hook(g_signal_lookup("changed", GTK_TYPE_ENTRY), 0, onTextChanged, nullptr, nullptr);
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP), onInput, nullptr);
    std::printf("ready\n");
    std::fflush(stdout);
    gtk_main();
    return 0;
}

namespace {

void show() {
    if (g_options.window) {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), "foreign window");
        gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
        g_signal_connect(window, "map", G_CALLBACK(onMap), const_cast<char*>("window"));
        gtk_widget_show(window);
    }
    for (int i = 0; i < g_options.count; ++i) {
        GtkWidget* dialog = gtk_file_chooser_dialog_new(g_options.untitled ? nullptr : g_options.title, nullptr,
                                                        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel", GTK_RESPONSE_CANCEL,
                                                        "_Select", GTK_RESPONSE_ACCEPT, nullptr);
        g_signal_connect_after(dialog, "realize", G_CALLBACK(onRealize), nullptr);
        g_signal_connect(dialog, "map", G_CALLBACK(onMap), const_cast<char*>("dialog"));
        g_signal_connect(dialog, "response", G_CALLBACK(onResponse), nullptr);
        gtk_widget_show(dialog);
    }
}

gboolean onInput(GIOChannel* channel, GIOCondition, gpointer) {
    gchar* line = nullptr;
    if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
        gtk_main_quit();
        return FALSE;
    }
    if (g_str_has_prefix(line, "show")) show();
    // An action asked over the accessibility bus is done at once or in an idle callback of its toolkit's:
    // this one, of a lower priority, comes after it.
    if (g_str_has_prefix(line, "sync")) g_idle_add_full(G_PRIORITY_LOW, synced, nullptr, nullptr);
    g_free(line);
    return TRUE;
}

}  // namespace
