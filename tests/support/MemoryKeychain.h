#pragma once

#include "platform/Keychain.h"

#include <QMap>
#include <QPair>
#include <QSet>
#include <QString>

#include <mutex>

namespace wendar::test {

// An in-memory keychain for engine tests: items by (service, account), and accounts that fail every
// operation with a given status (a locked or unreachable keychain for that account only).
class MemoryKeychain : public platform::Keychain {
public:
    Result read(const QString& service, const QString& account) override {
        std::lock_guard lock(m_mutex);
        if (failing.contains(account)) return Result::failure(failureStatus, QStringLiteral("injected failure"));
        const auto it = items.find({service, account});
        if (it == items.end()) return Result::notFound();
        return Result::success(*it);
    }
    Result write(const QString& service, const QString& account, const QByteArray& data) override {
        std::lock_guard lock(m_mutex);
        if (failing.contains(account)) return Result::failure(failureStatus, QStringLiteral("injected failure"));
        items[{service, account}] = data;
        return Result::success();
    }
    Result remove(const QString& service, const QString& account) override {
        std::lock_guard lock(m_mutex);
        if (failing.contains(account)) return Result::failure(failureStatus, QStringLiteral("injected failure"));
        return items.remove({service, account}) ? Result::success() : Result::notFound();
    }

    QMap<QPair<QString, QString>, QByteArray> items;
    QSet<QString> failing;  // accounts whose every operation fails
    int failureStatus = -25308;

private:
    std::mutex m_mutex;
};

}  // namespace wendar::test
