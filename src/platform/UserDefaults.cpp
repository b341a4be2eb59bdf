#include "platform/UserDefaults.h"

namespace wendar::platform {

std::optional<bool> UserDefaults::boolean(const QString& key) const {
    const auto v = value(key);
    return v ? v->toBoolean() : std::nullopt;
}

}  // namespace wendar::platform
