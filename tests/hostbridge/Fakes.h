/*
 * In-memory test doubles. MemoryDefaults keeps user defaults in a map and counts writes.
 * GatedKeychain is a MemoryKeychain whose reads and writes block until the test calls open, so a
 * test can hold a keychain call in flight and watch waiting to know when one is parked.
 */
#pragma once

#include "platform/Keychain.h"
#include "support/MemoryKeychain.h"
#include "platform/UserDefaults.h"

#include <QMap>
#include <QPair>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace wendar::test {

class MemoryDefaults : public platform::UserDefaults {
public:
    std::optional<platform::PlistValue> value(const QString& key) const override {
        const auto it = values.find(key);
        if (it == values.end()) return std::nullopt;
        return *it;
    }
    void setValue(const QString& key, const platform::PlistValue& value) override {
        // Only setValue counts; remove does not, so writes measures how often a value was stored.
        ++writes;
        values.insert(key, value);
    }
    void remove(const QString& key) override { values.remove(key); }

    QMap<QString, platform::PlistValue> values;
    int writes = 0;
};

// A keychain whose calls wait until the test opens the gate.
class GatedKeychain : public MemoryKeychain {
public:
    Result read(const QString& s, const QString& a) override {
        pass();
        return MemoryKeychain::read(s, a);
    }
    Result write(const QString& s, const QString& a, const QByteArray& d) override {
        pass();
        return MemoryKeychain::write(s, a, d);
    }
    // The flag is set under the mutex before notifying, so a caller that checked it just before
    // waiting cannot miss the wake-up. The gate never closes again.
    void open() {
        {
            std::lock_guard lock(m_gate);
            m_open = true;
        }
        m_opened.notify_all();
    }
    std::atomic<int> waiting{0};

private:
    // Only read and write pass through here; once open has run, the predicate lets every later
    // call straight through.
    void pass() {
        ++waiting;
        std::unique_lock lock(m_gate);
        m_opened.wait(lock, [this] { return m_open; });
        --waiting;
    }
    std::mutex m_gate;
    std::condition_variable m_opened;
    bool m_open = false;
};

}  // namespace wendar::test
