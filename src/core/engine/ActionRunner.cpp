// The action runner: every operation a user starts, and every monitoring pass, runs through perform().

#include "core/engine/Engine.h"

#include "core/state/EventLog.h"
#include "util/Errors.h"

#include <exception>

namespace wendar {

// A failure of the action or of its save becomes the redacted error, one "error" event and one more save
// (their own failures swallowed). busy is cleared on every way out; true once the action has run, whatever
// its outcome.
QCoro::Task<bool> Engine::perform(QString title, Action action) {
    // Tasks start eagerly: busy is set before the first suspension, so a call made while this action
    // waits (a button, the monitoring loop) is refused here.
    if (m_busy) co_return false;
    if (m_applicationUpdatePending) co_return false;
    setBusy(true);
    setError(QString());
    setActivity(title);

    std::exception_ptr failure;
    try {
        // Invoking the action may throw before its first suspension; that is caught here as well.
        co_await action();
        persist();
    } catch (...) {
        failure = std::current_exception();
    }

    if (!failure) {
        setActivity(title + QStringLiteral("完成"));
    } else {
        const QString shown = m_log->redact(describe(failure));
        setError(shown);
        setActivity(title + QStringLiteral("未完成"));
        // Recording the failure must not fail the runner: a store that cannot write is already what the
        // user sees in `error`.
        try {
            log(shown, QStringLiteral("error"), QString(), QString());
        } catch (...) {
            // Quiet on purpose: the failure is already shown.
        }
        try {
            persist();
        } catch (...) {
            // Quiet on purpose: the failure is already shown.
        }
    }
    setBusy(false);
    co_return true;
}

}  // namespace wendar
