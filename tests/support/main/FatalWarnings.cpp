// Linked into the test binaries that run with Qt's warnings fatal: Qt reports misuse of its classes
// (reading a closed reply, aborting a finished one) only as a warning, which would otherwise pass unseen.
#include <QByteArray>

namespace {

const bool kFatalWarnings = [] {
    if (!qEnvironmentVariableIsSet("QT_FATAL_WARNINGS")) qputenv("QT_FATAL_WARNINGS", QByteArrayLiteral("1"));
    return true;
}();

}  // namespace
