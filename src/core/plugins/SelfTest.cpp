/*
 * Runs a device self-test of the extension pipeline in a throwaway browser window of its own,
 * publishing each step as a line. run checks the install permission, connects and removes any
 * window left by an earlier run. steps then creates a window whose remark carries a fresh
 * lower-case UUID and installs two generated probe extensions through the real install flow. It
 * checks first run, an update with the window closed, the extension controls and recovery from an
 * interrupted same-name migration, then writes a summary and deletes the window. A residue record
 * names the window from creation until deletion, so a window from a crashed run is cleaned up next
 * time.
 */
#include "core/plugins/SelfTest.h"

#include "core/devtools/CDP.h"
#include "core/network/BitClient.h"
#include "core/plugins/ExtensionInstaller.h"
#include "core/plugins/PackageManager.h"
#include "core/plugins/PluginInstall.h"
#include "core/state/BrowserSession.h"
#include "core/state/EventLog.h"
#include "core/storage/Store.h"
#include "core/storage/Vault.h"
#include "util/Clock.h"
#include "util/Errors.h"
#include "util/Text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include <chrono>
#include <exception>

namespace wendar {

using namespace std::chrono_literals;

// Store key of the {profile_id, marker} record naming a self-test window that is not yet deleted;
// an empty object means none.
const QString SelfTest::kResidueKey = QStringLiteral("self-test-residue");
// Stored as true only after cleanUp has deleted the window and cleared the residue.
const QString SelfTest::kPassedKey = QStringLiteral("self-test-passed");
const QString SelfTest::kRemarkPrefix = QStringLiteral("Orv-Device-SelfTest:");
const QString SelfTest::kProbeName = QStringLiteral("Orv Wendar自检");
const QString SelfTest::kSecondName = QStringLiteral("Orv Wendar共存自检");
const QString SelfTest::kHelperID = QStringLiteral("lbehohcbbmmipgcjejkohbihjfcgdpgc");
// The probes' service worker registers a half-minute alarm and empty alarm and install listeners.
const QByteArray SelfTest::kBackground =
    "chrome.alarms.create('probe',{periodInMinutes:0.5});chrome.alarms.onAlarm.addListener(()=>{});"
    "chrome.runtime.onInstalled.addListener(()=>{});";

namespace {

// Plugin ids under which the probes are staged; the legacy id stages a second copy under the first
// probe's display name.
const QString kProbe = QStringLiteral("orv-device-probe");
const QString kSecond = QStringLiteral("orv-device-probe-second");
const QString kLegacy = QStringLiteral("orv-device-probe-legacy");
// Shared retry count: closing waits 15 × 500 ms and runtime lookups 15 × 1 s.
constexpr int kLooks = 15;

// Size, digest and Base64 all come from the same bytes, so the entry matches itself under package
// validation.
PackageFile fileOf(const QString& path, const QByteArray& bytes) {
    return PackageFile(path, bytes.size(), text::sha256Hex(bytes), QString::fromLatin1(bytes.toBase64()));
}

QJsonObject idBody(const QString& id) { return QJsonObject{{QStringLiteral("id"), id}}; }

}  // namespace

// The manifest's name and version equal the package key and version, and the format is 3, as
// package validation requires.
PluginPackage SelfTest::package(const QString& version, const QString& label) {
    const QJsonObject manifest{
        {QStringLiteral("manifest_version"), 3},
        {QStringLiteral("name"), label},
        {QStringLiteral("version"), version},
        {QStringLiteral("permissions"), QJsonArray{QStringLiteral("storage"), QStringLiteral("alarms")}},
        {QStringLiteral("background"), QJsonObject{{QStringLiteral("service_worker"), QStringLiteral("background.js")}}}};
    // QJsonObject keeps its keys sorted, so the compact form has sorted keys.
    const QByteArray manifestBytes = QJsonDocument(manifest).toJson(QJsonDocument::Compact);
    PluginPackage package;
    package.extKey = label;
    package.version = version;
    package.files = {fileOf(QStringLiteral("manifest.json"), manifestBytes),
                     fileOf(QStringLiteral("background.js"), kBackground)};
    return package;
}

// The script resolves to true once the marker is stored under "binding" in the extension's local
// storage.
QString SelfTest::writeBinding(const QString& marker) {
    // The marker is our own lower-case UUID (hexadecimal digits and hyphens): safe between the quotes.
    return QStringLiteral("(async()=>{await chrome.storage.local.set({binding:'") + marker +
           QStringLiteral("'});return true})()");
}

QString SelfTest::readBinding() {
    return QStringLiteral("(async()=> (await chrome.storage.local.get('binding')).binding)()");
}

// Each line republishes the whole transcript so far, then goes to the event log with the marker as
// the last argument.
void SelfTest::record(const QString& line) {
    m_lines.append(line);
    m_parts.publish(m_lines.join(QLatin1Char('\n')));
    // The log hides the known secrets in the stored message.
    m_parts.log.record(line, QStringLiteral("info"), QString(), m_marker);
}

void SelfTest::saveResidue(const QJsonObject& residue) { m_parts.store.save(kResidueKey, residue); }

QCoro::Task<> SelfTest::browser(QString path, QJsonObject body) { co_await m_bit->call(path, body); }

QCoro::Task<bool> SelfTest::stillRunning() {
    const QMap<QString, qint64> ports = co_await m_bit->ports();
    co_return ports.contains(m_window);
}

// Gives up silently after 15 looks; callers that need the window closed check stillRunning again
// themselves.
QCoro::Task<> SelfTest::waitUntilClosed() {
    for (int look = 0; look < kLooks; ++look) {
        if (!co_await stillRunning()) co_return;
        co_await m_parts.sleeper.sleep(500ms);
    }
}

// The permission is checked before connecting, so a run without it touches nothing.
QCoro::Task<> SelfTest::run() {
    const std::shared_ptr<ExtensionInstaller> installer = m_parts.installer;
    if (!installer || !installer->authorized()) throw WendarError(PluginInstall::accessibilityRequired());
    co_await m_parts.connect();
    m_bit = m_parts.browser.client();

    // A leftover window is removed before the new marker is made; an ownership mismatch there ends
    // the run at once.
    co_await leftover();

    m_marker = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    m_remark = kRemarkPrefix + m_marker;
    m_window.clear();
    m_lines.clear();

    // Only failures of steps take the diagnostic path below; earlier failures propagate directly.
    std::exception_ptr failure;
    try {
        co_await steps();
    } catch (...) {
        failure = std::current_exception();
    }
    // On success the central log step runs, and it never fails the run.
    if (!failure) {
        co_await centralLog();
        co_return;
    }

    // Each step of the way out is best effort: the failure that ended the run is the one reported.
    try {
        record(QStringLiteral("✗ ") + describe(failure));
    } catch (...) {
        // Quiet on purpose (see above).
    }
    // No window was created yet, so there is nothing to close.
    if (m_window.isEmpty()) std::rethrow_exception(failure);
    // The window stays, closed, for diagnosis; the residue still names it, so the next run removes it.
    try {
        co_await BrowserSession::close(m_bit, m_window);
    } catch (...) {
        // Quiet on purpose (see above).
    }
    try {
        record(QStringLiteral("自检窗口已请求关闭，保留配置供诊断：") + m_window);
    } catch (...) {
        // Quiet on purpose (see above).
    }
    std::rethrow_exception(failure);
}

// Returns quietly on a missing or malformed residue, and clears a residue whose window the browser
// no longer lists.
QCoro::Task<> SelfTest::leftover() {
    const std::optional<QJsonObject> residue = m_parts.store.load<QJsonObject>(kResidueKey);
    if (!residue) co_return;
    const QJsonValue idValue = residue->value(QStringLiteral("profile_id"));
    const QJsonValue markerValue = residue->value(QStringLiteral("marker"));
    if (!idValue.isString() || !markerValue.isString()) co_return;
    const QString id = idValue.toString();
    const QString marker = markerValue.toString();

    const QList<QJsonObject> rows = co_await m_bit->profiles();
    bool listed = false;
    for (const QJsonObject& row : rows) {
        const QJsonValue rowID = row.value(QStringLiteral("id"));
        if (rowID.isString() && rowID.toString() == id) listed = true;
    }
    if (!listed) {
        saveResidue(QJsonObject());
        co_return;
    }

    const QJsonObject detail = co_await m_bit->detail(id);
    const QJsonValue remark = detail.value(QStringLiteral("remark"));
    // Deletion needs the stored marker to carry the self-test prefix and to still equal the
    // window's remark; otherwise the run stops and the residue stays.
    if (!remark.isString() || remark.toString() != marker || !marker.startsWith(kRemarkPrefix))
        throw WendarError(QStringLiteral("上次自检窗口归属已改变，停止自动清理"));

    // Set because waitUntilClosed and stillRunning read m_window; it is cleared again once the
    // window is deleted.
    m_window = id;
    co_await BrowserSession::close(m_bit, id);
    co_await waitUntilClosed();
    // One more look after the wait decides; a window still running is never deleted.
    if (co_await stillRunning()) throw WendarError(QStringLiteral("上次自检窗口尚未关闭"));
    co_await browser(QStringLiteral("/browser/delete"), idBody(id));
    saveResidue(QJsonObject());
    m_window.clear();
}

void SelfTest::stage(const QString& plugin, const QString& label, const QString& version) {
    m_parts.packages.install(package(version, label), m_window, plugin);
}

// Installs the staged directory through the installer and returns the id the browser gave the new
// copy.
QCoro::Task<QString> SelfTest::load(CDP* cdp, QString plugin, QString label) {
    const QString directory = m_parts.packages.directory(m_window, plugin);
    const qint64 pid = co_await m_bit->pid(m_window);
    const std::shared_ptr<ExtensionInstaller> installer = m_parts.installer;
    if (!installer) throw WendarError(PluginInstall::accessibilityRequired());
    const QString id = co_await installer->install(directory, label, cdp, pid);
    co_return id;
}

// Each attempt opens a fresh connection and looks up the named extension without an id. It
// succeeds only when the report has the wanted version and a string id, and then returns with the
// connection still open, which the caller must close.
QCoro::Task<SelfTest::Running> SelfTest::runtime(QString name, QString version) {
    for (int attempt = 0; attempt < kLooks; ++attempt) {
        std::unique_ptr<CDP> cdp;
        try {
            cdp = co_await m_bit->cdp(m_window, &m_parts.sleeper);
        } catch (...) {
            cdp.reset();  // this attempt failed; the last one fails the run
        }
        if (cdp) {
            std::optional<RuntimeReport> report;
            try {
                report = co_await cdp->runtime(name, std::nullopt);
            } catch (...) {
                report.reset();  // this attempt failed; the last one fails the run
            }
            if (report) {
                const QJsonValue reported = report->info.value(QStringLiteral("version"));
                const QJsonValue id = report->info.value(QStringLiteral("id"));
                if (reported.isString() && reported.toString() == version && id.isString()) {
                    Running running{std::move(cdp), report->target, id.toString()};
                    co_return running;
                }
            }
            // A connection that did not give the wanted version is closed before the pause.
            cdp->close();
        }
        co_await m_parts.sleeper.sleep(1s);
    }
    throw WendarError(QStringLiteral("自检插件运行时未应答"));
}

// Order matters: later steps use the probe id from firstRun and the window state earlier steps
// left, and cleanUp deletes the window last.
QCoro::Task<> SelfTest::steps() {
    record(QStringLiteral("✓ 比特 API 已连接，连接已保存到钥匙串"));
    co_await createWindow();
    co_await installProbes();
    const QString probeID = co_await firstRun();
    co_await updateClosed(probeID);
    co_await extensionControls(probeID);
    co_await interruptedMigration(probeID);
    co_await summary();
    co_await cleanUp();
}

QCoro::Task<> SelfTest::createWindow() {
    const QString name = QStringLiteral("Orv Wendar自检 ") + m_marker.left(6);
    const QJsonObject body = BrowserSession::newWindow(name, m_remark);
    const QJsonObject created = co_await m_bit->call(QStringLiteral("/browser/add"), body);
    const QJsonValue data = created.value(QStringLiteral("data"));
    const QJsonValue createdID = data.toObject().value(QStringLiteral("id"));
    // A response without a data object carrying a string id fails before any residue is saved.
    if (!data.isObject() || !createdID.isString()) throw WendarError(QStringLiteral("自检创建响应不完整"));
    m_window = createdID.toString();
    // Saved right after creation, so from here on a crash leaves the window for leftover to
    // remove.
    saveResidue(QJsonObject{{QStringLiteral("profile_id"), m_window}, {QStringLiteral("marker"), m_remark}});
    record(QStringLiteral("✓ 已创建独立自检窗口"));
}

// Two probes through the browser's own install flow.
QCoro::Task<> SelfTest::installProbes() {
    stage(kProbe, kProbeName, QStringLiteral("1.0.0"));
    co_await BrowserSession::openForInstall(m_bit, m_window);
    std::unique_ptr<CDP> a = co_await m_bit->cdp(m_window, &m_parts.sleeper);
    co_await load(a.get(), kProbe, kProbeName);
    stage(kSecond, kSecondName, QStringLiteral("1.0.0"));
    co_await load(a.get(), kSecond, kSecondName);
    // The second probe must answer on the same connection before it is closed.
    co_await a->runtime(kSecondName, std::nullopt);
    a->close();
    record(QStringLiteral("✓ 两个插件通过浏览器原生安装流程安装"));
}

// First run: the binding is written and the built-in helper runs beside the probe. Returns the probe's id.
QCoro::Task<QString> SelfTest::firstRun() {
    Running b = co_await runtime(kProbeName, QStringLiteral("1.0.0"));
    const QString probeID = b.id;
    // The marker is written as the probe's binding so that updateClosed can check it survives the
    // update.
    co_await b.cdp->evaluate(b.target, writeBinding(m_marker), false);
    const QList<QJsonObject> targets = co_await b.cdp->targets();
    b.cdp->close();
    bool helper = false;
    // The helper counts as running when any target's URL contains its id.
    for (const QJsonObject& target : targets)
        if (target.value(QStringLiteral("url")).toString().contains(kHelperID)) helper = true;
    if (!helper) throw WendarError(QStringLiteral("比特内置助手未确认共存"));
    record(QStringLiteral("✓ 首次安装，实际运行 1.0.0；比特内置助手同时运行"));
    co_return probeID;
}

// Update with the window closed: same id, binding kept.
QCoro::Task<> SelfTest::updateClosed(QString probeID) {
    co_await BrowserSession::close(m_bit, m_window);
    co_await waitUntilClosed();
    // The update is staged only after the window is confirmed closed.
    if (co_await stillRunning()) throw WendarError(QStringLiteral("自检窗口未完全关闭，停止更新"));
    stage(kProbe, kProbeName, QStringLiteral("1.0.1"));
    co_await BrowserSession::openForInstall(m_bit, m_window);
    {
        std::unique_ptr<CDP> c = co_await m_bit->cdp(m_window, &m_parts.sleeper);
        // The reload is the only step between staging 1.0.1 and expecting 1.0.1 to run under the
        // same id.
        co_await c->extensionControl(probeID, QStringLiteral("reload"));
        c->close();
    }
    Running d = co_await runtime(kProbeName, QStringLiteral("1.0.1"));
    const QJsonValue binding = co_await d.cdp->evaluate(d.target, readBinding(), false);
    co_await d.cdp->runtime(kSecondName, std::nullopt);
    d.cdp->close();
    const QString kept = binding.isString() ? binding.toString() : QString();
    // Passes only when the id is unchanged and the stored binding equals this run's marker.
    if (d.id != probeID || !binding.isString() || kept != m_marker)
        throw WendarError(QStringLiteral("更新后插件身份或绑定发生变化"));
    record(QStringLiteral("✓ 更新到 1.0.1，插件 ID 与绑定保持不变"));
}

// The extension page's controls.
QCoro::Task<> SelfTest::extensionControls(QString probeID) {
    {
        std::unique_ptr<CDP> e = co_await m_bit->cdp(m_window, &m_parts.sleeper);
        co_await e->extensionControl(probeID, QStringLiteral("disable"));
        co_await e->extensionControl(probeID, QStringLiteral("enable"));
        co_await e->extensionControl(probeID, QStringLiteral("reload"));
        e->close();
    }
    Running f = co_await runtime(kProbeName, QStringLiteral("1.0.1"));
    f.cdp->close();
    if (f.id != probeID) throw WendarError(QStringLiteral("扩展恢复流程改变了插件身份"));
    record(QStringLiteral("✓ 扩展独立停用、启用与重载恢复接口已验证"));
}

// An interrupted same-name migration is undone.
QCoro::Task<> SelfTest::interruptedMigration(QString probeID) {
    std::unique_ptr<CDP> g = co_await m_bit->cdp(m_window, &m_parts.sleeper);
    stage(kLegacy, kProbeName, QStringLiteral("1.0.1"));
    const QString legacyID = co_await load(g.get(), kLegacy, kProbeName);
    // A load that returns the probe's own id means there is no separate old copy to migrate from.
    if (legacyID == probeID) throw WendarError(QStringLiteral("迁移自检未创建独立旧副本"));
    const Plugin probe(kProbe, kProbeName, QStringLiteral("1.0.1"));
    co_await m_parts.journal.prepare(g.get(), m_window, probe);

    std::optional<MigrationEntry> entry;
    for (const MigrationEntry& candidate : m_parts.journal.entries(m_window))
        if (candidate.plugin.id == kProbe) entry = candidate;
    if (entry) {
        co_await PluginInstall::waitForBackground(g.get(), kProbeName, probeID, &m_parts.sleeper);
        for (const QString& old : entry->oldIDs) co_await g->extensionControl(old, QStringLiteral("disable"));
    }

    co_await m_parts.journal.recover(m_window);

    const QList<ExtensionRow> rows = co_await g->extensionInventory(kProbeName);
    bool legacyEnabled = false;
    bool probeDisabled = false;
    for (const ExtensionRow& row : rows) {
        const QString id = row.value(QStringLiteral("id"));
        const QString state = row.value(QStringLiteral("state"));
        if (id == legacyID && state == QLatin1String("ENABLED")) legacyEnabled = true;
        if (id == probeID && state == QLatin1String("DISABLED")) probeDisabled = true;
    }
    if (!legacyEnabled || !probeDisabled) throw WendarError(QStringLiteral("迁移失败恢复未还原启用状态"));
    // After the check, the probe becomes the enabled copy again and the legacy copy is disabled.
    co_await g->extensionControl(legacyID, QStringLiteral("disable"));
    co_await g->extensionControl(probeID, QStringLiteral("enable"));
    g->close();
    record(QStringLiteral("✓ 同名旧插件迁移中断后，原实例恢复、新实例停用"));
}

QCoro::Task<> SelfTest::summary() {
    const QJsonObject entry{{QStringLiteral("log_key"), m_marker},
                            {QStringLiteral("log_name"), kProbeName},
                            {QStringLiteral("log_type"), QStringLiteral("OrvWendar")},
                            {QStringLiteral("log_value"), QStringLiteral("passed")},
                            {QStringLiteral("log_desc"), QStringLiteral("首次安装、持久加载、更新与绑定验证通过")}};
    co_await browser(QStringLiteral("/extralog/add"), entry);
    record(QStringLiteral("✓ 自检摘要已写入比特本地数据库"));
}

// Only our own window, and only once it no longer runs.
QCoro::Task<> SelfTest::cleanUp() {
    co_await BrowserSession::close(m_bit, m_window);
    co_await waitUntilClosed();
    const QJsonObject detail = co_await m_bit->detail(m_window);
    const QJsonValue remark = detail.value(QStringLiteral("remark"));
    // The remark must equal this run's full remark, not just carry the prefix.
    const bool ours = remark.isString() && remark.toString() == m_remark;
    const bool running = co_await stillRunning();
    if (!ours || running) throw WendarError(QStringLiteral("清理前窗口归属或关闭状态不符，保留证据"));
    co_await browser(QStringLiteral("/browser/delete"), idBody(m_window));
    saveResidue(QJsonObject());
    record(QStringLiteral("✓ 自检窗口已清理"));
    // Stored only after the window was deleted and the residue cleared.
    m_parts.store.save(kPassedKey, true);
}

// The hello's outcome never fails the run: each failure below only picks the "△" line, and a line that
// cannot be recorded is left out.
QCoro::Task<> SelfTest::centralLog() {
    std::optional<QString> token;
    try {
        token = m_parts.vault.get(Vault::kDeviceTokenAccount);
    } catch (...) {
        token.reset();  // an unreadable keychain counts as no device token
    }
    if (!token) {
        try {
            record(QStringLiteral("△ 本地通过；连接 Orv 后可验证集中日志"));
        } catch (...) {
            // Quiet on purpose (see above).
        }
        co_return;
    }
    bool confirmed = false;
    try {
        co_await m_parts.hello();
        confirmed = true;
    } catch (...) {
        confirmed = false;  // reported by the "△" line below
    }
    // A confirmed hello whose line cannot be recorded falls through to the "△" line.
    if (confirmed) {
        try {
            record(QStringLiteral("✓ Orv 已确认日志接收"));
            co_return;
        } catch (...) {
            // Not recorded: the "△" line below says so.
        }
    }
    try {
        record(QStringLiteral("△ 本地通过；Orv 日志回传尚未通过，请在连接页处理"));
    } catch (...) {
        // Quiet on purpose (see above).
    }
}

}  // namespace wendar
