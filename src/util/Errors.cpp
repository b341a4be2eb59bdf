/*
 * Maps failures to the text they show and throws errno failures as PlatformError.
 */
#include "util/Errors.h"

#include <cstring>

namespace wendar {

QString describe(const std::exception& error) {
    if (const auto* w = dynamic_cast<const WendarError*>(&error)) return w->message();
    if (const auto* p = dynamic_cast<const PlatformError*>(&error)) return p->description();
    return QString::fromUtf8(error.what());
}

QString describe(std::exception_ptr error) {
    // A null pointer gives an empty text; a non-std exception gives "unknown error".
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return describe(e);
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

void throwErrno(const QString& what, int errnum) {
    // The strerror text is decoded with the local 8-bit encoding.
    throw PlatformError(what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errnum)));
}

}  // namespace wendar
