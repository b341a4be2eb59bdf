/*
 * Builds JavaScript source strings for the DevTools client to evaluate, each one fixed text joined
 * with the name or id quoted by jsLiteral.
 */
#include "core/devtools/ExtensionScripts.h"

#include "util/Json.h"

namespace wendar::extension_scripts {

QString readinessProbe() { return QStringLiteral("typeof chrome.developerPrivate==='object'"); }

QString inventory(const QString& name) {
    // Matching is by exact name, and a missing path becomes '' so every entry carries all three
    // fields.
    return QStringLiteral("chrome.developerPrivate.getExtensionsInfo({includeDisabled:true,includeTerminated:true})"
                          ".then(a=>a.filter(e=>e.name===") +
           jsLiteral(name) + QStringLiteral(").map(e=>({id:e.id,path:e.path||'',state:e.state})))");
}

QString reload(const QString& id) {
    return QStringLiteral("(async()=>{await chrome.developerPrivate.reload(") + jsLiteral(id) +
           QStringLiteral(",{failQuietly:true,populateErrorForUnpacked:true});return true})()");
}

QString setEnabled(const QString& id, bool enabled) {
    const QString i = jsLiteral(id);
    const QString b = enabled ? QStringLiteral("true") : QStringLiteral("false");
    // The id literal and the true/false word each appear twice: the script awaits setEnabled, then
    // reads the extension back and compares its enabled flag with the requested value.
    return QStringLiteral("(async()=>{await chrome.management.setEnabled(") + i + QStringLiteral(",") + b +
           QStringLiteral(");const e=await chrome.management.get(") + i + QStringLiteral(");return e.enabled===") + b +
           QStringLiteral("})()");
}

QString identityProbe() {
    return QStringLiteral(
        "({name:chrome.runtime.getManifest().name,version:chrome.runtime.getManifest().version,id:chrome.runtime.id})");
}

}  // namespace wendar::extension_scripts
