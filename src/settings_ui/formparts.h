#pragma once

#include "widgets/symbolicons.h"

#include <QColor>
#include <QIcon>
#include <QPalette>
#include <QScrollArea>
#include <QString>
#include <QToolButton>

class QAbstractButton;
class QLabel;
class QWidget;

namespace tovra::formparts {

// The few named colours of the settings window and the onboarding, each with a light and a dark
// value that keeps 4.5:1 against the window colour of its appearance.
enum class Tone { Secondary, Green, Orange, Red, Accent };
// The tone in the appearance of the widget's window.
QColor toneColor(Tone tone, const QWidget &widget);
// The tone in the appearance of the palette.
QColor toneColor(Tone tone, const QPalette &palette);
// The faint fill of tracks (the level meter's).
QColor track(const QPalette &palette);
// The fill of a selected segment and its label: a blue that keeps 3:1 against the window colour
// of its appearance, with a label colour that keeps 4.5:1 against the fill.
QColor selectedFill(const QPalette &palette);
QColor selectedText(const QPalette &palette);

// One segment of a segmented control (a row of exclusive checkable buttons): outlined in the
// secondary tone, the selected one filled with selectedFill(). Neighbours share one divider.
class SegmentButton final : public QToolButton
{
public:
    enum class Position { Only, First, Middle, Last };

    explicit SegmentButton(const QString &text, QWidget *parent = nullptr);
    void setPosition(Position position);
    Position position() const { return m_position; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Position m_position = Position::Only;
};

// A page that scrolls up and down only: as wide as its content needs (never narrower, so no text
// is cut at the side), the room of the vertical scroll bar kept beside it; as high as it is given
// (its least height a few lines). The content follows the viewport's width.
class PageScroll final : public QScrollArea
{
public:
    explicit PageScroll(QWidget *parent = nullptr);
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    // A new layout of the content changes what the page needs.
    bool eventFilter(QObject *watched, QEvent *event) override;
};

// A label in the caption size (or the smaller caption-2 size) and the given tone; the colour
// follows the palette when the appearance changes.
QLabel *caption(const QString &text, QWidget *parent, Tone tone = Tone::Secondary, bool small = false);
// Gives an existing label the caption style: the font, the tone, wrapped plain text.
void makeCaption(QLabel *label, Tone tone = Tone::Secondary, bool small = false);
// A label in a larger bold type (title sizes of the onboarding).
QLabel *heading(const QString &text, QWidget *parent, double scale = 1.5);
// Applies the tone to a label's text now and on every palette change.
void setTone(QLabel *label, Tone tone);

// Gives the button the icon (SymbolIcons::sizedIcon) in the tone of its window's appearance, now
// and after every change of appearance.
void setSymbol(QAbstractButton *button, Symbol symbol, Tone tone);

// Sliders, combo boxes and spin boxes under root take the wheel only while they have focus: a
// wheel over one without focus scrolls the page that holds it (the nearest scroll area) and
// changes nothing. They take focus by click and tab, never by the wheel (Qt::StrongFocus).
// Applies to the controls there now; calling it again covers controls added since.
void guardWheel(QWidget *root);

} // namespace tovra::formparts
