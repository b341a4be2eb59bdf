#include "core/plugins/NativeInstaller.h"

#include "core/devtools/CDP.h"
#include "core/devtools/ExtensionScripts.h"
#include "core/hostbridge/CredentialWorker.h"
#include "core/plugins/DelegatedInstall.h"
#include "util/Clock.h"
#include "util/Errors.h"
#include "util/Json.h"
#include "platform/FolderDialog.h"

#include <QFileInfo>
#include <QJsonArray>

#include <chrono>

namespace wendar {

namespace {

using namespace std::chrono_literals;

constexpr int kReadinessLooks = 30;
constexpr auto kReadinessInterval = 200ms;
constexpr int kResultLooks = 50;
constexpr auto kResultInterval = 200ms;

const QString kEnabled = QStringLiteral("ENABLED");

QString developerModeScript() {
    return QStringLiteral("(()=>{chrome.developerPrivate.updateProfileConfiguration({inDeveloperMode:true});return true})()");
}

// Sets the page global to pending, asks the page to load an unpacked folder (which opens the folder dialog)
// and answers at once; the global becomes done or failed when the load settles.
QString loadScript() {
    return QStringLiteral(
        "(()=>{globalThis.orvDeviceInstallResult={state:'pending'};chrome.developerPrivate.loadUnpacked({failQuietly:true,"
        "populateError:true}).then(e=>{globalThis.orvDeviceInstallResult=e?{state:'failed'}:{state:'done'}},()=>{"
        "globalThis.orvDeviceInstallResult={state:'failed'}});return true})()");
}

QString resultScript() { return QStringLiteral("globalThis.orvDeviceInstallResult"); }

QString pathScript(const QString& name) {
    return QStringLiteral("chrome.developerPrivate.getExtensionsInfo({includeDisabled:true,includeTerminated:true})"
                          ".then(a=>a.filter(e=>e.name===") +
           jsLiteral(name) + QStringLiteral(").map(e=>e.path||''))");
}

QList<QJsonObject> records(const QJsonValue& value) {
    QList<QJsonObject> out;
    if (!value.isArray()) return out;
    for (const QJsonValue& item : value.toArray())
        if (item.isObject()) out.append(item.toObject());
    return out;
}

bool hasText(const QJsonObject& record, const QString& key, const QString& text) {
    const QJsonValue v = record.value(key);
    return v.isString() && v.toString() == text;
}

QJsonObject tabParams(const QString& tab) {
    QJsonObject params;
    params.insert(QStringLiteral("targetId"), tab);
    return params;
}

// The one extension enabled at exactly this path, as the browser lists it now. After a load (`afterLoad`),
// the one copy listed at this path while none is enabled is switched on first: the browser keeps an
// extension that was switched off (a recovered migration switches the managed copy off) switched off when
// its folder is loaded again, and the install must end with it enabled, as a person would leave it.
QCoro::Task<QString> receiptOf(CDP* cdp, QString tab, QString inventoryScript, QString directory, bool afterLoad = false) {
    QJsonValue listed = co_await cdp->evaluate(tab, inventoryScript, false);
    QList<QJsonObject> atPath;
    for (const QJsonObject& record : records(listed))
        if (hasText(record, QStringLiteral("path"), directory)) atPath.append(record);
    if (afterLoad && atPath.size() == 1 && !hasText(atPath.first(), QStringLiteral("state"), kEnabled) &&
        atPath.first().value(QStringLiteral("id")).isString()) {
        const QString off = atPath.first().value(QStringLiteral("id")).toString();
        co_await cdp->evaluate(tab, extension_scripts::setEnabled(off, true), true);
        listed = co_await cdp->evaluate(tab, inventoryScript, false);
    }
    QList<QJsonObject> matching;
    for (const QJsonObject& record : records(listed))
        if (hasText(record, QStringLiteral("path"), directory) && hasText(record, QStringLiteral("state"), kEnabled))
            matching.append(record);
    if (matching.size() != 1 || !matching.first().value(QStringLiteral("id")).isString())
        throw WendarError(QStringLiteral("安装路径与扩展标识未唯一确认"));
    const QString id = matching.first().value(QStringLiteral("id")).toString();
    co_return id;
}

// The load's state from the page global: a map of texts, anything else counts as empty.
QString loadState(const QJsonValue& result) {
    if (!result.isObject()) return {};
    const QJsonObject object = result.toObject();
    for (auto it = object.begin(); it != object.end(); ++it)
        if (!it.value().isString()) return {};
    return object.value(QStringLiteral("state")).toString();
}

}  // namespace

const QString& NativeInstaller::accessMessage() {
    static const QString text = QStringLiteral(
        "首次自动安装需要 macOS 辅助功能许可。请在连接与设置中点“授权自动安装”，允许 Orv Wendar后重试；以后无需逐个添加插件。");
    return text;
}

NativeInstaller::NativeInstaller(std::shared_ptr<platform::FolderDialog> dialog, std::shared_ptr<Sleeper> sleeper,
                                 std::shared_ptr<DelegatedInstall> delegated)
    : m_dialog(std::move(dialog)), m_sleeper(std::move(sleeper)), m_delegated(std::move(delegated)) {}

NativeInstaller::~NativeInstaller() = default;

bool NativeInstaller::authorized() {
    if (m_delegated && m_delegated->enabled()) return m_delegated->authorized();
    return m_dialog && m_dialog->trusted();
}

void NativeInstaller::requestAccess() {
    if (m_delegated && m_delegated->enabled()) {
        m_delegated->requestAccess();
        return;
    }
    if (m_dialog) m_dialog->requestTrust();
}

void NativeInstaller::requireAccess() {
    if (!authorized()) throw WendarError(accessMessage());
}

QCoro::Task<QString> NativeInstaller::install(QString directory, QString name, CDP* cdp, qint64 pid) {
    if (m_delegated && m_delegated->enabled()) {
        const QString id = co_await m_delegated->install(directory, {});
        co_return id;
    }
    const QString id = co_await installLocally(directory, name, cdp, pid, {});
    co_return id;
}

QCoro::Task<QString> NativeInstaller::installLocally(QString directory, QString name, CDP* cdp, qint64 pid,
                                                     std::function<bool()> cancelled) {
    if (!authorized()) {
        // A desktop that did not answer is named as the cause, not a permission it could not tell.
        if (m_dialog) m_dialog->checkAnswered();
        throw WendarError(accessMessage());
    }
    if (pid <= 0 || !QFileInfo(directory + QStringLiteral("/manifest.json")).isFile())
        throw WendarError(QStringLiteral("插件目录或浏览器进程无效"));
    m_dialog->checkNoDialog(pid);

    const auto checkCancelled = [cancelled] {
        if (cancelled && cancelled()) throw CancellationError();
    };

    QJsonObject open;
    open.insert(QStringLiteral("url"), QStringLiteral("chrome://extensions/"));
    const QJsonObject created = co_await cdp->call(QStringLiteral("Target.createTarget"), open);
    const QJsonValue tabValue = created.value(QStringLiteral("targetId"));
    if (!tabValue.isString()) throw WendarError(QStringLiteral("无法打开扩展安装页"));
    const QString tab = tabValue.toString();
    // From here on the tab stays open after any failure, for a person to look at.

    for (int look = 1; look <= kReadinessLooks; ++look) {
        bool ready = false;
        try {
            const QJsonValue probe = co_await cdp->evaluate(tab, extension_scripts::readinessProbe(), false);
            ready = probe.isBool() && probe.toBool();
        } catch (...) {
            // A probe that fails only counts as not ready yet.
        }
        if (ready) break;
        co_await m_sleeper->sleep(kReadinessInterval);
        checkCancelled();
    }

    const QString inventoryScript = extension_scripts::inventory(name);
    const QJsonValue inventory = co_await cdp->evaluate(tab, inventoryScript, false);
    const QList<QJsonObject> installed = records(inventory);
    bool enabledHere = false;
    for (const QJsonObject& record : installed)
        if (hasText(record, QStringLiteral("path"), directory) && hasText(record, QStringLiteral("state"), kEnabled))
            enabledHere = true;
    if (enabledHere) {
        // Already enabled at this path: reloaded, no dialog, developer mode left as it is.
        for (const QJsonObject& record : installed) {
            if (!hasText(record, QStringLiteral("path"), directory)) continue;
            const QJsonValue id = record.value(QStringLiteral("id"));
            if (id.isString()) co_await cdp->extensionControl(id.toString(), QStringLiteral("reload"));
            break;
        }
        const QString id = co_await receiptOf(cdp, tab, inventoryScript, directory);
        co_await cdp->call(QStringLiteral("Target.closeTarget"), tabParams(tab));
        co_return id;
    }

    co_await cdp->evaluate(tab, developerModeScript(), false);

    const std::unique_ptr<platform::FolderDialogRun> dialog = co_await m_dialog->prepare(pid, checkCancelled);
    co_await cdp->call(QStringLiteral("Target.activateTarget"), tabParams(tab));
    co_await cdp->evaluate(tab, loadScript(), true);
    co_await dialog->choose(directory);

    for (int look = 1;; ++look) {
        const QJsonValue result = co_await cdp->evaluate(tab, resultScript(), false);
        const QString text = loadState(result);
        if (text == QLatin1String("failed")) throw WendarError(QStringLiteral("浏览器拒绝了插件安装，请查看扩展管理页"));
        if (text == QLatin1String("done")) break;
        co_await m_sleeper->sleep(kResultInterval);
        checkCancelled();
        if (look == kResultLooks) throw WendarError(QStringLiteral("安装结果未确认；扩展页已保留供检查"));
    }

    const QJsonValue paths = co_await cdp->evaluate(tab, pathScript(name), false);
    bool listed = false;
    if (paths.isArray())
        for (const QJsonValue& p : paths.toArray())
            if (p.isString() && p.toString() == directory) listed = true;
    if (!listed) throw WendarError(QStringLiteral("安装路径回执与请求不符"));
    const QString id = co_await receiptOf(cdp, tab, inventoryScript, directory, true);
    co_await cdp->call(QStringLiteral("Target.closeTarget"), tabParams(tab));
    co_return id;
}

}  // namespace wendar
