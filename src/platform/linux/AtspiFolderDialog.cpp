// GLib's headers come before Qt's: Qt's keyword macros would break them.
#include <gio/gio.h>

#include "platform/linux/AtspiNode.h"

#include "platform/linux/AtspiFolderDialog.h"
#include "platform/linux/X11Display.h"

#include "util/Clock.h"
#include "util/Errors.h"

#include <QList>
#include <QStringList>

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
// How long a look at the session bus may take: a new connection's handshake and the calls on it.
constexpr auto kBusLookLimit = 3s;
// The key on which GTK 4's file chooser opens its location field: "/" (its X keysym).
constexpr quint32 kLocationKey = 0x2f;

const char kA11yBusName[] = "org.a11y.Bus";
const char kA11yBusPath[] = "/org/a11y/bus";

// ---- looks at the session bus, each with a bound ------------------------------------------------------

// A look at the session bus runs on a thread of its own, over a fresh connection (the process's shared one
// would keep the address it first saw): a new connection's handshake has no time limit, and a bus that has
// stopped answering holds it in poll without end. The caller waits for the look up to kBusLookLimit and then
// leaves it to its thread. Until a look left so has come back, the bus counts as silent and every new look
// gives up at once: a silent bus costs one bounded wait, not one per look.
std::mutex& busLooks() {
    static auto* mutex = new std::mutex;  // never destroyed: a look left behind may end during the exit
    return *mutex;
}
int g_looksLeft = 0;  // looks left without an answer that have not come back; guarded by busLooks()

template <typename T>
struct BusLook {
    std::condition_variable finished;
    std::optional<T> result;
    bool left = false;
};

// What `look` gave on a connection to the session bus; `none` when this process has no session bus or it
// refused the connection; nothing when the bus did not answer in time.
template <typename T>
std::optional<T> lookAtSessionBus(std::function<T(GDBusConnection*)> look, T none) {
    // The address is read on the caller's thread, the one that changes the environment.
    gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!found) return none;
    std::string address(found);
    g_free(found);
    std::unique_lock lock(busLooks());
    if (g_looksLeft > 0) return std::nullopt;
    auto state = std::make_shared<BusLook<T>>();
    std::thread([state, address = std::move(address), look = std::move(look), none]() mutable {
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        T value = connection ? look(connection) : std::move(none);
        if (connection) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        const std::lock_guard done(busLooks());
        state->result = std::move(value);
        if (state->left) --g_looksLeft;
        state->finished.notify_all();
    }).detach();
    if (!state->finished.wait_for(lock, kBusLookLimit, [&] { return state->result.has_value(); })) {
        state->left = true;
        ++g_looksLeft;
        return std::nullopt;
    }
    return std::move(state->result);
}

// Whether a look at the session bus was left without an answer and has not come back since.
bool sessionBusSilent() {
    const std::lock_guard lock(busLooks());
    return g_looksLeft > 0;
}

// ---- the accessibility bus switch (org.a11y.Status.IsEnabled) on the session bus ----------------------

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

// The processes that draw dialogs for other programs through the desktop portal: the owners of the portal
// backends' names ("org.freedesktop.impl.portal.*") on the session bus, as the bus daemon knows them.
std::vector<qint64> listPortalBackends(GDBusConnection* bus) {
    std::vector<qint64> pids;
    GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                  "ListNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs,
                                                  nullptr, nullptr);
    if (names) {
        GVariantIter* iter = nullptr;
        const gchar* name = nullptr;
        g_variant_get(names, "(as)", &iter);
        while (g_variant_iter_next(iter, "&s", &name)) {
            if (!g_str_has_prefix(name, "org.freedesktop.impl.portal.")) continue;
            GVariant* pid = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                        "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                                        G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, nullptr);
            if (!pid) continue;
            guint32 value = 0;
            g_variant_get(pid, "(u)", &value);
            g_variant_unref(pid);
            if (std::find(pids.begin(), pids.end(), qint64(value)) == pids.end()) pids.push_back(qint64(value));
        }
        g_variant_iter_free(iter);
        g_variant_unref(names);
    }
    return pids;
}

// The same, looked up; fails with folderdialog::kSessionBusSilent when the session bus does not answer.
std::vector<qint64> portalBackends() {
    const std::optional<std::vector<qint64>> pids = lookAtSessionBus<std::vector<qint64>>(listPortalBackends, {});
    if (!pids) throw WendarError(folderdialog::kSessionBusSilent);
    return *pids;
}

using Window = X11Display::Window;

QList<AtspiNode> walk(const AtspiNode& root) {
    QList<AtspiNode> result;
    std::deque<AtspiNode> queue{root};
    while (!queue.empty() && result.size() < AtspiFolderDialog::kMaxWalk) {
        AtspiNode node = std::move(queue.front());
        queue.pop_front();
        // A list that manages its own rows (the dialog's file list) can hold thousands: its rows are
        // never what the install looks for.
        const int n = node.has(ATSPI_STATE_MANAGES_DESCENDANTS) ? 0 : node.childCount();
        for (int i = 0; i < n; ++i) {
            AtspiNode child = node.child(i);
            if (child) queue.push_back(std::move(child));
        }
        result.append(std::move(node));
    }
    return result;
}

// Whether the display shows a dialog of the browser `pid`: its own, or one that another process shows for one
// of its windows (a desktop's file chooser drawn through the desktop portal).
bool showsDialogOf(const X11Display& x, qint64 pid) {
    for (Window w : x.topLevels())
        if (x.viewable(w) && x.isDialog(w) && (x.windowPid(w) == std::optional<qint64>(pid) || x.dialogFor(w, pid)))
            return true;
    return false;
}

// GTK 4's file chooser (GNOME's portal backend draws it): a window of its program (GTK 4.8 gives the first
// dialog of a program the dialog role and later ones the filler role) that holds the chooser widget, a
// filler named by its type a few levels down.
bool holdsGtk4Chooser(const AtspiNode& dialog) {
    const AtspiRole role = dialog.role();
    if (role != ATSPI_ROLE_DIALOG && role != ATSPI_ROLE_FILLER) return false;
    if (dialog.parent().role() != ATSPI_ROLE_APPLICATION) return false;
    std::deque<std::pair<AtspiNode, int>> queue{{dialog, 0}};
    for (int seen = 0; !queue.empty() && seen < 200; ++seen) {
        auto [node, depth] = std::move(queue.front());
        queue.pop_front();
        if (node.role() == ATSPI_ROLE_FILLER && node.name() == QLatin1String("GtkFileChooserWidget")) return true;
        if (depth == 4) continue;
        const int n = node.childCount();
        for (int i = 0; i < n; ++i) {
            AtspiNode child = node.child(i);
            if (child) queue.emplace_back(std::move(child), depth + 1);
        }
    }
    return false;
}

// The browser's folder dialog: a toolkit dialog window whose role is the file chooser (GTK 3), or a dialog
// window that holds GTK 4's chooser.
bool isFolderDialog(const AtspiNode& node) {
    if (node.role() == ATSPI_ROLE_FILE_CHOOSER)
        return node.attribute("window-type") == std::optional<QString>(QStringLiteral("dialog"));
    return holdsGtk4Chooser(node);
}

// Whether `node` is shown: GTK 3 says "showing"; GTK 4 (4.8) never says it, and says "visible" of what its
// program shows.
bool shows(const AtspiNode& node, bool gtk4) { return node.has(gtk4 ? ATSPI_STATE_VISIBLE : ATSPI_STATE_SHOWING); }

// Whether a button's accessible name is one of the confirming titles: the title itself, or as GTK 4 names
// a button with a mnemonic, the label with its mnemonic mark ("_Select") followed by the plain label.
bool confirmTitle(const QString& name) {
    if (folderdialog::kConfirmTitles.contains(name)) return true;
    const qsizetype blank = name.indexOf(QLatin1Char(' '));
    if (blank <= 0) return false;
    const QString marked = name.left(blank);
    const QString label = name.mid(blank + 1);
    return folderdialog::kConfirmTitles.contains(label) && marked.contains(QLatin1Char('_')) &&
           QString(marked).remove(QLatin1Char('_')) == label;
}

// The top of the window that holds `node` (its ancestor whose parent is the application, or none).
AtspiNode windowOf(AtspiNode node) {
    for (int depth = 0; depth < 64 && node; ++depth) {
        if (isFolderDialog(node)) return node;
        AtspiNode parent = node.parent();
        if (!parent || parent.role() == ATSPI_ROLE_APPLICATION) return node;
        node = std::move(parent);
    }
    return {};
}

// Whether this process runs in a Wayland session (its X display then is the compositor's Xwayland).
bool waylandSession() {
    return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") || qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland");
}

int g_atspiReady = -1;

// The address below is written into this process's environment while other threads run, and GLib's D-Bus
// worker reads the environment whenever it translates a message (a connection closed under its read, as
// every look at the session bus leaves one). Adding a variable moves the environment's table and frees the
// old one under such a reader; replacing the text of one that is there leaves the table where it is. The
// variable has its place, empty (libatspi, GTK and Qt take an empty address for none), from the start,
// while the process has one thread.
const bool g_busAddressPlaced = [] {
    if (!std::getenv("AT_SPI_BUS_ADDRESS")) ::setenv("AT_SPI_BUS_ADDRESS", "", 0);
    return true;
}();

// libatspi looks for the accessibility bus on the X display first (a property of its root window), over a
// connection of Xlib's, whose loss ends the whole process; the session bus tells the same address. Fails
// with folderdialog::kSessionBusSilent when the session bus does not answer (libatspi would then wait on it
// without a bound).
void settleAccessibilityBusAddress() {
    if (!qEnvironmentVariableIsEmpty("AT_SPI_BUS_ADDRESS")) return;
    const auto ask = [](GDBusConnection* bus) {
        std::string address;
        if (GVariant* reply = callBus(bus, "org.a11y.Bus", "GetAddress", nullptr, G_VARIANT_TYPE("(s)"))) {
            const gchar* text = nullptr;
            g_variant_get(reply, "(&s)", &text);
            if (text) address = text;
            g_variant_unref(reply);
        }
        return address;
    };
    const std::optional<std::string> address = lookAtSessionBus<std::string>(ask, {});
    if (!address) throw WendarError(folderdialog::kSessionBusSilent);
    if (!address->empty()) g_setenv("AT_SPI_BUS_ADDRESS", address->c_str(), TRUE);
}

bool ensureAtspi() {
    if (g_atspiReady < 0) {
        settleAccessibilityBusAddress();
        const int status = atspi_init();
        g_atspiReady = (status == 0 || status == 1) ? 1 : 0;  // 1: already initialised
    }
    return g_atspiReady == 1;
}

// Whether the display shows a folder dialog for the browser `pid`: one of its own (GTK 3's file chooser names
// its role on its window), or one that the desktop portal's backend draws for a window of the browser (the
// backend's accessible window of that title holds a file chooser).
bool showsFolderDialogOf(const X11Display& x, qint64 pid) {
    std::optional<std::vector<qint64>> backends;
    for (Window w : x.topLevels()) {
        if (!x.viewable(w) || !x.isDialog(w)) continue;
        const std::optional<qint64> drawer = x.windowPid(w);
        if (drawer == std::optional<qint64>(pid)) {
            if (x.role(w) == QLatin1String("GtkFileChooserDialog")) return true;
            continue;
        }
        const QString title = x.title(w);
        if (!drawer || title.isEmpty() || !x.dialogFor(w, pid) || x.clientPid(w) != drawer) continue;
        if (!backends) backends = portalBackends();
        if (std::find(backends->begin(), backends->end(), *drawer) == backends->end() || !ensureAtspi()) continue;
        const AtspiNode desktop = AtspiNode::adopt(atspi_get_desktop(0));
        const int apps = desktop.childCount();
        for (int i = 0; i < apps; ++i) {
            const AtspiNode app = desktop.child(i);
            if (!app || app.pid() != drawer) continue;
            const int windows = app.childCount();
            for (int j = 0; j < windows; ++j) {
                const AtspiNode window = app.child(j);
                if (window && window.name() == title && isFolderDialog(window)) return true;
            }
        }
    }
    return false;
}

// Collects the windows the browser process opens, from the moment it is created (before the page asks for
// its dialog) until it ends.
class AtspiRun : public FolderDialogRun {
public:
    AtspiRun(std::shared_ptr<Sleeper> sleeper, QString display, qint64 pid, FolderDialog::CheckCancelled checkCancelled)
        : m_sleeper(std::move(sleeper)), m_display(std::move(display)), m_pid(pid), m_checkCancelled(std::move(checkCancelled)) {
        noteWhatStandsBefore();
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
        AtspiNode dialog;
        for (int look = 1; !dialog; ++look) {
            collect();
            if (!m_dialogs.isEmpty()) {
                dialog = m_dialogs.first();
                break;
            }
            co_await pause();
            if (look == kDialogLooks) throw WendarError(portalDialogOffDisplay() ? folderdialog::kDialogOnWayland : folderdialog::kNoDialog);
        }

        // Its location field: GTK 3's chooser opens it by its "show_location" action. GTK 4's has no such
        // action and opens it only on its key ("/"), typed into the dialog's window while that window has the
        // keyboard (checked under a server grab, so the key goes nowhere else); the field then has the
        // focus. Then the one editable field showing (GTK 4: the one with the focus).
        const bool gtk4 = holdsGtk4Chooser(dialog);
        AtspiNode field;
        bool asked = false;
        bool broughtForward = false;
        for (int look = 1; !field; ++look) {
            if (!asked && !gtk4) {
                for (const AtspiNode& node : walk(dialog)) {
                    const int index = node.role() == ATSPI_ROLE_FILE_CHOOSER ? node.action("show_location") : -1;
                    if (index >= 0) {
                        asked = node.perform(index);
                        break;
                    }
                }
            }
            if (!asked && gtk4) {
                const Window window = drawnWindow(dialog);
                if (window != 0) {
                    inFront(dialog);
                    const X11Display x(m_display);
                    if (!x.get()) throw WendarError(folderdialog::kDisplayLost);
                    const X11Display::Typed typed = x.typeKeyInto(window, kLocationKey);
                    if (typed == X11Display::Typed::NoSuchKey) throw WendarError(folderdialog::kNoLocationKey);
                    asked = typed == X11Display::Typed::Yes;
                    // The manager may leave the keyboard with the browser's window when the dialog shows
                    // (mutter does, for a later dialog of the same drawer): the dialog is asked forward once.
                    if (!asked && !broughtForward) {
                        x.activate(window);
                        broughtForward = true;
                    }
                }
            }
            if (asked) {
                QList<AtspiNode> fields;
                for (const AtspiNode& node : walk(dialog))
                    if (node.role() == ATSPI_ROLE_TEXT && node.has(ATSPI_STATE_EDITABLE) &&
                        node.has(gtk4 ? ATSPI_STATE_FOCUSED : ATSPI_STATE_SHOWING))
                        fields.append(node);
                if (fields.size() == 1) {
                    field = fields.first();
                    break;
                }
            }
            co_await pause();
            // A display that has gone took the dialog with it: that is the cause, not a field not found.
            if (!X11Display(m_display).get()) throw WendarError(folderdialog::kDisplayLost);
            if (look == kFieldLooks) throw WendarError(folderdialog::kNoPathField);
        }

        // From here a display that has gone took the dialog and its field with it: each step that then fails
        // names that cause, not the step.
        const auto stop = [this](const QString& message) {
            return WendarError(X11Display(m_display).get() ? message : folderdialog::kDisplayLost);
        };
        inFront(dialog);
        const int code = field.setText(directory);
        if (code != 0)
            throw stop(folderdialog::cannotFill(code));
        if (field.text() != std::optional<QString>(directory)) throw stop(folderdialog::kReadBackDiffers);

        // Still the one dialog, showing; then its one confirm button.
        collect();
        if (m_dialogs.size() != 1 || !shows(dialog, gtk4)) throw stop(folderdialog::kDialogGone);
        QList<QPair<AtspiNode, int>> buttons;
        for (const AtspiNode& node : walk(dialog)) {
            if (node.role() != ATSPI_ROLE_PUSH_BUTTON || !confirmTitle(node.name())) continue;
            // GTK 4 says "sensitive" of a button that takes a click, and never "enabled".
            if (!shows(node, gtk4) || !node.has(ATSPI_STATE_SENSITIVE) || !(gtk4 || node.has(ATSPI_STATE_ENABLED))) continue;
            const int click = node.action("click");
            if (click >= 0) buttons.append({node, click});
        }
        inFront(dialog);
        if (buttons.size() != 1 || !buttons.first().first.perform(buttons.first().second))
            throw stop(folderdialog::kConfirmUnclear);

        // The dialog answers the browser before its window goes (a process drawing it for the browser may
        // be held up in between on a busy machine): done once the display no longer shows it, so that the
        // next install does not take it for a dialog left open. One that stays is the next install's to
        // refuse.
        for (int look = 1; look <= kDialogLooks; ++look) {
            const X11Display x(m_display);
            if (!x.get() || !showsDialogOf(x, m_pid)) break;
            co_await pause();
        }
    }

private:
    static void onEvent(AtspiEvent* event, void* self) {
        if (event->source) static_cast<AtspiRun*>(self)->m_events.push_back(AtspiNode::share(event->source));
        g_boxed_free(ATSPI_TYPE_EVENT, event);
    }

    // Sorts the events that arrived: the browser's folder dialogs, each once. A dialog of the browser's own
    // process is the browser's at once. One that another process draws counts only when that process is the
    // desktop portal's backend (a desktop's file chooser, asked by the browser through the portal) and it was
    // not there before the page asked (the one backend draws the dialogs of every window and program with
    // the same title, and one may be left open for another window): it is the browser's once the display
    // shows it as a dialog of that process, with the same title (not none), transient for a window of the
    // browser; until then it waits here. Other processes' dialogs are not kept.
    // Fails when more than one dialog stands for the browser: which one the page asked for cannot be told.
    void collect() {
        while (!m_events.empty()) {
            AtspiNode source = std::move(m_events.front());
            m_events.pop_front();
            const std::optional<qint64> pid = source.pid();
            if (!pid) continue;
            AtspiNode window = windowOf(source);
            if (!window || !isFolderDialog(window) || m_dialogs.contains(window)) continue;
            if (*pid == m_pid) {
                m_dialogs.append(window);
            } else if (!m_before.contains(window) &&
                       std::none_of(m_elsewhere.begin(), m_elsewhere.end(), [&](const Drawn& d) { return d.node == window; }) &&
                       m_elsewhere.size() < kMaxElsewhere && portalBackend(*pid)) {
                m_elsewhere.push_back(Drawn{window, *pid, 0});
            }
        }
        const X11Display x(m_display);
        if (!x.get()) throw WendarError(folderdialog::kDisplayLost);  // it showed the browser when the run began
        lookForDrawn(x);
        bool several = false;  // a dialog that the display shows more than once for the browser
        for (auto it = m_elsewhere.begin(); it != m_elsewhere.end();) {
            const std::vector<Window> shown = x.dialogsDrawnFor(m_pid, it->pid, it->node.name());
            if (shown.empty()) {
                ++it;
                continue;
            }
            if (shown.size() > 1) {
                several = true;
                ++it;
                continue;
            }
            m_dialogs.append(it->node);
            m_drawn.push_back(Drawn{it->node, it->pid, shown.front()});
            it = m_elsewhere.erase(it);
        }
        if (several || m_dialogs.size() > 1) throw WendarError(folderdialog::kSeveralDialogs);
    }

    // Notes the windows of the portal's backends on the accessibility bus before the page asks for the
    // dialog: none of them is the dialog asked for (one may be a folder dialog left open for another window
    // of the browser).
    void noteWhatStandsBefore() {
        const AtspiNode desktop = AtspiNode::adopt(atspi_get_desktop(0));
        const int apps = desktop.childCount();
        for (int i = 0; i < apps; ++i) {
            const AtspiNode app = desktop.child(i);
            const std::optional<qint64> pid = app ? app.pid() : std::nullopt;
            if (!pid || *pid == m_pid || !portalBackend(*pid)) continue;
            const int windows = app.childCount();
            for (int j = 0; j < windows; ++j)
                if (AtspiNode window = app.child(j)) m_before.append(std::move(window));
        }
    }

    // GTK 4 does not tell the accessibility bus when its dialog window opens: a dialog that the portal's
    // backend shows on the display for a window of the browser is looked for among that process's
    // accessible windows (one with the window's title), and then waits with those that came by events.
    void lookForDrawn(const X11Display& x) {
        std::vector<std::pair<qint64, QString>> shown;
        for (Window w : x.topLevels()) {
            const std::optional<qint64> drawer = x.windowPid(w);
            if (!drawer || *drawer == m_pid || !x.viewable(w) || !x.isDialog(w) || !x.dialogFor(w, m_pid)) continue;
            shown.emplace_back(*drawer, x.title(w));
        }
        if (shown.empty()) return;
        const AtspiNode desktop = AtspiNode::adopt(atspi_get_desktop(0));
        const int apps = desktop.childCount();
        for (int i = 0; i < apps; ++i) {
            const AtspiNode app = desktop.child(i);
            const std::optional<qint64> pid = app ? app.pid() : std::nullopt;
            if (!pid || std::none_of(shown.begin(), shown.end(), [&](const auto& s) { return s.first == *pid; }) || !portalBackend(*pid))
                continue;
            const int windows = app.childCount();
            for (int j = 0; j < windows; ++j) {
                AtspiNode window = app.child(j);
                if (!window || m_dialogs.contains(window) || m_before.contains(window) || m_elsewhere.size() >= kMaxElsewhere) continue;
                const QString name = window.name();
                if (std::none_of(shown.begin(), shown.end(), [&](const auto& s) { return s.first == *pid && s.second == name; }))
                    continue;
                if (std::any_of(m_elsewhere.begin(), m_elsewhere.end(), [&](const Drawn& d) { return d.node == window; })) continue;
                if (isFolderDialog(window)) m_elsewhere.push_back(Drawn{window, *pid, 0});
            }
        }
    }

    // Whether, in a Wayland session, the portal's backend shows a folder dialog that is not on the X display
    // (it drew it as a Wayland window): that is why none was found there. Nothing tells whose it is, so it
    // only names the cause of a dialog not found; one that stood before the page asked is not this one.
    bool portalDialogOffDisplay() {
        if (!waylandSession()) return false;
        const X11Display x(m_display);
        if (!x.get()) return false;
        std::vector<std::pair<qint64, QString>> onDisplay;
        for (Window w : x.topLevels())
            if (const std::optional<qint64> pid = x.windowPid(w)) onDisplay.emplace_back(*pid, x.title(w));
        const AtspiNode desktop = AtspiNode::adopt(atspi_get_desktop(0));
        const int apps = desktop.childCount();
        for (int i = 0; i < apps; ++i) {
            const AtspiNode app = desktop.child(i);
            const std::optional<qint64> pid = app ? app.pid() : std::nullopt;
            if (!pid || *pid == m_pid || !portalBackend(*pid)) continue;
            const int windows = app.childCount();
            for (int j = 0; j < windows; ++j) {
                const AtspiNode window = app.child(j);
                if (!window || m_before.contains(window) || !isFolderDialog(window) || !shows(window, holdsGtk4Chooser(window))) continue;
                const QString name = window.name();
                if (std::none_of(onDisplay.begin(), onDisplay.end(), [&](const auto& w) { return w.first == *pid && w.second == name; }))
                    return true;
            }
        }
        return false;
    }

    // The display's window of a dialog that another process draws for the browser; 0 for the browser's own.
    Window drawnWindow(const AtspiNode& dialog) const {
        for (const Drawn& drawn : m_drawn)
            if (drawn.node == dialog) return drawn.window;
        return 0;
    }

    // Whether process `pid` is the desktop portal's backend; the bus is asked again for a process not known
    // as one (a backend may start after the run began).
    bool portalBackend(qint64 pid) {
        if (std::find(m_backends.begin(), m_backends.end(), pid) != m_backends.end()) return true;
        m_backends = portalBackends();
        return std::find(m_backends.begin(), m_backends.end(), pid) != m_backends.end();
    }

    QCoro::Task<> pause() {
        co_await m_sleeper->sleep(kLookInterval);
        m_checkCancelled();
    }

    // Before every input: not cancelled, and the browser is still the program in front: the keyboard is in
    // a window of the browser, or in the dialog window drawn on its behalf (and still shown for it).
    void inFront(const AtspiNode& dialog) {
        m_checkCancelled();
        const X11Display x(m_display);
        if (!x.get()) throw WendarError(folderdialog::kDisplayLost);
        const auto focused = x.focusedClient();
        if (!focused) throw WendarError(folderdialog::kLostFront);
        const X11Display::Client focus = *focused;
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
        AtspiNode node;
        qint64 pid = 0;
        Window window = 0;
    };
    static constexpr std::size_t kMaxElsewhere = 16;

    std::shared_ptr<Sleeper> m_sleeper;
    QString m_display;
    qint64 m_pid;
    FolderDialog::CheckCancelled m_checkCancelled;
    AtspiEventListener* m_listener = nullptr;
    std::deque<AtspiNode> m_events;
    QList<AtspiNode> m_dialogs;
    std::vector<Drawn> m_elsewhere;
    std::vector<Drawn> m_drawn;
    std::vector<qint64> m_backends;
    QList<AtspiNode> m_before;  // the backends' accessible windows before the ask
};

}  // namespace

AtspiFolderDialog::AtspiFolderDialog(std::shared_ptr<Sleeper> sleeper, QString display)
    : m_sleeper(std::move(sleeper)), m_display(std::move(display)) {}

AtspiFolderDialog::~AtspiFolderDialog() = default;

bool AtspiFolderDialog::trusted() {
    const auto ask = [](GDBusConnection* bus) { return accessibilityOn(bus) && accessibilityBusAnswers(bus); };
    return lookAtSessionBus<bool>(ask, false).value_or(false);
}

void AtspiFolderDialog::checkAnswered() {
    if (sessionBusSilent()) throw WendarError(folderdialog::kSessionBusSilent);
}

void AtspiFolderDialog::requestTrust() {
    const auto ask = [](GDBusConnection* bus) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, kA11yBusName, kA11yBusPath, "org.freedesktop.DBus.Properties", "Set",
            g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr, G_DBUS_CALL_FLAGS_NONE,
            kBusTimeoutMs, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
        return true;
    };
    lookAtSessionBus<bool>(ask, false);
}

void AtspiFolderDialog::checkNoDialog(qint64 pid) {
    const X11Display x(m_display);
    if (!x.get()) return;  // no desktop to show a dialog on: bringing the browser to the front fails next
    if (showsDialogOf(x, pid)) throw WendarError(folderdialog::kBrowserHasDialog);
}

QCoro::Task<std::unique_ptr<FolderDialogRun>> AtspiFolderDialog::prepare(qint64 pid, CheckCancelled checkCancelled) {
    const QString failed = folderdialog::kCannotActivate;
    const X11Display x(m_display);
    if (!x.get()) throw WendarError(failed);
    // A folder dialog shown for the browser since the check before its extension page opened (a person's,
    // or one that an earlier install asked for and that came late) is not the one the page asks for next;
    // it holds the window, and the ask would only open another.
    if (showsFolderDialogOf(x, pid)) throw WendarError(folderdialog::kDialogAlreadyOpen);
    // The browser's largest window on the display; under a manager, when the browser shows none, its
    // largest minimised one (the manager restores a window it is asked to activate).
    const bool managed = x.managed();
    Window best = 0;
    long bestArea = 0;
    bool bestShown = false;
    for (Window w : x.topLevels()) {
        if (x.windowPid(w) != std::optional<qint64>(pid) || x.isDialog(w)) continue;
        // A compositing manager (mutter) keeps a minimised window mapped: shown is viewable and not minimised.
        const bool shown = x.viewable(w) && !x.iconic(w);
        if (!shown && !(managed && x.iconic(w))) continue;
        const long area = x.area(w);
        if (area <= 0) continue;
        if ((shown && !bestShown) || (shown == bestShown && area > bestArea)) {
            best = w;
            bestArea = area;
            bestShown = shown;
        }
    }
    // No window of the browser on the X display, in a Wayland session: the browser runs as a Wayland
    // program, whose windows no other program may bring forward or type into.
    if (best == 0 && waylandSession()) throw WendarError(folderdialog::kBrowserOnWayland);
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
    const X11Display x(display);
    if (!x.get()) return std::nullopt;
    return x.focusedProcess();
}

}  // namespace wendar::platform
