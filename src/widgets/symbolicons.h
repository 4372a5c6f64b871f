#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace tovra {

// Every icon of the program, each once: the symbols by the names the designs use for them, and
// the full-colour icons of the desktop's theme that the settings window and the onboarding show.
// An entry is one picture: its theme icon (a symbolic one is drawn in the caller's colour) and the
// shape drawn here when the theme has no such icon.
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
    Gear, // "gearshape": the main window's settings button
    Preferences, // "gearshape": the settings window's general tab
    Microphone, // "waveform": the settings window's transcription tab
    Information, // "lightbulb": the settings window's suggestions tab
    Brain, // "brain"
    ListBullet, // "list.bullet"
    XmarkSeal, // "xmark.seal"
    Record, // "record.circle"
    RecordFill, // "record.circle.fill"
    RecordStop, // "stop.circle.fill" of the record button, drawn
    Book, // "text.book.closed"
    // Full-colour theme icons, shown as the theme draws them (sizedIcon()).
    FolderDownload, // "folder-download"
    ProcessStop, // "process-stop"
    UserTrash, // "user-trash"
    MailMessageNew, // "mail-message-new"
    DialogInformation, // "dialog-information"
    OfficeCalendar, // "x-office-calendar"
    UserDesktop, // "user-desktop"
    AudioInputMicrophone, // "audio-input-microphone"
    AudioGeneric, // "audio-x-generic"
    AudioSpeakers, // "audio-speakers"
    ApplicationsScience, // "applications-science"
};

namespace SymbolIcons {

// The design's name of a symbol (the theme icon's name for a full-colour icon) and the
// freedesktop icon that stands for it (empty where the shape drawn here always does).
QString designName(Symbol symbol);
QString themeName(Symbol symbol);

// The symbol in one colour, size × size logical pixels at the device pixel ratio dpr: the
// desktop theme's symbolic icon tinted when the theme has one (Adwaita, which the install script
// installs, otherwise), else the shape drawn here.
QPixmap pixmap(Symbol symbol, int size, const QColor &color, qreal dpr);
// The drawn shape alone.
QPixmap drawn(Symbol symbol, int size, const QColor &color, qreal dpr);
QIcon icon(Symbol symbol, int size, const QColor &color, qreal dpr);
// pixmap() at size for device pixel ratios 1 and 2 in one icon.
QIcon scaledIcon(Symbol symbol, int size, const QColor &color);
// The icon at 16, 24, 32 and 48 pixels, for controls that choose their size: a full-colour theme
// icon as the theme draws it, a symbolic one in the colour, else the shape drawn here (for a
// full-colour icon: a disc in the colour with a mark).
QIcon sizedIcon(Symbol symbol, const QColor &color);

// Lets the themed icons be found where the platform names no theme or no icon folders: the data
// folders' icons, and Adwaita as the theme. Once per process; every icon of the program asks
// for it before it looks a themed icon up.
void useDesktopIcons();

} // namespace SymbolIcons

} // namespace tovra
