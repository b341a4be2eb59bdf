#include "core/plugins/TakeOver.h"

#include "core/engine/Engine.h"
#include "util/Errors.h"

#include <QUuid>

namespace wendar {

QCoro::Task<> TakeOver::adopt(ManagedProfile profile, QList<Plugin> plugins) {
    if (m_engine.profile(profile.id)) throw WendarError(QStringLiteral("这个窗口已在Wendar中"));
    if (plugins.isEmpty()) throw WendarError(QStringLiteral("请选择至少一个插件"));

    ManagedProfile window = profile;
    window.plugins = plugins;
    window.manual = true;  // under manual takeover: the patrol leaves its live room alone
    QList<ManagedProfile> windows = m_engine.profiles();
    windows.append(window);
    m_engine.setProfiles(windows);
    QMap<QString, QString> enrollments = m_engine.enrollments();
    enrollments.insert(profile.id, QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    m_engine.setEnrollments(enrollments);
    m_engine.persist();

    co_await m_engine.heartbeat();
    co_await m_engine.installProfile(profile.id);
}

QCoro::Task<> TakeOver::assign(Plugin plugin, QString profile) {
    if (!m_engine.profile(profile)) throw WendarError(QStringLiteral("窗口未接管"));
    bool listed = false;
    m_engine.updateProfile(profile, [&](ManagedProfile& window) {
        for (Plugin& existing : window.plugins)
            if (existing.id == plugin.id) {
                existing = plugin;
                listed = true;
                break;
            }
        if (!listed) window.plugins.append(plugin);
    });
    m_engine.persist();

    co_await m_engine.heartbeat();
    if (listed)
        co_await m_engine.updatePlugin(plugin, profile);
    else
        co_await m_engine.installProfile(profile);
}

}  // namespace wendar
