// Opening a window: the browser starts it through its local API, then its plugins are verified.

#include "core/engine/Engine.h"

#include "core/network/BitClient.h"
#include "util/Errors.h"

#include <QJsonObject>

namespace wendar {

QCoro::Task<> Engine::openProfile(QString profileID) {
    const std::shared_ptr<BitClient> bit = m_bit;
    if (!bit) throw WendarError(QStringLiteral("请先连接比特"));
    const QJsonObject body{{QStringLiteral("id"), profileID}, {QStringLiteral("queue"), true}};
    co_await bit->call(QStringLiteral("/browser/open"), body);
    co_await verifyRuntime(profileID);
}

}  // namespace wendar
