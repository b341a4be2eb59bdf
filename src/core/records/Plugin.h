#pragma once

#include <QHash>
#include <QJsonValue>
#include <QString>

namespace wendar {

// One plugin as window records, creation jobs, the catalog and migration entries hold it.
struct Plugin {
    QString id;       // catalog slug: run-folder name and last part of kv and keychain keys
    QString name;     // the Orv server's ext_key, equal to the extension manifest's "name"
    QString version;  // dotted version; may be empty when the catalog gave none

    Plugin() = default;
    Plugin(QString i, QString n, QString v) : id(std::move(i)), name(std::move(n)), version(std::move(v)) {}

    QJsonValue toJson() const;
    static Plugin fromJson(const QJsonValue& value);  // all three keys required
    bool operator==(const Plugin&) const = default;
};

inline size_t qHash(const Plugin& p, size_t seed = 0) noexcept {
    return qHashMulti(seed, p.id, p.name, p.version);
}

}  // namespace wendar
