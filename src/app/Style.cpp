/*
 * Supplies the console's shared look: the base and mono fonts, one application style sheet, small
 * builders for cards, sheets, labels, buttons and dividers, line icons drawn in code, and three
 * painted widgets. The builders mark widgets with object names and the dynamic properties "card"
 * and "kind", which the style sheet's selectors match, so a widget takes its look only once the
 * sheet from styleSheet() is applied. Colours come from teal(), ink(), paper(), secondary() and
 * orange(); the custom widgets paint with them directly rather than through the sheet.
 */
#include "app/Style.h"

#include <QHBoxLayout>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>

namespace wendar::app::style {

namespace {

// Formats a colour for style sheets with alpha on the 0–255 scale: a colour with alpha 128 gives
// "rgba(r,g,b,128)".
QString rgba(const QColor& c) {
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

int weightValue(Weight w) {
    switch (w) {
    case Weight::Regular: return QFont::Normal;
    case Weight::Medium: return QFont::Medium;
    case Weight::Semibold: return QFont::DemiBold;
    case Weight::Bold: return QFont::Bold;
    case Weight::Black: return QFont::Black;
    }
    // Reached only for a value outside the enum, since every case returns.
    return QFont::Normal;
}

}  // namespace

QFont baseFont() {
    QFont font;
    // Families are tried in order, so glyphs missing from the first font, such as CJK text, come
    // from the next.
    font.setFamilies({QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans CJK SC"), QStringLiteral("WenQuanYi Micro Hei")});
    // Pixel size rather than point size, so the text height does not follow the screen's DPI
    // setting.
    font.setPixelSize(13);
    return font;
}

QStringList monoFamilies() {
    return {QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Noto Sans Mono"), QStringLiteral("WenQuanYi Micro Hei Mono"),
            QStringLiteral("monospace")};
}

QString styleSheet() {
    const QString t = rgba(teal());
    const QString i = rgba(ink());
    QColor tealDark = teal().darker(115);
    QColor tealFaint = teal();
    tealFaint.setAlphaF(0.09f);
    // The five arguments fill %1 to %5 in order: %1 teal, %2 ink, %3 teal darkened with
    // darker(115), %4 teal at alpha 0.09 (about 23 of 255), %5 paper. Rules on [card], [kind] and
    // #name match the properties and object names the builders below set.
    return QStringLiteral(
               "QWidget#consoleRoot { color: %2; }"
               "QFrame[card=\"true\"] { background: white; border-radius: 14px; }"
               "QFrame#statusPill { background: white; border-radius: 14px; }"
               "QWidget#sidebar { background: white; }"
               "QWidget#mainColumn, QScrollArea#pageArea, QWidget#pageContent { background: %5; }"
               "QFrame#divider { background: rgba(31,51,51,28); max-height: 1px; min-height: 1px; border: none; }"
               "QPushButton { color: %2; background: white; border: 1px solid rgba(31,51,51,45);"
               "  border-radius: 6px; padding: 5px 12px; }"
               "QPushButton:hover { background: rgba(10,107,92,14); }"
               "QPushButton:pressed { background: rgba(10,107,92,30); }"
               "QPushButton:disabled { color: rgba(31,51,51,90); background: rgba(255,255,255,150);"
               "  border-color: rgba(31,51,51,25); }"
               "QPushButton[kind=\"prominent\"] { color: white; background: %1; border: 1px solid %1; font-weight: 600; }"
               "QPushButton[kind=\"prominent\"]:hover { background: %3; }"
               "QPushButton[kind=\"prominent\"]:disabled { background: rgba(10,107,92,90); border-color: transparent;"
               "  color: rgba(255,255,255,200); }"
               "QPushButton[kind=\"borderless\"] { background: transparent; border: none; color: %1; padding: 2px 6px; }"
               "QPushButton[kind=\"page\"] { text-align: left; border: none; border-radius: 9px; padding: 11px 14px;"
               "  background: transparent; color: rgba(31,51,51,166); font-size: 13px; }"
               "QPushButton[kind=\"page\"]:hover { background: rgba(10,107,92,12); }"
               "QPushButton[kind=\"page\"]:checked { background: %4; color: %1; font-weight: 600; }"
               "QPushButton::menu-indicator { subcontrol-position: right center; right: 6px; }"
               "QLineEdit { background: white; border: 1px solid rgba(31,51,51,50); border-radius: 6px;"
               "  padding: 5px 8px; selection-background-color: %1; }"
               "QLineEdit:focus { border: 1px solid %1; }"
               "QComboBox { color: %2; background: white; border: 1px solid rgba(31,51,51,50); border-radius: 6px;"
               "  padding: 4px 8px; }"
               "QComboBox:focus, QComboBox:on { border: 1px solid %1; }"
               // The arrow's place, left empty: Picker draws its chevron there.
               "QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: center right; width: 22px;"
               "  border: none; background: transparent; }"
               "QComboBox QAbstractItemView { background: white; border: 1px solid rgba(31,51,51,45); padding: 4px;"
               "  outline: none; selection-background-color: %4; selection-color: %1; }"
               "QComboBox QAbstractItemView::item { min-height: 26px; padding: 0 6px; border: none; border-radius: 4px; }"
               "QComboBox QAbstractItemView::item:selected { background: %4; color: %1; }"
               "QMenu { background: white; border: 1px solid rgba(31,51,51,45); padding: 4px; }"
               "QMenu::item { padding: 5px 18px; border-radius: 4px; }"
               "QMenu::item:selected { background: %4; color: %1; }"
               "QScrollArea { border: none; }"
               // Thin scroll bars without arrow buttons: a rounded handle on a clear groove.
               "QScrollBar:vertical { background: transparent; width: 12px; margin: 2px 2px 2px 0; }"
               "QScrollBar:horizontal { background: transparent; height: 12px; margin: 0 2px 2px 2px; }"
               "QScrollBar::handle { background: rgba(31,51,51,70); border-radius: 4px; margin: 1px; }"
               "QScrollBar::handle:hover, QScrollBar::handle:pressed { background: rgba(31,51,51,120); }"
               "QScrollBar::handle:vertical { min-height: 36px; }"
               "QScrollBar::handle:horizontal { min-width: 36px; }"
               "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }"
               "QScrollBar::add-page, QScrollBar::sub-page { background: none; }"
               "QDialog { background: white; }")
        .arg(t, i, rgba(tealDark), rgba(tealFaint), rgba(paper()));
}

QFrame* card(QWidget* parent, int spacing) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(QStringLiteral("card"));
    // The look follows this property, not the name, which callers may change.
    frame->setProperty("card", true);
    auto* layout = new QVBoxLayout(frame);
    layout->setSpacing(spacing);
    layout->setContentsMargins(22, 22, 22, 22);
    // Expanding across, but never taller than its contents need, so stacked cards keep their
    // natural height.
    frame->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    return frame;
}

// Only for frames made by card(): the cast assumes the layout is the QVBoxLayout set there and
// does not check it.
QVBoxLayout* cardLayout(QFrame* card) { return static_cast<QVBoxLayout*>(card->layout()); }

QVBoxLayout* sheetLayout(QWidget* sheet, int width, int spacing) {
    auto* content = new QWidget(sheet);
    // The width is fixed on the content, and with zero outer margins it becomes the sheet's width:
    // a width of 420 gives a sheet 420 wide whose rows have 360 to use inside the 30-pixel
    // margins.
    content->setFixedWidth(width);
    auto* outer = new QVBoxLayout(sheet);
    outer->setContentsMargins(0, 0, 0, 0);
    // The sheet takes the content's full height for its width, also when a wrapped line (a message) comes
    // or goes: a sheet that only kept within its minimum would squeeze its fields instead.
    outer->setSizeConstraint(QLayout::SetFixedSize);
    outer->addWidget(content);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(30, 30, 30, 30);
    layout->setSpacing(spacing);
    // The layout returned belongs to the inner content widget; callers add the sheet's rows to it.
    return layout;
}

void apply(QLabel* label, TextStyle s) {
    QFont font = label->font();
    // A mono style swaps in the monospace families and sets the style hint so a system monospace
    // font is picked when none of them is installed.
    if (s.mono) {
        font.setFamilies(monoFamilies());
        font.setStyleHint(QFont::Monospace);
    }
    font.setPixelSize(s.px);
    font.setWeight(static_cast<QFont::Weight>(weightValue(s.weight)));
    label->setFont(font);
    // An explicit valid colour wins; otherwise secondary picks the muted colour and the default is
    // ink. Both WindowText and Text are set, so the colour holds for either role.
    QColor color = s.color.isValid() ? s.color : (s.secondary ? secondary() : ink());
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    label->setPalette(palette);
}

QLabel* text(const QString& content, TextStyle s, QWidget* parent) {
    auto* label = new QLabel(content, parent);
    // Plain text, so content with markup characters is shown as written and never parsed as rich
    // text.
    label->setTextFormat(Qt::PlainText);
    apply(label, s);
    return label;
}

QPushButton* button(const QString& label, ButtonKind kind, const QString& name, QWidget* parent) {
    auto* b = new QPushButton(label, parent);
    // Without a name the label becomes the object name, so buttons can be found by their visible
    // text.
    b->setObjectName(name.isEmpty() ? label : name);
    b->setCursor(Qt::PointingHandCursor);
    // A normal button sets no kind and gets the sheet's plain QPushButton rules.
    if (kind == ButtonKind::Prominent) b->setProperty("kind", QStringLiteral("prominent"));
    if (kind == ButtonKind::Borderless) b->setProperty("kind", QStringLiteral("borderless"));
    return b;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setObjectName(QStringLiteral("divider"));
    line->setFrameShape(QFrame::NoFrame);
    // The sheet's #divider rule gives the colour; the fixed height keeps it one pixel high in any
    // layout.
    line->setFixedHeight(1);
    return line;
}

void clear(QLayout* layout) {
    // Calling takeAt(0) until it returns null empties the layout front to back, spacers included.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // Hidden at once so it leaves the screen now; deleteLater defers the deletion to the
            // event loop, so a widget whose own signal led here is not destroyed while that signal
            // is still running.
            w->hide();
            w->deleteLater();
        }
        // Nested layouts are emptied first; deleting the item then deletes the inner layout
        // itself, because a layout is its own layout item.
        if (QLayout* inner = item->layout()) clear(inner);
        delete item;
    }
}

QPixmap symbolPixmap(const QString& name, const QColor& color, int size) {
    // Drawn at twice the size with a matching device pixel ratio so the icon stays sharp on
    // high-density screens: a size of 22 gives a 44×44 pixmap shown at 22×22.
    const qreal ratio = 2.0;
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    // The stroke grows with the icon but never goes below 1.4: size 22 gives 22/13 ≈ 1.69, size 16
    // gives 1.23 and so 1.4.
    const qreal w = std::max<qreal>(1.4, s / 13.0);
    QPen pen(color, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // Shapes are described in fractions of the size; these scale them to pixels, so 0.5 on a
    // 22-pixel icon is 11.
    const auto r = [s](qreal x, qreal y, qreal ww, qreal hh) { return QRectF(x * s, y * s, ww * s, hh * s); };
    const auto pt = [s](qreal x, qreal y) { return QPointF(x * s, y * s); };
    // An unknown name falls through every branch and leaves the pixmap transparent.
    if (name == QLatin1String("window") || name == QLatin1String("window-plus")) {
        p.drawRoundedRect(r(0.1, 0.18, 0.8, 0.64), s * 0.1, s * 0.1);
        p.drawLine(pt(0.1, 0.36), pt(0.9, 0.36));
        p.setBrush(color);
        p.drawEllipse(pt(0.22, 0.27), s * 0.025, s * 0.025);
        p.drawEllipse(pt(0.31, 0.27), s * 0.025, s * 0.025);
        if (name == QLatin1String("window-plus")) {
            p.setBrush(Qt::NoBrush);
            p.drawLine(pt(0.5, 0.47), pt(0.5, 0.72));
            p.drawLine(pt(0.375, 0.595), pt(0.625, 0.595));
        }
    } else if (name == QLatin1String("puzzle")) {
        QPainterPath path;
        path.addRoundedRect(r(0.14, 0.3, 0.56, 0.56), s * 0.06, s * 0.06);
        path.addEllipse(r(0.33, 0.13, 0.18, 0.18));
        path.addEllipse(r(0.62, 0.49, 0.18, 0.18));
        // simplified() merges the square and the two circles into one outline, so the overlaps
        // draw no inner lines.
        p.drawPath(path.simplified());
    } else if (name == QLatin1String("checklist")) {
        for (int i = 0; i < 3; ++i) {
            const qreal y = 0.24 + i * 0.26;
            p.drawLine(pt(0.1, y), pt(0.17, y + 0.06));
            p.drawLine(pt(0.17, y + 0.06), pt(0.29, y - 0.07));
            p.drawLine(pt(0.42, y), pt(0.9, y));
        }
    } else if (name == QLatin1String("list")) {
        p.drawRoundedRect(r(0.08, 0.16, 0.84, 0.68), s * 0.1, s * 0.1);
        for (int i = 0; i < 3; ++i) {
            const qreal y = 0.34 + i * 0.16;
            p.drawPoint(pt(0.24, y));
            p.drawLine(pt(0.36, y), pt(0.76, y));
        }
    } else if (name == QLatin1String("stethoscope")) {
        QPainterPath path;
        path.moveTo(pt(0.22, 0.1));
        path.lineTo(pt(0.22, 0.38));
        path.cubicTo(pt(0.22, 0.62), pt(0.56, 0.62), pt(0.56, 0.38));
        path.lineTo(pt(0.56, 0.1));
        path.moveTo(pt(0.39, 0.56));
        path.cubicTo(pt(0.39, 0.92), pt(0.78, 0.92), pt(0.78, 0.62));
        p.drawPath(path);
        p.drawEllipse(pt(0.78, 0.54), s * 0.08, s * 0.08);
    } else if (name == QLatin1String("sliders")) {
        const qreal ys[3] = {0.24, 0.5, 0.76};
        const qreal xs[3] = {0.62, 0.32, 0.55};
        for (int i = 0; i < 3; ++i) {
            p.drawLine(pt(0.1, ys[i]), pt(0.9, ys[i]));
            // The white fill hides the track line under each knob.
            p.setBrush(Qt::white);
            p.drawEllipse(pt(xs[i], ys[i]), s * 0.09, s * 0.09);
            p.setBrush(Qt::NoBrush);
        }
    } else if (name == QLatin1String("plus")) {
        p.drawLine(pt(0.5, 0.18), pt(0.5, 0.82));
        p.drawLine(pt(0.18, 0.5), pt(0.82, 0.5));
    } else if (name == QLatin1String("warning")) {
        QPainterPath path;
        path.moveTo(pt(0.5, 0.1));
        path.lineTo(pt(0.94, 0.88));
        path.lineTo(pt(0.06, 0.88));
        path.closeSubpath();
        p.setBrush(color);
        p.drawPath(path);
        // The mark inside the filled triangle is drawn in white with a thicker pen so it reads
        // against the fill.
        p.setPen(QPen(Qt::white, w * 1.2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(pt(0.5, 0.38), pt(0.5, 0.6));
        p.drawPoint(pt(0.5, 0.75));
    } else if (name == QLatin1String("desktop")) {
        p.drawRoundedRect(r(0.08, 0.14, 0.84, 0.56), s * 0.06, s * 0.06);
        p.drawLine(pt(0.5, 0.7), pt(0.5, 0.84));
        p.drawLine(pt(0.3, 0.86), pt(0.7, 0.86));
    }
    return pixmap;
}

QIcon symbol(const QString& name, const QColor& color, int size) { return QIcon(symbolPixmap(name, color, size)); }

namespace {

// Track and knob sizes in pixels, shared by sizeHint() and paintEvent().
constexpr qreal kTrackWidth = 32;
constexpr qreal kTrackHeight = 18;
constexpr qreal kKnobInset = 2;
constexpr int kSwitchSpacing = 8;

}  // namespace

Switch::Switch(const QString& label, QWidget* parent) : QCheckBox(label, parent) {
    setCursor(Qt::PointingHandCursor);
}

QSize Switch::sizeHint() const {
    const QFontMetrics metrics(font());
    // The track plus one pixel on each side for the focus ring; text adds the spacing and its
    // advance, so no text gives 34 wide and at least 20 high.
    int width = int(kTrackWidth) + 2;
    if (!text().isEmpty()) width += kSwitchSpacing + metrics.horizontalAdvance(text());
    return {width, std::max(int(kTrackHeight) + 2, metrics.height())};
}

QSize Switch::minimumSizeHint() const { return sizeHint(); }

// The whole widget, label included, toggles on a click, not only the track.
bool Switch::hitButton(const QPoint& pos) const { return rect().contains(pos); }

void Switch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) p.setOpacity(0.45);
    const bool on = isChecked();
    // The track starts one pixel in, leaving room for the focus ring, and is centred vertically.
    const QRectF track(1, (height() - kTrackHeight) / 2, kTrackWidth, kTrackHeight);
    p.setPen(Qt::NoPen);
    p.setBrush(on ? teal() : QColor(31, 51, 51, 56));
    p.drawRoundedRect(track, kTrackHeight / 2, kTrackHeight / 2);
    // Focus reached from the keyboard shows as a ring, as the platform's styles do.
    if (hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
        QColor ring = teal();
        ring.setAlphaF(0.5f);
        p.setPen(QPen(ring, 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(track.adjusted(-1, -1, 1, 1), kTrackHeight / 2 + 1, kTrackHeight / 2 + 1);
        p.setPen(Qt::NoPen);
    }

    // The knob is the track's height less the inset on both sides, 18 − 4 = 14; with the track
    // from x 1 to 33 it sits at x 3 when off and at 33 − 2 − 14 = 17 when on.
    const qreal knob = kTrackHeight - 2 * kKnobInset;
    const qreal x = on ? track.right() - kKnobInset - knob : track.left() + kKnobInset;
    const QRectF knobRect(x, track.top() + kKnobInset, knob, knob);
    // A faint rim keeps the white knob visible over the light track.
    p.setBrush(QColor(0, 0, 0, 28));
    p.drawEllipse(knobRect.adjusted(-0.5, -0.5, 0.5, 0.5).translated(0, 0.5));
    p.setBrush(Qt::white);
    p.drawEllipse(knobRect);

    if (text().isEmpty()) return;
    // Full opacity again for the label; a disabled switch greys its text through the palette's
    // Disabled colour instead.
    p.setOpacity(1.0);
    p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    const QRectF label(track.right() + kSwitchSpacing, 0, width() - track.right() - kSwitchSpacing, height());
    p.drawText(label, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
}

Picker::Picker(QWidget* parent) : QComboBox(parent) {
    // The list's rows drawn as items of a view, so the style sheet's row rules apply (the default
    // delegate draws them as menu entries).
    setItemDelegate(new QStyledItemDelegate(this));
}

void Picker::paintEvent(QPaintEvent* event) {
    // Drawn after the base painting so the chevron lies over it, 14.5 pixels in from the right
    // edge, 8 wide and 4 high.
    QComboBox::paintEvent(event);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) p.setOpacity(0.45);
    p.setPen(QPen(QColor(31, 51, 51, 170), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QPointF centre(width() - 14.5, height() / 2.0 + 0.5);
    const QPointF chevron[] = {centre + QPointF(-4, -2), centre + QPointF(0, 2), centre + QPointF(4, -2)};
    p.drawPolyline(chevron, 3);
}

StatusPill::StatusPill(const QString& label, QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("statusPill"));
    setProperty("label", label);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(6);
    m_dot = new QLabel(this);
    m_dot->setFixedSize(6, 6);
    layout->addWidget(m_dot, 0, Qt::AlignVCenter);
    layout->addWidget(text(label, {.px = 11, .weight = Weight::Medium}, this));
    m_valueLabel = text(QString(), {.px = 11, .secondary = true}, this);
    layout->addWidget(m_valueLabel);
    // An empty value at construction gives the dot its not-connected colour until a real value
    // arrives.
    setValue(QString());
}

// Connected is decided only by the prefix "已连接"; any other text, the empty one included, counts as
// not connected.
bool StatusPill::connected() const { return m_value.startsWith(QStringLiteral("已连接")); }

void StatusPill::setValue(const QString& value) {
    m_value = value;
    const QFontMetrics metrics(m_valueLabel->font());
    // Long values are cut to 240 pixels with an ellipsis; the tooltip keeps the whole text.
    m_valueLabel->setText(metrics.elidedText(value, Qt::ElideRight, 240));
    m_valueLabel->setToolTip(value);
    const QColor color = connected() ? teal() : orange();
    // color.name() gives #rrggbb, so any alpha in the colour is dropped; a radius of 3 on the 6×6
    // label makes the dot round.
    m_dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 3px;").arg(color.name()));
}

}  // namespace wendar::app::style
