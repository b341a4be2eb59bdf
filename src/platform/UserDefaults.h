#pragma once

#include "platform/PlistValue.h"

#include <QString>

#include <optional>

namespace wendar::platform {

// The user's defaults: a few typed values by key, kept across runs.
class UserDefaults {
public:
    virtual ~UserDefaults() = default;

    // The stored value; nullopt when the key is absent. An unreadable or corrupt store fails with
    // PlatformError (it is never taken as empty, and never overwritten).
    virtual std::optional<PlistValue> value(const QString& key) const = 0;
    virtual void setValue(const QString& key, const PlistValue& value) = 0;
    virtual void remove(const QString& key) = 0;

    // The stored value when it is a Boolean; nullopt when absent or of another type (a string "true" or
    // an integer 1 is not a Boolean).
    std::optional<bool> boolean(const QString& key) const;
    void setBoolean(const QString& key, bool value) { setValue(key, PlistValue(value)); }
};

}  // namespace wendar::platform
