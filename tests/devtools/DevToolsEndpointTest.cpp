// Opening a window's DevTools connection from its port: the version document on the loopback, then the
// connection on the address it names.
#include "Printers.h"
#include "core/devtools/DevToolsEndpoint.h"
#include "support/DevToolsPeer.h"
#include "support/HttpStandIn.h"
#include "support/TaskRunner.h"
#include "support/VirtualClock.h"

#include <gtest/gtest.h>

using namespace wendar;
using namespace std::chrono_literals;

namespace {

// Opens through the version document at port, lists the targets and closes. The test reads only
// the error text.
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
    // Only the first document names the peer's address, so only it can connect. The others fail on
    // a missing or null address, a non-loopback or wss address (refused with the same text as the
    // CDP constructor), or a top level that is not an object.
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
    // A single connection for all cases, and one /json/version request per case.
    EXPECT_EQ(peer.connectionCount(), 1);
    EXPECT_EQ(browser.count("/json/version"), static_cast<std::size_t>(cases.size()));

    // A port outside 1...65535 means the window is not running; nothing is asked.
    for (const qint64 port : {qint64(0), qint64(-1), qint64(65536), qint64(70000)}) {
        const auto out = test::tryRun(openAndList(http, port, &clock), 10s);
        EXPECT_EQ(out.error, QStringLiteral("窗口没有运行，请先打开"));
    }
    EXPECT_EQ(browser.total(), static_cast<std::size_t>(cases.size()));
}
