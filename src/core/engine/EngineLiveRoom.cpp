// A window's live room and its managed live page: the room setting, the tab opened while the room
// broadcasts, and the watch that decides between the two through the window's broadcast gate.

#include "core/engine/Engine.h"

#include "core/devtools/CDP.h"
#include "core/network/BitClient.h"
#include "core/network/DouyinDetector.h"
#include "core/state/BrowserSession.h"
#include "core/state/WindowBook.h"
#include "util/Errors.h"

#include <QJsonObject>

namespace wendar {

namespace {

const QString kInfo = QStringLiteral("info");

WendarError windowGone() { return WendarError(WindowBook::windowGone()); }

// Closes a window's DevTools connection with code 1000 on every way out of the operation that opened it.
class DevToolsSession {
public:
    explicit DevToolsSession(std::unique_ptr<CDP> cdp) : m_cdp(std::move(cdp)) {}
    ~DevToolsSession() {
        if (m_cdp) m_cdp->close();
    }
    DevToolsSession(const DevToolsSession&) = delete;
    DevToolsSession& operator=(const DevToolsSession&) = delete;

    CDP* operator->() const { return m_cdp.get(); }

private:
    std::unique_ptr<CDP> m_cdp;
};

// A text entry of a target description, or nothing when it is absent or not a text.
std::optional<QString> textOf(const QJsonObject& target, const QString& key) {
    const QJsonValue value = target.value(key);
    if (!value.isString()) return std::nullopt;
    return value.toString();
}

// The managed live page: the recorded target, still showing the room page.
bool showsRecordedPage(const QList<QJsonObject>& targets, const QString& targetID, const QString& address) {
    for (const QJsonObject& t : targets)
        if (textOf(t, QStringLiteral("targetId")) == targetID && textOf(t, QStringLiteral("url")) == address)
            return true;
    return false;
}

bool anyTabShows(const QList<QJsonObject>& targets, const QString& address) {
    for (const QJsonObject& t : targets)
        if (textOf(t, QStringLiteral("type")) == QStringLiteral("page") && textOf(t, QStringLiteral("url")) == address)
            return true;
    return false;
}

int tabCount(const QList<QJsonObject>& targets) {
    int count = 0;
    for (const QJsonObject& t : targets)
        if (textOf(t, QStringLiteral("type")) == QStringLiteral("page")) ++count;
    return count;
}

}  // namespace

void Engine::setRoom(const QString& profileID, const QString& room, bool manual) {
    const std::optional<ManagedProfile> window = m_book->find(profileID);
    if (!window) return;
    // Only a text of no characters at all clears the room; anything else must be a room reference.
    const QString next = room.isEmpty() ? QString() : DouyinDetector::room(room);
    // The recorded tab shows the old room's page: changing the room under it would orphan it.
    if (window->targetID && window->room != next)
        throw WendarError(QStringLiteral("请先关闭当前托管直播页，再更换房间"));
    m_book->update(profileID, [&next, manual](ManagedProfile& p) {
        p.room = next;
        p.manual = manual;
        p.gate = BroadcastGate();
    });
    persist();
}

QCoro::Task<> Engine::livePage(QString profileID, bool open) {
    const std::optional<ManagedProfile> window = m_book->find(profileID);
    if (!window || window->room.isEmpty()) co_return;
    // The client read here serves the whole call, even if a reconnect replaces it meanwhile.
    const std::shared_ptr<BitClient> bit = m_browser->client();
    const QString address = DouyinDetector::pageAddress(DouyinDetector::room(window->room));

    const QMap<QString, qint64> ports = co_await bit->ports();
    if (!ports.contains(profileID)) {
        if (open) {
            co_await openProfile(profileID);
        } else {
            // A closed window has no tabs left: only the record goes.
            if (!m_book->update(profileID, [](ManagedProfile& p) { p.targetID.reset(); })) throw windowGone();
            persist();
            co_return;
        }
    }

    std::unique_ptr<CDP> connection = co_await bit->cdp(profileID, m_environment.sleeper.get());
    const DevToolsSession cdp(std::move(connection));
    const QList<QJsonObject> targets = co_await cdp->targets();

    // Other engine work may have changed the window list while this call waited.
    const std::optional<ManagedProfile> current = m_book->find(profileID);
    if (!current) throw windowGone();

    if (open) {
        if (current->targetID && showsRecordedPage(targets, *current->targetID, address)) co_return;
        // A tab showing the room page that this engine did not record (the user's, or the recorded one
        // under an id that no longer matches) is left alone and not taken over.
        if (anyTabShows(targets, address)) co_return;
        // The seat's own page, unlike the agent's working tabs: opened as the window's shown tab, since a tab
        // opened behind stays a hidden page (throttled timers, media held back) until someone shows it.
        const QJsonObject params{{QStringLiteral("url"), address}};
        const QJsonObject created = co_await cdp->call(QStringLiteral("Target.createTarget"), params);
        const std::optional<QString> target = textOf(created, QStringLiteral("targetId"));
        if (!target) throw WendarError(QStringLiteral("直播页未创建"));
        if (!m_book->update(profileID, [&target](ManagedProfile& p) { p.targetID = target; })) throw windowGone();
        persist();
        log(QStringLiteral("已打开托管直播页"), kInfo, profileID, QString());
        co_return;
    }

    if (!current->targetID) co_return;
    const QString target = *current->targetID;
    if (!showsRecordedPage(targets, target, address)) {
        // Closed by hand, or moved on to another address: a tab that left the room page is not ours to close.
        if (!m_book->update(profileID, [](ManagedProfile& p) { p.targetID.reset(); })) throw windowGone();
        persist();
        co_return;
    }
    if (tabCount(targets) == 1) {
        // The live page is the window's only tab: keep the window a tab before closing it.
        const QJsonObject blank = CDP::backgroundTab(QStringLiteral("about:blank"));
        co_await cdp->call(QStringLiteral("Target.createTarget"), blank);
    }
    const QJsonObject closing{{QStringLiteral("targetId"), target}};
    co_await cdp->call(QStringLiteral("Target.closeTarget"), closing);
    log(QStringLiteral("已关闭托管直播页"), kInfo, profileID, QString());
    if (!m_book->update(profileID, [](ManagedProfile& p) { p.targetID.reset(); })) throw windowGone();
    persist();
}

QCoro::Task<> Engine::watchRoom(ManagedProfile window) {
    if (window.manual || window.room.isEmpty()) co_return;
    const std::shared_ptr<HTTP> http = m_http;
    const BroadcastObservation observation = co_await DouyinDetector::sample(window.room, http, m_environment.clock.get());

    BroadcastState previous = BroadcastState::Unknown;
    BroadcastState state = BroadcastState::Unknown;
    const bool found = m_book->update(window.id, [&](ManagedProfile& p) {
        previous = p.gate.state;
        state = p.gate.observe(observation);
    });
    if (!found) co_return;  // removed while its room was sampled: nothing to write

    if (state != previous)
        log(QStringLiteral("直播检测：") + toText(state) + QStringLiteral(" · ") + observation.reason, kInfo,
            window.id, QString());
    // On every watch, not only on a change: a page closed by hand while live is opened again.
    if (state == BroadcastState::Live)
        co_await livePage(window.id, true);
    else if (state == BroadcastState::Offline)
        co_await livePage(window.id, false);
    persist();
}

}  // namespace wendar
