/*
 * Brings plugins under management: adopt records a window the book does not yet have, with the
 * chosen plugins, and assign adds or replaces one plugin in a window already managed. Each method
 * saves the book before it awaits the hello and then the install or update, so a failure in those
 * later steps leaves the saved record in place.
 */
#include "core/plugins/TakeOver.h"

#include "core/plugins/PluginOperations.h"
#include "core/state/WindowBook.h"
#include "util/Errors.h"

namespace wendar {

QCoro::Task<> TakeOver::adopt(ManagedProfile profile, QList<Plugin> plugins) {
    // An id already in the book is refused before anything is written.
    if (m_parts.book.find(profile.id)) throw WendarError(QStringLiteral("这个窗口已在Wendar中"));
    if (plugins.isEmpty()) throw WendarError(QStringLiteral("请选择至少一个插件"));

    ManagedProfile window = profile;
    window.plugins = plugins;
    window.manual = true;  // under manual takeover: the patrol leaves its live room alone
    m_parts.book.addWindow(window);
    m_parts.book.enrol(profile.id);
    m_parts.book.save();

    co_await m_parts.hello();
    co_await m_parts.operations.installProfile(profile.id);
}

QCoro::Task<> TakeOver::assign(Plugin plugin, QString profile) {
    if (!m_parts.book.find(profile)) throw WendarError(QStringLiteral("窗口未接管"));
    bool listed = false;
    // Replaces the entry with the same id in place, otherwise appends; `listed` then chooses
    // between the update and the full install.
    m_parts.book.update(profile, [&](ManagedProfile& window) {
        for (Plugin& existing : window.plugins)
            if (existing.id == plugin.id) {
                existing = plugin;
                listed = true;
                break;
            }
        if (!listed) window.plugins.append(plugin);
    });
    m_parts.book.save();

    co_await m_parts.hello();
    // A replaced entry goes through updatePlugin only; a newly appended plugin reinstalls the
    // window's whole profile.
    if (listed)
        co_await m_parts.operations.updatePlugin(plugin, profile);
    else
        co_await m_parts.operations.installProfile(profile);
}

}  // namespace wendar
