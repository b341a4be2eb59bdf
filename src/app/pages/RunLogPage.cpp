/*
 * Shows the engine's events as rows under a search field and an errors-only switch, beside a
 * diagnostics export button. The constructor builds the controls and one card whose layout m_rows
 * holds every row. It then connects text edits, switch toggles and the engine's eventsChanged to
 * rebuild. Each rebuild clears that card, runs the engine's current events through filtered, keeps
 * the result in m_shown and lays out one row per kept event: a locale time from timeText, a
 * coloured dot for the level, the message and, when set, the profile.
 */
#include "app/pages/RunLogPage.h"

#include "app/MainWindow.h"
#include "app/Style.h"

#include <QCheckBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>

namespace wendar::app {

using namespace style;

// Any level other than exactly "info" passes the errors-only switch, and an empty query keeps
// every event. Because the three fields are joined with no separator, a match may span two of
// them: message "ab" and profile "cd" match the query "bc".
QList<Event> RunLogPage::filtered(const QList<Event>& events, const QString& query, bool errorsOnly) {
    QList<Event> out;
    for (const Event& event : events) {
        if (errorsOnly && event.level == QLatin1String("info")) continue;
        if (!query.isEmpty() && !(event.message + event.profile + event.task).contains(query, Qt::CaseInsensitive))
            continue;
        out << event;
    }
    return out;
}

QString RunLogPage::timeText(double at) {
    const QLocale locale;
    // The locale's long time format without its time-zone fields.
    QString format = locale.timeFormat(QLocale::LongFormat);
    // Every 't' in the format is dropped, and trimming removes the space left behind; for example
    // a long format "h:mm:ss AP t" becomes "h:mm:ss AP".
    format.remove(u't');
    format = format.trimmed();
    // The value is seconds since the epoch; scaling to milliseconds keeps fractions down to the
    // millisecond, with the rest cut off by the integer cast.
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(qint64(at * 1000.0));
    return locale.toString(time.time(), format);
}

RunLogPage::RunLogPage(MainWindow& window) : Page(window, 16) {
    auto* controls = new QHBoxLayout;
    controls->setSpacing(12);
    m_query = new QLineEdit(this);
    m_query->setObjectName(QStringLiteral("query"));
    m_query->setPlaceholderText(QStringLiteral("搜索窗口、任务或内容"));
    m_query->setClearButtonEnabled(true);
    controls->addWidget(m_query, 1);
    m_errorsOnly = new Switch(QStringLiteral("只看异常"), this);
    m_errorsOnly->setObjectName(QStringLiteral("只看异常"));
    controls->addWidget(m_errorsOnly);
    // The button text is shared with MainWindow, and the click goes straight to
    // MainWindow::exportDiagnostics rather than through this page.
    auto* exportButton = button(QString::fromUtf8(MainWindow::kExportDiagnostics));
    connect(exportButton, &QPushButton::clicked, &window, &MainWindow::exportDiagnostics);
    controls->addWidget(exportButton);
    m_layout->addLayout(controls);

    // A single card holds all rows; rebuild empties only its layout, so the controls above it
    // survive every rebuild.
    QFrame* c = card(nullptr, 10);
    c->setObjectName(QStringLiteral("card"));
    m_rows = cardLayout(c);
    m_layout->addWidget(c);
    m_layout->addStretch(1);

    // Each typed character, each switch change and each engine event change rebuilds the whole
    // list.
    connect(m_query, &QLineEdit::textChanged, this, &RunLogPage::rebuild);
    connect(m_errorsOnly, &QCheckBox::toggled, this, &RunLogPage::rebuild);
    connect(&engine(), &Engine::eventsChanged, this, &RunLogPage::rebuild);
    // Fills the list once so the page shows the current events before any signal arrives.
    rebuild();
}

void RunLogPage::setQuery(const QString& query) { m_query->setText(query); }
QString RunLogPage::query() const { return m_query->text(); }
bool RunLogPage::errorsOnly() const { return m_errorsOnly->isChecked(); }

void RunLogPage::rebuild() {
    clear(m_rows);
    const QList<Event> events = engine().events();
    // Kept in m_shown so that shown() reports exactly the rows put on screen by this pass.
    m_shown = filtered(events, m_query->text(), m_errorsOnly->isChecked());
    for (const Event& event : m_shown) {
        auto* row = new QHBoxLayout;
        row->setSpacing(14);
        auto* time = text(timeText(event.at), {.px = 11, .secondary = true, .mono = true});
        time->setFixedWidth(68);
        row->addWidget(time, 0, Qt::AlignTop);
        auto* dot = new QLabel;
        dot->setFixedSize(6, 6);
        // Only level "error" is orange at full opacity; every other level is teal at 60% alpha, so
        // an alpha of 255 becomes 153.
        QColor color = event.level == QLatin1String("error") ? orange() : teal();
        if (event.level != QLatin1String("error")) color.setAlphaF(0.6f);
        // Both the colour channels and the alpha are passed as integers from 0 to 255.
        dot->setStyleSheet(QStringLiteral("background: rgba(%1,%2,%3,%4); border-radius: 3px;")
                               .arg(color.red())
                               .arg(color.green())
                               .arg(color.blue())
                               .arg(color.alpha()));
        auto* dotBox = new QVBoxLayout;
        dotBox->setContentsMargins(0, 4, 0, 0);
        dotBox->addWidget(dot);
        dotBox->addStretch(1);
        row->addLayout(dotBox);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(4);
        auto* message = text(event.message, {.px = 12});
        message->setWordWrap(true);
        message->setTextInteractionFlags(Qt::TextSelectableByMouse);
        texts->addWidget(message);
        if (!event.profile.isEmpty()) texts->addWidget(text(event.profile, {.px = 9, .secondary = true, .mono = true}));
        row->addLayout(texts, 1);
        m_rows->addLayout(row);
        // A divider follows every row, the last one included.
        m_rows->addWidget(divider());
    }
    // This tests the unfiltered events, so the placeholder appears only when the engine has no
    // events at all; when a filter hides every event, the card stays empty.
    if (events.isEmpty()) {
        auto* none = text(QStringLiteral("尚无运行记录"), {.px = 13, .secondary = true});
        none->setObjectName(QStringLiteral("尚无运行记录"));
        m_rows->addWidget(none);
    }
}

}  // namespace wendar::app
