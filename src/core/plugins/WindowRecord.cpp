/*
 * Helpers that change one managed window's record through the engine. Each looks the window up by
 * id at the time of the call and throws WendarError with windowGone() when the engine no longer
 * has it; the file also holds the open call an install uses.
 */
#include "core/plugins/WindowRecord.h"

#include "core/engine/Engine.h"
#include "core/network/BitClient.h"
#include "util/Errors.h"

#include <QJsonObject>

namespace wendar::window_record {

QString windowGone() { return QStringLiteral("未接管这个窗口"); }

ManagedProfile current(const Engine& engine, const QString& id) {
    std::optional<ManagedProfile> window = engine.profile(id);
    if (!window) throw WendarError(windowGone());
    return *window;
}

// A false result from updateProfile is turned into the windowGone() failure.
void change(Engine& engine, const QString& id, const std::function<void(ManagedProfile&)>& edit) {
    if (!engine.updateProfile(id, edit)) throw WendarError(windowGone());
}

void setStatus(Engine& engine, const QString& id, const QString& status) {
    change(engine, id, [&](ManagedProfile& p) { p.status = status; });
    // Saving follows the edit, so a window that is gone throws before anything is persisted.
    engine.persist();
}

QCoro::Task<> openForInstall(std::shared_ptr<BitClient> bit, QString id) {
    const QJsonObject open{{QStringLiteral("id"), id},
                           {QStringLiteral("queue"), true},
                           {QStringLiteral("ignoreDefaultUrls"), true}};
    co_await bit->call(QStringLiteral("/browser/open"), open);
}

}  // namespace wendar::window_record
