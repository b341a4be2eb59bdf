#include "X11Desktop.h"

#include "support/ChromiumProcess.h"
#include "support/TaskRunner.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QUuid>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <functional>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace wendar::test {

using namespace std::chrono_literals;

namespace {

// Windows come and go while they are looked at (a closed tab's window, a frame the manager destroys): a
// request about a window that has just gone is no failure of the test.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

// Xlib's default I/O error handler ends the process; once one returns, Xlib calls the exit handler of the
// connection that was lost (libX11 1.7 and later), which ends the process only when it is Xlib's own.
int returnFromIoError(Display*) { return 0; }

}  // namespace

DisplayConnection::DisplayConnection(const QString& name) : m_name(name) {
    static std::once_flag handler;
    std::call_once(handler, [] { XSetIOErrorHandler(returnFromIoError); });
    m_display = XOpenDisplay(name.toLocal8Bit().constData());
    if (!m_display) throw std::runtime_error("cannot open the display " + name.toStdString());
    // Its loss is noted here; every later call on it fails at once.
    XSetIOErrorExitHandler(m_display, [](Display*, void* self) { static_cast<DisplayConnection*>(self)->m_lost = true; }, this);
    XSetErrorHandler(ignoreErrors);
}

DisplayConnection::~DisplayConnection() { XCloseDisplay(m_display); }

void DisplayConnection::check() const {
    if (m_lost) throw DisplayLost("the test's connection to the display " + m_name.toStdString() + " was lost (its X server went away)");
}

bool DisplayConnection::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit, std::chrono::milliseconds every) const {
    return pumpUntil(
        [&] {
            check();
            const bool met = done();
            check();
            return met;
        },
        limit, every);
}

namespace {

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

// The first 32-bit value of a property of that type, or 0.
unsigned long firstValue(Display* display, Window window, const char* name, Atom kind) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    unsigned long value = 0;
    if (XGetWindowProperty(display, window, atom(display, name), 0, 1, False, kind, &type, &format, &count, &after,
                           &data) == Success &&
        data && count == 1 && format == 32)
        value = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return value;
}

Window windowProperty(Display* display, Window window, const char* name) {
    return firstValue(display, window, name, XA_WINDOW);
}

// Whether a window manager manages the display: the root names a check window that names itself (EWMH).
bool managedDisplay(Display* display) {
    const Window check = windowProperty(display, DefaultRootWindow(display), "_NET_SUPPORTING_WM_CHECK");
    return check != 0 && windowProperty(display, check, "_NET_SUPPORTING_WM_CHECK") == check;
}

// The first 32-bit value of a property of a window or of the first window below it that has one (a frame
// holds its client); 0 when none has.
unsigned long firstValueBelow(Display* display, Window window, const char* name, Atom kind, int depth = 0) {
    unsigned long value = firstValue(display, window, name, kind);
    if (value != 0 || depth >= 3) return value;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &n)) return 0;
    for (unsigned int i = 0; i < n && value == 0; ++i) value = firstValueBelow(display, children[i], name, kind, depth + 1);
    if (children) XFree(children);
    return value;
}

// Whether a window, or one below it, is a program's window that the manager marked with WM_STATE (normal
// or iconic).
bool holdsClient(Display* display, Window window) {
    return firstValueBelow(display, window, "WM_STATE", atom(display, "WM_STATE")) != 0;
}

// _NET_WM_PID of a window or of the first window below it that has one; 0 when none has.
long pidOf(Display* display, Window window) {
    return static_cast<long>(firstValueBelow(display, window, "_NET_WM_PID", XA_CARDINAL));
}

// The title of a window (_NET_WM_NAME, else WM_NAME) or of the first window below it that has one (a
// frame holds its client).
QString nameOf(Display* display, Window window, int depth = 0) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    QString text;
    if (XGetWindowProperty(display, window, atom(display, "_NET_WM_NAME"), 0, 256, False,
                           atom(display, "UTF8_STRING"), &type, &format, &count, &after, &data) == Success &&
        data && format == 8)
        text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(count));
    if (data) XFree(data);
    char* name = nullptr;
    if (text.isEmpty() && XFetchName(display, window, &name) && name) text = QString::fromLocal8Bit(name);
    if (name) XFree(name);
    if (!text.isEmpty()) return text;
    if (depth >= 3) return {};
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &n)) return {};
    QString found;
    for (unsigned int i = 0; i < n && found.isEmpty(); ++i) found = nameOf(display, children[i], depth + 1);
    if (children) XFree(children);
    return found;
}

QString hex(unsigned long window) { return QStringLiteral("0x") + QString::number(window, 16); }

// The parent of `window`; 0 when it has gone.
Window parentOf(Display* display, Window window) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &n)) return 0;
    if (children) XFree(children);
    return parent;
}

// The child of the root that holds `window` (a manager's frame, or the window itself on a bare display).
Window topLevelOf(Display* display, Window window) {
    Window current = window;
    const Window rootWindow = DefaultRootWindow(display);
    while (current != 0 && current != rootWindow) {
        const Window parent = parentOf(display, current);
        if (parent == 0) return 0;
        if (parent == rootWindow) return current;
        current = parent;
    }
    return current;
}

// The top-most child of the root that a person sees as a program's window.
Window topMostOf(Display* display) {
    const Window rootWindow = DefaultRootWindow(display);
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(display, rootWindow, &root, &parent, &children, &n)) return 0;
    Window top = 0;
    // The manager's own windows (icewm's task bar) stay above every program's.
    const Window check = windowProperty(display, rootWindow, "_NET_SUPPORTING_WM_CHECK");
    const long manager = check != 0 ? static_cast<long>(firstValue(display, check, "_NET_WM_PID", XA_CARDINAL)) : 0;
    // Bottom to top: the last shown window that the manager stacks (menus and pop-ups stack themselves),
    // or a frame that holds a program's window (icewm makes its frames stack themselves too).
    for (unsigned int i = n; i-- > 0 && top == 0;) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
            (!attributes.override_redirect || holdsClient(display, children[i])) &&
            (manager == 0 || pidOf(display, children[i]) != manager))
            top = children[i];
    }
    if (children) XFree(children);
    return top;
}

// A window in words: its number, its title and its program's process.
QString inWords(Display* display, Window window) {
    if (window == 0) return QStringLiteral("no window");
    return hex(window) + QStringLiteral(" \"") + nameOf(display, window) + QStringLiteral("\" of process ") +
           QString::number(pidOf(display, topLevelOf(display, window)));
}

// The programs' top-level windows: the manager's client list, or on a bare display the root's children.
std::vector<Window> programWindows(Display* display) {
    const Window rootWindow = DefaultRootWindow(display);
    std::vector<Window> windows;
    if (managedDisplay(display)) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, rootWindow, atom(display, "_NET_CLIENT_LIST"), 0, 4096, False, XA_WINDOW, &type,
                               &format, &count, &after, &data) == Success &&
            data && format == 32) {
            const auto* values = reinterpret_cast<const unsigned long*>(data);
            windows.assign(values, values + count);
        }
        if (data) XFree(data);
    } else {
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int n = 0;
        if (XQueryTree(display, rootWindow, &root, &parent, &children, &n) && children) windows.assign(children, children + n);
        if (children) XFree(children);
    }
    return windows;
}

// The X server's time now, as a person's click carries it: read from the event of a property change on a
// window of this connection's own. CurrentTime when the server does not answer within two seconds.
Time serverTime(const DisplayConnection& connection) {
    Display* display = connection.get();
    Window probe = XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(display, probe, PropertyChangeMask);
    const Atom name = atom(display, "WENDAR_SERVER_TIME");
    XChangeProperty(display, probe, name, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(display);
    Time time = CurrentTime;
    XEvent event{};
    connection.waitUntil(
        [&] {
            while (XCheckTypedWindowEvent(display, probe, PropertyNotify, &event))
                if (event.xproperty.atom == name) time = event.xproperty.time;
            return time != CurrentTime;
        },
        2s, 5ms);
    XDestroyWindow(display, probe);
    XFlush(display);
    return time;
}

// Asks the window manager to activate `window` as a person's click would (a pager's request, acting for
// the user, with the server's time of the click: a manager drops a request older than the last input it
// saw, and takes one without a time for a late one), and sets the input focus on it, for a display without
// a manager.
void askForFocus(const DisplayConnection& connection, Window window) {
    Display* display = connection.get();
    const Time now = serverTime(connection);
    XEvent request{};
    request.xclient.type = ClientMessage;
    request.xclient.window = window;
    request.xclient.message_type = atom(display, "_NET_ACTIVE_WINDOW");
    request.xclient.format = 32;
    request.xclient.data.l[0] = 2;  // source: a pager, acting for the user
    request.xclient.data.l[1] = static_cast<long>(now);
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
    XSetInputFocus(display, window, RevertToParent, now);
    XFlush(display);
}

// The process named by the nearest window from `window` up (a manager's frame names none).
long processAbove(Display* display, Window window) {
    const Window rootWindow = DefaultRootWindow(display);
    for (int depth = 0; depth < 64 && window != 0 && window != rootWindow; ++depth) {
        if (const long pid = static_cast<long>(firstValue(display, window, "_NET_WM_PID", XA_CARDINAL))) return pid;
        window = parentOf(display, window);
    }
    return 0;
}

}  // namespace

// ---- WindowManager ----------------------------------------------------------------------------------------

WindowManager::WindowManager(QString display, QString executable)
    : m_display(std::move(display)), m_program(std::move(executable)) {}

WindowManager::~WindowManager() {
    if (m_pid <= 0) return;
    endProcessGroup(m_pid);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    QFile::remove(m_log);
}

QString WindowManager::program() { return QStringLiteral("/usr/bin/openbox"); }

void WindowManager::start(std::chrono::milliseconds timeout) {
    if (!QFileInfo(m_program).isExecutable())
        throw std::runtime_error("no window manager at " + m_program.toStdString() + " (scripts/setup installs it)");
    const QString name = QFileInfo(m_program).fileName();
    m_log = tempRoot() + QLatin1Char('/') + name + QLatin1Char('-') + QUuid::createUuid().toString(QUuid::WithoutBraces) +
            QStringLiteral(".log");
    QStringList command{m_program};
    if (name == QLatin1String("openbox")) command.append(QStringLiteral("--sm-disable"));
    // GNOME on Xorg: mutter as the X display's manager and compositor.
    if (name == QLatin1String("mutter"))
        command.append({QStringLiteral("--x11"), QStringLiteral("--replace"), QStringLiteral("--sm-disable")});
    m_pid = startInOwnGroup(command, {QStringLiteral("DISPLAY=") + m_display}, m_log);

    // EWMH: the root names a check window that names itself once the manager has taken the screen. A manager
    // that ends first (it cannot start) is not waited for; it stays a zombie until the destructor reaps it.
    siginfo_t ended{};
    bool managed = false;
    {
        const DisplayConnection connection(m_display);
        Display* x = connection.get();
        const Window root = DefaultRootWindow(x);
        managed = connection.waitUntil(
                      [&] {
                          const Window check = windowProperty(x, root, "_NET_SUPPORTING_WM_CHECK");
                          if (check != 0 && windowProperty(x, check, "_NET_SUPPORTING_WM_CHECK") == check) return true;
                          return ::waitid(P_PID, static_cast<id_t>(m_pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                                 ended.si_pid == m_pid;
                      },
                      timeout, 50ms) &&
                  ended.si_pid != m_pid;
    }
    if (!managed) {
        QFile f(m_log);
        const QString text = f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll().right(2000)) : QString();
        if (ended.si_pid == m_pid) {
            const std::string how = ended.si_code == CLD_EXITED ? "status " + std::to_string(ended.si_status)
                                                                 : "signal " + std::to_string(ended.si_status);
            throw std::runtime_error("the window manager ended (" + how + ") before it took the display: " + text.toStdString());
        }
        throw std::runtime_error("the window manager did not take the display: " + text.toStdString());
    }
}

QString chosenDesktop() {
    const QString name = qEnvironmentVariable("WENDAR_TEST_WM");
    if (name == QLatin1String("mutter-wayland")) return QStringLiteral("mutter's Wayland session (the X display its Xwayland)");
    return name.isEmpty() || name == QLatin1String("none") ? QStringLiteral("the bare display")
                                                             : QStringLiteral("a display managed by ") + name;
}

std::unique_ptr<WindowManager> startChosenDesktop(const QString& display) {
    const QString name = qEnvironmentVariable("WENDAR_TEST_WM");
    const bool bare = name.isEmpty() || name == QLatin1String("none");
    // GNOME's Wayland session: the session's compositor manages the display already (scripts/test-session
    // starts it, with Xwayland as the display); the test only checks that it does.
    const bool compositor = name == QLatin1String("mutter-wayland");
    if (bare || compositor) {
        bool managed = false;
        {
            const DisplayConnection connection(display);
            managed = managedDisplay(connection.get());
            connection.check();
        }
        if (bare && managed) throw std::runtime_error("a window manager runs on the display that was chosen bare");
        if (compositor && (!managed || qEnvironmentVariable("WAYLAND_DISPLAY").isEmpty()))
            throw std::runtime_error("no Wayland compositor manages the display (WENDAR_TEST_WM=mutter-wayland needs "
                                     "scripts/test-session to start it)");
        return compositor ? std::make_unique<WindowManager>(display, QString()) : nullptr;
    }
    if (name.contains(QLatin1Char('/'))) throw std::runtime_error("WENDAR_TEST_WM names a program in /usr/bin, not a path");
    auto manager = std::make_unique<WindowManager>(display, QStringLiteral("/usr/bin/") + name);
    manager->start();
    return manager;
}

int refusedOpenings(const QString& display, int times, std::chrono::milliseconds limit) {
    struct Count {
        std::atomic<int> refused{0};
        std::atomic<bool> done{false};
    };
    // On a thread of their own, left behind if an opening never returns.
    auto count = std::make_shared<Count>();
    std::thread([count, name = display.toLocal8Bit(), times] {
        for (int i = 0; i < times; ++i) {
            try {
                const DisplayConnection connection(QString::fromLocal8Bit(name));
            } catch (const std::runtime_error&) {
                ++count->refused;
            }
        }
        count->done = true;
    }).detach();
    if (!pumpUntil([&] { return count->done.load(); }, limit, 20ms)) return -1;
    return count->refused;
}

// ---- FocusHolder ------------------------------------------------------------------------------------------

FocusHolder::FocusHolder(const QString& display)
    : m_connection(std::make_unique<DisplayConnection>(display)), m_display(m_connection->get()) {
    m_root = DefaultRootWindow(m_display);
    // Every window mapped on the root (a new top-level window, or the frame the manager puts around one).
    XSelectInput(m_display, m_root, SubstructureNotifyMask);
    m_window = XCreateSimpleWindow(m_display, m_root, 40, 40, 400, 300, 0, 0, 0xffffff);
    XStoreName(m_display, m_window, "wendar test: the window a person types into");
    const long pid = ::getpid();
    XChangeProperty(m_display, m_window, atom(m_display, "_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = True;
    XSetWMHints(m_display, m_window, &hints);
    XSelectInput(m_display, m_window, FocusChangeMask | StructureNotifyMask);
    XFlush(m_display);
    m_connection->check();
}

FocusHolder::~FocusHolder() { XDestroyWindow(m_display, m_window); }

unsigned long FocusHolder::activeWindow() const { return windowProperty(m_display, m_root, "_NET_ACTIVE_WINDOW"); }

bool FocusHolder::managed() const { return managedDisplay(m_display); }

unsigned long FocusHolder::topLevelOf(unsigned long window) const { return wendar::test::topLevelOf(m_display, window); }

unsigned long FocusHolder::topMost() const { return topMostOf(m_display); }

QString FocusHolder::describe(unsigned long window) const {
    if (window != 0 && topLevelOf(window) == topLevelOf(m_window)) return QStringLiteral("the test's window");
    return inWords(m_display, window);
}

bool FocusHolder::waitForActiveWindowOf(qint64 pid, std::chrono::milliseconds limit) {
    return m_connection->waitUntil(
        [&] {
            const Window active = activeWindow();
            return active != 0 && pidOf(m_display, active) == pid;
        },
        limit, 50ms);
}

bool FocusHolder::takeFocus(std::chrono::milliseconds limit) {
    XMapRaised(m_display, m_window);
    XFlush(m_display);
    const bool shown = m_connection->waitUntil(
        [&] {
            XWindowAttributes attributes{};
            return XGetWindowAttributes(m_display, m_window, &attributes) && attributes.map_state == IsViewable;
        },
        limit, 20ms);
    if (!shown) return false;
    askForFocus(*m_connection, m_window);
    const bool focused = m_connection->waitUntil(
        [&] {
            Window focus = 0;
            int revert = 0;
            XGetInputFocus(m_display, &focus, &revert);
            return focus == m_window && (activeWindow() == m_window || !managed()) && topMost() == topLevelOf(m_window);
        },
        limit, 20ms);
    disturbances();  // what happened on the way is not counted
    return focused;
}

QStringList FocusHolder::disturbances() {
    QStringList out;
    XSync(m_display, False);
    while (!m_connection->lost() && XPending(m_display)) {
        XEvent event{};
        XNextEvent(m_display, &event);
        if (event.type == FocusOut && event.xfocus.window == m_window && event.xfocus.mode != NotifyGrab &&
            event.xfocus.mode != NotifyUngrab && event.xfocus.detail != NotifyInferior &&
            event.xfocus.detail != NotifyPointer)
            out.append(QStringLiteral("the keyboard focus left the test's window"));
        else if (event.type == MapNotify && event.xmap.event == m_root && !event.xmap.override_redirect &&
                 event.xmap.window != topLevelOf(m_window))
            out.append(QStringLiteral("a top-level window was mapped: ") + describe(event.xmap.window));
    }
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(m_display, &focus, &revert);
    if (focus != m_window) out.append(QStringLiteral("the input focus is on ") + describe(focus));
    const Window active = activeWindow();
    if (managed() && active != m_window) out.append(QStringLiteral("the active window is ") + describe(active));
    const Window top = topMost();
    if (top != topLevelOf(m_window)) out.append(describe(top) + QStringLiteral(" is above the test's window"));
    m_connection->check();
    return out;
}

// ---- ProgramWindows ---------------------------------------------------------------------------------------

ProgramWindows::ProgramWindows(const QString& display, qint64 pid)
    : m_connection(std::make_unique<DisplayConnection>(display)), m_display(m_connection->get()), m_pid(pid) {}

ProgramWindows::~ProgramWindows() = default;

std::vector<unsigned long> ProgramWindows::shownWindows() {
    std::vector<std::pair<long, unsigned long>> shown;
    for (Window window : programWindows(m_display)) {
        XWindowAttributes attributes{};
        Window owner = 0;
        if (static_cast<qint64>(firstValue(m_display, window, "_NET_WM_PID", XA_CARDINAL)) != m_pid ||
            !XGetWindowAttributes(m_display, window, &attributes) || attributes.map_state != IsViewable ||
            attributes.override_redirect || (XGetTransientForHint(m_display, window, &owner) && owner != 0) ||
            minimised(window))  // a compositing manager (mutter) keeps a minimised window mapped
            continue;
        shown.emplace_back(long(attributes.width) * long(attributes.height), window);
    }
    std::stable_sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<unsigned long> out;
    for (const auto& [area, window] : shown) out.push_back(window);
    m_connection->check();
    return out;
}

unsigned long ProgramWindows::waitForShownWindow(std::chrono::milliseconds limit) {
    unsigned long found = 0;
    m_connection->waitUntil(
        [&] {
            const auto shown = shownWindows();
            found = shown.empty() ? 0 : shown.front();
            return found != 0;
        },
        limit, 50ms);
    return found;
}

long ProgramWindows::area(unsigned long window) {
    XWindowAttributes attributes{};
    const bool known = XGetWindowAttributes(m_display, window, &attributes);
    m_connection->check();
    return known ? long(attributes.width) * long(attributes.height) : 0;
}

bool ProgramWindows::minimised(unsigned long window) {
    const bool iconic = firstValue(m_display, window, "WM_STATE", atom(m_display, "WM_STATE")) == IconicState;
    m_connection->check();
    return iconic;
}

bool ProgramWindows::minimise(unsigned long window, std::chrono::milliseconds limit) {
    XIconifyWindow(m_display, window, DefaultScreen(m_display));
    XFlush(m_display);
    return m_connection->waitUntil([&] { return minimised(window); }, limit, 50ms);
}

QStringList ProgramWindows::notInFront(unsigned long window) {
    QStringList out;
    XSync(m_display, False);
    const bool managed = managedDisplay(m_display);
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(m_display, window, &attributes) || attributes.map_state != IsViewable)
        out.append(QStringLiteral("the window is not shown"));
    if (managed && firstValue(m_display, window, "WM_STATE", atom(m_display, "WM_STATE")) != NormalState)
        out.append(QStringLiteral("the manager does not mark the window as shown (WM_STATE)"));
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(m_display, &focus, &revert);
    if (focus == None || focus == PointerRoot || processAbove(m_display, focus) != m_pid)
        out.append(QStringLiteral("the input focus is on ") + inWords(m_display, focus == PointerRoot ? 0 : focus));
    if (managed) {
        const Window active = windowProperty(m_display, DefaultRootWindow(m_display), "_NET_ACTIVE_WINDOW");
        if (active != window) out.append(QStringLiteral("the active window is ") + inWords(m_display, active));
    }
    const Window top = topMostOf(m_display);
    if (top != topLevelOf(m_display, window)) out.append(inWords(m_display, top) + QStringLiteral(" is above the window"));
    m_connection->check();
    return out;
}

}  // namespace wendar::test

namespace wendar::test {

// ---- DialogWatch ------------------------------------------------------------------------------------------

namespace {

// Whether the input focus is in `window` or a window inside it.
bool focusIn(Display* x, Window window) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(x, &focus, &revert);
    for (int depth = 0; depth < 64 && focus != 0 && focus != PointerRoot; ++depth) {
        if (focus == window) return true;
        focus = parentOf(x, focus);
    }
    return false;
}

}  // namespace

bool waitForFocusIn(const QString& display, unsigned long window, std::chrono::milliseconds limit) {
    const DisplayConnection connection(display);
    return connection.waitUntil([&] { return focusIn(connection.get(), window); }, limit, 20ms);
}

bool shownOnDisplay(const QString& display, unsigned long window) {
    Display* x = XOpenDisplay(display.toLocal8Bit().constData());
    if (!x) return false;
    XSetErrorHandler(ignoreErrors);
    XWindowAttributes attributes{};
    const bool shown = XGetWindowAttributes(x, window, &attributes) && attributes.map_state == IsViewable;
    XCloseDisplay(x);
    return shown;
}

bool focusWindow(const QString& display, unsigned long window, std::chrono::milliseconds limit) {
    const DisplayConnection connection(display);
    XRaiseWindow(connection.get(), window);
    askForFocus(connection, window);
    return connection.waitUntil([&] { return focusIn(connection.get(), window); }, limit, 20ms);
}

HeldKey::HeldKey(const QString& display, unsigned long keysym) : m_connection(std::make_unique<DisplayConnection>(display)) {
    Display* x = m_connection->get();
    m_key = XKeysymToKeycode(x, keysym);
    if (m_key == 0) throw std::runtime_error("no key of the display gives the symbol " + std::to_string(keysym));
    XTestFakeKeyEvent(x, m_key, True, CurrentTime);
    XSync(x, False);
    m_connection->check();
}

HeldKey::~HeldKey() {
    if (m_connection->lost()) return;
    XTestFakeKeyEvent(m_connection->get(), m_key, False, CurrentTime);
    XSync(m_connection->get(), False);
}

bool HeldKey::down() const {
    char keys[32] = {};
    XQueryKeymap(m_connection->get(), keys);
    m_connection->check();
    return keys[m_key / 8] & (1 << (m_key % 8));
}

namespace {

constexpr char kTestSymbols[] = R"(partial alphanumeric_keys
xkb_symbols "noslash" {
    key <AB10> { [ period, question ] };
};
partial alphanumeric_keys
xkb_symbols "thirdlevel" {
    key <AB10> { type[Group1] = "FOUR_LEVEL", [ period, question, slash, division ] };
};
partial modifier_keys
xkb_symbols "hiddenshift" {
    key <LSGT> { type[Group1] = "ONE_LEVEL", symbols[Group1] = [ F13 ], actions[Group1] = [ SetMods(modifiers=Shift) ] };
};
)";

// Runs `program` with `arguments` (`input` on its standard input, its output into `output`); empty when it
// exited 0, else what went wrong.
QString runTool(const QString& program, const QStringList& arguments, const QByteArray& input = {}, QByteArray* output = nullptr) {
    QProcess p;
    p.start(program, arguments);
    if (!p.waitForStarted(10000)) return program + QStringLiteral(" did not start");
    p.write(input);
    p.waitForBytesWritten(10000);
    p.closeWriteChannel();
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished(5000);
        return program + QStringLiteral(" did not finish");
    }
    if (output) *output = p.readAllStandardOutput();
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(p.readAllStandardError());
    return {};
}

}  // namespace

KeymapSwap::KeymapSwap(const QString& display) : m_display(display), m_folder(std::make_unique<QTemporaryDir>()) {
    QFile symbols(m_folder->filePath(QStringLiteral("symbols/wendar")));
    if (!m_folder->isValid() || !QDir().mkpath(m_folder->filePath(QStringLiteral("symbols"))) || !symbols.open(QIODevice::WriteOnly) ||
        symbols.write(kTestSymbols) != qint64(sizeof kTestSymbols - 1))
        throw std::runtime_error("cannot write the test's keyboard symbols");
    symbols.close();
    m_saved = m_folder->filePath(QStringLiteral("saved.xkb"));
    const QString failed = runTool(QStringLiteral("xkbcomp"), {QStringLiteral("-xkb"), display, m_saved});
    if (!failed.isEmpty()) throw std::runtime_error("cannot read the display's keymap: " + failed.toStdString());
}

KeymapSwap::~KeymapSwap() {
    const QString failed = runTool(QStringLiteral("xkbcomp"), {QStringLiteral("-w"), QStringLiteral("0"), m_saved, m_display});
    if (!failed.isEmpty()) std::fprintf(stderr, "the display's keymap was not given back: %s\n", qPrintable(failed));
}

QString KeymapSwap::load(const QString& layout, const QString& symbols) {
    QStringList arguments{QStringLiteral("-display"), m_display, QStringLiteral("-I") + m_folder->path(), QStringLiteral("-layout"), layout};
    if (!symbols.isEmpty()) arguments << QStringLiteral("-symbols") << symbols;
    QByteArray keymap;
    QString failed = runTool(QStringLiteral("setxkbmap"), arguments << QStringLiteral("-print"), {}, &keymap);
    // Against Xwayland it warns on its standard output first.
    keymap = keymap.mid(std::max<qsizetype>(0, keymap.indexOf("xkb_keymap")));
    if (failed.isEmpty())
        failed = runTool(QStringLiteral("xkbcomp"),
                         {QStringLiteral("-w"), QStringLiteral("0"), QStringLiteral("-I") + m_folder->path(), QStringLiteral("-"), m_display}, keymap);
    return failed;
}

QStringList chosenLayouts() {
    return qEnvironmentVariable("WENDAR_TEST_XKB_LAYOUT").split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

QString keymapLacks(const QString& display, const QString& layout) {
    QByteArray keymap;
    const QString failed = runTool(QStringLiteral("xkbcomp"), {QStringLiteral("-xkb"), display, QStringLiteral("-")}, {}, &keymap);
    if (!failed.isEmpty()) return failed;
    // Its symbols named as "pc+de+inet(evdev)", "pc+us+de:2+inet(evdev)": each layout as the group it is.
    const qsizetype at = keymap.indexOf("xkb_symbols \"");
    const QString symbols = at < 0 ? QString() : QString::fromLatin1(keymap.mid(at + 13)).section(QLatin1Char('"'), 0, 0);
    const QStringList groups = layout.split(QLatin1Char(','));
    for (int i = 0; i < groups.size(); ++i) {
        const QString named = groups[i] + (i > 0 ? QStringLiteral(":%1").arg(i + 1) : QString());
        if (!(QLatin1Char('+') + symbols + QLatin1Char('+')).contains(QLatin1Char('+') + named + QLatin1Char('+')))
            return QStringLiteral("the display's keymap has the symbols \"%1\", not the layout %2").arg(symbols, layout);
    }
    return {};
}

QString chosenDialog() {
    return qEnvironmentVariable("WENDAR_TEST_DIALOG") == QLatin1String("portal") ? QStringLiteral("portal")
                                                                               : QStringLiteral("browser");
}

QString chosenPortalBackend() {
    const QString wm = qEnvironmentVariable("WENDAR_TEST_WM");
    return wm == QLatin1String("mutter") || wm == QLatin1String("mutter-wayland") ? QStringLiteral("xdg-desktop-portal-gnome")
                                                                                 : QStringLiteral("xdg-desktop-portal-gtk");
}

struct DialogWatch::State {
    mutable std::mutex mutex;
    std::vector<Shown> seen;
    std::atomic<bool> stop{false};
    std::atomic<bool> lost{false};
};

DialogWatch::DialogWatch(const QString& display) : m_state(std::make_shared<State>()) {
    // Opened here, so that a display that cannot be opened throws; used and closed by the thread alone.
    auto connection = std::make_unique<DisplayConnection>(display);
    // A dialog stays up for half a second at least while the installer fills it in: a look every 10 ms
    // sees each one.
    m_thread = std::thread([state = m_state, connection = std::move(connection)]() mutable {
        Display* x = connection->get();
        while (!state->stop && !connection->lost()) {
            for (Window w : programWindows(x)) {
                XWindowAttributes attributes{};
                if (!XGetWindowAttributes(x, w, &attributes) || attributes.map_state != IsViewable) continue;
                Window owner = 0;
                const bool transient = XGetTransientForHint(x, w, &owner) && owner != 0;
                const bool dialog = transient || firstValue(x, w, "_NET_WM_WINDOW_TYPE", XA_ATOM) ==
                                                     atom(x, "_NET_WM_WINDOW_TYPE_DIALOG");
                if (!dialog) continue;
                // Looked at again as long as it shows: a toolkit may name the window it is transient for only
                // after mapping it (the root window first, say).
                Shown shown;
                shown.shownAt = shown.lastShownAt = std::chrono::steady_clock::now();
                shown.window = w;
                shown.title = nameOf(x, w);
                shown.drawer = static_cast<long>(firstValue(x, w, "_NET_WM_PID", XA_CARDINAL));
                shown.ownerWindow = transient ? owner : 0;
                shown.owner = transient ? processAbove(x, owner) : 0;
                const std::lock_guard<std::mutex> lock(state->mutex);
                // The X server hands a window's number out again once its program has gone (a browser that
                // was closed and opened again): a window of another process under a known number is new. One
                // that has lost its process's mark on its way out is the last one seen under that number.
                auto known = std::find_if(state->seen.rbegin(), state->seen.rend(), [&](const Shown& s) {
                    return s.window == w && (shown.drawer == 0 || s.drawer == shown.drawer);
                });
                if (known == state->seen.rend()) {
                    shown.drawerProgram = shown.drawer > 0
                                              ? QFileInfo(QStringLiteral("/proc/%1/exe").arg(shown.drawer)).symLinkTarget()
                                              : QString();
                    state->seen.push_back(shown);
                } else {
                    known->lastShownAt = shown.shownAt;
                    // A window on its way out may have lost its properties already.
                    if (!shown.title.isEmpty()) known->title = shown.title;
                    if (shown.ownerWindow != 0 && shown.owner != 0) {
                        known->ownerWindow = shown.ownerWindow;
                        known->owner = shown.owner;
                    }
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        state->lost = connection->lost();
        connection.reset();
    });
}

DialogWatch::~DialogWatch() {
    m_state->stop = true;
    m_thread.join();
}

bool DialogWatch::lost() const { return m_state->lost; }

std::vector<DialogWatch::Shown> DialogWatch::seen() const {
    const std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->seen;
}

QStringList DialogWatch::wrongKind() const {
    // The folder dialogs: the title the extension page gives them (the tests pin the locale).
    std::vector<Shown> dialogs;
    for (const Shown& shown : seen())
        if (shown.title == QLatin1String(kFolderDialogTitle)) dialogs.push_back(shown);
    const bool portal = chosenDialog() == QLatin1String("portal");
    QStringList problems;
    if (dialogs.empty()) problems.append(QStringLiteral("no folder dialog was shown"));
    for (const Shown& d : dialogs) {
        const QString what = hex(d.window) + QStringLiteral(" \"") + d.title + QStringLiteral("\" drawn by process ") +
                             QString::number(d.drawer) + QStringLiteral(" (") + d.drawerProgram + QStringLiteral(") for the window ") +
                             hex(d.ownerWindow) + QStringLiteral(" of process ") + QString::number(d.owner);
        const bool byPortal = QFileInfo(d.drawerProgram).fileName() == chosenPortalBackend();
        if (portal && !(byPortal && d.owner > 0 && d.owner != d.drawer))
            problems.append(what + QStringLiteral(": not the file chooser of the desktop portal's backend ") + chosenPortalBackend() +
                            QStringLiteral(" shown for the browser"));
        if (!portal && !(!byPortal && d.drawer > 0 && d.owner == d.drawer))
            problems.append(what + QStringLiteral(": not a dialog the browser drew for its own window"));
    }
    return problems;
}

}  // namespace wendar::test
