#include "core/plugins/PluginInstall.h"

#include "core/devtools/CDP.h"
#include "core/engine/Engine.h"
#include "core/network/BitClient.h"
#include "core/plugins/ExtensionInstaller.h"
#include "core/plugins/MigrationJournal.h"
#include "core/plugins/OperationRecords.h"
#include "core/plugins/RuntimeVerifier.h"
#include "core/plugins/WindowRecord.h"
#include "util/Errors.h"

#include <QJsonObject>

#include <exception>

namespace wendar {

namespace {

using namespace std::chrono_literals;

constexpr int kBackgroundAttempts = 15;
constexpr std::chrono::milliseconds kBackgroundPause = 300ms;

const QString kWaitForClose = QStringLiteral("等待窗口关闭后安装");

}  // namespace

QString PluginInstall::accessibilityRequired() {
    return QStringLiteral("首次自动安装需要 macOS 辅助功能许可。请在连接与设置中点“授权自动安装”，允许 Orv "
                          "Wendar后重试；以后无需逐个添加插件。");
}

QCoro::Task<bool> PluginInstall::windowIsOpen(QString profile) {
    const std::shared_ptr<BitClient> bit = m_engine.bit();
    if (!bit) throw WendarError(QStringLiteral("请先连接比特"));
    const QMap<QString, qint64> ports = co_await bit->ports();
    co_return ports.contains(profile);
}

QCoro::Task<> PluginInstall::run(QString profile) {
    window_record::current(m_engine, profile);
    co_await m_engine.recoverMigration(profile);  // an interrupted earlier install is undone first
    if (co_await windowIsOpen(profile)) {
        window_record::setStatus(m_engine, profile, kWaitForClose);
        co_return;
    }
    window_record::setStatus(m_engine, profile, QStringLiteral("安装中"));
    const std::shared_ptr<ExtensionInstaller> installer = m_engine.installer();
    if (!installer || !installer->authorized()) throw WendarError(accessibilityRequired());
    if (!co_await stage(profile)) co_return;

    window_record::setStatus(m_engine, profile, QStringLiteral("首次安装验证"));
    const std::shared_ptr<BitClient> bit = m_engine.bit();
    if (!bit) throw WendarError(QStringLiteral("请先连接比特"));
    co_await window_record::openForInstall(bit, profile);
    std::unique_ptr<CDP> cdp = co_await bit->cdp(profile, &m_engine.sleeper());

    std::exception_ptr failure;
    try {
        co_await load(cdp.get(), profile);
        cdp->close();
        RuntimeVerifier verifier(m_engine);
        co_await verifier.verify(profile);
        MigrationJournal(m_engine).clear(profile);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        cdp->close();
        std::exception_ptr recoveryFailure;
        try {
            co_await m_engine.recoverMigration(profile);
        } catch (...) {
            recoveryFailure = std::current_exception();
        }
        if (recoveryFailure)
            throw WendarError(QStringLiteral("安装失败且旧插件恢复尚未完成：") + describe(recoveryFailure));
        std::rethrow_exception(failure);
    }
    m_engine.log(QStringLiteral("插件已安装并完成运行时验证"), QStringLiteral("info"), profile, QString());
}

QCoro::Task<bool> PluginInstall::stage(QString profile) {
    const QList<Plugin> plugins = window_record::current(m_engine, profile).plugins;
    for (const Plugin& plugin : plugins) {
        const PluginPackage package = co_await m_engine.fetchPackage(plugin);
        // Opened while the package downloaded: leave it to the install after the window closes.
        if (co_await windowIsOpen(profile)) {
            window_record::setStatus(m_engine, profile, kWaitForClose);
            co_return false;
        }
        m_engine.packages().install(package, profile, plugin.id);
    }
    co_return true;
}

QCoro::Task<> PluginInstall::load(CDP* cdp, QString profile) {
    const std::shared_ptr<ExtensionInstaller> installer = m_engine.installer();
    const std::shared_ptr<BitClient> bit = m_engine.bit();
    if (!installer || !bit) throw WendarError(QStringLiteral("请先连接比特"));
    OperationRecords records(m_engine.store());
    const QList<Plugin> plugins = window_record::current(m_engine, profile).plugins;
    for (const Plugin& plugin : plugins) {
        co_await m_engine.prepareMigration(cdp, profile, plugin);
        const QString directory = m_engine.packages().directory(profile, plugin.id);
        const qint64 pid = co_await bit->pid(profile);
        const QString newID = co_await installer->install(directory, plugin.name, cdp, pid);

        // Old same-named instances are disabled only once the new copy runs.
        const QList<MigrationEntry> journal = MigrationJournal(m_engine).entries(profile);
        for (const MigrationEntry& entry : journal) {
            if (entry.plugin.id != plugin.id) continue;
            co_await waitForBackground(cdp, plugin.name, newID);
            for (const QString& old : entry.oldIDs) co_await cdp->extensionControl(old, QStringLiteral("disable"));
            break;
        }
        records.saveExtensionID(profile, plugin.id, newID);
    }
}

QCoro::Task<> PluginInstall::waitForBackground(CDP* cdp, QString name, QString id) {
    for (int attempt = 0; attempt < kBackgroundAttempts; ++attempt) {
        bool running = false;
        try {
            const std::optional<QString> wanted = id;
            co_await cdp->runtime(name, wanted);
            running = true;
        } catch (...) {
            running = false;
        }
        if (running) co_return;
        co_await m_engine.sleeper().sleep(kBackgroundPause);
    }
    throw WendarError(QStringLiteral("新插件后台未启动，保留旧插件"));
}

}  // namespace wendar
