// The browser client against the browser stand-in whose windows are real headless Chromium processes:
// found from the configuration file in a temporary HOME, it must report the DevTools port and the process
// id that the running browser really has, and forget them once the window is closed.
#include "core/network/BitClient.h"
#include "support/BitStandIn.h"
#include "support/TaskRunner.h"
#include "support/TempHome.h"

#include <QFileInfo>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <csignal>

using namespace wendar;
using namespace std::chrono_literals;

namespace {

QString executableOf(qint64 pid) { return QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath(); }

}  // namespace

TEST(BitClientChromium, ReportsTheRealPortAndPidOfAnOpenedWindow) {
    ASSERT_TRUE(test::ChromiumProcess::available()) << "Chromium is not installed (scripts/setup installs it)";
    test::TempHome home;
    test::BitStandInOptions options;
    options.key = QStringLiteral("bit-key-1");
    test::BitStandIn bit(options);
    const QString first = bit.addWindow(QStringLiteral("直播一"), QStringLiteral("Orv-Device-Task:a"));
    const QString second = bit.addWindow(QStringLiteral("直播二"));
    test::BitStandIn::writeConfig(home.path(), bit.config());

    const BitDiscovery found = BitClient::discover(BitClient::configPath());
    const BitClient client(found.address, found.key, std::make_shared<HTTP>(HttpTimeouts{10s, 30s}));
    EXPECT_TRUE(test::runSync(client.ports()).isEmpty());

    const QJsonObject openBody{{"id", first}, {"queue", true}, {"ignoreDefaultUrls", true}};
    test::runSync(client.call("/browser/open", openBody), 60s);
    test::runSync(client.call("/browser/open", QJsonObject{{"id", second}}), 60s);

    const QMap<QString, qint64> ports = test::runSync(client.ports());
    ASSERT_EQ(ports.size(), 2);
    const auto browser = bit.browser(first);
    ASSERT_TRUE(browser);
    EXPECT_EQ(ports.value(first), browser->port());
    EXPECT_NE(ports.value(first), ports.value(second));
    EXPECT_NE(bit.window(first)->profileDir, bit.window(second)->profileDir);

    // The port is the browser's own DevTools endpoint.
    const QJsonObject version = QJsonDocument::fromJson(test::ChromiumProcess::httpGet(
                                                            static_cast<int>(ports.value(first)), "/json/version"))
                                    .object();
    EXPECT_TRUE(version.value("webSocketDebuggerUrl")
                    .toString()
                    .startsWith(QStringLiteral("ws://127.0.0.1:%1/devtools/browser/").arg(ports.value(first))));

    // The pid is the running browser's process.
    const qint32 pid = test::runSync(client.pid(first));
    EXPECT_EQ(pid, browser->pid());
    EXPECT_EQ(::kill(pid, 0), 0);
    EXPECT_EQ(executableOf(pid), QFileInfo(test::ChromiumProcess::executable()).canonicalFilePath());

    // Closing the window ends its browser; the API no longer lists it.
    test::runSync(client.call("/browser/close", QJsonObject{{"id", first}}), 30s);
    EXPECT_FALSE(test::runSync(client.ports()).contains(first));
    EXPECT_FALSE(test::ChromiumProcess::httpGet(static_cast<int>(ports.value(first)), "/json/version").size() > 0);
    EXPECT_FALSE(test::groupHasLiveProcess(pid));
    EXPECT_EQ(test::tryRun(client.pid(first)).error, QStringLiteral("比特没有返回窗口进程"));
    EXPECT_TRUE(test::runSync(client.ports()).contains(second));
}

TEST(BitClientChromium, EndsEveryBrowserWhenTheStandInEnds) {
    ASSERT_TRUE(test::ChromiumProcess::available());
    qint64 pid = 0;
    QString profile;
    {
        test::BitStandIn bit;
        const QString id = bit.addWindow(QStringLiteral("w"));
        const BitClient client(bit.base(), "", std::make_shared<HTTP>(HttpTimeouts{10s, 30s}));
        test::runSync(client.call("/browser/open", QJsonObject{{"id", id}}), 60s);
        pid = test::runSync(client.pid(id));
        profile = bit.window(id)->profileDir;
        EXPECT_TRUE(QFileInfo::exists(profile));
    }
    EXPECT_FALSE(test::groupHasLiveProcess(static_cast<pid_t>(pid)));
    EXPECT_FALSE(QFileInfo::exists(profile));
}
