#pragma once

#include "platform/Keychain.h"

#include <QMap>
#include <QPair>
#include <QSet>
#include <QString>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

namespace wendar::test {

// The one in-memory keychain of the tests: items by (service, account); accounts that fail every operation,
// or only writes, with a given status (a locked or unreachable keychain for that account); a result forced
// for every call; counts of the calls.
class MemoryKeychain : public platform::Keychain {
public:
    Result read(const QString& service, const QString& account) override {
        std::lock_guard lock(m_mutex);
        ++reads;
        if (forced) return *forced;
        if (failing.contains(account)) return injectedFailure();
        const auto it = items.find({service, account});
        if (it == items.end()) return Result::notFound();
        return Result::success(*it);
    }
    Result write(const QString& service, const QString& account, const QByteArray& data) override {
        std::lock_guard lock(m_mutex);
        ++writes;
        if (forced) return *forced;
        if (failing.contains(account) || failingWrites.contains(account)) return injectedFailure();
        items[{service, account}] = data;
        if (afterWrite) afterWrite(account);
        return Result::success();
    }
    Result remove(const QString& service, const QString& account) override {
        std::lock_guard lock(m_mutex);
        ++removes;
        if (forced) return *forced;
        if (failing.contains(account)) return injectedFailure();
        return items.remove({service, account}) ? Result::success() : Result::notFound();
    }
    int calls() const { return reads + writes + removes; }

    QMap<QPair<QString, QString>, QByteArray> items;
    QSet<QString> failing;        // accounts whose every operation fails
    QSet<QString> failingWrites;  // accounts whose writes fail (reads and removes work)
    int failureStatus = -25308;
    std::function<void(const QString& account)> afterWrite;  // called after each successful write
    std::optional<Result> forced;
    std::atomic<int> reads{0}, writes{0}, removes{0};

private:
    Result injectedFailure() const { return Result::failure(failureStatus, QStringLiteral("injected failure")); }
    std::mutex m_mutex;
};

}  // namespace wendar::test
