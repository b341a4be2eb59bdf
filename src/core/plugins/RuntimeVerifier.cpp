#include "core/plugins/RuntimeVerifier.h"

#include "core/devtools/CDP.h"
#include "core/engine/Engine.h"
#include "core/network/BitClient.h"
#include "core/plugins/ExtensionContract.h"
#include "core/plugins/OperationRecords.h"
#include "core/plugins/WindowRecord.h"
#include "core/storage/Vault.h"
#include "util/Errors.h"

#include <exception>

namespace wendar {

namespace {

using namespace std::chrono_literals;

constexpr int kLookupAttempts = 8;
constexpr std::chrono::milliseconds kLookupPause = 1s;

const QString kRunningPrefix = QStringLiteral("插件已运行 · ");
const QString kNoLiveSeat = QStringLiteral("业务页登录待核验");
const QString kAccountUnknown = QStringLiteral("账号待核验");
const QString kNeedsAttention = QStringLiteral("需要处理");

QString textAt(const QJsonObject& object, const QString& key, bool& present) {
    const QJsonValue value = object.value(key);
    present = value.isString();
    return present ? value.toString() : QString();
}

}  // namespace

QCoro::Task<> RuntimeVerifier::verify(QString profile) {
    if (!m_engine.profile(profile)) co_return;
    const std::shared_ptr<BitClient> bit = m_engine.bit();
    if (!bit) throw WendarError(QStringLiteral("请先连接比特"));
    std::unique_ptr<CDP> cdp = co_await bit->cdp(profile, &m_engine.sleeper());

    std::exception_ptr failure;
    try {
        co_await verifyPlugins(cdp.get(), profile);
        co_await checkAccount(cdp.get(), profile);
    } catch (...) {
        failure = std::current_exception();
    }
    cdp->close();
    if (!failure) co_return;

    const QString message = m_engine.redact(describe(failure));
    m_engine.updateProfile(profile, [&](ManagedProfile& p) {
        p.lastError = message;
        p.status = kNeedsAttention;
    });
    m_engine.persist();  // a failed save is the error passed up instead
    std::rethrow_exception(failure);
}

QCoro::Task<> RuntimeVerifier::verifyPlugins(CDP* cdp, QString profile) {
    OperationRecords records(m_engine.store());
    const QList<Plugin> plugins = window_record::current(m_engine, profile).plugins;
    for (const Plugin& plugin : plugins) {
        // The running copy, found by name and the recorded id; the record is read again at each attempt.
        std::optional<RuntimeReport> report;
        for (int attempt = 0; attempt < kLookupAttempts && !report; ++attempt) {
            try {
                const std::optional<QString> id = records.extensionID(profile, plugin.id);
                if (id) report = co_await cdp->runtime(plugin.name, id);
            } catch (...) {
                report.reset();
            }
            if (!report) co_await m_engine.sleeper().sleep(kLookupPause);
        }
        const QString notRunning = QStringLiteral("插件尚未运行：") + plugin.name;
        if (!report) throw WendarError(notRunning);
        bool hasVersion = false;
        const QString running = textAt(report->info, QStringLiteral("version"), hasVersion);
        if (!hasVersion) throw WendarError(notRunning);

        // The installed copy must be exactly that version.
        const std::optional<QJsonObject> manifest = m_engine.packages().installed(profile, plugin.id);
        const QJsonValue installed = manifest ? manifest->value(QStringLiteral("version")) : QJsonValue();
        if (!installed.isString() || installed.toString() != running)
            throw WendarError(QStringLiteral("插件运行版本与安装版本不同"));

        bool hasID = false;
        const QString reportedID = textAt(report->info, QStringLiteral("id"), hasID);
        if (hasID) records.saveExtensionID(profile, plugin.id, reportedID);
        window_record::change(m_engine, profile, [&](ManagedProfile& p) { p.runtime.insert(plugin.id, running); });

        if (plugin.name == contract::liveSeatName()) {
            const QString autoOpenOff = contract::liveAutoOpenOff();
            co_await cdp->evaluate(report->target, autoOpenOff, false);
        }

        // A lease that a restore of the closed window could not release is released once that version runs.
        const std::optional<ResumeRecord> resume = records.resume(profile, plugin.id);
        if (resume && resume->isPending()) {
            if (resume->version() != running) throw WendarError(QStringLiteral("恢复版本尚未在浏览器中运行"));
            co_await OperationRecords::releaseLease(cdp, report->target, *resume->owner());
            records.clearResume(profile, plugin.id);
        }

        const std::optional<QString> token = m_engine.vault().get(Engine::pluginTokenAccount(profile, plugin.id));
        if (!token) continue;
        m_engine.addSecret(*token);  // before it can reach any text
        const QString binding = contract::binding(*token, m_engine.connection().orvBase);
        const QJsonValue bound = co_await cdp->evaluate(report->target, binding, false);
        if (!(bound.isBool() && bound.toBool())) throw WendarError(QStringLiteral("插件连接配置未保存"));
        QMap<QString, QString> receipts = m_engine.tokenReceipts();
        receipts.insert(Engine::receiptKey(profile, plugin.id), Engine::receiptDigest(*token));
        m_engine.setTokenReceipts(receipts);
        m_engine.persist();
    }
}

QCoro::Task<> RuntimeVerifier::checkAccount(CDP* cdp, QString profile) {
    const ManagedProfile window = window_record::current(m_engine, profile);
    std::optional<Plugin> seat;
    for (const Plugin& plugin : window.plugins)
        if (plugin.name == contract::liveSeatName()) {
            seat = plugin;
            break;
        }

    QString account = kNoLiveSeat;
    if (seat) {
        const std::optional<QString> id = OperationRecords(m_engine.store()).extensionID(profile, seat->id);
        if (!id) throw WendarError(QStringLiteral("插件尚未完成路径与身份确认，请先安装：") + seat->name);
        const RuntimeReport report = co_await cdp->runtime(seat->name, id);
        const QString check = contract::accountCheck(window.room);
        const QJsonValue answer = co_await cdp->evaluate(report.target, check, false);
        account = answer.isString() ? answer.toString() : kAccountUnknown;
    }
    window_record::change(m_engine, profile, [&](ManagedProfile& p) {
        p.status = kRunningPrefix + account;
        p.lastError = QString();
    });
    m_engine.persist();
}

}  // namespace wendar
