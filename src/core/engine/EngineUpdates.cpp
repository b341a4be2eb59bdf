// The engine's rollback and restore members: each hands the work to UpdateRecovery.

#include "core/engine/Engine.h"

#include "core/plugins/UpdateRecovery.h"

namespace wendar {

QCoro::Task<> Engine::rollbackPlugin(Plugin plugin, QString profile) {
    co_await UpdateRecovery::rollback(this, std::move(plugin), std::move(profile));
}

QCoro::Task<> Engine::restoreUpdate(Plugin plugin, QString profile, QMap<QString, QString> transaction) {
    co_await UpdateRecovery::restore(this, std::move(plugin), std::move(profile), std::move(transaction));
}

}  // namespace wendar
