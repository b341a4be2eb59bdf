// The browser harness itself: it must report a working DevTools endpoint, and stopping it must leave no
// process of its group behind (tests would otherwise orphan browsers).
#include "support/ChromiumProcess.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>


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
