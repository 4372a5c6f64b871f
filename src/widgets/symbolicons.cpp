#include "widgets/symbolicons.h"

#include <QPainter>
#include <QPainterPath>
#include <QStandardPaths>

namespace tovra::SymbolIcons {

QString designName(Symbol symbol)
{
    switch (symbol) {
    case Symbol::WarningTriangle:
        return QStringLiteral("exclamationmark.triangle.fill");
    case Symbol::ChevronLeft:
        return QStringLiteral("chevron.left");
    case Symbol::ChevronRight:
        return QStringLiteral("chevron.right");
    case Symbol::MagnifyingGlass:
        return QStringLiteral("magnifyingglass");
    case Symbol::LightBulb:
        return QStringLiteral("lightbulb.fill");
    case Symbol::CloseCircle:
        return QStringLiteral("xmark.circle.fill");
    case Symbol::ChevronUp:
        return QStringLiteral("chevron.up");
    case Symbol::ChevronDown:
        return QStringLiteral("chevron.down");
    case Symbol::Sparkles:
        return QStringLiteral("sparkles");
    case Symbol::PersonFill:
        return QStringLiteral("person.fill");
    case Symbol::WandAndStars:
        return QStringLiteral("wand.and.stars");
    case Symbol::Waveform:
        return QStringLiteral("waveform");
    case Symbol::PaperPlane:
        return QStringLiteral("paperplane.fill");
    case Symbol::StopCircle:
        return QStringLiteral("stop.circle.fill");
    case Symbol::PlayCircle:
        return QStringLiteral("play.circle.fill");
    case Symbol::PauseCircle:
        return QStringLiteral("pause.circle.fill");
    case Symbol::Clock:
        return QStringLiteral("clock");
    case Symbol::ClockArrow:
        return QStringLiteral("clock.arrow.circlepath");
    case Symbol::RectangleTopHalf:
        return QStringLiteral("rectangle.tophalf.inset.filled");
    case Symbol::Rectangle:
        return QStringLiteral("rectangle");
    case Symbol::Calendar:
        return QStringLiteral("calendar");
    case Symbol::CalendarClock:
        return QStringLiteral("calendar.badge.clock");
    case Symbol::CalendarMinus:
        return QStringLiteral("calendar.badge.minus");
    case Symbol::PersonTwo:
        return QStringLiteral("person.2");
    case Symbol::PersonWave:
        return QStringLiteral("person.wave.2.fill");
    case Symbol::Merge:
        return QStringLiteral("arrow.triangle.merge");
    case Symbol::ShareUp:
        return QStringLiteral("square.and.arrow.up");
    case Symbol::Trash:
        return QStringLiteral("trash");
    case Symbol::Link:
        return QStringLiteral("link");
    case Symbol::CheckmarkCircle:
        return QStringLiteral("checkmark.circle.fill");
    case Symbol::Checkmark:
        return QStringLiteral("checkmark");
    case Symbol::ArrowClockwise:
        return QStringLiteral("arrow.clockwise");
    case Symbol::WandAndStarsInverse:
        return QStringLiteral("wand.and.stars.inverse");
    case Symbol::LightBulbSlash:
        return QStringLiteral("lightbulb.slash");
    case Symbol::ArrowDownToLine:
        return QStringLiteral("arrow.down.to.line.compact");
    case Symbol::TrayArrowDown:
        return QStringLiteral("tray.and.arrow.down.fill");
    case Symbol::DocumentText:
        return QStringLiteral("doc.text");
    }
    return {};
}

QString themeName(Symbol symbol)
{
    switch (symbol) {
    case Symbol::WarningTriangle:
        return QStringLiteral("dialog-warning-symbolic");
    case Symbol::ChevronLeft:
        return QStringLiteral("go-previous-symbolic");
    case Symbol::ChevronRight:
        return QStringLiteral("go-next-symbolic");
    case Symbol::MagnifyingGlass:
        return QStringLiteral("edit-find-symbolic");
    case Symbol::LightBulb:
        return {}; // no freedesktop icon shows a light bulb: always drawn
    case Symbol::CloseCircle:
        return QStringLiteral("window-close-symbolic");
    case Symbol::ChevronUp:
        return QStringLiteral("go-up-symbolic");
    case Symbol::ChevronDown:
        return QStringLiteral("go-down-symbolic");
    case Symbol::Sparkles:
        return QStringLiteral("starred-symbolic");
    case Symbol::PersonFill:
        return QStringLiteral("avatar-default-symbolic");
    case Symbol::WandAndStars:
        return QStringLiteral("tools-check-spelling-symbolic");
    case Symbol::Waveform:
        return QStringLiteral("audio-x-generic-symbolic");
    case Symbol::PaperPlane:
        return QStringLiteral("document-send-symbolic");
    case Symbol::StopCircle:
        return QStringLiteral("media-playback-stop-symbolic");
    case Symbol::PlayCircle:
        return QStringLiteral("media-playback-start-symbolic");
    case Symbol::PauseCircle:
        return QStringLiteral("media-playback-pause-symbolic");
    case Symbol::Clock:
        return {}; // drawn
    case Symbol::ClockArrow:
        return QStringLiteral("document-open-recent-symbolic");
    case Symbol::RectangleTopHalf:
        return {}; // drawn
    case Symbol::Rectangle:
        return {}; // drawn
    case Symbol::Calendar:
        return QStringLiteral("x-office-calendar-symbolic");
    case Symbol::CalendarClock:
        return QStringLiteral("appointment-new-symbolic");
    case Symbol::CalendarMinus:
        return {}; // drawn
    case Symbol::PersonTwo:
        return QStringLiteral("system-users-symbolic");
    case Symbol::PersonWave:
        return {}; // drawn
    case Symbol::Merge:
        return {}; // drawn
    case Symbol::ShareUp:
        return QStringLiteral("send-to-symbolic");
    case Symbol::Trash:
        return QStringLiteral("user-trash-symbolic");
    case Symbol::Link:
        return QStringLiteral("insert-link-symbolic");
    case Symbol::CheckmarkCircle:
        return QStringLiteral("emblem-ok-symbolic");
    case Symbol::Checkmark:
        return QStringLiteral("object-select-symbolic");
    case Symbol::ArrowClockwise:
        return QStringLiteral("view-refresh-symbolic");
    case Symbol::WandAndStarsInverse:
        return {}; // drawn
    case Symbol::LightBulbSlash:
        return {}; // drawn
    case Symbol::ArrowDownToLine:
        return QStringLiteral("go-bottom-symbolic");
    case Symbol::TrayArrowDown:
        return QStringLiteral("document-save-symbolic");
    case Symbol::DocumentText:
        return QStringLiteral("text-x-generic-symbolic");
    }
    return {};
}

namespace {

QPixmap tinted(const QPixmap &source, const QColor &color)
{
    QPixmap result = source;
    QPainter painter(&result);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(result.rect(), color);
    return result;
}

void drawShape(QPainter &p, Symbol symbol, double s, const QColor &color)
{
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, std::max(1.2, s / 9), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    switch (symbol) {
    case Symbol::WarningTriangle: {
        QPainterPath triangle;
        triangle.moveTo(s * 0.5, s * 0.08);
        triangle.lineTo(s * 0.96, s * 0.9);
        triangle.lineTo(s * 0.04, s * 0.9);
        triangle.closeSubpath();
        p.setPen(QPen(color, s / 10, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(color);
        p.drawPath(triangle);
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.setPen(QPen(Qt::black, s / 9, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(s * 0.5, s * 0.36), QPointF(s * 0.5, s * 0.6));
        p.drawPoint(QPointF(s * 0.5, s * 0.76));
        break;
    }
    case Symbol::ChevronLeft:
    case Symbol::ChevronRight: {
        const bool left = symbol == Symbol::ChevronLeft;
        const double tip = left ? s * 0.34 : s * 0.66;
        const double back = left ? s * 0.62 : s * 0.38;
        pen.setWidthF(std::max(1.5, s / 7));
        p.setPen(pen);
        p.drawPolyline(QPolygonF{QPointF(back, s * 0.2), QPointF(tip, s * 0.5), QPointF(back, s * 0.8)});
        break;
    }
    case Symbol::MagnifyingGlass:
        p.setPen(pen);
        p.drawEllipse(QPointF(s * 0.42, s * 0.42), s * 0.28, s * 0.28);
        p.drawLine(QPointF(s * 0.63, s * 0.63), QPointF(s * 0.9, s * 0.9));
        break;
    case Symbol::LightBulb: {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QPointF(s * 0.5, s * 0.4), s * 0.3, s * 0.3);
        p.drawRect(QRectF(s * 0.36, s * 0.55, s * 0.28, s * 0.2));
        p.drawRoundedRect(QRectF(s * 0.38, s * 0.79, s * 0.24, s * 0.12), s * 0.04, s * 0.04);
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
    case Symbol::ChevronUp:
    case Symbol::ChevronDown: {
        const bool up = symbol == Symbol::ChevronUp;
        const double tip = up ? s * 0.34 : s * 0.66;
        const double back = up ? s * 0.62 : s * 0.38;
        pen.setWidthF(std::max(1.5, s / 7));
        p.setPen(pen);
        p.drawPolyline(QPolygonF{QPointF(s * 0.2, back), QPointF(s * 0.5, tip), QPointF(s * 0.8, back)});
        break;
    }
    case Symbol::Sparkles: {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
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
    case Symbol::PersonFill:
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QPointF(s * 0.5, s * 0.3), s * 0.2, s * 0.2);
        p.drawChord(QRectF(s * 0.12, s * 0.56, s * 0.76, s * 0.76), 0, 180 * 16);
        break;
    case Symbol::WandAndStars:
        p.setPen(pen);
        p.drawLine(QPointF(s * 0.12, s * 0.88), QPointF(s * 0.62, s * 0.38));
        p.drawLine(QPointF(s * 0.78, s * 0.1), QPointF(s * 0.78, s * 0.34));
        p.drawLine(QPointF(s * 0.66, s * 0.22), QPointF(s * 0.9, s * 0.22));
        p.drawPoint(QPointF(s * 0.9, s * 0.56));
        break;
    case Symbol::Waveform:
        pen.setWidthF(std::max(1.5, s / 9));
        p.setPen(pen);
        for (int i = 0; i < 5; ++i) {
            const double x = s * (0.18 + 0.16 * i);
            const double h = s * (i % 2 ? 0.3 : (i == 2 ? 0.38 : 0.16));
            p.drawLine(QPointF(x, s * 0.5 - h), QPointF(x, s * 0.5 + h));
        }
        break;
    case Symbol::PaperPlane: {
        QPainterPath plane;
        plane.moveTo(s * 0.08, s * 0.46);
        plane.lineTo(s * 0.92, s * 0.1);
        plane.lineTo(s * 0.6, s * 0.9);
        plane.lineTo(s * 0.46, s * 0.56);
        plane.closeSubpath();
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawPath(plane);
        break;
    }
    case Symbol::StopCircle:
    case Symbol::PlayCircle:
    case Symbol::PauseCircle: {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QRectF(s * 0.04, s * 0.04, s * 0.92, s * 0.92));
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.setBrush(Qt::black);
        if (symbol == Symbol::StopCircle) {
            p.drawRect(QRectF(s * 0.34, s * 0.34, s * 0.32, s * 0.32));
        } else if (symbol == Symbol::PlayCircle) {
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
        p.drawPolyline(QPolygonF{QPointF(s * 0.5, s * 0.28), QPointF(s * 0.5, s * 0.5), QPointF(s * 0.66, s * 0.6)});
        if (symbol == Symbol::ClockArrow)
            p.drawLine(QPointF(s * 0.06, s * 0.36), QPointF(s * 0.14, s * 0.5));
        break;
    case Symbol::RectangleTopHalf:
    case Symbol::Rectangle:
        p.setPen(pen);
        p.drawRoundedRect(QRectF(s * 0.1, s * 0.2, s * 0.8, s * 0.6), s * 0.08, s * 0.08);
        if (symbol == Symbol::RectangleTopHalf) {
            p.setPen(Qt::NoPen);
            p.setBrush(color);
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
            p.drawArc(QRectF(s * 0.56, s * 0.18, s * 0.28, s * 0.28), -60 * 16, 240 * 16);
            p.drawArc(QRectF(s * 0.6, s * 0.58, s * 0.4, s * 0.6), 0, 90 * 16);
        } else {
            p.drawArc(QRectF(s * 0.52, s * 0.18, s * 0.3, s * 0.36), -50 * 16, 100 * 16);
            p.drawArc(QRectF(s * 0.5, s * 0.08, s * 0.46, s * 0.56), -50 * 16, 100 * 16);
        }
        break;
    case Symbol::Merge:
        p.setPen(pen);
        p.drawLine(QPointF(s * 0.5, s * 0.5), QPointF(s * 0.5, s * 0.92));
        p.drawLine(QPointF(s * 0.2, s * 0.2), QPointF(s * 0.5, s * 0.5));
        p.drawLine(QPointF(s * 0.8, s * 0.2), QPointF(s * 0.5, s * 0.5));
        p.drawPolyline(QPolygonF{QPointF(s * 0.1, s * 0.24), QPointF(s * 0.18, s * 0.12), QPointF(s * 0.32, s * 0.14)});
        p.drawPolyline(QPolygonF{QPointF(s * 0.9, s * 0.24), QPointF(s * 0.82, s * 0.12), QPointF(s * 0.68, s * 0.14)});
        break;
    case Symbol::ShareUp:
    case Symbol::TrayArrowDown: {
        p.setPen(pen);
        p.drawPolyline(QPolygonF{QPointF(s * 0.3, s * 0.42), QPointF(s * 0.14, s * 0.42), QPointF(s * 0.14, s * 0.9),
                                 QPointF(s * 0.86, s * 0.9), QPointF(s * 0.86, s * 0.42), QPointF(s * 0.7, s * 0.42)});
        const bool up = symbol == Symbol::ShareUp;
        p.drawLine(QPointF(s * 0.5, s * 0.08), QPointF(s * 0.5, s * 0.64));
        const double tip = up ? s * 0.08 : s * 0.64;
        const double back = up ? s * 0.24 : s * 0.48;
        p.drawPolyline(QPolygonF{QPointF(s * 0.34, back), QPointF(s * 0.5, tip), QPointF(s * 0.66, back)});
        break;
    }
    case Symbol::Trash:
        p.setPen(pen);
        p.drawLine(QPointF(s * 0.12, s * 0.24), QPointF(s * 0.88, s * 0.24));
        p.drawLine(QPointF(s * 0.38, s * 0.1), QPointF(s * 0.62, s * 0.1));
        p.drawPolyline(QPolygonF{QPointF(s * 0.22, s * 0.24), QPointF(s * 0.28, s * 0.9), QPointF(s * 0.72, s * 0.9),
                                 QPointF(s * 0.78, s * 0.24)});
        break;
    case Symbol::Link:
        p.setPen(pen);
        p.drawRoundedRect(QRectF(s * 0.08, s * 0.36, s * 0.46, s * 0.28), s * 0.14, s * 0.14);
        p.drawRoundedRect(QRectF(s * 0.46, s * 0.36, s * 0.46, s * 0.28), s * 0.14, s * 0.14);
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
        pen.setWidthF(std::max(1.5, s / 7));
        p.setPen(pen);
        p.drawPolyline(QPolygonF{QPointF(s * 0.16, s * 0.52), QPointF(s * 0.4, s * 0.76), QPointF(s * 0.86, s * 0.26)});
        break;
    case Symbol::ArrowClockwise:
        p.setPen(pen);
        p.drawArc(QRectF(s * 0.14, s * 0.14, s * 0.72, s * 0.72), 60 * 16, -300 * 16);
        p.drawPolyline(QPolygonF{QPointF(s * 0.62, s * 0.06), QPointF(s * 0.7, s * 0.2), QPointF(s * 0.56, s * 0.28)});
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
    case Symbol::DocumentText:
        p.setPen(pen);
        p.drawPolygon(QPolygonF{QPointF(s * 0.2, s * 0.08), QPointF(s * 0.62, s * 0.08), QPointF(s * 0.8, s * 0.26),
                                QPointF(s * 0.8, s * 0.92), QPointF(s * 0.2, s * 0.92)});
        for (const double y : {0.42, 0.58, 0.74})
            p.drawLine(QPointF(s * 0.34, s * y), QPointF(s * 0.66, s * y));
        break;
    case Symbol::ArrowDownToLine:
        p.setPen(pen);
        p.drawLine(QPointF(s * 0.5, s * 0.1), QPointF(s * 0.5, s * 0.7));
        p.drawPolyline(QPolygonF{QPointF(s * 0.28, s * 0.48), QPointF(s * 0.5, s * 0.7), QPointF(s * 0.72, s * 0.48)});
        p.drawLine(QPointF(s * 0.16, s * 0.88), QPointF(s * 0.84, s * 0.88));
        break;
    }
}

} // namespace

QPixmap drawn(Symbol symbol, int size, const QColor &color, qreal dpr)
{
    QPixmap result(QSize(size, size) * dpr);
    result.setDevicePixelRatio(dpr);
    result.fill(Qt::transparent);
    QPainter painter(&result);
    drawShape(painter, symbol, size, color);
    return result;
}

void useDesktopIcons()
{
    static const bool done = [] {
        // Platforms without a desktop theme (offscreen, a bare X session) search only Qt's own
        // resources: add the icon folders of the data folders, and Adwaita (which the install
        // script installs) where no theme is named.
        QStringList paths = QIcon::themeSearchPaths();
        const QStringList folders = QStandardPaths::locateAll(QStandardPaths::GenericDataLocation,
                                                              QStringLiteral("icons"), QStandardPaths::LocateDirectory);
        for (const QString &folder : folders) {
            if (!paths.contains(folder))
                paths.append(folder);
        }
        QIcon::setThemeSearchPaths(paths);
        if (QIcon::themeName().isEmpty() || QIcon::themeName() == u"hicolor")
            QIcon::setThemeName(QStringLiteral("Adwaita"));
        return true;
    }();
    Q_UNUSED(done);
}

QPixmap pixmap(Symbol symbol, int size, const QColor &color, qreal dpr)
{
    const QString name = themeName(symbol);
    if (name.isEmpty())
        return drawn(symbol, size, color, dpr);
    useDesktopIcons();
    const QIcon themed = QIcon::fromTheme(name);
    if (!themed.isNull()) {
        QPixmap source = themed.pixmap(QSize(size, size), dpr);
        if (!source.isNull())
            return tinted(source, color);
    }
    return drawn(symbol, size, color, dpr);
}

QIcon icon(Symbol symbol, int size, const QColor &color, qreal dpr)
{
    return QIcon(pixmap(symbol, size, color, dpr));
}

} // namespace tovra::SymbolIcons
