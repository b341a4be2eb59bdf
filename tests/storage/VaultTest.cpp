/*
 * Checks how Vault turns keychain outcomes into values and error texts, using an in-memory
 * keychain whose `forced` result, once set, answers the vault's calls. One table drives the read
 * cases. The write test also checks the stored item and that removing twice succeeds. The last
 * test checks that a HostBridge built from an empty environment leaves exactly one keychain call
 * per vault operation.
 */
#include "core/hostbridge/HostBridge.h"
#include "core/storage/Vault.h"
#include "util/Errors.h"

#include "Fakes.h"

#include <gtest/gtest.h>

using namespace wendar;
using Result = platform::Keychain::Result;

namespace {

// Runs the call and returns describe()'s text for a thrown std::exception. A call that returns
// normally gives the marker "(no error)", so an unexpected success shows up as a readable mismatch
// rather than a crash.
QString errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return describe(e);
    }
    return QStringLiteral("(no error)");
}

}  // namespace

TEST(Vault, LocalReadOutcomes) {
    // Read cases: a UTF-8 value comes back intact, and empty bytes give an empty QString rather
    // than nullopt. notFound gives nullopt. Undecodable bytes, a success without data and real
    // failures all throw the same text with the status in parentheses, which is 0 where the
    // keychain reported success.
    const struct {
        Result result;
        std::optional<QString> value;
        const char* error;
    } cases[] = {
        {Result::success(QByteArray("秘密 value")), QStringLiteral("秘密 value"), nullptr},
        {Result::success(QByteArray("")), QString(), nullptr},
        {Result::notFound(), std::nullopt, nullptr},
        {Result::success(QByteArray("\xff\xfe", 2)), std::nullopt, "无法读取钥匙串（0），请解锁 macOS 钥匙串"},
        {Result::success(), std::nullopt, "无法读取钥匙串（0），请解锁 macOS 钥匙串"},
        {Result::failure(-25308, QStringLiteral("locked")), std::nullopt, "无法读取钥匙串（-25308），请解锁 macOS 钥匙串"},
        {Result::failure(2, QStringLiteral("no service")), std::nullopt, "无法读取钥匙串（2），请解锁 macOS 钥匙串"},
    };
    auto keychain = std::make_shared<test::MemoryKeychain>();
    const Vault vault(Vault::serviceName(false), keychain, nullptr);
    for (const auto& c : cases) {
        // One vault serves every case; only the forced outcome changes between them, so each case
        // sees its own result only.
        keychain->forced = c.result;
        if (c.error) {
            EXPECT_EQ(errorOf([&] { vault.get(QStringLiteral("bit-key")); }), QString::fromUtf8(c.error));
        } else {
            EXPECT_EQ(vault.get(QStringLiteral("bit-key")), c.value);
        }
    }
}

TEST(Vault, LocalWriteAndRemoveOutcomes) {
    auto keychain = std::make_shared<test::MemoryKeychain>();
    const Vault vault(Vault::serviceName(true), keychain, nullptr);
    EXPECT_EQ(vault.service(), QStringLiteral("quorlen.orv.wendar.gui-qa"));

    vault.set(QStringLiteral("plugin:w:p"), QStringLiteral("t1"));
    vault.set(QStringLiteral("plugin:w:p"), QStringLiteral("t2"));
    EXPECT_EQ(keychain->items.value({QStringLiteral("quorlen.orv.wendar.gui-qa"), QStringLiteral("plugin:w:p")}),
              QByteArray("t2"));
    vault.remove(QStringLiteral("plugin:w:p"));
    vault.remove(QStringLiteral("plugin:w:p"));  // a missing item counts as removed
    EXPECT_TRUE(keychain->items.isEmpty());

    keychain->forced = Result::failure(4, QStringLiteral("x"));
    EXPECT_EQ(errorOf([&] { vault.set(QStringLiteral("bit-key"), QStringLiteral("v")); }), QStringLiteral("钥匙串保存失败（4）"));
    keychain->forced = Result::failure(-25308, QStringLiteral("x"));
    EXPECT_EQ(errorOf([&] { vault.remove(QStringLiteral("bit-key")); }), QStringLiteral("钥匙串删除未完成（-25308）"));
}

TEST(Vault, ABridgeThatIsNotAClientLeavesTheVaultLocal) {
    auto keychain = std::make_shared<test::MemoryKeychain>();
    HostBridge::Environment env;  // no "OrvPermissionClient": local
    const Vault vault(Vault::serviceName(false), keychain, std::make_shared<HostBridge>(env));
    vault.set(QStringLiteral("bit-key"), QStringLiteral("k"));
    EXPECT_EQ(vault.get(QStringLiteral("bit-key")), QStringLiteral("k"));
    // One set and one get give two calls, so the bridge added no keychain traffic of its own.
    EXPECT_EQ(keychain->calls(), 2);
}
