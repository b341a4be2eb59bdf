/*
 * Offers the full self-test and the diagnostics export on one card, and shows the engine's
 * self-test report below them. The start button exists only when the services supply a selfTest
 * operation. Its click hands that operation to MainWindow::action, and the report label follows
 * the engine's selfTestReportChanged through refreshReport.
 */
#include "app/pages/SelfTestPage.h"

#include "app/MainWindow.h"
#include "app/Style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace wendar::app {

using namespace style;

SelfTestPage::SelfTestPage(MainWindow& window) : Page(window, 16) {
    QFrame* c = card();
    QVBoxLayout* l = cardLayout(c);
    auto* top = new QHBoxLayout;
    top->setSpacing(16);
    auto* icon = new QLabel(c);
    icon->setPixmap(symbolPixmap(QStringLiteral("stethoscope"), teal(), 34));
    top->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(8);
    texts->addWidget(text(QStringLiteral("一次检查整条安装链"), {.px = 20, .weight = Weight::Medium}));
    auto* explain = text(QStringLiteral("自动创建独立测试窗口，验证安装、持久加载、更新、绑定保留和日志，完成后清理测试窗口。"),
                         {.px = 12, .secondary = true});
    explain->setWordWrap(true);
    texts->addWidget(explain);
    top->addLayout(texts, 1);
    l->addLayout(top);

    auto* row = new QHBoxLayout;
    // The operation is copied into the lambdas, so clicks run the function that was present when
    // the page was built.
    if (const auto selfTest = window.services().operations.selfTest) {
        auto* start = button(QStringLiteral("开始完整自检"), ButtonKind::Prominent);
        Engine* e = &engine();
        connect(start, &QPushButton::clicked, this, [this, e, selfTest] {
            // The engine pointer and operation are captured by value, so the inner task does not
            // depend on this page once the action runner holds it.
            m_window.action(QStringLiteral("完整自检"), [e, selfTest] { return selfTest(*e); });
        });
        gate(start);
        row->addWidget(start);
    }
    auto* exportButton = button(QString::fromUtf8(MainWindow::kExportDiagnostics));
    connect(exportButton, &QPushButton::clicked, &window, &MainWindow::exportDiagnostics);
    row->addWidget(exportButton);
    row->addStretch(1);
    l->addLayout(row);
    l->addWidget(divider());

    m_report = new QLabel(c);
    m_report->setObjectName(QStringLiteral("report"));
    m_report->setTextFormat(Qt::RichText);
    m_report->setWordWrap(true);
    m_report->setTextInteractionFlags(Qt::TextSelectableByMouse);
    apply(m_report, {.px = 13});
    l->addWidget(m_report);
    m_layout->addWidget(c);
    m_layout->addStretch(1);
    connect(&engine(), &Engine::selfTestReportChanged, this, &SelfTestPage::refreshReport);
    refreshReport();
}

void SelfTestPage::refreshReport() {
    QString report = engine().selfTestReport();
    // An empty report is replaced by a "not yet run" text, so the label never shows blank.
    if (report.isEmpty()) report = QStringLiteral("自检尚未运行");
    // The unformatted report is kept on the label as a property, so it can be read back without
    // the HTML wrapping.
    m_report->setProperty("plainText", report);
    // 8 px between lines.
    QString html = QStringLiteral("<div style=\"-qt-line-height-type: line-distance; line-height: 8px;\">");
    // Escaping comes before the newline replacement, so markup characters in the report stay text:
    // "a<b\nc" becomes "a&lt;b<br>c".
    html += report.toHtmlEscaped().replace(u'\n', QStringLiteral("<br>"));
    html += QStringLiteral("</div>");
    m_report->setText(html);
}

}  // namespace wendar::app
