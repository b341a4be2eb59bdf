// The device credential and the plugin tokens in the real Secret Service of the test session: the legacy
// migration, the hello and the login write them, and a fresh vault reads them back.
#include "OrvFixture.h"

#include "core/storage/Vault.h"
#include "platform/linux/SecretServiceKeychain.h"
#include "support/TaskRunner.h"

#include <QJsonDocument>
#include <QUuid>

#include <gtest/gtest.h>

using namespace wendar;
using namespace wendar::test;

namespace {

class KeyringOrv : public OrvFixture {
protected:
    void SetUp() override {
        OrvFixture::SetUp();
        engine.reset();
        // A service name of its own: the session keyring is shared with tests running in parallel.
        vault = std::make_shared<Vault>(
            QStringLiteral("quorlen.orv.wendar.test-") + QUuid::createUuid().toString(QUuid::WithoutBraces),
            std::make_shared<platform::SecretServiceKeychain>(), nullptr);
        EngineEnvironment environment = h.environment();
        engine = Engine::create(std::nullopt, vault, environment);
    }

    void TearDown() override {
        for (const QString& account : {QStringLiteral("orv-device-token"), QStringLiteral("plugin:w1:a")})
            vault->remove(account);
        OrvFixture::TearDown();
    }

    std::shared_ptr<const Vault> vault;
};

TEST_F(KeyringOrv, MigrationHelloAndLoginKeepTheirSecretsInTheKeychain) {
    h.home.write(".orv-helper/config.json",
                 QJsonDocument(QJsonObject{{"token", "orv_legacy-令牌"}, {"orv", orv.base()}}).toJson());
    engine->migrateLegacy();
    const Vault reader(vault->service(), std::make_shared<platform::SecretServiceKeychain>(), nullptr);
    EXPECT_EQ(reader.get("orv-device-token"), QString("orv_legacy-令牌"));

    // The migrated credential carries the hello; the plugin token lands in the keychain.
    orv.acceptCredential("orv_legacy-令牌");
    engine->parts().book.setWindows({ManagedProfile("w1", "一", {Plugin("a", "Ext A", "1")})});
    orv.setPluginTokens(R"([{"profile_id":"w1","ext_key":"Ext A","token":"ptok-w1a"}])");
    ASSERT_EQ(errorOf(engine->heartbeat()), QString());
    EXPECT_EQ(orv.requests(OrvRoute::Hello).at(0).header("X-Push-Token"), "orv_legacy-令牌");
    EXPECT_EQ(reader.get("plugin:w1:a"), QString("ptok-w1a"));

    // A login replaces the credential in place.
    orv.addAccount("admin", "pw");
    ASSERT_EQ(errorOf(engine->login(orv.base(), "admin", "pw")), QString());
    EXPECT_EQ(reader.get("orv-device-token"), orv.issuedCredentials().value(0));
}

}  // namespace
