// The window manager that the desktop tests start on the test display (GNOME on Xorg's mutter, openbox,
// icewm) when it cannot start: the tests fail with its message, at once where it ends, and leave nothing
// running. Stand-ins named as the manager take its place.

#include "support/ChromiumProcess.h"
#include "support/TempHome.h"
#include "X11Desktop.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <string>

using namespace wendar;
using namespace std::chrono_literals;

namespace {

struct Failing {
    const char* name;
    const char* program;  // the stand-in's file name: the manager's own
    const char* script;   // its body, after it has noted its pid
    std::chrono::milliseconds timeout;
    const char* message;  // what the failure must say
};

void PrintTo(const Failing& failing, std::ostream* out) { *out << failing.name; }

class WindowManagerThatCannotStart : public ::testing::TestWithParam<Failing> {};

// A manager that ends at its start is given a minute: a start that waited for it would fail on the message.
const Failing kFailing[] = {
    {"MutterThatExits", "mutter", "echo 'mutter: Failed to open X Window System display' >&2; exit 1", 60s,
     "the window manager ended (status 1) before it took the display: mutter: Failed to open X Window System display"},
    {"OpenboxKilled", "openbox", "kill -KILL $$", 60s, "the window manager ended (signal 9) before it took the display"},
    {"MutterThatNeverTakesTheDisplay", "mutter", "exec sleep 600", 2s, "the window manager did not take the display"},
};

TEST_P(WindowManagerThatCannotStart, FailsWithItsMessageAndLeavesNothing) {
    const Failing failing = GetParam();
    ASSERT_FALSE(test::testDisplay().isEmpty()) << "no virtual display: run under scripts/test-session";
    QTemporaryDir folder(test::tempRoot() + QStringLiteral("/window-manager-XXXXXX"));
    ASSERT_TRUE(folder.isValid());
    const QString program = folder.filePath(QString::fromLatin1(failing.program));
    const QString pidFile = folder.filePath(QStringLiteral("pid"));
    {
        QFile script(program);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\necho $$ >'" + pidFile.toUtf8() + "'\n" + failing.script + "\n");
        script.close();
        ASSERT_TRUE(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    std::string message;
    pid_t pid = 0;
    {
        test::WindowManager manager(test::testDisplay(), program);
        try {
            manager.start(failing.timeout);
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
        QFile noted(pidFile);
        if (noted.open(QIODevice::ReadOnly)) pid = noted.readAll().trimmed().toInt();
    }
    EXPECT_NE(message.find(failing.message), std::string::npos) << message;
    ASSERT_GT(pid, 0) << "the stand-in did not run";
    EXPECT_FALSE(QDir(QStringLiteral("/proc/%1").arg(pid)).exists()) << "the stand-in is still there";
}

INSTANTIATE_TEST_SUITE_P(WindowManager, WindowManagerThatCannotStart, ::testing::ValuesIn(kFailing),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
