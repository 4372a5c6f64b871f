/*
 * Renders a ShellSymbol in one colour at a given logical size and device pixel ratio. icon() wraps
 * pixmap(), which asks themeName() for a desktop icon name and tints what the icon theme returns.
 * An empty name, a missing theme icon or a null pixmap leads to drawn(), which paints the shape or
 * hands the two chevrons to SymbolIcons.
 */
#include "shell/shellicons.h"

#include "widgets/symbolicons.h"

#include <QPainter>
#include <QPainterPath>

namespace tovra::ShellIcons {

QString themeName(ShellSymbol symbol)
{
    switch (symbol) {
    case ShellSymbol::Record:
    case ShellSymbol::RecordFill:
    case ShellSymbol::Stop:
        return {}; // drawn: the theme's record icon is a plain dot
    case ShellSymbol::Gear:
        return QStringLiteral("emblem-system-symbolic");
    case ShellSymbol::Refresh:
        return QStringLiteral("view-refresh-symbolic");
    case ShellSymbol::Book:
        return QStringLiteral("accessories-dictionary-symbolic");
    case ShellSymbol::People:
        return QStringLiteral("system-users-symbolic");
    case ShellSymbol::Trash:
        return QStringLiteral("user-trash-symbolic");
    case ShellSymbol::ChevronDown:
    case ShellSymbol::ChevronRight:
        return {}; // the views' own chevrons
    }
    // Reached only by a value outside the enumerators. With no default label, a compiler that
    // warns about unhandled enumerators can point here when a symbol is added.
    return {};
}

QPixmap drawn(ShellSymbol symbol, int size, const QColor &color, qreal dpr)
{
    if (symbol == ShellSymbol::ChevronDown)
        return SymbolIcons::pixmap(Symbol::ChevronDown, size, color, dpr);
    if (symbol == ShellSymbol::ChevronRight)
        return SymbolIcons::pixmap(Symbol::ChevronRight, size, color, dpr);
    // Sized in device pixels, 24 by 24 for size 16 at ratio 1.5; the ratio set next lets the
    // painting below use logical pixels.
    QPixmap pixmap(QSize(size, size) * dpr);
    pixmap.setDevicePixelRatio(dpr);
    // A new pixmap's content is undefined, so it is cleared before shapes are painted on it.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size;
    const QRectF outer(s * 0.08, s * 0.08, s * 0.84, s * 0.84);
    QPen pen(color, std::max(1.0, s * 0.09));
    switch (symbol) {
    case ShellSymbol::Record:
        p.setPen(pen);
        p.drawEllipse(outer);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(outer.center(), s * 0.2, s * 0.2);
        break;
    case ShellSymbol::RecordFill: {
        QPainterPath path;
        path.addEllipse(outer);
        path.addEllipse(outer.center(), s * 0.22, s * 0.22);
        // The path's default odd-even rule leaves the inner circle unfilled. At size 16 the hole
        // has radius 3.52 and the dot drawn next 2.24, so a clear ring of 1.28 stays between dot
        // and disc.
        p.fillPath(path, color);
        p.setBrush(color);
        p.setPen(Qt::NoPen);
        p.drawEllipse(outer.center(), s * 0.14, s * 0.14);
        break;
    }
    case ShellSymbol::Stop: {
        QPainterPath path;
        path.addEllipse(outer);
        const double half = s * 0.16;
        path.addRect(QRectF(outer.center().x() - half, outer.center().y() - half, 2 * half, 2 * half));
        p.fillPath(path, color);
        break;
    }
    case ShellSymbol::Gear:
        p.setPen(pen);
        p.drawEllipse(outer.center(), s * 0.3, s * 0.3);
        p.drawEllipse(outer.center(), s * 0.1, s * 0.1);
        break;
    case ShellSymbol::Refresh:
        p.setPen(pen);
        // Angles are sixteenths of a degree, counter-clockwise from three o'clock, so the arc
        // leaves its gap between 0 and 60 degrees, at the upper right.
        p.drawArc(outer.adjusted(s * 0.1, s * 0.1, -s * 0.1, -s * 0.1), 60 * 16, 300 * 16);
        break;
    case ShellSymbol::Book:
        p.setPen(pen);
        p.drawRoundedRect(QRectF(s * 0.2, s * 0.1, s * 0.6, s * 0.8), s * 0.08, s * 0.08);
        break;
    case ShellSymbol::People:
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QPointF(s * 0.35, s * 0.32), s * 0.14, s * 0.14);
        p.drawEllipse(QPointF(s * 0.68, s * 0.32), s * 0.14, s * 0.14);
        p.drawChord(QRectF(s * 0.1, s * 0.5, s * 0.5, s * 0.5), 0, 180 * 16);
        p.drawChord(QRectF(s * 0.43, s * 0.5, s * 0.5, s * 0.5), 0, 180 * 16);
        break;
    case ShellSymbol::Trash:
        p.setPen(pen);
        p.drawRect(QRectF(s * 0.25, s * 0.3, s * 0.5, s * 0.6));
        p.drawLine(QPointF(s * 0.15, s * 0.2), QPointF(s * 0.85, s * 0.2));
        break;
    case ShellSymbol::ChevronDown:
    case ShellSymbol::ChevronRight:
        break;
    }
    return pixmap;
}

QPixmap pixmap(ShellSymbol symbol, int size, const QColor &color, qreal dpr)
{
    const QString name = themeName(symbol);
    if (name.isEmpty())
        return drawn(symbol, size, color, dpr);
    SymbolIcons::useDesktopIcons();
    const QIcon themed = QIcon::fromTheme(name);
    if (!themed.isNull()) {
        QPixmap source = themed.pixmap(QSize(size, size), dpr);
        if (!source.isNull()) {
            QPainter painter(&source);
            // SourceIn keeps the alpha of the theme's icon and replaces its colours, so the shape
            // survives in the requested colour.
            painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
            painter.fillRect(QRect(QPoint(0, 0), source.size()), color);
            return source;
        }
    }
    return drawn(symbol, size, color, dpr);
}

QIcon icon(ShellSymbol symbol, int size, const QColor &color, qreal dpr)
{
    return QIcon(pixmap(symbol, size, color, dpr));
}

} // namespace tovra::ShellIcons
