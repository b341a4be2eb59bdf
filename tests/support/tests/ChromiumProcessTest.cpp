// The browser harness itself: it must report a working DevTools endpoint, stopping it must leave no
// process of its group behind (tests would otherwise orphan browsers), and a kept profile must start clean.
#include "support/ChromiumProcess.h"

#include "support/BitStandIn.h"
#include "support/QtPrinters.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>


using namespace wendar::test;

TEST(ChromiumProcess, StartsWithAnEndpointAndStopsItsWholeGroup) {
    ASSERT_TRUE(ChromiumProcess::available()) << "Chromium is not installed (scripts/setup installs it)";
    ChromiumProcess browser(ChromiumOptions{.developerMode = true});
    browser.start();
    ASSERT_GT(browser.port(), 0);
    const auto version = QJsonDocument::fromJson(ChromiumProcess::httpGet(browser.port(), QStringLiteral("/json/version"))).object();
    EXPECT_EQ(version.value(QStringLiteral("webSocketDebuggerUrl")).toString(), browser.browserWebSocketUrl());
    EXPECT_TRUE(browser.browserWebSocketUrl().startsWith(QStringLiteral("ws://127.0.0.1:")));
    const pid_t pid = browser.pid();
    const QString profile = browser.profileDir();
    EXPECT_TRUE(QDir(profile).exists());
    browser.stop();
    EXPECT_FALSE(browser.running());
    EXPECT_FALSE(groupHasLiveProcess(pid));
    EXPECT_FALSE(QDir(profile).exists());
}

// Chromium starts as root only without its sandbox; as any other user "--no-sandbox" would only take the
// sandbox away and put a warning bar into every window.
TEST(ChromiumProcess, LeavesItsSandboxOnlyAsRoot) {
    ASSERT_TRUE(ChromiumProcess::available()) << "Chromium is not installed (scripts/setup installs it)";
    ChromiumProcess browser;
    browser.start();
    QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(browser.pid()));
    ASSERT_TRUE(commandLine.open(QIODevice::ReadOnly));
    // The browser may write its command line over as one line of its own, its words parted by blanks.
    const QList<QByteArray> arguments = commandLine.readAll().replace('\0', ' ').split(' ');
    EXPECT_EQ(arguments.contains("--no-sandbox"), ::getuid() == 0) << arguments.join(' ').toStdString();
    browser.stop();
}

// A kept profile must start clean every time: otherwise the browser opens on its "Restore pages?" bar, and
// keeps doing so at every later start, clean ones included, until a person answers it.
namespace {

// The last exit the profile's browser recorded ("Normal", "SessionEnded", "Crashed"), empty when none.
QString recordedExit(const QString& profile) {
    QFile file(profile + QStringLiteral("/Default/Preferences"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    const auto exit = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("profile")).toObject();
    return exit.value(QStringLiteral("exit_type")).toString();
}

}  // namespace

TEST(ChromiumProcess, StopClosesTheBrowserAsItClosesItself) {
    ASSERT_TRUE(ChromiumProcess::available()) << "Chromium is not installed (scripts/setup installs it)";
    QTemporaryDir profile(tempRoot() + QStringLiteral("/kept-profile-XXXXXX"));
    ChromiumProcess browser(ChromiumOptions{.profileDir = profile.path()});
    browser.start();
    browser.stop();
    // Its own close; a signal gives "SessionEnded" at best.
    EXPECT_EQ(recordedExit(profile.path()), QStringLiteral("Normal"));
}

TEST(ChromiumProcess, AKeptProfileStartsCleanAfterItsBrowserWasKilled) {
    ASSERT_TRUE(ChromiumProcess::available()) << "Chromium is not installed (scripts/setup installs it)";
    QTemporaryDir profile(tempRoot() + QStringLiteral("/kept-profile-XXXXXX"));
    {
        ChromiumProcess browser(ChromiumOptions{.profileDir = profile.path()});
        browser.start();
        // A running browser marks its profile as crashed a few seconds after its start; killed then, the mark
        // stays.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (recordedExit(profile.path()) != QStringLiteral("Crashed") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_EQ(recordedExit(profile.path()), QStringLiteral("Crashed"));
        ::kill(browser.pid(), SIGKILL);
        endProcessGroup(browser.pid());
    }
    ChromiumProcess again(ChromiumOptions{.profileDir = profile.path()});
    again.start();
    again.stop();
    EXPECT_EQ(recordedExit(profile.path()), QStringLiteral("Normal"));
}

TEST(BitStandIn, ClosesItsWindowsCleanlyWhenItGoes) {
    ASSERT_TRUE(ChromiumProcess::available()) << "Chromium is not installed (scripts/setup installs it)";
    QTemporaryDir profiles(tempRoot() + QStringLiteral("/kept-profiles-XXXXXX"));
    QString profile;
    {
        BitStandIn bit(BitStandInOptions{.profileRoot = profiles.path()});
        // Opened through the API, as the console opens windows: the browser starts on one of the server's
        // threads.
        httplib::Client client("127.0.0.1", bit.port());
        client.set_read_timeout(60, 0);
        const auto added = client.Post("/browser/add", R"({"name":"w"})", "application/json");
        ASSERT_TRUE(added);
        const QString id = QJsonDocument::fromJson(QByteArray::fromStdString(added->body))
                               .object().value(QStringLiteral("data")).toObject().value(QStringLiteral("id")).toString();
        ASSERT_FALSE(id.isEmpty());
        const std::string open = R"({"id":")" + id.toStdString() + R"("})";
        const auto opened = client.Post("/browser/open", open, "application/json");
        ASSERT_TRUE(opened && opened->body.find("\"success\":true") != std::string::npos);
        profile = bit.window(id)->profileDir;
    }
    EXPECT_EQ(recordedExit(profile), QStringLiteral("Normal"));
}
