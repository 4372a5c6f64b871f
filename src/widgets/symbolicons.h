#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace tovra {

// The symbols the views show, by the names the designs use for them.
enum class Symbol {
    WarningTriangle, // "exclamationmark.triangle.fill"
    ChevronLeft, // "chevron.left"
    ChevronRight, // "chevron.right"
    MagnifyingGlass, // "magnifyingglass"
    LightBulb, // "lightbulb.fill"
    CloseCircle, // "xmark.circle.fill"
    ChevronUp, // "chevron.up"
    ChevronDown, // "chevron.down"
    Sparkles, // "sparkles"
    PersonFill, // "person.fill"
    WandAndStars, // "wand.and.stars"
    Waveform, // "waveform"
    PaperPlane, // "paperplane.fill"
    StopCircle, // "stop.circle.fill"
    PlayCircle, // "play.circle.fill"
    PauseCircle, // "pause.circle.fill"
    Clock, // "clock"
    ClockArrow, // "clock.arrow.circlepath"
    RectangleTopHalf, // "rectangle.tophalf.inset.filled"
    Rectangle, // "rectangle"
    Calendar, // "calendar"
    CalendarClock, // "calendar.badge.clock"
    CalendarMinus, // "calendar.badge.minus"
    PersonTwo, // "person.2"
    PersonWave, // "person.wave.2.fill"
    Merge, // "arrow.triangle.merge"
    ShareUp, // "square.and.arrow.up"
    Trash, // "trash"
    Link, // "link"
    CheckmarkCircle, // "checkmark.circle.fill"
    Checkmark, // "checkmark"
    ArrowClockwise, // "arrow.clockwise"
    WandAndStarsInverse, // "wand.and.stars.inverse"
    LightBulbSlash, // "lightbulb.slash"
    ArrowDownToLine, // "arrow.down.to.line.compact"
    TrayArrowDown, // "tray.and.arrow.down.fill"
    DocumentText, // "doc.text"
};

namespace SymbolIcons {

// The design's name of a symbol and the freedesktop icon that stands for it (empty where none
// does).
QString designName(Symbol symbol);
QString themeName(Symbol symbol);

// The symbol in one colour, size × size logical pixels at the device pixel ratio dpr: the
// desktop theme's symbolic icon tinted when the theme has one (Adwaita, which the install script
// installs, otherwise), else the shape drawn here.
QPixmap pixmap(Symbol symbol, int size, const QColor &color, qreal dpr);
// The drawn shape alone.
QPixmap drawn(Symbol symbol, int size, const QColor &color, qreal dpr);
QIcon icon(Symbol symbol, int size, const QColor &color, qreal dpr);

// Lets the themed icons be found where the platform names no theme or no icon folders: the data
// folders' icons, and Adwaita as the theme. Once per process; every icon of the program asks
// for it before it looks a themed icon up.
void useDesktopIcons();

} // namespace SymbolIcons

} // namespace tovra
