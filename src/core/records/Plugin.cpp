/*
 * Converts a plugin to a three-key JSON object and back, with every key read as a required string.
 */
#include "core/records/Plugin.h"

#include "util/Json.h"

#include <QJsonObject>

namespace wendar {

QJsonValue Plugin::toJson() const {
    return QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("name"), name}, {QStringLiteral("version"), version}};
}

Plugin Plugin::fromJson(const QJsonValue& value) {
    const auto r = json::Reader::of(value, QStringLiteral("plugin"));
    return Plugin(r.string(QStringLiteral("id")), r.string(QStringLiteral("name")), r.string(QStringLiteral("version")));
}

}  // namespace wendar
