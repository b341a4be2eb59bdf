#pragma once

// A real headless Chromium for tests: its own profile folder, a DevTools port chosen by the browser
// (--remote-debugging-port=0, read back from DevToolsActivePort), optional unpacked extensions. It runs in
// Chromium's sandbox, except as root, where Chromium starts only with "--no-sandbox".
//
// Process hygiene: the browser runs in its own process group with a parent-death signal, its output goes
// to a log file (never a pipe that can fill), and stop() ends the whole group before the profile is
// removed. The parent-death signal follows the thread that started the browser; a browser started from a
// server's worker thread ends when that thread ends (at the latest when the server stops).
//
// A kept profile (profileDir given) starts clean every time: stop() closes the browser the way it closes
// itself (DevTools "Browser.close"), so that it records a clean exit, and start() marks an exit that was
// not clean (a browser killed) as clean. Otherwise each later start opens on the "Restore pages?" bar, which
// the browser keeps showing at every start until a person answers it.
// Starting is blocking and uses no Qt event loop, so it works from any thread.

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <sys/types.h>

namespace wendar::test {

struct ChromiumOptions {
    QString profileDir;        // empty: a fresh folder under tempRoot(), removed by stop()
    QStringList extensions;    // folders for --load-extension
    QStringList extraArgs;     // more switches
    QString startUrl = QStringLiteral("about:blank");
    bool developerMode = false;  // writes the profile preference that switches developer mode on
    bool headless = true;        // false: a real window on the display named in `environment` (DISPLAY=...)
    QString executable;          // empty: executable()
    QStringList environment;     // NAME=value entries added to the browser's environment
};

// Options for a browser that shows real windows on an X display (by default the test session's virtual
// one), visible to the accessibility bus (language pinned, so the toolkit's dialog texts are the
// untranslated ones). Empty display when the session has none (WENDAR_TEST_DISPLAY unset).
QString testDisplay();
ChromiumOptions desktopBrowserOptions(const QString& display = testDisplay());

class ChromiumProcess {
public:
    explicit ChromiumProcess(ChromiumOptions options = {});
    ~ChromiumProcess();
    ChromiumProcess(const ChromiumProcess&) = delete;
    ChromiumProcess& operator=(const ChromiumProcess&) = delete;

    // Starts the browser and waits until its DevTools endpoint answers /json/version. Throws
    // std::runtime_error with the tail of the browser's log on failure.
    void start(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Asks the browser to close itself ("Browser.close") and waits up to 30 s for it; then SIGTERM (its own
    // quick way out, still a clean exit), up to 5 s, SIGKILL. Waits until no live process is left in the
    // group; removes an owned profile. Idempotent.
    void stop();

    bool running() const;
    pid_t pid() const { return m_pid; }
    int port() const { return m_port; }
    const QString& profileDir() const { return m_profile; }
    // ws://127.0.0.1:<port>/devtools/browser/<uuid>
    QString browserWebSocketUrl() const { return m_browserWs; }
    QString logText() const;

    // /usr/lib/chromium/chromium (started directly: the /usr/bin wrapper adds its own switches), or
    // $WENDAR_CHROMIUM.
    static QString executable();
    static bool available();

    // Blocking GET of http://127.0.0.1:<port><path>; empty on failure.
    static QByteArray httpGet(int port, const QString& path);

private:
    ChromiumOptions m_options;
    QString m_profile;
    QString m_log;
    bool m_ownsProfile = false;
    pid_t m_pid = -1;
    int m_port = 0;
    QString m_browserWs;
};

// Starts `args` (the first one the program's path) in a process group of its own with a parent-death signal
// (see the top of this file), standard input from /dev/null, its output written to the file `log`, and the
// NAME=value entries of `environment` added to its environment. Returns its pid, which is also its group's
// id. Throws std::runtime_error when the process cannot be made.
pid_t startInOwnGroup(const QStringList& args, const QStringList& environment, const QString& log);

// True while a process of the group is alive (zombies do not count: kill(-pgid, 0) keeps succeeding
// while they linger).
bool groupHasLiveProcess(pid_t pgid);

// Ends every live process of a process group: SIGTERM, then SIGKILL after `grace`; waits until none is left.
void endProcessGroup(pid_t pgid, std::chrono::milliseconds grace = std::chrono::seconds(3));

// For a QProcess that a test starts (QProcess::setChildProcessModifier): the child gets `signal` when the
// thread that started it ends, or leaves at once when that thread has already ended; with `ownGroup` it
// also runs in a process group of its own (its pid), which endProcessGroup ends with what it started. Started
// from the test's main thread, it thus ends with the test however the test ends, a crash or a SIGKILL
// included, with no teardown needed (see the top of this file).
std::function<void()> endingWithTest(int signal, bool ownGroup = false);

}  // namespace wendar::test
