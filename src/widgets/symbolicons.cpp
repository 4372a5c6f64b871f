/*
 * Turns a Symbol and a colour into a QPixmap or a QIcon. A constant table gives each symbol its
 * theme icon's name; the picture comes from the desktop's icon theme, recoloured where it is
 * tinted, and from QPainter shapes when the theme yields nothing. For the shapes, drawn() sets up
 * the canvas, drawShape() picks a group, and the group's function paints in fractions of the size.
 * pixmap() keeps its results in a process-wide cache that is emptied when the theme changes, while
 * sizedIcon() builds its pictures anew on each call. Theme lookups need useDesktopIcons() to run
 * first, because it may change QIcon's search paths and theme name.
 */
#include "widgets/symbolicons.h"

#include <QCoreApplication>
#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QStandardPaths>

#include <array>
#include <iterator>
#include <map>
#include <tuple>

namespace tovra::SymbolIcons {

namespace {

// One row per icon: its design name, its theme icon (empty: always drawn) and, for a full-colour
// icon, the mark of the disc drawn in its place.
struct Entry
{
    Symbol symbol{};
    const char *design = nullptr;
    // The ending matters as well as the name: sizedIcon() recolours a theme icon whose name ends
    // in "-symbolic" and hands over any other as it is.
    const char *theme = nullptr;
    // A single UTF-16 unit, so a mark has to be a character that needs no surrogate pair. It stays
    // 0 in rows whose drawing is not a disc.
    char16_t mark = 0;
};

// clang-format off
constexpr Entry kEntries[] = {
    {Symbol::WarningTriangle, "exclamationmark.triangle.fill", "dialog-warning-symbolic"},
    {Symbol::ChevronLeft, "chevron.left", "go-previous-symbolic"},
    {Symbol::ChevronRight, "chevron.right", "go-next-symbolic"},
    {Symbol::MagnifyingGlass, "magnifyingglass", "edit-find-symbolic"},
    {Symbol::LightBulb, "lightbulb.fill", ""}, // no freedesktop icon shows a light bulb
    {Symbol::CloseCircle, "xmark.circle.fill", "window-close-symbolic"},
    {Symbol::ChevronUp, "chevron.up", "go-up-symbolic"},
    {Symbol::ChevronDown, "chevron.down", "go-down-symbolic"},
    {Symbol::Sparkles, "sparkles", "starred-symbolic"},
    {Symbol::PersonFill, "person.fill", "avatar-default-symbolic"},
    {Symbol::WandAndStars, "wand.and.stars", "tools-check-spelling-symbolic"},
    {Symbol::Waveform, "waveform", "audio-x-generic-symbolic"},
    {Symbol::PaperPlane, "paperplane.fill", "document-send-symbolic"},
    {Symbol::StopCircle, "stop.circle.fill", "media-playback-stop-symbolic"},
    {Symbol::PlayCircle, "play.circle.fill", "media-playback-start-symbolic"},
    {Symbol::PauseCircle, "pause.circle.fill", "media-playback-pause-symbolic"},
    {Symbol::Clock, "clock", ""},
    {Symbol::ClockArrow, "clock.arrow.circlepath", "document-open-recent-symbolic"},
    {Symbol::RectangleTopHalf, "rectangle.tophalf.inset.filled", ""},
    {Symbol::Rectangle, "rectangle", ""},
    {Symbol::Calendar, "calendar", "x-office-calendar-symbolic"},
    {Symbol::CalendarClock, "calendar.badge.clock", "appointment-new-symbolic"},
    {Symbol::CalendarMinus, "calendar.badge.minus", ""},
    {Symbol::PersonTwo, "person.2", "system-users-symbolic"},
    {Symbol::PersonWave, "person.wave.2.fill", ""},
    {Symbol::Merge, "arrow.triangle.merge", ""},
    {Symbol::ShareUp, "square.and.arrow.up", "send-to-symbolic"},
    {Symbol::Trash, "trash", "user-trash-symbolic"},
    {Symbol::Link, "link", "insert-link-symbolic"},
    {Symbol::CheckmarkCircle, "checkmark.circle.fill", "emblem-ok-symbolic"},
    {Symbol::Checkmark, "checkmark", "object-select-symbolic"},
    {Symbol::ArrowClockwise, "arrow.clockwise", "view-refresh-symbolic"},
    {Symbol::WandAndStarsInverse, "wand.and.stars.inverse", ""},
    {Symbol::LightBulbSlash, "lightbulb.slash", ""},
    {Symbol::ArrowDownToLine, "arrow.down.to.line.compact", "go-bottom-symbolic"},
    {Symbol::TrayArrowDown, "tray.and.arrow.down.fill", "document-save-symbolic"},
    {Symbol::DocumentText, "doc.text", "text-x-generic-symbolic"},
    {Symbol::Gear, "gearshape", "emblem-system-symbolic"},
    {Symbol::Preferences, "gearshape", "preferences-system-symbolic"},
    {Symbol::Microphone, "waveform", "audio-input-microphone-symbolic"},
    {Symbol::Information, "lightbulb", "dialog-information-symbolic"},
    {Symbol::Brain, "brain", "applications-science-symbolic"},
    {Symbol::ListBullet, "list.bullet", "view-list-symbolic"},
    {Symbol::XmarkSeal, "xmark.seal", "action-unavailable-symbolic"},
    {Symbol::Record, "record.circle", ""}, // the theme's record icon is a plain dot
    {Symbol::RecordFill, "record.circle.fill", ""},
    {Symbol::RecordStop, "stop.circle.fill", ""},
    {Symbol::Book, "text.book.closed", "accessories-dictionary-symbolic"},
    {Symbol::FolderDownload, "folder-download", "folder-download", u'↓'},
    {Symbol::ProcessStop, "process-stop", "process-stop", u'×'},
    {Symbol::UserTrash, "user-trash", "user-trash"}, // drawn: a waste bin
    {Symbol::MailMessageNew, "mail-message-new", "mail-message-new", u'✎'},
    {Symbol::DialogInformation, "dialog-information", "dialog-information", u'i'},
    {Symbol::OfficeCalendar, "x-office-calendar", "x-office-calendar", u'▦'},
    {Symbol::UserDesktop, "user-desktop", "user-desktop", u'▭'},
    {Symbol::AudioInputMicrophone, "audio-input-microphone", "audio-input-microphone", u'●'},
    {Symbol::AudioGeneric, "audio-x-generic", "audio-x-generic", u'≈'},
    {Symbol::AudioSpeakers, "audio-speakers", "audio-speakers", u'◉'},
    {Symbol::ApplicationsScience, "applications-science", "applications-science", u'✦'},
};
// clang-format on
static_assert(std::size(kEntries) == std::size_t(Symbol::ApplicationsScience) + 1, "one row per symbol");

// Finds a symbol's row by using the enum value as an index, without a range check, so the argument
// has to be a real enumerator. Each symbol needs exactly one row: the assertion above compares
// counts, and a symbol listed twice in place of another would leave that other one's slot null.
// ApplicationsScience has to stay the last enumerator for the count to hold.
const Entry &entry(Symbol symbol)
{
    // Built on the first call and kept. The rows are filed by their own symbol, so the order of
    // the table is free, and the pointers stay valid because the table lives as long as the
    // program.
    static const auto rows = [] {
        std::array<const Entry *, std::size(kEntries)> byValue{};
        for (const Entry &row : kEntries)
            byValue[std::size_t(row.symbol)] = &row;
        return byValue;
    }();
    return *rows[std::size_t(symbol)];
}

} // namespace

// The result does not identify a symbol: Gear and Preferences both give "gearshape", for instance.
QString designName(Symbol symbol)
{
    return QString::fromUtf8(entry(symbol).design);
}

// An empty result tells pixmap() and sizedIcon() to skip the theme and go straight to the drawing.
QString themeName(Symbol symbol)
{
    return QString::fromUtf8(entry(symbol).theme);
}

namespace {

// Repaints a picture in one colour and keeps its outline: the old colours are lost and the
// transparency stays.
QPixmap tinted(const QPixmap &source, const QColor &color)
{
    // The copy shares its pixels until the painter starts on it, which detaches it, so the source
    // is left unchanged.
    QPixmap result = source;
    QPainter painter(&result);
    // SourceIn multiplies the new colour by the alpha already there. A half-transparent edge pixel
    // filled with opaque red becomes half-transparent red, and an empty pixel stays empty; the
    // default mode would give a solid square.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    // rect() counts device pixels while the painter works in logical ones. At a ratio of 2, a
    // 32-pixel picture gets a fill 64 pixels wide that is cut at its edge, so the whole picture is
    // still covered.
    painter.fillRect(result.rect(), color);
    return result;
}

// The main window's own shapes: the record button's states, and the fallbacks of its buttons and
// the list's marks.
void drawMainWindowShape(QPainter &p, Symbol symbol, double s, const QColor &color)
{
    // The margin leaves room for the outline, which is centred on the edge. At s = 100 the circle
    // runs from 8 to 92, and a pen 9 wide reaches from 3.5 to 96.5, still inside the picture.
    const QRectF outer(s * 0.08, s * 0.08, s * 0.84, s * 0.84);
    QPen pen(color, std::max(1.0, s * 0.09));
    switch (symbol) {
    case Symbol::Record:
        p.setPen(pen);
        p.drawEllipse(outer);
        // Without this the outline pen would also run round the dot and make it larger by half the
        // pen's width.
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(outer.center(), s * 0.2, s * 0.2);
        break;
    case Symbol::RecordFill: {
        QPainterPath path;
        path.addEllipse(outer);
        // A path fills by the odd-even rule by default, so the inner circle becomes a hole in the
        // outer one. The dot drawn afterwards is smaller than the hole: at s = 50 the hole's
        // radius is 11 and the dot's is 7, which leaves a clear ring 4 wide.
        path.addEllipse(outer.center(), s * 0.22, s * 0.22);
        p.fillPath(path, color);
        p.setBrush(color);
        p.setPen(Qt::NoPen);
        p.drawEllipse(outer.center(), s * 0.14, s * 0.14);
        break;
    }
    case Symbol::RecordStop: {
        QPainterPath path;
        path.addEllipse(outer);
        const double half = s * 0.16;
        // The square is a hole by the same odd-even rule, centred in the disc: at s = 100 it runs
        // from 34 to 66 both ways.
        path.addRect(QRectF(outer.center().x() - half, outer.center().y() - half, 2 * half, 2 * half));
        p.fillPath(path, color);
        break;
    }
    case Symbol::Gear:
        // No brush is set here, so the circles stay hollow because drawn() passes a fresh painter,
        // whose brush is empty by default.
        p.setPen(pen);
        p.drawEllipse(outer.center(), s * 0.3, s * 0.3);
        p.drawEllipse(outer.center(), s * 0.1, s * 0.1);
        break;
    case Symbol::Book:
        p.setPen(pen);
        p.drawRoundedRect(QRectF(s * 0.2, s * 0.1, s * 0.6, s * 0.8), s * 0.08, s * 0.08);
        break;
    default:
        break;
    }
}

// The settings window's outlines, on a grid of 16 units.
void drawOutlineShape(QPainter &p, Symbol symbol, double s, const QColor &color)
{
    // One grid unit in logical pixels. At s = 32 it is 2, which puts the box from 4 to 28 and
    // makes the pen 3 wide.
    const double u = s / 16;
    p.setPen(QPen(color, 1.5 * u));
    p.setBrush(Qt::NoBrush);
    const QRectF box(2 * u, 2 * u, 12 * u, 12 * u);
    switch (symbol) {
    case Symbol::XmarkSeal:
        p.drawEllipse(box);
        p.drawLine(QPointF(5.5 * u, 5.5 * u), QPointF(10.5 * u, 10.5 * u));
        p.drawLine(QPointF(10.5 * u, 5.5 * u), QPointF(5.5 * u, 10.5 * u));
        break;
    case Symbol::ListBullet:
        // The rows lie at 4, 8 and 12 units, evenly about the middle of the grid. The point takes
        // the pen's width as its size and serves as the bullet.
        for (int row = 0; row < 3; ++row) {
            p.drawPoint(QPointF(3 * u, (4 + row * 4) * u));
            p.drawLine(QPointF(6 * u, (4 + row * 4) * u), QPointF(14 * u, (4 + row * 4) * u));
        }
        break;
    // Preferences, Microphone, Information and Brain all end here and share one plain frame, so
    // their theme icons are what tells them apart.
    default:
        p.drawRoundedRect(box, 3 * u, 3 * u);
        break;
    }
}

// The marks of a state: a warning, closing, playing and stopping, time, done.
void drawStatusShape(QPainter &p, Symbol symbol, double s, const QColor &color)
{
    // The floor keeps the strokes visible in small pictures: s / 9 falls below 1.2 once s is under
    // 10.8. The round caps and joins soften the ends and corners.
    QPen pen(color, std::max(1.2, s / 9), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    switch (symbol) {
    case Symbol::WarningTriangle: {
        QPainterPath triangle;
        triangle.moveTo(s * 0.5, s * 0.08);
        triangle.lineTo(s * 0.96, s * 0.9);
        triangle.lineTo(s * 0.04, s * 0.9);
        triangle.closeSubpath();
        // Stroking the filled triangle in its own colour with round joins rounds its corners and
        // grows it by half the pen, s / 20 on each side.
        p.setPen(QPen(color, s / 10, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(color);
        p.drawPath(triangle);
        // Clear erases whatever is painted next down to transparency, so the background shows
        // through the mark and the pen's black never appears. The mode stays on the painter, so
        // anything in the colour has to be painted before this point; the other cases that use it
        // keep the same order.
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.setPen(QPen(Qt::black, s / 9, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(s * 0.5, s * 0.36), QPointF(s * 0.5, s * 0.6));
        p.drawPoint(QPointF(s * 0.5, s * 0.76));
        break;
    }
    case Symbol::CloseCircle:
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QRectF(s * 0.06, s * 0.06, s * 0.88, s * 0.88));
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.setPen(QPen(Qt::black, s / 9, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(s * 0.35, s * 0.35), QPointF(s * 0.65, s * 0.65));
        p.drawLine(QPointF(s * 0.65, s * 0.35), QPointF(s * 0.35, s * 0.65));
        break;
    case Symbol::StopCircle:
    case Symbol::PlayCircle:
    case Symbol::PauseCircle: {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QRectF(s * 0.04, s * 0.04, s * 0.92, s * 0.92));
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        // With the pen off, the brush defines the area that is cut out of the disc. Its colour
        // does not matter under Clear, but an empty brush would cut nothing.
        p.setBrush(Qt::black);
        if (symbol == Symbol::StopCircle) {
            p.drawRect(QRectF(s * 0.34, s * 0.34, s * 0.32, s * 0.32));
        } else if (symbol == Symbol::PlayCircle) {
            // The triangle is placed by its centroid and not by its bounding box: its x values
            // average (0.38 + 0.74 + 0.38) / 3 = 0.5, so it looks centred in the disc although it
            // reaches further right than left.
            p.drawPolygon(
                QPolygonF{QPointF(s * 0.38, s * 0.28), QPointF(s * 0.74, s * 0.5), QPointF(s * 0.38, s * 0.72)});
        } else {
            p.drawRect(QRectF(s * 0.33, s * 0.3, s * 0.12, s * 0.4));
            p.drawRect(QRectF(s * 0.55, s * 0.3, s * 0.12, s * 0.4));
        }
        break;
    }
    case Symbol::Clock:
    case Symbol::ClockArrow:
        p.setPen(pen);
        p.drawEllipse(QPointF(s * 0.5, s * 0.5), s * 0.38, s * 0.38);
        // Both hands are one line through the centre, so the round join closes the corner between
        // them.
        p.drawPolyline(QPolygonF{QPointF(s * 0.5, s * 0.28), QPointF(s * 0.5, s * 0.5), QPointF(s * 0.66, s * 0.6)});
        if (symbol == Symbol::ClockArrow)
            p.drawLine(QPointF(s * 0.06, s * 0.36), QPointF(s * 0.14, s * 0.5));
        break;
    case Symbol::CheckmarkCircle:
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QRectF(s * 0.06, s * 0.06, s * 0.88, s * 0.88));
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.setPen(QPen(Qt::black, s / 9, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF{QPointF(s * 0.3, s * 0.52), QPointF(s * 0.44, s * 0.66), QPointF(s * 0.7, s * 0.36)});
        break;
    case Symbol::Checkmark:
        // A tick standing alone gets a heavier stroke than the clock: at s = 28 it is 4 wide
        // instead of about 3.1.
        pen.setWidthF(std::max(1.5, s / 7));
        p.setPen(pen);
        p.drawPolyline(QPolygonF{QPointF(s * 0.16, s * 0.52), QPointF(s * 0.4, s * 0.76), QPointF(s * 0.86, s * 0.26)});
        break;
    default:
        break;
    }
}

// The arrows and chevrons: folding, moving, sending, sharing, merging, turning.
void drawArrowShape(QPainter &p, Symbol symbol, double s, const QColor &color)
{
    QPen pen(color, std::max(1.2, s / 9), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    switch (symbol) {
    case Symbol::ChevronLeft:
    case Symbol::ChevronRight: {
        // The two directions are mirror images about the middle, each position being 1 minus the
        // other's. At s = 50 the left one has its tip at x = 17 and its ends at 31, the right one
        // its tip at 33 and its ends at 19.
        const bool left = symbol == Symbol::ChevronLeft;
        const double tip = left ? s * 0.34 : s * 0.66;
        const double back = left ? s * 0.62 : s * 0.38;
        pen.setWidthF(std::max(1.5, s / 7));
        p.setPen(pen);
        p.drawPolyline(QPolygonF{QPointF(back, s * 0.2), QPointF(tip, s * 0.5), QPointF(back, s * 0.8)});
        break;
    }
    case Symbol::ChevronUp:
    case Symbol::ChevronDown: {
        // The same fractions as for left and right, used on the y axis. It grows downwards, so the
        // smaller value is the upward tip.
        const bool up = symbol == Symbol::ChevronUp;
        const double tip = up ? s * 0.34 : s * 0.66;
        const double back = up ? s * 0.62 : s * 0.38;
        pen.setWidthF(std::max(1.5, s / 7));
        p.setPen(pen);
        p.drawPolyline(QPolygonF{QPointF(s * 0.2, back), QPointF(s * 0.5, tip), QPointF(s * 0.8, back)});
        break;
    }
    case Symbol::PaperPlane: {
        QPainterPath plane;
        plane.moveTo(s * 0.08, s * 0.46);
        plane.lineTo(s * 0.92, s * 0.1);
        plane.lineTo(s * 0.6, s * 0.9);
        // This point lies inside the triangle of the other three and cuts the notch into the
        // plane's tail.
        plane.lineTo(s * 0.46, s * 0.56);
        plane.closeSubpath();
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawPath(plane);
        break;
    }
    case Symbol::Merge:
        p.setPen(pen);
        p.drawLine(QPointF(s * 0.5, s * 0.5), QPointF(s * 0.5, s * 0.92));
        p.drawLine(QPointF(s * 0.2, s * 0.2), QPointF(s * 0.5, s * 0.5));
        p.drawLine(QPointF(s * 0.8, s * 0.2), QPointF(s * 0.5, s * 0.5));
        // A hook at the outer end of the left branch; the next line mirrors it for the right
        // branch, with 1 minus each x. Changing one calls for the same change in the other.
        p.drawPolyline(QPolygonF{QPointF(s * 0.1, s * 0.24), QPointF(s * 0.18, s * 0.12), QPointF(s * 0.32, s * 0.14)});
        p.drawPolyline(QPolygonF{QPointF(s * 0.9, s * 0.24), QPointF(s * 0.82, s * 0.12), QPointF(s * 0.68, s * 0.14)});
        break;
    case Symbol::ShareUp:
    case Symbol::TrayArrowDown: {
        p.setPen(pen);
        p.drawPolyline(QPolygonF{QPointF(s * 0.3, s * 0.42), QPointF(s * 0.14, s * 0.42), QPointF(s * 0.14, s * 0.9),
                                 QPointF(s * 0.86, s * 0.9), QPointF(s * 0.86, s * 0.42), QPointF(s * 0.7, s * 0.42)});
        // Tray and shaft are common to both symbols, and just the head moves to the other end of
        // the shaft. Its wings lie 0.16 from the tip either way: 0.08 and 0.24 pointing up, 0.64
        // and 0.48 pointing down.
        const bool up = symbol == Symbol::ShareUp;
        p.drawLine(QPointF(s * 0.5, s * 0.08), QPointF(s * 0.5, s * 0.64));
        const double tip = up ? s * 0.08 : s * 0.64;
        const double back = up ? s * 0.24 : s * 0.48;
        p.drawPolyline(QPolygonF{QPointF(s * 0.34, back), QPointF(s * 0.5, tip), QPointF(s * 0.66, back)});
        break;
    }
    case Symbol::ArrowClockwise:
        p.setPen(pen);
        // Qt counts arc angles in sixteenths of a degree, from three o'clock and
        // counter-clockwise. Starting at 60° and going 300° clockwise leaves a 60° gap at the top.
        // The start lies near (0.68 s, 0.19 s), where the middle point of the arrow head below is
        // placed.
        p.drawArc(QRectF(s * 0.14, s * 0.14, s * 0.72, s * 0.72), 60 * 16, -300 * 16);
        p.drawPolyline(QPolygonF{QPointF(s * 0.62, s * 0.06), QPointF(s * 0.7, s * 0.2), QPointF(s * 0.56, s * 0.28)});
        break;
    case Symbol::ArrowDownToLine:
        p.setPen(pen);
        p.drawLine(QPointF(s * 0.5, s * 0.1), QPointF(s * 0.5, s * 0.7));
        p.drawPolyline(QPolygonF{QPointF(s * 0.28, s * 0.48), QPointF(s * 0.5, s * 0.7), QPointF(s * 0.72, s * 0.48)});
        p.drawLine(QPointF(s * 0.16, s * 0.88), QPointF(s * 0.84, s * 0.88));
        break;
    default:
        break;
    }
}

// The marks of the assistance: search, ideas, sparkles, the wand, the waveform.
void drawIdeaShape(QPainter &p, Symbol symbol, double s, const QColor &color)
{
    QPen pen(color, std::max(1.2, s / 9), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    switch (symbol) {
    case Symbol::MagnifyingGlass:
        p.setPen(pen);
        p.drawEllipse(QPointF(s * 0.42, s * 0.42), s * 0.28, s * 0.28);
        // The handle starts at the lens's rim: along the diagonal the circle ends at 0.42 + 0.28 ×
        // 0.707, about 0.62.
        p.drawLine(QPointF(s * 0.63, s * 0.63), QPointF(s * 0.9, s * 0.9));
        break;
    case Symbol::LightBulb: {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QPointF(s * 0.5, s * 0.4), s * 0.3, s * 0.3);
        // The neck overlaps the bulb, whose lowest point is at 0.7, so the two merge into one
        // shape. The base below starts at 0.79 and leaves a thin gap under the neck's end at 0.75.
        p.drawRect(QRectF(s * 0.36, s * 0.55, s * 0.28, s * 0.2));
        p.drawRoundedRect(QRectF(s * 0.38, s * 0.79, s * 0.24, s * 0.12), s * 0.04, s * 0.04);
        break;
    }
    case Symbol::Sparkles: {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        // A four-pointed star with its tips r away from the centre. Each side is a quadratic curve
        // whose control point is the centre, which pulls the sides inwards; straight sides would
        // give a diamond.
        auto star = [&](double cx, double cy, double r) {
            QPainterPath path;
            path.moveTo(cx, cy - r);
            path.quadTo(cx, cy, cx + r, cy);
            path.quadTo(cx, cy, cx, cy + r);
            path.quadTo(cx, cy, cx - r, cy);
            path.quadTo(cx, cy, cx, cy - r);
            p.drawPath(path);
        };
        star(s * 0.42, s * 0.56, s * 0.36);
        star(s * 0.78, s * 0.22, s * 0.18);
        break;
    }
    case Symbol::WandAndStars:
        p.setPen(pen);
        p.drawLine(QPointF(s * 0.12, s * 0.88), QPointF(s * 0.62, s * 0.38));
        p.drawLine(QPointF(s * 0.78, s * 0.1), QPointF(s * 0.78, s * 0.34));
        p.drawLine(QPointF(s * 0.66, s * 0.22), QPointF(s * 0.9, s * 0.22));
        // With a round cap a point becomes a dot as wide as the pen.
        p.drawPoint(QPointF(s * 0.9, s * 0.56));
        break;
    case Symbol::Waveform:
        pen.setWidthF(std::max(1.5, s / 9));
        p.setPen(pen);
        for (int i = 0; i < 5; ++i) {
            const double x = s * (0.18 + 0.16 * i);
            // Half the height of a bar, since it is drawn both ways from the middle line. The five
            // values are 0.16, 0.3, 0.38, 0.3 and 0.16 of the size, so the wave is symmetrical; at
            // s = 50 the bars stand at x = 9, 17, 25, 33 and 41.
            const double h = s * (i % 2 ? 0.3 : (i == 2 ? 0.38 : 0.16));
            p.drawLine(QPointF(x, s * 0.5 - h), QPointF(x, s * 0.5 + h));
        }
        break;
    case Symbol::WandAndStarsInverse:
        p.setPen(pen);
        p.drawLine(QPointF(s * 0.12, s * 0.88), QPointF(s * 0.62, s * 0.38));
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QPointF(s * 0.78, s * 0.22), s * 0.12, s * 0.12);
        p.drawEllipse(QPointF(s * 0.88, s * 0.58), s * 0.06, s * 0.06);
        break;
    case Symbol::LightBulbSlash:
        p.setPen(pen);
        p.drawEllipse(QPointF(s * 0.5, s * 0.4), s * 0.28, s * 0.28);
        p.drawLine(QPointF(s * 0.4, s * 0.82), QPointF(s * 0.6, s * 0.82));
        p.drawLine(QPointF(s * 0.1, s * 0.1), QPointF(s * 0.9, s * 0.9));
        break;
    default:
        break;
    }
}

// The drawn objects: people, panes, calendars, the bin, links, documents.
void drawObjectShape(QPainter &p, Symbol symbol, double s, const QColor &color)
{
    QPen pen(color, std::max(1.2, s / 9), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    switch (symbol) {
    case Symbol::PersonFill:
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QPointF(s * 0.5, s * 0.3), s * 0.2, s * 0.2);
        // The shoulders are the upper half of an ellipse. Its box runs down to 1.32 s, past the
        // picture, but the half from 0° to 180° ends at 0.94 s.
        p.drawChord(QRectF(s * 0.12, s * 0.56, s * 0.76, s * 0.76), 0, 180 * 16);
        break;
    case Symbol::RectangleTopHalf:
    case Symbol::Rectangle:
        p.setPen(pen);
        p.drawRoundedRect(QRectF(s * 0.1, s * 0.2, s * 0.8, s * 0.6), s * 0.08, s * 0.08);
        if (symbol == Symbol::RectangleTopHalf) {
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            // The frame spans 0.2 to 0.8 in height, with its middle at 0.5. The bar ends at 0.48
            // and so stays in the upper half.
            p.drawRect(QRectF(s * 0.2, s * 0.3, s * 0.6, s * 0.18));
        }
        break;
    case Symbol::Calendar:
    case Symbol::CalendarClock:
    case Symbol::CalendarMinus:
        p.setPen(pen);
        p.drawRoundedRect(QRectF(s * 0.12, s * 0.2, s * 0.76, s * 0.68), s * 0.08, s * 0.08);
        p.drawLine(QPointF(s * 0.12, s * 0.38), QPointF(s * 0.88, s * 0.38));
        p.drawLine(QPointF(s * 0.32, s * 0.1), QPointF(s * 0.32, s * 0.26));
        p.drawLine(QPointF(s * 0.68, s * 0.1), QPointF(s * 0.68, s * 0.26));
        // The page is common to all three; the addition goes below the header line at 0.38 s.
        if (symbol == Symbol::CalendarClock)
            p.drawPolyline(
                QPolygonF{QPointF(s * 0.5, s * 0.5), QPointF(s * 0.5, s * 0.64), QPointF(s * 0.62, s * 0.72)});
        else if (symbol == Symbol::CalendarMinus)
            p.drawLine(QPointF(s * 0.34, s * 0.62), QPointF(s * 0.66, s * 0.62));
        break;
    case Symbol::PersonTwo:
    case Symbol::PersonWave:
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QPointF(s * 0.38, s * 0.32), s * 0.16, s * 0.16);
        p.drawChord(QRectF(s * 0.08, s * 0.56, s * 0.6, s * 0.66), 0, 180 * 16);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        if (symbol == Symbol::PersonTwo) {
            // The second head runs from -60° counter-clockwise to 180°, which leaves it open at
            // the lower left, towards the first person. The quarter arc below is that person's
            // right shoulder.
            p.drawArc(QRectF(s * 0.56, s * 0.18, s * 0.28, s * 0.28), -60 * 16, 240 * 16);
            p.drawArc(QRectF(s * 0.6, s * 0.58, s * 0.4, s * 0.6), 0, 90 * 16);
        } else {
            // Both waves span 100° evenly about three o'clock, and their boxes share the centre
            // height 0.36 s, so they open straight to the right.
            p.drawArc(QRectF(s * 0.52, s * 0.18, s * 0.3, s * 0.36), -50 * 16, 100 * 16);
            p.drawArc(QRectF(s * 0.5, s * 0.08, s * 0.46, s * 0.56), -50 * 16, 100 * 16);
        }
        break;
    case Symbol::Trash:
        p.setPen(pen);
        p.drawLine(QPointF(s * 0.12, s * 0.24), QPointF(s * 0.88, s * 0.24));
        p.drawLine(QPointF(s * 0.38, s * 0.1), QPointF(s * 0.62, s * 0.1));
        p.drawPolyline(QPolygonF{QPointF(s * 0.22, s * 0.24), QPointF(s * 0.28, s * 0.9), QPointF(s * 0.72, s * 0.9),
                                 QPointF(s * 0.78, s * 0.24)});
        break;
    case Symbol::Link:
        p.setPen(pen);
        // The two links overlap between 0.46 and 0.54 s, which joins them into a chain. The corner
        // radius is half their height and gives fully round ends.
        p.drawRoundedRect(QRectF(s * 0.08, s * 0.36, s * 0.46, s * 0.28), s * 0.14, s * 0.14);
        p.drawRoundedRect(QRectF(s * 0.46, s * 0.36, s * 0.46, s * 0.28), s * 0.14, s * 0.14);
        break;
    case Symbol::DocumentText:
        p.setPen(pen);
        p.drawPolygon(QPolygonF{QPointF(s * 0.2, s * 0.08), QPointF(s * 0.62, s * 0.08), QPointF(s * 0.8, s * 0.26),
                                QPointF(s * 0.8, s * 0.92), QPointF(s * 0.2, s * 0.92)});
        for (const double y : {0.42, 0.58, 0.74})
            p.drawLine(QPointF(s * 0.34, s * y), QPointF(s * 0.66, s * y));
        break;
    default:
        break;
    }
}

// The stand-ins of the desktop theme's icons: a waste bin, and a disc with the icon's mark.
void drawDesktopFallback(QPainter &p, Symbol symbol, double s, const QColor &color)
{
    switch (symbol) {
    case Symbol::UserTrash: {
        // A waste bin: lid and body in outline.
        p.setPen(QPen(color, std::max(1.5, s / 12.0)));
        p.setBrush(Qt::NoBrush);
        p.drawLine(QPointF(s * 0.2, s * 0.25), QPointF(s * 0.8, s * 0.25));
        p.drawLine(QPointF(s * 0.4, s * 0.15), QPointF(s * 0.6, s * 0.15));
        p.drawRoundedRect(QRectF(s * 0.28, s * 0.3, s * 0.44, s * 0.55), s * 0.06, s * 0.06);
        p.drawLine(QPointF(s * 0.43, s * 0.42), QPointF(s * 0.43, s * 0.75));
        p.drawLine(QPointF(s * 0.57, s * 0.42), QPointF(s * 0.57, s * 0.75));
        break;
    }
    case Symbol::FolderDownload:
    case Symbol::ProcessStop:
    case Symbol::MailMessageNew:
    case Symbol::DialogInformation:
    case Symbol::OfficeCalendar:
    case Symbol::UserDesktop:
    case Symbol::AudioInputMicrophone:
    case Symbol::AudioGeneric:
    case Symbol::AudioSpeakers:
    case Symbol::ApplicationsScience: {
        // A disc in the colour with the icon's mark in white.
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        // The margin is one logical pixel at every size, not a fraction of it: at 16 the disc runs
        // from 1 to 15.
        p.drawEllipse(QRectF(1, 1, s - 2, s - 2));
        p.setPen(Qt::white);
        QFont font;
        // The product is formed before the whole-number division, so a size of 16 gives 32 / 3 =
        // 10 and 24 gives 16. Sizes from 2 up keep the font at 1 pixel or more, which QFont
        // requires.
        font.setPixelSize(int(s) * 2 / 3);
        font.setBold(true);
        p.setFont(font);
        // Takes the mark from the symbol's table row, so a symbol added to this case also needs a
        // mark there.
        p.drawText(QRect(0, 0, int(s), int(s)), Qt::AlignCenter, QString(QChar(entry(symbol).mark)));
        break;
    }
    default:
        break;
    }
}

// Every symbol has a drawing of its own, kept with the others of its kind; a symbol without
// one does not compile (the switch names every one).
void drawShape(QPainter &p, Symbol symbol, double s, const QColor &color)
{
    p.setRenderHint(QPainter::Antialiasing);
    // A new symbol needs two entries: one here and a case in its group's function. The groups end
    // in a default branch, so the compiler does not report a missing case there; the picture would
    // come out empty, or as a plain frame in drawOutlineShape().
    switch (symbol) {
    case Symbol::WarningTriangle:
    case Symbol::CloseCircle:
    case Symbol::StopCircle:
    case Symbol::PlayCircle:
    case Symbol::PauseCircle:
    case Symbol::Clock:
    case Symbol::ClockArrow:
    case Symbol::CheckmarkCircle:
    case Symbol::Checkmark:
        drawStatusShape(p, symbol, s, color);
        break;
    case Symbol::ChevronLeft:
    case Symbol::ChevronRight:
    case Symbol::ChevronUp:
    case Symbol::ChevronDown:
    case Symbol::PaperPlane:
    case Symbol::Merge:
    case Symbol::ShareUp:
    case Symbol::TrayArrowDown:
    case Symbol::ArrowClockwise:
    case Symbol::ArrowDownToLine:
        drawArrowShape(p, symbol, s, color);
        break;
    case Symbol::MagnifyingGlass:
    case Symbol::LightBulb:
    case Symbol::Sparkles:
    case Symbol::WandAndStars:
    case Symbol::Waveform:
    case Symbol::WandAndStarsInverse:
    case Symbol::LightBulbSlash:
        drawIdeaShape(p, symbol, s, color);
        break;
    case Symbol::PersonFill:
    case Symbol::RectangleTopHalf:
    case Symbol::Rectangle:
    case Symbol::Calendar:
    case Symbol::CalendarClock:
    case Symbol::CalendarMinus:
    case Symbol::PersonTwo:
    case Symbol::PersonWave:
    case Symbol::Trash:
    case Symbol::Link:
    case Symbol::DocumentText:
        drawObjectShape(p, symbol, s, color);
        break;
    case Symbol::Gear:
    case Symbol::Book:
    case Symbol::Record:
    case Symbol::RecordFill:
    case Symbol::RecordStop:
        drawMainWindowShape(p, symbol, s, color);
        break;
    case Symbol::Preferences:
    case Symbol::Microphone:
    case Symbol::Information:
    case Symbol::Brain:
    case Symbol::ListBullet:
    case Symbol::XmarkSeal:
        drawOutlineShape(p, symbol, s, color);
        break;
    case Symbol::UserTrash:
    case Symbol::FolderDownload:
    case Symbol::ProcessStop:
    case Symbol::MailMessageNew:
    case Symbol::DialogInformation:
    case Symbol::OfficeCalendar:
    case Symbol::UserDesktop:
    case Symbol::AudioInputMicrophone:
    case Symbol::AudioGeneric:
    case Symbol::AudioSpeakers:
    case Symbol::ApplicationsScience:
        drawDesktopFallback(p, symbol, s, color);
        break;
    }
}

} // namespace

// Works without the theme and the cache. The pixmap holds size × dpr pixels each way while the
// shapes go on using logical units: for size 16 at a ratio of 2, 32 pixels with coordinates from 0
// to 16.
QPixmap drawn(Symbol symbol, int size, const QColor &color, qreal dpr)
{
    QPixmap result(QSize(size, size) * dpr);
    // Has to come before the painter is created, as that is when the painter takes up its scale
    // from the ratio.
    result.setDevicePixelRatio(dpr);
    // A new pixmap's content is undefined. The transparent fill also gives it the alpha channel
    // that the cut-out marks rely on.
    result.fill(Qt::transparent);
    QPainter painter(&result);
    drawShape(painter, symbol, size, color);
    return result;
}

void useDesktopIcons()
{
    // The static's initialiser does the work, so it runs on the first call and later calls just
    // pass through. The value itself carries no meaning.
    static const bool done = [] {
        // Platforms without a desktop theme (offscreen, a bare X session) search only Qt's own
        // resources: add the icon folders of the data folders, and Adwaita (which the install
        // script installs) where no theme is named.
        QStringList paths = QIcon::themeSearchPaths();
        // The folders found go behind the existing paths, so those keep their precedence, and a
        // folder already listed is not added twice.
        const QStringList folders = QStandardPaths::locateAll(QStandardPaths::GenericDataLocation,
                                                              QStringLiteral("icons"), QStandardPaths::LocateDirectory);
        for (const QString &folder : folders) {
            if (!paths.contains(folder))
                paths.append(folder);
        }
        QIcon::setThemeSearchPaths(paths);
        // hicolor is the freedesktop fallback theme, so it counts here as no theme named. Any
        // other theme the platform names is kept.
        if (QIcon::themeName().isEmpty() || QIcon::themeName() == u"hicolor")
            QIcon::setThemeName(QStringLiteral("Adwaita"));
        return true;
    }();
    Q_UNUSED(done);
}

// Answers from the cache if it can; otherwise tints the theme's icon, and failing that draws the
// shape. Theme icons are tinted here whatever their kind, so a full-colour one loses its colours;
// sizedIcon() is the way to keep them.
QPixmap pixmap(Symbol symbol, int size, const QColor &color, qreal dpr)
{
    const QString name = themeName(symbol);
    // Comes before the theme's name is read below, because this call may change it. In the other
    // order the first pictures would be filed under the old name and thrown away on the next call.
    if (!name.isEmpty())
        useDesktopIcons();
    // Views ask for the same icons again whenever their state is told (a button's icon on every
    // new line): the pictures are kept, for the theme they came from, until the application ends.
    // Main thread, as pixmaps are.
    using Key = std::tuple<Symbol, int, QRgb, qreal>;
    // The pictures have to go before the application object does, since a QPixmap must not outlive
    // it and a static's destructor would run too late. Post routines run while QCoreApplication is
    // being destroyed.
    static std::map<Key, QPixmap> *cached = [] {
        static std::map<Key, QPixmap> pictures;
        qAddPostRoutine([] { pictures.clear(); });
        return &pictures;
    }();
    static QString cachedTheme;
    const QString theme = QIcon::themeName();
    // The cache is bounded by emptying it whole: the call that finds 512 pictures starts afresh,
    // even if the one it wants is among them. This has to happen before the reference below is
    // taken, as clearing would leave it dangling.
    if (theme != cachedTheme || cached->size() >= 512) {
        cached->clear();
        cachedTheme = theme;
    }
    // A missing key is inserted with a null pixmap, so null means not made yet. The code below
    // fills the entry through this reference.
    QPixmap &result = (*cached)[{symbol, size, color.rgba(), dpr}];
    if (!result.isNull())
        return result;
    if (!name.isEmpty()) {
        const QIcon themed = QIcon::fromTheme(name);
        if (!themed.isNull()) {
            const QPixmap source = themed.pixmap(QSize(size, size), dpr);
            if (!source.isNull())
                result = tinted(source, color);
        }
    }
    // Catches every way to end up without a theme picture: no name in the table, no such icon in
    // the theme, or an icon that renders to nothing.
    if (result.isNull())
        result = drawn(symbol, size, color, dpr);
    return result;
}

// Holds one picture for one ratio, for callers that know theirs; scaledIcon() covers two.
QIcon icon(Symbol symbol, int size, const QColor &color, qreal dpr)
{
    return QIcon(pixmap(symbol, size, color, dpr));
}

QIcon scaledIcon(Symbol symbol, int size, const QColor &color)
{
    QIcon result;
    // For size 16 this adds pictures of 16 and 32 pixels that both count as 16 logical ones, and
    // QIcon picks by the screen's ratio.
    for (const qreal dpr : {1.0, 2.0})
        result.addPixmap(pixmap(symbol, size, color, dpr));
    return result;
}

QIcon sizedIcon(Symbol symbol, const QColor &color)
{
    static constexpr int sizes[] = {16, 24, 32, 48};
    const QString name = themeName(symbol);
    if (!name.isEmpty()) {
        useDesktopIcons();
        const QIcon themed = QIcon::fromTheme(name);
        // Returning the theme's own icon keeps all the sizes it offers, not just the four listed
        // above.
        if (!themed.isNull() && !name.endsWith(u"-symbolic"))
            return themed;
        if (!themed.isNull()) {
            QIcon result;
            for (const int size : sizes) {
                const QPixmap source = themed.pixmap(QSize(size, size));
                if (!source.isNull())
                    result.addPixmap(tinted(source, color));
            }
            // Null pictures were not added, so the icon is still null if the theme rendered none
            // of the sizes, and the drawing below takes over. A single usable size is enough to
            // stay with the theme.
            if (!result.isNull())
                return result;
        }
    }
    QIcon result;
    // Calls drawn() directly: the theme has already failed here, so going through pixmap() would
    // repeat the lookup.
    for (const int size : sizes)
        result.addPixmap(drawn(symbol, size, color, 1.0));
    return result;
}

} // namespace tovra::SymbolIcons
