#pragma once

#include "util/Errors.h"

#include <QString>

#include <exception>

namespace wendar {

// Throws `error` with the platform's own description of its cause nested in it (a PlatformError): what is
// shown stays exactly the error's message (describe() reads the outer error only), and the cause travels
// with it for the log. Catching a WendarError catches it as before.
[[noreturn]] void throwWithDetail(const WendarError& error, const QString& detail);

// The description nested in a failure by throwWithDetail; empty when there is none.
QString detailOf(const std::exception& error);

}  // namespace wendar
