#include "X11Desktop.h"

#include "support/ChromiumProcess.h"
#include "support/TaskRunner.h"
#include "support/TempHome.h"

#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace wendar::test {

using namespace std::chrono_literals;

namespace {

// Windows come and go while they are looked at (a closed tab's window, a frame the manager destroys): a
// request about a window that has just gone is no failure of the test.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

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
    m_pid = startInOwnGroup(command, {QStringLiteral("DISPLAY=") + m_display}, m_log);

    Display* x = XOpenDisplay(m_display.toLocal8Bit().constData());
    if (!x) throw std::runtime_error("cannot open the display " + m_display.toStdString());
    XSetErrorHandler(ignoreErrors);
    const Window root = DefaultRootWindow(x);
    // EWMH: the root names a check window that names itself once the manager has taken the screen.
    const bool managed = pumpUntil(
        [&] {
            const Window check = windowProperty(x, root, "_NET_SUPPORTING_WM_CHECK");
            return check != 0 && windowProperty(x, check, "_NET_SUPPORTING_WM_CHECK") == check;
        },
        timeout, 50ms);
    XCloseDisplay(x);
    if (!managed) {
        QFile f(m_log);
        const QString text = f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll().right(2000)) : QString();
        throw std::runtime_error("the window manager did not take the display: " + text.toStdString());
    }
}

QString chosenDesktop() {
    const QString name = qEnvironmentVariable("WENDAR_TEST_WM");
    return name.isEmpty() || name == QLatin1String("none") ? QStringLiteral("the bare display")
                                                             : QStringLiteral("a display managed by ") + name;
}

std::unique_ptr<WindowManager> startChosenDesktop(const QString& display) {
    const QString name = qEnvironmentVariable("WENDAR_TEST_WM");
    if (name.isEmpty() || name == QLatin1String("none")) {
        // A display that has just started may refuse its first client for a moment on a busy machine.
        Display* x = nullptr;
        pumpUntil([&] { return (x = XOpenDisplay(display.toLocal8Bit().constData())) != nullptr; }, 10s, 50ms);
        if (!x) throw std::runtime_error("cannot open the display " + display.toStdString());
        XSetErrorHandler(ignoreErrors);
        const bool managed = managedDisplay(x);
        XCloseDisplay(x);
        if (managed) throw std::runtime_error("a window manager runs on the display that was chosen bare");
        return nullptr;
    }
    if (name.contains(QLatin1Char('/'))) throw std::runtime_error("WENDAR_TEST_WM names a program in /usr/bin, not a path");
    auto manager = std::make_unique<WindowManager>(display, QStringLiteral("/usr/bin/") + name);
    manager->start();
    return manager;
}

// ---- FocusHolder ------------------------------------------------------------------------------------------

FocusHolder::FocusHolder(const QString& display) {
    m_display = XOpenDisplay(display.toLocal8Bit().constData());
    if (!m_display) throw std::runtime_error("cannot open the display " + display.toStdString());
    XSetErrorHandler(ignoreErrors);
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
}

FocusHolder::~FocusHolder() {
    if (!m_display) return;
    XDestroyWindow(m_display, m_window);
    XCloseDisplay(m_display);
}

unsigned long FocusHolder::activeWindow() const { return windowProperty(m_display, m_root, "_NET_ACTIVE_WINDOW"); }

bool FocusHolder::managed() const { return managedDisplay(m_display); }

unsigned long FocusHolder::topLevelOf(unsigned long window) const {
    Window current = window;
    while (current != 0 && current != m_root) {
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(m_display, current, &root, &parent, &children, &n)) return 0;
        if (children) XFree(children);
        if (parent == m_root) return current;
        current = parent;
    }
    return current;
}

unsigned long FocusHolder::topMost() const {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(m_display, m_root, &root, &parent, &children, &n)) return 0;
    Window top = 0;
    // The manager's own windows (icewm's task bar) stay above every program's.
    const Window check = windowProperty(m_display, m_root, "_NET_SUPPORTING_WM_CHECK");
    const long manager = check != 0 ? static_cast<long>(firstValue(m_display, check, "_NET_WM_PID", XA_CARDINAL)) : 0;
    // Bottom to top: the last shown window that the manager stacks (menus and pop-ups stack themselves),
    // or a frame that holds a program's window (icewm makes its frames stack themselves too).
    for (unsigned int i = n; i-- > 0 && top == 0;) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(m_display, children[i], &attributes) && attributes.map_state == IsViewable &&
            (!attributes.override_redirect || holdsClient(m_display, children[i])) &&
            (manager == 0 || pidOf(m_display, children[i]) != manager))
            top = children[i];
    }
    if (children) XFree(children);
    return top;
}

QString FocusHolder::describe(unsigned long window) const {
    if (window == 0) return QStringLiteral("no window");
    if (topLevelOf(window) == topLevelOf(m_window)) return QStringLiteral("the test's window");
    return hex(window) + QStringLiteral(" \"") + nameOf(m_display, window) + QStringLiteral("\" of process ") +
           QString::number(pidOf(m_display, topLevelOf(window)));
}

bool FocusHolder::waitForActiveWindowOf(qint64 pid, std::chrono::milliseconds limit) {
    return pumpUntil(
        [&] {
            const Window active = activeWindow();
            return active != 0 && pidOf(m_display, active) == pid;
        },
        limit, 50ms);
}

bool FocusHolder::takeFocus(std::chrono::milliseconds limit) {
    XMapRaised(m_display, m_window);
    XFlush(m_display);
    const bool shown = pumpUntil(
        [&] {
            XWindowAttributes attributes{};
            return XGetWindowAttributes(m_display, m_window, &attributes) && attributes.map_state == IsViewable;
        },
        limit, 20ms);
    if (!shown) return false;
    // As a person's click would: ask the manager to activate it, and set the focus on it.
    XEvent request{};
    request.xclient.type = ClientMessage;
    request.xclient.window = m_window;
    request.xclient.message_type = atom(m_display, "_NET_ACTIVE_WINDOW");
    request.xclient.format = 32;
    request.xclient.data.l[0] = 2;  // source: a pager, acting for the user
    request.xclient.data.l[1] = CurrentTime;
    XSendEvent(m_display, m_root, False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
    XSetInputFocus(m_display, m_window, RevertToParent, CurrentTime);
    XFlush(m_display);
    const bool focused = pumpUntil(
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
    while (XPending(m_display)) {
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
    if (active != m_window) out.append(QStringLiteral("the active window is ") + describe(active));
    const Window top = topMost();
    if (top != topLevelOf(m_window)) out.append(describe(top) + QStringLiteral(" is above the test's window"));
    return out;
}

}  // namespace wendar::test
