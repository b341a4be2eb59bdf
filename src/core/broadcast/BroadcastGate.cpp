/*
 * Converts broadcast states, observations and gates to and from JSON, and debounces offline
 * observations in BroadcastGate::observe. For example, offline samples at 100, 130 and 160 give
 * Unknown (count 1), Unknown (count 2, span 30), then Offline (count 3, span 60). A gap of more
 * than 90 s before an offline sample starts a new run, and any live or unknown sample ends the
 * run.
 */
#include "core/broadcast/BroadcastGate.h"

#include "util/Json.h"

#include <QJsonObject>

namespace wendar {

QString toText(BroadcastState state) {
    switch (state) {
    case BroadcastState::Live: return QStringLiteral("live");
    case BroadcastState::Offline: return QStringLiteral("offline");
    case BroadcastState::Unknown: return QStringLiteral("unknown");
    }
    return QStringLiteral("unknown");
}

BroadcastState broadcastStateFromJson(const QJsonValue& value) {
    const QString s = json::toString(value, QStringLiteral("state"));
    if (s == QLatin1String("live")) return BroadcastState::Live;
    if (s == QLatin1String("offline")) return BroadcastState::Offline;
    if (s == QLatin1String("unknown")) return BroadcastState::Unknown;
    json::fail(QStringLiteral("\"%1\" is not a broadcast state").arg(s));
}

QJsonValue BroadcastObservation::toJson() const {
    return QJsonObject{{QStringLiteral("state"), toText(state)}, {QStringLiteral("at"), at}, {QStringLiteral("reason"), reason}};
}

BroadcastObservation BroadcastObservation::fromJson(const QJsonValue& value) {
    const auto r = json::Reader::of(value, QStringLiteral("observation"));
    return BroadcastObservation(broadcastStateFromJson(r.value(QStringLiteral("state"))), r.string(QStringLiteral("reason")),
                                r.number(QStringLiteral("at")));
}

BroadcastState BroadcastGate::observe(const BroadcastObservation& o) {
    // Comparisons with NaN are false, so a NaN time returns the current state without changing
    // anything.
    if (!(lastAt < o.at)) return state;  // not strictly newer (NaN included): ignored
    const double previous = lastAt;
    lastAt = o.at;
    // A live or unknown sample takes effect at once and ends any offline run.
    if (o.state != BroadcastState::Offline) {
        offlineSince.reset();
        offlineCount = 0;
        state = o.state;
        return state;
    }
    double since = o.at;
    qint64 count = 0;
    // A gap of exactly 90 s still continues the run. With lastAt at 100 and an offline sample at
    // 200, the gap is 100, so the run restarts with since 200 and count 1. The first offline
    // sample after the initial lastAt of 0 usually starts a new run this way.
    if (!(o.at - previous > kNewRunGap)) {
        since = offlineSince.value_or(o.at);
        count = offlineCount;
    }
    offlineSince = since;
    offlineCount = count + 1;
    // Until both the span and the count thresholds are met, the gate reports Unknown rather than
    // Offline.
    state = (o.at - since >= kMinimumSpan && offlineCount >= kMinimumCount) ? BroadcastState::Offline
                                                                           : BroadcastState::Unknown;
    return state;
}

QJsonValue BroadcastGate::toJson() const {
    QJsonObject o{{QStringLiteral("state"), toText(state)},
                  {QStringLiteral("offlineCount"), static_cast<double>(offlineCount)},
                  {QStringLiteral("lastAt"), lastAt}};
    // offlineSince is omitted while absent, and fromJson reads it as optional.
    if (offlineSince) o.insert(QStringLiteral("offlineSince"), *offlineSince);
    return o;
}

BroadcastGate BroadcastGate::fromJson(const QJsonValue& value) {
    const auto r = json::Reader::of(value, QStringLiteral("gate"));
    BroadcastGate g;
    g.state = broadcastStateFromJson(r.value(QStringLiteral("state")));
    g.offlineSince = r.optNumber(QStringLiteral("offlineSince"));
    g.offlineCount = r.integer(QStringLiteral("offlineCount"));
    g.lastAt = r.number(QStringLiteral("lastAt"));
    return g;
}

}  // namespace wendar
