/*
 * Checks over a fresh DevTools connection that each plugin of a running window runs its installed
 * version, then checks the account on the live page. verifyPlugins finds each running copy by name
 * and recorded id, with retries, and compares its version with the installed manifest. It then
 * saves the reported id and version, releases a pending update lease and writes the token binding.
 * checkAccount then sets the window's status. On failure the connection is closed first, then the
 * window is marked as needing attention, saved, and the error rethrown.
 */
#include "core/plugins/RuntimeVerifier.h"

#include "core/devtools/CDP.h"
#include "core/network/BitClient.h"
#include "core/plugins/ExtensionContract.h"
#include "core/plugins/OperationRecords.h"
#include "core/plugins/PackageManager.h"
#include "core/state/BrowserSession.h"
#include "core/state/EventLog.h"
#include "core/state/WindowBook.h"
#include "core/storage/Vault.h"
#include "util/Clock.h"
#include "util/Errors.h"

#include <exception>

namespace wendar {

namespace {

using namespace std::chrono_literals;

// Up to 8 lookups 1 s apart for each plugin.
constexpr int kLookupAttempts = 8;
constexpr std::chrono::milliseconds kLookupPause = 1s;

const QString kRunningPrefix = QStringLiteral("插件已运行 · ");
const QString kNoLiveSeat = QStringLiteral("业务页登录待核验");
const QString kAccountUnknown = QStringLiteral("账号待核验");
const QString kNeedsAttention = QStringLiteral("需要处理");

// present is true only for a JSON string; any other value gives empty text with present false.
QString textAt(const QJsonObject& object, const QString& key, bool& present) {
    const QJsonValue value = object.value(key);
    present = value.isString();
    return present ? value.toString() : QString();
}

}  // namespace

QCoro::Task<> RuntimeVerifier::verify(QString profile) {
    if (!m_parts.book.find(profile)) co_return;
    const std::shared_ptr<BitClient> bit = m_parts.browser.client();
    std::unique_ptr<CDP> cdp = co_await bit->cdp(profile, &m_parts.sleeper);

    std::exception_ptr failure;
    try {
        co_await verifyPlugins(cdp.get(), profile);
        co_await checkAccount(cdp.get(), profile);
    } catch (...) {
        failure = std::current_exception();
    }
    // Closed on success and failure alike, before any failure is written to the window.
    cdp->close();
    if (!failure) co_return;

    // Redacted so that a known secret in the message never reaches the stored lastError.
    const QString message = m_parts.log.redact(describe(failure));
    m_parts.book.update(profile, [&](ManagedProfile& p) {
        p.lastError = message;
        p.status = kNeedsAttention;
    });
    m_parts.book.save();  // a failed save is the error passed up instead
    std::rethrow_exception(failure);
}

QCoro::Task<> RuntimeVerifier::verifyPlugins(CDP* cdp, QString profile) {
    OperationRecords records(m_parts.store);
    const QList<Plugin> plugins = m_parts.book.window(profile).plugins;
    for (const Plugin& plugin : plugins) {
        // The running copy, found by name and the recorded id; the record is read again at each attempt.
        std::optional<RuntimeReport> report;
        // Stops at the first report. A plugin with no recorded id yet also counts as a failed
        // attempt and waits.
        for (int attempt = 0; attempt < kLookupAttempts && !report; ++attempt) {
            try {
                const std::optional<QString> id = records.extensionID(profile, plugin.id);
                if (id) report = co_await cdp->runtime(plugin.name, id);
            } catch (...) {
                report.reset();  // a failed read or lookup fails this attempt; the last one fails the check
            }
            if (!report) co_await m_parts.sleeper.sleep(kLookupPause);
        }
        const QString notRunning = QStringLiteral("插件尚未运行：") + plugin.name;
        if (!report) throw WendarError(notRunning);
        bool hasVersion = false;
        const QString running = textAt(report->info, QStringLiteral("version"), hasVersion);
        // A report without a string version counts as not running.
        if (!hasVersion) throw WendarError(notRunning);

        // The installed copy must be exactly that version.
        const std::optional<QJsonObject> manifest = m_parts.packages.installed(profile, plugin.id);
        const QJsonValue installed = manifest ? manifest->value(QStringLiteral("version")) : QJsonValue();
        // A missing installed manifest or a non-string version also fails here.
        if (!installed.isString() || installed.toString() != running)
            throw WendarError(QStringLiteral("插件运行版本与安装版本不同"));

        bool hasID = false;
        const QString reportedID = textAt(report->info, QStringLiteral("id"), hasID);
        // The id the browser reports replaces the recorded one, so later lookups, including the
        // next attempt loop, use it.
        if (hasID) records.saveExtensionID(profile, plugin.id, reportedID);
        m_parts.book.change(profile, [&](ManagedProfile& p) { p.runtime.insert(plugin.id, running); });

        // Only the plugin with the live seat's name gets the script that switches off its own page
        // opening; the script's result is not checked.
        if (plugin.name == contract::liveSeatName()) {
            const QString autoOpenOff = contract::liveAutoOpenOff();
            co_await cdp->evaluate(report->target, autoOpenOff, false);
        }

        // A lease that a restore of the closed window could not release is released once that version runs.
        const std::optional<ResumeRecord> resume = records.resume(profile, plugin.id);
        // A pending resume must match the running version. If it does not, the lease is not
        // released, the record stays for a later run and verification fails.
        if (resume && resume->isPending()) {
            if (resume->version() != running) throw WendarError(QStringLiteral("恢复版本尚未在浏览器中运行"));
            co_await OperationRecords::releaseLease(cdp, report->target, *resume->owner());
            records.clearResume(profile, plugin.id);
        }

        const std::optional<QString> token = m_parts.vault.get(Vault::pluginTokenAccount(profile, plugin.id));
        if (!token) continue;
        m_parts.log.addSecret(*token);  // before it can reach any text
        const QString binding = contract::binding(*token, m_parts.book.connection().orvBase);
        const QJsonValue bound = co_await cdp->evaluate(report->target, binding, false);
        // Only a boolean true counts as the binding being saved.
        if (!(bound.isBool() && bound.toBool())) throw WendarError(QStringLiteral("插件连接配置未保存"));
        // Confirmed and saved per plugin, so a failure on a later plugin keeps the earlier
        // confirmations.
        m_parts.book.confirmToken(profile, plugin.id, *token);
        m_parts.book.save();
    }
}

// Without a live-seat plugin the status carries the "login pending check" text. Otherwise the
// seat's page is asked for the account of the window's room, and a non-string answer gives the
// "account pending check" text. Either way lastError is cleared.
QCoro::Task<> RuntimeVerifier::checkAccount(CDP* cdp, QString profile) {
    const ManagedProfile window = m_parts.book.window(profile);
    std::optional<Plugin> seat;
    for (const Plugin& plugin : window.plugins)
        if (plugin.name == contract::liveSeatName()) {
            seat = plugin;
            break;
        }

    QString account = kNoLiveSeat;
    if (seat) {
        // Looked up with the confirmed id; a failing lookup here is thrown at once, without
        // retries.
        const std::optional<QString> id = OperationRecords(m_parts.store).confirmedExtensionID(profile, *seat);
        const RuntimeReport report = co_await cdp->runtime(seat->name, id);
        const QString check = contract::accountCheck(window.room);
        const QJsonValue answer = co_await cdp->evaluate(report.target, check, false);
        account = answer.isString() ? answer.toString() : kAccountUnknown;
    }
    m_parts.book.change(profile, [&](ManagedProfile& p) {
        p.status = kRunningPrefix + account;
        p.lastError = QString();
    });
    m_parts.book.save();
}

}  // namespace wendar
