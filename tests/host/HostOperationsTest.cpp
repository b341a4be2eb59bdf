/*
 * Tests HostOperations through single-use HostService connections, driving each request with
 * perform and pumping the event loop until its one callback arrives. A memory keychain counts
 * reads, writes and calls so tests can show which requests reach it. A gated keychain holds calls
 * open to show waiting accounts, queued requests and cancellation when a connection is
 * invalidated. Covers request validation, status and trust replies with their reuse window,
 * per-mode credential slots and the worker's cache, the request size limit, single use of a
 * connection, and redaction of platform error text.
 */
#include "host/HostOperations.h"
#include "host/HostService.h"
#include "util/Errors.h"

#include "Fakes.h"
#include "support/TaskRunner.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <condition_variable>

using namespace wendar;
using namespace wendar::host;

namespace {

// Filled in by the reply callback; done flips once, and data and error carry what the reply gave.
struct Answer {
    bool done = false;
    std::optional<QByteArray> data;
    std::optional<QString> error;
};

// Sends one request on a fresh (or given) connection; the answer fills in when the reply comes.
std::shared_ptr<Answer> send(const std::shared_ptr<HostService>& connection, const QByteArray& request) {
    auto answer = std::make_shared<Answer>();
    // The callback keeps the answer alive through its own shared_ptr copy, so it can fire after
    // send returns.
    connection->perform(request, [answer](std::optional<QByteArray> data, std::optional<QString> error) {
        // Any second callback for the same request fails the test.
        EXPECT_FALSE(answer->done) << "a second reply for one request";
        answer->done = true;
        answer->data = std::move(data);
        answer->error = std::move(error);
    });
    return answer;
}

using test::GatedKeychain;

// Builds a compact JSON request from the extra fields plus protocol 1, the qa flag and the
// operation; the inserted keys overwrite any of the same names in extra.
QByteArray request(const QString& operation, const QJsonObject& extra = {}, bool qa = false) {
    QJsonObject o = extra;
    o.insert(QStringLiteral("protocol"), 1);
    o.insert(QStringLiteral("qa"), qa);
    o.insert(QStringLiteral("operation"), operation);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QJsonObject account(const QString& name) { return {{QStringLiteral("account"), name}}; }

class HostOperationsTest : public ::testing::Test {
protected:
    std::shared_ptr<test::MemoryKeychain> keychain = std::make_shared<test::MemoryKeychain>();
    HostOperations operations{keychain, HostOperations::Access{}};

    // A fresh connection per call, since a connection serves only one request; if the reply does
    // not arrive in time the check fails and the unfinished answer is returned.
    Answer run(const QByteArray& bytes) {
        auto answer = send(HostService::create(operations), bytes);
        EXPECT_TRUE(test::pumpUntil([&] { return answer->done; }));
        return *answer;
    }
};

}  // namespace

TEST_F(HostOperationsTest, RefusalsLeaveTheKeychainAlone) {
    // One byte over the 16384-byte largest value.
    const QByteArray big(16385, 'v');
    // The cases refuse, in turn: a non-object, broken JSON, a protocol that is not the integer 1
    // or is absent, a qa flag that is absent or not a boolean, a non-string operation, unknown
    // operations, an account that is absent, non-string or has a newline, a plugin account with
    // one or three parts after the prefix or an 81-character part, and a value that is absent, not
    // a string or one byte too long.
    const struct {
        QByteArray request;
        const char* error;  // nullptr: the JSON parser's own description
    } cases[] = {
        {"[]", "响应不是 JSON 对象"},
        {"{\"protocol\":1,", nullptr},
        {R"({"protocol":2,"qa":false,"operation":"status"})", "设备服务协议不匹配"},
        {R"({"protocol":"1","qa":false,"operation":"status"})", "设备服务协议不匹配"},
        {R"({"protocol":1.5,"qa":false,"operation":"status"})", "设备服务协议不匹配"},
        {R"({"protocol":1,"operation":"status"})", "设备服务协议不匹配"},
        {R"({"protocol":1,"qa":"false","operation":"status"})", "设备服务协议不匹配"},
        {R"({"protocol":1,"qa":false,"operation":5})", "设备服务协议不匹配"},
        {R"({"qa":false,"operation":"vault.get","account":"bit-key"})", "设备服务协议不匹配"},
        {request(QStringLiteral("vault.list")), "设备服务不支持这项操作"},
        {request(QStringLiteral("install"), {{QStringLiteral("profile"), "w"}, {QStringLiteral("plugin"), "p"}}),
         "设备服务不支持这项操作"},
        {request(QStringLiteral("vault.get")), "不允许访问这项设备凭证"},
        {request(QStringLiteral("vault.get"), {{QStringLiteral("account"), 5}}), "不允许访问这项设备凭证"},
        {request(QStringLiteral("vault.get"), account(QStringLiteral("bit-key\n"))), "不允许访问这项设备凭证"},
        {request(QStringLiteral("vault.remove"), account(QStringLiteral("plugin:a"))), "不允许访问这项设备凭证"},
        {request(QStringLiteral("vault.set"),
                 {{QStringLiteral("account"), QStringLiteral("plugin:a:b:c")}, {QStringLiteral("value"), "v"}}),
         "不允许访问这项设备凭证"},
        {request(QStringLiteral("vault.set"),
                 {{QStringLiteral("account"), QStringLiteral("plugin:") + QString(81, QLatin1Char('a')) + QStringLiteral(":p")},
                  {QStringLiteral("value"), "v"}}),
         "不允许访问这项设备凭证"},
        {request(QStringLiteral("vault.set"), account(QStringLiteral("bit-key"))), "设备凭证形状不合法"},
        {request(QStringLiteral("vault.set"), {{QStringLiteral("account"), "bit-key"}, {QStringLiteral("value"), 7}}),
         "设备凭证形状不合法"},
        {request(QStringLiteral("vault.set"),
                 {{QStringLiteral("account"), "bit-key"}, {QStringLiteral("value"), QString::fromLatin1(big)}}),
         "设备凭证形状不合法"},
    };
    // Each refusal has an error and no data; a case without a text only needs the parser's
    // description to be non-empty.
    for (const auto& c : cases) {
        const Answer a = run(c.request);
        ASSERT_TRUE(a.error.has_value()) << c.request.left(120).toStdString();
        EXPECT_FALSE(a.data.has_value());
        if (c.error) EXPECT_EQ(*a.error, QString::fromUtf8(c.error)) << c.request.left(120).toStdString();
        else EXPECT_FALSE(a.error->isEmpty());
    }
    // No case reached the keychain at all, not even for a read.
    EXPECT_EQ(keychain->calls(), 0);
}

TEST_F(HostOperationsTest, StatusAndAccessReplies) {
    // With the default Access the service reports no accessibility, nothing waiting and nothing
    // installing.
    EXPECT_EQ(run(request(QStringLiteral("status"))).data,
              QByteArray(R"({"accessibility":false,"credential_waiting":[],"host_version":"1.0.0","installing":false,"ok":true})"));
    EXPECT_EQ(run(request(QStringLiteral("request-access"))).data, QByteArray(R"({"host_version":"1.0.0","ok":true})"));

    int asked = 0;
    // The first callable answers the trust question; the second runs on request-access.
    HostOperations trusted(keychain, HostOperations::Access{[] { return true; }, [&asked] { ++asked; }});
    auto answer = send(HostService::create(trusted), request(QStringLiteral("status")));
    ASSERT_TRUE(test::pumpUntil([&] { return answer->done; }));
    EXPECT_TRUE(answer->data->contains(R"("accessibility":true)"));
    answer = send(HostService::create(trusted), request(QStringLiteral("request-access")));
    ASSERT_TRUE(test::pumpUntil([&] { return answer->done; }));
    // request-access ran the second callable exactly once.
    EXPECT_EQ(asked, 1);
}

// Asking the desktop whether the service is trusted costs round trips to other processes: an answer serves
// the status requests that follow for a while, and a request for access makes the next status ask again.
TEST_F(HostOperationsTest, TheTrustAnswerIsReusedUntilAccessIsRequested) {
    // With a reuse window of an hour the second status takes the first answer; with zero each
    // status asks again.
    const struct {
        const char* name;
        std::chrono::milliseconds reuseFor;
        int askedAfterTwoStatuses;
    } cases[] = {{"reused", std::chrono::hours(1), 1}, {"not reused", std::chrono::milliseconds(0), 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int asked = 0;
        bool answer = false;
        // The trust check counts its calls and returns answer; request-access sets answer, so only
        // a fresh check can report true.
        HostOperations operations(keychain, HostOperations::Access{[&] { ++asked; return answer; }, [&] { answer = true; }, c.reuseFor});
        const auto status = [&] {
            auto a = send(HostService::create(operations), request(QStringLiteral("status")));
            EXPECT_TRUE(test::pumpUntil([&] { return a->done; }));
            return a->data.value_or(QByteArray());
        };
        EXPECT_TRUE(status().contains(R"("accessibility":false)"));
        EXPECT_TRUE(status().contains(R"("accessibility":false)"));
        EXPECT_EQ(asked, c.askedAfterTwoStatuses);
        auto access = send(HostService::create(operations), request(QStringLiteral("request-access")));
        ASSERT_TRUE(test::pumpUntil([&] { return access->done; }));
        // After request-access the next status asks again even inside the hour, and now sees true.
        EXPECT_TRUE(status().contains(R"("accessibility":true)"));
        EXPECT_EQ(asked, c.askedAfterTwoStatuses + 1);
    }
}

TEST_F(HostOperationsTest, CredentialOperationsPerModeWithTheWorkersCache) {
    const QByteArray value(16384, 'x');  // the largest value allowed
    // A get of an account never set answers ok without a value field, and still counts as a
    // keychain read.
    EXPECT_EQ(run(request(QStringLiteral("vault.get"), account(QStringLiteral("bit-key")))).data,
              QByteArray(R"({"host_version":"1.0.0","ok":true})"));
    EXPECT_EQ(run(request(QStringLiteral("vault.set"),
                          {{QStringLiteral("account"), "bit-key"}, {QStringLiteral("value"), QString::fromLatin1(value)}}))
                  .data,
              QByteArray(R"({"host_version":"1.0.0","ok":true})"));
    // Items are keyed by service name and account; without qa the service name is
    // quorlen.orv.wendar.
    EXPECT_EQ(keychain->items.value({QStringLiteral("quorlen.orv.wendar"), QStringLiteral("bit-key")}), value);
    const Answer got = run(request(QStringLiteral("vault.get"), account(QStringLiteral("bit-key"))));
    EXPECT_EQ(got.data, QByteArray(R"({"host_version":"1.0.0","ok":true,"value":")") + value + "\"}");
    EXPECT_EQ(keychain->reads, 1);  // the second get came from the worker's memory

    // The test environment has its own service name and its own slot.
    run(request(QStringLiteral("vault.set"),
                {{QStringLiteral("account"), "plugin:w1:p-1"}, {QStringLiteral("value"), "qa-token"}}, true));
    EXPECT_EQ(keychain->items.value({QStringLiteral("quorlen.orv.wendar.gui-qa"), QStringLiteral("plugin:w1:p-1")}),
              QByteArray("qa-token"));
    // The same account without qa reads the plain slot, which holds nothing.
    EXPECT_EQ(run(request(QStringLiteral("vault.get"), account(QStringLiteral("plugin:w1:p-1")))).data,
              QByteArray(R"({"host_version":"1.0.0","ok":true})"));

    // Keychain failures come back as the vault's texts.
    keychain->forced = platform::Keychain::Result::failure(4, QStringLiteral("x"));
    // The forced result fails the remove, and its code 4 appears in the vault's text.
    EXPECT_EQ(run(request(QStringLiteral("vault.remove"), account(QStringLiteral("orv-device-token")))).error,
              QStringLiteral("钥匙串删除未完成（4）"));
}

TEST_F(HostOperationsTest, ConnectionIsUsedOnceAndSizeRefusalsDoNotClaimIt) {
    auto connection = HostService::create(operations);
    // Too large: refused at once; the connection stays unclaimed.
    auto tooLarge = send(connection, QByteArray(98305, ' '));
    // The size refusal is synchronous, so done is already true without pumping.
    ASSERT_TRUE(tooLarge->done);
    EXPECT_EQ(tooLarge->error, QStringLiteral("设备服务请求过大"));

    // Exactly the limit is read, and served.
    QByteArray exact = request(QStringLiteral("status"), {{QStringLiteral("pad"), QString()}});
    // The search string "pad":" is 7 characters long, so the padding goes inside the empty value
    // and brings the request to exactly 98304 bytes.
    exact.insert(exact.indexOf("\"pad\":\"") + 7, QByteArray(98304 - exact.size(), 'p'));
    ASSERT_EQ(exact.size(), 98304);
    auto first = send(connection, exact);
    ASSERT_TRUE(test::pumpUntil([&] { return first->done; }));
    // The size-refused send before it left the connection free, so this request is served.
    EXPECT_TRUE(first->data.has_value());

    auto second = send(connection, request(QStringLiteral("status")));
    // A second request is refused at once, without pumping.
    ASSERT_TRUE(second->done);
    EXPECT_EQ(second->error, QStringLiteral("设备服务连接已使用或关闭"));

    auto closed = HostService::create(operations);
    // Invalidating before any request also makes the connection refuse.
    closed->invalidate();
    auto late = send(closed, request(QStringLiteral("status")));
    ASSERT_TRUE(late->done);
    EXPECT_EQ(late->error, QStringLiteral("设备服务连接已使用或关闭"));
}

TEST(HostOperationsWaiting, StatusListsInFlightAccountsAndAClosedConnectionTouchesNothing) {
    auto keychain = std::make_shared<GatedKeychain>();
    HostOperations operations(keychain, HostOperations::Access{});

    // Three gets on three accounts reach the gated keychain and wait there.
    auto bit = send(HostService::create(operations), request(QStringLiteral("vault.get"), account(QStringLiteral("bit-key"))));
    auto p1 = send(HostService::create(operations), request(QStringLiteral("vault.get"), account(QStringLiteral("plugin:a:b"))));
    auto p2 = send(HostService::create(operations), request(QStringLiteral("vault.get"), account(QStringLiteral("plugin:c:d"))));
    // A set queued behind the blocked get of the same slot, whose connection then closes.
    auto queuedConnection = HostService::create(operations);
    // This set shares the bit-key slot with the blocked get, so it waits behind it instead of
    // reaching the keychain, and waiting stays at 3.
    auto queued = send(queuedConnection, request(QStringLiteral("vault.set"),
                                                 {{QStringLiteral("account"), "bit-key"}, {QStringLiteral("value"), "new"}}));
    ASSERT_TRUE(test::pumpUntil([&] { return keychain->waiting == 3; }));

    auto status = send(HostService::create(operations), request(QStringLiteral("status")));
    ASSERT_TRUE(test::pumpUntil([&] { return status->done; }));
    // credential_waiting lists the queued set as well as the three held gets, two labels for each
    // kind of account.
    EXPECT_TRUE(status->data->contains(R"("credential_waiting":["插件连接","插件连接","比特连接","比特连接"])"))
        << status->data->toStdString();

    // Invalidated before the keychain opens, so the queued set is dropped without writing.
    queuedConnection->invalidate();
    keychain->open();
    ASSERT_TRUE(test::pumpUntil([&] { return bit->done && p1->done && p2->done && queued->done; }));
    EXPECT_TRUE(bit->data.has_value());
    EXPECT_FALSE(queued->data.has_value());
    // The cancellation text is the error for the dropped set.
    EXPECT_EQ(queued->error, QStringLiteral("Operation was cancelled"));
    EXPECT_EQ(keychain->writes, 0);

    status = send(HostService::create(operations), request(QStringLiteral("status")));
    ASSERT_TRUE(test::pumpUntil([&] { return status->done; }));
    // Once every request has finished, nothing is listed as waiting.
    EXPECT_TRUE(status->data->contains(R"("credential_waiting":[])"));
}

// A connection closed while its keychain operation runs: the operation completes (the change is made), and
// the reply is the cancellation, never the result.
TEST(HostOperationsWaiting, AConnectionClosedDuringItsKeychainOperationGetsTheCancellation) {
    // Per operation, the value the bit-key item holds after the closed connection's call
    // completes.
    const struct {
        const char* operation;
        QJsonObject extra;
        QByteArray stored;  // the item afterwards
    } cases[] = {
        {"vault.get", {{QStringLiteral("account"), "bit-key"}}, "old"},
        {"vault.set", {{QStringLiteral("account"), "bit-key"}, {QStringLiteral("value"), "new"}}, "new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        auto keychain = std::make_shared<GatedKeychain>();
        keychain->items[{QStringLiteral("quorlen.orv.wendar"), QStringLiteral("bit-key")}] = "old";
        HostOperations operations(keychain, HostOperations::Access{});
        auto connection = HostService::create(operations);
        auto answer = send(connection, request(QString::fromLatin1(c.operation), c.extra));
        ASSERT_TRUE(test::pumpUntil([&] { return keychain->waiting == 1; }));  // past the worker's own check
        // Invalidated after the call is already at the keychain, so the call still goes through
        // once the keychain opens.
        connection->invalidate();
        keychain->open();
        ASSERT_TRUE(test::pumpUntil([&] { return answer->done; }));
        EXPECT_EQ(keychain->calls(), 1);
        // A get leaves the old value; a set has stored the new one despite the closed connection.
        EXPECT_EQ(keychain->items.value({QStringLiteral("quorlen.orv.wendar"), QStringLiteral("bit-key")}), c.stored);
        EXPECT_FALSE(answer->data.has_value()) << answer->data->toStdString();
        EXPECT_EQ(answer->error, QStringLiteral("Operation was cancelled"));
    }
}

namespace {
// A keychain whose platform call fails with a description that carries a secret and runs long.
class LeakyKeychain : public test::MemoryKeychain {
public:
    // Every read throws a PlatformError whose text holds a password-like value followed by 2000
    // filler characters.
    Result read(const QString&, const QString&) override {
        throw wendar::PlatformError(QStringLiteral("lookup failed: password=hunter2 ") + QString(2000, u'x'));
    }
};
}  // namespace

TEST(HostOperationsErrors, ErrorTextsAreRedactedAndCutBeforeTheyLeave) {
    auto keychain = std::make_shared<LeakyKeychain>();
    HostOperations operations{keychain, HostOperations::Access{}};
    auto answer = send(HostService::create(operations), request(QStringLiteral("vault.get"), account(QStringLiteral("bit-key"))));
    ASSERT_TRUE(test::pumpUntil([&] { return answer->done; }));
    ASSERT_TRUE(answer->error.has_value());
    // The password value is gone from the reply, the redaction marker stands in its place, and the
    // text is cut to at most 1200 characters.
    EXPECT_FALSE(answer->error->contains(QStringLiteral("hunter2")));
    EXPECT_TRUE(answer->error->contains(QStringLiteral("[敏感内容已隐藏]")));
    EXPECT_LE(answer->error->size(), 1200);
    EXPECT_FALSE(answer->data.has_value());
}
