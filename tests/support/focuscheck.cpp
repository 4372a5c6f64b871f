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

// The widget as it is seen: its rectangle of its window and a margin of `margin` pixels around it
// (inside the window), with what its parents paint under it.
QImage picture(QWidget &widget, int margin)
{
    QApplication::processEvents();
    QWidget *window = widget.window();
    const QRect area =
        QRect(widget.mapTo(window, QPoint(0, 0)), widget.size()).adjusted(-margin, -margin, margin, margin)
        & window->rect();
    return window->grab(area).toImage().convertToFormat(QImage::Format_RGB32);
}

// Whether two pixels are of one colour, give or take the edge's smoothing.
bool alike(QRgb a, QRgb b)
{
    return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b)) <= 48;
}

struct Side
{
    int run = 0; // pixels in a row of the ring's colour
    double against = 0; // the ring's colour against the pixels on either side of the run
};

// From `from` inwards by `step` over `count` pixels: skips what did not change; the first pixel
// that changed gives the ring's colour, and the changed pixels of that colour in a row are the
// ring there. Of those, the ones whose colour stands at least 3:1 from what was there without the
// focus (the surface the ring is drawn on) make its width: a ring drawn over a grey outline shows
// no wider than the part of it that stands out.
Side side(const QImage &before, const QImage &after, QPoint from, QPoint step, int count)
{
    Side found;
    QPoint at = from;
    int i = 0;
    for (; i < count && before.pixel(at) == after.pixel(at); ++i)
        at += step;
    if (i == count)
        return found;
    const QRgb ring = after.pixel(at);
    const QColor ringColour = QColor::fromRgb(ring);
    double weakestStrong = 21;
    double strongest = 0;
    for (; i < count && before.pixel(at) != after.pixel(at) && alike(after.pixel(at), ring); ++i) {
        const double contrast = contrastRatio(ringColour, QColor::fromRgb(before.pixel(at)));
        strongest = std::max(strongest, contrast);
        if (contrast >= 3.0) {
            ++found.run;
            weakestStrong = std::min(weakestStrong, contrast);
        }
        at += step;
    }
    found.against = found.run > 0 ? weakestStrong : strongest;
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
    // No other widget keeps the focus: its ring, going, would show in the margin.
    if (QWidget *focused = QApplication::focusWidget())
        focused->clearFocus();
    widget.clearFocus();
    // As after a press of Tab: styles draw the keyboard's focus only then.
    window->setAttribute(Qt::WA_KeyboardFocusChange);
    // A margin around the widget, so that a ring at its edge is seen against what surrounds it.
    constexpr int margin = 3;
    const QImage before = picture(widget, margin);
    widget.setFocus(Qt::TabFocusReason);
    FocusMark mark;
    mark.focused = widget.hasFocus();
    const QImage after = picture(widget, margin);
    mark.picture = after;
    if (before.size() != after.size() || before.isNull())
        return mark;
    // The focus's area: the bounds of what changed.
    QRect area;
    for (int y = 0; y < before.height(); ++y) {
        for (int x = 0; x < before.width(); ++x) {
            if (before.pixel(x, y) != after.pixel(x, y)) {
                ++mark.changed;
                area |= QRect(x, y, 1, 1);
            }
        }
    }
    if (mark.changed == 0)
        return mark;
    // Its four sides, each read along three lines across it (at a quarter, a half and three
    // quarters of the area), from a pixel outside the area (where the picture has one) inwards
    // to the middle; a side is as good as its best line that no other widget covers, since
    // something laid over the control (a strip over the top of a list) may hide part of a side.
    const QPoint centre = area.center();
    const int left = std::max(area.left() - 1, 0);
    const int right = std::min(area.right() + 1, before.width() - 1);
    const int top = std::max(area.top() - 1, 0);
    const int bottom = std::min(area.bottom() + 1, before.height() - 1);
    const auto best = [](const Side &a, const Side &b) {
        return a.run != b.run ? (a.run > b.run ? a : b) : (a.against >= b.against ? a : b);
    };
    // Where the picture's pixels are in the widget.
    const QPoint origin =
        (QRect(widget.mapTo(window, QPoint(0, 0)), widget.size()).adjusted(-margin, -margin, margin, margin)
         & window->rect())
            .topLeft()
        - widget.mapTo(window, QPoint(0, 0));
    // Whether the widget's own pixel there is seen, no other widget laid over it.
    const auto uncovered = [&](QPoint inPicture) {
        const QPoint at = inPicture + origin;
        const QPoint clamped(std::clamp(at.x(), 0, widget.width() - 1), std::clamp(at.y(), 0, widget.height() - 1));
        const QWidget *top = window->childAt(widget.mapTo(window, clamped));
        return top == &widget || widget.isAncestorOf(top);
    };
    QList<Side> sides(4);
    QList<bool> seenSide(4, false);
    const auto take = [&](int i, QPoint edge, const Side &found) {
        if (!uncovered(edge))
            return;
        sides[i] = seenSide[i] ? best(sides[i], found) : found;
        seenSide[i] = true;
    };
    for (const double at : {0.25, 0.5, 0.75}) {
        const int y = area.top() + int(area.height() * at);
        const int x = area.left() + int(area.width() * at);
        take(0, {area.left(), y}, side(before, after, {left, y}, {1, 0}, centre.x() - left));
        take(1, {area.right(), y}, side(before, after, {right, y}, {-1, 0}, right - centre.x()));
        take(2, {x, area.top()}, side(before, after, {x, top}, {0, 1}, centre.y() - top));
        take(3, {x, area.bottom()}, side(before, after, {x, bottom}, {0, -1}, bottom - centre.y()));
    }
    // A side that its scroll area hides (a text area taller than the page's view), or that another
    // widget covers along all three lines, is not looked at.
    const QRect seen = widget.visibleRegion().boundingRect();
    const QList<bool> shown{seen.left() == 0 && seenSide[0], seen.right() == widget.width() - 1 && seenSide[1],
                            seen.top() == 0 && seenSide[2], seen.bottom() == widget.height() - 1 && seenSide[3]};
    bool first = true;
    for (qsizetype i = 0; i < sides.size(); ++i) {
        if (!shown.at(i))
            continue;
        mark.thinnest = first ? sides.at(i).run : std::min(mark.thinnest, sides.at(i).run);
        mark.weakest = first ? sides.at(i).against : std::min(mark.weakest, sides.at(i).against);
        first = false;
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
