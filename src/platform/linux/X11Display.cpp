#include "platform/linux/X11Display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace wendar::platform {

namespace {

// Xlib's default handler ends the process on a protocol error (a window that went away meanwhile).
int ignoreXError(Display*, XErrorEvent*) { return 0; }

}  // namespace

X11Display::X11Display(const QString& name) {
    XSetErrorHandler(&ignoreXError);
    const QByteArray n = name.toLocal8Bit();
    m_display = XOpenDisplay(n.isEmpty() ? nullptr : n.constData());
}

X11Display::~X11Display() {
    if (m_display) XCloseDisplay(m_display);
}

std::optional<qint64> X11Display::windowPid(Window w) const {
    const auto values = cardinals(w, "_NET_WM_PID", XA_CARDINAL, 1);
    if (values.empty()) return std::nullopt;
    return qint64(values.front());
}

Window X11Display::transientFor(Window w) const {
    Window owner = 0;
    return XGetTransientForHint(m_display, w, &owner) ? owner : 0;
}

QString X11Display::title(Window w) const {
    const Atom utf8 = XInternAtom(m_display, "UTF8_STRING", False);
    QByteArray name = bytes(w, "_NET_WM_NAME", utf8);
    if (name.isNull()) name = bytes(w, "WM_NAME", XA_STRING);
    return QString::fromUtf8(name);
}

bool X11Display::isDialog(Window w) const {
    if (transientFor(w) != 0) return true;
    const Atom dialog = XInternAtom(m_display, "_NET_WM_WINDOW_TYPE_DIALOG", False);
    for (unsigned long type : cardinals(w, "_NET_WM_WINDOW_TYPE", XA_ATOM))
        if (Atom(type) == dialog) return true;
    return false;
}

bool X11Display::viewable(Window w) const {
    XWindowAttributes attributes;
    return XGetWindowAttributes(m_display, w, &attributes) && attributes.map_state == IsViewable;
}

bool X11Display::iconic(Window w) const {
    const auto state = cardinals(w, "WM_STATE", XInternAtom(m_display, "WM_STATE", False), 1);
    if (!state.empty() && state.front() == IconicState) return true;
    const Atom hidden = XInternAtom(m_display, "_NET_WM_STATE_HIDDEN", False);
    for (unsigned long value : cardinals(w, "_NET_WM_STATE", XA_ATOM))
        if (Atom(value) == hidden) return true;
    return false;
}

long X11Display::area(Window w) const {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(m_display, w, &attributes)) return 0;
    return long(attributes.width) * long(attributes.height);
}

bool X11Display::managed() const {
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

std::vector<Window> X11Display::topLevels() const {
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

std::optional<X11Display::Client> X11Display::clientOf(Window w) const {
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

std::optional<qint64> X11Display::processOf(Window w) const {
    const auto client = clientOf(w);
    return client ? std::optional<qint64>(client->pid) : std::nullopt;
}

std::optional<X11Display::Client> X11Display::focusedClient() const {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(m_display, &focus, &revert);
    if (focus == None || focus == PointerRoot) return std::nullopt;
    return clientOf(focus);
}

std::optional<qint64> X11Display::focusedProcess() const {
    const auto client = focusedClient();
    return client ? std::optional<qint64>(client->pid) : std::nullopt;
}

bool X11Display::dialogFor(Window w, qint64 pid) const {
    const Window owner = transientFor(w);
    return owner != 0 && owner != w && processOf(owner) == std::optional<qint64>(pid);
}

Window X11Display::dialogDrawnFor(qint64 pid, qint64 drawer, const QString& name) const {
    Window found = 0;
    for (Window w : topLevels()) {
        if (windowPid(w) != std::optional<qint64>(drawer) || !viewable(w) || !dialogFor(w, pid) || title(w) != name)
            continue;
        if (found != 0) return 0;
        found = w;
    }
    return found;
}

Window X11Display::activeWindow() const {
    const auto active = cardinals(DefaultRootWindow(m_display), "_NET_ACTIVE_WINDOW", XA_WINDOW, 1);
    return active.empty() ? 0 : Window(active.front());
}

void X11Display::activate(Window w) const {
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

bool X11Display::holdsFront(Window w) const {
    const auto pid = windowPid(w);
    if (!pid || focusedProcess() != pid) return false;
    return !managed() || activeWindow() == w;
}

Time X11Display::serverTime() const {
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

QByteArray X11Display::bytes(Window w, const char* property, Atom type) const {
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

std::vector<unsigned long> X11Display::cardinals(Window w, const char* property, Atom type, long limit) const {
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

}  // namespace wendar::platform
