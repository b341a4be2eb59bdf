/*
 * Builds the connection settings and converts them to and from JSON, reading each field through a
 * json::Reader labelled "connection".
 */
#include "core/records/Connection.h"

#include "util/BuildSettings.h"
#include "util/Json.h"
#include "util/Text.h"

#include <QJsonObject>

namespace wendar {

// Each default construction draws a fresh UUID, so two default records differ in machineID and
// compare unequal.
Connection::Connection()
    : bitBase(QString::fromLatin1(kDefaultBitBase)), orvBase(BuildSettings::current().defaultOrvBase),
      machineID(QStringLiteral("mac-") + text::uuidLower()) {}

Connection::Connection(QString bit, QString orv, QString machine, bool autoRunOn)
    : bitBase(std::move(bit)), orvBase(std::move(orv)), machineID(std::move(machine)), autoRun(autoRunOn) {}

QJsonValue Connection::toJson() const {
    return QJsonObject{{QStringLiteral("bitBase"), bitBase},
                       {QStringLiteral("orvBase"), orvBase},
                       {QStringLiteral("machineID"), machineID},
                       {QStringLiteral("autoRun"), autoRun}};
}

// All four values are read before the record is built, so a missing key fails the whole call
// instead of leaving a partly filled record.
Connection Connection::fromJson(const QJsonValue& value) {
    const auto r = json::Reader::of(value, QStringLiteral("connection"));
    return Connection(r.string(QStringLiteral("bitBase")), r.string(QStringLiteral("orvBase")),
                      r.string(QStringLiteral("machineID")), r.boolean(QStringLiteral("autoRun")));
}

}  // namespace wendar
