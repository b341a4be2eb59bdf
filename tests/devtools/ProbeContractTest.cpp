// The probe extension honours the managed-extension contract in a real Chromium: the agent's binding,
// lease, auto-open and account-check scripts get the answers they rely on from the complete probe, and
// each variant takes its failure branch.
#include "Printers.h"
#include "BrowserFixture.h"

#include "core/plugins/ExtensionContract.h"
#include "util/Json.h"
#include "support/HttpStandIn.h"
#include "support/TaskRunner.h"

#include <gtest/gtest.h>

using namespace wendar;
using namespace std::chrono_literals;
using test::BrowserFixture;
using test::ProbeExtension;
using Variant = test::ProbeExtension::Variant;

namespace {

using contract::accountCheck;
using contract::acquireLease;
using contract::binding;
using contract::releaseLease;
const QString kPausedCheck = QStringLiteral("orvUpdPaused()");

ProbeExtension probe(const QString& name, Variant variant = Variant::Complete) {
    ProbeExtension p;
    p.name = name;
    p.variant = variant;
    return p;
}

class ProbeContract : public ::testing::Test {
protected:
    ProbeContract()
        : fx({{"a", probe("Probe A")},
              {"notoken", probe("Probe NoToken", Variant::NoSaveToken)},
              {"nobase", probe("Probe NoBase", Variant::NoSaveBase)},
              {"stale", probe("Probe Stale", Variant::EnvIgnoresSaves)},
              {"busy", probe("Probe Busy", Variant::Busy)},
              {"live", probe(test::kLiveSeatName)},
              {"live-nobase", probe(test::kLiveSeatName, Variant::NoSaveBase)},
              {"live-notab", probe(test::kLiveSeatName, Variant::NoLiveTab)}}) {
        fx.start();
        fx.waitForWorker(fx.id("a"));
    }

    // Runs a script in the service worker of the probe in `folder`, found by name and id as the agent does
    // (which wakes a stopped worker).
    test::Outcome<QJsonValue> run(const QString& name, const QString& folder, const QString& script) {
        const auto worker = fx.running(name, fx.id(folder));
        if (!worker.ok()) return {std::nullopt, worker.error};
        return test::tryRun(fx.cdp().evaluate(worker.value->target, script, false));
    }

    // Declared first so that it stops after the browser: the browser keeps idle connections to it open.
    test::HttpStandIn site;
    BrowserFixture fx;
};

}  // namespace

TEST_F(ProbeContract, BindingOfTokenAndBase) {
    const QString base = QStringLiteral("https://orv.example");
    struct Case {
        QString name, folder;
        std::optional<QJsonValue> value;
        QString error;
    };
    const QList<Case> cases = {
        {"Probe A", "a", QJsonValue(true), {}},
        {"Probe NoToken", "notoken", std::nullopt, "插件未正常应答"},
        {"Probe NoBase", "nobase", std::nullopt, "插件未正常应答"},
        {"Probe Stale", "stale", QJsonValue(false), {}},
        {test::kLiveSeatName, "live", QJsonValue(true), {}},
        {test::kLiveSeatName, "live-nobase", QJsonValue(true), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder.toStdString());
        const auto out = run(c.name, c.folder, binding(QStringLiteral("tok-1"), base));
        if (c.value) {
            ASSERT_TRUE(out.ok()) << out.error.toStdString();
            EXPECT_EQ(*out.value, *c.value);
        } else {
            EXPECT_EQ(out.error, c.error);
        }
    }
    // Saves are reflected at the next call; the live seat without its own save keeps the base in sync storage.
    EXPECT_EQ(*run("Probe A", "a", "orvEnv()").value, QJsonValue(QJsonObject{{"token", "tok-1"}, {"base", base}}));
    EXPECT_EQ(*run(test::kLiveSeatName, "live-nobase", "chrome.storage.sync.get('orvBase').then(s=>s.orvBase)").value,
              QJsonValue(base));
}

TEST_F(ProbeContract, UpdateLeaseAndBusy) {
    const QString owner = QStringLiteral("6F1E9C1A-7B35-4C0E-9D7E-3F1A2B4C5D6E");
    const QString other = QStringLiteral("00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(*run("Probe A", "a", kPausedCheck).value, QJsonValue(false));
    EXPECT_EQ(*run("Probe A", "a", acquireLease(owner)).value, QJsonValue(true));
    EXPECT_EQ(*run("Probe A", "a", kPausedCheck).value, QJsonValue(true));
    // A lease in force refuses a second acquire; a release by another owner leaves it.
    EXPECT_EQ(*run("Probe A", "a", acquireLease(other)).value, QJsonValue(false));
    EXPECT_EQ(*run("Probe A", "a", releaseLease(other)).value, QJsonValue(true));
    EXPECT_EQ(*run("Probe A", "a", kPausedCheck).value, QJsonValue(true));
    EXPECT_EQ(*run("Probe A", "a", releaseLease(owner)).value, QJsonValue(true));
    EXPECT_EQ(*run("Probe A", "a", kPausedCheck).value, QJsonValue(false));
    // A lease whose time has passed is over.
    EXPECT_EQ(*run("Probe A", "a", "chrome.storage.local.set({orvUpdUntil:Date.now()-1}).then(()=>orvUpdPaused())").value,
              QJsonValue(false));
    // A busy extension takes the lease but does not grant the update.
    EXPECT_EQ(*run("Probe Busy", "busy", acquireLease(owner)).value, QJsonValue(false));
    EXPECT_EQ(*run("Probe Busy", "busy", "orvBusy()").value, QJsonValue(true));
    // The restore's pause writes a lease even over another one; the idle check then needs a paused,
    // idle extension.
    EXPECT_EQ(*run("Probe A", "a", contract::idleCheck()).value, QJsonValue(false));
    EXPECT_EQ(*run("Probe A", "a", contract::pauseLease(owner)).value, QJsonValue(true));
    EXPECT_EQ(*run("Probe A", "a", contract::idleCheck()).value, QJsonValue(true));
    EXPECT_EQ(*run("Probe A", "a", releaseLease(owner)).value, QJsonValue(true));
    EXPECT_EQ(*run("Probe Busy", "busy", contract::pauseLease(other)).value, QJsonValue(true));
    EXPECT_EQ(*run("Probe Busy", "busy", contract::idleCheck()).value, QJsonValue(false));
    EXPECT_EQ(*run("Probe Busy", "busy", "chrome.storage.local.get('orvDeviceUpdateOwner').then(s=>s.orvDeviceUpdateOwner)").value,
              QJsonValue(other));
}

TEST_F(ProbeContract, AutoOpenSwitchAndAccountCheck) {
    site.on("GET", "/live/123456", test::HttpStandIn::text(R"(<html data-probe-uid="u-1"><body>live</body></html>)", "text/html"));
    site.on("GET", "/live/654321", test::HttpStandIn::text("<html><body>login</body></html>", "text/html"));
    const QString seat = test::kLiveSeatName;

    // While the switch is not off, the live seat opens its room page by itself when its worker starts.
    const QString store = "chrome.storage.local.set({probeRoomUrl:" + jsLiteral(site.url("/live/123456")) + "}).then(()=>true)";
    ASSERT_TRUE(run(seat, "live", store).ok());
    const QStringList before = fx.pages();
    fx.stopAllWorkers(fx.id("live"));
    {
        const auto woke = fx.running(seat, fx.id("live"));
        ASSERT_TRUE(woke.ok()) << woke.error.toStdString();
    }
    QStringList withRoom = before;
    withRoom.append(QString());  // the room page's entry, filled in below
    test::pumpUntil(
        [&] {
            for (const QString& page : fx.pages())
                if (page.endsWith(site.url("/live/123456"))) withRoom.last() = page;
            return !withRoom.last().isEmpty();
        },
        30s, 50ms);
    ASSERT_FALSE(withRoom.last().isEmpty()) << "the live seat did not open its room page";
    withRoom.sort();
    // A new tab is listed before its address is committed: the check may answer "no page yet" until the
    // page has loaded, so each check is repeated for a while until it gives its expected answer.
    const auto settledCheck = [&](const QString& folder, const QString& room, const QString& expected) {
        test::Outcome<QJsonValue> out;
        test::pumpUntil(
            [&] {
                out = run(seat, folder, accountCheck(room));
                return !out.ok() || *out.value == QJsonValue(expected);
            },
            30s, 100ms);
        return out;
    };
    {
        const auto out = settledCheck("live", "123456", QStringLiteral("抖音登录账号已核验"));
        ASSERT_TRUE(out.ok()) << out.error.toStdString();
        EXPECT_EQ(*out.value, QJsonValue(QStringLiteral("抖音登录账号已核验")));
    }

    // The agent switches it off, remembering the earlier setting once.
    EXPECT_EQ(*run(seat, "live", contract::liveAutoOpenOff()).value, QJsonValue(true));
    EXPECT_EQ(*run(seat, "live", contract::liveAutoOpenOff()).value, QJsonValue(true));
    EXPECT_EQ(*run(seat, "live", "chrome.storage.local.get(['liveAutoOpen','orvDevicePriorAutoOpen'])").value,
              QJsonValue(QJsonObject{{"liveAutoOpen", false}, {"orvDevicePriorAutoOpen", true}}));
    fx.stopAllWorkers(fx.id("live"));
    {
        const auto woke = fx.running(seat, fx.id("live"));
        ASSERT_TRUE(woke.ok()) << woke.error.toStdString();
    }
    test::pump(500ms);
    EXPECT_EQ(fx.settledPages(withRoom), withRoom);

    // The account check on the live page.
    QJsonObject open;
    open.insert("url", site.url("/live/654321"));
    ASSERT_TRUE(test::tryRun(fx.cdp().call("Target.createTarget", open)).ok());
    test::pump(500ms);
    // Every worker was stopped above and only the live seat's woken: the seat without a live tab is woken
    // too before its case, as the live one was.
    {
        const auto woke = fx.running(seat, fx.id("live-notab"));
        ASSERT_TRUE(woke.ok()) << woke.error.toStdString();
    }
    struct Case {
        QString folder, room, text;
    };
    const QList<Case> cases = {
        {"live", "123456", "抖音登录账号已核验"},
        {"live", "654321", "抖音账号待登录或核验"},
        {"live", "777777", "等待打开直播页"},
        {"live", "", "等待打开直播页"},
        {"live-notab", "123456", "账号检查接口不可用"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.folder + " " + c.room).toStdString());
        const auto out = settledCheck(c.folder, c.room, c.text);
        ASSERT_TRUE(out.ok()) << out.error.toStdString();
        EXPECT_EQ(*out.value, QJsonValue(c.text));
    }
}
