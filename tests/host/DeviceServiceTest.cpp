// The real service program in a signed bundle, called by the test client in a signed console bundle, with
// a session bus and keyring of each test's own.

#include "DeviceWorld.h"

#include "support/FixtureBundle.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

using wendar::test::DeviceWorld;

namespace {

// Builds the line the test client prints for a raw reply, so reply(2, "x") gives "reply 2 x". In
// these tests kind 1 carries a JSON answer and kind 2 an error text.
QString reply(int kind, const QString& text) { return QStringLiteral("reply %1 %2").arg(kind).arg(text); }

}  // namespace

// Stores, reads and removes items through the console client, both plainly and with --local-qa.
// Each result is then checked in the keyring directly with the test keychain tool.
TEST(DeviceService, VaultRoundTripsInBothModesThroughTheRealKeychain) {
    DeviceWorld world;
    world.startService(world.makeService(), {QStringLiteral("--service")});
    const QString console = world.makeConsole();
    const QString qa = QStringLiteral("--local-qa");

    // Each DeviceWorld has a keyring of its own, so this first read meets an empty store and
    // answers absent, not an error.
    EXPECT_EQ(world.client(console, {"vault", "get", "bit-key"}).first(), QStringLiteral("absent"));
    EXPECT_EQ(world.client(console, {"vault", "set", "bit-key", "normal 秘钥"}).exitCode, 0);
    EXPECT_EQ(world.client(console, {"vault", "set", "bit-key", "qa-key", qa}).exitCode, 0);
    // This plugin token is stored in QA mode only, so the plain read below must not find it.
    EXPECT_EQ(world.client(console, {"vault", "set", "plugin:w1:p-1", "plugin-token", qa}).exitCode, 0);
    EXPECT_EQ(world.client(console, {"vault", "get", "bit-key"}).first(), QStringLiteral("value normal 秘钥"));
    EXPECT_EQ(world.client(console, {"vault", "get", "bit-key", qa}).first(), QStringLiteral("value qa-key"));
    // A read without --local-qa looks under the plain service name, where this account was never
    // written.
    EXPECT_EQ(world.client(console, {"vault", "get", "plugin:w1:p-1"}).first(), QStringLiteral("absent"));

    // Each mode has its own keychain service name.
    EXPECT_EQ(world.keychain({"get", "quorlen.orv.wendar", "bit-key"}).first(), QStringLiteral("value normal 秘钥"));
    // QA mode keeps its items under the service name with the .gui-qa suffix.
    EXPECT_EQ(world.keychain({"get", "quorlen.orv.wendar.gui-qa", "bit-key"}).first(), QStringLiteral("value qa-key"));
    EXPECT_EQ(world.keychain({"get", "quorlen.orv.wendar.gui-qa", "plugin:w1:p-1"}).first(), QStringLiteral("value plugin-token"));

    EXPECT_EQ(world.client(console, {"vault", "remove", "bit-key"}).exitCode, 0);
    // Removing an item that is already gone still exits 0, so a remove can be repeated.
    EXPECT_EQ(world.client(console, {"vault", "remove", "bit-key"}).exitCode, 0);
    EXPECT_EQ(world.client(console, {"vault", "get", "bit-key"}).first(), QStringLiteral("absent"));
    EXPECT_EQ(world.keychain({"get", "quorlen.orv.wendar", "bit-key"}).first(), QStringLiteral("absent"));
    // Removing in plain mode leaves the QA item with the same account in place.
    EXPECT_EQ(world.keychain({"get", "quorlen.orv.wendar.gui-qa", "bit-key"}).first(), QStringLiteral("value qa-key"));

    // The status answer is compared as exact text: compact JSON with its keys in sorted order, no
    // accessibility and nothing waiting for a credential.
    EXPECT_EQ(world.client(console, {"request", R"({"operation":"status"})"}).first(),
              QStringLiteral(R"(ok {"accessibility":false,"credential_waiting":[],"host_version":"1.0.0","installing":false,"ok":true})"));
}

// Sends oversized, malformed and refused requests through the client's raw command, which takes
// payload file paths. Each request must get exactly its reply, and no keyring item may remain
// afterwards.
TEST(DeviceService, BadRequestsGetTheirAnswersAndTouchNothing) {
    DeviceWorld world;
    world.startService(world.makeService(), {QStringLiteral("--service")});
    const QString console = world.makeConsole();
    const QString files = world.home() + QStringLiteral("/payloads");
    // Writes the bytes to a file under home/payloads and returns its path, because raw takes paths
    // rather than inline text.
    auto payload = [&](const QString& name, const QByteArray& bytes) {
        wendar::test::writeFixtureFile(files, name, bytes);
        return files + QLatin1Char('/') + name;
    };
    // A well-formed vault.set: every field present, protocol 1, qa false.
    const QString set = payload("set", R"({"account":"bit-key","operation":"vault.set","protocol":1,"qa":false,"value":"x"})");
    // A body of 98305 spaces, which the service answers as too large while keeping the connection
    // for one more request.
    const QString tooLarge = payload("large", QByteArray(98305, ' '));

    // Too large, then a request on the same connection, then a second request.
    EXPECT_EQ(world.client(console, {"raw", tooLarge, set, set}).lines,
              (QStringList{reply(2, "设备服务请求过大"), reply(1, R"({"host_version":"1.0.0","ok":true})"),
                           reply(2, "设备服务连接已使用或关闭")}));
    // Undoes the set that was answered with success above, so the keyring checks at the end find
    // nothing.
    EXPECT_EQ(world.client(console, {"vault", "remove", "bit-key"}).exitCode, 0);

    // Each case runs as its own raw call against the same service. A missing qa field is answered
    // like a wrong protocol number. An account with a trailing newline or too many plugin parts is
    // refused, as is a set without a value.
    const struct {
        QByteArray request;
        QString answer;
    } cases[] = {
        {"{\"protocol\":1,\"qa\":", QString()},  // the parser's own description
        {"[]", reply(2, "响应不是 JSON 对象")},
        {R"({"account":"bit-key","operation":"vault.set","protocol":2,"qa":false,"value":"x"})", reply(2, "设备服务协议不匹配")},
        {R"({"account":"bit-key","operation":"vault.set","protocol":1,"value":"x"})", reply(2, "设备服务协议不匹配")},
        {R"({"account":"bit-key\n","operation":"vault.set","protocol":1,"qa":false,"value":"x"})", reply(2, "不允许访问这项设备凭证")},
        {R"({"account":"plugin:a:b:c","operation":"vault.set","protocol":1,"qa":true,"value":"x"})", reply(2, "不允许访问这项设备凭证")},
        {R"({"account":"bit-key","operation":"vault.set","protocol":1,"qa":false})", reply(2, "设备凭证形状不合法")},
        {R"({"operation":"install","plugin":"p","profile":"w","protocol":1,"qa":false})", QString()},  // no such folder
    };
    // Every case must yield exactly one reply line, so a request that got no answer or two answers
    // fails here.
    for (const auto& c : cases) {
        const auto out = world.client(console, {"raw", payload("case", c.request)});
        ASSERT_EQ(out.lines.size(), 1) << c.request.toStdString();
        // An empty expectation only demands an error reply. It covers the truncated JSON, whose
        // wording is the parser's, and the install into a folder that does not exist.
        if (c.answer.isEmpty()) {
            EXPECT_TRUE(out.first().startsWith(QStringLiteral("reply 2 "))) << out.first().toStdString();
        } else {
            EXPECT_EQ(out.first(), c.answer) << c.request.toStdString();
        }
    }

    // A caller whose executable fails the requirement: a console of another identifier, and one unsigned.
    const QString other = world.makeConsole(DeviceWorld::hostRequirement(), world.home() + QStringLiteral("/other"),
                                            QStringLiteral("quorlen.orv.wendar.impostor"));
    // Both consoles keep the host requirement, so each differs from the accepted console only by
    // its identifier or by being unsigned.
    const QString unsigned_ = world.makeConsole(DeviceWorld::hostRequirement(), world.home() + QStringLiteral("/unsigned"),
                                                QStringLiteral("quorlen.orv.wendar.console"), false);
    // Through the vault command the refusal shows as the client's not-connected message; through
    // raw it shows as "error not accepted".
    for (const QString& caller : {other, unsigned_}) {
        EXPECT_EQ(world.client(caller, {"vault", "set", "bit-key", "stolen?"}).first(),
                  QStringLiteral("error 固定设备服务未连接，请打开 Orv Wendar"));
        EXPECT_EQ(world.client(caller, {"raw", set}).first(), QStringLiteral("error not accepted"));
    }

    // Checks both service names for every account tried above, refused ones included, so a write
    // that went through on any path would show here.
    for (const char* service : {"quorlen.orv.wendar", "quorlen.orv.wendar.gui-qa"}) {
        for (const char* account : {"bit-key", "bit-key\n", "plugin:a:b:c"})
            EXPECT_EQ(world.keychain({"get", service, account}).first(), QStringLiteral("absent")) << service << account;
    }
}

// An item is stored first and the keyring is locked before the service starts, so every operation
// meets a locked store rather than an empty one.
TEST(DeviceService, ALockedKeyringIsAFailureNeverAMissingItem) {
    DeviceWorld world;
    ASSERT_EQ(world.keychain({"set", "quorlen.orv.wendar", "orv-device-token", "device-credential"}).exitCode, 0);
    world.lockKeyring();
    world.startService(world.makeService(), {QStringLiteral("--service")});
    const QString console = world.makeConsole();

    // The read fails and puts the keychain code in its message instead of answering absent, so a
    // locked keyring is never mistaken for a missing item.
    EXPECT_EQ(world.client(console, {"vault", "get", "orv-device-token"}).first(),
              QStringLiteral("error 无法读取钥匙串（-25308），请解锁 macOS 钥匙串"));
    const auto set = world.client(console, {"vault", "set", "plugin:w:p", "token"});
    // A failed save exits 1. Only the message prefix is fixed here, leaving the code in the
    // parentheses open.
    EXPECT_EQ(set.exitCode, 1);
    EXPECT_TRUE(set.first().startsWith(QStringLiteral("error 钥匙串保存失败（"))) << set.first().toStdString();
    // The remove reports the same code as the read did.
    EXPECT_EQ(world.client(console, {"vault", "remove", "orv-device-token"}).first(),
              QStringLiteral("error 钥匙串删除未完成（-25308）"));

    // Nothing was written or removed: the new item does not exist, the old one is still there (and locked).
    EXPECT_EQ(world.keychain({"get", "quorlen.orv.wendar", "plugin:w:p"}).first(), QStringLiteral("absent"));
    // Read straight through the keychain tool, the old item still fails the same way, which shows
    // both the item and the lock survived.
    EXPECT_EQ(world.keychain({"get", "quorlen.orv.wendar", "orv-device-token"}).first(),
              QStringLiteral("error 无法读取钥匙串（-25308），请解锁 macOS 钥匙串"));
}

// Runs the same three operations once with a keyring that has no secret service and once with none
// at all. Each operation must fail with its own message prefix, never answer absent or succeed.
TEST(DeviceService, WithoutASecretServiceEveryOperationFailsClearly) {
    for (const auto secrets : {DeviceWorld::Secrets::NoService, DeviceWorld::Secrets::None}) {
        DeviceWorld world(secrets);
        world.startService(world.makeService(), {QStringLiteral("--service")});
        const QString console = world.makeConsole();
        const auto get = world.client(console, {"vault", "get", "bit-key"});
        // Both ends of the read message are checked and the code between them is left open, so one
        // expectation holds for both setups.
        EXPECT_TRUE(get.first().startsWith(QStringLiteral("error 无法读取钥匙串（")) &&
                    get.first().endsWith(QStringLiteral("），请解锁 macOS 钥匙串")))
            << get.first().toStdString();
        const auto set = world.client(console, {"vault", "set", "bit-key", "v"});
        EXPECT_TRUE(set.first().startsWith(QStringLiteral("error 钥匙串保存失败（"))) << set.first().toStdString();
        const auto remove = world.client(console, {"vault", "remove", "bit-key"});
        EXPECT_TRUE(remove.first().startsWith(QStringLiteral("error 钥匙串删除未完成（"))) << remove.first().toStdString();
    }
}

// A client of another user is refused before a byte is exchanged, even one whose program passes every other
// check and that reaches the socket. (The socket's private folder keeps it out first: here the socket gets a
// second name in a folder that user may enter, and a mode that lets it connect.)
TEST(DeviceService, AClientOfAnotherUserIsRefusedAndLearnsNothing) {
    // Running a client as another user needs root, so the test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "a client of another user needs the tests to run as root";
    // setpriv starts the client with another real user and group.
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    ASSERT_FALSE(setpriv.isEmpty()) << "setpriv runs the client as another user";
    DeviceWorld world;
    world.startService(world.makeService(), {QStringLiteral("--service")});
    // A secret is stored first, so an accepted request from the other user would have a value to
    // return.
    ASSERT_EQ(world.client(world.makeConsole(), {"vault", "set", "bit-key", "device-secret"}).exitCode, 0);

    // What the other user may read: a signed console, its request, and the socket's second name.
    QTemporaryDir shared(QDir::tempPath() + QStringLiteral("/wendar-other-user-XXXXXX"));
    ASSERT_TRUE(shared.isValid());
    // The owner gets full rights and others may only read and enter. The other user can then run
    // the console and read the request but cannot write there.
    ASSERT_TRUE(QFile::setPermissions(shared.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                                         QFileDevice::ReadOther | QFileDevice::ExeOther));
    // The caller bundle goes in the shared folder so the other user can execute it.
    const QString caller = world.makeConsole(DeviceWorld::hostRequirement(), shared.path());
    const QString request = shared.path() + QStringLiteral("/get");
    wendar::test::writeFixtureFile(shared.path(), QStringLiteral("get"),
                                   R"({"account":"bit-key","operation":"vault.get","protocol":1,"qa":false})");
    // Rebuilds the socket's folder name under shared/run. With XDG_RUNTIME_DIR pointed at
    // shared/run, the client then looks for the socket exactly there.
    const QString socketFolder = shared.path() + QStringLiteral("/run/") + QFileInfo(QFileInfo(world.socketPath()).path()).fileName();
    ASSERT_TRUE(QDir().mkpath(socketFolder));
    const QString socket = socketFolder + QLatin1Char('/') + QFileInfo(world.socketPath()).fileName();
    // A hard link gives the same socket a second path outside its private folder, and connecting
    // through it reaches the running service.
    ASSERT_EQ(::link(QFile::encodeName(world.socketPath()).constData(), QFile::encodeName(socket).constData()), 0)
        << "the socket's second name: " << std::strerror(errno);
    // Mode 0666 on the socket lets any user connect, so only the service's own check of the peer
    // stands in the way.
    ASSERT_EQ(::chmod(QFile::encodeName(socket).constData(), 0666), 0);
    QProcessEnvironment environment = world.environment();
    // Points the client at the second name instead of the private folder.
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), shared.path() + QStringLiteral("/run"));
    const QString program = caller + QStringLiteral("/Contents/MacOS/OrvConsole");

    // This user's client through the second name is accepted and answered.
    EXPECT_EQ(DeviceWorld::run(program, {QStringLiteral("raw"), request}, environment, 20000).lines.join(QLatin1Char('\n')).toStdString(),
              reply(1, R"({"host_version":"1.0.0","ok":true,"value":"device-secret"})").toStdString());

    // The same client as another user connects, is refused and reads nothing.
    const QString other = QString::number(50000 + ::getpid() % 10000);
    // The other user id lies between 50000 and 59999 and follows the process id: pid 123456 gives
    // 53456. Supplementary groups are cleared too, so the client keeps no group of the test's
    // user.
    const auto refused = DeviceWorld::run(setpriv,
                                          {QStringLiteral("--reuid=") + other, QStringLiteral("--regid=") + other,
                                           QStringLiteral("--clear-groups"), QStringLiteral("--"), program, QStringLiteral("raw"), request},
                                          environment, 20000);
    // The other user gets only the client's refusal line, with no reply frame and so no value.
    EXPECT_EQ(refused.lines.join(QLatin1Char('\n')).toStdString(), "error not accepted");
}
