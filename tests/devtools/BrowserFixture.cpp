/*
 * Sets up a headless Chromium with developer mode on and the given probe extensions, and reaches
 * it over DevTools. The constructor writes each probe into its own folder under a canonical
 * temporary root and builds the browser's options. start() launches the browser and opens the
 * first connection; every other member goes through cdp(), so start() must come first. The waiting
 * helpers poll the target list with pumpUntil or pump, and tryRun bounds each command. The
 * destructor closes the connection before it stops the browser.
 */
#include "BrowserFixture.h"

#include "support/TaskRunner.h"
#include "support/TempHome.h"

#include <QFileInfo>

#include <chrono>
#include <stdexcept>

namespace wendar::test {

using namespace std::chrono_literals;

namespace {

// Service worker commands are sent to a page session. A blank tab is opened and attached with
// flatten on, so its session's commands travel over this same connection, addressed by session id.
// After the workers are stopped, the tab is detached and closed; closing it changes the page list
// for a short while.
QCoro::Task<> stopWorkers(CDP* cdp) {
    QJsonObject open;
    open.insert(QStringLiteral("url"), QStringLiteral("about:blank"));
    const QJsonObject tab = co_await cdp->call(QStringLiteral("Target.createTarget"), open);
    QJsonObject attach;
    attach.insert(QStringLiteral("targetId"), tab.value(QStringLiteral("targetId")));
    attach.insert(QStringLiteral("flatten"), true);
    const QJsonObject attached = co_await cdp->call(QStringLiteral("Target.attachToTarget"), attach);
    // Held as an optional so it can be passed as the session argument of call(); a reply without
    // "sessionId" gives an empty string here.
    const std::optional<QString> session = attached.value(QStringLiteral("sessionId")).toString();
    co_await cdp->call(QStringLiteral("ServiceWorker.enable"), QJsonObject(), session);
    co_await cdp->call(QStringLiteral("ServiceWorker.stopAllWorkers"), QJsonObject(), session);
    QJsonObject detach;
    detach.insert(QStringLiteral("sessionId"), *session);
    co_await cdp->call(QStringLiteral("Target.detachFromTarget"), detach);
    QJsonObject close;
    close.insert(QStringLiteral("targetId"), tab.value(QStringLiteral("targetId")));
    co_await cdp->call(QStringLiteral("Target.closeTarget"), close);
}

std::optional<QString> workerOf(const QList<QJsonObject>& targets, const QString& extensionID) {
    for (const QJsonObject& t : targets) {
        if (t.value(QStringLiteral("type")).toString() == QLatin1String("service_worker") &&
            t.value(QStringLiteral("url")).toString().startsWith(QStringLiteral("chrome-extension://") + extensionID + u'/'))
            return t.value(QStringLiteral("targetId")).toString();
    }
    return std::nullopt;
}

}  // namespace

BrowserFixture::BrowserFixture(const QList<std::pair<QString, ProbeExtension>>& probes)
    : m_dir(tempRoot() + QStringLiteral("/probes-XXXXXX")) {
    // The browser records extension folders with links resolved: work under the canonical path.
    m_root = QFileInfo(m_dir.path()).canonicalFilePath();
    ChromiumOptions options;
    options.developerMode = true;
    for (const auto& [name, probe] : probes) {
        probe.write(folder(name));
        options.extensions.append(folder(name));
    }
    m_browser = std::make_unique<ChromiumProcess>(options);
}

BrowserFixture::~BrowserFixture() {
    // m_cdp is null if start() never ran; m_browser is set by the constructor in every case.
    if (m_cdp) m_cdp->close();
    m_cdp.reset();
    m_browser->stop();
}

void BrowserFixture::start() {
    m_browser->start();
    m_cdp = std::make_unique<CDP>(m_browser->browserWebSocketUrl());
}

CDP& BrowserFixture::cdp() {
    // Requires start() to have run, since m_cdp is dereferenced without a check.
    if (!m_cdp->usable()) m_cdp = std::make_unique<CDP>(m_browser->browserWebSocketUrl());
    return *m_cdp;
}

QString BrowserFixture::waitForWorker(const QString& extensionID) {
    QString found;
    // Polls every 100 ms for up to 60 s. A failed target listing throws straight away. A worker
    // that is missing, or whose evaluation fails or does not yet yield "string", only means
    // another poll.
    const bool started = pumpUntil(
        [&] {
            const auto targets = tryRun(cdp().targets(), 15s);
            if (!targets.ok()) throw std::runtime_error("targets: " + targets.error.toStdString());
            const auto worker = workerOf(*targets.value, extensionID);
            if (!worker) return false;
            const auto ready = tryRun(cdp().evaluate(*worker, QStringLiteral("typeof chrome.runtime.id"), false), 15s);
            if (!ready.ok() || ready.value->toString() != QLatin1String("string")) return false;
            found = *worker;
            return true;
        },
        60s, 100ms);
    if (!started) throw std::runtime_error("the service worker of " + extensionID.toStdString() + " did not start");
    return found;
}

Outcome<RuntimeReport> BrowserFixture::running(const QString& name, const std::optional<QString>& extensionID) {
    Outcome<RuntimeReport> found;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The first lookup runs at once and later ones wait 1 s before they start. The deadline is
    // checked only after a lookup, so at least one lookup always runs, and the last one may start
    // just before the 60 s mark and still take up to its own 30 s.
    for (int attempt = 0;; ++attempt) {
        if (attempt > 0) pump(1s);
        found = tryRun(cdp().runtime(name, extensionID), 30s);
        if (found.ok() || std::chrono::steady_clock::now() >= deadline) break;
    }
    return found;
}

void BrowserFixture::stopAllWorkers(const QString& extensionID) {
    const auto stopped = tryRun(stopWorkers(&cdp()), 15s);
    if (!stopped.ok()) throw std::runtime_error("stopAllWorkers: " + stopped.error.toStdString());
    // A failed listing counts as "still running" here, so the poll keeps going every 50 ms for up
    // to 10 s instead of throwing.
    const bool stoppedAll = pumpUntil(
        [&] {
            const auto targets = tryRun(cdp().targets(), 15s);
            return targets.ok() && !workerOf(*targets.value, extensionID);
        },
        10s, 50ms);
    if (!stoppedAll) throw std::runtime_error("the service worker of " + extensionID.toStdString() + " kept running");
}

QStringList BrowserFixture::pages() {
    QStringList out;
    const auto targets = tryRun(cdp().targets(), 15s);
    if (!targets.ok()) throw std::runtime_error("targets: " + targets.error.toStdString());
    for (const QJsonObject& t : *targets.value)
        if (t.value(QStringLiteral("type")).toString() == QLatin1String("page"))
            out.append(t.value(QStringLiteral("targetId")).toString() + u' ' + t.value(QStringLiteral("url")).toString());
    // Sorting lets callers compare against an earlier snapshot no matter what order the browser
    // lists targets in.
    out.sort();
    return out;
}

QStringList BrowserFixture::settledPages(const QStringList& expected) {
    QStringList now;
    // The result of pumpUntil is ignored: the last listing seen is returned either way, so a
    // caller's comparison shows what differs.
    pumpUntil(
        [&] {
            now = pages();
            return now == expected;
        },
        3s, 50ms);
    return now;
}

}  // namespace wendar::test
