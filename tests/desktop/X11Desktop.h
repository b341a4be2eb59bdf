#pragma once

// The test display as a person's desktop, seen through Xlib: a window manager that manages focus and
// stacking on it, and a top-level window of the test's own that holds the input focus, as the window a
// person is typing into. The holder tells afterwards whether anything took the keyboard from it, raised a
// window above it or showed a new top-level window.

#include <QString>
#include <QStringList>

#include <chrono>
#include <sys/types.h>

struct _XDisplay;

namespace wendar::test {

// A window manager (openbox, from scripts/setup) on `display` for as long as the object lives: its own
// process group with a parent-death signal, its output in a log file.
class WindowManager {
public:
    explicit WindowManager(QString display);
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    // Starts it and waits until it manages the screen (the root window names its check window, which
    // names itself). Throws std::runtime_error, with its log, when it is missing or does not come up.
    void start(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    static QString program();  // /usr/bin/openbox

private:
    QString m_display;
    QString m_log;
    pid_t m_pid = -1;
};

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
    // input focus and is the window manager's active window. What happened until then is forgotten.
    bool takeFocus(std::chrono::milliseconds limit);

    // What has disturbed the holder since the last call, in words; empty when nothing did: every time
    // the keyboard focus left it, every top-level window mapped, and, as things are now, an input focus,
    // an active window or a top-most window other than the holder's.
    QStringList disturbances();

private:
    unsigned long activeWindow() const;
    unsigned long topLevelOf(unsigned long window) const;
    unsigned long topMost() const;
    QString describe(unsigned long window) const;

    _XDisplay* m_display = nullptr;
    unsigned long m_root = 0;
    unsigned long m_window = 0;
};

}  // namespace wendar::test
