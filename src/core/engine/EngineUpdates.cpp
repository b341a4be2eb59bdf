// The engine's rollback and restore members: each hands the work to UpdateRecovery.

#include "core/engine/Engine.h"

#include "core/plugins/UpdateRecovery.h"
#include "core/util/Errors.h"
#include "core/util/Json.h"

#include <QJsonArray>

namespace wendar {

QCoro::Task<> Engine::rollbackPlugin(Plugin plugin, QString profile) {
    co_await UpdateRecovery::rollback(this, std::move(plugin), std::move(profile));
}

QCoro::Task<> Engine::restoreUpdate(Plugin plugin, QString profile, QMap<QString, QString> transaction) {
    co_await UpdateRecovery::restore(this, std::move(plugin), std::move(profile), std::move(transaction));
}

QCoro::Task<> Engine::recoverMigration(QString profile) {
    const std::optional<QByteArray> bytes = m_store->loadBytes(QStringLiteral("migration:") + profile);
    if (!bytes) co_return;
    const QJsonValue journal = json::parseFragment(*bytes);
    if (journal.isArray() && journal.toArray().isEmpty()) co_return;
    throw WendarError(QStringLiteral("迁移恢复尚不可用"));
}

}  // namespace wendar
