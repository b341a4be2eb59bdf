#pragma once

#include <QJsonValue>
#include <QString>

#include <optional>

namespace wendar {

// What a live-room page said.
enum class BroadcastState { Live, Offline, Unknown };

QString toText(BroadcastState state);  // "live", "offline", "unknown"
BroadcastState broadcastStateFromJson(const QJsonValue& value);  // any other text fails

// One detector sample.
struct BroadcastObservation {
    BroadcastState state = BroadcastState::Unknown;
    double at = 0;   // seconds since 1970
    QString reason;  // Chinese reason text

    BroadcastObservation() = default;
    BroadcastObservation(BroadcastState s, QString r, double t) : state(s), at(t), reason(std::move(r)) {}

    QJsonValue toJson() const;
    static BroadcastObservation fromJson(const QJsonValue& value);
    bool operator==(const BroadcastObservation&) const = default;
};

// Debounces a window's live-room observations: "live" and "unknown" take effect at once, "offline" only
// after at least 3 offline observations spanning at least 45 s, none more than 90 s after the previous
// one. Observations not strictly newer than the newest accepted one are ignored (a clock set back
// therefore freezes the gate until it passes lastAt again).
struct BroadcastGate {
    static constexpr double kNewRunGap = 90;
    static constexpr double kMinimumSpan = 45;
    static constexpr qint64 kMinimumCount = 3;

    BroadcastState state = BroadcastState::Unknown;
    std::optional<double> offlineSince;  // present exactly when offlineCount > 0
    qint64 offlineCount = 0;
    double lastAt = 0;

    BroadcastState observe(const BroadcastObservation& observation);

    QJsonValue toJson() const;
    static BroadcastGate fromJson(const QJsonValue& value);
    bool operator==(const BroadcastGate&) const = default;
};

}  // namespace wendar
