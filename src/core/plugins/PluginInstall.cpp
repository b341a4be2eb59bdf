/*
 * Installs the plugins assigned to one managed window, and only while that window is closed. run
 * first undoes any migration left by an interrupted install, and waits with a status if the window
 * is open. Otherwise it stages every package on disk, opens the window for install and, over one
 * DevTools connection, loads each plugin, disables old same-named copies listed in the journal and
 * records the new ids. After that connection is closed the verifier checks the runtime, and the
 * journal is cleared only if that passes. Any failure inside that block runs journal recovery
 * before the error is rethrown.
 */
#include "core/plugins/PluginInstall.h"

#include "core/devtools/CDP.h"
#include "core/network/BitClient.h"
#include "core/plugins/ExtensionInstaller.h"
#include "core/plugins/OperationRecords.h"
#include "core/plugins/PackageFetcher.h"
#include "core/plugins/PackageManager.h"
#include "core/state/BrowserSession.h"
#include "core/state/EventLog.h"
#include "core/state/WindowBook.h"
#include "util/Clock.h"
#include "util/Errors.h"

#include <QJsonObject>

#include <exception>

namespace wendar {

namespace {

using namespace std::chrono_literals;

// Up to 15 checks 300 ms apart, so a new service worker gets about 4.5 s to answer before the
// install fails.
constexpr int kBackgroundAttempts = 15;
constexpr std::chrono::milliseconds kBackgroundPause = 300ms;

}  // namespace

QString PluginInstall::waitingForClose() { return QStringLiteral("等待窗口关闭后安装"); }

QString PluginInstall::accessibilityRequired() {
    return QStringLiteral("首次自动安装需要 macOS 辅助功能许可。请在连接与设置中点“授权自动安装”，允许 Orv "
                          "Wendar后重试；以后无需逐个添加插件。");
}

// The window counts as open when the browser client lists a debugging port for the profile.
QCoro::Task<bool> PluginInstall::windowIsOpen(QString profile) {
    const std::shared_ptr<BitClient> bit = m_parts.browser.client();
    const QMap<QString, qint64> ports = co_await bit->ports();
    co_return ports.contains(profile);
}

QCoro::Task<> PluginInstall::run(QString profile) {
    m_parts.book.window(profile);
    co_await m_parts.journal.recover(profile);  // an interrupted earlier install is undone first
    if (co_await windowIsOpen(profile)) {
        m_parts.book.setStatus(profile, waitingForClose());
        co_return;
    }
    m_parts.book.setStatus(profile, QStringLiteral("安装中"));
    const std::shared_ptr<ExtensionInstaller> installer = m_parts.installer;
    // Checked before staging, so no package is written to disk when the permission is missing.
    if (!installer || !installer->authorized()) throw WendarError(accessibilityRequired());
    if (!co_await stage(profile)) co_return;

    m_parts.book.setStatus(profile, QStringLiteral("首次安装验证"));
    const std::shared_ptr<BitClient> bit = m_parts.browser.client();
    co_await BrowserSession::openForInstall(bit, profile);
    std::unique_ptr<CDP> cdp = co_await bit->cdp(profile, &m_parts.sleeper);

    // Only failures inside this block trigger recovery; the connection is closed on both paths
    // before recovery runs.
    std::exception_ptr failure;
    try {
        co_await load(cdp.get(), profile);
        // Closed before verification, which opens its own connection to the window.
        cdp->close();
        co_await m_parts.verifier.verify(profile);
        // The journal is kept until verification passes, so a failed verification can still
        // restore the old copies.
        m_parts.journal.clear(profile);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        cdp->close();
        std::exception_ptr recoveryFailure;
        try {
            co_await m_parts.journal.recover(profile);
        } catch (...) {
            recoveryFailure = std::current_exception();
        }
        // A failed recovery is reported instead of the install failure, because the old plugins
        // are then not fully restored.
        if (recoveryFailure)
            throw WendarError(QStringLiteral("安装失败且旧插件恢复尚未完成：") + describe(recoveryFailure));
        std::rethrow_exception(failure);
    }
    m_parts.log.record(QStringLiteral("插件已安装并完成运行时验证"), QStringLiteral("info"), profile, QString());
}

// Each package is downloaded before it is installed. The open check after each download stops
// staging when the window opens midway, and packages already written stay on disk.
QCoro::Task<bool> PluginInstall::stage(QString profile) {
    const QList<Plugin> plugins = m_parts.book.window(profile).plugins;
    for (const Plugin& plugin : plugins) {
        const PluginPackage package = co_await m_parts.fetcher.fetch(plugin);
        // Opened while the package downloaded: leave it to the install after the window closes.
        if (co_await windowIsOpen(profile)) {
            m_parts.book.setStatus(profile, waitingForClose());
            co_return false;
        }
        m_parts.packages.install(package, profile, plugin.id);
    }
    co_return true;
}

QCoro::Task<> PluginInstall::load(CDP* cdp, QString profile) {
    const std::shared_ptr<ExtensionInstaller> installer = m_parts.installer;
    const std::shared_ptr<BitClient> bit = m_parts.browser.current();
    if (!installer || !bit) throw WendarError(BrowserSession::notConnected());
    OperationRecords records(m_parts.store);
    const QList<Plugin> plugins = m_parts.book.window(profile).plugins;
    for (const Plugin& plugin : plugins) {
        // Prepared before the install so that the journal lists this plugin's old same-named ids,
        // both for disabling below and for recovery.
        co_await m_parts.journal.prepare(cdp, profile, plugin);
        const QString directory = m_parts.packages.directory(profile, plugin.id);
        const qint64 pid = co_await bit->pid(profile);
        const QString newID = co_await installer->install(directory, plugin.name, cdp, pid);

        // Old same-named instances are disabled only once the new copy runs.
        const QList<MigrationEntry> journal = m_parts.journal.entries(profile);
        // Only the first entry for this plugin is used; a plugin with no entry has no old copies
        // to disable.
        for (const MigrationEntry& entry : journal) {
            if (entry.plugin.id != plugin.id) continue;
            co_await waitForBackground(cdp, plugin.name, newID, &m_parts.sleeper);
            for (const QString& old : entry.oldIDs) co_await cdp->extensionControl(old, QStringLiteral("disable"));
            break;
        }
        // Saved as each plugin is loaded, so a later failure leaves the ids of plugins already
        // loaded recorded.
        records.saveExtensionID(profile, plugin.id, newID);
    }
}

// A lookup that throws counts as not running; the first lookup that returns ends the wait.
QCoro::Task<> PluginInstall::waitForBackground(CDP* cdp, QString name, QString id, Sleeper* sleeper) {
    for (int attempt = 0; attempt < kBackgroundAttempts; ++attempt) {
        bool running = false;
        try {
            const std::optional<QString> wanted = id;
            co_await cdp->runtime(name, wanted);
            running = true;
        } catch (...) {
            running = false;  // not yet; the last attempt fails the install
        }
        if (running) co_return;
        co_await sleeper->sleep(kBackgroundPause);
    }
    throw WendarError(QStringLiteral("新插件后台未启动，保留旧插件"));
}

}  // namespace wendar
