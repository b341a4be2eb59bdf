/*
 * Tests of HostBridge, the console side of the device service connection. The rule tests check its
 * decisions without any service: account names, storage roots, the enabled flag and the
 * test-environment choice. BridgeTest runs each request against a StubService in a private folder,
 * with a fake code identity and in-memory defaults, and compares exact error texts and the frames
 * the stub received. Together the tests show what stops a request before connecting (no
 * requirement, a folder open to others), what stops it after connecting but before sending
 * (identity), and what happens after sending (reply form, time-out).
 */
#include "core/hostbridge/HostBridge.h"
#include "core/hostbridge/HostTransport.h"
#include "core/storage/Vault.h"
#include "util/Errors.h"
#include "platform/linux/LinuxCodeIdentity.h"
#include "platform/linux/ProcProcessTable.h"

#include "Fakes.h"
#include "StubService.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace wendar;
using namespace std::chrono_literals;

namespace {

// The host requirement the fixture puts in the bundle and gives the fake identity. A different
// text makes the identity check fail.
const QString kRequirement = QStringLiteral("identifier \"quorlen.orv.wendar.permission-host\"");

// Returns the thrown text, or a sentinel that no expected error equals, so a call that does not
// throw fails the comparison.
QString errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return describe(e);
    }
    return QStringLiteral("(no error)");
}

// With no requirement the key is left out entirely; the permission-client flag is stored as a
// plist boolean.
platform::BundleInfo consoleBundle(std::optional<platform::PlistValue> requirement, bool client = true) {
    platform::PlistValue::Dictionary keys;
    if (requirement) keys.insert(QLatin1String(HostBridge::kHostRequirementKey), *requirement);
    keys.insert(QLatin1String(HostBridge::kPermissionClientKey), client);
    return platform::BundleInfo(keys);
}

// A console-side bridge against a stub service in a private folder of the test.
class BridgeTest : public ::testing::Test {
protected:
    test::TempHome home;
    QTemporaryDir runtime{test::tempRoot() + QStringLiteral("/wendar-run-XXXXXX")};
    // This is only a path inside the temporary directory and is not created here, so a test starts
    // with no folder; StubService or makePrivateFolder creates it.
    QString folder = runtime.path() + QStringLiteral("/sock");
    std::shared_ptr<test::FakeCodeIdentity> identity = std::make_shared<test::FakeCodeIdentity>(::getpid(), kRequirement);
    // One defaults object is shared by every bridge a test builds, so a stored choice carries from
    // one bridge to the next.
    std::shared_ptr<test::MemoryDefaults> defaults = std::make_shared<test::MemoryDefaults>();

    // Each call builds a fresh bridge over the fixture's shared identity, defaults and folder; by
    // default the requirement is kRequirement.
    std::shared_ptr<HostBridge> bridge(std::optional<platform::PlistValue> requirement = platform::PlistValue(kRequirement)) {
        HostBridge::Environment env;
        env.bundle = consoleBundle(std::move(requirement));
        env.defaults = defaults;
        env.identity = identity;
        env.processes = std::make_shared<platform::ProcProcessTable>();
        env.runtimeFolder = folder;
        return std::make_shared<HostBridge>(env);
    }
    static QJsonObject vaultGet() {
        return QJsonObject{{QStringLiteral("operation"), QStringLiteral("vault.get")},
                           {QStringLiteral("account"), QStringLiteral("bit-key")}};
    }
    static QByteArray dataReply(const QByteArray& json) { return transport::replyFrame(transport::ReplyKind::Data, json); }
};

}  // namespace

// Valid names are the fixed names and plugin:<a>:<b>, where a has 1 to 80 characters and there are
// exactly two parts after the prefix. The table refuses trailing whitespace, a newline, uppercase,
// a space, a non-ASCII letter and the empty string.
TEST(HostBridgeRules, ValidAccount) {
    const struct {
        QString account;
        bool valid;
    } cases[] = {
        {QStringLiteral("bit-key"), true},
        {QStringLiteral("orv-device-token"), true},
        {QStringLiteral("plugin:w1:p-1"), true},
        {QStringLiteral("plugin:") + QString(80, QLatin1Char('a')) + QStringLiteral(":_-9"), true},
        {QStringLiteral("plugin::p"), false},
        {QStringLiteral("plugin:a:b:c"), false},
        {QStringLiteral("plugin:") + QString(81, QLatin1Char('a')) + QStringLiteral(":p"), false},
        {QStringLiteral("plugin:a:b\n"), false},
        {QStringLiteral("bit-key "), false},
        {QStringLiteral("bit-key\n"), false},
        {QStringLiteral("Bit-key"), false},
        {QStringLiteral("plugin:a:b c"), false},
        {QStringLiteral("plugin:ä:b"), false},
        {QString(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(HostBridge::validAccount(c.account), c.valid) << c.account.toStdString();
}

TEST(HostBridgeRules, RootsLieUnderHome) {
    test::TempHome home;
    // root depends only on the qa flag and the home directory, which TempHome redirects.
    EXPECT_EQ(HostBridge::root(false), home.file(QStringLiteral("Library/Application Support/Orv Wendar")));
    EXPECT_EQ(HostBridge::root(true), home.file(QStringLiteral("Library/Application Support/Orv Wendar GUI QA")));
}

TEST(HostBridgeRules, EnabledOnlyForABooleanTrue) {
    const struct {
        std::optional<platform::PlistValue> value;
        bool enabled;
    } cases[] = {
        {std::nullopt, false},
        {platform::PlistValue(true), true},
        {platform::PlistValue(false), false},
        {platform::PlistValue("true"), false},
        {platform::PlistValue(1), false},
    };
    // Only a plist boolean true enables the bridge. A missing key, a false, the string "true" and
    // the integer 1 do not.
    for (const auto& c : cases) {
        platform::PlistValue::Dictionary keys;
        if (c.value) keys.insert(QLatin1String(HostBridge::kPermissionClientKey), *c.value);
        HostBridge::Environment env;
        env.bundle = platform::BundleInfo(keys);
        EXPECT_EQ(HostBridge(env).enabled(), c.enabled);
    }
}

TEST(HostBridgeRules, TestEnvironmentChoiceIsMadeOnceAndKept) {
    test::TempHome home;
    const QString testStore = QStringLiteral("Library/Application Support/Orv Wendar GUI QA/state.sqlite");
    const QString normalStore = QStringLiteral("Library/Application Support/Orv Wendar/state.sqlite");
    auto defaults = std::make_shared<test::MemoryDefaults>();
    HostBridge::Environment env;
    env.defaults = defaults;
    const HostBridge bridge(env);

    // Neither store: false, stored; a test store created later changes nothing.
    EXPECT_FALSE(bridge.qa());
    // The first decision, made with neither store present, is stored as false. The test store
    // written afterwards changes nothing because the stored value is consulted.
    EXPECT_EQ(defaults->boolean(QLatin1String(HostBridge::kPreserveQaStorageKey)), false);
    home.write(testStore, "x");
    EXPECT_FALSE(bridge.qa());

    // Only the test store at the first decision: true, and it stays true once the normal store exists.
    defaults->values.clear();
    // Clearing the values makes the same bridge decide again, so the choice lives in the defaults
    // and not in the bridge. With only the test store present it decides true and stores that.
    EXPECT_TRUE(bridge.qa());
    home.write(normalStore, "x");
    EXPECT_TRUE(bridge.qa());
    // There are two writes, one per decision made without a stored value; answers taken from the
    // stored value write nothing.
    EXPECT_EQ(defaults->writes, 2);

    // Without a stored choice and with both stores, false.
    defaults->values.clear();
    // With both stores present and nothing stored, the decision is false.
    EXPECT_FALSE(bridge.qa());
}

TEST(HostBridgeRules, CommandLineAndDevelopmentBuildOverrideWithoutWriting) {
    test::TempHome home;
    auto defaults = std::make_shared<test::MemoryDefaults>();
    defaults->setBoolean(QLatin1String(HostBridge::kPreserveQaStorageKey), false);
    // writes is reset after seeding, so the final check counts only what the bridges write.
    defaults->writes = 0;

    HostBridge::Environment env;
    env.defaults = defaults;
    env.arguments = {QStringLiteral("OrvConsole"), QStringLiteral("--local-qa")};
    // The exact argument --local-qa overrides the stored false.
    EXPECT_TRUE(HostBridge(env).qa());

    env.arguments = {QStringLiteral("OrvConsole"), QStringLiteral("--local-qa=1")};
    // --local-qa=1 is not recognised, so the stored false applies.
    EXPECT_FALSE(HostBridge(env).qa());

    platform::PlistValue::Dictionary keys;
    keys.insert(QLatin1String(HostBridge::kDevelopmentBuildKey), true);
    env.bundle = platform::BundleInfo(keys);
    // A development-build key overrides only as a boolean true; the string "true" falls back to
    // the stored false.
    EXPECT_TRUE(HostBridge(env).qa());
    keys.insert(QLatin1String(HostBridge::kDevelopmentBuildKey), "true");
    env.bundle = platform::BundleInfo(keys);
    EXPECT_FALSE(HostBridge(env).qa());

    // Neither override is written to the defaults.
    EXPECT_EQ(defaults->writes, 0);
    EXPECT_EQ(defaults->boolean(QLatin1String(HostBridge::kPreserveQaStorageKey)), false);
}

TEST_F(BridgeTest, WithoutARequirementNothingIsOpened) {
    test::StubService stub(folder);
    stub.answer(dataReply("{}"));
    // Missing, empty and non-string requirements all stop the request before any connection: the
    // stub counts none and the identity is never asked.
    for (const auto& requirement : {std::optional<platform::PlistValue>(), std::optional<platform::PlistValue>(""),
                                    std::optional<platform::PlistValue>(true)}) {
        const auto b = bridge(requirement);
        EXPECT_EQ(errorOf([&] { b->request(vaultGet(), 2s); }), QStringLiteral("未配置固定设备服务身份，停止请求"));
    }
    EXPECT_EQ(stub.connections(), 0);
    EXPECT_EQ(identity->calls(), 0);
}

TEST_F(BridgeTest, SendsTheEnvelopeWithItsOwnProtocolAndMode) {
    test::StubService stub(folder);
    stub.answer(dataReply(R"({"host_version":"1.0.0","ok":true,"value":"k"})"));
    QJsonObject body = vaultGet();
    // The caller's protocol and qa fields are replaced. The frame carries protocol 1 and the
    // stored qa choice (false), with keys in sorted order.
    body.insert(QStringLiteral("protocol"), 7);
    body.insert(QStringLiteral("qa"), true);
    defaults->setBoolean(QLatin1String(HostBridge::kPreserveQaStorageKey), false);
    const QJsonObject reply = bridge()->request(body, 2s);
    EXPECT_EQ(reply.value(QStringLiteral("value")).toString(), QStringLiteral("k"));
    EXPECT_EQ(stub.received(),
              transport::requestFrame(R"({"account":"bit-key","operation":"vault.get","protocol":1,"qa":false})"));
}

TEST_F(BridgeTest, ReplyOutcomes) {
    const struct {
        QByteArray raw;
        const char* error;  // nullptr: the JSON parser's own text
    } cases[] = {
        {transport::replyFrame(transport::ReplyKind::Error, "不允许访问这项设备凭证"), "不允许访问这项设备凭证"},
        {dataReply("[]"), "响应不是 JSON 对象"},
        {dataReply("not json"), nullptr},
        {transport::replyFrame(transport::ReplyKind::Missing, {}), "固定设备服务响应缺失"},
        {transport::replyFrame(static_cast<transport::ReplyKind>(9), "{}"), "固定设备服务不可用"},
        {QByteArray("\x01\x7f\xff\xff\xff", 5), "固定设备服务不可用"},  // announced larger than any reply
        {QByteArray(), "固定设备服务身份校验失败或连接中断"},           // closed after accepting
        {dataReply("{}").left(6), "固定设备服务身份校验失败或连接中断"},  // broken mid-reply
    };
    test::StubService stub(folder);
    const auto b = bridge();
    // The stub answers each request with the case's raw bytes. The 5-byte case is a kind byte
    // followed by a 32-bit length of 0x7fffffff, and left(6) stops partway through the frame of
    // dataReply("{}").
    for (const auto& c : cases) {
        stub.answer(c.raw);
        const QString error = errorOf([&] { b->request(vaultGet(), 2s); });
        // When the table gives no text, the parser's message is checked only for being non-empty,
        // for being an actual throw, and for lacking the substring used in the bridge's service
        // messages.
        if (c.error) EXPECT_EQ(error, QString::fromUtf8(c.error)) << c.raw.toHex().toStdString();
        else EXPECT_FALSE(error.isEmpty() || error == QStringLiteral("(no error)") || error.contains(QStringLiteral("固定")));
    }
}

TEST_F(BridgeTest, NotRunningOrRefused) {
    const auto b = bridge();
    // No folder, then a folder without a socket.
    EXPECT_EQ(errorOf([&] { b->request(vaultGet(), 2s); }), QStringLiteral("固定设备服务未连接，请打开 Orv Wendar"));
    // A private folder with no socket in it still gives the not-connected error.
    transport::makePrivateFolder(folder);
    EXPECT_EQ(errorOf([&] { b->request(vaultGet(), 2s); }), QStringLiteral("固定设备服务未连接，请打开 Orv Wendar"));
    // The service closes without accepting.
    test::StubService stub(folder);
    // refuse closes without sending the accept byte; the bridge treats that like no service, after
    // one connection.
    stub.refuse();
    EXPECT_EQ(errorOf([&] { b->request(vaultGet(), 2s); }), QStringLiteral("固定设备服务未连接，请打开 Orv Wendar"));
    EXPECT_EQ(stub.connections(), 1);
}

TEST_F(BridgeTest, SilenceAndLateAnswersEndInTheTimeOut) {
    test::StubService stub(folder);
    const auto b = bridge();
    stub.silent();
    // With a silent stub, the 300 ms time-out ends the request with the time-out error.
    EXPECT_EQ(errorOf([&] { b->request(vaultGet(), 300ms); }), QStringLiteral("固定设备服务响应超时；请检查首次系统许可"));

    // A late answer is dropped with its connection; the next request gets its own answer.
    stub.answer(dataReply(R"({"n":1})"), 700ms);
    // The answer comes 700 ms late against a 200 ms time-out. The next request still gets n=2, not
    // the stale n=1, because the late answer went with the dropped connection.
    EXPECT_EQ(errorOf([&] { b->request(vaultGet(), 200ms); }), QStringLiteral("固定设备服务响应超时；请检查首次系统许可"));
    stub.answer(dataReply(R"({"n":2})"));
    EXPECT_EQ(b->request(vaultGet(), 2s).value(QStringLiteral("n")).toInt(), 2);
}

TEST_F(BridgeTest, AnImpostorIsRefusedBeforeAnythingIsSent) {
    test::StubService stub(folder);
    stub.answer(dataReply("{}"));
    QJsonObject secret{{QStringLiteral("operation"), QStringLiteral("vault.set")},
                       {QStringLiteral("account"), QStringLiteral("bit-key")},
                       {QStringLiteral("value"), QStringLiteral("s3cret")}};

    // The stub runs in this test program, which no code identity vouches for.
    HostBridge::Environment env;
    env.bundle = consoleBundle(platform::PlistValue(kRequirement));
    env.defaults = defaults;
    // With empty TrustedRoots, the real identity check cannot vouch for this test program, which
    // is what runs the stub.
    env.identity = std::make_shared<platform::LinuxCodeIdentity>(platform::TrustedRoots());
    env.processes = std::make_shared<platform::ProcProcessTable>();
    env.runtimeFolder = folder;
    EXPECT_EQ(errorOf([&] { HostBridge(env).request(secret, 2s); }),
              QStringLiteral("固定设备服务身份校验失败或连接中断"));

    // Trusted, but a requirement that this service does not satisfy.
    env.identity = std::make_shared<test::FakeCodeIdentity>(::getpid(), QStringLiteral("identifier \"other\""));
    // The fake identity trusts the process but holds another requirement, so the match against the
    // bundle's requirement fails.
    EXPECT_EQ(errorOf([&] { HostBridge(env).request(secret, 2s); }),
              QStringLiteral("固定设备服务身份校验失败或连接中断"));

    // The stub may take the closed connections a moment later; it must never see a byte of them.
    for (int i = 0; i < 200 && stub.connections() < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(stub.connections(), 2);
    EXPECT_TRUE(stub.received().isEmpty());
}

TEST_F(BridgeTest, AFolderOpenToOthersIsNotTrusted) {
    test::StubService stub(folder);
    stub.answer(dataReply("{}"));
    // Mode 0755 lets others enter the folder. The bridge refuses with the identity error without
    // connecting, as the zero connection count shows.
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
    EXPECT_EQ(errorOf([&] { bridge()->request(vaultGet(), 2s); }), QStringLiteral("固定设备服务身份校验失败或连接中断"));
    EXPECT_EQ(stub.connections(), 0);
}

TEST_F(BridgeTest, RoutedVaultSpeaksToTheServiceOnly) {
    test::StubService stub(folder);
    auto keychain = std::make_shared<test::MemoryKeychain>();
    // A Vault given the bridge routes through the service. The local MemoryKeychain must see no
    // call, which the last check confirms.
    const Vault vault(Vault::serviceName(false), keychain, bridge());

    stub.answer(dataReply(R"({"host_version":"1.0.0","ok":true,"value":"tok"})"));
    EXPECT_EQ(vault.get(QStringLiteral("orv-device-token")), QStringLiteral("tok"));
    // A value that is not a string, or a missing value, reads as absent rather than as an error.
    stub.answer(dataReply(R"({"ok":true,"value":12})"));
    EXPECT_EQ(vault.get(QStringLiteral("orv-device-token")), std::nullopt);
    stub.answer(dataReply(R"({"ok":true})"));
    EXPECT_EQ(vault.get(QStringLiteral("orv-device-token")), std::nullopt);

    vault.set(QStringLiteral("bit-key"), QStringLiteral("v"));
    // Each check reads the latest frame the stub received. set and remove add protocol and qa just
    // as a direct request does.
    EXPECT_EQ(stub.received(), transport::requestFrame(
                                   R"({"account":"bit-key","operation":"vault.set","protocol":1,"qa":false,"value":"v"})"));
    vault.remove(QStringLiteral("bit-key"));
    EXPECT_EQ(stub.received(),
              transport::requestFrame(R"({"account":"bit-key","operation":"vault.remove","protocol":1,"qa":false})"));

    // The text of an error reply reaches the vault's caller unchanged.
    stub.answer(transport::replyFrame(transport::ReplyKind::Error, "钥匙串保存失败（4）"));
    EXPECT_EQ(errorOf([&] { vault.set(QStringLiteral("bit-key"), QStringLiteral("v")); }),
              QStringLiteral("钥匙串保存失败（4）"));
    EXPECT_EQ(keychain->calls(), 0);
}
