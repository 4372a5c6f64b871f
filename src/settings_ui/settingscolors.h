#pragma once

#include <QColor>
#include <QPalette>

class QLabel;
class QWidget;

namespace tovra {

// The few named colours of the settings window, each with a light and a dark value that keep
// 4.5:1 against the window colour of its appearance, and the caption style of its help texts.
namespace SettingsColors {

enum class Named { Green, Orange, Red, Secondary };

bool isDark(const QPalette &palette);
QColor named(Named color, const QPalette &palette);
// The faint fill of tracks (the level meter's).
QColor track(const QPalette &palette);

// Makes the label a caption: the smaller font, the secondary colour (or the given one), wrapped.
void makeCaption(QLabel *label, Named color = Named::Secondary, bool smaller = false);
// The label follows appearance changes with the given named colour.
void paintLabel(QLabel *label, Named color);

} // namespace SettingsColors

} // namespace tovra
