#pragma once

#include "app/pages/Page.h"
#include "core/records/Event.h"

#include <QList>

class QCheckBox;
class QLineEdit;

namespace wendar::app {

// "运行记录": the engine's recent events, newest first, with a search text and an errors-only switch, and
// the diagnostics export.
class RunLogPage : public Page {
    Q_OBJECT

public:
    explicit RunLogPage(MainWindow& window);

    // The events that pass the filter, in the order given: "errorsOnly" drops level "info"; a non-empty
    // query must occur, ignoring case, in message + profile + task joined without a separator.
    static QList<Event> filtered(const QList<Event>& events, const QString& query, bool errorsOnly);
    // An event's time of day in the user's locale: hour, minute and second, no date and no time zone.
    static QString timeText(double at);

    void setQuery(const QString& query);
    QString query() const;
    bool errorsOnly() const;
    // The events shown now.
    QList<Event> shown() const { return m_shown; }

private:
    void rebuild();

    QLineEdit* m_query;
    QCheckBox* m_errorsOnly;
    QVBoxLayout* m_rows;
    QList<Event> m_shown;
};

}  // namespace wendar::app
