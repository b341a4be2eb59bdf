// Plugin delivery and the self-test of the install chain on real Chromium windows shown on the virtual
// display, on the desktop that the test command chose (bare, or under a window manager). The engine's native installs go to the real device service program (through the signed console
// client, one run per request), which drives each window's own folder dialog over the accessibility bus.
// The browser stand-in starts the windows from the signed browser bundle, the Orv stand-in serves real MV3
// probe extensions as packages, and the engine's data folder is the service's, under the world's home.

#include "../host/DeviceWorld.h"
#include "EngineHarness.h"

#include "core/devtools/CDP.h"
#include "core/network/BitClient.h"
#include "core/plugins/DelegatedInstall.h"
#include "core/plugins/NativeInstaller.h"
#include "core/plugins/OperationRecords.h"
#include "core/plugins/SelfTest.h"
#include "util/Errors.h"
#include "util/Json.h"
#include "support/BitStandIn.h"
#include "support/BrowserBundle.h"
#include "support/OrvStandIn.h"
#include "support/PackageFixtures.h"
#include "support/ProbeExtension.h"
#include "support/QtPrinters.h"
#include "support/SelfTestLines.h"
#include "support/TaskRunner.h"
#include "X11Desktop.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;

namespace {

const QString kDeviceCredential = QStringLiteral("device-credential-1");
const QString kTokenA = QStringLiteral("token-A-SECRET-0001");
const QString kTokenSeat = QStringLiteral("token-SEAT-SECRET-0002");
const QString kTokenStale = QStringLiteral("token-STALE-SECRET-0003");
const QString kWaitForClose = QStringLiteral("等待窗口关闭后安装");
constexpr auto kInstallLimit = 300s;  // a hang guard: installs through the service take seconds

// The console's link to the device service: every request is one run of the signed console client, which
// checks the service and sends the request as the console would.
DelegatedInstall::Link serviceLink(const DeviceWorld& world, const QString& console) {
    DelegatedInstall::Link link;
    link.enabled = [] { return true; };
    link.qa = [] { return false; };
    link.request = [&world, console](const QJsonObject& body, std::chrono::milliseconds timeout) {
        const bool install = body.value(QStringLiteral("operation")).toString() == QLatin1String("install");
        const DeviceWorld::Run run =
            world.run(console + QStringLiteral("/Contents/MacOS/OrvConsole"),
                      {install ? QStringLiteral("install") : QStringLiteral("request"), QString::fromUtf8(jsonData(body))},
                      static_cast<int>(timeout.count()) + 30000);
        const QString line = run.first();
        if (line.startsWith(QStringLiteral("ok "))) return jsonObject(line.mid(3).toUtf8());
        if (line.startsWith(QStringLiteral("error "))) throw WendarError(line.mid(6));
        throw WendarError(QStringLiteral("the console client gave no answer: ") + run.lines.join(u' '));
    };
    return link;
}

// Notes what the browser lists under the plugin's name when each native install starts.
class ObservingInstaller : public ExtensionInstaller {
public:
    explicit ObservingInstaller(std::shared_ptr<ExtensionInstaller> inner) : m_inner(std::move(inner)) {}
    bool authorized() override { return m_inner->authorized(); }
    void requestAccess() override { m_inner->requestAccess(); }
    QCoro::Task<QString> install(QString directory, QString name, CDP* cdp, qint64 pid) override {
        QMap<QString, QString> states;
        const QList<ExtensionRow> rows = co_await cdp->extensionInventory(name);
        for (const ExtensionRow& row : rows) states.insert(row.value(QStringLiteral("id")), row.value(QStringLiteral("state")));
        seen.append(states);
        const QString id = co_await m_inner->install(directory, name, cdp, pid);
        co_return id;
    }
    QList<QMap<QString, QString>> seen;  // per install: extension id -> state

private:
    std::shared_ptr<ExtensionInstaller> m_inner;
};

class DesktopWorld : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(testDisplay().isEmpty()) << "no virtual display: run under scripts/test-session";
        ASSERT_TRUE(ChromiumProcess::available());
        try {
            manager = startChosenDesktop(testDisplay());
            dialogs = std::make_unique<DialogWatch>(testDisplay());
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        // The console's data folder is the service's: the engine and the service share the world's home.
        home.emplace("HOME", QFile::encodeName(world.home()));
        service = world.makeService();
        console = world.makeConsole();
        const QString bundle = BrowserBundle::create(world.home(), world.signer());
        QDir().mkpath(world.home() + QStringLiteral("/Library/Application Support/BitBrowser/Chrome-bin/156"));
        world.startService(service, {QStringLiteral("--service")});

        browserOptions = desktopBrowserOptions();
        browserOptions.executable = BrowserBundle::executable(bundle);
        browserOptions.developerMode = true;
        browserOptions.extraArgs.append(QStringLiteral("--enable-unsafe-extension-debugging"));
        BitStandInOptions options;
        options.browser = browserOptions;
        bit = std::make_unique<BitStandIn>(options);
        BitStandIn::writeConfig(world.home(), bit->config());

        h.vault->set(QStringLiteral("orv-device-token"), kDeviceCredential);
        orv.acceptCredential(kDeviceCredential);
        orv.setAutoEnroll(false);
        start();
    }

    void TearDown() override {
        engine.reset();
        bit.reset();
        // Every test here installs through the folder dialog: of the kind the session was made to show
        // (the portal's, or the browser's own).
        if (dialogs && !HasFatalFailure()) {
            EXPECT_EQ(dialogs->wrongKind().join(QStringLiteral("; ")).toStdString(), "") << "dialogs of the kind: " << chosenDialog().toStdString();
        }
        dialogs.reset();
    }

    // A new engine on the shared data folder (a console start), installing through the service.
    void start() {
        engine.reset();
        auto environment = h.environment();
        environment.sleeper = std::make_shared<SystemSleeper>();  // real waits: the browser is real
        auto delegated = std::make_shared<DelegatedInstall>(serviceLink(world, console), environment.clock, environment.sleeper);
        installer = std::make_shared<ObservingInstaller>(std::make_shared<NativeInstaller>(nullptr, environment.sleeper, delegated));
        environment.installer = installer;
        engine = Engine::create(std::nullopt, h.vault, environment);
        engine->parts().book.updateConnection([this](Connection& c) { c.orvBase = orv.base(); });
    }

    void serve(const ProbeExtension& p) { orv.setPackage(p.name, json::write(probePackage(p).toJson().toObject())); }
    void connect() { ASSERT_EQ(tryRun(engine->connectBit(bit->base(), QString("")), 60s).error, QString()); }
    std::unique_ptr<CDP> cdpOf(const QString& window) {
        auto cdp = tryRun(engine->parts().browser.current()->cdp(window), 60s);
        EXPECT_TRUE(cdp.ok()) << cdp.error.toStdString();
        return cdp.ok() ? std::move(*cdp.value) : nullptr;
    }
    // Extension id -> state of every extension of that name in an open window.
    QMap<QString, QString> states(const QString& window, const QString& name) {
        QMap<QString, QString> out;
        std::unique_ptr<CDP> cdp = cdpOf(window);
        if (!cdp) return out;
        const auto rows = tryRun(cdp->extensionInventory(name), 60s);
        for (const ExtensionRow& row : rows.value.value_or(QList<ExtensionRow>()))
            out.insert(row.value(QStringLiteral("id")), row.value(QStringLiteral("state")));
        cdp->close();
        return out;
    }
    QByteArray journal(const QString& window) {
        return engine->parts().store.loadBytes(OperationRecords::migrationKey(window)).value_or(QByteArray());
    }
    QString runFolder(const QString& window, const QString& plugin) { return engine->parts().packages.directory(window, plugin); }

    std::unique_ptr<WindowManager> manager;  // on the desktop the test command chose
    std::unique_ptr<DialogWatch> dialogs;
    DeviceWorld world{DeviceWorld::Secrets::Session};
    EngineHarness h;
    std::optional<ScopedVariable> home;
    QString service;
    QString console;
    ChromiumOptions browserOptions;
    OrvStandIn orv;
    std::unique_ptr<BitStandIn> bit;
    std::shared_ptr<ObservingInstaller> installer;
    std::unique_ptr<Engine> engine;
};

using DesktopDelivery = DesktopWorld;

TEST_F(DesktopDelivery, TakeOverInstallsThroughTheServiceAndVerifiesOnRealWindows) {
    const ProbeExtension a = ProbeExtension{QStringLiteral("Probe A"), QStringLiteral("1.0.0")};
    const ProbeExtension seat = ProbeExtension{kLiveSeatName, QStringLiteral("2.0.0")};
    const ProbeExtension stale = ProbeExtension{QStringLiteral("Probe Stale"), QStringLiteral("3.0.0"), ProbeExtension::Variant::EnvIgnoresSaves};
    for (const ProbeExtension& p : {a, seat, stale}) serve(p);
    const Plugin pa(QStringLiteral("probe-a"), a.name, a.version);
    const Plugin ps(QStringLiteral("seat"), seat.name, seat.version);
    const Plugin pst(QStringLiteral("stale"), stale.name, stale.version);

    // Each window runs an old same-named copy from a folder of its own.
    QTemporaryDir oldA(tempRoot() + QStringLiteral("/old-XXXXXX"));
    QTemporaryDir oldStale(tempRoot() + QStringLiteral("/old-XXXXXX"));
    ProbeExtension{a.name, QStringLiteral("0.9.0")}.write(oldA.path());
    ProbeExtension{stale.name, QStringLiteral("2.9.0")}.write(oldStale.path());
    const QString one = bit->addWindow(QStringLiteral("窗口一"));
    const QString two = bit->addWindow(QStringLiteral("窗口二"));
    ChromiumOptions withOldA = browserOptions;
    withOldA.extensions = {oldA.path()};
    bit->setWindowBrowser(one, withOldA);
    ChromiumOptions withOldStale = browserOptions;
    withOldStale.extensions = {oldStale.path()};
    bit->setWindowBrowser(two, withOldStale);
    for (const QString& window : {one, two}) {
        h.vault->set(Vault::pluginTokenAccount(window, pa.id), kTokenA);
        h.vault->set(Vault::pluginTokenAccount(window, ps.id), kTokenSeat);
        h.vault->set(Vault::pluginTokenAccount(window, pst.id), kTokenStale);
    }
    connect();

    // Taken over with two plugins: both loaded by the service through the window's folder dialog, the
    // window opened, both running the installed versions, bound, with their receipts.
    ASSERT_EQ(tryRun(engine->adopt(offeredWindow(*engine, one), {pa, ps}), kInstallLimit).error, QString());
    const ManagedProfile w1 = *engine->parts().book.find(one);
    EXPECT_EQ(w1.status, QStringLiteral("插件已运行 · 等待打开直播页"));
    EXPECT_EQ(w1.lastError, QString());
    EXPECT_EQ(w1.runtime, (QMap<QString, QString>{{pa.id, "1.0.0"}, {ps.id, "2.0.0"}}));
    EXPECT_EQ(engine->parts().book.tokenReceipts().value(WindowBook::receiptKey(one, pa.id)), WindowBook::receiptDigest(kTokenA));
    EXPECT_EQ(engine->parts().book.tokenReceipts().value(WindowBook::receiptKey(one, ps.id)), WindowBook::receiptDigest(kTokenSeat));
    OperationRecords records(engine->parts().store);
    const QString managedA = unpackedExtensionId(runFolder(one, pa.id));
    EXPECT_EQ(records.extensionID(one, pa.id), managedA);
    EXPECT_EQ(records.extensionID(one, ps.id), unpackedExtensionId(runFolder(one, ps.id)));
    EXPECT_EQ(installer->seen.size(), 2);
    EXPECT_EQ(journal(one), QByteArray("[]"));

    // The old same-named copy was journalled and disabled once the new one ran.
    const QString oldAID = unpackedExtensionId(oldA.path());
    EXPECT_EQ(states(one, a.name), (QMap<QString, QString>{{oldAID, "DISABLED"}, {managedA, "ENABLED"}}));

    // A copy on disk other than the one running fails verification with its message.
    engine->parts().packages.install(probePackage(ProbeExtension{a.name, QStringLiteral("1.0.1")}), one, pa.id);
    EXPECT_EQ(tryRun(engine->parts().operations.verifyRuntime(one), 120s).error, QStringLiteral("插件运行版本与安装版本不同"));
    EXPECT_EQ(engine->parts().book.find(one)->status, QStringLiteral("需要处理"));

    // A probe that ignores the saved binding fails the install's verification: the migration is undone,
    // the old copy enabled again and the new one disabled, the journal emptied.
    ASSERT_EQ(tryRun(engine->adopt(offeredWindow(*engine, two), {pst}), kInstallLimit).error, QStringLiteral("插件连接配置未保存"));
    EXPECT_EQ(engine->parts().book.find(two)->status, QStringLiteral("需要处理"));
    EXPECT_EQ(engine->parts().book.find(two)->lastError, QStringLiteral("插件连接配置未保存"));
    EXPECT_EQ(states(two, stale.name), (QMap<QString, QString>{{unpackedExtensionId(oldStale.path()), "ENABLED"},
                                                               {unpackedExtensionId(runFolder(two, pst.id)), "DISABLED"}}));
    EXPECT_EQ(journal(two), QByteArray("[]"));

    // No plugin token in any event, error, status or the diagnostics file.
    const QString texts = recordedTexts(*engine);
    for (const QString& token : {kTokenA, kTokenSeat, kTokenStale, kDeviceCredential})
        EXPECT_FALSE(texts.contains(token)) << token.toStdString();
}

TEST_F(DesktopDelivery, AnOpenWindowWaitsAndIsInstalledOnceClosed) {
    const ProbeExtension a = ProbeExtension{QStringLiteral("Probe A"), QStringLiteral("1.0.0")};
    const Plugin pa(QStringLiteral("probe-a"), a.name, a.version);
    const QByteArray package = json::write(probePackage(a).toJson().toObject());
    const QString window = bit->addWindow(QStringLiteral("打开着"));
    h.vault->set(Vault::pluginTokenAccount(window, pa.id), kTokenA);
    bit->openWindow(window);
    connect();

    // Open when taken over: deferred, nothing fetched or staged.
    ASSERT_EQ(tryRun(engine->adopt(offeredWindow(*engine, window), {pa}), kInstallLimit).error, QString());
    EXPECT_EQ(engine->parts().book.find(window)->status, kWaitForClose);
    EXPECT_EQ(orv.count(OrvRoute::Package), 0u);
    EXPECT_FALSE(QFileInfo::exists(runFolder(window, pa.id)));

    // Closed, then opened by a person while its package downloads: the install stops before staging.
    bit->closeWindow(window);
    std::atomic<int> downloads{0};
    orv.server().on("GET", OrvStandIn::path(OrvRoute::Package), [&](const httplib::Request&, httplib::Response& res) {
        if (++downloads == 1) bit->openWindow(window);
        res.set_content(package.toStdString(), "application/json");
    });
    ASSERT_EQ(tryRun(engine->parts().operations.installProfile(window), kInstallLimit).error, QString());
    EXPECT_EQ(downloads, 1);
    EXPECT_EQ(engine->parts().book.find(window)->status, kWaitForClose);
    EXPECT_FALSE(QFileInfo::exists(runFolder(window, pa.id)));
    EXPECT_TRUE(installer->seen.isEmpty());

    // Once closed, the next install loads, opens and verifies.
    bit->closeWindow(window);
    ASSERT_EQ(tryRun(engine->parts().operations.installProfile(window), kInstallLimit).error, QString());
    const ManagedProfile done = *engine->parts().book.find(window);
    EXPECT_EQ(done.status, QStringLiteral("插件已运行 · 业务页登录待核验"));
    EXPECT_EQ(done.runtime, (QMap<QString, QString>{{pa.id, "1.0.0"}}));
    EXPECT_EQ(installer->seen.size(), 1);
    EXPECT_EQ(states(window, a.name), (QMap<QString, QString>{{unpackedExtensionId(runFolder(window, pa.id)), "ENABLED"}}));
}

TEST_F(DesktopDelivery, AnInterruptedMigrationIsUndoneByTheNextInstall) {
    const ProbeExtension a = ProbeExtension{QStringLiteral("Probe A"), QStringLiteral("1.0.0")};
    serve(a);
    const Plugin pa(QStringLiteral("probe-a"), a.name, a.version);
    const QString window = bit->addWindow(QStringLiteral("迁移"));
    h.vault->set(Vault::pluginTokenAccount(window, pa.id), kTokenA);
    bit->openWindow(window);
    connect();
    ASSERT_EQ(tryRun(engine->adopt(offeredWindow(*engine, window), {pa}), kInstallLimit).error, QString());
    ASSERT_EQ(engine->parts().book.find(window)->status, kWaitForClose);

    // An old same-named copy from another folder, loaded through the same native install (so that it
    // stays across browser restarts and can be removed).
    const QString oldFolder = runFolder(window, QStringLiteral("old-a"));
    engine->parts().packages.install(probePackage(ProbeExtension{a.name, QStringLiteral("0.9.0")}), window, QStringLiteral("old-a"));
    const qint64 pid = bit->window(window)->pid;
    std::unique_ptr<CDP> cdp = cdpOf(window);
    ASSERT_TRUE(cdp);
    const auto old = tryRun(installer->install(oldFolder, a.name, cdp.get(), pid), kInstallLimit);
    ASSERT_TRUE(old.ok()) << old.error.toStdString();
    const QString oldID = *old.value;

    // A console that stopped in the middle of an install: journalled, the new copy loaded, the old one
    // disabled, and the journal never emptied.
    engine->parts().packages.install(probePackage(a), window, pa.id);
    MigrationJournal migration = engine->parts().delivery.journal();
    ASSERT_EQ(tryRun(migration.prepare(cdp.get(), window, pa), 60s).error, QString());
    const auto loaded = tryRun(installer->install(runFolder(window, pa.id), a.name, cdp.get(), pid), kInstallLimit);
    ASSERT_TRUE(loaded.ok()) << loaded.error.toStdString();
    const QString newID = *loaded.value;
    ASSERT_EQ(tryRun(cdp->extensionControl(oldID, QStringLiteral("disable")), 60s).error, QString());
    cdp->close();
    cdp.reset();
    ASSERT_TRUE(journal(window).contains(oldID.toUtf8()));
    bit->closeWindow(window);

    // The next console's install first undoes it (old copy on, the new one off, as the browser lists them
    // when the native install starts), then migrates again and verifies.
    start();
    connect();
    ASSERT_EQ(tryRun(engine->parts().operations.installProfile(window), kInstallLimit).error, QString());
    ASSERT_EQ(installer->seen.size(), 1);
    EXPECT_EQ(installer->seen.first(), (QMap<QString, QString>{{oldID, "ENABLED"}, {newID, "DISABLED"}}));
    EXPECT_EQ(engine->parts().book.find(window)->status, QStringLiteral("插件已运行 · 业务页登录待核验"));
    EXPECT_EQ(journal(window), QByteArray("[]"));
    EXPECT_EQ(states(window, a.name), (QMap<QString, QString>{{oldID, "DISABLED"}, {newID, "ENABLED"}}));

    // Interrupted again, and the old copy removed meanwhile: the recovery cannot restore it, the install
    // stops with its message and the journal stays for a person to look at.
    cdp = cdpOf(window);
    ASSERT_TRUE(cdp);
    ASSERT_EQ(tryRun(cdp->extensionControl(oldID, QStringLiteral("enable")), 60s).error, QString());
    MigrationJournal again = engine->parts().delivery.journal();
    ASSERT_EQ(tryRun(again.prepare(cdp.get(), window, pa), 60s).error, QString());
    ASSERT_EQ(tryRun(cdp->call(QStringLiteral("Extensions.uninstall"), QJsonObject{{QStringLiteral("id"), oldID}}), 60s).error,
              QString());
    cdp->close();
    cdp.reset();
    const QByteArray kept = journal(window);
    ASSERT_TRUE(kept.contains(oldID.toUtf8()));
    EXPECT_EQ(tryRun(engine->parts().operations.installProfile(window), kInstallLimit).error, QStringLiteral("旧插件已被移除，无法恢复原状态"));
    EXPECT_EQ(journal(window), kept);
    EXPECT_EQ(installer->seen.size(), 1);
}

using DesktopSelfTest = DesktopWorld;

const QStringList kPassingLines = kSelfTestPassingLines + QStringList{QStringLiteral("✓ Orv 已确认日志接收")};

TEST_F(DesktopSelfTest, AFailedRunLeavesItsWindowAndTheNextRunRemovesItAndPasses) {
    const auto report = [this] { return engine->selfTestReport().split(QLatin1Char('\n')); };
    const auto residue = [this] { return engine->parts().store.loadBytes(SelfTest::kResidueKey); };
    const auto passed = [this] { return engine->parts().store.loadBytes(SelfTest::kPassedKey); };
    const auto modifyRemark = [this](const QString& id, const QString& remark) {
        const QJsonObject body{{QStringLiteral("id"), id}, {QStringLiteral("remark"), remark}};
        ASSERT_EQ(tryRun(engine->parts().browser.current()->call(QStringLiteral("/browser/modify"), body), 30s).error, QString());
    };

    // Without the browser's built-in helper running beside the probe, the run stops at that step: the
    // probes were installed for real, the window is closed and kept, named in the residue.
    EXPECT_EQ(tryRun(engine->selfTest(), kInstallLimit).error, QStringLiteral("比特内置助手未确认共存"));
    ASSERT_EQ(bit->windows().size(), 1u);
    const BitWindow left = bit->windows().front();
    const QStringList failed = kPassingLines.mid(0, 3) + QStringList{QStringLiteral("✗ 比特内置助手未确认共存"),
                                                                     QStringLiteral("自检窗口已请求关闭，保留配置供诊断：") + left.id};
    EXPECT_EQ(report(), failed);
    EXPECT_FALSE(left.open);
    EXPECT_TRUE(left.remark.startsWith(SelfTest::kRemarkPrefix));
    const QJsonObject named = jsonObject(residue().value_or("{}"));
    const QJsonObject expected{{QStringLiteral("profile_id"), left.id}, {QStringLiteral("marker"), left.remark}};
    EXPECT_EQ(named, expected);
    EXPECT_FALSE(passed().has_value());

    // Someone took the window over meanwhile (its remark changed): left alone with its message.
    modifyRemark(left.id, QStringLiteral("我的窗口"));
    EXPECT_EQ(tryRun(engine->selfTest(), kInstallLimit).error, QStringLiteral("上次自检窗口归属已改变，停止自动清理"));
    ASSERT_EQ(bit->windows().size(), 1u);
    EXPECT_EQ(bit->windows().front().remark, QStringLiteral("我的窗口"));
    EXPECT_EQ(jsonObject(residue().value_or("{}")), named);

    // Ours again, and the helper runs in every new window (a page whose address names it): the leftover
    // is removed first, then the whole run passes and removes its own window.
    modifyRemark(left.id, left.remark);
    ChromiumOptions withHelper = browserOptions;
    withHelper.startUrl = QStringLiteral("data:text/html,") + SelfTest::kHelperID;
    bit->setBrowserTemplate(withHelper);
    ASSERT_EQ(tryRun(engine->selfTest(), kInstallLimit).error, QString());
    EXPECT_EQ(report(), kPassingLines);
    EXPECT_TRUE(bit->windows().empty());
    EXPECT_EQ(residue(), QByteArray("{}"));
    EXPECT_EQ(passed(), QByteArray("true"));
    ASSERT_EQ(bit->extraLogs().size(), 1u);
    EXPECT_EQ(bit->extraLogs().front().value(QStringLiteral("log_value")), QStringLiteral("passed"));
}

}  // namespace
