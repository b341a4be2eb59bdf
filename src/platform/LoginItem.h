#pragma once

#include <QString>

namespace wendar::platform {

// The console's own login item: whether the system starts the console when the user logs in.
class LoginItem {
public:
    virtual ~LoginItem() = default;
    // True only when the item is registered and enabled; any other state (or an unreadable one) is false.
    virtual bool enabled() const = 0;
    // Registers or removes the item; fails with the platform's description.
    virtual void setEnabled(bool on) = 0;
};

}  // namespace wendar::platform
