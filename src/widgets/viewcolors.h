#pragma once

#include <QColor>
#include <QPalette>

class QWidget;

namespace tovra {

// The named colours of the views, each with a light and a dark value chosen to keep at least
// WCAG AA contrast (4.5:1) for text against the window and the base colour of its appearance.
enum class NamedColor { Blue, Green, Orange, Purple, Pink, Teal, Red, Indigo, Secondary, Tertiary };

namespace ViewColors {

// Whether the palette is a dark one (its window colour is dark).
bool isDark(const QPalette &palette);
// The named colour for the appearance of the palette.
QColor named(NamedColor color, const QPalette &palette);
QColor named(NamedColor color, bool dark);
// A colour at an opacity (0 to 1).
QColor withOpacity(QColor color, double opacity);
// The line colour of separators and outlines.
QColor separator(const QPalette &palette);
// The fill of bars (the pull banner, the bubble's grip): a shade off the window colour.
QColor barFill(const QPalette &palette);
// The outline of a control's empty state (an unchecked box, a slider's track): at least 3:1
// against the window colour of its appearance, as WCAG asks of the parts of controls.
QColor controlBorder(const QPalette &palette);
// The ring around the control that has the keyboard focus: the appearance's blue, at least 4.5:1
// against the window and the base colour and against the faint fills drawn on them, so that a
// ring of 2 px stands out 3:1 on either appearance.
QColor focusRing(const QPalette &palette);
// A search match as the views mark it: an opaque fill and the colour of the text drawn on it, at
// least 4.5:1 apart (WCAG AA) in either appearance. Light: yellow at 35 % over the base colour, as
// a highlighter leaves it; dark: a deep amber under the appearance's light text.
struct SearchMark
{
    QColor fill;
    QColor text;
};
SearchMark searchMark(const QPalette &palette);
// Gives a widget's text (and button text) a named colour. The colour comes from the appearance of
// the view that holds it: on a change of appearance the view hears of it before its children
// have their new palettes.
void setTone(QWidget *widget, NamedColor tone, const QPalette &appearance);

// The application's two palettes for the Fusion style: the light one is Fusion's own.
QPalette lightPalette();
QPalette darkPalette();

} // namespace ViewColors

} // namespace tovra
