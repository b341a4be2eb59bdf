/*
 * Constructs managed-window records and maps them to and from JSON. Plugins go through
 * records::plugins, the runtime map through the string-map helpers, and the broadcast gate through
 * its own toJson and fromJson; only targetID is optional.
 */
#include "core/records/ManagedProfile.h"

#include "core/records/RecordJson.h"
#include "util/Json.h"

#include <QJsonObject>

namespace wendar {

ManagedProfile::ManagedProfile(QString i, QString n, QList<Plugin> p)
    : id(std::move(i)), name(std::move(n)), plugins(std::move(p)) {}

QJsonValue ManagedProfile::toJson() const {
    // room, status and lastError are written even when they are empty, so the reader can require
    // them.
    QJsonObject o{{QStringLiteral("id"), id},
                  {QStringLiteral("name"), name},
                  {QStringLiteral("plugins"), json::encode(plugins)},
                  {QStringLiteral("room"), room},
                  {QStringLiteral("manual"), manual},
                  {QStringLiteral("status"), status},
                  {QStringLiteral("runtime"), json::fromStringMap(runtime)},
                  {QStringLiteral("gate"), gate.toJson()},
                  {QStringLiteral("lastError"), lastError}};
    if (targetID) o.insert(QStringLiteral("targetID"), *targetID);
    return o;
}

ManagedProfile ManagedProfile::fromJson(const QJsonValue& value) {
    const auto r = json::Reader::of(value, QStringLiteral("window"));
    ManagedProfile p(r.string(QStringLiteral("id")), r.string(QStringLiteral("name")),
                     records::plugins(r, QStringLiteral("plugins")));
    p.room = r.string(QStringLiteral("room"));
    p.manual = r.boolean(QStringLiteral("manual"));
    p.status = r.string(QStringLiteral("status"));
    p.runtime = r.stringMap(QStringLiteral("runtime"));
    // A missing targetID reads back as nullopt, which matches toJson omitting it when it is
    // absent.
    p.targetID = r.optString(QStringLiteral("targetID"));
    // r.value hands the raw value under "gate" to the gate's own reader, which parses that part.
    p.gate = BroadcastGate::fromJson(r.value(QStringLiteral("gate")));
    p.lastError = r.string(QStringLiteral("lastError"));
    return p;
}

}  // namespace wendar
