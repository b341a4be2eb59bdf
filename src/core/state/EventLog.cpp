/*
 * Stores redacted events and keeps a cached copy of the newest stored events for display. It emits
 * eventsChanged only when a reload differs from the cache, and it collects the secrets that
 * redaction hides.
 */
#include "core/state/EventLog.h"

#include "core/storage/Store.h"
#include "util/Clock.h"
#include "util/Redactor.h"

namespace wendar {

EventLog::EventLog(Store& store, const Clock& clock, QList<Event> shown)
    : m_store(store), m_clock(clock), m_events(std::move(shown)) {}

EventLog::~EventLog() = default;

void EventLog::record(const QString& message, const QString& level, const QString& profile, const QString& task) {
    // Redaction happens before storing, so the store never receives a known secret.
    const Event event(level, profile, task, redact(message), m_clock.now());
    m_store.log(event);
    const QList<Event> shown = m_store.events(false, kShownEvents);
    // A reload that equals the cache changes nothing and emits no signal.
    if (shown == m_events) return;
    m_events = shown;
    Q_EMIT eventsChanged();
}

void EventLog::addSecret(const QString& secret) {
    if (secret.isEmpty() || m_secrets.contains(secret)) return;
    m_secrets.append(secret);
}

QString EventLog::redact(const QString& text) const { return Redactor::text(text, m_secrets); }

}  // namespace wendar
