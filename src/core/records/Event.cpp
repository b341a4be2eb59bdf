/*
 * Creates log events stamped with a new upper-case id and a time, and converts them to and from
 * JSON.
 */
#include "core/records/Event.h"

#include "util/Clock.h"
#include "util/Json.h"
#include "util/Text.h"

#include <QJsonObject>

namespace wendar {

// The time comes from a fresh SystemClock, not from an injected clock.
Event::Event() : id(text::uuidUpper()), at(SystemClock().now()) {}

Event::Event(QString lvl, QString prof, QString tsk, QString msg, double time)
    : id(text::uuidUpper()), at(time), level(std::move(lvl)), profile(std::move(prof)), task(std::move(tsk)),
      message(std::move(msg)) {}

QJsonValue Event::toJson() const {
    return QJsonObject{{QStringLiteral("id"), id},           {QStringLiteral("at"), at},
                       {QStringLiteral("level"), level},     {QStringLiteral("profile"), profile},
                       {QStringLiteral("task"), task},       {QStringLiteral("message"), message}};
}

Event Event::fromJson(const QJsonValue& value) {
    const auto r = json::Reader::of(value, QStringLiteral("event"));
    // The five-argument constructor draws a new id, and the stored id then replaces it, so a round
    // trip keeps the original id.
    Event e(r.string(QStringLiteral("level")), r.string(QStringLiteral("profile")), r.string(QStringLiteral("task")),
            r.string(QStringLiteral("message")), r.number(QStringLiteral("at")));
    e.id = r.string(QStringLiteral("id"));
    return e;
}

}  // namespace wendar
