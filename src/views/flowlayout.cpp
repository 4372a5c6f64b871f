/*
 * Arranges items in rows that wrap. arrange() does all of the row work in two modes:
 * heightForWidth() runs it to measure and setGeometry() runs it to place, so both come to the same
 * rows. An item's row is chosen by its placed width, and only then is the room left in that row
 * given to the growing items. Items that report themselves empty, such as hidden widgets, take
 * neither room nor spacing.
 */
#include "views/flowlayout.h"

#include <QWidget>

#include <algorithm>

namespace tovra {

namespace {

bool grows(const QLayoutItem *item)
{
    // Ignored is tested by name below because that policy does not contain the expand flag. An
    // item without a widget, such as a nested layout, is judged by its expanding directions
    // instead.
    const QSizePolicy::Policy policy = item->widget()
        ? item->widget()->sizePolicy().horizontalPolicy()
        : (item->expandingDirections() & Qt::Horizontal ? QSizePolicy::Expanding : QSizePolicy::Preferred);
    return policy == QSizePolicy::Ignored || (policy & QSizePolicy::ExpandFlag);
}

// The width an item is placed at before the room left in its row is shared out.
int placedWidth(const QLayoutItem *item)
{
    const int least = item->minimumSize().width();
    return grows(item) ? least : std::clamp(item->sizeHint().width(), least, item->maximumSize().width());
}

int heightAt(const QLayoutItem *item, int width)
{
    // The height may depend on the width finally given, so this is asked after the room of the row
    // has been shared out.
    if (item->hasHeightForWidth())
        return item->heightForWidth(width);
    return std::clamp(item->sizeHint().height(), item->minimumSize().height(), item->maximumSize().height());
}

} // namespace

FlowLayout::FlowLayout(QWidget *parent, int horizontalSpacing, int verticalSpacing)
    : QLayout(parent)
    , m_horizontal(horizontalSpacing)
    , m_vertical(verticalSpacing)
{}

FlowLayout::~FlowLayout()
{
    // The layout owns its items and deletes them here; deleting a widget's item does not delete
    // the widget.
    while (QLayoutItem *item = takeAt(0))
        delete item;
}

void FlowLayout::addItem(QLayoutItem *item)
{
    m_items.append(item);
    invalidate();
}

int FlowLayout::count() const
{
    return int(m_items.size());
}

QLayoutItem *FlowLayout::itemAt(int index) const
{
    return index >= 0 && index < m_items.size() ? m_items.at(index) : nullptr;
}

QLayoutItem *FlowLayout::takeAt(int index)
{
    // Null past the end is how callers that take or walk items until none is left know where to
    // stop.
    if (index < 0 || index >= m_items.size())
        return nullptr;
    QLayoutItem *item = m_items.takeAt(index);
    invalidate();
    return item;
}

Qt::Orientations FlowLayout::expandingDirections() const
{
    for (const QLayoutItem *item : m_items)
        if (!item->isEmpty() && grows(item))
            return Qt::Horizontal;
    return {};
}

int FlowLayout::heightForWidth(int width) const
{
    return arrange(QRect(0, 0, width, 0), false);
}

QSize FlowLayout::minimumSize() const
{
    // As narrow as the widest item; as high as the rows are at that width.
    int width = 0;
    for (const QLayoutItem *item : m_items)
        if (!item->isEmpty())
            width = std::max(width, placedWidth(item));
    const QMargins margins = contentsMargins();
    width += margins.left() + margins.right();
    // The height belongs to this narrowest width, where the items wrap into the most rows.
    return {width, heightForWidth(width)};
}

QSize FlowLayout::sizeHint() const
{
    // Everything in one row.
    int width = 0;
    int height = 0;
    int shown = 0;
    for (const QLayoutItem *item : m_items) {
        if (item->isEmpty())
            continue;
        const QSize hint = item->sizeHint();
        width += std::max(hint.width(), item->minimumSize().width());
        height = std::max(height, hint.height());
        ++shown;
    }
    const QMargins margins = contentsMargins();
    // Spacing stands between items only: three shown items of 60, 80 and 40 px with a spacing of 8
    // need 180 + 16 = 196 px plus the margins.
    width += std::max(shown - 1, 0) * m_horizontal + margins.left() + margins.right();
    return {width, height + margins.top() + margins.bottom()};
}

void FlowLayout::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

// Both modes must go through the same steps; a difference between them would make the measured
// height disagree with the placed rows.
int FlowLayout::arrange(const QRect &rect, bool apply) const
{
    const QRect area = rect.marginsRemoved(contentsMargins());
    const QMargins margins = contentsMargins();
    // At least 1, so that a rectangle narrower than its margins does not give negative widths.
    const int room = std::max(area.width(), 1);
    QList<QLayoutItem *> shown;
    for (QLayoutItem *item : m_items)
        if (!item->isEmpty())
            shown.append(item);

    int y = area.top();
    int used = 0;
    for (qsizetype first = 0; first < shown.size();) {
        // The items of this row: as many as fit at their placed widths (at least one).
        qsizetype end = first;
        int width = 0;
        while (end < shown.size()) {
            const int next = placedWidth(shown.at(end)) + (end > first ? m_horizontal : 0);
            // The test on end lets the first item in whatever its width, so each pass takes at
            // least one item and the outer loop ends. With 200 px of room, a spacing of 8 and
            // items of 90, 90 and 50, the row reaches 188, and the third item, which would make
            // 246, starts the next row.
            if (end > first && width + next > room)
                break;
            width += next;
            ++end;
        }
        // The room left goes to the growing items of the row.
        QList<int> widths;
        int growing = 0;
        for (qsizetype i = first; i < end; ++i) {
            // An item alone in its row may be wider than the room; it is cut to the room here.
            widths.append(std::min(placedWidth(shown.at(i)), room));
            growing += grows(shown.at(i)) ? 1 : 0;
        }
        int left = std::max(room - width, 0);
        if (growing > 0) {
            for (qsizetype i = first; i < end; ++i) {
                if (!grows(shown.at(i)))
                    continue;
                // Dividing by the growing items still to come loses no pixel to rounding: 10 px
                // over three items gives 3, 3 and 4. What an item cannot take because of its
                // maximum width stays in left for the ones after it.
                const int share = left / growing--;
                const int wanted = std::min(widths[i - first] + share, shown.at(i)->maximumSize().width());
                left -= wanted - widths[i - first];
                widths[i - first] = wanted;
            }
        }
        int height = 0;
        for (qsizetype i = first; i < end; ++i)
            height = std::max(height, heightAt(shown.at(i), widths[i - first]));
        if (apply) {
            int x = area.left();
            for (qsizetype i = first; i < end; ++i) {
                const int h = std::min(heightAt(shown.at(i), widths[i - first]), height);
                shown.at(i)->setGeometry(QRect(x, y + (height - h) / 2, widths[i - first], h));
                x += widths[i - first] + m_horizontal;
            }
        }
        y += height + m_vertical;
        // The spacing after the last row is not counted: rows of 24 and 30 px with a spacing of 6
        // move y to 66, and used is 60.
        used = y - m_vertical - area.top();
        first = end;
    }
    return used + margins.top() + margins.bottom();
}

} // namespace tovra
