#pragma once

#include "platform/Keychain.h"
#include "platform/UserDefaults.h"

#include <QMap>
#include <QPair>

#include <atomic>
#include <mutex>

namespace wendar::test {

// An in-memory keychain that counts its calls; a result can be forced for the next calls.
class FakeKeychain : public platform::Keychain {
public:
    Result read(const QString& service, const QString& account) override {
        std::lock_guard lock(m_mutex);
        ++reads;
        if (forced) return *forced;
        const auto it = items.find({service, account});
        if (it == items.end()) return Result::notFound();
        return Result::success(*it);
    }
    Result write(const QString& service, const QString& account, const QByteArray& data) override {
        std::lock_guard lock(m_mutex);
        ++writes;
        if (forced) return *forced;
        items[{service, account}] = data;
        return Result::success();
    }
    Result remove(const QString& service, const QString& account) override {
        std::lock_guard lock(m_mutex);
        ++removes;
        if (forced) return *forced;
        return items.remove({service, account}) ? Result::success() : Result::notFound();
    }
    int calls() const { return reads + writes + removes; }

    std::optional<Result> forced;
    QMap<QPair<QString, QString>, QByteArray> items;
    std::atomic<int> reads{0}, writes{0}, removes{0};

private:
    std::mutex m_mutex;
};

class MemoryDefaults : public platform::UserDefaults {
public:
    std::optional<platform::PlistValue> value(const QString& key) const override {
        const auto it = values.find(key);
        if (it == values.end()) return std::nullopt;
        return *it;
    }
    void setValue(const QString& key, const platform::PlistValue& value) override {
        ++writes;
        values.insert(key, value);
    }
    void remove(const QString& key) override { values.remove(key); }

    QMap<QString, platform::PlistValue> values;
    int writes = 0;
};

}  // namespace wendar::test
