/*
 * Gives each engine test known build settings and a fresh engine, and removes both in reverse
 * order afterwards. SetUp overrides the receipt prefix and the default Orv base before the first
 * engine is built; TearDown destroys the engine before resetting the settings. The helpers read
 * and write the harness keychain directly, turn a task into its error text, load the saved
 * connection from the store, and compute the receipt digest the way the header describes.
 */
#include "OrvFixture.h"

#include "core/storage/Store.h"
#include "core/storage/Vault.h"
#include "util/BuildSettings.h"
#include "support/TaskRunner.h"

#include <QCryptographicHash>

#include <chrono>

namespace wendar::test {

void OrvFixture::SetUp() {
    BuildSettings settings = BuildSettings::defaults();
    settings.receiptPrefix = QString::fromLatin1(kReceiptPrefix);
    settings.defaultOrvBase = QString::fromLatin1(kDefaultBase);
    // The override must come before makeEngine so the engine is built with these values.
    BuildSettings::override(settings);
    engine = makeEngine();
}

void OrvFixture::TearDown() {
    // The engine goes first, while the overridden settings it was built with are still active.
    engine.reset();
    BuildSettings::reset();
}

std::unique_ptr<Engine> OrvFixture::makeEngine(const std::function<void(EngineEnvironment&)>& adjust) {
    EngineEnvironment environment = h.environment();
    // Short HTTP timeouts replace the harness defaults for every engine.
    environment.httpTimeouts = HttpTimeouts{std::chrono::seconds(5), std::chrono::seconds(10)};
    // adjust runs last, so it can change anything set above, timeouts included.
    if (adjust) adjust(environment);
    return Engine::create(std::nullopt, h.vault, std::move(environment));
}

std::optional<QString> OrvFixture::keychainItem(const QString& account) const {
    const auto key = qMakePair(Vault::serviceName(false), account);
    if (!h.keychain->items.contains(key)) return std::nullopt;
    return QString::fromUtf8(h.keychain->items.value(key));
}

void OrvFixture::setKeychainItem(const QString& account, const QString& value) {
    h.keychain->items[qMakePair(Vault::serviceName(false), account)] = value.toUtf8();
}

QString OrvFixture::errorOf(QCoro::Task<> task) {
    // A task that fails, or that does not finish within 30 seconds of waiting, yields
    // outcome.error.
    const auto outcome = tryRun(std::move(task), std::chrono::seconds(30));
    return outcome.ok() ? QString() : outcome.error;
}

Connection OrvFixture::savedConnection() const {
    const auto saved = engine->parts().store.load<Connection>(QStringLiteral("connection"));
    // Throws instead of returning a default record, so a missing save fails the test loudly.
    if (!saved) throw std::runtime_error("no saved connection");
    return *saved;
}

QString OrvFixture::digestOf(const QString& token) {
    // SHA-256 over the prefix bytes followed by the UTF-8 token, as lowercase hex; for token "t"
    // the input is "rcpt-v1:t".
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArray(kReceiptPrefix) + token.toUtf8(), QCryptographicHash::Sha256).toHex());
}

}  // namespace wendar::test
