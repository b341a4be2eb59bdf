// Administrator login and device enrolment against the Orv stand-in: the checks, the test hello on the
// new address, the rollback, and that the administrator's password and token are kept nowhere.
#include "OrvFixture.h"

#include "core/network/OrvApi.h"
#include "util/Errors.h"
#include "support/TaskRunner.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace wendar;
using namespace wendar::test;

namespace {

const QString kPrevious = QStringLiteral("https://previous.orv.example");
const QString kOldCredential = QStringLiteral("orv_old-credential");
const QString kPassword = QStringLiteral("pw-Secret#1 密");
const QString kAdminToken = QStringLiteral("adm-tok-9Zq4");
const QString kNotAdmin = QStringLiteral("首次连接设备需要 Orv 管理员账号");
const QString kNoCredential = QStringLiteral("Orv 未返回设备凭证");
const QString kConnected = QStringLiteral("已连接 · 日志已同步");

class Login : public OrvFixture {
protected:
    void SetUp() override {
        OrvFixture::SetUp();
        engine.reset();
        engine = makeEngine([this](EngineEnvironment& e) { e.hostName = [this] { return hostName; }; });
        engine->parts().book.updateConnection([](Connection& c) { c.orvBase = kPrevious; });
        engine->persist();
        setKeychainItem(Vault::kDeviceTokenAccount, kOldCredential);
        orv.addAccount("admin", kPassword, "admin", kAdminToken);
    }

    QString login(const QString& base, const QString& user = QStringLiteral("admin"),
                  const QString& password = kPassword) {
        return errorOf(engine->login(base, user, password));
    }

    // The previous server address (in memory and saved) and the previous credential.
    void expectPreviousConnection() {
        EXPECT_EQ(engine->connection().orvBase, kPrevious);
        EXPECT_EQ(savedConnection().orvBase, kPrevious);
        EXPECT_EQ(keychainItem(Vault::kDeviceTokenAccount), kOldCredential);
    }

    // Neither the password nor the administrator's token is kept anywhere the engine keeps things.
    void expectAdminSecretsKeptNowhere() {
        for (const QString& secret : {kPassword, kAdminToken}) {
            EXPECT_FALSE(engine->parts().log.secrets().contains(secret));
            EXPECT_FALSE(engine->error().contains(secret));
            for (const Event& e : engine->parts().store.events(false, 10000)) EXPECT_FALSE(e.message.contains(secret));
            for (const QByteArray& item : h.keychain->items) EXPECT_NE(item, secret.toUtf8());
        }
    }

    QString hostName = QStringLiteral("会议室的 Mac");
};

TEST_F(Login, EnrolsTheDeviceAndKeepsTheAddressAsGiven) {
    const QString base = orv.base() + "/";
    SignalCount connectionChanged(engine.get(), &Engine::connectionChanged);
    ASSERT_EQ(login(base), QString());

    const QString credential = orv.issuedCredentials().value(0);
    ASSERT_FALSE(credential.isEmpty());
    EXPECT_EQ(keychainItem(Vault::kDeviceTokenAccount), credential);
    EXPECT_EQ(engine->connection().orvBase, base);
    EXPECT_EQ(savedConnection().orvBase, base);
    EXPECT_EQ(engine->orvStatus(), kConnected);
    EXPECT_EQ(engine->parts().log.secrets(), QStringList({credential}));
    EXPECT_EQ(connectionChanged.count(), 1);

    const auto logins = orv.requests(OrvRoute::Login);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_FALSE(logins[0].hasHeader("X-Token"));
    const auto issues = orv.requests(OrvRoute::Credential);
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].header("X-Token"), kAdminToken.toStdString());
    EXPECT_EQ(issues[0].bodyBytes(), QString(R"({"machine_label":"会议室的 Mac"})").toUtf8());
    // The test hello goes to the new address with the new credential, never with the admin token.
    const auto hellos = orv.requests(OrvRoute::Hello);
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hellos[0].header("X-Push-Token"), credential.toStdString());
    EXPECT_FALSE(hellos[0].hasHeader("X-Token"));
    expectAdminSecretsKeptNowhere();

    // Later hellos use the same address text and the stored credential.
    ASSERT_EQ(errorOf(engine->heartbeat()), QString());
    EXPECT_EQ(orv.count(OrvRoute::Hello), 2u);

    // A second login replaces both.
    orv.setNextCredential("orv_second");
    ASSERT_EQ(login(orv.base()), QString());
    EXPECT_EQ(keychainItem(Vault::kDeviceTokenAccount), QString("orv_second"));
    EXPECT_EQ(savedConnection().orvBase, orv.base());
}

TEST_F(Login, WithoutAHostNameTheLabelIsMacWendar) {
    hostName.clear();
    ASSERT_EQ(login(orv.base()), QString());
    EXPECT_EQ(orv.requests(OrvRoute::Credential).at(0).bodyBytes(), QByteArray(R"({"machine_label":"Mac Wendar"})"));
}

// Every refusal before the test hello: its message, and the previous connection and credential intact.
TEST_F(Login, RefusalsLeaveThePreviousConnectionAndCredential) {
    HttpStandIn elsewhere;
    elsewhere.onAny(HttpStandIn::json(R"({"token":"x","role":"admin"})"));
    QString deadBase;
    {
        HttpStandIn gone;
        deadBase = gone.base();
    }
    // What the HTTP client reports for the unreachable address, whatever the platform's words.
    const QString unreachable =
        errorOf([](QString base) -> QCoro::Task<> {
            co_await OrvApi::login(std::make_shared<HTTP>(), base, "admin", "x");
        }(deadBase));
    ASSERT_FALSE(unreachable.isEmpty());

    const struct {
        const char* name;
        std::function<void(OrvStandIn&)> setup;
        QString base;      // empty: the stand-in
        QString password;  // empty: the right one
        QString user;      // empty: "admin"
        QString message;
        std::size_t credentialRequests;
    } cases[] = {
        {"wrong password", {}, {}, "wrong", {}, "接口返回 HTTP 401，连接身份已失效或权限不足", 0},
        {"role Admin", [](OrvStandIn& o) { o.script(OrvRoute::Login, OrvReply::json(R"({"token":"t","role":"Admin"})")); }, {}, {}, {}, kNotAdmin, 0},
        {"role administrator", [](OrvStandIn& o) { o.script(OrvRoute::Login, OrvReply::json(R"({"token":"t","role":"administrator"})")); }, {}, {}, {}, kNotAdmin, 0},
        {"role operator", [](OrvStandIn& o) { o.addAccount("op", kPassword, "operator"); }, {}, {}, "op", kNotAdmin, 0},
        {"no role", [](OrvStandIn& o) { o.script(OrvRoute::Login, OrvReply::json(R"({"token":"t"})")); }, {}, {}, {}, kNotAdmin, 0},
        {"no token", [](OrvStandIn& o) { o.script(OrvRoute::Login, OrvReply::json(R"({"role":"admin"})")); }, {}, {}, {}, kNotAdmin, 0},
        {"token not a text", [](OrvStandIn& o) { o.script(OrvRoute::Login, OrvReply::json(R"({"token":5,"role":"admin"})")); }, {}, {}, {}, kNotAdmin, 0},
        {"redirect", [&](OrvStandIn& o) { o.script(OrvRoute::Login, OrvReply::redirect(elsewhere.url("/api/login"), 307)); }, {}, {}, {}, "接口返回 HTTP 307", 0},
        {"unreachable", {}, deadBase, {}, {}, unreachable, 0},
        {"plain http elsewhere", {}, "http://orv.example.com", {}, {}, "Orv 地址必须使用 HTTPS", 0},
        {"malformed", {}, "https://orv.example.com/api", {}, {}, "接口地址格式不正确", 0},
        {"login not an object", [](OrvStandIn& o) { o.script(OrvRoute::Login, OrvReply::json(QByteArray("[1]"))); }, {}, {}, {}, "响应不是 JSON 对象", 0},
        {"admin token with a line break", [](OrvStandIn& o) { o.script(OrvRoute::Login, OrvReply::json(R"({"token":"t\r\nX-Evil: 1","role":"admin"})")); }, {}, {}, {}, "请求头含有非法字符，已拒绝发送", 0},
        {"issue fails", [](OrvStandIn& o) { o.script(OrvRoute::Credential, OrvReply::error(500)); }, {}, {}, {}, "接口返回 HTTP 500", 1},
        {"no credential", [](OrvStandIn& o) { o.script(OrvRoute::Credential, OrvReply::json(R"({"device":"x"})")); }, {}, {}, {}, kNoCredential, 1},
        {"credential not a text", [](OrvStandIn& o) { o.script(OrvRoute::Credential, OrvReply::json(R"({"token":null})")); }, {}, {}, {}, kNoCredential, 1},
        {"empty credential", [](OrvStandIn& o) { o.script(OrvRoute::Credential, OrvReply::json(R"({"token":""})")); }, {}, {}, {}, kNoCredential, 1},
        {"credential with a line break", [](OrvStandIn& o) { o.script(OrvRoute::Credential, OrvReply::json(R"({"token":"c\nX-Evil: 1"})")); }, {}, {}, {}, kNoCredential, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orv.server().clearRequests();
        orv.clearScripts();
        if (c.setup) c.setup(orv);
        EXPECT_EQ(login(c.base.isEmpty() ? orv.base() : c.base, c.user.isEmpty() ? QStringLiteral("admin") : c.user,
                        c.password.isEmpty() ? kPassword : c.password),
                  c.message);
        EXPECT_EQ(orv.count(OrvRoute::Credential), c.credentialRequests);
        EXPECT_EQ(orv.count(OrvRoute::Hello), 0u);
        expectPreviousConnection();
        EXPECT_EQ(engine->orvStatus(), "尚未连接");
    }
    EXPECT_EQ(elsewhere.total(), 0u);
    expectAdminSecretsKeptNowhere();
}

// The test hello fails: the previous address comes back and is saved, the credential stays the previous
// one, and what the hello applied stays applied.
TEST_F(Login, AFailingTestHelloRollsBack) {
    const struct {
        OrvReply reply;
        QString message;
        QString status;
    } cases[] = {
        {OrvReply::json(R"({"protocol":3,"ack_events":[]})"),
         "Orv 服务器尚未发布Wendar接口；本机安装与自检可用，自动托管等待服务端更新", "服务器尚未支持新版Wendar"},
        {OrvReply::json(R"({"protocol":"2"})"),
         "Orv 服务器尚未发布Wendar接口；本机安装与自检可用，自动托管等待服务端更新", "服务器尚未支持新版Wendar"},
        {OrvReply::error(401), "接口返回 HTTP 401，连接身份已失效或权限不足", "尚未连接"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        engine->setOrvStatus("尚未连接");
        orv.script(OrvRoute::Hello, c.reply);
        const bool ran = runSync(engine->perform("连接 Orv", [this]() -> QCoro::Task<> {
            co_await engine->login(orv.base(), QStringLiteral("admin"), kPassword);
        }));
        ASSERT_TRUE(ran);
        EXPECT_EQ(engine->error(), c.message);
        EXPECT_EQ(engine->orvStatus(), c.status);
        expectPreviousConnection();
    }
    // The failures were logged by the runner; none of them carries the administrator's secrets.
    EXPECT_EQ(engine->parts().store.events(false, 100).size(), 3);
    expectAdminSecretsKeptNowhere();

    // Nor does anything the engine wrote to disk.
    engine.reset();
    for (const QString& name : QDir(h.dataFolder()).entryList(QDir::Files)) {
        QFile file(h.dataFolder() + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        EXPECT_FALSE(bytes.contains(kPassword.toUtf8())) << name.toStdString();
        EXPECT_FALSE(bytes.contains(kAdminToken.toUtf8())) << name.toStdString();
    }
}

TEST_F(Login, AFailedKeychainWriteRestoresTheAddress) {
    h.keychain->failing.insert(Vault::kDeviceTokenAccount);
    EXPECT_EQ(login(orv.base()), "钥匙串保存失败（-25308）");
    EXPECT_EQ(engine->connection().orvBase, kPrevious);
    EXPECT_EQ(savedConnection().orvBase, kPrevious);
    EXPECT_EQ(keychainItem(Vault::kDeviceTokenAccount), kOldCredential);
    EXPECT_EQ(engine->orvStatus(), kConnected);  // the test hello had completed
}

TEST_F(Login, AFailedSaveRestoresTheAddressAndKeepsTheNewCredential) {
    RawStore raw(h.dataFolder());
    // The save inside the test hello passes, the one after the keychain write fails, the rollback's
    // passes (FAIL keeps the counter's change, ABORT would undo it).
    raw.exec("CREATE TABLE saves(n INTEGER); INSERT INTO saves VALUES(0);"
             "CREATE TRIGGER f BEFORE INSERT ON kv WHEN NEW.k='connection' BEGIN "
             "UPDATE saves SET n=n+1; SELECT RAISE(FAIL,'x') WHERE (SELECT n FROM saves)=2; END;");
    // The save after the keychain write holds the same records as the test hello's, and a record stored
    // with the same bytes is not written again: a change to the file from outside in between has it
    // written, so that it can fail.
    h.keychain->afterWrite = [&raw](const QString& account) {
        if (account == Vault::kDeviceTokenAccount) raw.exec("CREATE TABLE touched(n INTEGER)");
    };
    EXPECT_EQ(login(orv.base()), "任务保存失败，请检查磁盘空间");
    EXPECT_EQ(engine->connection().orvBase, kPrevious);
    EXPECT_EQ(savedConnection().orvBase, kPrevious);
    EXPECT_EQ(keychainItem(Vault::kDeviceTokenAccount), orv.issuedCredentials().value(0));
}

}  // namespace
