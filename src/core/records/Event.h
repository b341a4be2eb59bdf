#pragma once

#include <QJsonValue>
#include <QString>

namespace wendar {

// One entry of the event log: stored locally, shown in the console and uploaded to the Orv server.
struct Event {
    QString id;       // upper-case UUID text; primary key of the log
    double at = 0;    // seconds since 1970
    QString level;    // "info", "warn" or "error"
    QString profile;  // window id the event concerns, or empty
    QString task;     // title of the action or task that logged it
    QString message;  // already redacted by whoever builds the event

    // A new id and the current time; the four texts empty.
    Event();
    // A new id; every other field as given.
    Event(QString level, QString profile, QString task, QString message, double at);

    // All six keys are always written and all six are required when reading.
    QJsonValue toJson() const;
    static Event fromJson(const QJsonValue& value);
    bool operator==(const Event&) const = default;
};

}  // namespace wendar
