#include "BrowserOperations.h"

#include "core/devtools/CDP.h"
#include "core/engine/Engine.h"
#include "core/network/BitClient.h"
#include "core/plugins/OperationRecords.h"
#include "core/plugins/UpdateRecovery.h"
#include "core/util/Errors.h"

#include <exception>

namespace wendar::test {

using namespace std::chrono_literals;

QCoro::Task<> BrowserOperations::installProfile(QString) {
    throw WendarError(QStringLiteral("test operations install nothing"));
    co_return;
}

QCoro::Task<> BrowserOperations::verifyRuntime(QString profile) {
    const std::optional<ManagedProfile> window = m_engine->profile(profile);
    if (!window) co_return;
    const std::shared_ptr<BitClient> bit = m_engine->bit();
    if (!bit) throw WendarError(QStringLiteral("请先连接比特"));
    std::unique_ptr<CDP> cdp = co_await bit->cdp(profile, &m_engine->sleeper());
    std::exception_ptr failure;
    try {
        for (const Plugin& plugin : window->plugins) {
            std::optional<RuntimeReport> found;
            for (int attempt = 0; attempt < 8 && !found; ++attempt) {
                try {
                    const std::optional<QString> id = OperationRecords(m_engine->store()).extensionID(profile, plugin.id);
                    if (id) found = co_await cdp->runtime(plugin.name, *id);
                } catch (...) {
                    found.reset();
                }
                if (!found) co_await m_engine->sleeper().sleep(1s);
            }
            if (!found) throw WendarError(QStringLiteral("插件尚未运行：") + plugin.name);
            const QString running = found->info.value(QStringLiteral("version")).toString();
            const std::optional<QJsonObject> manifest = m_engine->packages().installed(profile, plugin.id);
            if (!manifest || manifest->value(QStringLiteral("version")).toString() != running)
                throw WendarError(QStringLiteral("插件运行版本与安装版本不同"));
            m_engine->updateProfile(profile, [&](ManagedProfile& w) { w.runtime.insert(plugin.id, running); });
        }
    } catch (...) {
        failure = std::current_exception();
    }
    cdp->close();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> BrowserOperations::updatePlugin(Plugin plugin, QString profile) {
    co_await LiveUpdate::run(m_engine, std::move(plugin), std::move(profile), m_progress);
}

QCoro::Task<> BrowserOperations::recoverUpdates() { co_await UpdateRecovery::recover(m_engine); }

}  // namespace wendar::test
