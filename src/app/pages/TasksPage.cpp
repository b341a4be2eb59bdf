/*
 * Lists the engine's creation jobs as cards, rebuilt from scratch on each jobsChanged. Each card
 * shows the name, phase, an optional error in orange and the id. When the services provide a
 * resume operation, it also gets a button that resumes that job through MainWindow::action. With
 * no jobs, one empty card says what will appear here.
 */
#include "app/pages/TasksPage.h"

#include "app/MainWindow.h"
#include "app/Style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace wendar::app {

using namespace style;

TasksPage::TasksPage(MainWindow& window) : Page(window, 14) {
    m_cards = new QVBoxLayout;
    m_cards->setSpacing(14);
    m_layout->addLayout(m_cards);
    m_layout->addStretch(1);
    connect(&engine(), &Engine::jobsChanged, this, &TasksPage::rebuild);
    rebuild();
}

void TasksPage::rebuild() {
    clear(m_cards);
    const QList<CreationJob> jobs = engine().jobs();
    // The resume operation is fetched once per rebuild and copied into every job's button; when it
    // is absent, no card gets a button.
    const auto resume = m_window.services().operations.resume;
    Engine* e = &engine();
    // The empty card replaces the list only when there are no jobs; the loop below then adds
    // nothing.
    if (jobs.isEmpty()) {
        QFrame* c = card();
        c->setProperty("role", QStringLiteral("empty"));
        cardLayout(c)->addWidget(text(QStringLiteral("没有待处理任务"), {.px = 13}));
        cardLayout(c)->addWidget(text(QStringLiteral("新建窗口与失败重试会显示在这里。"), {.px = 11, .secondary = true}));
        m_cards->addWidget(c);
    }
    for (const CreationJob& job : jobs) {
        QFrame* c = card();
        // The card carries the job id, and the phase, error and button names embed it, so each
        // job's widgets stay distinct.
        c->setProperty("job", job.id);
        QVBoxLayout* l = cardLayout(c);
        auto* top = new QHBoxLayout;
        top->addWidget(text(job.name, {.px = 15, .weight = Weight::Semibold}));
        top->addStretch(1);
        auto* phase = text(job.phase, {.px = 12});
        phase->setObjectName(QStringLiteral("phase:") + job.id);
        top->addWidget(phase);
        l->addLayout(top);
        if (!job.error.isEmpty()) {
            auto* error = text(job.error, {.px = 11, .color = orange()});
            error->setObjectName(QStringLiteral("error:") + job.id);
            error->setWordWrap(true);
            l->addWidget(error);
        }
        auto* bottom = new QHBoxLayout;
        bottom->addWidget(text(job.id, {.px = 10, .secondary = true, .mono = true}));
        bottom->addStretch(1);
        if (resume) {
            auto* b = button(QStringLiteral("继续／重新核对"), ButtonKind::Default, QStringLiteral("继续／重新核对:") + job.id);
            // The id is copied out so the lambdas keep it after the loop's reference to the job
            // ends.
            const QString id = job.id;
            connect(b, &QPushButton::clicked, this, [this, e, id, resume] {
                m_window.action(QStringLiteral("继续任务"), [e, id, resume] { return resume(*e, id); });
            });
            gate(b);
            bottom->addWidget(b);
        }
        l->addLayout(bottom);
        m_cards->addWidget(c);
    }
}

}  // namespace wendar::app
