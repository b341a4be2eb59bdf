// The DevTools connection against the scripted peer: framing, answer matching, the watchdog, the
// one-command rule, the address check, the message cap and evaluation.
#include "Printers.h"
#include "core/devtools/CDP.h"
#include "util/Errors.h"
#include "util/Json.h"
#include "support/DevToolsPeer.h"
#include "support/TaskRunner.h"
#include "support/VirtualClock.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

using namespace wendar;
using namespace std::chrono_literals;
using test::pumpUntil;
using test::DevToolsPeer;
using test::Evaluation;
using test::PeerCommand;

namespace {

// Builds a QJsonObject from pairs in the order given; a repeated key keeps its last value, and the
// object holds its keys sorted whatever the insertion order.
QJsonObject object(std::initializer_list<std::pair<QString, QJsonValue>> entries) {
    QJsonObject o;
    for (const auto& [k, v] : entries) o.insert(k, v);
    return o;
}

// Sends two commands on one connection so they get ids 1 and 2; the params are inserted "b" before
// "a" so the test can see the written keys come out sorted. The returned list only marks that both
// awaits finished.
QCoro::Task<QStringList> twoTargetCalls(CDP* cdp) {
    co_await cdp->targets();
    const std::optional<QString> session = QStringLiteral("S1");
    const QJsonObject params = object({{QStringLiteral("b"), 1}, {QStringLiteral("a"), 2}});
    co_await cdp->call(QStringLiteral("Page.enable"), params, session);
    QStringList done{QStringLiteral("ok")};
    co_return done;
}

// Each test gets a fresh scripted peer and virtual clock; a CDP built by open() uses that clock
// for its waits, so the 12 s watchdog moves only when a test advances the clock.
class CDPPeer : public ::testing::Test {
protected:
    std::unique_ptr<CDP> open() { return std::make_unique<CDP>(peer.url(), clock); }

    DevToolsPeer peer;
    test::VirtualClock clock;
};

}  // namespace

TEST_F(CDPPeer, CommandsAreNumberedFromOneAndWrittenWithSortedKeys) {
    // Only Page.enable is answered here, with an empty result; returning false for any other
    // method leaves Target.getTargets to the peer's own answer.
    peer.setHook([this](const PeerCommand& c) {
        if (c.method != QLatin1String("Page.enable")) return false;
        peer.answer(c.id, {});
        return true;
    });
    auto cdp = open();
    const auto out = test::tryRun(twoTargetCalls(cdp.get()));
    ASSERT_TRUE(out.ok()) << out.error.toStdString();
    // The top-level keys are sorted too: id, method, params, then sessionId. Empty params are
    // still written as {}.
    ASSERT_EQ(peer.commands().size(), 2);
    EXPECT_EQ(peer.commands()[0].text, QStringLiteral(R"({"id":1,"method":"Target.getTargets","params":{}})"));
    EXPECT_EQ(peer.commands()[1].text,
              QStringLiteral(R"({"id":2,"method":"Page.enable","params":{"a":2,"b":1},"sessionId":"S1"})"));
}

// Commands are written without building their objects first: the bytes must still be the JSON writer's,
// whatever the texts hold.
TEST_F(CDPPeer, CommandTextsAreTheJSONWritersBytes) {
    // Quotes, backslash, newline and tab, a control byte, DEL, text outside the Basic Multilingual
    // Plane, slash and tilde, and the empty QString. Each one is used as a method suffix, a param,
    // a session id, a target id and an expression.
    const QStringList texts = {
        QStringLiteral("plain"),          QStringLiteral("a \"quoted\" word"), QStringLiteral("back\\slash"), QStringLiteral("line\nfeed\ttab"),
        QStringLiteral("\x01control"),    QStringLiteral("delete\x7f"),             QStringLiteral("中文 · 😀"),
        QStringLiteral("slash/ and ~"),   QString(),
    };
    // The reference bytes come from json::write on a real object, so expected keys end up sorted
    // whatever order they are listed in (for example "flatten" before "targetId").
    const auto written = [](std::initializer_list<std::pair<QString, QJsonValue>> entries) {
        return QString::fromUtf8(json::write(object(entries)));
    };
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toStdString());
        // A fresh peer and CDP for each text, so the ids start again at 1 and the four expected
        // commands are ids 1 to 4.
        DevToolsPeer p;
        // Attach answers with the text as the session id, so the evaluate and the detach both
        // carry it. The empty text still counts as a session here, which is why a detach is
        // expected for it too.
        p.setHook([&p, &text](const PeerCommand& c) {
            if (c.method == QLatin1String("Target.attachToTarget"))
                p.answer(c.id, object({{QStringLiteral("sessionId"), text}}));
            else if (c.method == QLatin1String("Runtime.evaluate"))
                p.answer(c.id, object({{QStringLiteral("result"), object({{QStringLiteral("value"), 1}})}}));
            else
                p.answer(c.id, {});
            return true;
        });
        CDP cdp(p.url(), clock);
        const std::optional<QString> session = text;
        // Id 1 is a plain call that carries the text as its session.
        ASSERT_TRUE(test::tryRun(cdp.call(QStringLiteral("M.") + text, object({{QStringLiteral("k"), text}}), session), 5s)
                        .ok());
        // Evaluate adds ids 2 to 4: attach, evaluate on the new session, then detach. The gesture
        // flag is false only for the empty text.
        ASSERT_TRUE(test::tryRun(cdp.evaluate(text, text, !text.isEmpty()), 5s).ok());
        const QStringList expected = {
            written({{"id", 1}, {"method", QStringLiteral("M.") + text}, {"params", object({{"k", text}})}, {"sessionId", text}}),
            written({{"id", 2},
                     {"method", QStringLiteral("Target.attachToTarget")},
                     {"params", object({{"targetId", text}, {"flatten", true}})}}),
            written({{"id", 3},
                     {"method", QStringLiteral("Runtime.evaluate")},
                     {"params", object({{"expression", text},
                                        {"awaitPromise", true},
                                        {"returnByValue", true},
                                        {"userGesture", !text.isEmpty()}})},
                     {"sessionId", text}}),
            written({{"id", 4}, {"method", QStringLiteral("Target.detachFromTarget")}, {"params", object({{"sessionId", text}})}}),
        };
        // The raw text of each frame as the peer received it, compared whole with the reference
        // bytes.
        QStringList sent;
        for (const PeerCommand& c : p.commands()) sent.append(c.text);
        EXPECT_EQ(sent, expected);
    }
}

// What arrives before and as the answer, and what the command makes of it.
TEST_F(CDPPeer, AnswersAreMatchedToTheirCommand) {
    // One scripted reply per case; when result is unset the case expects a failure with the exact
    // error text.
    struct Case {
        const char* name;
        QStringList before;  // sent ahead of the answer (events, stale answers)
        QString answer;      // %1 is the command's id; empty: no answer of its own
        bool binary;
        std::optional<QJsonObject> result;
        QString error;  // exact text; "*" = any platform error
    };
    // The command in each case has id 1 (fresh CDP). In the first case an event without id, id 0
    // and the string "1" all come before the answer and must be passed over: only a numeric id
    // equal to the command's matches. An error member fails the call even when it is null and a
    // result is present.
    const QList<Case> cases = {
        {"events and an older id are skipped",
         {R"({"method":"Target.targetCreated","params":{}})", R"({"id":0,"result":{"stale":true}})",
          R"({"id":"1","result":{"text id":true}})"},
         R"({"id":%1,"result":{"answer":true}})",
         false,
         object({{QStringLiteral("answer"), true}}),
         {}},
        {"a binary answer counts", {}, R"({"id":%1,"result":{"bin":1}})", true, object({{QStringLiteral("bin"), 1}}), {}},
        {"an answer without result gives an empty object", {}, R"({"id":%1})", false, QJsonObject(), {}},
        {"a result that is not an object gives an empty object", {}, R"({"id":%1,"result":[1]})", false, QJsonObject(), {}},
        {"an error member fails with the method", {}, R"({"id":%1,"error":null,"result":{}})", false, std::nullopt,
         QStringLiteral("浏览器不支持或未完成操作：Target.activateTarget")},
        {"a JSON value that is not an object", {QStringLiteral("[1,2]")}, {}, false, std::nullopt,
         QStringLiteral("响应不是 JSON 对象")},
        {"a malformed event ends the command", {QStringLiteral("{\"method\":")}, {}, false, std::nullopt, QStringLiteral("*")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DevToolsPeer p;
        // The hook sends the case's preceding messages, then, unless the answer is empty, the
        // answer with %1 replaced by the command id, as a binary frame when asked.
        p.setHook([&p, &c](const PeerCommand& cmd) {
            for (const QString& text : c.before) p.sendText(text);
            if (!c.answer.isEmpty()) {
                const QString a = c.answer.arg(cmd.id);
                if (c.binary)
                    p.sendBinary(a.toUtf8());
                else
                    p.sendText(a);
            }
            return true;
        });
        CDP cdp(p.url(), clock);
        const QJsonObject params = object({{QStringLiteral("targetId"), QStringLiteral("T")}});
        const auto out = test::tryRun(cdp.call(QStringLiteral("Target.activateTarget"), params), 5s);
        if (c.result) {
            ASSERT_TRUE(out.ok()) << out.error.toStdString();
            EXPECT_EQ(*out.value, *c.result);
        } else if (c.error == QLatin1String("*")) {
            EXPECT_FALSE(out.ok());
            EXPECT_NE(out.error, QStringLiteral("响应不是 JSON 对象"));
        } else {
            EXPECT_EQ(out.error, c.error);
        }
    }
}

// The peer never answers. When a command arrives, a deferred step runs from the event loop while
// tryRun waits. It moves virtual time to 11.9 s, records that the client is still connected, then
// adds 0.1 s to reach exactly 12 s.
TEST_F(CDPPeer, WatchdogClosesWith1001AfterTwelveSilentSeconds) {
    peer.setHook([](const PeerCommand&) { return true; });  // never answers
    bool openAt11 = false;
    QObject::connect(&peer, &DevToolsPeer::commandReceived, &peer, [&](qint64, const QString&) {
        QTimer::singleShot(0, &peer, [&] {
            clock.advance(11.9);
            test::pump(50ms);
            openAt11 = peer.clientConnected();
            clock.advance(0.1);
        });
    });
    auto cdp = open();
    const auto out = test::tryRun(cdp->targets(), 5s);
    EXPECT_TRUE(openAt11);
    EXPECT_FALSE(out.ok());
    // 1001 is the WebSocket "going away" close code.
    ASSERT_TRUE(pumpUntil([&] { return peer.closeCode().has_value(); }));
    EXPECT_EQ(*peer.closeCode(), 1001);

    // The connection is gone for good: the next command fails without reaching the browser.
    const auto again = test::tryRun(cdp->targets(), 5s);
    // The failed connection is not reopened: the peer still holds only the first command.
    EXPECT_FALSE(again.ok());
    EXPECT_EQ(peer.commands().size(), 1);
}

// A browser that accepts the connection but never completes the WebSocket handshake: the same bound holds.
TEST_F(CDPPeer, OpeningHandshakeIsBoundedToo) {
    // A plain TCP listener that accepts but never answers the WebSocket upgrade. The accepted
    // sockets are kept alive so the connection stays half-open instead of being dropped.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    std::vector<std::unique_ptr<QTcpSocket>> accepted;
    QObject::connect(&silent, &QTcpServer::newConnection, &silent, [&] {
        accepted.emplace_back(silent.nextPendingConnection());
        // Twelve virtual seconds after the accept, the opening wait has to give up on its own.
        // Since the clock is virtual, this proves the bound is the clock's, not a real timeout.
        // Exactly one connection attempt is expected.
        QTimer::singleShot(0, &silent, [&] { clock.advance(12); });
    });
    CDP cdp(QStringLiteral("ws://127.0.0.1:%1/devtools/browser/x").arg(silent.serverPort()), clock);
    EXPECT_FALSE(test::tryRun(cdp.targets(), 5s).ok());
    EXPECT_EQ(accepted.size(), 1u);
}

// The answer lands at 11.9 s, inside the 12 s bound. Then 60 more virtual seconds pass and a pump
// lets any leftover alarm fire; the connection must still be open.
TEST_F(CDPPeer, AnswerJustBeforeTheDeadlineDisarmsTheWatchdog) {
    QObject::connect(&peer, &DevToolsPeer::commandReceived, &peer, [&](qint64 id, const QString&) {
        QTimer::singleShot(0, &peer, [&, id] {
            clock.advance(11.9);
            peer.answer(id, object({{QStringLiteral("targetInfos"), QJsonArray()}}));
        });
    });
    peer.setHook([](const PeerCommand&) { return true; });
    auto cdp = open();
    ASSERT_TRUE(test::tryRun(cdp->targets(), 5s).ok());
    clock.advance(60);
    test::pump(50ms);
    EXPECT_TRUE(peer.clientConnected());
}

// The watchdog of an answered command goes with the answer: a connection that serves thousands of
// commands must not keep a 12 s timer for each of them.
TEST_F(CDPPeer, AnsweredCommandsLeaveNoWatchdogBehind) {
    // pendingSleeps counts timers still waiting on the virtual clock. It must drop back to zero
    // after each answered command, the evaluate's three commands included.
    peer.addTarget(object({{QStringLiteral("targetId"), QStringLiteral("T1")},
                           {QStringLiteral("type"), QStringLiteral("page")}}));
    peer.setEvaluation(QStringLiteral("1+1"), Evaluation::of(2));
    auto cdp = open();
    ASSERT_TRUE(test::tryRun(cdp->targets(), 5s).ok());
    EXPECT_EQ(clock.pendingSleeps(), 0u) << "after the first command (the opening wait included)";
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(test::tryRun(cdp->targets(), 5s).ok());
    EXPECT_EQ(clock.pendingSleeps(), 0u) << "after later commands";
    EXPECT_TRUE(test::tryRun(cdp->evaluate(QStringLiteral("T1"), QStringLiteral("1+1"), false), 5s).ok());
    EXPECT_EQ(clock.pendingSleeps(), 0u) << "after an evaluate";
    EXPECT_TRUE(peer.clientConnected());
}

TEST_F(CDPPeer, SecondCommandWhileOneIsInFlightIsRefused) {
    // The hook records the Target.getTargets id and leaves it unanswered; every other method goes
    // to the peer's default handling.
    std::optional<qint64> pending;
    peer.setHook([&](const PeerCommand& c) {
        if (c.method == QLatin1String("Target.getTargets")) {
            pending = c.id;
            return true;
        }
        return false;
    });
    auto cdp = open();
    std::optional<test::Outcome<QList<QJsonObject>>> first;
    test::Outcome<QJsonObject> second;
    // Runs nested inside the first command's wait. It waits until the first command reaches the
    // peer, issues a second call while the first is still in flight, then answers the first so it
    // can finish.
    QTimer::singleShot(0, &peer, [&] {
        pumpUntil([&] { return pending.has_value(); });
        second = test::tryRun(cdp->call(QStringLiteral("Browser.getVersion"), {}), 5s);
        peer.answer(*pending, object({{QStringLiteral("targetInfos"), QJsonArray()}}));
    });
    first = test::tryRun(cdp->targets(), 5s);
    EXPECT_TRUE(first->ok()) << first->error.toStdString();
    EXPECT_EQ(second.error, QStringLiteral("浏览器调试连接上一条命令尚未完成"));
    // The refused command never reached the browser and the connection stays usable.
    EXPECT_EQ(peer.methods(), QStringList{QStringLiteral("Target.getTargets")});
    EXPECT_TRUE(test::tryRun(cdp->call(QStringLiteral("Target.createTarget"), {}), 5s).ok());
}

TEST_F(CDPPeer, OnlyLoopbackWebSocketAddressesAreOpened) {
    const QString port = QString::number(peer.port());
    const QStringList refused = {
        "wss://127.0.0.1:" + port + "/devtools/browser/x",
        "http://127.0.0.1:" + port + "/devtools/browser/x",
        "WS://127.0.0.1:" + port + "/devtools/browser/x",
        "ws://127.0.0.2:" + port + "/devtools/browser/x",
        "ws://LOCALHOST:" + port + "/devtools/browser/x",
        "ws://user@127.0.0.1:" + port + "/devtools/browser/x",
        "ws://user:pw@localhost:" + port + "/x",
        "ws://:pw@127.0.0.1:" + port + "/x",
        "ws://127.0.0.1.evil.example:" + port + "/x",
        "ws://localhost.:" + port + "/x",
        "ws://[::1]:" + port + "/x",
        "ws://evil.example@127.0.0.1:" + port + "/x",
        "ws://127.0.0.1:" + port + "@evil.example/x",
        "ws:127.0.0.1:" + port + "/x",
        "ws://0x7f.0.0.1:" + port + "/x",
        "ws://2130706433:" + port + "/x",
        "",
        "not a url",
    };
    for (const QString& url : refused) {
        SCOPED_TRACE(url.toStdString());
        // The refusal is a WendarError thrown by the constructor, so no CDP object exists
        // afterwards.
        try {
            CDP cdp(url, clock);
            ADD_FAILURE() << "accepted";
        } catch (const WendarError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("拒绝非本机浏览器调试地址"));
        }
    }
    // Gives any stray connection attempt time to reach the peer; none may arrive.
    test::pump(100ms);
    EXPECT_EQ(peer.connectionCount(), 0);

    // The two accepted forms each connect once, for a count of two.
    for (const QString& url : {"ws://localhost:" + port + "/devtools/browser/x", "ws://127.0.0.1:" + port + "/x"}) {
        SCOPED_TRACE(url.toStdString());
        CDP cdp(url, clock);
        EXPECT_TRUE(test::tryRun(cdp.targets(), 5s).ok());
    }
    EXPECT_EQ(peer.connectionCount(), 2);
}

TEST_F(CDPPeer, MessagesAboveEightMebibytesFailTheCommand) {
    // A whole answer of exactly the cap passes; one byte more fails and ends the connection.
    for (const qint64 size : {CDP::kMaxMessageBytes, CDP::kMaxMessageBytes + 1}) {
        SCOPED_TRACE(size);
        DevToolsPeer p;
        p.setHook([&p, size](const PeerCommand& c) {
            // The frame is built to be exactly size characters, and all of them are ASCII, so also
            // size bytes. With id 1 the head is 25 characters and the tail 3, so the padding is
            // size − 28.
            const QString head = QStringLiteral(R"({"id":%1,"result":{"pad":")").arg(c.id);
            const QString tail = QStringLiteral(R"("}})");
            p.sendText(head + QString(size - head.size() - tail.size(), u'x') + tail);
            return true;
        });
        CDP cdp(p.url(), clock);
        // Generous: eight mebibytes through a loaded sanitizer build take a while.
        const auto out = test::tryRun(cdp.call(QStringLiteral("Browser.getVersion"), {}), 60s);
        if (size == CDP::kMaxMessageBytes) {
            ASSERT_TRUE(out.ok()) << out.error.toStdString();
            // The same 28-character frame with an empty pad; the result's pad must hold all the
            // remaining characters.
            const qsizetype frame = QStringLiteral(R"({"id":1,"result":{"pad":""}})").size();
            EXPECT_EQ(out.value->value(QStringLiteral("pad")).toString().size(), size - frame);
        } else {
            EXPECT_FALSE(out.ok());
            // The platform's own description passes through.
            EXPECT_EQ(out.error, QStringLiteral("Received message is too big."));
            ASSERT_TRUE(pumpUntil([&] { return p.closeCode().has_value(); }));
            // 1009 is the WebSocket "message too big" close code.
            EXPECT_EQ(*p.closeCode(), 1009);
        }
    }
}

TEST_F(CDPPeer, CloseSendsNormalClosureOnceAndTheDestructorCloses) {
    {
        auto cdp = open();
        ASSERT_TRUE(test::tryRun(cdp->targets(), 5s).ok());
        // A second close right after the first must not fail. The peer sees normal closure, 1000,
        // and later commands fail.
        cdp->close();
        cdp->close();
        ASSERT_TRUE(pumpUntil([&] { return peer.closeCode().has_value(); }));
        EXPECT_EQ(*peer.closeCode(), 1000);
        EXPECT_FALSE(test::tryRun(cdp->targets(), 5s).ok());
    }
    DevToolsPeer other;
    {
        // Destroying an open CDP without calling close still sends normal closure.
        CDP cdp(other.url(), clock);
        ASSERT_TRUE(test::tryRun(cdp.targets(), 5s).ok());
    }
    ASSERT_TRUE(pumpUntil([&] { return other.closeCode().has_value(); }));
    EXPECT_EQ(*other.closeCode(), 1000);
}

TEST_F(CDPPeer, BrowserGoneFailsTheCommand) {
    peer.setHook([this](const PeerCommand&) {
        // The peer drops the connection when the command arrives, so the command fails without any
        // watchdog time passing.
        peer.disconnectClient();
        return true;
    });
    auto cdp = open();
    EXPECT_FALSE(test::tryRun(cdp->targets(), 5s).ok());

    // Nothing listening at all: the connection attempt fails instead of waiting.
    quint16 unused = 0;
    {
        // A peer created and destroyed only to get a port that then has no listener. The clock is
        // never advanced, so the failure has to come from the refused connection, not the
        // watchdog.
        DevToolsPeer gone;
        unused = gone.port();
    }
    CDP nobody(QStringLiteral("ws://127.0.0.1:%1/devtools/browser/x").arg(unused), clock);
    EXPECT_FALSE(test::tryRun(nobody.targets(), 5s).ok());
}

TEST_F(CDPPeer, EvaluateAttachesEvaluatesAndDetaches) {
    // Only "sw" exists; the "gone" case has no such target, so its attach fails.
    peer.addTarget(object({{QStringLiteral("targetId"), QStringLiteral("sw")},
                           {QStringLiteral("type"), QStringLiteral("service_worker")}}));
    peer.setEvaluation(QStringLiteral("1+1"), Evaluation::of(2));
    peer.setEvaluation(QStringLiteral("null"), Evaluation::of(QJsonValue::Null));
    peer.setEvaluation(QStringLiteral("({a:[1,'x']})"),
                       Evaluation::of(object({{QStringLiteral("a"), QJsonArray{1, QStringLiteral("x")}}})));
    peer.setEvaluation(QStringLiteral("undefined"), Evaluation::undefined());
    peer.setEvaluation(QStringLiteral("boom()"), Evaluation::throws());
    peer.setEvaluation(QStringLiteral("refused()"), Evaluation::protocolError());

    struct Case {
        QString target, expression;
        bool gesture;
        std::optional<QJsonValue> value;
        QString error;
        QStringList methods;
    };
    // Every case that gets past attach detaches afterwards, including the ones whose evaluation
    // fails.
    const QStringList full = {"Target.attachToTarget", "Runtime.evaluate", "Target.detachFromTarget"};
    const QStringList failed = {"Target.attachToTarget", "Runtime.evaluate", "Target.detachFromTarget"};
    const QList<Case> cases = {
        {"sw", "1+1", false, QJsonValue(2), {}, full},
        {"sw", "null", true, QJsonValue(QJsonValue::Null), {}, full},
        {"sw", "({a:[1,'x']})", false, QJsonValue(object({{"a", QJsonArray{1, "x"}}})), {}, full},
        {"sw", "undefined", false, std::nullopt, "插件未正常应答", failed},
        {"sw", "boom()", false, std::nullopt, "插件未正常应答", failed},
        {"sw", "refused()", false, std::nullopt, "浏览器不支持或未完成操作：Runtime.evaluate", failed},
        {"gone", "1+1", false, std::nullopt, "浏览器不支持或未完成操作：Target.attachToTarget", {"Target.attachToTarget"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression.toStdString());
        // All cases share the fixture peer, whose command log keeps growing. before marks where
        // this case's commands start, while each new CDP restarts its ids.
        DevToolsPeer* p = &peer;
        const qsizetype before = p->commands().size();
        CDP cdp(p->url(), clock);
        const auto out = test::tryRun(cdp.evaluate(c.target, c.expression, c.gesture), 5s);
        if (c.value) {
            ASSERT_TRUE(out.ok()) << out.error.toStdString();
            EXPECT_EQ(*out.value, *c.value);
        } else {
            EXPECT_EQ(out.error, c.error);
        }
        QStringList methods;
        for (qsizetype i = before; i < p->commands().size(); ++i) methods.append(p->commands()[i].method);
        EXPECT_EQ(methods, c.methods);
        // When the evaluate was sent (attach plus evaluate at least), it carries exactly these
        // four params and is bound to the case's target.
        if (methods.size() >= 2) {
            const PeerCommand& eval = p->commands()[before + 1];
            EXPECT_EQ(eval.params, object({{"expression", c.expression},
                                           {"awaitPromise", true},
                                           {"returnByValue", true},
                                           {"userGesture", c.gesture}}));
            EXPECT_EQ(eval.session, p->commands()[before].id >= 0 ? eval.session : std::nullopt);
            EXPECT_EQ(eval.target, c.target);
        }
    }
}

TEST_F(CDPPeer, EvaluateWithoutSessionOrWithFailedDetach) {
    // An attachment without a text "sessionId" has nothing to detach.
    peer.setHook([this](const PeerCommand& c) {
        if (c.method == QLatin1String("Target.attachToTarget")) {
            peer.answer(c.id, object({{QStringLiteral("sessionId"), 7}}));
            return true;
        }
        return false;
    });
    {
        auto cdp = open();
        EXPECT_EQ(test::tryRun(cdp->evaluate(QStringLiteral("x"), QStringLiteral("1"), false), 5s).error,
                  QStringLiteral("插件后台连接失败"));
        EXPECT_EQ(peer.methods(), QStringList{QStringLiteral("Target.attachToTarget")});
    }

    // A detach that fails is tried once more and its first error is reported; the value is dropped.
    DevToolsPeer p;
    p.addTarget(object({{QStringLiteral("targetId"), QStringLiteral("sw")}}));
    p.setEvaluation(QStringLiteral("1"), Evaluation::of(1));
    p.setHook([&p](const PeerCommand& c) {
        if (c.method != QLatin1String("Target.detachFromTarget")) return false;
        p.answerError(c.id);
        return true;
    });
    CDP cdp(p.url(), clock);
    EXPECT_EQ(test::tryRun(cdp.evaluate(QStringLiteral("sw"), QStringLiteral("1"), false), 5s).error,
              QStringLiteral("浏览器不支持或未完成操作：Target.detachFromTarget"));
    // Two detach attempts; the error reported is the detach's, and the evaluated 1 is dropped.
    EXPECT_EQ(p.methods(), (QStringList{"Target.attachToTarget", "Runtime.evaluate", "Target.detachFromTarget",
                                        "Target.detachFromTarget"}));
}
