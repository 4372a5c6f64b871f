#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

class QLabel;
class QWidget;

namespace tovra::formparts {

// The few named colours of the AI models tab and the onboarding, each with a light and a dark
// value that keeps its contrast against the window colour of the widget's palette.
enum class Tone { Secondary, Green, Orange, Red, Accent };
QColor toneColor(Tone tone, const QWidget &widget);

// A label in the caption size (or the smaller caption-2 size) and the given tone; the colour
// follows the palette when the appearance changes.
QLabel *caption(const QString &text, QWidget *parent, Tone tone = Tone::Secondary, bool small = false);
// A label in a larger bold type (title sizes of the onboarding).
QLabel *heading(const QString &text, QWidget *parent, double scale = 1.5);
// Applies the tone to a label's text now and on every palette change.
void setTone(QLabel *label, Tone tone);

// A freedesktop icon with a drawn fallback (a coloured disc with a mark) so no control is empty.
QIcon symbol(const char *themeName, QChar fallbackMark, const QColor &color);

} // namespace tovra::formparts
