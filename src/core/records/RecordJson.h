#pragma once

#include "core/records/Plugin.h"
#include "util/Json.h"

#include <QList>

namespace wendar::records {

// A required array of plugins; any element that is not a plugin fails the record.
inline QList<Plugin> plugins(const json::Reader& r, const QString& key) {
    const QJsonArray a = r.array(key);
    QList<Plugin> out;
    out.reserve(a.size());
    for (const auto& item : a) out.append(Plugin::fromJson(item));
    return out;
}

}  // namespace wendar::records
