#pragma once

#include <QJsonValue>
#include <QString>

namespace wendar {

// The persisted connection settings, kept under the kv key "connection".
struct Connection {
    static constexpr const char* kDefaultBitBase = "http://127.0.0.1:54345";

    QString bitBase;    // base address of the browser's local API
    QString orvBase;    // base address of the Orv server
    QString machineID;  // "mac-" + lower-case UUID: this machine's identity towards the Orv server
    bool autoRun = false;

    // The default record: the browser's loopback base, the build's Orv base, a new machine id, automatic
    // mode off. Every call makes a new machine id.
    Connection();
    Connection(QString bitBase, QString orvBase, QString machineID, bool autoRun);

    // All four keys are always written and all four are required when reading: a stored record that
    // lacks one fails as a whole, no default is filled in key by key.
    QJsonValue toJson() const;
    static Connection fromJson(const QJsonValue& value);
    bool operator==(const Connection&) const = default;
};

}  // namespace wendar
