// The DevTools client against a real headless Chromium: targets, tabs, evaluation, and the extension
// operations on unpacked probe extensions.
#include "Printers.h"
#include "BrowserFixture.h"

#include "core/devtools/CDP.h"
#include "core/devtools/ExtensionScripts.h"
#include "core/network/BitClient.h"
#include "support/BitStandIn.h"
#include "support/TaskRunner.h"

#include <QJsonArray>

#include <gtest/gtest.h>

using namespace wendar;
using namespace std::chrono_literals;
using test::BrowserFixture;
using test::ProbeExtension;

namespace {

// Opens a tab at `url` and returns the new target's id.
QCoro::Task<QString> openTab(CDP* cdp, QString url) {
    QJsonObject params;
    params.insert(QStringLiteral("url"), url);
    const QJsonObject created = co_await cdp->call(QStringLiteral("Target.createTarget"), params);
    co_return created.value(QStringLiteral("targetId")).toString();
}

// Finishes once the browser has confirmed the close, and the tab can still be listed for a short
// while after that.
QCoro::Task<> closeTab(CDP* cdp, QString id) {
    QJsonObject params;
    params.insert(QStringLiteral("targetId"), id);
    co_await cdp->call(QStringLiteral("Target.closeTarget"), params);
}

// A probe with the given display name; the variant defaults to Complete.
ProbeExtension probe(const QString& name, ProbeExtension::Variant variant = ProbeExtension::Variant::Complete) {
    ProbeExtension p;
    p.name = name;
    p.variant = variant;
    return p;
}

}  // namespace

TEST(CDPChromium, TargetsTabsAndEvaluation) {
    BrowserFixture fx({});
    fx.start();

    const auto targets = test::tryRun(fx.cdp().targets());
    ASSERT_TRUE(targets.ok()) << targets.error.toStdString();
    // A browser started with no extensions still lists one blank page target.
    const bool blank = std::any_of(targets.value->begin(), targets.value->end(), [](const QJsonObject& t) {
        return t.value("type").toString() == "page" && t.value("url").toString() == "about:blank";
    });
    EXPECT_TRUE(blank);

    const QStringList before = fx.pages();
    const auto tab = test::tryRun(openTab(&fx.cdp(), QStringLiteral("about:blank")));
    ASSERT_TRUE(tab.ok()) << tab.error.toStdString();
    // pages() formats each entry as "<id> <url>", so the new tab shows up under exactly this text.
    EXPECT_TRUE(fx.pages().contains(*tab.value + " about:blank"));

    // When `value` is set the case must succeed with that value; otherwise it must fail with
    // `error`. `gesture` is passed to evaluate(), and by the two userActivation cases it decides
    // whether the page sees user activation.
    struct Case {
        QString expression;
        bool gesture;
        std::optional<QJsonValue> value;
        QString error;
    };
    // A resolved promise is awaited and its object comes back as JSON. An undefined result, a
    // thrown error and a rejected promise all produce the same error text, so callers cannot tell
    // these three apart.
    const QList<Case> cases = {
        {"1+1", false, QJsonValue(2), {}},
        {"null", false, QJsonValue(QJsonValue::Null), {}},
        {"Promise.resolve({a:[1,'x']})", false, QJsonValue(QJsonObject{{"a", QJsonArray{1, "x"}}}), {}},
        {"navigator.userActivation.isActive", false, QJsonValue(false), {}},
        {"navigator.userActivation.isActive", true, QJsonValue(true), {}},
        {"undefined", false, std::nullopt, "插件未正常应答"},
        {"(()=>{throw new Error('x')})()", false, std::nullopt, "插件未正常应答"},
        {"Promise.reject(new Error('x'))", false, std::nullopt, "插件未正常应答"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression.toStdString());
        const auto out = test::tryRun(fx.cdp().evaluate(*tab.value, c.expression, c.gesture));
        if (c.value) {
            ASSERT_TRUE(out.ok()) << out.error.toStdString();
            EXPECT_EQ(*out.value, *c.value);
        } else {
            EXPECT_EQ(out.error, c.error);
        }
    }
    // A target id that names no target fails at the attach step, and the error names
    // Target.attachToTarget. An unknown method gets the same prefix followed by the method's name.
    EXPECT_EQ(test::tryRun(fx.cdp().evaluate(QStringLiteral("0123456789ABCDEF0123456789ABCDEF"), QStringLiteral("1"), false)).error,
              QStringLiteral("浏览器不支持或未完成操作：Target.attachToTarget"));
    EXPECT_EQ(test::tryRun(fx.cdp().call(QStringLiteral("No.suchMethod"), {})).error,
              QStringLiteral("浏览器不支持或未完成操作：No.suchMethod"));

    // The device service's one command of its own, at the browser level.
    const auto info = test::tryRun(fx.cdp().call(QStringLiteral("SystemInfo.getProcessInfo"), {}));
    ASSERT_TRUE(info.ok()) << info.error.toStdString();
    // Passes only if some entry has type "browser" and the same process id as the launched
    // browser.
    bool browserListed = false;
    for (const QJsonValue& p : info.value->value("processInfo").toArray())
        browserListed = browserListed || (p.toObject().value("type").toString() == "browser" &&
                                          p.toObject().value("id").toInteger() == fx.browser().pid());
    EXPECT_TRUE(browserListed);

    ASSERT_TRUE(test::tryRun(closeTab(&fx.cdp(), *tab.value)).ok());
    // After the close, the page list returns to its snapshot once the browser has removed the tab.
    EXPECT_EQ(fx.settledPages(before), before);
}

TEST(CDPChromium, ListsDisablesAndEnablesTheWindowsExtensions) {
    BrowserFixture fx({{"a", probe("Probe A")}, {"b", probe("Probe B")}});
    fx.start();
    const QString idA = fx.id("a");
    fx.waitForWorker(idA);
    const QStringList before = fx.pages();

    // Returns the state of A's single row, or some other text (an error or a row count) that makes
    // the caller's comparison fail.
    const auto stateOfA = [&]() -> QString {
        const auto rows = test::tryRun(fx.cdp().extensionInventory(QStringLiteral("Probe A")));
        if (!rows.ok()) return rows.error;
        if (rows.value->size() != 1) return QStringLiteral("rows: %1").arg(rows.value->size());
        // The expected row copies the actual state, so this comparison checks only the id and
        // path; the caller checks the state.
        EXPECT_EQ(rows.value->front(), (ExtensionRow{{"id", idA}, {"path", fx.folder("a")}, {"state", rows.value->front().value("state")}}));
        return rows.value->front().value("state");
    };
    EXPECT_EQ(stateOfA(), QStringLiteral("ENABLED"));
    // "Probe" begins both probes' names yet matches no rows, so the inventory matches the whole
    // name.
    const auto none = test::tryRun(fx.cdp().extensionInventory(QStringLiteral("Probe")));
    ASSERT_TRUE(none.ok()) << none.error.toStdString();
    EXPECT_TRUE(none.value->isEmpty());

    // An empty error text means the control action succeeded.
    EXPECT_EQ(test::tryRun(fx.cdp().extensionControl(idA, QStringLiteral("disable"))).error, QString());
    EXPECT_EQ(stateOfA(), QStringLiteral("DISABLED"));
    EXPECT_EQ(test::tryRun(fx.cdp().extensionControl(idA, QStringLiteral("enable"))).error, QString());
    EXPECT_EQ(stateOfA(), QStringLiteral("ENABLED"));
    // Developer mode is on and the extension enabled, so the reload settles.
    EXPECT_EQ(test::tryRun(fx.cdp().extensionControl(idA, QStringLiteral("reload"))).error, QString());
    EXPECT_EQ(stateOfA(), QStringLiteral("ENABLED"));
    // Waits for the worker again, since the reload restarts it before the next lookups.
    fx.waitForWorker(idA);

    // Probe B was never touched.
    const auto b = test::tryRun(fx.cdp().extensionInventory(QStringLiteral("Probe B")));
    // Asserted first because front() on an empty list is undefined.
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b.value->front().value("state"), QStringLiteral("ENABLED"));
    // Every temporary tab was closed again.
    EXPECT_EQ(fx.settledPages(before), before);
}

TEST(CDPChromium, FindsWakesAndIdentifiesRunningPlugins) {
    // Two probes share a name, and one's identity lookup throws. Every worker is awaited first, so
    // all four are running before any lookup.
    BrowserFixture fx({{"a", probe("Probe A")},
                       {"silent", probe("Probe Silent", ProbeExtension::Variant::IdentityThrows)},
                       {"twin1", probe("Probe Twin")},
                       {"twin2", probe("Probe Twin")}});
    fx.start();
    const QString idA = fx.id("a");
    const QString worker = fx.waitForWorker(idA);
    fx.waitForWorker(fx.id("twin1"));
    fx.waitForWorker(fx.id("twin2"));
    fx.waitForWorker(fx.id("silent"));
    const QStringList before = fx.pages();

    const QJsonObject identity{{"name", "Probe A"}, {"version", "1.0.0"}, {"id", idA}};
    const auto running = test::tryRun(fx.cdp().runtime(QStringLiteral("Probe A"), idA));
    ASSERT_TRUE(running.ok()) << running.error.toStdString();
    // The lookup must resolve to the same worker target that waitForWorker found.
    EXPECT_EQ(running.value->target, worker);
    EXPECT_EQ(running.value->info, identity);

    // Two running copies of one name: ambiguous without an id, the right one with it.
    EXPECT_EQ(test::tryRun(fx.cdp().runtime(QStringLiteral("Probe Twin"), std::nullopt)).error,
              QStringLiteral("同名插件后台不唯一，停止操作：Probe Twin"));
    const auto twin = test::tryRun(fx.cdp().runtime(QStringLiteral("Probe Twin"), fx.id("twin2")));
    ASSERT_TRUE(twin.ok()) << twin.error.toStdString();
    EXPECT_EQ(twin.value->info.value("id").toString(), fx.id("twin2"));

    // A stopped worker is woken by the lookup: by the id given, or by the one enabled copy of that name.
    // Nothing else starts it, however many lookups it takes to find it running.
    for (const std::optional<QString>& id : {std::optional<QString>(idA), std::optional<QString>()}) {
        SCOPED_TRACE(id ? "with id" : "without id");
        fx.stopAllWorkers(idA);
        const auto woken = fx.running(QStringLiteral("Probe A"), id);
        ASSERT_TRUE(woken.ok()) << woken.error.toStdString();
        EXPECT_EQ(woken.value->info, identity);
    }

    // Both copies asleep: without an id there is no one enabled copy to wake.
    EXPECT_EQ(test::tryRun(fx.cdp().runtime(QStringLiteral("Probe Twin"), std::nullopt)).error,
              QStringLiteral("插件目录标识不唯一或未启用：Probe Twin"));

    // A worker whose identity cannot be read never counts, even after the wake-up.
    EXPECT_EQ(test::tryRun(fx.cdp().runtime(QStringLiteral("Probe Silent"), std::nullopt)).error,
              QStringLiteral("插件后台尚未运行：Probe Silent"));
    // The lookups above left no tab open once the browser has settled.
    EXPECT_EQ(fx.settledPages(before), before);
}

namespace {

// Opens a connection to the window through the client, lists its targets and closes the
// connection, then returns the addresses of its page targets. If the client fails, tryRun reports
// that failure as the outcome's error.
QCoro::Task<QStringList> windowPages(const BitClient* client, QString window) {
    std::unique_ptr<CDP> cdp = co_await client->cdp(window);
    const QList<QJsonObject> targets = co_await cdp->targets();
    cdp->close();
    QStringList urls;
    for (const QJsonObject& t : targets)
        if (t.value(QStringLiteral("type")).toString() == QLatin1String("page")) urls.append(t.value("url").toString());
    co_return urls;
}

}  // namespace

// A window that has been added but not opened is refused with the not-running error. Once opened
// it shows a single blank page, and once closed it is refused again.
TEST(CDPChromium, OpensARunningWindowThroughTheBrowserApi) {
    test::BitStandIn bit;
    const QString id = bit.addWindow(QStringLiteral("直播一"));
    const BitClient client(bit.base(), QString(), std::make_shared<HTTP>());
    EXPECT_EQ(test::tryRun(windowPages(&client, id)).error, QStringLiteral("窗口没有运行，请先打开"));

    bit.openWindow(id);
    const auto pages = test::tryRun(windowPages(&client, id));
    ASSERT_TRUE(pages.ok()) << pages.error.toStdString();
    EXPECT_EQ(*pages.value, QStringList{"about:blank"});

    bit.closeWindow(id);
    EXPECT_EQ(test::tryRun(windowPages(&client, id)).error, QStringLiteral("窗口没有运行，请先打开"));
}
