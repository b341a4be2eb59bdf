#include "BrowserOperations.h"

#include "core/engine/Engine.h"

namespace wendar::test {

BrowserOperations::BrowserOperations(Engine* engine, LiveUpdate::Progress progress)
    : m_engine(engine), m_own(engine->makePluginOperations()), m_progress(std::move(progress)) {}

QCoro::Task<> BrowserOperations::installProfile(QString profile) { co_await m_own->installProfile(std::move(profile)); }

QCoro::Task<> BrowserOperations::verifyRuntime(QString profile) { co_await m_own->verifyRuntime(std::move(profile)); }

QCoro::Task<> BrowserOperations::updatePlugin(Plugin plugin, QString profile) {
    co_await LiveUpdate::run(m_engine, std::move(plugin), std::move(profile), m_progress);
}

QCoro::Task<> BrowserOperations::recoverUpdates() { co_await m_own->recoverUpdates(); }

}  // namespace wendar::test
