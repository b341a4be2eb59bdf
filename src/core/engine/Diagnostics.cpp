// The diagnostics file for support: version, machine id, both connection statuses, the stored event log
// and the state of every managed window. Event texts were redacted when they were logged; the file holds
// no keys, credentials or tokens.

#include "core/engine/Engine.h"

#include "util/Errors.h"
#include "util/Json.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSaveFile>

namespace wendar {

void Engine::exportDiagnostics(const QString& path) {
    QJsonArray events;
    for (const Event& event : m_store->events(false, kExportedEvents)) events.append(event.toJson());

    QJsonArray profiles;
    for (const ManagedProfile& profile : m_profiles) {
        profiles.append(QJsonObject{
            {QStringLiteral("id"), profile.id},
            {QStringLiteral("status"), profile.status},
            {QStringLiteral("runtime"), json::fromStringMap(profile.runtime)},
            {QStringLiteral("broadcast"), toText(profile.gate.state)},
        });
    }

    const QJsonObject diagnostics{
        {QStringLiteral("app_version"), version()},
        {QStringLiteral("bit_status"), m_bitStatus},
        {QStringLiteral("events"), events},
        {QStringLiteral("machine_id"), m_connection.machineID},
        {QStringLiteral("orv_status"), m_orvStatus},
        {QStringLiteral("profiles"), profiles},
    };
    const QByteArray bytes = json::write(diagnostics);

    // Written beside the target and renamed over it only when complete.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) throw PlatformError(path + QStringLiteral(": ") + file.errorString());
    if (file.write(bytes) != bytes.size() || !file.commit())
        throw PlatformError(path + QStringLiteral(": ") + file.errorString());
}

}  // namespace wendar
