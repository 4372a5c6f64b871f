/*
 * Supplies small one-colour symbols as pixmaps or icons, from the desktop's icon theme or drawn by
 * hand. pixmap asks the theme first and recolours what it finds; a symbol without a theme name, or
 * one the theme lacks, goes to drawn, which paints it from vector shapes. Callers that want the
 * same look under every theme can call drawn directly. Sizes are in logical pixels throughout, and
 * the device pixel ratio only sets how many real pixels lie behind them.
 */
#include "views/symbolicons.h"

#include <QPainter>
#include <QPainterPath>

namespace tovra::SymbolIcons {

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// symbol added without a name; the return after it covers values outside the enumeration.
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
    }
    return {};
}

// An empty name is a valid answer: it makes pixmap skip the theme and draw the symbol.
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
    }
    return {};
}

namespace {

QPixmap tinted(const QPixmap &source, const QColor &color)
{
    QPixmap result = source;
    QPainter painter(&result);
    // SourceIn keeps the alpha already there and replaces the colour, so soft edges stay soft and
    // the icon's own colours are lost.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(result.rect(), color);
    return result;
}

// Coordinates are fractions of the side s, so one set of numbers serves every size. The Clear
// strokes below cut through to transparency and need a target with an alpha channel, as drawn
// prepares it.
void drawShape(QPainter &p, Symbol symbol, double s, const QColor &color)
{
    p.setRenderHint(QPainter::Antialiasing);
    // The minimum keeps thin strokes visible: at s = 9 a ninth would be 1 px, and 1.2 is used.
    QPen pen(color, std::max(1.2, s / 9), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    switch (symbol) {
    case Symbol::WarningTriangle: {
        QPainterPath triangle;
        triangle.moveTo(s * 0.5, s * 0.08);
        triangle.lineTo(s * 0.96, s * 0.9);
        triangle.lineTo(s * 0.04, s * 0.9);
        triangle.closeSubpath();
        // The outline in the fill's colour rounds the triangle's corners.
        p.setPen(QPen(color, s / 10, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(color);
        p.drawPath(triangle);
        // Cuts the exclamation mark out, so the background shows through it; black has no effect
        // in this mode.
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.setPen(QPen(Qt::black, s / 9, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(s * 0.5, s * 0.36), QPointF(s * 0.5, s * 0.6));
        // The round cap turns the point into a dot as wide as the pen, s / 9.
        p.drawPoint(QPointF(s * 0.5, s * 0.76));
        break;
    }
    case Symbol::ChevronLeft:
    case Symbol::ChevronRight: {
        const bool left = symbol == Symbol::ChevronLeft;
        // The right chevron mirrors the left one about the middle: 0.34 and 0.66, 0.62 and 0.38.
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
        // The ring's edge on the diagonal is at 0.42 + 0.28 × 0.707 ≈ 0.62, so the handle starting
        // at 0.63 joins it.
        p.drawLine(QPointF(s * 0.63, s * 0.63), QPointF(s * 0.9, s * 0.9));
        break;
    case Symbol::LightBulb: {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QPointF(s * 0.5, s * 0.4), s * 0.3, s * 0.3);
        p.drawRect(QRectF(s * 0.36, s * 0.55, s * 0.28, s * 0.2));
        // The neck ends at 0.75 and the base starts at 0.79, which leaves a thin gap between them.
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
    }
}

} // namespace

QPixmap drawn(Symbol symbol, int size, const QColor &color, qreal dpr)
{
    // Real pixels: size 14 at ratio 1.5 gives 21 × 21. With the ratio set before the painter
    // opens, drawShape still works in a square of 14.
    QPixmap result(QSize(size, size) * dpr);
    result.setDevicePixelRatio(dpr);
    // A new pixmap's content is undefined, and the transparent fill also gives it the alpha
    // channel.
    result.fill(Qt::transparent);
    QPainter painter(&result);
    drawShape(painter, symbol, size, color);
    return result;
}

QPixmap pixmap(Symbol symbol, int size, const QColor &color, qreal dpr)
{
    const QString name = themeName(symbol);
    if (name.isEmpty())
        return drawn(symbol, size, color, dpr);
    // Without a desktop theme (a bare session, the tests), the icons of Adwaita.
    if (QIcon::themeName().isEmpty() || QIcon::themeName() == u"hicolor")
        QIcon::setThemeName(QStringLiteral("Adwaita"));
    // Setting the theme above applies to the whole application, and later calls then find a name
    // and leave it alone.
    const QIcon themed = QIcon::fromTheme(name);
    if (!themed.isNull()) {
        QPixmap source = themed.pixmap(QSize(size, size), dpr);
        if (!source.isNull())
            return tinted(source, color);
    }
    return drawn(symbol, size, color, dpr);
}

// Holds a single pixmap made for this size and ratio, so other sizes are scaled from it.
QIcon icon(Symbol symbol, int size, const QColor &color, qreal dpr)
{
    return QIcon(pixmap(symbol, size, color, dpr));
}

} // namespace tovra::SymbolIcons
