/*
 * Adapts the engine's plugin delivery to the PluginOperations interface for tests. Every call
 * forwards straight to delivery, and updatePlugin runs a fresh LiveUpdate that reports through the
 * stored progress callback, so a test can stop it at a named point.
 */
#include "BrowserOperations.h"

#include "core/engine/Engine.h"
#include "core/plugins/PluginDelivery.h"

namespace wendar::test {

BrowserOperations::BrowserOperations(Engine* engine, LiveUpdate::Progress progress)
    : m_engine(engine), m_progress(std::move(progress)) {}

QCoro::Task<> BrowserOperations::installProfile(QString profile) {
    co_await m_engine->parts().delivery.installProfile(std::move(profile));
}

QCoro::Task<> BrowserOperations::verifyRuntime(QString profile) {
    co_await m_engine->parts().delivery.verifyRuntime(std::move(profile));
}

// A new LiveUpdate is taken from delivery on every call, and only the progress callback is shared
// between calls.
QCoro::Task<> BrowserOperations::updatePlugin(Plugin plugin, QString profile) {
    LiveUpdate update = m_engine->parts().delivery.liveUpdate();
    co_await update.run(std::move(plugin), std::move(profile), m_progress);
}

QCoro::Task<> BrowserOperations::recoverUpdates() { co_await m_engine->parts().delivery.recoverUpdates(); }

}  // namespace wendar::test
