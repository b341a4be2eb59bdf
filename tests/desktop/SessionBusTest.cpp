// The folder dialog's questions to a session bus whose daemon has stopped (one of the test's own): the first
// waits out its bound, the next ones give up at once, an install ends naming the bus as its cause, and once
// the daemon goes on the bus is asked again.

#include "core/plugins/NativeInstaller.h"
#include "platform/FolderDialog.h"
#include "platform/linux/AtspiFolderDialog.h"
#include "support/ChromiumProcess.h"
#include "support/TaskRunner.h"
#include "util/Clock.h"
#include "StoppedBus.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>

#include <gtest/gtest.h>

#include <iostream>

using namespace wendar;
using namespace std::chrono_literals;

namespace {

TEST(DesktopBasics, ASessionBusThatStopsAnsweringCostsOneBoundedWaitAndIsNamedAsTheCause) {
    QProcess daemon;
    daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    ASSERT_TRUE(daemon.waitForStarted(5000));
    ASSERT_TRUE(daemon.waitForReadyRead(5000));
    const QByteArray previous = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", daemon.readLine().trimmed());

    auto sleeper = std::make_shared<SystemSleeper>();
    auto dialog = std::make_shared<platform::AtspiFolderDialog>(sleeper, test::testDisplay());
    NativeInstaller installer(dialog, sleeper);
    // An install that would go no further than its permission check (no browser to install into).
    const auto refusal = [&] {
        return test::tryRun(installer.installLocally(QDir::tempPath(), QStringLiteral("Probe"), nullptr, 0, {}), 30s).error.toStdString();
    };
    // A bus that answers, without an accessibility bus: the permission is what is missing.
    EXPECT_EQ(refusal(), NativeInstaller::accessMessage().toStdString());

    {
        const test::StoppedBus bus(pid_t(daemon.processId()));
        bus.stop();
        QElapsedTimer clock;
        clock.start();
        EXPECT_FALSE(dialog->trusted());
        const qint64 first = clock.restart();
        EXPECT_FALSE(dialog->trusted());
        dialog->requestTrust();
        const qint64 later = clock.restart();
        EXPECT_EQ(refusal(), platform::folderdialog::kSessionBusSilent.toStdString());
        const qint64 install = clock.elapsed();
        std::cout << "session bus stopped: the first question gave up after " << first << " ms, the next two after " << later
                  << " ms, the install ended after " << install << " ms\n";
        // Bounded (a handshake that is never answered would wait for ever), and waited once.
        EXPECT_LT(first, 15000);
        EXPECT_LT(later, 1500);
    }

    // Going on again: once the question left behind has come back, the bus is asked again.
    EXPECT_TRUE(test::pumpUntil([&] { return refusal() == NativeInstaller::accessMessage().toStdString(); }, 20s, 100ms));

    qputenv("DBUS_SESSION_BUS_ADDRESS", previous);
    daemon.terminate();
    daemon.waitForFinished(5000);
}

}  // namespace
