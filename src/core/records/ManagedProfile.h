#pragma once

#include "core/broadcast/BroadcastGate.h"
#include "core/records/Plugin.h"

#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>

namespace wendar {

// One browser window under management. The list of windows is kept under the kv key "profiles".
struct ManagedProfile {
    static constexpr const char* kInitialStatus = "待安装";
    // The status of a window the Orv server withdrew from management.
    static constexpr const char* kWithdrawnStatus = "Orv 已取消托管";

    QString id;                       // the browser's window id
    QString name;                     // the window's name
    QList<Plugin> plugins;            // plugins assigned to the window
    QString room;                     // live-room id watched for this window; empty = none
    bool manual = true;               // manual takeover: the live page is not opened or closed automatically
    QString status = QString::fromUtf8(kInitialStatus);
    QMap<QString, QString> runtime;   // plugin id -> version last seen running
    std::optional<QString> targetID;  // DevTools target of the managed live page while it is open
    BroadcastGate gate;               // debouncing state of the live room
    QString lastError;                // last error recorded for the window

    ManagedProfile() = default;
    ManagedProfile(QString id, QString name, QList<Plugin> plugins);

    // Every key but "targetID" is always written and required; "targetID" is written only when present
    // and may be missing.
    QJsonValue toJson() const;
    static ManagedProfile fromJson(const QJsonValue& value);
    bool operator==(const ManagedProfile&) const = default;
};

}  // namespace wendar
