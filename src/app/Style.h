#pragma once

#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QFont>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QStringList>

class QBoxLayout;
class QLayout;
class QVBoxLayout;

namespace wendar::app::style {

// The console's colours: default foreground, accent, and the main column's background.
inline QColor ink() { return QColor::fromRgbF(0.12f, 0.2f, 0.2f); }
inline QColor teal() { return QColor::fromRgbF(0.04f, 0.42f, 0.36f); }
inline QColor paper() { return QColor::fromRgbF(0.965f, 0.966f, 0.948f); }
inline QColor orange() { return QColor(255, 149, 0); }
inline QColor secondary() { return QColor(31, 51, 51, 150); }

// The application-wide style sheet (buttons, fields, cards, switches).
QString styleSheet();
// The console's text font: its families are tried in order for each character. A Western font comes
// first, so that Latin letters and every sign the console writes (✓ ✗ △ · … “ ”) are drawn in their
// Western forms; Chinese falls through to a CJK font. A CJK font first would draw those signs itself, some
// as other signs (WenQuanYi Micro Hei draws ✓ like √).
QFont baseFont();
// The families of monospaced text, in the same order of roles.
QStringList monoFamilies();

// A card: white rounded panel holding a vertical layout (spacing 16, margins 22). Add content to
// cardLayout(card). Its objectName is "card"; a card given a name of its own keeps the card's look.
QFrame* card(QWidget* parent = nullptr, int spacing = 16);
QVBoxLayout* cardLayout(QFrame* card);
// The layout of a sheet whose content is exactly `width` wide, padded 30 on all sides; the sheet follows
// the content's height.
QVBoxLayout* sheetLayout(QWidget* sheet, int width, int spacing);

enum class Weight { Regular, Medium, Semibold, Bold, Black };
struct TextStyle {
    int px = 13;
    Weight weight = Weight::Regular;
    bool secondary = false;
    bool mono = false;
    QColor color;  // overrides the style's colour when valid
};
QLabel* text(const QString& text, TextStyle style, QWidget* parent = nullptr);
// Applies a text style to an existing label.
void apply(QLabel* label, TextStyle style);

enum class ButtonKind { Default, Prominent, Borderless };
// A button whose objectName is `name` (the label when empty), so tests can find it.
QPushButton* button(const QString& label, ButtonKind kind = ButtonKind::Default, const QString& name = QString(),
                    QWidget* parent = nullptr);

// A horizontal rule.
QFrame* divider(QWidget* parent = nullptr);

// Removes and deletes every item of a layout (widgets and nested layouts).
void clear(QLayout* layout);

// The console's drawn symbols, by name: "window", "puzzle", "checklist", "list", "stethoscope", "sliders",
// "plus", "window-plus", "warning", "desktop".
QIcon symbol(const QString& name, const QColor& color, int size = 18);
QPixmap symbolPixmap(const QString& name, const QColor& color, int size);

// An on/off switch: a capsule track with a round white knob, the knob on the left over a grey track when
// off and on the right over a teal track when on; the text beside it. A check box in every other respect
// (clicking the text toggles it too).
class Switch : public QCheckBox {
    Q_OBJECT
public:
    explicit Switch(const QString& text, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
};

// A pop-up list of choices: a combo box in the console's field style with a chevron at its right end.
class Picker : public QComboBox {
    Q_OBJECT
public:
    explicit Picker(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A connection status pill: a dot (teal while the value begins with "已连接", orange otherwise), the
// label and the value.
class StatusPill : public QFrame {
    Q_OBJECT
public:
    StatusPill(const QString& label, QWidget* parent = nullptr);
    void setValue(const QString& value);
    QString value() const { return m_value; }
    bool connected() const;

private:
    QLabel* m_dot;
    QLabel* m_valueLabel;
    QString m_value;
};

}  // namespace wendar::app::style
