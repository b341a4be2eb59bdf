// GLib's headers come before Qt's: Qt's keyword macros would break them.
#include <atspi/atspi.h>
#include <gio/gio.h>

#include "platform/linux/AtspiFolderDialog.h"

#include "util/Clock.h"
#include "util/Errors.h"

#include <QList>
#include <QStringList>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <algorithm>
#include <deque>
#include <optional>
#include <vector>

namespace wendar::platform {

using namespace std::chrono_literals;

namespace {

constexpr int kDialogLooks = 40;
constexpr int kFieldLooks = 30;
constexpr auto kLookInterval = 150ms;
constexpr int kActivateLooks = 60;
constexpr auto kActivateInterval = 50ms;
constexpr int kBusTimeoutMs = 1000;

const char kA11yBusName[] = "org.a11y.Bus";
const char kA11yBusPath[] = "/org/a11y/bus";

// ---- the accessibility bus switch (org.a11y.Status.IsEnabled) on the session bus ----------------------

// A fresh connection to the session bus each time: the process's shared one would keep the address it
// first saw.
GDBusConnection* sessionBus() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!address) return nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    return connection;
}

GVariant* callBus(GDBusConnection* bus, const char* interface, const char* method, GVariant* parameters,
                  const GVariantType* replyType) {
    return g_dbus_connection_call_sync(bus, kA11yBusName, kA11yBusPath, interface, method, parameters, replyType,
                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, nullptr, nullptr);
}

bool accessibilityOn(GDBusConnection* bus) {
    GVariant* reply = callBus(bus, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"),
                              G_VARIANT_TYPE("(v)"));
    if (!reply) return false;
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    const bool on = inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner);
    if (inner) g_variant_unref(inner);
    g_variant_unref(reply);
    return on;
}

bool accessibilityBusAnswers(GDBusConnection* bus) {
    GVariant* reply = callBus(bus, "org.a11y.Bus", "GetAddress", nullptr, G_VARIANT_TYPE("(s)"));
    if (!reply) return false;
    const gchar* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    GDBusConnection* a11y = address && *address
                                ? g_dbus_connection_new_for_address_sync(address, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT,
                                                                         nullptr, nullptr, nullptr)
                                : nullptr;
    g_variant_unref(reply);
    if (!a11y) return false;
    g_dbus_connection_close_sync(a11y, nullptr, nullptr);
    g_object_unref(a11y);
    return true;
}

// ---- X11: the browser's top-level windows and the input focus -------------------------------------------

// Xlib's default handler ends the process on a protocol error (a window that went away meanwhile).
int ignoreXError(Display*, XErrorEvent*) { return 0; }

// The programs' own top-level windows are found and brought forward as a client of the window manager
// does it, when one manages the display: a reparenting manager puts a frame of its own between the root
// and each window, and undoes an input focus set past it. On a bare display they are the root's children
// and the focus is set by hand.
class XDisplay {
public:
    explicit XDisplay(const QString& name) {
        XSetErrorHandler(&ignoreXError);
        const QByteArray n = name.toLocal8Bit();
        m_display = XOpenDisplay(n.isEmpty() ? nullptr : n.constData());
    }
    ~XDisplay() {
        if (m_display) XCloseDisplay(m_display);
    }
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;
    Display* get() const { return m_display; }

    std::optional<qint64> windowPid(Window w) const {
        const auto values = cardinals(w, "_NET_WM_PID", XA_CARDINAL, 1);
        if (values.empty()) return std::nullopt;
        return qint64(values.front());
    }
    // The window `w` is transient for (a dialog's owner window); 0 when none.
    Window transientFor(Window w) const {
        Window owner = 0;
        return XGetTransientForHint(m_display, w, &owner) ? owner : 0;
    }
    // The window's title: its UTF-8 name, else its ICCCM name.
    QString title(Window w) const {
        const Atom utf8 = XInternAtom(m_display, "UTF8_STRING", False);
        QByteArray name = bytes(w, "_NET_WM_NAME", utf8);
        if (name.isNull()) name = bytes(w, "WM_NAME", XA_STRING);
        return QString::fromUtf8(name);
    }
    bool isDialog(Window w) const {
        if (transientFor(w) != 0) return true;
        const Atom dialog = XInternAtom(m_display, "_NET_WM_WINDOW_TYPE_DIALOG", False);
        for (unsigned long type : cardinals(w, "_NET_WM_WINDOW_TYPE", XA_ATOM))
            if (Atom(type) == dialog) return true;
        return false;
    }
    bool viewable(Window w) const {
        XWindowAttributes attributes;
        return XGetWindowAttributes(m_display, w, &attributes) && attributes.map_state == IsViewable;
    }
    // Whether the manager keeps `w` minimised: ICCCM's iconic state, or EWMH's hidden state.
    bool iconic(Window w) const {
        const auto state = cardinals(w, "WM_STATE", XInternAtom(m_display, "WM_STATE", False), 1);
        if (!state.empty() && state.front() == IconicState) return true;
        const Atom hidden = XInternAtom(m_display, "_NET_WM_STATE_HIDDEN", False);
        for (unsigned long value : cardinals(w, "_NET_WM_STATE", XA_ATOM))
            if (Atom(value) == hidden) return true;
        return false;
    }
    long area(Window w) const {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(m_display, w, &attributes)) return 0;
        return long(attributes.width) * long(attributes.height);
    }
    // Whether a window manager that activates windows on request manages the display: the root names a
    // check window that names itself (a manager that has gone leaves no such pair), and the manager lists
    // "_NET_ACTIVE_WINDOW" among the hints it supports.
    bool managed() const {
        const Window root = DefaultRootWindow(m_display);
        const auto check = cardinals(root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, 1);
        if (check.empty() || check.front() == 0) return false;
        const auto self = cardinals(Window(check.front()), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, 1);
        if (self.empty() || self.front() != check.front()) return false;
        const Atom active = XInternAtom(m_display, "_NET_ACTIVE_WINDOW", False);
        for (unsigned long hint : cardinals(root, "_NET_SUPPORTED", XA_ATOM))
            if (Atom(hint) == active) return true;
        return false;
    }
    // The programs' top-level windows: the manager's client list, or on a bare display the root's children.
    std::vector<Window> topLevels() const {
        const Window rootWindow = DefaultRootWindow(m_display);
        if (managed()) {
            const auto clients = cardinals(rootWindow, "_NET_CLIENT_LIST", XA_WINDOW);
            return std::vector<Window>(clients.begin(), clients.end());
        }
        std::vector<Window> out;
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(m_display, rootWindow, &root, &parent, &children, &count)) {
            out.assign(children, children + count);
            if (children) XFree(children);
        }
        return out;
    }
    // The program window that holds `w` and its process: the nearest window from `w` up that names its
    // process (a manager's frame around it does not).
    struct Client {
        Window window = 0;
        qint64 pid = 0;
    };
    std::optional<Client> clientOf(Window w) const {
        const Window rootWindow = DefaultRootWindow(m_display);
        for (int depth = 0; depth < 64 && w != 0 && w != rootWindow; ++depth) {
            if (const auto pid = windowPid(w)) return Client{w, *pid};
            Window root = 0, parent = 0;
            Window* children = nullptr;
            unsigned int count = 0;
            if (!XQueryTree(m_display, w, &root, &parent, &children, &count)) return std::nullopt;
            if (children) XFree(children);
            w = parent;
        }
        return std::nullopt;
    }
    std::optional<qint64> processOf(Window w) const {
        const auto client = clientOf(w);
        return client ? std::optional<qint64>(client->pid) : std::nullopt;
    }
    // The program window that holds the input focus.
    std::optional<Client> focusedClient() const {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(m_display, &focus, &revert);
        if (focus == None || focus == PointerRoot) return std::nullopt;
        return clientOf(focus);
    }
    std::optional<qint64> focusedProcess() const {
        const auto client = focusedClient();
        return client ? std::optional<qint64>(client->pid) : std::nullopt;
    }
    // Whether `w` is a dialog that the desktop shows for a window of process `pid`: transient for one of
    // its windows, as a desktop's file chooser that draws a program's dialog on its behalf makes it.
    bool dialogFor(Window w, qint64 pid) const {
        const Window owner = transientFor(w);
        return owner != 0 && owner != w && processOf(owner) == std::optional<qint64>(pid);
    }
    // The shown dialog window of process `drawer` titled `title` that stands for a dialog of process
    // `pid`; 0 when there is none, or more than one.
    Window dialogDrawnFor(qint64 pid, qint64 drawer, const QString& name) const {
        Window found = 0;
        for (Window w : topLevels()) {
            if (windowPid(w) != std::optional<qint64>(drawer) || !viewable(w) || !dialogFor(w, pid) || title(w) != name)
                continue;
            if (found != 0) return 0;
            found = w;
        }
        return found;
    }
    Window activeWindow() const {
        const auto active = cardinals(DefaultRootWindow(m_display), "_NET_ACTIVE_WINDOW", XA_WINDOW, 1);
        return active.empty() ? 0 : Window(active.front());
    }
    // Asks for `w` in front with the keyboard: the manager through "_NET_ACTIVE_WINDOW", as a request on a
    // person's behalf with the server's current time; without one, raised and focused here.
    void activate(Window w) const {
        if (managed()) {
            XEvent request{};
            request.xclient.type = ClientMessage;
            request.xclient.window = w;
            request.xclient.message_type = XInternAtom(m_display, "_NET_ACTIVE_WINDOW", False);
            request.xclient.format = 32;
            request.xclient.data.l[0] = 2;  // source: acting for the person, as a pager or a task bar does
            request.xclient.data.l[1] = long(serverTime());
            request.xclient.data.l[2] = 0;  // no window of ours is active
            XSendEvent(m_display, DefaultRootWindow(m_display), False, SubstructureRedirectMask | SubstructureNotifyMask,
                       &request);
        } else {
            XRaiseWindow(m_display, w);
            XSetInputFocus(m_display, w, RevertToParent, CurrentTime);
        }
        XSync(m_display, False);
    }
    // Whether `w` is in front with the keyboard: the manager's active window (when one manages the
    // display), and the input focus in a window of the same process.
    bool holdsFront(Window w) const {
        const auto pid = windowPid(w);
        if (!pid || focusedProcess() != pid) return false;
        return !managed() || activeWindow() == w;
    }

private:
    // The X server's current time, as the stamp of a zero-length change to a property of a window of our
    // own (a timestamp of 0 lets a manager take the request for a stale one).
    Time serverTime() const {
        const Window root = DefaultRootWindow(m_display);
        const Window own = XCreateSimpleWindow(m_display, root, 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(m_display, own, PropertyChangeMask);
        const Atom stamp = XInternAtom(m_display, "WM_NAME", False);
        XChangeProperty(m_display, own, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XEvent event{};
        XWindowEvent(m_display, own, PropertyChangeMask, &event);
        XDestroyWindow(m_display, own);
        return event.xproperty.time;
    }

    // A property of 8-bit items of `type`, as bytes; null when it is missing or of another type.
    QByteArray bytes(Window w, const char* property, Atom type) const {
        QByteArray out;
        Atom actualType = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        const Atom name = XInternAtom(m_display, property, False);
        if (XGetWindowProperty(m_display, w, name, 0, 1024, False, type, &actualType, &format, &items, &after, &data) == Success &&
            data && format == 8 && actualType == type)
            out = QByteArray(reinterpret_cast<const char*>(data), int(items));
        if (data) XFree(data);
        return out;
    }

    std::vector<unsigned long> cardinals(Window w, const char* property, Atom type, long limit = 4096) const {
        std::vector<unsigned long> out;
        Atom actualType = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        const Atom name = XInternAtom(m_display, property, False);
        if (XGetWindowProperty(m_display, w, name, 0, limit, False, type, &actualType, &format, &items, &after, &data) == Success &&
            data && format == 32 && actualType == type) {
            const auto* values = reinterpret_cast<const unsigned long*>(data);
            out.assign(values, values + items);
        }
        if (data) XFree(data);
        return out;
    }

    Display* m_display = nullptr;
};

// ---- accessible objects -----------------------------------------------------------------------------------

// An owned reference to an accessible object.
class Node {
public:
    Node() = default;
    static Node adopt(AtspiAccessible* a) { return Node(a); }
    static Node share(AtspiAccessible* a) { return Node(a ? ATSPI_ACCESSIBLE(g_object_ref(a)) : nullptr); }
    Node(const Node& o) : m_a(o.m_a ? ATSPI_ACCESSIBLE(g_object_ref(o.m_a)) : nullptr) {}
    Node(Node&& o) noexcept : m_a(o.m_a) { o.m_a = nullptr; }
    Node& operator=(Node o) noexcept {
        std::swap(m_a, o.m_a);
        return *this;
    }
    ~Node() {
        if (m_a) g_object_unref(m_a);
    }
    explicit operator bool() const { return m_a != nullptr; }
    friend bool operator==(const Node& a, const Node& b) { return a.m_a == b.m_a; }

    AtspiRole role() const { return m_a ? atspi_accessible_get_role(m_a, nullptr) : ATSPI_ROLE_INVALID; }
    QString name() const { return take(m_a ? atspi_accessible_get_name(m_a, nullptr) : nullptr); }
    std::optional<qint64> pid() const {
        GError* error = nullptr;
        const guint pid = atspi_accessible_get_process_id(m_a, &error);
        if (error) {
            g_error_free(error);
            return std::nullopt;
        }
        return qint64(pid);
    }
    Node parent() const { return m_a ? adopt(atspi_accessible_get_parent(m_a, nullptr)) : Node(); }
    int childCount() const { return m_a ? atspi_accessible_get_child_count(m_a, nullptr) : 0; }
    Node child(int i) const { return adopt(atspi_accessible_get_child_at_index(m_a, i, nullptr)); }
    bool has(AtspiStateType state) const {
        if (!m_a) return false;
        AtspiStateSet* set = atspi_accessible_get_state_set(m_a);
        if (!set) return false;
        const bool yes = atspi_state_set_contains(set, state);
        g_object_unref(set);
        return yes;
    }
    std::optional<QString> attribute(const char* key) const {
        if (!m_a) return std::nullopt;
        GHashTable* table = atspi_accessible_get_attributes(m_a, nullptr);
        if (!table) return std::nullopt;
        std::optional<QString> value;
        if (const auto* v = static_cast<const gchar*>(g_hash_table_lookup(table, key))) value = QString::fromUtf8(v);
        g_hash_table_unref(table);
        return value;
    }
    // The index of the (untranslated) action name; -1 when the object has no such action.
    int action(const char* wanted) const {
        if (!m_a) return -1;
        AtspiAction* actions = atspi_accessible_get_action_iface(m_a);
        if (!actions) return -1;
        int found = -1;
        const int n = atspi_action_get_n_actions(actions, nullptr);
        for (int i = 0; i < n && found < 0; ++i) {
            gchar* name = atspi_action_get_action_name(actions, i, nullptr);
            if (name && g_strcmp0(name, wanted) == 0) found = i;
            g_free(name);
        }
        g_object_unref(actions);
        return found;
    }
    bool perform(int index) const {
        AtspiAction* actions = atspi_accessible_get_action_iface(m_a);
        if (!actions) return false;
        GError* error = nullptr;
        const bool done = atspi_action_do_action(actions, index, &error);
        if (error) g_error_free(error);
        g_object_unref(actions);
        return done && !error;
    }
    // Sets the text through EditableText; the error code of the bus call, 0 on success, -1 when the object
    // has no editable text.
    int setText(const QString& text) const {
        AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(m_a);
        if (!editable) return -1;
        GError* error = nullptr;
        const bool done = atspi_editable_text_set_text_contents(editable, text.toUtf8().constData(), &error);
        int code = 0;
        if (error) {
            code = error->code ? error->code : -1;
            g_error_free(error);
        } else if (!done) {
            code = -1;
        }
        g_object_unref(editable);
        return code;
    }
    std::optional<QString> text() const {
        AtspiText* text = atspi_accessible_get_text_iface(m_a);
        if (!text) return std::nullopt;
        GError* error = nullptr;
        gchar* value = atspi_text_get_text(text, 0, -1, &error);
        g_object_unref(text);
        if (error) {
            g_error_free(error);
            g_free(value);
            return std::nullopt;
        }
        return take(value);
    }

private:
    explicit Node(AtspiAccessible* a) : m_a(a) {}
    static QString take(gchar* s) {
        const QString out = s ? QString::fromUtf8(s) : QString();
        g_free(s);
        return out;
    }
    AtspiAccessible* m_a = nullptr;
};

QList<Node> walk(const Node& root) {
    QList<Node> result;
    std::deque<Node> queue{root};
    while (!queue.empty() && result.size() < AtspiFolderDialog::kMaxWalk) {
        Node node = std::move(queue.front());
        queue.pop_front();
        // A list that manages its own rows (the dialog's file list) can hold thousands: its rows are
        // never what the install looks for.
        const int n = node.has(ATSPI_STATE_MANAGES_DESCENDANTS) ? 0 : node.childCount();
        for (int i = 0; i < n; ++i) {
            Node child = node.child(i);
            if (child) queue.push_back(std::move(child));
        }
        result.append(std::move(node));
    }
    return result;
}

// The browser's folder dialog: a toolkit dialog window whose role is the file chooser.
bool isFolderDialog(const Node& node) {
    return node.role() == ATSPI_ROLE_FILE_CHOOSER && node.attribute("window-type") == std::optional<QString>(QStringLiteral("dialog"));
}

// The top of the window that holds `node` (its ancestor whose parent is the application, or none).
Node windowOf(Node node) {
    for (int depth = 0; depth < 64 && node; ++depth) {
        if (isFolderDialog(node)) return node;
        Node parent = node.parent();
        if (!parent || parent.role() == ATSPI_ROLE_APPLICATION) return node;
        node = std::move(parent);
    }
    return {};
}

int g_atspiReady = -1;

bool ensureAtspi() {
    if (g_atspiReady < 0) {
        const int status = atspi_init();
        g_atspiReady = (status == 0 || status == 1) ? 1 : 0;  // 1: already initialised
    }
    return g_atspiReady == 1;
}

// Collects the windows the browser process opens, from the moment it is created until it ends.
class AtspiRun : public FolderDialogRun {
public:
    AtspiRun(std::shared_ptr<Sleeper> sleeper, QString display, qint64 pid, FolderDialog::CheckCancelled checkCancelled)
        : m_sleeper(std::move(sleeper)), m_display(std::move(display)), m_pid(pid), m_checkCancelled(std::move(checkCancelled)) {
        m_listener = atspi_event_listener_new(&AtspiRun::onEvent, this, nullptr);
        for (const char* type : {"window:create", "window:activate", "object:state-changed:active", "focus:"})
            atspi_event_listener_register(m_listener, type, nullptr);
    }
    ~AtspiRun() override {
        for (const char* type : {"window:create", "window:activate", "object:state-changed:active", "focus:"})
            atspi_event_listener_deregister(m_listener, type, nullptr);
        g_object_unref(m_listener);
    }

    QCoro::Task<> choose(QString directory) override {
        // The dialog, from the browser's own events; a second one stops everything.
        Node dialog;
        for (int look = 1; !dialog; ++look) {
            collect();
            if (m_dialogs.size() > 1) throw WendarError(QStringLiteral("浏览器打开了多个目录选择框，停止安装"));
            if (!m_dialogs.isEmpty()) {
                dialog = m_dialogs.first();
                break;
            }
            co_await pause();
            if (look == kDialogLooks) throw WendarError(folderdialog::kNoDialog);
        }

        // Its location field: the chooser's "show_location" action, then the one editable field showing.
        Node field;
        bool asked = false;
        for (int look = 1; !field; ++look) {
            if (!asked) {
                for (const Node& node : walk(dialog)) {
                    const int index = node.role() == ATSPI_ROLE_FILE_CHOOSER ? node.action("show_location") : -1;
                    if (index >= 0) {
                        asked = node.perform(index);
                        break;
                    }
                }
            }
            if (asked) {
                QList<Node> fields;
                for (const Node& node : walk(dialog))
                    if (node.role() == ATSPI_ROLE_TEXT && node.has(ATSPI_STATE_EDITABLE) && node.has(ATSPI_STATE_SHOWING))
                        fields.append(node);
                if (fields.size() == 1) {
                    field = fields.first();
                    break;
                }
            }
            co_await pause();
            if (look == kFieldLooks) throw WendarError(folderdialog::kNoPathField);
        }

        inFront(dialog);
        const int code = field.setText(directory);
        if (code != 0)
            throw WendarError(folderdialog::cannotFill(code));
        if (field.text() != std::optional<QString>(directory)) throw WendarError(folderdialog::kReadBackDiffers);

        // Still the one dialog, showing; then its one confirm button.
        collect();
        if (m_dialogs.size() != 1 || !dialog.has(ATSPI_STATE_SHOWING)) throw WendarError(folderdialog::kDialogGone);
        QList<QPair<Node, int>> buttons;
        for (const Node& node : walk(dialog)) {
            if (node.role() != ATSPI_ROLE_PUSH_BUTTON || !folderdialog::kConfirmTitles.contains(node.name())) continue;
            if (!node.has(ATSPI_STATE_SHOWING) || !node.has(ATSPI_STATE_SENSITIVE) || !node.has(ATSPI_STATE_ENABLED)) continue;
            const int click = node.action("click");
            if (click >= 0) buttons.append({node, click});
        }
        inFront(dialog);
        if (buttons.size() != 1 || !buttons.first().first.perform(buttons.first().second))
            throw WendarError(folderdialog::kConfirmUnclear);
    }

private:
    static void onEvent(AtspiEvent* event, void* self) {
        if (event->source) static_cast<AtspiRun*>(self)->m_events.push_back(Node::share(event->source));
        g_boxed_free(ATSPI_TYPE_EVENT, event);
    }

    // Sorts the events that arrived: the browser's folder dialogs, each once. A dialog of the browser's own
    // process is the browser's at once. One that another process draws (a desktop's file chooser, asked by
    // the browser through the desktop portal) is the browser's once the display shows it as a dialog of that
    // process, with the same title, transient for a window of the browser; until then it waits here.
    void collect() {
        while (!m_events.empty()) {
            Node source = std::move(m_events.front());
            m_events.pop_front();
            const std::optional<qint64> pid = source.pid();
            if (!pid) continue;
            Node window = windowOf(source);
            if (!window || !isFolderDialog(window) || m_dialogs.contains(window)) continue;
            if (*pid == m_pid) {
                m_dialogs.append(window);
            } else if (std::none_of(m_elsewhere.begin(), m_elsewhere.end(), [&](const Drawn& d) { return d.node == window; }) &&
                       m_elsewhere.size() < kMaxElsewhere) {
                m_elsewhere.push_back(Drawn{window, *pid, 0});
            }
        }
        if (m_elsewhere.empty()) return;
        const XDisplay x(m_display);
        if (!x.get()) return;
        for (auto it = m_elsewhere.begin(); it != m_elsewhere.end();) {
            const Window shown = x.dialogDrawnFor(m_pid, it->pid, it->node.name());
            if (shown == 0) {
                ++it;
                continue;
            }
            m_dialogs.append(it->node);
            m_drawn.push_back(Drawn{it->node, it->pid, shown});
            it = m_elsewhere.erase(it);
        }
    }

    QCoro::Task<> pause() {
        co_await m_sleeper->sleep(kLookInterval);
        m_checkCancelled();
    }

    // Before every input: not cancelled, and the browser is still the program in front: the keyboard is in
    // a window of the browser, or in the dialog window drawn on its behalf (and still shown for it).
    void inFront(const Node& dialog) {
        m_checkCancelled();
        const XDisplay x(m_display);
        const auto focused = x.get() ? x.focusedClient() : std::nullopt;
        if (!focused) throw WendarError(folderdialog::kLostFront);
        const XDisplay::Client focus = *focused;
        if (focus.pid == m_pid) return;
        for (const Drawn& drawn : m_drawn) {
            if (drawn.node == dialog && focus.window == drawn.window && focus.pid == drawn.pid && x.dialogFor(drawn.window, m_pid))
                return;
        }
        throw WendarError(folderdialog::kLostFront);
    }

    // A folder dialog that another process draws for the browser; `window` is its window on the display
    // once it shows there as the browser's.
    struct Drawn {
        Node node;
        qint64 pid = 0;
        Window window = 0;
    };
    static constexpr std::size_t kMaxElsewhere = 16;

    std::shared_ptr<Sleeper> m_sleeper;
    QString m_display;
    qint64 m_pid;
    FolderDialog::CheckCancelled m_checkCancelled;
    AtspiEventListener* m_listener = nullptr;
    std::deque<Node> m_events;
    QList<Node> m_dialogs;
    std::vector<Drawn> m_elsewhere;
    std::vector<Drawn> m_drawn;
};

}  // namespace

AtspiFolderDialog::AtspiFolderDialog(std::shared_ptr<Sleeper> sleeper, QString display)
    : m_sleeper(std::move(sleeper)), m_display(std::move(display)) {}

AtspiFolderDialog::~AtspiFolderDialog() = default;

bool AtspiFolderDialog::trusted() {
    GDBusConnection* bus = sessionBus();
    if (!bus) return false;
    const bool trusted = accessibilityOn(bus) && accessibilityBusAnswers(bus);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return trusted;
}

void AtspiFolderDialog::requestTrust() {
    GDBusConnection* bus = sessionBus();
    if (!bus) return;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kA11yBusName, kA11yBusPath, "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr, G_DBUS_CALL_FLAGS_NONE,
        kBusTimeoutMs, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
}

void AtspiFolderDialog::checkNoDialog(qint64 pid) {
    const XDisplay x(m_display);
    if (!x.get()) return;  // no desktop to show a dialog on: bringing the browser to the front fails next
    // The browser's own dialogs, and those that another process shows for one of its windows (a desktop's
    // file chooser drawn through the desktop portal).
    for (Window w : x.topLevels())
        if (x.viewable(w) && x.isDialog(w) && (x.windowPid(w) == std::optional<qint64>(pid) || x.dialogFor(w, pid)))
            throw WendarError(folderdialog::kBrowserHasDialog);
}

QCoro::Task<std::unique_ptr<FolderDialogRun>> AtspiFolderDialog::prepare(qint64 pid, CheckCancelled checkCancelled) {
    const QString failed = folderdialog::kCannotActivate;
    const XDisplay x(m_display);
    if (!x.get()) throw WendarError(failed);
    // The browser's largest window on the display; under a manager, when the browser shows none, its
    // largest minimised one (the manager restores a window it is asked to activate).
    const bool managed = x.managed();
    Window best = 0;
    long bestArea = 0;
    bool bestShown = false;
    for (Window w : x.topLevels()) {
        if (x.windowPid(w) != std::optional<qint64>(pid) || x.isDialog(w)) continue;
        const bool shown = x.viewable(w);
        if (!shown && !(managed && x.iconic(w))) continue;
        const long area = x.area(w);
        if (area <= 0) continue;
        if ((shown && !bestShown) || (shown == bestShown && area > bestArea)) {
            best = w;
            bestArea = area;
            bestShown = shown;
        }
    }
    if (best == 0) throw WendarError(failed);
    // Asked once; a window manager acts on it in its own time, and may refuse.
    x.activate(best);
    for (int look = 1; !x.holdsFront(best); ++look) {
        if (look == kActivateLooks) throw WendarError(failed);
        co_await m_sleeper->sleep(kActivateInterval);
        checkCancelled();
    }
    if (!ensureAtspi()) throw WendarError(failed);
    co_return std::make_unique<AtspiRun>(m_sleeper, m_display, pid, std::move(checkCancelled));
}

std::optional<qint64> AtspiFolderDialog::focusedProcess(const QString& display) {
    const XDisplay x(display);
    if (!x.get()) return std::nullopt;
    return x.focusedProcess();
}

}  // namespace wendar::platform
