#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace tovra {

// The symbols of the main window that the views' icon map does not hold.
enum class ShellSymbol {
    Record, // "record.circle"
    RecordFill, // "record.circle.fill"
    Stop, // "stop.circle.fill"
    Gear, // "gearshape"
    Refresh, // "arrow.clockwise"
    Book, // "text.book.closed"
    People, // "person.2"
    Trash, // "trash"
    ChevronDown, // "chevron.down"
    ChevronRight, // "chevron.right"
};

namespace ShellIcons {

// The freedesktop icon that stands for the symbol (empty where a drawn shape does).
QString themeName(ShellSymbol symbol);
// The symbol in one colour, size × size logical pixels at dpr: the theme's symbolic icon tinted
// (Adwaita where the desktop names no theme), else a shape drawn here.
QPixmap pixmap(ShellSymbol symbol, int size, const QColor &color, qreal dpr);
QPixmap drawn(ShellSymbol symbol, int size, const QColor &color, qreal dpr);
QIcon icon(ShellSymbol symbol, int size, const QColor &color, qreal dpr);

} // namespace ShellIcons

} // namespace tovra
