#pragma once

#include <QColor>
#include <QIcon>
#include <QPalette>
#include <QString>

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

// A label in the caption size (or the smaller caption-2 size) and the given tone; the colour
// follows the palette when the appearance changes.
QLabel *caption(const QString &text, QWidget *parent, Tone tone = Tone::Secondary, bool small = false);
// Gives an existing label the caption style: the font, the tone, wrapped plain text.
void makeCaption(QLabel *label, Tone tone = Tone::Secondary, bool small = false);
// A label in a larger bold type (title sizes of the onboarding).
QLabel *heading(const QString &text, QWidget *parent, double scale = 1.5);
// Applies the tone to a label's text now and on every palette change.
void setTone(QLabel *label, Tone tone);

// A freedesktop icon with a drawn fallback (a coloured disc with a mark) so no control is empty.
QIcon symbol(const char *themeName, QChar fallbackMark, const QColor &color);

// Sliders, combo boxes and spin boxes under root take the wheel only while they have focus: a
// wheel over one without focus scrolls the page that holds it (the nearest scroll area) and
// changes nothing. They take focus by click and tab, never by the wheel (Qt::StrongFocus).
// Applies to the controls there now; calling it again covers controls added since.
void guardWheel(QWidget *root);

} // namespace tovra::formparts
