// close-window <pid> [display]: closes the top-level windows of process <pid> on an X display the way a
// window manager's close button does (the WM_DELETE_WINDOW message of the window's own protocol), so that
// the program goes through its own quit path. On a bare display they are the root window's children; under
// a window manager they sit inside its frames. Exit status 0 when a window was asked to close, 1 when the
// process shows none, 2 on a usage or display error.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

int ignoreXError(Display*, XErrorEvent*) { return 0; }

long windowPid(Display* display, Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(display, w, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                           &format, &items, &after, &data) == Success &&
        data && type == XA_CARDINAL && format == 32 && items == 1)
        pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return pid;
}

bool viewable(Display* display, Window w) {
    XWindowAttributes attributes;
    return XGetWindowAttributes(display, w, &attributes) && attributes.map_state == IsViewable;
}

// Sends WM_DELETE_WINDOW to each viewable window of process `pid` at or below `w` that is not inside
// another such window (`depth` levels down at most: a manager's frame holds the program's window within
// a level or two); returns how many were asked.
int closeWindows(Display* display, Window w, long pid, int depth) {
    if (windowPid(display, w) == pid && viewable(display, w)) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = w;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, w, False, NoEventMask, &event);
        return 1;
    }
    if (depth == 0) return 0;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    int closed = 0;
    if (XQueryTree(display, w, &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count; ++i) closed += closeWindows(display, children[i], pid, depth - 1);
        if (children) XFree(children);
    }
    return closed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || std::atol(argv[1]) <= 0) {
        std::fputs("usage: close-window <pid> [display]\n", stderr);
        return 2;
    }
    const long pid = std::atol(argv[1]);
    XSetErrorHandler(&ignoreXError);
    Display* display = XOpenDisplay(argc == 3 ? argv[2] : nullptr);
    if (!display) {
        std::fputs("close-window: cannot open the display\n", stderr);
        return 2;
    }
    const int closed = closeWindows(display, DefaultRootWindow(display), pid, 4);
    XFlush(display);
    XCloseDisplay(display);
    return closed > 0 ? 0 : 1;
}
