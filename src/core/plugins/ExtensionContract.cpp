/*
 * Builds the JavaScript source texts evaluated in managed extensions. Each function returns one
 * self-invoking expression, async where it awaits chrome storage or the extension's own functions,
 * and caller values enter only through jsLiteral. The scripts share storage keys: orvUpdUntil and
 * orvDeviceUpdateOwner form the update lease, which acquireLease and pauseLease write and
 * releaseLease clears. orvDevicePriorAutoOpen keeps the live seat's original auto-open choice.
 */
#include "core/plugins/ExtensionContract.h"

#include "util/Json.h"

namespace wendar::contract {

// The same name appears literally inside the binding script, which compares it with the manifest
// name, so the two must change together.
QString liveSeatName() { return QStringLiteral("直播席位 · Orv"); }

QString binding(const QString& token, const QString& base) {
    // The script writes only the value that differs from orvEnv's report and then reads orvEnv
    // again, so true means both values were confirmed, not merely written.
    return QStringLiteral("(async()=>{const t=") + jsLiteral(token) + QStringLiteral(",b=") + jsLiteral(base) +
           QStringLiteral(
               ";if(typeof orvSaveToken!=='function'||typeof orvEnv!=='function')throw Error('binding API missing');"
               "const old=await orvEnv();if(old.token!==t)await orvSaveToken(t);if(old.base!==b){if(typeof "
               "orvSaveBase==='function')await orvSaveBase(b);else if(chrome.runtime.getManifest().name==='直播席位 · "
               "Orv')await chrome.storage.sync.set({orvBase:b});else throw Error('base API missing')}const cur=await "
               "orvEnv();return cur.token===t&&cur.base===b})()");
}

QString liveAutoOpenOff() {
    // The prior choice is stored only while its key is absent, so repeated runs keep the first
    // value. An unset liveAutoOpen is recorded as true, because only an explicit false counts as
    // off.
    return QStringLiteral(
        "(async()=>{const s=await chrome.storage.local.get(['orvDevicePriorAutoOpen','liveAutoOpen']);if(!Object."
        "prototype.hasOwnProperty.call(s,'orvDevicePriorAutoOpen'))await chrome.storage.local.set({"
        "orvDevicePriorAutoOpen:s.liveAutoOpen!==false});await chrome.storage.local.set({liveAutoOpen:false});return "
        "true})()");
}

QString accountCheck(const QString& room) {
    // The identity check runs in the live tab through run(pageIdentity). The account counts as
    // verified only when the result has ok and a uid.
    return QStringLiteral(
               "(async()=>{if(typeof liveTab!=='function'||typeof pageIdentity!=='function'||typeof run!=='function')"
               "return '账号检查接口不可用';const tab=await liveTab(") +
           jsLiteral(room) +
           QStringLiteral(");if(!tab)return '等待打开直播页';const who=await run(pageIdentity,[],tab.id);return "
                          "who&&who.ok&&who.uid?'抖音登录账号已核验':'抖音账号待登录或核验'})()");
}

QString releaseLease(const QString& owner) {
    // Compares the stored owner with `owner` strictly, so a lease held by another owner stays.
    return QStringLiteral("(async()=>{const s=await chrome.storage.local.get('orvDeviceUpdateOwner');if(s."
                          "orvDeviceUpdateOwner===") +
           jsLiteral(owner) +
           QStringLiteral(")await chrome.storage.local.remove(['orvUpdUntil','orvDeviceUpdateOwner']);return true})()");
}

QString acquireLease(const QString& owner) {
    // A lease already in force makes orvUpdPaused() true before the write, and the script yields
    // false. A false result after the write leaves the lease (Date.now()+150000) in place.
    return QStringLiteral("(async()=>{if(typeof orvBusy!=='function'||typeof orvUpdPaused!=='function'||await "
                          "orvUpdPaused())return false;await chrome.storage.local.set({orvUpdUntil:Date.now()+150000,"
                          "orvDeviceUpdateOwner:") +
           jsLiteral(owner) + QStringLiteral("});return await orvUpdPaused()&&!orvBusy()})()");
}

QString reloadUnlessBusy() {
    // The 50 ms delay lets the evaluation return true before the reload stops the service worker.
    return QStringLiteral("(()=>{if(orvBusy())throw Error('busy');setTimeout(()=>chrome.runtime.reload(),50);return true})()");
}

QString pauseLease(const QString& owner) {
    // Overwrites any lease, including one that another owner holds.
    return QStringLiteral("(async()=>{await chrome.storage.local.set({orvUpdUntil:Date.now()+150000,orvDeviceUpdateOwner:") +
           jsLiteral(owner) + QStringLiteral("});return true})()");
}

QString idleCheck() {
    // The typeof checks short-circuit, so an extension without these functions yields false
    // instead of throwing.
    return QStringLiteral(
        "(async()=>typeof orvBusy==='function'&&typeof orvUpdPaused==='function'&&await orvUpdPaused()&&!orvBusy())()");
}

QString reload() { return QStringLiteral("(()=>{setTimeout(()=>chrome.runtime.reload(),50);return true})()"); }

}  // namespace wendar::contract
