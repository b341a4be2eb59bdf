// The device service's "install" through the real service program: a real Chromium window started from a
// signed browser bundle under the home's browser-kernel folder, on the virtual display, loaded through its
// own folder dialog by the service; and the browser-process checks against windows that are not that.

#include "../host/DeviceWorld.h"

#include "core/devtools/CDP.h"
#include "util/Errors.h"
#include "util/Json.h"
#include "host/GuardedInstall.h"
#include "platform/FolderDialog.h"
#include "platform/linux/LinuxCodeIdentity.h"
#include "platform/linux/X11Display.h"
#include "support/BitStandIn.h"
#include "support/BrowserBundle.h"
#include "support/ProbeExtension.h"
#include "support/TaskRunner.h"
#include "DisplayRelay.h"
#include "StoppedBus.h"
#include "X11Desktop.h"

#include <QDir>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>

using namespace wendar;
using namespace std::chrono_literals;
using test::DeviceWorld;

namespace {

QString installRequest(const QString& profile, const QString& plugin) {
    QJsonObject body;
    body.insert(QStringLiteral("operation"), QStringLiteral("install"));
    body.insert(QStringLiteral("profile"), profile);
    body.insert(QStringLiteral("plugin"), plugin);
    return QString::fromUtf8(jsonData(body));
}

class DeviceInstall : public ::testing::Test {
protected:
    DeviceInstall() : world(DeviceWorld::Secrets::Session) {}

    void SetUp() override {
        ASSERT_FALSE(test::testDisplay().isEmpty()) << "no virtual display: run under scripts/test-session";
        try {
            manager = test::startChosenDesktop(test::testDisplay());
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        service = world.makeService();
        console = world.makeConsole();
        bundle = test::BrowserBundle::create(world.home(), world.signer());
        world.startService(service, {QStringLiteral("--service")});
    }

    // A stand-in browser whose windows run the given program on the display, with its configuration
    // written where the service reads it.
    std::unique_ptr<test::BitStandIn> browser(const QString& program) {
        test::BitStandInOptions options;
        options.browser = test::desktopBrowserOptions();
        options.browser.executable = program;
        auto bit = std::make_unique<test::BitStandIn>(options);
        test::BitStandIn::writeConfig(world.home(), bit->config());
        return bit;
    }

    QString pluginFolder(const QString& profile, const QString& plugin) const {
        return world.home() + QStringLiteral("/Library/Application Support/Orv Wendar/Plugins/") + profile + QLatin1Char('/') + plugin;
    }

    DeviceWorld::Run install(const QString& profile, const QString& plugin) const {
        return world.client(console, {QStringLiteral("install"), installRequest(profile, plugin)});
    }

    std::unique_ptr<test::WindowManager> manager;  // on the desktop the test command chose
    DeviceWorld world;
    QString service;
    QString console;
    QString bundle;
};

TEST_F(DeviceInstall, TheServiceLoadsTheStagedFolderIntoTheSignedBrowser) {
    auto bit = browser(test::BrowserBundle::executable(bundle));
    const QString window = bit->addWindow(QStringLiteral("服务"));
    bit->openWindow(window);
    const QString folder = pluginFolder(window, QStringLiteral("probe"));
    test::ProbeExtension{}.write(folder);

    // The window's process passes the publisher's check as the service makes it.
    const platform::LinuxCodeIdentity identity(world.signer().roots());
    try {
        identity.checkProcess(bit->browser(window)->pid(), QString::fromLatin1(host::GuardedInstall::kBrowserRequirement));
    } catch (const std::exception& e) {
        ADD_FAILURE() << describe(e).toStdString();
    }

    // A person types into a window of another program: the service brings the browser forward itself.
    test::DialogWatch dialogs(test::testDisplay());
    test::FocusHolder holder(test::testDisplay());
    ASSERT_TRUE(holder.takeFocus(10s)) << "the test's window did not get the focus: "
                                       << holder.disturbances().join(QStringLiteral("; ")).toStdString();
    const auto first = install(window, QStringLiteral("probe"));
    ASSERT_EQ(first.exitCode, 0) << first.first().toStdString();
    const QJsonObject reply = jsonObject(first.first().mid(3).toUtf8());
    const QString id = reply.value(QStringLiteral("extension_id")).toString();
    EXPECT_EQ(id, test::unpackedExtensionId(folder));

    CDP cdp(bit->browser(window)->browserWebSocketUrl());
    const QList<ExtensionRow> rows = test::runSync(cdp.extensionInventory(QStringLiteral("Probe A")), 30s);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.first().value(QStringLiteral("id")), id);
    EXPECT_EQ(rows.first().value(QStringLiteral("path")), folder);
    EXPECT_EQ(rows.first().value(QStringLiteral("state")), QStringLiteral("ENABLED"));
    cdp.close();

    // Asked again: already enabled at that path, the same id; the service is free afterwards.
    const auto again = install(window, QStringLiteral("probe"));
    EXPECT_EQ(again.first(), first.first());
    const auto status = world.client(console, {QStringLiteral("request"), QStringLiteral(R"({"operation":"status"})")});
    EXPECT_TRUE(status.first().contains(QStringLiteral("\"installing\":false"))) << status.first().toStdString();
    // The dialog the session was made to show: the portal's, or the browser's own.
    EXPECT_EQ(dialogs.wrongKind().join(QStringLiteral("; ")).toStdString(), "") << "dialogs of the kind: " << test::chosenDialog().toStdString();
}

TEST_F(DeviceInstall, WindowsThatAreNotTheSignedBrowserAreRefused) {
    // The system's own Chromium, outside the browser-kernel folder.
    auto plain = browser(test::ChromiumProcess::executable());
    const QString stranger = plain->addWindow(QStringLiteral("外来"));
    plain->openWindow(stranger);
    test::ProbeExtension{}.write(pluginFolder(stranger, QStringLiteral("probe")));
    EXPECT_EQ(install(stranger, QStringLiteral("probe")).first(), QStringLiteral("error 比特返回的进程身份不符合安装范围"));

    // The signed browser's process, but the DevTools port of another window's browser.
    auto bit = browser(test::BrowserBundle::executable(bundle));
    const QString window = bit->addWindow(QStringLiteral("甲"));
    const QString other = bit->addWindow(QStringLiteral("乙"));
    bit->openWindow(window);
    const test::BitWindow otherOpen = bit->openWindow(other);
    test::ProbeExtension{}.write(pluginFolder(window, QStringLiteral("probe")));
    const std::string ports = QStringLiteral(R"({"success":true,"data":{"%1":"%2"}})").arg(window).arg(otherOpen.port).toStdString();
    bit->server().on("POST", "/browser/ports", test::HttpStandIn::json(ports));
    EXPECT_EQ(install(window, QStringLiteral("probe")).first(), QStringLiteral("error 调试连接与比特窗口进程不一致"));

    // Nothing was installed into either browser.
    CDP cdp(bit->browser(other)->browserWebSocketUrl());
    EXPECT_TRUE(test::runSync(cdp.extensionInventory(QStringLiteral("Probe A")), 30s).isEmpty());
    cdp.close();
}

// Whether the display shows a folder dialog, whoever drew it.
bool folderDialogShown() {
    const platform::X11Display x(test::testDisplay());
    for (const platform::X11Display::Window w : x.topLevels())
        if (x.viewable(w) && x.title(w) == QLatin1String(test::DialogWatch::kFolderDialogTitle)) return true;
    return false;
}

// The service looks at the display through a relay of the test's, which the test makes go away or fall
// silent in the middle of an install.
class DeviceInstallOverRelay : public DeviceInstall {
protected:
    void SetUp() override {
        ASSERT_FALSE(test::testDisplay().isEmpty()) << "no virtual display: run under scripts/test-session";
        relay = std::make_unique<test::DisplayRelay>(test::testDisplay());
        world.setDisplay(relay->name());
        DeviceInstall::SetUp();
    }

    std::unique_ptr<test::DisplayRelay> relay;
};

TEST_F(DeviceInstallOverRelay, ADisplayThatGoesAwayOrFallsSilentEndsTheInstallAndTheServiceGoesOn) {
    auto bit = browser(test::BrowserBundle::executable(bundle));
    const QString probe = QStringLiteral("probe");
    const struct {
        test::DisplayRelay::Fault fault;
        const char* window;
    } cases[] = {{test::DisplayRelay::Fault::Cut, "gone"}, {test::DisplayRelay::Fault::Freeze, "silent"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window);
        const QString window = bit->addWindow(QString::fromLatin1(c.window));
        bit->openWindow(window);
        test::ProbeExtension{}.write(pluginFolder(window, probe));
        // The service's third connection to the display comes once the page has asked for the folder dialog
        // (the first two look for a dialog already open and bring the browser forward).
        relay->fail(c.fault, relay->connections() + 3);
        const auto run = install(window, probe);
        EXPECT_TRUE(relay->struck());
        EXPECT_EQ(run.first(), QStringLiteral("error ") + platform::folderdialog::kDisplayLost);
        relay->restore();
        const auto status = world.client(console, {QStringLiteral("request"), QStringLiteral(R"({"operation":"status"})")});
        EXPECT_TRUE(status.first().contains(QStringLiteral("\"installing\":false"))) << status.first().toStdString();
        // The browser closed, and with it the dialog it had asked for (the portal's too), so that no dialog
        // of the same title is left beside the next one.
        bit->closeWindow(window);
        EXPECT_TRUE(test::pumpUntil([] { return !folderDialogShown(); }, 20s, 50ms)) << "the folder dialog stays";
    }

    // The display back, the next install goes through.
    const QString window = bit->addWindow(QStringLiteral("back"));
    bit->openWindow(window);
    const QString folder = pluginFolder(window, probe);
    test::ProbeExtension{}.write(folder);
    const auto run = install(window, probe);
    ASSERT_EQ(run.exitCode, 0) << run.first().toStdString();
    EXPECT_TRUE(run.first().contains(test::unpackedExtensionId(folder))) << run.first().toStdString();
}

TEST_F(DeviceInstallOverRelay, ASessionBusThatStopsAnsweringEndsTheInstallAndTheServiceGoesOn) {
    const test::StoppedBus bus(test::StoppedBus::sessionDaemon());
    auto bit = browser(test::BrowserBundle::executable(bundle));
    const QString probe = QStringLiteral("probe");
    const QString window = bit->addWindow(QStringLiteral("总线"));
    bit->openWindow(window);
    test::ProbeExtension{}.write(pluginFolder(window, probe));

    // The bus stops once the service, past its permission check, brings the browser forward (its second
    // connection to the display); then it asks the bus where the accessibility bus is.
    QElapsedTimer sinceStop;
    std::atomic<bool> stopped{false};
    auto stop = [&] {
        bus.stop();
        sinceStop.start();
        stopped = true;
    };
    relay->onConnection(relay->connections() + 2, stop);
    QProcess installing;
    installing.setProcessEnvironment(world.environment());
    installing.start(console + QStringLiteral("/Contents/MacOS/OrvConsole"), {QStringLiteral("install"), installRequest(window, probe)});
    const auto ended = [&](int ms) {
        if (installing.waitForFinished(ms)) return true;
        installing.kill();
        installing.waitForFinished();
        return false;
    };
    if (!test::pumpUntil([&] { return stopped.load(); }, 60s, 5ms)) {
        ended(0);
        FAIL() << "the service never brought the browser forward";
    }

    // Another client meanwhile is answered, and the install ends with the cause, each within its bound.
    const QString statusRequest = QStringLiteral(R"({"operation":"status"})");
    const auto status = world.client(console, {QStringLiteral("request"), statusRequest});
    const qint64 statusMs = sinceStop.elapsed();
    EXPECT_TRUE(status.first().contains(QStringLiteral("\"ok\":true"))) << status.first().toStdString();
    const bool installEnded = ended(60000);
    const qint64 installMs = sinceStop.elapsed();
    // The bus still stopped, the next request waits for nothing.
    QElapsedTimer again;
    again.start();
    const auto later = world.client(console, {QStringLiteral("request"), statusRequest});
    const qint64 laterMs = again.elapsed();
    bus.resume();
    ASSERT_TRUE(installEnded) << "the install did not end with the bus stopped";
    EXPECT_TRUE(later.first().contains(QStringLiteral("\"ok\":true"))) << later.first().toStdString();
    std::cout << "session bus stopped: a status request answered after " << statusMs << " ms, the install ended after "
              << installMs << " ms, the next status request took " << laterMs << " ms\n";
    EXPECT_EQ(QString::fromUtf8(installing.readAllStandardOutput()).trimmed(),
              QStringLiteral("error ") + platform::folderdialog::kSessionBusSilent);
    EXPECT_LT(statusMs, 15000);
    EXPECT_LT(installMs, 15000);
    bit->closeWindow(window);

    // The bus back: once the service sees it answer again, the next install goes through.
    EXPECT_TRUE(test::pumpUntil(
        [&] {
            return world.client(console, {QStringLiteral("request"), statusRequest}).first().contains(QStringLiteral("\"accessibility\":true"));
        },
        30s, 200ms));
    const QString back = bit->addWindow(QStringLiteral("恢复"));
    bit->openWindow(back);
    const QString folder = pluginFolder(back, probe);
    test::ProbeExtension{}.write(folder);
    const auto run = install(back, probe);
    ASSERT_EQ(run.exitCode, 0) << run.first().toStdString();
    EXPECT_TRUE(run.first().contains(test::unpackedExtensionId(folder))) << run.first().toStdString();
}

}  // namespace
