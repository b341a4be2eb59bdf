#pragma once

#include <QMap>
#include <QString>

#include <optional>

namespace wendar {

class Store;

// The per-plugin records an update leaves in the store, and the script that ends an update lease.
// Keys use the window id and the plugin id (the catalog slug, never the name).
namespace update_records {

// A whole update or resume record: every value is a text.
using Record = QMap<QString, QString>;

// "extension-id:<window>:<plugin>": the managed copy's extension id, a JSON string.
std::optional<QString> extensionID(Store& store, const QString& window, const QString& plugin);
// "update:<window>:<plugin>": absent when the row is missing. Every save replaces the whole record.
std::optional<Record> update(Store& store, const QString& window, const QString& plugin);
void saveUpdate(Store& store, const QString& window, const QString& plugin, const Record& record);
// "resume:<window>:<plugin>": {owner, version} while a lease still has to be released.
void saveResume(Store& store, const QString& window, const QString& plugin, const Record& record);

// Removes both lease entries of the extension's storage, but only while they hold `owner`; yields true.
QString releaseScript(const QString& owner);

}  // namespace update_records

}  // namespace wendar
