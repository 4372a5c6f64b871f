/*
 * Finds texts that a shown window cuts off, by working out for each widget the rectangle its text
 * needs and the one it has. cutTexts() walks the window's widgets and sends each to the check for
 * its class; most checks rebuild the style option the widget would paint with, ask the style for
 * the text's area and hand both rectangles to add(), which also clips that area to what the
 * ancestors let through. Rectangles are in the checked widget's own coordinates. The cuts gather
 * in one list, which describe() turns into a failure message.
 */
#include "layoutcheck.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOption>
#include <QTabBar>
#include <QTextDocument>
#include <QTextOption>
#include <QToolButton>

#include <climits>
#include <cmath>
#include <optional>

namespace tovra::test {

namespace {

// Rounding of fractional advances and of the style's own sums: a pixel either way is no cut.
constexpr int slack = 1;

// For a room of 100 px from x = 0 the widened one runs from -1 to 100: a centred text of 102 px
// still passes, one of 103 px does not.
bool holds(const QRect &room, const QRect &needed)
{
    return room.adjusted(-slack, -slack, slack, slack).contains(needed);
}

// Where the widget can be seen, in its own coordinates: its rectangle as its ancestors up to its
// window clip it. A scroll area's viewport does not clip in a direction the area scrolls in.
QRect visibleRoom(const QWidget &widget)
{
    // A quarter of the int range on either side, so that the width of an opened area (right - left
    // + 1) does not overflow.
    constexpr int far = INT_MAX / 4;
    QRect room = widget.rect();
    // What lies in a scroll area can be scrolled into view: neither its viewport nor anything
    // around the area clips it in a direction the area scrolls in.
    bool sideways = false;
    bool upAndDown = false;
    // Starts at the widget's own parent and ends once the window's area has been applied; a widget
    // that is a window keeps its whole rectangle.
    for (const QWidget *child = &widget; !child->isWindow() && child->parentWidget(); child = child->parentWidget()) {
        const QWidget *parent = child->parentWidget();
        // The parent's corner as the widget sees it: for a widget at (10, 5) in its parent the
        // area starts at (-10, -5).
        QRect area(widget.mapFrom(parent, QPoint(0, 0)), parent->size());
        if (const auto *scroll = qobject_cast<const QAbstractScrollArea *>(parent->parentWidget());
            scroll && scroll->viewport() == parent) {
            // Once set, a direction stays open for the ancestors further out too. A scroll bar
            // policy of always off counts as not scrolling that way.
            sideways = sideways || scroll->horizontalScrollBarPolicy() != Qt::ScrollBarAlwaysOff;
            upAndDown = upAndDown || scroll->verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOff;
        }
        if (sideways)
            area.setLeft(-far), area.setRight(far);
        if (upAndDown)
            area.setTop(-far), area.setBottom(far);
        room &= area;
    }
    return room;
}

// The size of a text laid out as a QLabel or a document does: wrapped to `width` when given,
// else on its own lines.
QSize documentSize(const QString &text, bool rich, const QFont &font, std::optional<int> width)
{
    // The document's default margin is set to zero below, as it would be added to the text's size
    // on each side.
    QTextDocument document;
    document.setDefaultFont(font);
    document.setDocumentMargin(0);
    QTextOption option = document.defaultTextOption();
    option.setWrapMode(width ? QTextOption::WordWrap : QTextOption::NoWrap);
    document.setDefaultTextOption(option);
    if (rich)
        document.setHtml(text);
    else
        document.setPlainText(text);
    if (width)
        document.setTextWidth(*width);
    // Rounded up, since a fraction of a pixel still needs a whole one.
    return {int(std::ceil(document.idealWidth())), int(std::ceil(document.size().height()))};
}

void add(QList<CutText> &cuts, const QWidget &widget, const QString &text, const QRect &needed, const QRect &inside)
{
    // The cut is reported with this smaller room: a text of 80 px in an area of 100 px, of which a
    // parent shows 60, is listed as having 60.
    const QRect room = inside & visibleRoom(widget);
    if (!holds(inside, needed) || !holds(room, needed))
        cuts.append({nameOf(widget), text, needed, room});
}

void checkLabel(QList<CutText> &cuts, const QLabel &label)
{
    const QString text = label.text();
    if (text.isEmpty())
        return;
    // The steps down to the indent follow QLabel's own: frame and margin come off every side, the
    // indent only off the side the text is aligned to.
    QRect contents = label.contentsRect();
    const int margin = label.margin();
    contents.adjust(margin, margin, -margin, -margin);
    const QFontMetrics metrics = label.fontMetrics();
    int indent = label.indent();
    // A negative indent means automatic: half the width of an x when the label has a frame (3 px
    // for an x of 7), else none.
    if (indent < 0)
        indent = label.frameWidth() > 0 ? metrics.horizontalAdvance(u'x') / 2 : 0;
    // Resolved for the layout direction first, so that in a right-to-left label the indent comes
    // off the side where the text really starts.
    const Qt::Alignment align = QStyle::visualAlignment(label.layoutDirection(), label.alignment());
    if (indent > 0) {
        if (align & Qt::AlignLeft)
            contents.setLeft(contents.left() + indent);
        else if (align & Qt::AlignRight)
            contents.setRight(contents.right() - indent);
        if (align & Qt::AlignTop)
            contents.setTop(contents.top() + indent);
        else if (align & Qt::AlignBottom)
            contents.setBottom(contents.bottom() - indent);
    }
    const bool rich =
        label.textFormat() == Qt::RichText || (label.textFormat() == Qt::AutoText && Qt::mightBeRichText(text));
    // A wrapped text is measured at the width it has, so a label too narrow for it mostly shows up
    // as too low. A plain text on its own lines is measured by the font; an ampersand marks a
    // shortcut only when the label has a buddy, and otherwise takes room like any letter.
    QSize need;
    if (label.wordWrap())
        need = documentSize(text, rich, label.font(), contents.width());
    else if (rich)
        need = documentSize(text, true, label.font(), std::nullopt);
    else
        need = metrics.size(label.buddy() ? Qt::TextShowMnemonic : 0, text);
    add(cuts, label, text, QStyle::alignedRect(label.layoutDirection(), align, need, contents), contents);
}

// Measures the label itself and not the size hint, so a button below its hint passes as long as
// its icon and text fit between the style's borders.
void checkPushButton(QList<CutText> &cuts, const QPushButton &button)
{
    if (button.text().isEmpty())
        return;
    QStyleOptionButton option;
    option.initFrom(&button);
    // The features are filled in before the style is asked, as a style may give a flat, default or
    // menu button a different contents area.
    option.features = QStyleOptionButton::None;
    if (button.isFlat())
        option.features |= QStyleOptionButton::Flat;
    if (button.menu())
        option.features |= QStyleOptionButton::HasMenu;
    if (button.autoDefault())
        option.features |= QStyleOptionButton::AutoDefaultButton;
    if (button.isDefault())
        option.features |= QStyleOptionButton::DefaultButton;
    option.text = button.text();
    option.icon = button.icon();
    option.iconSize = button.iconSize();
    const QStyle *style = button.style();
    QRect contents = style->subElementRect(QStyle::SE_PushButtonContents, &option, &button);
    if (button.menu())
        contents.setRight(contents.right() - style->pixelMetric(QStyle::PM_MenuButtonIndicator, &option, &button));
    // The label as the common style draws it: the icon, 4 px, the text, centred.
    QSize need = button.fontMetrics().size(Qt::TextShowMnemonic, button.text());
    if (!button.icon().isNull()) {
        // A text of 60 px with an icon of 16 px needs 80 px.
        need.rwidth() += button.iconSize().width() + 4;
        need.setHeight(std::max(need.height(), button.iconSize().height()));
    }
    // Centred, so a label that is too wide sticks out on both sides of the contents.
    add(cuts, button, button.text(), QStyle::alignedRect(button.layoutDirection(), Qt::AlignCenter, need, contents),
        contents);
}

// A button that says by its size hint how large its text and icon need it to be.
void checkButtonByHint(QList<CutText> &cuts, const QAbstractButton &button)
{
    if (button.text().isEmpty())
        return;
    if (const auto *tool = qobject_cast<const QToolButton *>(&button)) {
        // The style to follow is looked up first; otherwise a button left to an icon-only style
        // would be measured for a text it does not show.
        Qt::ToolButtonStyle shown = tool->toolButtonStyle();
        if (shown == Qt::ToolButtonFollowStyle)
            shown = Qt::ToolButtonStyle(button.style()->styleHint(QStyle::SH_ToolButtonStyle, nullptr, &button));
        // An icon-only button shows its text only when it has no icon.
        if (shown == Qt::ToolButtonIconOnly && !tool->icon().isNull())
            return;
    }
    // The hint includes the style's padding, so this is stricter than the push button's check: a
    // button squeezed below its hint is reported even where the letters alone would fit.
    const QSize need = button.sizeHint();
    add(cuts, button, button.text(),
        QStyle::alignedRect(button.layoutDirection(), Qt::AlignCenter, need, button.rect()), button.rect());
}

// Gives at most one cut for each tab: the text too large for its tab, or else the tab itself out
// of sight.
void checkTabs(QList<CutText> &cuts, const QTabBar &bar)
{
    const QStyle *style = bar.style();
    for (int i = 0; i < bar.count(); ++i) {
        if (!bar.isTabVisible(i) || bar.tabText(i).isEmpty())
            continue;
        QStyleOptionTab option;
        option.initFrom(&bar);
        // initFrom() has put the whole bar's rectangle here; the style needs that of the one tab.
        option.rect = bar.tabRect(i);
        option.text = bar.tabText(i);
        option.icon = bar.tabIcon(i);
        option.iconSize = bar.iconSize();
        option.shape = bar.shape();
        option.documentMode = bar.documentMode();
        // What the style leaves for the text once the icon and its padding are taken off.
        const QRect textRect = style->subElementRect(QStyle::SE_TabBarTabText, &option, &bar);
        const QSize need = bar.fontMetrics().size(Qt::TextShowMnemonic, option.text);
        const QRect needed = QStyle::alignedRect(bar.layoutDirection(), Qt::AlignCenter, need, textRect);
        // An elide mode set on the bar is the developer's choice; without one the text must fit.
        if (bar.elideMode() == Qt::ElideNone && !holds(textRect, needed))
            cuts.append({nameOf(bar) + QStringLiteral(" tab %1").arg(i), option.text, needed, textRect});
        else if (!bar.usesScrollButtons() && !holds(visibleRoom(bar), option.rect))
            cuts.append({nameOf(bar) + QStringLiteral(" tab %1").arg(i), option.text, option.rect, visibleRoom(bar)});
    }
}

void checkGroupBox(QList<CutText> &cuts, const QGroupBox &box)
{
    if (box.title().isEmpty())
        return;
    QStyleOptionGroupBox option;
    option.initFrom(&box);
    option.text = box.title();
    option.lineWidth = 1;
    option.midLineWidth = 0;
    option.textAlignment = Qt::Alignment(box.alignment());
    // The style places the title by these parts: a check box, when there is one, moves the label
    // aside.
    option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    if (box.isCheckable())
        option.subControls |= QStyle::SC_GroupBoxCheckBox;
    if (box.isFlat())
        option.features |= QStyleOptionFrame::Flat;
    const QRect label = box.style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, &box);
    const QSize need = box.fontMetrics().size(Qt::TextShowMnemonic, box.title());
    // Only the label's corner is taken from the style; the size is the text's own, so a label
    // rectangle narrower than its title does not hide the cut. The title may use the box's full
    // width.
    add(cuts, box, box.title(), QRect(label.topLeft(), need), box.rect());
}

void checkComboBox(QList<CutText> &cuts, const QComboBox &combo)
{
    // An editable box shows its text in a line edit of its own, which cutTexts() meets as a child
    // and checks there.
    if (combo.isEditable() || combo.currentText().isEmpty())
        return;
    QStyleOptionComboBox option;
    option.initFrom(&combo);
    option.editable = false;
    option.frame = combo.hasFrame();
    option.currentText = combo.currentText();
    option.currentIcon = combo.itemIcon(combo.currentIndex());
    option.iconSize = combo.iconSize();
    QRect field = combo.style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, &combo);
    // An icon takes its width and a gap of 4 px from the start of the field.
    if (!option.currentIcon.isNull())
        field.setLeft(field.left() + option.iconSize.width() + 4);
    const QSize need = combo.fontMetrics().size(0, option.currentText);
    // Only the current entry is measured, not the longer ones the list may hold. An ampersand
    // counts as a letter here, hence no mnemonic flag.
    add(cuts, combo, option.currentText,
        QStyle::alignedRect(combo.layoutDirection(), Qt::AlignLeft | Qt::AlignVCenter, need, field), field);
}

void checkLineEdit(QList<CutText> &cuts, const QLineEdit &edit)
{
    // The text scrolls sideways and Qt elides the placeholder itself; a field lower than its text
    // cuts every letter.
    const QString text = edit.text().isEmpty() ? edit.placeholderText() : edit.text();
    if (text.isEmpty())
        return;
    // With a need of 24 px a field of 23 px still passes and one of 22 px is reported.
    const int need = edit.minimumSizeHint().height();
    if (edit.height() + slack < need)
        cuts.append({nameOf(edit), text, QRect(0, 0, edit.width(), need), edit.rect()});
}

} // namespace

QString nameOf(const QWidget &widget)
{
    QStringList chain;
    // Climbs from the widget to its window but stops after four names; each is put in front, so
    // the outermost comes first, as in "QDialog > QWidget#page > QLabel".
    for (const QWidget *w = &widget; w && chain.size() < 4; w = w->isWindow() ? nullptr : w->parentWidget()) {
        QString part = QString::fromLatin1(w->metaObject()->className());
        if (!w->objectName().isEmpty())
            part += u'#' + w->objectName();
        chain.prepend(part);
    }
    return chain.join(QStringLiteral(" > "));
}

QList<CutText> cutTexts(const QWidget &window)
{
    QList<CutText> cuts;
    // findChildren() leaves out the widget it is called on, so the window is added by hand.
    QList<const QWidget *> widgets{&window};
    for (const QWidget *child : window.findChildren<QWidget *>())
        widgets.append(child);
    for (const QWidget *widget : widgets) {
        // The search also descends into dialogs and popups owned by the window, which are windows
        // of their own and are left out. Nothing counts as visible until the window is shown, so
        // an unshown one yields no cuts.
        if (widget->window() != window.window() || !widget->isVisible())
            continue;
        // The order matters for buttons: a QPushButton is also a QAbstractButton and must be
        // caught first to get the closer check. Widgets of other classes are passed over.
        if (const auto *label = qobject_cast<const QLabel *>(widget))
            checkLabel(cuts, *label);
        else if (const auto *push = qobject_cast<const QPushButton *>(widget))
            checkPushButton(cuts, *push);
        else if (const auto *button = qobject_cast<const QAbstractButton *>(widget))
            checkButtonByHint(cuts, *button);
        else if (const auto *tabs = qobject_cast<const QTabBar *>(widget))
            checkTabs(cuts, *tabs);
        else if (const auto *box = qobject_cast<const QGroupBox *>(widget))
            checkGroupBox(cuts, *box);
        else if (const auto *combo = qobject_cast<const QComboBox *>(widget))
            checkComboBox(cuts, *combo);
        else if (const auto *edit = qobject_cast<const QLineEdit *>(widget))
            checkLineEdit(cuts, *edit);
    }
    return cuts;
}

QString describe(const QList<CutText> &cuts)
{
    QStringList lines;
    const auto rect = [](const QRect &r) {
        return QStringLiteral("%1×%2 at (%3, %4)").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
    };
    // The four values go in with one call, so a "%1" inside a widget's text is printed as it is
    // and not taken for a place to fill.
    for (const CutText &cut : cuts)
        lines.append(
            QStringLiteral("%1: \"%2\" needs %3, has %4").arg(cut.widget, cut.text, rect(cut.needed), rect(cut.room)));
    return lines.isEmpty() ? QStringLiteral("every text fits") : lines.join(u'\n');
}

} // namespace tovra::test
