/*
 * Exercises HostListener over a local socket in a private temporary folder, with raw clients on
 * worker threads while the test thread pumps the events that serve the listener. The fixture wires
 * a memory keychain into HostOperations, a fake code identity for this process and the live
 * process table. It also gives the listener a requirement callback that it reads for each new
 * peer. Tests cover peer refusal, the one request each connection may carry, size limits, idle and
 * oldest-connection eviction, and cancellation when a client closes. A final test runs a
 * HostBridge client against the listener in the same process.
 */
#include "core/hostbridge/HostBridge.h"
#include "core/hostbridge/HostTransport.h"
#include "core/storage/Vault.h"
#include "host/HostListener.h"
#include "host/HostOperations.h"
#include "platform/linux/ProcProcessTable.h"

#include "Fakes.h"
#include "RawClient.h"
#include "StubService.h"
#include "support/TaskRunner.h"
#include "support/TempHome.h"

#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <vector>
#include <unistd.h>

using namespace wendar;
using namespace wendar::host;
using namespace std::chrono_literals;

namespace {

// Requirement the fake identity of this process is created with; the fixture's listener starts out
// demanding the same one, so RawClient peers are accepted until a test changes it.
const QString kClientRequirement = QStringLiteral("identifier \"quorlen.orv.wendar.console\"");

// Runs `work` on another thread while this thread serves the listener.
template <typename F> auto whileServing(F work) {
    // std::launch::async forces a separate thread; a deferred task would only run inside get(),
    // after the pumping had already given up.
    auto future = std::async(std::launch::async, std::move(work));
    // The listener is served by pumping this thread's events, so a blocking client here would
    // hang; polling with a zero wait keeps pumping until the work returns, for at most 20 seconds,
    // after which get() blocks without serving.
    test::pumpUntil([&] { return future.wait_for(0ms) == std::future_status::ready; }, 20s);
    return future.get();
}

class ListenerTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so the folder, socket path, keychain, operations,
    // identity and process table all exist before the listener that takes them.
    QTemporaryDir runtime{test::tempRoot() + QStringLiteral("/wendar-run-XXXXXX")};
    QString folder = runtime.path() + QStringLiteral("/sock");
    // transport::socketPath derives the socket's path inside the folder, which SetUp creates
    // before listening.
    QString socket = transport::socketPath(folder);
    std::shared_ptr<test::MemoryKeychain> keychain = std::make_shared<test::MemoryKeychain>();
    HostOperations operations{keychain, HostOperations::Access{}};
    std::shared_ptr<test::FakeCodeIdentity> identity = std::make_shared<test::FakeCodeIdentity>(::getpid(), kClientRequirement);
    std::shared_ptr<const platform::ProcessTable> processes = std::make_shared<platform::ProcProcessTable>();
    // Read through the lambda below for each peer, so a test can change it between connections and
    // the next peer is checked against the new value.
    QString requirement = kClientRequirement;
    HostListener listener{operations, identity, processes, [this] { return requirement; }};

    void SetUp() override {
        // The folder must exist before listen binds the socket inside it.
        transport::makePrivateFolder(folder);
        listener.listen(socket);
    }
    // Wraps a JSON literal in the transport's request framing so tests can write requests as text.
    static QByteArray frame(const char* json) { return transport::requestFrame(QByteArray(json)); }
};

}  // namespace

TEST_F(ListenerTest, RefusedPeersGetNoAcceptByte) {
    // A cleared requirement and then one naming another identifier are each refused, and the peer
    // never sees the accept byte.
    requirement.clear();
    EXPECT_FALSE(whileServing([&] { return test::RawClient(socket).accepted(); }));
    requirement = QStringLiteral("identifier \"someone.else\"");
    EXPECT_FALSE(whileServing([&] { return test::RawClient(socket).accepted(); }));
    // Both refusals are counted and neither peer is counted as accepted.
    EXPECT_EQ(listener.refusedConnections(), 2);
    EXPECT_EQ(listener.acceptedConnections(), 0);
}

TEST_F(ListenerTest, OversizedFrameThenARequestOnTheSameConnection) {
    const auto replies = whileServing([&] {
        test::RawClient client(socket);
        EXPECT_TRUE(client.accepted());
        QList<std::optional<test::RawClient::Reply>> out;
        // 98305 bytes is one over the 98304-byte request that HostOperationsTest shows is served;
        // the refusal comes back as an error frame and leaves the connection unclaimed.
        client.send(transport::requestFrame(QByteArray(98305, ' ')));
        out.append(client.reply());
        // The first well-sized request on the same connection is still answered with status data.
        client.send(frame(R"({"operation":"status","protocol":1,"qa":false})"));
        out.append(client.reply());
        // A second request on a connection that already carried one gets the used-or-closed
        // refusal instead of a status.
        client.send(frame(R"({"operation":"status","protocol":1,"qa":false})"));
        out.append(client.reply());
        return out;
    });
    ASSERT_EQ(replies.size(), 3);
    ASSERT_TRUE(replies[0] && replies[1] && replies[2]);
    EXPECT_EQ(replies[0]->kind, static_cast<unsigned char>(transport::ReplyKind::Error));
    EXPECT_EQ(QString::fromUtf8(replies[0]->payload), QStringLiteral("设备服务请求过大"));
    EXPECT_EQ(replies[1]->kind, static_cast<unsigned char>(transport::ReplyKind::Data));
    EXPECT_TRUE(replies[1]->payload.startsWith(R"({"accessibility":false)"));
    EXPECT_EQ(QString::fromUtf8(replies[2]->payload), QStringLiteral("设备服务连接已使用或关闭"));
}

TEST_F(ListenerTest, TwoRequestsSentTogetherGetOneAnswerAndOneRefusal) {
    const auto replies = whileServing([&] {
        test::RawClient client(socket);
        EXPECT_TRUE(client.accepted());
        // Both frames go out in one write, so the listener receives them together; only one may be
        // served and the other is refused.
        client.send(frame(R"({"account":"bit-key","operation":"vault.set","protocol":1,"qa":false,"value":"a"})") +
                    frame(R"({"account":"bit-key","operation":"vault.set","protocol":1,"qa":false,"value":"b"})"));
        QStringList texts;
        for (int i = 0; i < 2; ++i) {
            const auto r = client.reply();
            texts.append(r ? QString::number(r->kind) + QLatin1Char(' ') + QString::fromUtf8(r->payload) : QStringLiteral("none"));
        }
        // Sorting makes the comparison independent of which reply arrives first; the leading
        // number is the reply kind.
        texts.sort();
        return texts;
    });
    EXPECT_EQ(replies, (QStringList{QStringLiteral("1 {\"host_version\":\"1.0.0\",\"ok\":true}"),
                                    QStringLiteral("2 设备服务连接已使用或关闭")}));
    // The stored value is "a" and the keychain was written once, so the first frame was the one
    // served and the second never reached the keychain.
    EXPECT_EQ(keychain->items.value({QStringLiteral("quorlen.orv.wendar"), QStringLiteral("bit-key")}), QByteArray("a"));
    EXPECT_EQ(keychain->writes, 1);
}

// A peer that keeps sending after its request gets one refusal and then nothing more is read: the replies
// a peer could queue by never reading are bounded, and the connection closes once its replies are out.
TEST_F(ListenerTest, NothingIsReadAfterTheRequestAndItsOneRefusal) {
    const auto replies = whileServing([&] {
        test::RawClient client(socket);
        EXPECT_TRUE(client.accepted());
        QByteArray flood = frame(R"({"operation":"status","protocol":1,"qa":false})");
        // A thousand empty frames follow the status request; if the listener kept reading, each
        // could earn another refusal.
        for (int i = 0; i < 1000; ++i) flood += frame("{}");
        client.send(flood);
        QStringList texts;
        while (const auto r = client.reply(5s)) texts.append(QString::number(r->kind) + QLatin1Char(' ') + QString::fromUtf8(r->payload).left(16));
        return texts;
    });
    // Exactly two replies: the status data and a single refusal for everything sent after it.
    EXPECT_EQ(replies, (QStringList{QStringLiteral("1 {\"accessibility\""), QStringLiteral("2 设备服务连接已使用或关闭")}));
}

// A client that closes its connection while its request waits for the keychain cancels that request: the
// change it asked for is never made.
TEST_F(ListenerTest, AClientThatClosesCancelsItsWaitingRequest) {
    // A keychain that holds each call until open() is called and counts the calls waiting at it.
    auto gated = std::make_shared<test::GatedKeychain>();
    HostOperations gatedOperations(gated, HostOperations::Access{});
    // A second listener on its own socket, so its operations use the gated keychain while sharing
    // the fixture's identity and requirement.
    HostListener gatedListener(gatedOperations, identity, processes, [this] { return requirement; });
    const QString gatedSocket = folder + QStringLiteral("/gated");
    gatedListener.listen(gatedSocket);
    // A failed check still lets the keychain's calls finish, so the test ends instead of hanging.
    const auto openAtEnd = qScopeGuard([&] { gated->open(); });

    // The first client's read holds the keychain; the second client's write waits behind it in the same slot.
    test::RawClient first(gatedSocket);
    // The get reaches the gated keychain and is held there, as waiting reaching 1 shows; pumping
    // serves the listener meanwhile.
    first.send(frame(R"({"account":"bit-key","operation":"vault.get","protocol":1,"qa":false})"));
    ASSERT_TRUE(test::pumpUntil([&] { return gated->waiting == 1; }));
    {
        test::RawClient second(gatedSocket);
        second.send(frame(R"({"account":"bit-key","operation":"vault.set","protocol":1,"qa":false,"value":"new"})"));
        // Both connections are held while the set waits behind the blocked get for the same
        // account.
        ASSERT_TRUE(test::pumpUntil([&] { return gatedListener.heldConnections() == 2; }));
    }
    // Closing the second client drops it from the held connections before the keychain opens.
    ASSERT_TRUE(test::pumpUntil([&] { return gatedListener.heldConnections() == 1; }));

    gated->open();
    // After open the get finishes; the first client checks it was accepted and then waits for its
    // reply while this thread serves.
    const auto reply = whileServing([&] { return first.accepted() ? first.reply() : std::nullopt; });
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, static_cast<unsigned char>(transport::ReplyKind::Data));
    // No write and no stored item: the closed client's set was cancelled before it ran.
    EXPECT_EQ(gated->writes, 0);
    EXPECT_TRUE(gated->items.isEmpty());
}

// Fixture adding a listener built with explicit ConnectionLimits on a separate socket.
class LimitsTest : public ListenerTest {
protected:
    // A listener of its own with small limits, beside the fixture's.
    HostListener& tight(ConnectionLimits limits) {
        // Each call replaces any earlier tight listener; it shares the fixture's operations,
        // identity and requirement.
        m_tight = std::make_unique<HostListener>(operations, identity, processes, [this] { return requirement; }, limits);
        m_tight->listen(tightSocket);
        return *m_tight;
    }
    QString tightSocket = folder + QStringLiteral("/tight");

private:
    std::unique_ptr<HostListener> m_tight;
};

TEST_F(LimitsTest, IdleConnectionsAreClosed) {
    // With a 300 ms limit, every case below must end with the listener closing the connection well
    // inside the client's 10-second wait.
    tight(ConnectionLimits{8, 300ms, 64 * 1024});
    // Each case leaves the connection idle at a different point: before any bytes, partway through
    // the length prefix, partway through the body the prefix announces, and after a full request
    // whose reply the client never reads.
    const struct {
        const char* name;
        QByteArray sent;
    } cases[] = {
        {"nothing", {}},
        {"half a length", QByteArray("\0\0", 2)},
        {"part of a body", QByteArray("\0\0\0\x0a{\"op", 7)},
        {"a request whose reply is never taken", frame(R"({"operation":"status","protocol":1,"qa":false})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(whileServing([&] {
            test::RawClient client(tightSocket);
            // Returning false fails the case without sending when the tight listener refuses the
            // peer.
            if (!client.accepted()) return false;
            client.send(c.sent);
            return client.closedByPeer(10s);
        }));
    }
}

TEST_F(LimitsTest, ANewClientTakesThePlaceOfTheOldestIdleConnection) {
    // The first limit is four connections; the 60-second idle limit is long enough that the four
    // idle clients stay open on their own.
    tight(ConnectionLimits{4, 60s, 64 * 1024});
    const auto outcome = whileServing([&] {
        std::vector<std::unique_ptr<test::RawClient>> idle;
        for (int i = 0; i < 4; ++i) {
            idle.push_back(std::make_unique<test::RawClient>(tightSocket));
            if (!idle.back()->accepted()) return QStringLiteral("idle connection %1 not accepted").arg(i);
        }
        test::RawClient client(tightSocket);
        if (!client.accepted()) return QStringLiteral("client not accepted");
        client.send(frame(R"({"operation":"status","protocol":1,"qa":false})"));
        const auto reply = client.reply();
        // A fifth client is accepted and served even though four connections were already open.
        if (!reply || reply->kind != static_cast<unsigned char>(transport::ReplyKind::Data)) return QStringLiteral("no answer");
        // The first idle client, the oldest, is the one the listener must have closed.
        return idle.front()->closedByPeer(10s) ? QStringLiteral("answered; oldest closed") : QStringLiteral("oldest kept");
    });
    EXPECT_EQ(outcome, QStringLiteral("answered; oldest closed"));
}

TEST_F(ListenerTest, TheClientAndTheServiceInOneProcess) {
    // The console's side: this process is trusted by the client's identity check as the service.
    test::TempHome home;
    // The bundle keys give the requirement the bridge demands of the service, which the identity
    // below meets, and set the permission-client key.
    platform::PlistValue::Dictionary keys;
    keys.insert(QLatin1String(HostBridge::kHostRequirementKey), QStringLiteral("identifier \"host\""));
    keys.insert(QLatin1String(HostBridge::kPermissionClientKey), true);
    HostBridge::Environment env;
    // The --local-qa argument goes with the gui-qa service name that the keychain holds
    // afterwards.
    env.arguments = {QStringLiteral("OrvConsole"), QStringLiteral("--local-qa")};
    env.bundle = platform::BundleInfo(keys);
    env.defaults = std::make_shared<test::MemoryDefaults>();
    env.identity = std::make_shared<test::FakeCodeIdentity>(::getpid(), QStringLiteral("identifier \"host\""));
    env.processes = processes;
    // The bridge looks for the service in the same folder the fixture's listener serves.
    env.runtimeFolder = folder;
    auto bridge = std::make_shared<HostBridge>(env);
    // A vault built on the bridge, so each of its calls becomes a request to the fixture's
    // listener.
    const Vault vault(Vault::serviceName(bridge->qa()), nullptr, bridge);

    const auto got = whileServing([&] {
        // Runs on the worker thread: each vault call waits on a round trip that the listener
        // answers while this thread pumps.
        vault.set(QStringLiteral("orv-device-token"), QStringLiteral("device-credential"));
        auto value = vault.get(QStringLiteral("orv-device-token"));
        vault.remove(QStringLiteral("bit-key"));
        return value;
    });
    EXPECT_EQ(got, QStringLiteral("device-credential"));
    EXPECT_EQ(keychain->items.value({QStringLiteral("quorlen.orv.wendar.gui-qa"), QStringLiteral("orv-device-token")}),
              QByteArray("device-credential"));
    // Three vault calls made three connections, one per request, since each connection carries a
    // single request.
    EXPECT_EQ(listener.acceptedConnections(), 3);
}
