#pragma once

#include "core/records/Event.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

namespace wendar {

class Clock;
class Store;

// The event log as the console shows it (the newest 200 stored events, newest first), and the secrets that
// every logged or shown text is cleaned of.
//
// Main thread only; the store and the clock outlive the log.
class EventLog : public QObject {
    Q_OBJECT

public:
    static constexpr int kShownEvents = 200;

    EventLog(Store& store, const Clock& clock, QList<Event> shown);
    ~EventLog() override;

    const QList<Event>& events() const { return m_events; }

    // Stores one event (the message redacted, a new id, the current time), then reloads events(). A store
    // failure passes up; when storing failed, events() is not reloaded.
    void record(const QString& message, const QString& level, const QString& profile, const QString& task);

    // Literal secrets hidden in every logged or shown text.
    const QStringList& secrets() const { return m_secrets; }
    // Adds a secret unless it is empty or already known.
    void addSecret(const QString& secret);
    // The text with every known secret and credential pattern hidden.
    QString redact(const QString& text) const;

Q_SIGNALS:
    void eventsChanged();

private:
    Store& m_store;
    const Clock& m_clock;
    QList<Event> m_events;
    QStringList m_secrets;
};

}  // namespace wendar
