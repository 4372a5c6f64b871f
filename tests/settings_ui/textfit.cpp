/*
 * Finds texts that a laid-out widget tree shows cut off. cutTexts() walks the root and its
 * descendants, drops those hidden within the root or drawn elided, and sends tab bars to
 * tabsCut(). Other widgets that draw a text go through tooSmall() and, if that finds nothing,
 * through outside(). Sizes are read as they stand, so the layout must have been applied before the
 * call. shownTexts() shares the text lookup but ignores visibility and size.
 */
#include "textfit.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTabBar>
#include <QToolButton>
#include <QWidget>

#include <algorithm>

namespace tovra::test {

namespace {

// The text a widget draws, empty when it draws none this walk looks at.
QString shownText(const QWidget &widget)
{
    if (const auto *label = qobject_cast<const QLabel *>(&widget))
        return label->pixmap().isNull() ? label->text() : QString();
    // Must precede the QAbstractButton cast, which a QToolButton also passes; only this branch
    // knows that an icon-only button draws no text.
    if (const auto *tool = qobject_cast<const QToolButton *>(&widget))
        return tool->toolButtonStyle() == Qt::ToolButtonIconOnly && !tool->icon().isNull() ? QString() : tool->text();
    if (const auto *button = qobject_cast<const QAbstractButton *>(&widget))
        return button->text();
    if (const auto *group = qobject_cast<const QGroupBox *>(&widget))
        return group->title();
    if (const auto *combo = qobject_cast<const QComboBox *>(&widget))
        return combo->currentText();
    return {};
}

QString describe(const QWidget &widget, const QString &text)
{
    QString name = QString::fromLatin1(widget.metaObject()->className());
    if (!widget.objectName().isEmpty())
        name += QStringLiteral(" \"%1\"").arg(widget.objectName());
    QString shown = text.simplified();
    // Keeps a report line short: 48 characters stay whole, while 49 become the first 47 and an
    // ellipsis, 48 again.
    if (shown.size() > 48)
        shown = shown.left(47) + u'…';
    return QStringLiteral("%1 «%2»").arg(name, shown);
}

QString sizeText(QSize size)
{
    return QStringLiteral("%1×%2").arg(size.width()).arg(size.height());
}

// Why the widget is smaller than its text needs; empty when it is not.
QString tooSmall(const QWidget &widget)
{
    // A wrapped label can trade width for height, so the two are checked apart: first the width
    // its longest unbreakable run needs, then the height its lines take at the width it really
    // has.
    if (const auto *label = qobject_cast<const QLabel *>(&widget); label && label->wordWrap()) {
        const int least = label->minimumSizeHint().width();
        if (label->width() < least)
            return QStringLiteral("%1 wide, its longest run needs %2").arg(label->width()).arg(least);
        const int lines = label->heightForWidth(label->width());
        if (label->height() < lines)
            return QStringLiteral("%1 high, its lines need %2 at width %3")
                .arg(label->height())
                .arg(lines)
                .arg(label->width());
        return {};
    }
    if (const auto *combo = qobject_cast<const QComboBox *>(&widget)) {
        QStyleOptionComboBox option;
        // The option is filled by hand because QComboBox::initStyleOption() is protected. The
        // style needs the rectangle, the editable flag and the state to say where the edit field
        // lies beside the arrow.
        option.initFrom(combo);
        option.editable = combo->isEditable();
        option.currentText = combo->currentText();
        option.currentIcon = combo->itemIcon(combo->currentIndex());
        option.iconSize = combo->iconSize();
        const QRect field =
            combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
        // An icon takes its width plus a gap of 4 from the field: with a 16 pixel icon, a text 80
        // wide needs 100.
        const int icon = option.currentIcon.isNull() ? 0 : option.iconSize.width() + 4;
        const int need = combo->fontMetrics().horizontalAdvance(option.currentText) + icon;
        if (field.width() < need)
            return QStringLiteral("its field is %1 wide, the entry needs %2").arg(field.width()).arg(need);
        return {};
    }
    const QSize least = widget.minimumSizeHint();
    if (widget.width() < least.width() || widget.height() < least.height())
        return QStringLiteral("%1, its text needs %2").arg(sizeText(widget.size()), sizeText(least));
    return {};
}

// Why the widget reaches out of a widget that holds it; empty when it does not.
QString outside(const QWidget &widget, const QWidget &root)
{
    // Climbs from the parent to the root, since a widget may fit its direct parent and still be
    // clipped by a holder further up.
    for (const QWidget *holder = widget.parentWidget(); holder; holder = holder->parentWidget()) {
        const QRect inHolder(widget.mapTo(holder, QPoint(0, 0)), widget.size());
        const auto *area =
            holder->parentWidget() ? qobject_cast<const QAbstractScrollArea *>(holder->parentWidget()) : nullptr;
        // The viewport is the area's direct child, so a holder is recognised as one by asking its
        // parent.
        const bool viewport = area && area->viewport() == holder;
        const bool scrollsSideways = viewport && area->horizontalScrollBarPolicy() != Qt::ScrollBarAlwaysOff;
        const bool scrollsUpAndDown = viewport && area->verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOff;
        const QRect bounds = holder->rect();
        // QRect::right() is left plus width minus 1, so both sides of the comparison are last
        // pixels: a child at 10 that is 90 wide ends at 99 and just fits a holder 100 wide.
        if (!scrollsSideways && (inHolder.left() < bounds.left() || inHolder.right() > bounds.right()))
            return QStringLiteral("spans %1..%2 of %3 \"%4\", %5 wide")
                .arg(inHolder.left())
                .arg(inHolder.right())
                .arg(QString::fromLatin1(holder->metaObject()->className()), holder->objectName())
                .arg(bounds.width());
        if (!scrollsUpAndDown && !viewport && (inHolder.top() < bounds.top() || inHolder.bottom() > bounds.bottom()))
            return QStringLiteral("spans %1..%2 down %3 \"%4\", %5 high")
                .arg(inHolder.top())
                .arg(inHolder.bottom())
                .arg(QString::fromLatin1(holder->metaObject()->className()), holder->objectName())
                .arg(bounds.height());
        if (viewport)
            break; // what lies beyond the viewport is scrolled into view, not cut
        if (holder == &root)
            break;
    }
    return {};
}

QStringList tabsCut(const QTabBar &bar)
{
    QStringList cut;
    const QList<QToolButton *> arrows = bar.findChildren<QToolButton *>();
    // QTabBar keeps its scroll arrows as QToolButton children and shows them when the tabs do not
    // fit. One line then stands for the whole row, under the first tab's title.
    if (std::any_of(arrows.begin(), arrows.end(),
                    [&bar](const QToolButton *arrow) { return arrow->isVisibleTo(&bar); }))
        cut << describe(bar, bar.tabText(0)) + QStringLiteral(": the tab row scrolls");
    for (int i = 0; i < bar.count(); ++i) {
        const QRect tab = bar.tabRect(i);
        const QString title = bar.tabText(i);
        const int icon = bar.tabIcon(i).isNull() ? 0 : bar.iconSize().width();
        const int need = bar.fontMetrics().horizontalAdvance(title) + icon;
        // The last pixel of a row 200 wide is 199, so a tab whose right edge is 200 is already
        // outside. A tab outside the row is not measured as well, which gives one line per tab.
        if (tab.left() < 0 || tab.right() >= bar.width())
            cut << describe(bar, title) + QStringLiteral(": the tab lies outside the row");
        else if (tab.width() < need)
            cut << describe(bar, title)
                    + QStringLiteral(": the tab is %1 wide, its title needs %2").arg(tab.width()).arg(need);
    }
    return cut;
}

} // namespace

QStringList cutTexts(const QWidget &root)
{
    QStringList cut;
    QList<const QWidget *> widgets{&root};
    for (const QWidget *child : root.findChildren<QWidget *>())
        widgets << child;
    for (const QWidget *widget : std::as_const(widgets)) {
        // isVisibleTo() also works while the root is not on screen; it drops widgets hidden within
        // it, such as the pages behind the current tab. The root is examined even when hidden
        // itself.
        if (widget != &root && !widget->isVisibleTo(&root))
            continue;
        if (widget->sizePolicy().horizontalPolicy() == QSizePolicy::Ignored)
            continue; // drawn elided by design
        if (const auto *bar = qobject_cast<const QTabBar *>(widget)) {
            cut << tabsCut(*bar);
            continue;
        }
        const QString text = shownText(*widget);
        if (text.trimmed().isEmpty())
            continue;
        // The first reason found wins, so a widget that is both too small and out of bounds gives
        // one line.
        if (const QString why = tooSmall(*widget); !why.isEmpty())
            cut << describe(*widget, text) + QStringLiteral(": ") + why;
        else if (const QString where = outside(*widget, root); !where.isEmpty())
            cut << describe(*widget, text) + QStringLiteral(": ") + where;
    }
    return cut;
}

} // namespace tovra::test

namespace tovra::test {

QStringList shownTexts(const QWidget &root)
{
    QStringList texts;
    QList<const QWidget *> widgets{&root};
    for (const QWidget *child : root.findChildren<QWidget *>())
        widgets << child;
    for (const QWidget *widget : std::as_const(widgets)) {
        // Combo boxes are taken before shownText(), which would give the current entry alone.
        if (const auto *combo = qobject_cast<const QComboBox *>(widget)) {
            for (int i = 0; i < combo->count(); ++i)
                texts << combo->itemText(i);
        } else if (const auto *bar = qobject_cast<const QTabBar *>(widget)) {
            for (int i = 0; i < bar->count(); ++i)
                texts << bar->tabText(i);
        } else if (const QString text = shownText(*widget); !text.isEmpty()) {
            texts << text;
        }
        if (!widget->toolTip().isEmpty())
            texts << widget->toolTip();
    }
    return texts;
}

} // namespace tovra::test
