/*
 * Makes the small icons of the settings window in a single colour, at normal and double pixel
 * density. icon() looks up the name from themeName() in the desktop's icon theme and recolours
 * what it finds with tinted(); where the theme has no such icon, drawn() paints a simple shape
 * instead. The colour is fixed in the pixmaps, so after a palette change the caller has to ask for
 * a new icon.
 */
#include "settings_ui/settingsicons.h"

#include "widgets/symbolicons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace tovra::SettingsIcons {

namespace {

constexpr int iconSize = 16;

QPixmap drawn(Symbol symbol, const QColor &color, qreal dpr)
{
    // At a ratio of 2 this is 32 × 32 device pixels; with the ratio set on the pixmap, the shapes
    // below still use 16 × 16 coordinates.
    QPixmap pixmap(QSize(iconSize, iconSize) * dpr);
    pixmap.setDevicePixelRatio(dpr);
    // A new pixmap starts with undefined content, so it is cleared before painting.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color, 1.5));
    p.setBrush(Qt::NoBrush);
    const QRectF box(2, 2, 12, 12);
    switch (symbol) {
    case Symbol::CheckmarkSeal:
        p.drawEllipse(box);
        p.drawPolyline(QPolygonF{{5, 8}, {7, 10.5}, {11, 5.5}});
        break;
    case Symbol::XmarkSeal:
        p.drawEllipse(box);
        p.drawLine(QPointF(5.5, 5.5), QPointF(10.5, 10.5));
        p.drawLine(QPointF(10.5, 5.5), QPointF(5.5, 10.5));
        break;
    case Symbol::ListBullet:
        for (int row = 0; row < 3; ++row) {
            p.drawPoint(QPointF(3, 4 + row * 4));
            p.drawLine(QPointF(6, 4 + row * 4), QPointF(14, 4 + row * 4));
        }
        break;
    // Symbols without a shape of their own share a plain rounded square.
    default:
        p.drawRoundedRect(box, 3, 3);
        break;
    }
    return pixmap;
}

QPixmap tinted(const QIcon &themed, const QColor &color, qreal dpr)
{
    QPixmap pixmap = themed.pixmap(QSize(iconSize, iconSize), dpr);
    QPainter p(&pixmap);
    // SourceIn keeps the opacity of the icon's pixels and replaces their colour: a grey pixel at
    // 40% opacity becomes the tint at 40%.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(pixmap.rect(), color);
    return pixmap;
}

} // namespace

QString themeName(Symbol symbol)
{
    switch (symbol) {
    case Symbol::Gear:
        return QStringLiteral("preferences-system-symbolic");
    case Symbol::Waveform:
        return QStringLiteral("audio-input-microphone-symbolic");
    case Symbol::LightBulb:
        return QStringLiteral("dialog-information-symbolic");
    case Symbol::WandAndStars:
        return QStringLiteral("tools-check-spelling-symbolic");
    case Symbol::Brain:
        return QStringLiteral("applications-science-symbolic");
    case Symbol::Calendar:
        return QStringLiteral("x-office-calendar-symbolic");
    case Symbol::ListBullet:
        return QStringLiteral("view-list-symbolic");
    case Symbol::ArrowClockwise:
        return QStringLiteral("view-refresh-symbolic");
    case Symbol::CheckmarkSeal:
        return QStringLiteral("emblem-ok-symbolic");
    case Symbol::XmarkSeal:
        return QStringLiteral("action-unavailable-symbolic");
    }
    return {};
}

QIcon icon(Symbol symbol, const QPalette &palette, const QColor &tint)
{
    SymbolIcons::useDesktopIcons();
    // An invalid colour, the default argument, means the palette's text colour.
    const QColor color = tint.isValid() ? tint : palette.color(QPalette::WindowText);
    const QIcon themed = QIcon::fromTheme(themeName(symbol));
    QIcon result;
    for (const qreal dpr : {1.0, 2.0})
        result.addPixmap(themed.isNull() ? drawn(symbol, color, dpr) : tinted(themed, color, dpr));
    return result;
}

} // namespace tovra::SettingsIcons
