// A display that goes away in the middle of a desktop test (its X server ended or crashed): the test
// helpers' own connections say so instead of ending the process (Xlib's way), and a desktop test whose
// display is killed while an install runs fails within seconds, with the product's message where the
// product saw the loss, and leaves nothing running, no browser, device service or window manager that would
// keep the test runner waiting on its output pipe until its time-out. The same holds for a test process
// that is killed outright.

#include "X11Desktop.h"

#include "platform/FolderDialog.h"
#include "support/ChromiumProcess.h"
#include "support/TaskRunner.h"
#include "support/TempHome.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace wendar;
using namespace std::chrono_literals;

namespace {

// An X server of the test's own, which the test ends when it chooses.
class OwnDisplay {
public:
    OwnDisplay() {
        m_process.setChildProcessModifier(test::endingWithTest(SIGTERM));
        m_process.setStandardErrorFile(QProcess::nullDevice());
        // It writes its display's number once it takes connections.
        m_process.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                                 QStringLiteral("0"), QStringLiteral("800x600x24"), QStringLiteral("-nolisten"),
                                                 QStringLiteral("tcp"), QStringLiteral("-noreset")});
        if (!m_process.waitForStarted(5000)) throw std::runtime_error("Xvfb does not start");
        test::pumpUntil([&] { return m_process.canReadLine() || m_process.state() != QProcess::Running; }, 30s);
        const QByteArray number = m_process.readLine().trimmed();
        if (number.isEmpty()) throw std::runtime_error("Xvfb names no display");
        m_name = QLatin1Char(':') + QString::fromLatin1(number);
    }
    ~OwnDisplay() { end(); }
    const QString& name() const { return m_name; }
    void end() {
        m_process.terminate();
        m_process.waitForFinished(10000);
    }

private:
    QProcess m_process;
    QString m_name;
};

TEST(LostDisplay, TheHelpersSayItAtOnceAndLetTheTestGoOn) {
    OwnDisplay display;
    test::FocusHolder holder(display.name());
    test::ProgramWindows windows(display.name(), ::getpid());
    auto watch = std::make_unique<test::DialogWatch>(display.name());
    ASSERT_TRUE(holder.takeFocus(10s)) << holder.disturbances().join(QStringLiteral("; ")).toStdString();
    display.end();

    // Those that wait end as soon as their connection is lost, not at their limit.
    const struct {
        const char* call;
        std::function<void()> run;
    } calls[] = {
        {"FocusHolder::takeFocus", [&] { holder.takeFocus(60s); }},
        {"FocusHolder::waitForActiveWindowOf", [&] { holder.waitForActiveWindowOf(1, 60s); }},
        {"FocusHolder::disturbances", [&] { holder.disturbances(); }},
        {"ProgramWindows::waitForShownWindow", [&] { windows.waitForShownWindow(60s); }},
        {"ProgramWindows::minimise", [&] { windows.minimise(1, 60s); }},
        {"ProgramWindows::notInFront", [&] { windows.notInFront(1); }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.call);
        QElapsedTimer t;
        t.start();
        EXPECT_THROW(c.run(), test::DisplayLost);
        EXPECT_LT(t.elapsed(), 5000);
    }
    // A new connection is refused at once.
    EXPECT_THROW(test::focusWindow(display.name(), 1, 60s), std::runtime_error);
    // The watch stops looking, and keeps what it saw.
    EXPECT_TRUE(test::pumpUntil([&] { return watch->lost(); }, 5s));
    EXPECT_TRUE(watch->seen().empty());
    // It goes without waiting, also from another thread than its own (Xlib keeps a lost connection to the
    // thread that saw the loss).
    auto gone = std::make_shared<std::atomic<bool>>(false);
    std::thread([gone, w = std::move(watch)]() mutable {
        w.reset();
        *gone = true;
    }).detach();
    EXPECT_TRUE(test::pumpUntil([&] { return gone->load(); }, 5s));
}

// ---- A desktop test whose display goes away ---------------------------------------------------------------

QByteArray procFile(pid_t pid, const char* file) {
    QFile f(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(file)));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The live processes whose environment holds `entry` (NAME=value) and whose program's name is `program`.
std::vector<pid_t> processesWith(const QByteArray& entry, const QString& program) {
    std::vector<pid_t> found;
    for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const pid_t pid = name.toInt(&number);
        if (!number || QString::fromUtf8(procFile(pid, "comm")).trimmed() != program) continue;
        if (procFile(pid, "environ").split('\0').contains(entry)) found.push_back(pid);
    }
    return found;
}

QString readText(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

void writeText(const QString& path, const QByteArray& text) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text) != text.size()) throw std::runtime_error("cannot write " + path.toStdString());
}

// Runs in the session: names its display and folder, runs the folder's one test under ctest, its program
// carrying a mark of its own, notes ctest's status, then what the test left running (processes that carry
// the mark, or name the session's temporary folder on their command line, as a browser does) once 10 s have
// passed without them ending.
constexpr const char* kInSession = R"sh(set -u
report=$1 mark=$2
. "$3/scripts/processes"
printf '%s\n%s\n' "$WENDAR_TEST_DISPLAY" "$WENDAR_SESSION_DIR" >"$report/session.part" && mv "$report/session.part" "$report/session"
env "$mark" ctest --test-dir "$report/ctest" --output-on-failure >"$report/ctest.log" 2>&1
echo $? >"$report/status"
until=$((SECONDS + 10))
while :; do
  left=$({ carriers "$mark"; naming "$WENDAR_TEST_TMP/"; } | sort -u)
  { [ -z "$left" ] || [ "$SECONDS" -ge "$until" ]; } && break
  sleep 0.1
done
{ [ -z "$left" ] || ps -o pid=,args= -p "$(printf '%s\n' "$left" | cut -d' ' -f1 | paste -sd,)"; } >"$report/left.part"
mv "$report/left.part" "$report/left"
)sh";

// A test session (scripts/test-session) running one desktop test under ctest, as the test command runs
// them, ended with the object.
class NestedSession {
public:
    NestedSession(const QString& report, const QString& testName, const QByteArray& mark) {
        const QString program = QStringLiteral(WENDAR_DESKTOP_INSTALL_PROGRAM);
        QDir().mkpath(report + QStringLiteral("/ctest"));
        // As gtest_discover_tests registers it, with the test command's time-out.
        const QByteArray name = "[=[" + testName.toUtf8() + "]=]";
        writeText(report + QStringLiteral("/ctest/CTestTestfile.cmake"),
                  "add_test(" + name + " \"" + program.toUtf8() + "\" \"--gtest_filter=" + testName.toUtf8() + "\")\n" +
                      "set_tests_properties(" + name + " PROPERTIES TIMEOUT 900 ENVIRONMENT \"WENDAR_BUILD_DIR=" WENDAR_BUILD_ROOT
                      ";WENDAR_SOURCE_DIR=" WENDAR_SOURCE_ROOT "\")\n");
        writeText(report + QStringLiteral("/in-session"), kInSession);
        const QString source = QStringLiteral(WENDAR_SOURCE_ROOT);
        // Under openbox, the browser drawing its own folder dialog, one round of the repeated install.
        m_pid = test::startInOwnGroup({QStringLiteral("/bin/bash"), source + QStringLiteral("/scripts/test-session"), QStringLiteral("/bin/bash"),
                                       report + QStringLiteral("/in-session"), report, QString::fromUtf8(mark), source},
                                      {QStringLiteral("WENDAR_TEST_WM=openbox"), QStringLiteral("WENDAR_TEST_DIALOG=browser"),
                                       QStringLiteral("WENDAR_DESKTOP_ROUNDS=1")},
                                      report + QStringLiteral("/session.log"));
    }
    // Whether the session has ended (then reaped).
    bool ended() {
        int status = 0;
        if (!m_ended && ::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_ended = true;
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return m_ended;
    }
    // Waits until the session has ended and cleaned up after itself (SIGTERM, on which it does the same, when
    // it has not within `limit`): its exit status; -1 when it had to be ended.
    int end(std::chrono::milliseconds limit) {
        if (!test::pumpUntil([&] { return ended(); }, limit, 50ms)) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_ended = true;
        }
        test::endProcessGroup(m_pid);
        return m_status;
    }
    ~NestedSession() {
        if (!m_ended) end(0ms);
    }

private:
    pid_t m_pid = -1;
    bool m_ended = false;
    int m_status = -1;
};

// 0.2 s after the browser shows the folder dialog the installer is filling it in: the dialog stays up half a
// second at least, and the installer's click comes near its end (measured).
constexpr auto kIntoTheDialog = 200ms;

// How long a test whose display or process is gone may take to end, far below the test command's time-out
// (900 s), which a process left holding the runner's pipe would make it wait for.
constexpr auto kEndsWithin = 30s;

// How the installer reports the browser's DevTools connection closing (the socket's own words).
const QString kBrowserGone = QStringLiteral("The remote host closed the connection");

enum class Kill { Display, TestProcess };

// The test's output once it has ended, or empty when it had not ended within kEndsWithin.
struct Ended {
    bool ended = false;
    QString output;
};

// Runs the desktop test `testName` under ctest in a session of its own and kills its display (SIGTERM to the
// session's X server) or its process (SIGKILL) while the browser shows the folder dialog of an install;
// checks that the test then fails within kEndsWithin, that nothing it started is left running, and that the
// session ends.
void runKilled(const QString& testName, Kill kill, Ended& result) {
    QTemporaryDir report(test::tempRoot() + QStringLiteral("/lost-display-XXXXXX"));
    ASSERT_TRUE(report.isValid());
    const auto file = [&](const char* name) { return report.filePath(QLatin1String(name)); };
    const QByteArray mark = "WENDAR_LOST_DISPLAY_RUN=" + QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    NestedSession nested(report.path(), testName, mark);

    // The session's display, and its X server.
    ASSERT_TRUE(test::pumpUntil([&] { return QFileInfo::exists(file("session")) || nested.ended(); }, 120s, 50ms))
        << "the session did not start: " << readText(file("session.log")).toStdString();
    const QStringList session = readText(file("session")).split(QLatin1Char('\n'));
    const QString display = session.value(0);
    ASSERT_FALSE(display.isEmpty()) << "the session has no display: " << readText(file("session.log")).toStdString();
    const std::vector<pid_t> servers = processesWith("WENDAR_SESSION_DIR=" + session.value(1).toUtf8(), QStringLiteral("Xvfb"));
    ASSERT_EQ(servers.size(), 1u);

    // In the middle of an install: the folder dialog that the browser shows, and that the installer fills in.
    test::DialogWatch dialogs(display);
    const auto installing = [&] {
        for (const auto& d : dialogs.seen())
            if (d.title == QLatin1String(test::DialogWatch::kFolderDialogTitle) && d.drawer > 0 && d.owner == d.drawer) return true;
        return false;
    };
    test::pumpUntil([&] { return installing() || QFileInfo::exists(file("status")); }, 300s, 5ms);
    ASSERT_TRUE(installing()) << "no folder dialog of the browser showed; the test's output:\n" << readText(file("ctest.log")).toStdString();
    test::pumpUntil([] { return false; }, kIntoTheDialog);
    if (kill == Kill::Display) {
        ASSERT_EQ(::kill(servers.front(), SIGTERM), 0);
    } else {
        const std::vector<pid_t> tests = processesWith(mark, QFileInfo(QStringLiteral(WENDAR_DESKTOP_INSTALL_PROGRAM)).fileName().left(15));
        ASSERT_EQ(tests.size(), 1u);
        ASSERT_EQ(::kill(tests.front(), SIGKILL), 0);
    }
    QElapsedTimer sinceKill;
    sinceKill.start();

    // The helpers' own connection saw it go, and this process goes on.
    if (kill == Kill::Display) {
        EXPECT_TRUE(test::pumpUntil([&] { return dialogs.lost(); }, 5s));
    }
    result.ended = test::pumpUntil([&] { return QFileInfo::exists(file("status")); }, kEndsWithin, 20ms);
    const double seconds = sinceKill.elapsed() / 1000.0;
    std::printf("%s, its %s killed: the test ended %.2f s later\n", qPrintable(testName), kill == Kill::Display ? "display" : "process", seconds);
    ASSERT_TRUE(result.ended) << "the test had not ended " << seconds << " s after (ctest shows its output once it has)";
    result.output = readText(file("ctest.log"));
    EXPECT_NE(readText(file("status")).trimmed(), QStringLiteral("0")) << "the test passed";
    EXPECT_TRUE(test::pumpUntil([&] { return QFileInfo::exists(file("left")); }, 30s));
    EXPECT_EQ(readText(file("left")).toStdString(), "") << "left running 10 s after the test had ended";
    EXPECT_GE(nested.end(120s), 0) << "the session did not end: " << readText(file("session.log")).toStdString();
}

TEST(LostDisplay, ADesktopTestEndsWithinSecondsAndLeavesNothingRunning) {
    const struct {
        const char* test;
        Kill kill;
        std::optional<QString> message;  // what the test's output names
    } cases[] = {
        // The device service's install (out of process), then the installer in the test's own process.
        {"DeviceInstall.TheServiceLoadsTheStagedFolderIntoTheSignedBrowser", Kill::Display, platform::folderdialog::kDisplayLost},
        {"DesktopInstall.TheFolderDialogLoadsTwentyFoldersInARow", Kill::Display, platform::folderdialog::kDisplayLost},
        // Whatever the test's teardown would have done is not done at all.
        {"DeviceInstall.TheServiceLoadsTheStagedFolderIntoTheSignedBrowser", Kill::TestProcess, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.test);
        // The browser may answer the page's call for the dialog only after the dialog shows (measured: up to a
        // quarter of a second after it): the installer, still waiting for that answer, then sees the browser's
        // connection close as the browser goes with the display, not the display itself. Such a run is tried
        // again, twice at most.
        Ended run;
        for (int attempt = 1; attempt <= 3; ++attempt) {
            run = {};
            ASSERT_NO_FATAL_FAILURE(runKilled(QString::fromLatin1(c.test), c.kill, run));
            if (!c.message || run.output.contains(*c.message) || !run.output.contains(kBrowserGone)) break;
            std::printf("the installer was still waiting for the browser's answer: once more\n");
        }
        if (c.message) {
            EXPECT_TRUE(run.output.contains(*c.message)) << "no \"" << c.message->toStdString() << "\" in its output:\n" << run.output.toStdString();
        }
    }
}

}  // namespace
