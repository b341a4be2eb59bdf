/*
 * Builds store keys from a family prefix, the window id and the plugin id, reads and writes the
 * update records under them, and builds a script that releases an update lease.
 */
#include "core/plugins/UpdateRecords.h"

#include "core/storage/Store.h"
#include "core/util/Json.h"

namespace wendar::update_records {

namespace {

// The family carries its own trailing colon: "update:", window "w1" and plugin "notes" give
// "update:w1:notes".
QString key(const char* family, const QString& window, const QString& plugin) {
    return QLatin1String(family) + window + u':' + plugin;
}

}  // namespace

std::optional<QString> extensionID(Store& store, const QString& window, const QString& plugin) {
    return store.load<QString>(key("extension-id:", window, plugin));
}

std::optional<Record> update(Store& store, const QString& window, const QString& plugin) {
    return store.load<Record>(key("update:", window, plugin));
}

void saveUpdate(Store& store, const QString& window, const QString& plugin, const Record& record) {
    store.save(key("update:", window, plugin), record);
}

void saveResume(Store& store, const QString& window, const QString& plugin, const Record& record) {
    store.save(key("resume:", window, plugin), record);
}

// The owner is embedded through jsLiteral, and the check uses strict equality, so a lease held by
// another owner keeps both keys; the script resolves to true either way.
QString releaseScript(const QString& owner) {
    return QStringLiteral("(async()=>{const s=await chrome.storage.local.get('orvDeviceUpdateOwner');if(s.orvDeviceUpdateOwner===") +
           jsLiteral(owner) +
           QStringLiteral(")await chrome.storage.local.remove(['orvUpdUntil','orvDeviceUpdateOwner']);return true})()");
}

}  // namespace wendar::update_records
