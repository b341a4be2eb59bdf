#pragma once

// The test display as a person's desktop, seen through Xlib: a window manager that manages focus and
// stacking on it, and a top-level window of the test's own that holds the input focus, as the window a
// person is typing into. The holder tells afterwards whether anything took the keyboard from it, raised a
// window above it or showed a new top-level window.

#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <sys/types.h>

struct _XDisplay;

namespace wendar::test {

// A window manager (openbox unless another program is named; scripts/setup installs openbox and icewm) on
// `display` for as long as the object lives: its own process group with a parent-death signal, its output
// in a log file.
class WindowManager {
public:
    explicit WindowManager(QString display, QString executable = program());
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    // Starts it and waits until it manages the screen (the root window names its check window, which
    // names itself). Throws std::runtime_error, with its log, when it is missing or does not come up.
    void start(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    static QString program();  // /usr/bin/openbox

private:
    QString m_display;
    QString m_program;
    QString m_log;
    pid_t m_pid = -1;
};

// The desktop that the test command chose for the install tests: WENDAR_TEST_WM names a window manager's
// program in /usr/bin ("openbox", "icewm"), started on `display` here; unset, empty or "none" is the bare
// display, checked to have no manager. Returns the manager (null on the bare display) and throws
// std::runtime_error when the display cannot be made as chosen, so that no run passes on another desktop
// than the one it names.
std::unique_ptr<WindowManager> startChosenDesktop(const QString& display);
// The chosen desktop in words, for the tests' output.
QString chosenDesktop();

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
    // an active window or a top-most window other than the holder's.
    QStringList disturbances();

private:
    unsigned long activeWindow() const;
    bool managed() const;
    unsigned long topLevelOf(unsigned long window) const;
    unsigned long topMost() const;
    QString describe(unsigned long window) const;

    _XDisplay* m_display = nullptr;
    unsigned long m_root = 0;
    unsigned long m_window = 0;
};

}  // namespace wendar::test
