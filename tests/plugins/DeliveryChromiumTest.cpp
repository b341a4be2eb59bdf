// Plugin delivery end to end against real Chromium windows: the browser stand-in opens each window as a
// headless Chromium, the Orv stand-in serves real MV3 probe extensions as packages, and a test installer
// loads the staged run folders through the DevTools protocol's own unpacked-extension load. A window is
// taken over with two plugins while an old same-named extension runs from another folder; the install
// journals and disables it, and verification proves versions, binding and receipt. A probe that ignores
// the saved binding, or a copy that runs another version than the one installed, fails with its message.
#include "EngineHarness.h"

#include "core/devtools/CDP.h"
#include "core/network/BitClient.h"
#include "core/plugins/ExtensionContract.h"
#include "core/plugins/OperationRecords.h"
#include "util/Errors.h"
#include "util/Json.h"
#include "support/BitStandIn.h"
#include "support/LoadUnpackedInstaller.h"
#include "support/OrvStandIn.h"
#include "support/PackageFixtures.h"
#include "support/ProbeExtension.h"
#include "support/QtPrinters.h"
#include "support/TaskRunner.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;

namespace {

const QString kDeviceCredential = QStringLiteral("device-credential-1");
const QString kTokenA = QStringLiteral("token-A-SECRET-0001");
const QString kTokenSeat = QStringLiteral("token-SEAT-SECRET-0002");
const QString kTokenStale = QStringLiteral("token-STALE-SECRET-0003");

ProbeExtension probe(const QString& name, const QString& version,
                     ProbeExtension::Variant variant = ProbeExtension::Variant::Complete) {
    ProbeExtension p;
    p.name = name;
    p.version = version;
    p.variant = variant;
    return p;
}

class DeliveryChromium : public ::testing::Test {
protected:
    DeliveryChromium() {
        BitStandInOptions options;
        options.browser.developerMode = true;
        options.browser.extraArgs = {QStringLiteral("--enable-unsafe-extension-debugging")};
        bit = std::make_unique<BitStandIn>(options);

        h.vault->set(QStringLiteral("orv-device-token"), kDeviceCredential);
        orv.acceptCredential(kDeviceCredential);
        orv.setAutoEnroll(false);
        auto environment = h.environment();
        environment.sleeper = std::make_shared<SystemSleeper>();  // real waits: the browser is real
        environment.installer = std::make_shared<LoadUnpackedInstaller>();
        engine = Engine::create(std::nullopt, h.vault, environment);
        engine->parts().book.updateConnection([this](Connection& c) { c.orvBase = orv.base(); });
    }
    ~DeliveryChromium() override { bit.reset(); }

    void serve(const ProbeExtension& p) { orv.setPackage(p.name, json::write(probePackage(p).toJson().toObject())); }
    QList<ExtensionRow> inventory(const QString& window, const QString& name) {
        auto cdp = tryRun(engine->parts().browser.current()->cdp(window), 30s);
        EXPECT_TRUE(cdp.ok()) << cdp.error.toStdString();
        if (!cdp.ok()) return {};
        auto rows = tryRun((*cdp.value)->extensionInventory(name), 30s);
        (*cdp.value)->close();
        return rows.value.value_or(QList<ExtensionRow>());
    }
    EngineHarness h;
    OrvStandIn orv;
    std::unique_ptr<BitStandIn> bit;
    std::unique_ptr<Engine> engine;
};

TEST_F(DeliveryChromium, TakeOverInstallsMigratesAndVerifies) {
    ASSERT_TRUE(ChromiumProcess::available());
    const ProbeExtension a = probe(QStringLiteral("Probe A"), QStringLiteral("1.0.0"));
    const ProbeExtension seat = probe(kLiveSeatName, QStringLiteral("2.0.0"));
    const ProbeExtension stale = probe(QStringLiteral("Probe Stale"), QStringLiteral("3.0.0"),
                                       ProbeExtension::Variant::EnvIgnoresSaves);
    serve(a);
    serve(seat);
    serve(stale);
    const Plugin pa(QStringLiteral("probe-a"), a.name, a.version);
    const Plugin ps(QStringLiteral("seat"), seat.name, seat.version);
    const Plugin pst(QStringLiteral("stale"), stale.name, stale.version);

    // An old "Probe A" runs in the first window from another folder.
    QTemporaryDir oldFolder(tempRoot() + QStringLiteral("/old-XXXXXX"));
    probe(a.name, QStringLiteral("0.9.0")).write(oldFolder.path());
    const QString one = bit->addWindow(QStringLiteral("窗口一"));
    const QString two = bit->addWindow(QStringLiteral("窗口二"));
    ChromiumOptions withOld;
    withOld.developerMode = true;
    withOld.extraArgs = {QStringLiteral("--enable-unsafe-extension-debugging")};
    withOld.extensions = {oldFolder.path()};
    bit->setWindowBrowser(one, withOld);
    for (const QString& window : {one, two}) {
        h.vault->set(Vault::pluginTokenAccount(window, pa.id), kTokenA);
        h.vault->set(Vault::pluginTokenAccount(window, ps.id), kTokenSeat);
        h.vault->set(Vault::pluginTokenAccount(window, pst.id), kTokenStale);
    }
    ASSERT_EQ(tryRun(engine->connectBit(bit->base(), QString("")), 30s).error, QString());

    // Taken over and installed: the window opens, both plugins run the installed versions, bound.
    ASSERT_EQ(tryRun(engine->adopt(offeredWindow(*engine, one), {pa, ps}), 180s).error, QString());
    const ManagedProfile w1 = *engine->parts().book.find(one);
    EXPECT_EQ(w1.status, QStringLiteral("插件已运行 · 等待打开直播页"));
    EXPECT_EQ(w1.lastError, QString());
    EXPECT_EQ(w1.runtime, (QMap<QString, QString>{{pa.id, "1.0.0"}, {ps.id, "2.0.0"}}));
    EXPECT_EQ(engine->parts().book.tokenReceipts().value(WindowBook::receiptKey(one, pa.id)), WindowBook::receiptDigest(kTokenA));
    EXPECT_EQ(engine->parts().book.tokenReceipts().value(WindowBook::receiptKey(one, ps.id)), WindowBook::receiptDigest(kTokenSeat));
    OperationRecords records(engine->parts().store);
    EXPECT_EQ(records.extensionID(one, pa.id), unpackedExtensionId(engine->parts().packages.directory(one, pa.id)));
    EXPECT_EQ(engine->parts().store.loadBytes(OperationRecords::migrationKey(one)), QByteArray("[]"));

    // The old same-named instance was disabled once the new copy ran; the managed copy stays enabled.
    QMap<QString, QString> states;
    for (const ExtensionRow& row : inventory(one, a.name)) states.insert(row.value("path"), row.value("state"));
    EXPECT_EQ(states.value(QDir(oldFolder.path()).canonicalPath()), "DISABLED");
    EXPECT_EQ(states.value(engine->parts().packages.directory(one, pa.id)), "ENABLED");

    // A copy on disk that differs from the running one fails with its message.
    engine->parts().packages.install(probePackage(probe(a.name, QStringLiteral("1.0.1"))), one, pa.id);
    EXPECT_EQ(tryRun(engine->parts().operations.verifyRuntime(one), 60s).error, QStringLiteral("插件运行版本与安装版本不同"));
    EXPECT_EQ(engine->parts().book.find(one)->status, QStringLiteral("需要处理"));

    // A probe whose environment ignores the saved binding fails verification (and so the install).
    ASSERT_EQ(tryRun(engine->adopt(offeredWindow(*engine, two), {pst}), 180s).error, QStringLiteral("插件连接配置未保存"));
    EXPECT_EQ(engine->parts().book.find(two)->status, QStringLiteral("需要处理"));
    EXPECT_EQ(engine->parts().book.find(two)->lastError, QStringLiteral("插件连接配置未保存"));

    // No plugin token in any event, error, status or the diagnostics file.
    const QString texts = recordedTexts(*engine);
    for (const QString& token : {kTokenA, kTokenSeat, kTokenStale, kDeviceCredential})
        EXPECT_FALSE(texts.contains(token)) << token.toStdString();
}

}  // namespace
