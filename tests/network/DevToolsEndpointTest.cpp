// Opening a window's DevTools connection from its port: the version document on the loopback, then the
// connection on the address it names.
#include "support/QtPrinters.h"
#include "core/network/DevToolsEndpoint.h"
#include "core/network/BitClient.h"
#include "support/DevToolsPeer.h"
#include "support/HttpStandIn.h"
#include "support/TaskRunner.h"
#include "support/VirtualClock.h"

#include <gtest/gtest.h>

using namespace wendar;
using namespace std::chrono_literals;

namespace {

// Opens the DevTools connection behind the port, asks it for its targets and closes it, returning
// their count; a failure at any step ends the task with the error that tryRun reports as
// out.error.
QCoro::Task<int> openAndList(std::shared_ptr<HTTP> http, qint64 port, Sleeper* sleeper) {
    std::unique_ptr<CDP> cdp = co_await openDevTools(http, port, sleeper);
    const QList<QJsonObject> targets = co_await cdp->targets();
    cdp->close();
    co_return static_cast<int>(targets.size());
}

}  // namespace

TEST(DevToolsEndpoint, OpensTheAddressOfTheVersionDocument) {
    test::DevToolsPeer peer;
    test::VirtualClock clock;
    auto http = std::make_shared<HTTP>();
    test::HttpStandIn browser;

    struct Case {
        std::string document;
        QString error;
    };
    // An empty error marks the one case expected to open. A missing address and a null address
    // share one error. A remote host and a wss address on the loopback share the refusal, so both
    // host and scheme are checked. A top-level array fails as not an object.
    const QList<Case> cases = {
        {R"({"Browser":"Chrome/156","webSocketDebuggerUrl":")" + peer.url().toStdString() + R"("})", {}},
        {R"({"Browser":"Chrome/156"})", "窗口没有调试连接"},
        {R"({"webSocketDebuggerUrl":null})", "窗口没有调试连接"},
        {R"({"webSocketDebuggerUrl":"ws://10.0.0.8:9222/devtools/browser/x"})", "拒绝非本机浏览器调试地址"},
        {R"({"webSocketDebuggerUrl":"wss://127.0.0.1:9222/devtools/browser/x"})", "拒绝非本机浏览器调试地址"},
        {R"([])", "响应不是 JSON 对象"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        browser.on("GET", "/json/version", test::HttpStandIn::json(c.document));
        const auto out = test::tryRun(openAndList(http, browser.port(), &clock), 10s);
        EXPECT_EQ(out.error, c.error);
    }
    EXPECT_EQ(peer.connectionCount(), 1);
    // Every case, whether it opened or failed, fetched the version document exactly once.
    EXPECT_EQ(browser.count("/json/version"), static_cast<std::size_t>(cases.size()));

    // A port outside 1...65535 means the window is not running; nothing is asked.
    for (const qint64 port : {qint64(0), qint64(-1), qint64(65536), qint64(70000)}) {
        // Ports 0, -1, 65536 and 70000 each fail with the not-running error before any request is
        // made, as the unchanged total below confirms.
        const auto out = test::tryRun(openAndList(http, port, &clock), 10s);
        EXPECT_EQ(out.error, QStringLiteral("窗口没有运行，请先打开"));
    }
    EXPECT_EQ(browser.total(), static_cast<std::size_t>(cases.size()));
}

namespace {

// Works like openAndList, except that the client first resolves the window name to a port through
// the browser API.
QCoro::Task<int> openWindowAndList(const BitClient* client, QString window, Sleeper* sleeper) {
    std::unique_ptr<CDP> cdp = co_await client->cdp(window, sleeper);
    const QList<QJsonObject> targets = co_await cdp->targets();
    cdp->close();
    co_return static_cast<int>(targets.size());
}

}  // namespace

// The browser API's view of the window decides: no port, or one outside 1...65535, means not running,
// and the DevTools endpoint is then never asked.
TEST(DevToolsEndpoint, BrowserClientOpensARunningWindowOnly) {
    test::DevToolsPeer peer;
    test::VirtualClock clock;
    test::HttpStandIn devtools;
    devtools.on("GET", "/json/version",
                test::HttpStandIn::json(R"({"webSocketDebuggerUrl":")" + peer.url().toStdString() + R"("})"));
    test::HttpStandIn api;
    // Ports by window name: 0 and 70000 lie outside 1...65535, "text" carries the DevTools port as
    // a string and "num" as a number, and "absent" has no entry at all.
    const std::string ports = QStringLiteral(R"({"success":true,"data":{"zero":0,"far":70000,"text":"%1","num":%1}})")
                                  .arg(devtools.port())
                                  .toStdString();
    api.on("POST", "/browser/ports", test::HttpStandIn::json(ports));
    const BitClient client(api.base(), QStringLiteral("k"), std::make_shared<HTTP>());

    for (const QString window : {"zero", "far", "absent"}) {
        SCOPED_TRACE(window.toStdString());
        EXPECT_EQ(test::tryRun(openWindowAndList(&client, window, &clock), 10s).error,
                  QStringLiteral("窗口没有运行，请先打开"));
    }
    EXPECT_EQ(devtools.total(), 0u);
    for (const QString window : {"text", "num"}) {
        SCOPED_TRACE(window.toStdString());
        const auto out = test::tryRun(openWindowAndList(&client, window, &clock), 10s);
        // The port opens in both its string form and its number form.
        EXPECT_TRUE(out.ok()) << out.error.toStdString();
    }
    EXPECT_EQ(devtools.count("/json/version"), 2u);
    EXPECT_EQ(peer.connectionCount(), 2);

    // A failing browser API passes its own failure through.
    api.on("POST", "/browser/ports", test::HttpStandIn::json(R"({"success":false})"));
    // With success false, the error names the /browser/ports path instead of giving the
    // not-running error.
    EXPECT_EQ(test::tryRun(openWindowAndList(&client, QStringLiteral("num"), &clock), 10s).error,
              QStringLiteral("比特操作未完成：/browser/ports（请在比特中确认 API 已启用、账号与窗口可用）"));
}
