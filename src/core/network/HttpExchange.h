#pragma once

// What the two ways HTTP sends a request (Qt's network manager, and LoopbackHttp's own connections)
// share: the failures they report, how header names compare, where an answer's body goes, and the
// wake-up of the coroutine that waits for one exchange.

#include "util/Errors.h"

#include <QByteArrayView>
#include <QObject>
#include <QString>

#include <functional>

namespace wendar::httpexchange {

inline const QString kNotHttp = QStringLiteral("接口没有 HTTP 响应");
inline const QString kTooLarge = QStringLiteral("响应超过大小限制");
inline const QString kTimedOut = QStringLiteral("The request timed out.");

// The failure of an answer whose status is outside 200...299: "接口返回 HTTP <status>", with a hint for 401
// and 403.
WendarError statusError(int status);

// Header names compare without regard to letter case.
inline bool sameName(QByteArrayView a, QByteArrayView b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

// Where the body of an answer goes, piece by piece.
using BodySink = std::function<void(QByteArrayView)>;

// Wakes the coroutine that waits for one exchange; emitted at most once, queued, so that the coroutine
// never resumes inside a handler of the transfer.
class ExchangeEnded : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void ended();
};

}  // namespace wendar::httpexchange
