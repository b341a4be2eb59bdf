/*
 * Gives each accepted connection one request. perform checks the size, claims the connection under
 * its lock, and starts runRequest, a coroutine nobody awaits, which runs HostOperations::run and
 * turns its result or any exception into one reply call. invalidate, invalidated and cancelled
 * share the flags with other threads, and HostOperations reads them while the request runs.
 */
#include "host/HostService.h"

#include "util/Errors.h"
#include "util/Redactor.h"
#include "host/HostOperations.h"

#include <QCoro/QCoroTask>

namespace wendar::host {

namespace {

const QString kTooLarge = QStringLiteral("设备服务请求过大");
const QString kUsedOrClosed = QStringLiteral("设备服务连接已使用或关闭");

// The request task of one connection. It catches everything: nobody awaits it.
QCoro::Task<> runRequest(HostOperations* operations, std::shared_ptr<HostService> connection, QByteArray request,
                         HostService::Reply reply) {
    // data is set only on success; otherwise error holds the redacted description, so reply gets
    // exactly one of the two.
    std::optional<QByteArray> data;
    QString error;
    try {
        data = co_await operations->run(std::move(request), connection);
    } catch (...) {
        // Every failure leaves as one text, with whatever looks secret hidden.
        error = Redactor::text(describe(std::current_exception()), {});
    }
    if (data) reply(std::move(data), std::nullopt);
    else reply(std::nullopt, error);
}

}  // namespace

QString HostService::tooLargeText() { return kTooLarge; }

std::shared_ptr<HostService> HostService::create(HostOperations& operations) {
    // The constructor is private, so create is the only way to make one, and each instance is
    // owned by a shared_ptr, as shared_from_this in perform needs.
    return std::shared_ptr<HostService>(new HostService(operations));
}

void HostService::perform(QByteArray request, Reply reply) {
    if (request.size() > HostOperations::kMaxRequestBytes) {
        reply(std::nullopt, kTooLarge);
        return;
    }
    {
        std::lock_guard lock(m_lock);
        // Checked and set under one lock, so two perform calls cannot both claim the connection.
        if (m_invalidated || m_claimed) {
            reply(std::nullopt, kUsedOrClosed);
            return;
        }
        m_claimed = true;
    }
    // The task holds a shared_ptr to this connection, keeping it alive until the reply is sent.
    runRequest(&m_operations, shared_from_this(), std::move(request), std::move(reply));
}

void HostService::invalidate() {
    std::lock_guard lock(m_lock);
    m_invalidated = true;
    // Only a claimed connection is marked cancelled; an unclaimed one that closed is just refused
    // by a later perform.
    if (m_claimed) m_cancelled = true;
}

bool HostService::invalidated() const {
    std::lock_guard lock(m_lock);
    return m_invalidated;
}

bool HostService::cancelled() const {
    std::lock_guard lock(m_lock);
    return m_cancelled;
}

}  // namespace wendar::host
