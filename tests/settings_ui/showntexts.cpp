/*
 * Flattens the texts of a widget tree into one list. shownTexts() puts the root first, then what
 * findChildren() returns, and takes combo boxes and tab bars entry by entry, while drawnText()
 * gives the text of the other kinds it knows. Tool tips follow their widget's own text. Visibility
 * plays no part, so texts on hidden pages are included.
 */
#include "showntexts.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QTabBar>
#include <QToolButton>
#include <QWidget>

namespace tovra::test {

namespace {

// The text a widget draws, empty when it draws none this walk looks at.
QString drawnText(const QWidget &widget)
{
    if (const auto *label = qobject_cast<const QLabel *>(&widget))
        return label->pixmap().isNull() ? label->text() : QString();
    // A QToolButton is a QAbstractButton too, so this cast must come before the next one, which
    // would return the text of an icon-only button.
    if (const auto *tool = qobject_cast<const QToolButton *>(&widget))
        return tool->toolButtonStyle() == Qt::ToolButtonIconOnly && !tool->icon().isNull() ? QString() : tool->text();
    if (const auto *button = qobject_cast<const QAbstractButton *>(&widget))
        return button->text();
    if (const auto *group = qobject_cast<const QGroupBox *>(&widget))
        return group->title();
    return {};
}

} // namespace

QStringList shownTexts(const QWidget &root)
{
    QStringList texts;
    QList<const QWidget *> widgets{&root};
    for (const QWidget *child : root.findChildren<QWidget *>())
        widgets << child;
    for (const QWidget *widget : std::as_const(widgets)) {
        if (const auto *combo = qobject_cast<const QComboBox *>(widget)) {
            for (int i = 0; i < combo->count(); ++i)
                texts << combo->itemText(i);
        } else if (const auto *bar = qobject_cast<const QTabBar *>(widget)) {
            for (int i = 0; i < bar->count(); ++i)
                texts << bar->tabText(i);
        } else if (const QString text = drawnText(*widget); !text.isEmpty()) {
            texts << text;
        }
        if (!widget->toolTip().isEmpty())
            texts << widget->toolTip();
    }
    return texts;
}

} // namespace tovra::test
