/*
 * Holds the plugin operations in force, either borrowed through set or owned through replace, and
 * forwards each call to them.
 */
#include "core/engine/OperationsInForce.h"

#include "util/Errors.h"

namespace wendar {

void OperationsInForce::replace(std::unique_ptr<PluginOperations> operations) {
    // A null argument is rejected before anything changes, so the previous operations stay in
    // force.
    if (!operations) throw PlatformError(QStringLiteral("the engine needs plugin operations"));
    // The pointer is taken before the move, which leaves `operations` empty.
    m_current = operations.get();
    m_owned = std::move(operations);
}

QCoro::Task<> OperationsInForce::installProfile(QString profile) { co_await m_current->installProfile(std::move(profile)); }

QCoro::Task<> OperationsInForce::verifyRuntime(QString profile) { co_await m_current->verifyRuntime(std::move(profile)); }

QCoro::Task<> OperationsInForce::updatePlugin(Plugin plugin, QString profile) {
    co_await m_current->updatePlugin(std::move(plugin), std::move(profile));
}

QCoro::Task<> OperationsInForce::recoverUpdates() { co_await m_current->recoverUpdates(); }

}  // namespace wendar
