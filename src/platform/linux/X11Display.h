#pragma once

#include <QByteArray>
#include <QString>

#include <map>
#include <optional>
#include <string>
#include <vector>

struct xcb_connection_t;
struct xcb_extension_t;

namespace wendar::platform {

// One connection to an X display, as the folder-dialog layer looks at it: the programs' top-level windows,
// the dialogs shown for them, the input focus, and a request to bring a window forward.
//
// The programs' own top-level windows are found and brought forward as a client of the window manager
// does it, when one manages the display: a reparenting manager puts a frame of its own between the root
// and each window, and undoes an input focus set past it. On a bare display they are the root's children
// and the focus is set by hand.
class X11Display {
public:
    using Window = unsigned long;

    // `name`: the display; empty: $DISPLAY. get() is null when there is no such display, or it refuses us.
    explicit X11Display(const QString& name);
    ~X11Display();
    X11Display(const X11Display&) = delete;
    X11Display& operator=(const X11Display&) = delete;
    xcb_connection_t* get() const { return m_connection; }

    std::optional<qint64> windowPid(Window w) const;
    // The window `w` is transient for (a dialog's owner window); 0 when none.
    Window transientFor(Window w) const;
    // The window's title: its UTF-8 name, else its ICCCM name.
    QString title(Window w) const;
    // The window's role as its toolkit names it (ICCCM's WM_WINDOW_ROLE); GTK 3 names its file chooser
    // dialog "GtkFileChooserDialog".
    QString role(Window w) const;
    bool isDialog(Window w) const;
    bool viewable(Window w) const;
    // Whether the manager keeps `w` minimised: ICCCM's iconic state, or EWMH's hidden state.
    bool iconic(Window w) const;
    long area(Window w) const;
    // Whether a window manager that activates windows on request manages the display: the root names a
    // check window that names itself (a manager that has gone leaves no such pair), and the manager lists
    // "_NET_ACTIVE_WINDOW" among the hints it supports.
    bool managed() const;
    // The programs' top-level windows: the manager's client list, or on a bare display the root's children.
    std::vector<Window> topLevels() const;

    // The program window that holds `w` and its process: the nearest window from `w` up that names its
    // process (a manager's frame around it does not).
    struct Client {
        Window window = 0;
        qint64 pid = 0;
    };
    std::optional<Client> clientOf(Window w) const;
    std::optional<qint64> processOf(Window w) const;
    // The program window that holds the input focus.
    std::optional<Client> focusedClient() const;
    std::optional<qint64> focusedProcess() const;
    // Whether `w` is a dialog that the desktop shows for a window of process `pid`: transient for one of
    // its windows, as a desktop's file chooser that draws a program's dialog on its behalf makes it.
    bool dialogFor(Window w, qint64 pid) const;
    // The process of the client that made `w`, as the display's server knows it (X-Resource), not as the
    // window names it; none when the server cannot tell.
    std::optional<qint64> clientPid(Window w) const;
    // The shown dialog windows of process `drawer` titled `name` (not empty) that stand for a dialog of
    // process `pid`: each names `drawer` as its process, and the server knows it as a window of `drawer`'s.
    std::vector<Window> dialogsDrawnFor(qint64 pid, qint64 drawer, const QString& name) const;
    Window activeWindow() const;
    // Asks for `w` in front with the keyboard: the manager through "_NET_ACTIVE_WINDOW", as a request on a
    // person's behalf with the server's current time; without one, raised and focused here.
    void activate(Window w) const;
    // Whether `w` is in front with the keyboard: the manager's active window (when one manages the
    // display), and the input focus in a window of the same process.
    bool holdsFront(Window w) const;
    // Types `keysym` into `w` as the keyboard would, with the key of the keyboard's layout that gives it
    // (at any level, in any group): under a grab of the server, and only when the input focus is in `w`, so
    // that no other window gets it. The press carries the modifiers of that key's level and no other,
    // whatever a person holds: held modifier keys are let up for it and pressed again after, the locked and
    // latched modifiers and the group are set for it and put back.
    enum class Typed {
        Yes,
        NotNow,     // the focus is elsewhere, or the keyboard could not be brought to the key's level
        NoSuchKey,  // no key of the layout gives `keysym`; nothing was sent
    };
    Typed typeKeyInto(Window w, quint32 keysym) const;

private:
    // The X server's current time, as the stamp of a zero-length change to a property of a window of our
    // own (a timestamp of 0 lets a manager take the request for a stale one).
    quint32 serverTime() const;
    quint32 atom(const char* name) const;
    Window root() const { return m_root; }
    std::vector<Window> children(Window w, Window* parent = nullptr) const;
    QByteArray bytes(Window w, quint32 property, quint32 type) const;
    std::vector<quint32> cardinals(Window w, quint32 property, quint32 type, quint32 limit = 4096) const;
    // The reply to request `sequence` (null when the display answered with an error), waited for a bounded
    // time; throws when the connection is lost or the time runs out.
    void* reply(unsigned int sequence) const;
    // Whether the server has `extension`, asked with the same bound.
    bool hasExtension(xcb_extension_t* extension) const;
    // Waits until the display has sent something, or throws when it is lost or stays silent past `deadline`.
    void waitForInput(qint64 deadlineMs) const;

    xcb_connection_t* m_connection = nullptr;
    Window m_root = 0;
    mutable std::map<std::string, quint32> m_atoms;
};

}  // namespace wendar::platform
