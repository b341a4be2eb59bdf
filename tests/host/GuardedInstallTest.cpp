// The device service's "install" through the real service program: every refusal of the folder, its
// manifest and its file tree (nothing reaches the browser), and one install at a time.

#include "DeviceWorld.h"

#include "core/plugins/PluginInstall.h"
#include "core/records/Connection.h"
#include "core/storage/Store.h"
#include "util/Json.h"
#include "support/BrowserBundle.h"
#include "support/BitStandIn.h"
#include "support/FixtureBundle.h"
#include "support/ProbeExtension.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>

using wendar::test::DeviceWorld;
namespace test = wendar::test;

namespace {

// Builds an install request; undefined values leave their key out, while a null QJsonValue() is
// still sent as null.
QString request(const QJsonValue& profile, const QJsonValue& plugin) {
    QJsonObject body;
    body.insert(QStringLiteral("operation"), QStringLiteral("install"));
    if (!profile.isUndefined()) body.insert(QStringLiteral("profile"), profile);
    if (!plugin.isUndefined()) body.insert(QStringLiteral("plugin"), plugin);
    return QString::fromUtf8(wendar::jsonData(body));
}

// Creates the parent folders first, so nested fixture paths such as d/17 work; a file that cannot
// be opened throws.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write " + path.toStdString());
    f.write(bytes);
}

class GuardedInstall : public ::testing::Test {
protected:
    GuardedInstall() : world(DeviceWorld::Secrets::Keyring), bit(options()) {
        service = world.makeService();
        console = world.makeConsole();
        test::BitStandIn::writeConfig(world.home(), bit.config());
        world.startService(service, {QStringLiteral("--service")});
        window = bit.addWindow(QStringLiteral("甲"));
        bit.openWindow(window);
    }
    // With realBrowsers off, the window's process is no real browser, so an install that gets past
    // the folder checks fails at the process-identity check.
    static test::BitStandInOptions options() {
        test::BitStandInOptions o;
        o.realBrowsers = false;
        return o;
    }
    // The plugin folder the service reads: Plugins/<window id>/<plugin>.
    QString folder(const QString& plugin) const {
        return world.home() + QStringLiteral("/Library/Application Support/Orv Wendar/Plugins/") + window + QLatin1Char('/') + plugin;
    }
    // The first output line of the console's install command, such as "error ..." followed by the
    // service's message.
    QString install(const QJsonValue& profile, const QJsonValue& plugin) const {
        return world.client(console, {QStringLiteral("install"), request(profile, plugin)}).first();
    }
    // Sends a status request; tests look in the reply for its "installing" flag.
    QString status() const {
        return world.client(console, {QStringLiteral("request"), QStringLiteral(R"({"operation":"status"})")}).first();
    }

    DeviceWorld world;
    test::BitStandIn bit;
    QString service;
    QString console;
    QString window;
};

// Each case builds a bad folder, and none of them may reach the browser.
TEST_F(GuardedInstall, HostileFoldersAreRefusedBeforeTheBrowserIsAsked) {
    struct Case {
        const char* plugin;
        std::function<void(const QString& folder)> arrange;
        QString error;
    };
    const auto manifest = [](const QString& folder, const QByteArray& text) { writeFile(folder + QStringLiteral("/manifest.json"), text); };
    const QByteArray good = R"({"name":"Probe A","version":"1.0.0","manifest_version":3})";
    const QList<Case> cases{
        {"deeplink", [&](const QString& f) { manifest(f, good); writeFile(f + "/js/a.js", "x");
             // Linking fails while js/deep does not exist, so the folder is created and the link
             // retried; b.js ends up a link nested two levels down.
             QFile::link(f + "/js/a.js", f + "/js/deep/b.js") || (QDir().mkpath(f + "/js/deep") && QFile::link(f + "/js/a.js", f + "/js/deep/b.js")); },
         QStringLiteral("插件包含符号链接")},
        {"manifestlink", [&](const QString& f) { manifest(f + "/real", good); QFile::link(f + "/real/manifest.json", f + "/manifest.json"); },
         QStringLiteral("插件 manifest 类型或大小不合法")},
        {"manifestfolder", [&](const QString& f) { QDir().mkpath(f + "/manifest.json"); }, QStringLiteral("插件 manifest 类型或大小不合法")},
        {"manifestbig", [&](const QString& f) { manifest(f, good + QByteArray(262145 - good.size(), ' ')); },
         QStringLiteral("插件 manifest 类型或大小不合法")},
        {"files2001", [&](const QString& f) { manifest(f, good); for (int i = 0; i < 2000; ++i) writeFile(f + QStringLiteral("/d/%1").arg(i), "x"); },
         QStringLiteral("插件超出设备服务安装限制")},
        {"bytes", [&](const QString& f) { manifest(f, good); QFile big(f + "/big.bin"); big.open(QIODevice::WriteOnly);
             // The manifest plus big.bin come to 33554432 + 1 bytes, one byte over 32 MiB.
             big.resize(33554432 - good.size() + 1); },
         QStringLiteral("插件超出设备服务安装限制")},
        {"noname", [&](const QString& f) { manifest(f, R"({"name":"","manifest_version":3})"); }, QStringLiteral("插件 manifest 不合法")},
        {"longname", [&](const QString& f) { manifest(f, "{\"name\":\"" + QString(101, QChar(0x4E2D)).toUtf8() + "\",\"manifest_version\":3}"); },
         QStringLiteral("插件 manifest 不合法")},
        {"version2", [&](const QString& f) { manifest(f, R"({"name":"Probe A","manifest_version":2})"); }, QStringLiteral("插件 manifest 不合法")},
        {"notjson", [&](const QString& f) { manifest(f, "[1]"); }, QStringLiteral("响应不是 JSON 对象")},
    };
    // Every case gets its own plugin folder, so the fixtures do not overlap.
    for (const Case& c : cases) {
        const QString f = folder(QString::fromLatin1(c.plugin));
        QDir().mkpath(f);
        c.arrange(f);
        EXPECT_EQ(install(window, QString::fromLatin1(c.plugin)), QStringLiteral("error ") + c.error) << c.plugin;
    }
    // The limits themselves pass: exactly 2000 files of exactly 32 MiB together, a 300-byte name.
    const QString edge = folder(QStringLiteral("edge"));
    // 100 three-byte characters give a 300-byte name, the largest allowed.
    writeFile(edge + "/manifest.json", "{\"name\":\"" + QString(100, QChar(0x4E2D)).toUtf8() + "\",\"manifest_version\":3}");
    const qint64 manifestSize = QFileInfo(edge + "/manifest.json").size();
    // 1998 empty files plus the manifest and big.bin make exactly 2000 files.
    for (int i = 0; i < 1998; ++i) writeFile(edge + QStringLiteral("/d/%1").arg(i), "");
    QFile big(edge + "/big.bin");
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    // big.bin takes up the rest, so the total is exactly 33554432 bytes.
    big.resize(33554432 - manifestSize);
    big.close();

    // Ids and shapes of the request.
    EXPECT_EQ(install(7, QStringLiteral("p")), QStringLiteral("error 缺少托管窗口和插件标识"));
    // The plugin is sent as JSON null.
    EXPECT_EQ(install(window, QJsonValue()), QStringLiteral("error 缺少托管窗口和插件标识"));
    // An id containing ".." is refused by its shape, before any path is used.
    EXPECT_EQ(install(QStringLiteral("../x"), QStringLiteral("p")), QStringLiteral("error 插件或窗口标识不合法"));
    // A window folder that is a link to a real folder holding the plugin.
    const QString real = world.home() + QStringLiteral("/elsewhere/p");
    writeFile(real + "/manifest.json", good);
    // Plugins/linked is a symbolic link to a real folder holding a valid p/manifest.json, so only
    // the link can cause the refusal.
    ASSERT_TRUE(QFile::link(world.home() + QStringLiteral("/elsewhere"),
                            world.home() + QStringLiteral("/Library/Application Support/Orv Wendar/Plugins/linked")));
    EXPECT_EQ(install(QStringLiteral("linked"), QStringLiteral("p")), QStringLiteral("error 插件目录不能经过符号链接"));

    // None of these asked the browser anything.
    EXPECT_EQ(bit.server().count("/browser/pids/all"), 0u);
    // The limits pass and the install goes on to the browser, whose window process is no browser here.
    EXPECT_EQ(install(window, QStringLiteral("edge")), QStringLiteral("error 比特返回的进程身份不符合安装范围"));
    // Only the edge install reached the browser, and it asked exactly once.
    EXPECT_EQ(bit.server().count("/browser/pids/all"), 1u);
    // The install flag is cleared again after an install fails.
    EXPECT_TRUE(status().contains(QStringLiteral("\"installing\":false")));
}

// Each case takes away what the service needs to reach the browser; the cases run in order, and
// each leaves its changes for the next.
TEST_F(GuardedInstall, WithoutTheBrowsersAddressAndKeyNothingIsAsked) {
    test::ProbeExtension{}.write(folder(QStringLiteral("probe")));
    const QString config = QDir(world.home()).filePath(test::BitStandIn::configRelativePath());
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    const QList<Case> cases{
        {"no configuration", [&] { QFile::remove(config); }},
        {"the local API switched off", [&] { test::BitStandIn::writeConfig(world.home(), QJsonObject{{"enableAuth", false}}); }},
        // The console's stored address, but no key in the keychain or the configuration.
        {"an address without a key", [&] {
             QFile::remove(config);
             // Writes the console's stored connection under the service's support folder, with an
             // address but no key.
             wendar::Store store(world.home() + QStringLiteral("/Library/Application Support/Orv Wendar"), true);
             store.save(QStringLiteral("connection"),
                        wendar::Connection(bit.base(), QStringLiteral("http://127.0.0.1:9"), QStringLiteral("mac-test"), false));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        EXPECT_EQ(install(window, QStringLiteral("probe")), QStringLiteral("error 比特连接尚未配置"));
    }
    EXPECT_EQ(bit.server().total(), 0u);
}

TEST_F(GuardedInstall, ABrowserWithoutItsPublishersSignatureIsRefused) {
    // A real browser process started from the browser's bundle under the kernel folder: the bundle and
    // place checks pass, and only the signature decides.
    const QString bundle = test::BrowserBundle::create(world.home(), world.signer());
    test::BitStandInOptions options;
    options.browser.executable = test::BrowserBundle::executable(bundle);
    test::BitStandIn browser(options);
    test::BitStandIn::writeConfig(world.home(), browser.config());
    const QString signedWindow = browser.addWindow(QStringLiteral("乙"));
    browser.openWindow(signedWindow);
    test::ProbeExtension{}.write(world.home() + QStringLiteral("/Library/Application Support/Orv Wendar/Plugins/") +
                                 signedWindow + QStringLiteral("/probe"));

    const QString identifier = QString::fromLatin1(test::BrowserBundle::kIdentifier);
    const QString team = QString::fromLatin1(test::BrowserBundle::kTeam);
    const QString extra = bundle + QStringLiteral("/Contents/Resources/added-later");
    // A new signer whose key is not in the service bundle's trusted-roots.
    const test::TestSigner stranger;
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    const QList<Case> cases{
        {"signed under a key the service does not trust", [&] { stranger.sign(bundle, team, identifier); }},
        {"signed for another team", [&] { world.signer().sign(bundle, QStringLiteral("OTHERTEAM1"), identifier); }},
        {"a file added after signing", [&] {
             // The signature is valid for the team and identifier, but the file written afterwards
             // is not covered by it.
             world.signer().sign(bundle, team, identifier);
             writeFile(extra, "x");
         }},
    };
    // Cases run in order and each re-signs the same bundle.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        EXPECT_EQ(install(signedWindow, QStringLiteral("probe")), QStringLiteral("error 比特窗口的发布签名校验失败"));
    }
    // Signed as the publisher, the same window passes the gate and the DevTools check, and the install goes
    // on to the folder dialog, which needs an accessibility bus this session does not have.
    ASSERT_TRUE(QFile::remove(extra));
    // The extra file is removed before re-signing, so the fresh signature covers exactly the
    // bundle's contents.
    world.signer().sign(bundle, team, identifier);
    EXPECT_EQ(install(signedWindow, QStringLiteral("probe")), QStringLiteral("error ") + wendar::PluginInstall::accessibilityRequired());
    EXPECT_EQ(browser.server().count("/browser/pids/all"), 4u);
}

// The first install is held inside the browser's lookup while a second one is tried against it.
TEST_F(GuardedInstall, OneInstallAtATime) {
    test::ProbeExtension{}.write(folder(QStringLiteral("probe")));
    // The browser takes its time to name the window's process.
    std::atomic<bool> release{false};
    // The handler blocks for up to 500 × 20 ms, 10 s, until released, then answers with no
    // processes.
    bit.server().on("POST", "/browser/pids/all", [&](const httplib::Request&, httplib::Response& res) {
        for (int i = 0; i < 500 && !release.load(); ++i) bit.server().pause(std::chrono::milliseconds(20));
        res.set_content(R"({"success":true,"data":{}})", "application/json");
    });
    QProcess first;
    first.setProcessEnvironment(world.environment());
    first.start(console + QStringLiteral("/Contents/MacOS/OrvConsole"), {QStringLiteral("install"), request(window, QStringLiteral("probe"))});
    ASSERT_TRUE(first.waitForStarted(5000));
    QElapsedTimer t;
    t.start();
    while (bit.server().count("/browser/pids/all") == 0 && t.elapsed() < 10000) QThread::msleep(20);
    ASSERT_EQ(bit.server().count("/browser/pids/all"), 1u);

    // The second install is refused while the first is still waiting on the browser.
    EXPECT_EQ(install(window, QStringLiteral("probe")), QStringLiteral("error 另一项安装正在进行，请稍后重试"));
    EXPECT_TRUE(status().contains(QStringLiteral("\"installing\":true"))) << status().toStdString();
    release = true;
    ASSERT_TRUE(first.waitForFinished(20000));
    // The empty data in the handler's reply gives the first install its error.
    EXPECT_EQ(QString::fromUtf8(first.readAllStandardOutput()).trimmed(), QStringLiteral("error 比特没有返回窗口进程"));
    EXPECT_TRUE(status().contains(QStringLiteral("\"installing\":false")));
    // Free again: the next install runs (and reaches the browser).
    EXPECT_EQ(install(window, QStringLiteral("probe")), QStringLiteral("error 比特没有返回窗口进程"));
    // The handler now returns at once because release is set, and the count reaches two.
    EXPECT_EQ(bit.server().count("/browser/pids/all"), 2u);
}

}  // namespace
