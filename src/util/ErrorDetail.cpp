/*
 * Nests a platform description inside a system error and reads it back.
 */
#include "util/ErrorDetail.h"

namespace wendar {

void throwWithDetail(const WendarError& error, const QString& detail) {
    try {
        // Thrown and caught so that throw_with_nested captures it as the current exception.
        throw PlatformError(detail);
    } catch (const PlatformError&) {
        std::throw_with_nested(error);
    }
}

QString detailOf(const std::exception& error) {
    const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
    return nested ? describe(nested->nested_ptr()) : QString();
}

}  // namespace wendar
