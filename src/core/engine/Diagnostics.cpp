// The diagnostics file for support: version, machine id, both connection statuses, the stored event log
// and the state of every managed window. Event texts were redacted when they were logged; the file holds
// no keys, credentials or tokens.

#include "core/engine/Engine.h"

#include "core/state/WindowBook.h"
#include "core/storage/Store.h"
#include "util/Errors.h"
#include "util/FileOps.h"
#include "util/Json.h"

#include <QJsonArray>
#include <QJsonObject>

namespace wendar {

namespace {

constexpr int kExportedEvents = 10000;

}  // namespace

void Engine::exportDiagnostics(const QString& path) {
    QJsonArray events;
    for (const Event& event : m_store->events(false, kExportedEvents)) events.append(event.toJson());

    QJsonArray profiles;
    for (const ManagedProfile& profile : m_book->windows()) {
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
        {QStringLiteral("machine_id"), m_book->connection().machineID},
        {QStringLiteral("orv_status"), m_orvStatus},
        {QStringLiteral("profiles"), profiles},
    };
    // Written beside the target and renamed over it only when complete.
    fileops::writeAtomically(path, json::write(diagnostics));
}

}  // namespace wendar
