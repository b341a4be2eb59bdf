// The extension operations of the DevTools client: inventory, control (disable, enable, reload), the
// wake-up of a sleeping service worker and the runtime lookup of an extension's background.
#include "core/devtools/CDP.h"

#include "core/devtools/ExtensionScripts.h"
#include "util/Errors.h"
#include "util/Text.h"

#include <QJsonArray>
#include <QUrl>

#include <exception>

namespace wendar {

namespace {

using namespace std::chrono_literals;

// Chrome's own extensions page, where the inventory and control scripts run.
const QString kExtensionsPage = QStringLiteral("chrome://extensions/");
const QString kBlankPage = QStringLiteral("about:blank");
const QString kExtensionScheme = QStringLiteral("chrome-extension://");

// At most 30 probes with 200 ms between them, so roughly 6 s plus the time the probes themselves
// take, before the operation goes on anyway.
constexpr int kReadinessProbes = 30;
constexpr std::chrono::milliseconds kReadinessPause = 200ms;
// The pause after starting a worker, before runtime lists the targets a second time.
constexpr std::chrono::milliseconds kWakePause = 500ms;

// Accepts exactly 32 letters from a to p and nothing around them. The id ends up inside a page
// script and a scope URL, so anything else is refused before any tab is opened.
bool isExtensionID(const QString& id) {
    static const QRegularExpression pattern = text::wholeText(QStringLiteral("[a-p]{32}"));
    return text::fullMatch(pattern, id);
}

// The host of an extension URL as written ("chrome-extension://<host>/..."); empty when there is none
// or the address does not parse.
QString extensionHost(const QString& url) {
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid()) return {};
    qsizetype end = kExtensionScheme.size();
    while (end < url.size() && url[end] != u'/' && url[end] != u'?' && url[end] != u'#') ++end;
    QString authority = url.mid(kExtensionScheme.size(), end - kExtensionScheme.size());
    const qsizetype at = authority.lastIndexOf(u'@');
    if (at >= 0) authority = authority.mid(at + 1);
    const qsizetype colon = authority.lastIndexOf(u':');
    if (colon >= 0) authority = authority.left(colon);
    return authority;
}

// Empty both when the key is missing and when it holds a non-string, so a missing URL simply fails
// the scheme test in runtime.
QString stringAt(const QJsonObject& object, const QString& key) {
    const QJsonValue v = object.value(key);
    return v.isString() ? v.toString() : QString();
}

// The inventory script's value: an array of objects whose values are all texts.
std::optional<QList<ExtensionRow>> inventoryRows(const QJsonValue& value) {
    // One item that is not an object, or one value that is not text, rejects the whole answer
    // instead of dropping that row. An empty array is a valid, empty inventory.
    if (!value.isArray()) return std::nullopt;
    QList<ExtensionRow> rows;
    for (const QJsonValue& item : value.toArray()) {
        if (!item.isObject()) return std::nullopt;
        ExtensionRow row;
        const QJsonObject object = item.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (!it.value().isString()) return std::nullopt;
            row.insert(it.key(), it.value().toString());
        }
        rows.append(row);
    }
    return rows;
}

}  // namespace

// The tab opens behind the current one. Its target id is what the later evaluate and close calls
// address.
QCoro::Task<QString> CDP::openTab(QString url, QString unavailable) {
    const QJsonObject open = backgroundTab(url);
    const QJsonObject created = co_await call(QStringLiteral("Target.createTarget"), open);
    const QJsonValue tabValue = created.value(QStringLiteral("targetId"));
    if (!tabValue.isString()) throw WendarError(unavailable);
    const QString tab = tabValue.toString();
    co_return tab;
}

QCoro::Task<> CDP::closeTab(QString tab) {
    QJsonObject params;
    params.insert(QStringLiteral("targetId"), tab);
    co_await call(QStringLiteral("Target.closeTarget"), params);
}

QCoro::Task<> CDP::closeTabQuietly(QString tab) {
    try {
        co_await closeTab(tab);
    } catch (...) {
        // Quiet on purpose: called on the way out of a failure, which is the one reported.
    }
}

// Returns as soon as the probe evaluates to a literal true. A false or non-boolean answer, or a
// thrown evaluation, waits 200 ms and tries again. After the last probe it returns without an
// error.
QCoro::Task<> CDP::waitUntilReady(QString tab) {
    for (int probe = 0; probe < kReadinessProbes; ++probe) {
        bool ready = false;
        try {
            const QJsonValue value = co_await evaluate(tab, extension_scripts::readinessProbe(), false);
            ready = value.isBool() && value.toBool();
        } catch (...) {
            ready = false;  // a probe that fails counts as not ready yet
        }
        if (ready) co_return;
        co_await m_sleeper.sleep(kReadinessPause);
    }
    // Still not ready: the script that follows fails on its own if the page never came up.
}

// A coroutine cannot co_await inside a catch handler, so the exception is stored and the cleanup
// runs after the handler. The close on success sits inside the try, so a failing close is caught
// too. It then gets a quiet second close attempt, and the first exception is rethrown.
QCoro::Task<QList<ExtensionRow>> CDP::extensionInventory(QString name) {
    const QString tab = co_await openTab(kExtensionsPage, QStringLiteral("扩展目录页不可用"));

    QList<ExtensionRow> rows;
    std::exception_ptr failure;
    try {
        co_await waitUntilReady(tab);
        const QJsonValue value = co_await evaluate(tab, extension_scripts::inventory(name), false);
        const std::optional<QList<ExtensionRow>> parsed = inventoryRows(value);
        if (!parsed) throw WendarError(QStringLiteral("扩展目录回执无效"));
        rows = *parsed;
        co_await closeTab(tab);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await closeTabQuietly(tab);
        std::rethrow_exception(failure);
    }
    co_return rows;
}

QCoro::Task<> CDP::extensionControl(QString id, QString action) {
    // Both the id and the action are checked before any tab opens; an action such as "remove"
    // fails at once.
    const bool known = action == QLatin1String("disable") || action == QLatin1String("enable") ||
                       action == QLatin1String("reload");
    if (!isExtensionID(id) || !known) throw WendarError(QStringLiteral("扩展恢复操作标识无效"));

    const QString tab = co_await openTab(kExtensionsPage, QStringLiteral("扩展恢复页不可用"));

    std::exception_ptr failure;
    try {
        co_await waitUntilReady(tab);
        // Reload has its own script. Disable and enable share one, and its flag is true only for
        // "enable".
        const QString script = action == QLatin1String("reload")
                                   ? extension_scripts::reload(id)
                                   : extension_scripts::setEnabled(id, action == QLatin1String("enable"));
        // Evaluated with a user gesture, unlike the inventory. Only a literal true answer counts
        // as confirmation.
        const QJsonValue value = co_await evaluate(tab, script, true);
        if (!(value.isBool() && value.toBool())) throw WendarError(QStringLiteral("扩展恢复操作未确认"));
        co_await closeTab(tab);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await closeTabQuietly(tab);
        std::rethrow_exception(failure);
    }
}

// Starts the extension's service worker through a session on a blank tab: attach in flattened
// mode, enable the ServiceWorker domain, start the worker for the extension's scope, detach, and
// close the tab.
QCoro::Task<> CDP::wakeExtension(QString id) {
    if (!isExtensionID(id)) throw WendarError(QStringLiteral("插件标识无效"));

    const QString tab = co_await openTab(kBlankPage, QStringLiteral("无法创建后台唤醒页"));

    std::exception_ptr failure;
    try {
        QJsonObject attach;
        attach.insert(QStringLiteral("targetId"), tab);
        attach.insert(QStringLiteral("flatten"), true);
        const QJsonObject attached = co_await call(QStringLiteral("Target.attachToTarget"), attach);
        const QJsonValue sessionValue = attached.value(QStringLiteral("sessionId"));
        if (!sessionValue.isString()) throw WendarError(QStringLiteral("后台唤醒连接失败"));
        // Held as an optional so it passes straight in as the session argument of call. The detach
        // itself goes out at browser level, without a session.
        const std::optional<QString> session = sessionValue.toString();

        co_await call(QStringLiteral("ServiceWorker.enable"), QJsonObject(), session);
        QJsonObject start;
        start.insert(QStringLiteral("scopeURL"), kExtensionScheme + id + QStringLiteral("/"));
        co_await call(QStringLiteral("ServiceWorker.startWorker"), start, session);

        QJsonObject detach;
        detach.insert(QStringLiteral("sessionId"), *session);
        co_await call(QStringLiteral("Target.detachFromTarget"), detach);
        co_await closeTab(tab);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await closeTabQuietly(tab);
        std::rethrow_exception(failure);
    }
}

// At most two passes. The first looks for a running worker; if none matches, it wakes one and
// waits 500 ms. The second either finds the worker or leaves the loop, which ends in the
// not-running error.
QCoro::Task<RuntimeReport> CDP::runtime(QString name, std::optional<QString> extensionID) {
    for (int pass = 0; pass < 2; ++pass) {
        const QList<QJsonObject> all = co_await targets();
        QList<RuntimeReport> candidates;
        for (const QJsonObject& target : all) {
            // Only service-worker targets whose URL uses the extension scheme count. When an id is
            // given, the URL's host must equal it as well.
            if (target.value(QStringLiteral("type")) != QJsonValue(QStringLiteral("service_worker"))) continue;
            const QString url = stringAt(target, QStringLiteral("url"));
            if (!url.startsWith(kExtensionScheme)) continue;
            if (extensionID) {
                const QString host = extensionHost(url);
                if (host.isEmpty() || host != *extensionID) continue;
            }
            const QJsonValue targetValue = target.value(QStringLiteral("targetId"));
            if (!targetValue.isString()) continue;
            const QString targetID = targetValue.toString();

            QJsonValue identity;
            bool answered = false;
            try {
                // Each remaining target is asked who it is. The reported name must match exactly,
                // and when an id is given the reported id must match too.
                identity = co_await evaluate(targetID, extension_scripts::identityProbe(), false);
                answered = true;
            } catch (...) {
                answered = false;  // a target that does not answer is not the one looked for
            }
            if (!answered || !identity.isObject()) continue;
            const QJsonObject info = identity.toObject();
            const QJsonValue infoName = info.value(QStringLiteral("name"));
            if (!infoName.isString() || infoName.toString() != name) continue;
            if (extensionID) {
                const QJsonValue infoID = info.value(QStringLiteral("id"));
                if (!infoID.isString() || infoID.toString() != *extensionID) continue;
            }
            candidates.append(RuntimeReport{targetID, info});
        }

        // Two matching workers stop the operation rather than picking one.
        if (candidates.size() > 1) throw WendarError(QStringLiteral("同名插件后台不唯一，停止操作：") + name);
        if (candidates.size() == 1) {
            RuntimeReport found = candidates.front();
            co_return found;
        }
        // The second pass never wakes again.
        if (pass == 1) break;

        QString wake;
        // The id to wake comes from the caller when given. Otherwise the inventory must hold
        // exactly one row in state ENABLED, and that row must carry an id. Two enabled copies of
        // the name, or only a disabled one, fail here; wakeExtension still checks the id's form.
        if (extensionID) {
            wake = *extensionID;
        } else {
            const QList<ExtensionRow> rows = co_await extensionInventory(name);
            QList<ExtensionRow> enabled;
            for (const ExtensionRow& row : rows)
                if (row.value(QStringLiteral("state")) == QLatin1String("ENABLED")) enabled.append(row);
            if (enabled.size() != 1 || !enabled.front().contains(QStringLiteral("id")))
                throw WendarError(QStringLiteral("插件目录标识不唯一或未启用：") + name);
            wake = enabled.front().value(QStringLiteral("id"));
        }
        co_await wakeExtension(wake);
        co_await m_sleeper.sleep(kWakePause);
    }
    throw WendarError(QStringLiteral("插件后台尚未运行：") + name);
}

}  // namespace wendar
