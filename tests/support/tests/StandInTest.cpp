// The stand-ins that later tests build on: the loopback server must stop promptly while handlers and
// streamed bodies are still waiting, and the browser stand-in must keep its table the way the browser
// API reports it.
#include "core/network/BitClient.h"
#include "util/BuildSettings.h"
#include "support/BitStandIn.h"
#include "support/HttpStandIn.h"
#include "support/RoomPages.h"
#include "support/TaskRunner.h"

#include <QElapsedTimer>
#include <QJsonArray>

#include <gtest/gtest.h>

#include <thread>

using namespace wendar;
using namespace std::chrono_literals;

// The /hang handler blocks inside server->hang(), and the /trickle handler writes one byte every
// 20 ms. Both requests are therefore still running on server threads when stop() is called.
TEST(StandIn, HttpServerStopsWhileHandlersWait) {
    auto server = std::make_unique<test::HttpStandIn>();
    server->on("GET", "/hang", [&](const httplib::Request&, httplib::Response& res) {
        // The handler gets here only after hang() returns. The client may never receive this 503.
        server->hang();
        res.status = 503;
    });
    server->on("GET", "/trickle", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
            // Because of the &&, a pause that returns false ends the stream without another write.
            // A false return from the provider closes the body.
            return server->pause(20ms) && sink.write("x", 1);
        });
    });
    HTTP http(HttpTimeouts{30s, 30s});
    // Requests in flight on the server's threads while the test thread stops it.
    auto hanging = http.data(server->url("/hang"), "GET", std::nullopt, {}, 100);
    auto trickling = http.data(server->url("/trickle"), "GET", std::nullopt, {}, 1 << 20);
    // The event loop is pumped until both handlers have been entered, so stop() is sure to meet
    // requests that are in progress.
    test::pumpUntil([&] { return server->count("/hang") == 1u && server->count("/trickle") == 1u; });
    EXPECT_EQ(server->count("/hang"), 1u);
    EXPECT_EQ(server->count("/trickle"), 1u);
    QElapsedTimer t;
    t.start();
    server->stop();
    // Both clients allow 30 s, so stopping in under 2 s shows that stop() does not wait for the
    // handlers to finish by themselves.
    EXPECT_LT(t.elapsed(), 2000);
    EXPECT_FALSE(test::tryRun(std::move(hanging), 10s).ok());
    // A body without a length ends with the connection: whatever came is the answer. It must end.
    EXPECT_NO_THROW(test::tryRun(std::move(trickling), 10s));
    // The server goes only after both tasks have ended, because the handlers capture it by
    // reference.
    server.reset();
}

TEST(StandIn, HttpServerAnswersUnscriptedPathsWith404) {
    test::HttpStandIn server;
    HTTP http(HttpTimeouts{2s, 5s});
    EXPECT_EQ(test::tryRun(http.json(server.base(), "/nothing?x=1", std::nullopt, {})).error,
              QStringLiteral("接口返回 HTTP 404"));
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // path drops the query string, target keeps it, and params holds the parsed "x".
    EXPECT_EQ(reqs[0].path, "/nothing");
    EXPECT_EQ(reqs[0].target, "/nothing?x=1");
    EXPECT_EQ(reqs[0].params.count("x"), 1u);
}

TEST(StandIn, BrowserStandInKeepsItsTableLikeTheApi) {
    test::BitStandInOptions options;
    options.realBrowsers = false;
    options.portsAsText = false;
    test::BitStandIn bit(options);
    const BitClient client(bit.base(), "", std::make_shared<HTTP>(HttpTimeouts{2s, 10s}));

    const QJsonObject settings{{"name", "新窗口"}, {"remark", "Orv-Device-Task:job-1"}, {"browserFingerPrint", QJsonObject{{"os", "MacIntel"}}}};
    const QJsonObject added = test::runSync(client.call("/browser/add", settings));
    const QString id = added.value("data").toObject().value("id").toString();
    // Window ids from /browser/add are 32 characters long.
    ASSERT_EQ(id.size(), 32);
    const QJsonObject detail = test::runSync(client.detail(id));
    EXPECT_EQ(detail.value("remark").toString(), "Orv-Device-Task:job-1");
    EXPECT_EQ(detail.value("browserFingerPrint").toObject().value("os").toString(), "MacIntel");

    test::runSync(client.call("/browser/modify", QJsonObject{{"id", id}, {"remark", "changed"}}));
    EXPECT_EQ(test::runSync(client.detail(id)).value("remark").toString(), "changed");

    test::runSync(client.call("/browser/open", QJsonObject{{"id", id}, {"queue", true}}));
    const auto ports = test::runSync(client.ports());
    ASSERT_TRUE(ports.contains(id));
    EXPECT_EQ(ports.value(id), bit.window(id)->port);
    EXPECT_EQ(test::runSync(client.pid(id)), bit.window(id)->pid);

    test::runSync(client.call("/extralog/add", QJsonObject{{"summary", "ok"}}));
    ASSERT_EQ(bit.extraLogs().size(), 1u);

    // Close removes the window from the ports list and delete removes it from the profiles. A
    // detail call for the deleted id then fails with the client's error message for that route.
    test::runSync(client.call("/browser/close", QJsonObject{{"id", id}}));
    EXPECT_TRUE(test::runSync(client.ports()).isEmpty());
    test::runSync(client.call("/browser/delete", QJsonObject{{"id", id}}));
    EXPECT_TRUE(test::runSync(client.profiles()).isEmpty());
    EXPECT_EQ(test::tryRun(client.detail(id)).error,
              QStringLiteral("比特操作未完成：/browser/detail（请在比特中确认 API 已启用、账号与窗口可用）"));
}

// While it exists, RoomStandIn points the global roomPagePrefix at its own loopback server, and it
// puts the earlier value back when destroyed, so no later test sees its address.
TEST(StandIn, RoomStandInPointsThePrefixAtItselfAndRestoresIt) {
    const QString before = BuildSettings::current().roomPagePrefix;
    {
        test::RoomStandIn rooms;
        EXPECT_EQ(BuildSettings::current().roomPagePrefix, rooms.prefix());
        EXPECT_TRUE(rooms.prefix().startsWith("http://127.0.0.1:"));
    }
    EXPECT_EQ(BuildSettings::current().roomPagePrefix, before);
}
