/*
 * Every operation builds one text line from its arguments and hands it to happen. happen appends
 * the line to the shared record, runs the hook, and throws if a failure is mapped to that exact
 * line. Because the line text is the key, a test must spell a failing call exactly as it is built
 * here.
 */
#include "RecordingPluginOperations.h"

#include "util/Errors.h"

namespace wendar::test {

void RecordingPluginOperations::happen(const QString& call) {
    // The call is appended before any failure is thrown, so a call that fails still shows in
    // calls.
    m_record->calls.append(call);
    if (m_record->onCall) m_record->onCall(call);
    if (m_record->failures.contains(call)) throw WendarError(m_record->failures.value(call));
}

QCoro::Task<> RecordingPluginOperations::installProfile(QString profile) {
    happen(QStringLiteral("install ") + profile);
    co_return;
}

QCoro::Task<> RecordingPluginOperations::verifyRuntime(QString profile) {
    happen(QStringLiteral("verify ") + profile);
    co_return;
}

QCoro::Task<> RecordingPluginOperations::updatePlugin(Plugin plugin, QString profile) {
    // The fields go in the order profile, plugin id, version. For example, plugin p-1 at version
    // 2.0 for profile w1 records "update w1 p-1 2.0".
    happen(QStringLiteral("update %1 %2 %3").arg(profile, plugin.id, plugin.version));
    co_return;
}

QCoro::Task<> RecordingPluginOperations::recoverUpdates() {
    happen(QStringLiteral("recover"));
    co_return;
}

}  // namespace wendar::test
