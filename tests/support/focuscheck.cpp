#include "focuscheck.h"

#include "layoutcheck.h"

#include <QApplication>
#include <QFrame>
#include <QGroupBox>
#include <QImage>
#include <QPixmap>
#include <QScrollArea>
#include <QStackedWidget>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace tovra::test {

namespace {

double channel(int value)
{
    const double c = value / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(const QColor &color)
{
    return 0.2126 * channel(color.red()) + 0.7152 * channel(color.green()) + 0.0722 * channel(color.blue());
}

// The widget as it is seen: its rectangle of its window, with what its parents paint under it.
QImage picture(QWidget &widget)
{
    QApplication::processEvents();
    QWidget *window = widget.window();
    const QRect area(widget.mapTo(window, QPoint(0, 0)), widget.size());
    return window->grab(area).toImage().convertToFormat(QImage::Format_RGB32);
}

struct Side
{
    int run = 0; // pixels in a row that stand out from the unfocused picture
    double against = 0; // the ring's colour against the pixel inside the run
};

// From `from` inwards by `step` over `count` pixels: skips what did not change, then counts the
// changed pixels that stand out 3:1 from what was there before.
Side side(const QImage &before, const QImage &after, QPoint from, QPoint step, int count)
{
    Side found;
    QPoint at = from;
    int i = 0;
    for (; i < count && before.pixel(at) == after.pixel(at); ++i)
        at += step;
    if (i == count)
        return found;
    const QColor ring = QColor::fromRgb(after.pixel(at));
    for (; i < count && contrastRatio(QColor::fromRgb(after.pixel(at)), QColor::fromRgb(before.pixel(at))) >= 3.0;
         ++i) {
        ++found.run;
        at += step;
    }
    if (found.run > 0 && i < count)
        found.against = contrastRatio(ring, QColor::fromRgb(after.pixel(at)));
    return found;
}

bool isContainer(const QWidget &widget)
{
    const QMetaObject *meta = widget.metaObject();
    if (meta == &QWidget::staticMetaObject || meta == &QFrame::staticMetaObject)
        return true;
    if (const auto *box = qobject_cast<const QGroupBox *>(&widget))
        return !box->isCheckable();
    return qobject_cast<const QStackedWidget *>(&widget) || qobject_cast<const QScrollArea *>(&widget);
}

} // namespace

double contrastRatio(const QColor &a, const QColor &b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QString FocusMark::describe() const
{
    if (!focused)
        return QStringLiteral("the widget took no focus");
    return QStringLiteral("%1 pixels changed, the thinnest side %2 px, the least contrast %3:1")
        .arg(changed)
        .arg(thinnest)
        .arg(weakest, 0, 'f', 2);
}

FocusMark focusMark(QWidget &widget)
{
    QWidget *window = widget.window();
    if (!window->isVisible())
        window->show();
    QApplication::setActiveWindow(window);
    QApplication::processEvents(); // the layouts done, so that the widget is where it is seen
    // Scrolled into view, as Tab would.
    for (QWidget *outer = widget.parentWidget(); outer; outer = outer->parentWidget()) {
        if (auto *scroll = qobject_cast<QScrollArea *>(outer))
            scroll->ensureWidgetVisible(&widget);
    }
    widget.clearFocus();
    // As after a press of Tab: styles draw the keyboard's focus only then.
    window->setAttribute(Qt::WA_KeyboardFocusChange);
    const QImage before = picture(widget);
    widget.setFocus(Qt::TabFocusReason);
    FocusMark mark;
    mark.focused = widget.hasFocus();
    const QImage after = picture(widget);
    if (before.size() != after.size() || before.isNull())
        return mark;
    for (int y = 0; y < before.height(); ++y) {
        for (int x = 0; x < before.width(); ++x)
            mark.changed += before.pixel(x, y) != after.pixel(x, y) ? 1 : 0;
    }
    const int w = before.width();
    const int h = before.height();
    const QList<Side> sides{
        side(before, after, {0, h / 2}, {1, 0}, w / 2), side(before, after, {w - 1, h / 2}, {-1, 0}, w / 2),
        side(before, after, {w / 2, 0}, {0, 1}, h / 2), side(before, after, {w / 2, h - 1}, {0, -1}, h / 2)};
    mark.thinnest = sides.first().run;
    mark.weakest = sides.first().against;
    for (const Side &s : sides) {
        mark.thinnest = std::min(mark.thinnest, s.run);
        mark.weakest = std::min(mark.weakest, s.against);
    }
    return mark;
}

QStringList containersTakingFocus(const QWidget &root)
{
    QList<const QWidget *> widgets{&root};
    for (const QWidget *child : root.findChildren<QWidget *>())
        widgets.append(child);
    QStringList found;
    for (const QWidget *widget : widgets) {
        if ((widget->focusPolicy() & Qt::TabFocus) && !widget->focusProxy() && isContainer(*widget))
            found << nameOf(*widget);
    }
    return found;
}

} // namespace tovra::test
