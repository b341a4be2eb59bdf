#pragma once

#include "platform/Keychain.h"
#include "support/MemoryKeychain.h"
#include "platform/UserDefaults.h"

#include <QMap>
#include <QPair>

#include <atomic>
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
        ++writes;
        values.insert(key, value);
    }
    void remove(const QString& key) override { values.remove(key); }

    QMap<QString, platform::PlistValue> values;
    int writes = 0;
};

}  // namespace wendar::test
