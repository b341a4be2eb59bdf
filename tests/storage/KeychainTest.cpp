// The keychain layer and the local vault against the real Secret Service of the test session.

#include "core/storage/Vault.h"
#include "util/Errors.h"
#include "platform/linux/SecretServiceKeychain.h"

#include <QUuid>

#include <gtest/gtest.h>

using namespace wendar;

namespace {

// Each test uses service names of its own: the session keyring is shared by the tests running in parallel.
QString uniqueService() {
    return QStringLiteral("quorlen.orv.wendar.test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

}  // namespace

TEST(SecretServiceVault, RoundTripUpdatesInPlaceAndRemovesIdempotently) {
    auto keychain = std::make_shared<platform::SecretServiceKeychain>();
    const Vault vault(uniqueService(), keychain, nullptr);
    const QString account = QStringLiteral("plugin:w1:p-1");

    EXPECT_EQ(vault.get(account), std::nullopt);
    vault.set(account, QStringLiteral("令牌-1"));
    EXPECT_EQ(vault.get(account), QStringLiteral("令牌-1"));
    vault.set(account, QStringLiteral("token-2"));
    EXPECT_EQ(vault.get(account), QStringLiteral("token-2"));
    vault.remove(account);
    EXPECT_EQ(vault.get(account), std::nullopt);
    vault.remove(account);

    // One item per account, and nothing left behind by the update.
    const auto raw = keychain->remove(vault.service(), account);
    EXPECT_EQ(raw.kind, platform::Keychain::Result::Kind::NotFound);
}

TEST(SecretServiceVault, ServicesAndAccountsAreSeparate) {
    auto keychain = std::make_shared<platform::SecretServiceKeychain>();
    const Vault normal(uniqueService(), keychain, nullptr);
    const Vault qa(normal.service() + QStringLiteral(".gui-qa"), keychain, nullptr);
    normal.set(QStringLiteral("bit-key"), QStringLiteral("normal"));
    qa.set(QStringLiteral("bit-key"), QStringLiteral("qa"));
    normal.set(QStringLiteral("orv-device-token"), QString());

    EXPECT_EQ(normal.get(QStringLiteral("bit-key")), QStringLiteral("normal"));
    EXPECT_EQ(qa.get(QStringLiteral("bit-key")), QStringLiteral("qa"));
    EXPECT_EQ(normal.get(QStringLiteral("orv-device-token")), QString());
    EXPECT_EQ(qa.get(QStringLiteral("orv-device-token")), std::nullopt);

    qa.remove(QStringLiteral("bit-key"));
    EXPECT_EQ(normal.get(QStringLiteral("bit-key")), QStringLiteral("normal"));
    normal.remove(QStringLiteral("bit-key"));
    normal.remove(QStringLiteral("orv-device-token"));
}
