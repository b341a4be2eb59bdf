#pragma once

// The test display as a person's desktop, seen through Xlib: a window manager that manages focus and
// stacking on it, and a top-level window of the test's own that holds the input focus, as the window a
// person is typing into. The holder tells afterwards whether anything took the keyboard from it, raised a
// window above it or showed a new top-level window.

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>
#include <sys/types.h>
#include <thread>

struct _XDisplay;

namespace wendar::test {

// Thrown by the helpers below once their connection to the display is lost (the X server went away or
// closed it): the test fails naming it, goes on to its teardown, and no wait of a helper outlasts the loss.
// (Xlib's own way is to end the whole process at once.)
struct DisplayLost : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A connection of the helpers' own to an X display, which notes its loss instead of ending the process.
// Each connection is used by one thread only: once one is lost, Xlib keeps it locked to the thread that saw
// the loss, and a call from any other thread, its closing included, waits for ever.
class DisplayConnection {
public:
    // Throws std::runtime_error when the display cannot be opened.
    explicit DisplayConnection(const QString& name);
    ~DisplayConnection();
    DisplayConnection(const DisplayConnection&) = delete;
    DisplayConnection& operator=(const DisplayConnection&) = delete;

    _XDisplay* get() const { return m_display; }
    bool lost() const { return m_lost; }
    // Throws DisplayLost once the connection is lost.
    void check() const;
    // pumpUntil that throws DisplayLost as soon as the connection is lost, also when `done` notices it.
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit, std::chrono::milliseconds every) const;

private:
    QString m_name;
    _XDisplay* m_display = nullptr;
    std::atomic<bool> m_lost{false};
};

// A window manager (openbox unless another program is named; scripts/setup installs openbox, icewm and
// mutter) on `display` for as long as the object lives: its own process group with a parent-death signal, its output
// in a log file.
class WindowManager {
public:
    explicit WindowManager(QString display, QString executable = program());
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    // Starts it and waits until it manages the screen (the root window names its check window, which
    // names itself). Throws std::runtime_error, with its log, when it is missing, does not come up within
    // `timeout`, or ends before it does (at once, with its status).
    void start(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    static QString program();  // /usr/bin/openbox

private:
    QString m_display;
    QString m_program;
    QString m_log;
    pid_t m_pid = -1;
};

// The desktop that the test command chose for the install tests: WENDAR_TEST_WM names a window manager's
// program in /usr/bin ("openbox", "icewm", "mutter" as GNOME on Xorg has it), started on `display` here;
// unset, empty or "none" is the bare display, checked to have no manager; "mutter-wayland" is GNOME's
// Wayland session that scripts/test-session started, its Xwayland the display, checked to be managed (the
// object returned then owns no process). Returns the manager (null on the bare display) and throws
// std::runtime_error when the display cannot be made as chosen, so that no run passes on another desktop
// than the one it names.
std::unique_ptr<WindowManager> startChosenDesktop(const QString& display);
// The chosen desktop in words, for the tests' output.
QString chosenDesktop();

// Opens a connection to `display` and closes it again, `times` times one right after another, as the
// tests' own connections come and go; returns how many of the openings were refused, or -1 when they did
// not all end within `limit` (an opening can wait for an answer that never comes).
int refusedOpenings(const QString& display, int times, std::chrono::milliseconds limit);

class FocusHolder {
public:
    // Opens its own connection to `display` and watches the root window's children from now on. Throws
    // std::runtime_error when the display cannot be opened.
    explicit FocusHolder(const QString& display);
    ~FocusHolder();
    FocusHolder(const FocusHolder&) = delete;
    FocusHolder& operator=(const FocusHolder&) = delete;

    // Waits until the active window belongs to process `pid` (a browser's first window has then been
    // shown and has taken the focus it takes at its start).
    bool waitForActiveWindowOf(qint64 pid, std::chrono::milliseconds limit);
    // Shows the holder's window and gives it the focus as a person's click would; true once it holds the
    // input focus and is the window manager's active window (on a bare display: holds the input focus and
    // is the top-most window). What happened until then is forgotten. The window names this process as
    // its program's.
    bool takeFocus(std::chrono::milliseconds limit);

    // What has disturbed the holder since the last call, in words; empty when nothing did: every time
    // the keyboard focus left it, every top-level window mapped, and, as things are now, an input focus,
    // an active window (under a manager) or a top-most window other than the holder's.
    QStringList disturbances();

private:
    unsigned long activeWindow() const;
    bool managed() const;
    unsigned long topLevelOf(unsigned long window) const;
    unsigned long topMost() const;
    QString describe(unsigned long window) const;

    std::unique_ptr<DisplayConnection> m_connection;
    _XDisplay* m_display = nullptr;
    unsigned long m_root = 0;
    unsigned long m_window = 0;
};

// A program's top-level windows on the display, seen through a connection of the test's own: found, minimised
// as a person would, and checked to be in front. Windows are the programs' own (a client window inside a
// manager's frame), as "_NET_CLIENT_LIST" names them, or the root's children on a bare display.
class ProgramWindows {
public:
    // Throws std::runtime_error when the display cannot be opened.
    ProgramWindows(const QString& display, qint64 pid);
    ~ProgramWindows();
    ProgramWindows(const ProgramWindows&) = delete;
    ProgramWindows& operator=(const ProgramWindows&) = delete;

    // The program's shown top-level windows that are no dialogs, the largest first.
    std::vector<unsigned long> shownWindows();
    // Waits until the program shows a top-level window that is no dialog; its largest, or 0 when none
    // shows within `limit`.
    unsigned long waitForShownWindow(std::chrono::milliseconds limit);
    // Width times height; 0 when the window has gone.
    long area(unsigned long window);
    // Asks the window manager to minimise `window` (ICCCM's change to the iconic state) and waits until the
    // manager marks it iconic. False when it does not within `limit` (on a bare display it never does).
    bool minimise(unsigned long window, std::chrono::milliseconds limit);
    // Whether the manager marks `window` as minimised (WM_STATE iconic).
    bool minimised(unsigned long window);
    // What keeps `window` from being in front with the keyboard, in words; empty when it is: shown (not
    // minimised), the input focus in a window of the program, under a manager its active window, and above
    // every other program's window.
    QStringList notInFront(unsigned long window);

private:
    std::unique_ptr<DisplayConnection> m_connection;
    _XDisplay* m_display = nullptr;
    qint64 m_pid = 0;
};

// Gives `window` (a program's top-level window) the keyboard as a person's click into it would: the
// manager asked to activate it, the input focus set on it. True once the input focus is in it.
bool focusWindow(const QString& display, unsigned long window, std::chrono::milliseconds limit);
// Waits until the input focus is in `window`, asking nothing; false when it is not within `limit`.
bool waitForFocusIn(const QString& display, unsigned long window, std::chrono::milliseconds limit);
// Whether `window` is shown on `display` (mapped, and its parents too).
bool shownOnDisplay(const QString& display, unsigned long window);

// A key held down as a person holds it, from a connection of its own (through the display's test
// extension), while the object lives.
class HeldKey {
public:
    // Throws std::runtime_error when the display cannot be opened or no key gives `keysym`, DisplayLost when
    // the display goes away meanwhile.
    HeldKey(const QString& display, unsigned long keysym);
    ~HeldKey();  // lets it go
    HeldKey(const HeldKey&) = delete;
    HeldKey& operator=(const HeldKey&) = delete;
    // Whether the display has the key down now; throws DisplayLost once the display went away.
    bool down() const;

private:
    std::unique_ptr<DisplayConnection> m_connection;
    unsigned m_key = 0;
};

// The display's keymap, saved when the object is made and given back when it ends; meanwhile the test
// gives the display others.
class KeymapSwap {
public:
    // Throws std::runtime_error when the keymap cannot be read.
    explicit KeymapSwap(const QString& display);
    ~KeymapSwap();
    KeymapSwap(const KeymapSwap&) = delete;
    KeymapSwap& operator=(const KeymapSwap&) = delete;
    // Gives the display the keymap of setxkbmap's `layout` ("de", "us,de"), with the symbols `symbols` in
    // place of the layout's own when not empty. They may name the test's own: "wendar(noslash)", the US
    // layout's "/" key giving "." and "?" (no "/" left on a US keyboard), and "wendar(thirdlevel)", that key
    // giving "/" only at its third level (AltGr), and "wendar(hiddenshift)", a key F13 that sets Shift while
    // held without being a modifier key of the keyboard's (no key lets it go as a modifier). Empty when
    // done, else what failed.
    QString load(const QString& layout, const QString& symbols = {});

private:
    QString m_display;
    std::unique_ptr<QTemporaryDir> m_folder;
    QString m_saved;
};

// The keyboard layouts the test command chose (WENDAR_TEST_XKB_LAYOUT, separated by blanks: setxkbmap's
// names, "de", "us,de"); the test session gave the display the first. Empty: the display's own.
QStringList chosenLayouts();
// What keeps the display's keymap from being that of setxkbmap's `layout`, in words; empty when it is.
QString keymapLacks(const QString& display, const QString& layout);

// Which kind of folder dialog the test session was made to show: "portal" when its session bus hands
// its display to the desktop portal (WENDAR_TEST_DIALOG=portal, as a GNOME or Xfce session does), and the
// portal's file chooser draws the browser's dialog on its behalf; else "browser", the browser's own.
QString chosenDialog();
// The program of the portal's backend that draws the dialogs of the "portal" kind: GNOME's own
// (xdg-desktop-portal-gnome, GTK 4's chooser) on the GNOME desktops (WENDAR_TEST_WM mutter or
// mutter-wayland), else the GTK backend (xdg-desktop-portal-gtk, GTK 3's chooser) that an Xfce-style desktop
// falls back on.
QString chosenPortalBackend();

// The folder dialogs shown on a display while the object lives, seen from a thread and a connection of its
// own: which process drew each dialog window, and the process of the window it was shown for.
class DialogWatch {
public:
    struct Shown {
        unsigned long window = 0;
        QString title;
        long drawer = 0;       // "_NET_WM_PID" of the dialog window
        QString drawerProgram; // that process's executable
        unsigned long ownerWindow = 0;  // the window the dialog is transient for; 0 when none
        long owner = 0;                 // that window's process; 0 when none names one
        std::chrono::steady_clock::time_point shownAt;     // when this watch first saw it shown
        std::chrono::steady_clock::time_point lastShownAt; // when it last saw it shown
    };
    // Throws std::runtime_error when the display cannot be opened.
    explicit DialogWatch(const QString& display);
    ~DialogWatch();
    DialogWatch(const DialogWatch&) = delete;
    DialogWatch& operator=(const DialogWatch&) = delete;

    static constexpr const char* kFolderDialogTitle = "Select the extension directory.";

    // Each dialog window seen so far (a window number and its process), once, as it was last seen shown.
    std::vector<Shown> seen() const;
    // What keeps the folder dialogs seen (those titled kFolderDialogTitle) from being of the kind
    // chosenDialog() names, in words; empty when at least one was seen and every one was: the portal's file chooser shown for another process's window, or a
    // dialog the browser drew for its own window.
    QStringList wrongKind() const;
    // Whether its connection to the display was lost; it then sees nothing more, and what it saw stays.
    bool lost() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

}  // namespace wendar::test
