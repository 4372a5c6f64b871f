#include "accessibilitywalk.h"

#include "focuscheck.h"
#include "layoutcheck.h"
#include "widgets/viewcolors.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QTextDocument>
#include <QWidget>

#include <algorithm>

namespace tovra::test {

namespace {

bool isControl(QAccessible::Role role)
{
    switch (role) {
    case QAccessible::PushButton:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ComboBox:
    case QAccessible::EditableText:
    case QAccessible::SpinBox:
    case QAccessible::Slider:
    case QAccessible::ButtonMenu:
    case QAccessible::ButtonDropDown:
    case QAccessible::ButtonDropGrid:
    case QAccessible::PageTab:
        return true;
    default:
        return false;
    }
}

// The marks no name reads out: Markdown's emphasis and code, the branch that draws a row under
// the row above it, the ideographic space that indents it.
const QStringList &unspokenMarks()
{
    static const QStringList marks{QStringLiteral("**"), QStringLiteral("`"), QString(QChar(0x2514)),
                                   QString(QChar(0x3000))};
    return marks;
}

// A button's text as drawn: the mnemonic marks left out. A text of marks alone ("…") is no word
// that its name must hold.
QString drawnButtonText(const QString &text)
{
    QString drawn = text;
    drawn.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    drawn.remove(u'&');
    drawn.replace(u'\x01', u'&');
    return drawn.trimmed();
}

QString describe(QAccessibleInterface &node)
{
    const QObject *object = node.object();
    QString what = object ? QString::fromLatin1(object->metaObject()->className()) : QStringLiteral("item");
    if (object && !object->objectName().isEmpty())
        what += u'#' + object->objectName();
    return QStringLiteral("%1 «%2»").arg(what, node.text(QAccessible::Name));
}

// The labels that name the control (a label whose buddy it is, the group box it sits in).
QString labelsOf(QAccessibleInterface &node)
{
    QStringList labels;
    for (const auto &[label, relation] : node.relations(QAccessible::Label)) {
        if (label)
            labels << label->text(QAccessible::Name);
    }
    return labels.join(u' ');
}

// A label's text as the screen shows it: no markup, no mnemonic mark, no closing colon.
QString shownLabel(QAccessibleInterface &label)
{
    QString text = drawnButtonText(shownPlainText(*qobject_cast<const QWidget *>(label.object())));
    while (text.endsWith(u':') || text.endsWith(QChar(0xFF1A)))
        text.chop(1);
    return text.simplified();
}

// Whether the control's name says what a label whose buddy it is shows: one holds the other.
bool saysItsLabel(QAccessibleInterface &node, const QString &name, QString &shown)
{
    const QString spoken = name.simplified();
    for (const auto &[label, relation] : node.relations(QAccessible::Label)) {
        // A label set beside it (the group box a control sits in names a group, not the control).
        if (!label || label->state().invisible || !qobject_cast<const QLabel *>(label->object()))
            continue;
        shown = shownLabel(*label);
        if (shown.isEmpty() || spoken.contains(shown, Qt::CaseInsensitive)
            || shown.contains(spoken, Qt::CaseInsensitive))
            return true;
    }
    return shown.isEmpty();
}

struct Walk
{
    QStringList faults;
    QHash<QPair<int, QString>, QString> named; // role and name: the first control so named
};

void visit(QAccessibleInterface *node, Walk &walk)
{
    if (!node || !node->isValid() || node->state().invisible)
        return;
    if (const auto *widget = qobject_cast<const QWidget *>(node->object()); widget && !widget->isVisible())
        return;
    const QString name = node->text(QAccessible::Name);
    for (const QString &text : {name, node->text(QAccessible::Description)}) {
        for (const QString &mark : unspokenMarks()) {
            if (text.contains(mark))
                walk.faults << QStringLiteral("reads out «%1»: %2 (%3)").arg(mark, describe(*node), text);
        }
    }
    const QAccessible::Role role = node->role();
    if (isControl(role)) {
        // On this platform a list's name is its current entry; it is told apart by its labels.
        const QString told = role == QAccessible::ComboBox ? labelsOf(*node) : name;
        const QPair<int, QString> key{int(role), told};
        if (told.trimmed().isEmpty())
            walk.faults << (role == QAccessible::ComboBox ? QStringLiteral("no label: %1")
                                                          : QStringLiteral("no name: %1"))
                               .arg(describe(*node));
        else if (walk.named.contains(key))
            walk.faults << QStringLiteral("named alike: %1 and %2").arg(walk.named.value(key), describe(*node));
        else
            walk.named.insert(key, describe(*node));
        QString shown;
        if (role != QAccessible::ComboBox && !told.trimmed().isEmpty() && !saysItsLabel(*node, name, shown))
            walk.faults
                << QStringLiteral("name says something else than its label «%1»: %2").arg(shown, describe(*node));
        if (const auto *button = qobject_cast<const QAbstractButton *>(node->object())) {
            const QString drawn = drawnButtonText(button->text());
            const bool words = std::any_of(drawn.begin(), drawn.end(), [](QChar c) { return c.isLetterOrNumber(); });
            if (words && !name.contains(drawn, Qt::CaseInsensitive))
                walk.faults << QStringLiteral("name leaves out the text «%1»: %2").arg(drawn, describe(*node));
        }
    }
    // A list's popup and a field's text are no controls of the window.
    if (role == QAccessible::ComboBox || role == QAccessible::EditableText)
        return;
    for (int i = 0; i < node->childCount(); ++i)
        visit(node->child(i), walk);
}

void collectTexts(QAccessibleInterface *node, QStringList &texts, int depth)
{
    if (!node || !node->isValid() || depth > 64)
        return;
    for (const QAccessible::Text kind : {QAccessible::Name, QAccessible::Description, QAccessible::Value}) {
        const QString text = node->text(kind);
        if (!text.isEmpty())
            texts.append(text);
    }
    for (int i = 0; i < node->childCount(); ++i)
        collectTexts(node->child(i), texts, depth + 1);
}

// A Tab stop the user reaches: shown, enabled, taking the focus by Tab itself (not through a
// proxy) and no part of a composite control (a spin box's or a list's own field).
bool isTabStop(const QWidget &widget, const QWidget &root)
{
    if (!widget.isVisible() || !widget.isEnabled() || widget.window() != root.window()
        || !(widget.focusPolicy() & Qt::TabFocus) || widget.focusProxy())
        return false;
    for (const QWidget *outer = widget.parentWidget(); outer && outer != &root; outer = outer->parentWidget()) {
        if (qobject_cast<const QAbstractSpinBox *>(outer) || qobject_cast<const QComboBox *>(outer))
            return false;
    }
    return true;
}

// The focused pictures of a walk's Tab stops, side by side in rows, into $TOVRA_SHOTS (when set)
// as focus-<window>-<light|dark>-<n>.png, n counting the walks of this run: to look at.
void saveFocusSheet(const QWidget &root, bool dark, const QList<QImage> &pictures)
{
    const QString folder = qEnvironmentVariable("TOVRA_SHOTS");
    if (folder.isEmpty() || pictures.isEmpty() || !QDir().mkpath(folder))
        return;
    constexpr int width = 960;
    constexpr int gap = 6;
    int x = 0;
    int y = 0;
    int row = 0;
    QList<QPoint> places;
    for (const QImage &picture : pictures) {
        if (x > 0 && x + picture.width() > width) {
            x = 0;
            y += row + gap;
            row = 0;
        }
        places << QPoint(x, y);
        x += picture.width() + gap;
        row = std::max(row, picture.height());
    }
    QImage sheet(width, y + row, QImage::Format_RGB32);
    sheet.fill(Qt::magenta);
    QPainter painter(&sheet);
    for (qsizetype i = 0; i < pictures.size(); ++i)
        painter.drawImage(places.at(i), pictures.at(i));
    painter.end();
    static int walks = 0;
    const QString window = QString::fromLatin1(root.metaObject()->className());
    sheet.save(QDir(folder).filePath(
        QStringLiteral("focus-%1-%2-%3.png")
            .arg(window.section(QStringLiteral("::"), -1), dark ? QStringLiteral("dark") : QStringLiteral("light"))
            .arg(++walks)));
}

// The Tab stops under root, root included.
QList<QWidget *> tabStops(QWidget &root)
{
    QList<QWidget *> stops;
    if (isTabStop(root, root))
        stops << &root;
    for (QWidget *child : root.findChildren<QWidget *>()) {
        if (isTabStop(*child, root))
            stops << child;
    }
    return stops;
}

} // namespace

QStringList accessibleNameFaults(QWidget &root)
{
    Walk walk;
    visit(QAccessible::queryAccessibleInterface(&root), walk);
    return walk.faults;
}

QStringList focusFaults(QWidget &root)
{
    QStringList faults;
    // In the light and in the dark appearance, the application's palettes; the one in force
    // before comes back afterwards.
    const QPalette kept = QApplication::palette();
    for (const bool dark : {false, true}) {
        QApplication::setPalette(dark ? ViewColors::darkPalette() : ViewColors::lightPalette());
        QApplication::processEvents();
        QList<QImage> pictures;
        // Taken again: views build some of their controls anew for a palette.
        const QList<QWidget *> stops = tabStops(root);
        const QList<QPointer<QWidget>> guarded(stops.begin(), stops.end());
        for (const QPointer<QWidget> &stop : guarded) {
            if (!stop)
                continue;
            const FocusMark mark = focusMark(*stop);
            pictures << mark.picture;
            if (!mark.ringShown())
                faults << QStringLiteral("focus not shown (%1): %2 «%3» (%4)")
                              .arg(dark ? QStringLiteral("dark") : QStringLiteral("light"), nameOf(*stop),
                                   stop->accessibleName(), mark.describe());
        }
        saveFocusSheet(root, dark, pictures);
    }
    QApplication::setPalette(kept);
    QApplication::processEvents();
    for (const QString &container : containersTakingFocus(root))
        faults << QStringLiteral("container takes a Tab stop: %1").arg(container);
    return faults;
}

QStringList accessibleTexts(QAccessibleInterface *root)
{
    QStringList texts;
    collectTexts(root, texts, 0);
    return texts;
}

QStringList accessibleTexts(QWidget &root)
{
    return accessibleTexts(QAccessible::queryAccessibleInterface(&root));
}

QStringList unreadTexts(QWidget &root, const QStringList &texts)
{
    const QStringList read = accessibleTexts(root);
    QStringList unread;
    for (const QString &text : texts) {
        if (std::none_of(read.begin(), read.end(), [&](const QString &r) { return r.contains(text); }))
            unread << text;
    }
    return unread;
}

QStringList accessibilityFaults(QWidget &root, const QStringList &texts)
{
    QStringList faults = accessibleNameFaults(root);
    faults << focusFaults(root);
    for (const QString &text : unreadTexts(root, texts))
        faults << QStringLiteral("not in the accessible tree: «%1»").arg(text);
    return faults;
}

QStringList toggleFaults(QAbstractButton &toggle, const QString &name, bool on, const std::function<bool()> &inForce)
{
    QStringList faults;
    QAccessibleInterface *node = QAccessible::queryAccessibleInterface(&toggle);
    if (!node)
        return {QStringLiteral("no accessible")};
    const auto expect = [&](bool holds, const QString &what) {
        if (!holds)
            faults.append(what);
    };
    const auto checked = [node] { return bool(node->state().checked); };
    expect(node->text(QAccessible::Name) == name,
           QStringLiteral("named \"%1\", not \"%2\"").arg(node->text(QAccessible::Name), name));
    expect(node->state().checkable, QStringLiteral("not checkable"));
    expect(checked() == on, QStringLiteral("checked %1 before a change").arg(checked()));
    toggle.click();
    expect(inForce() == !on, QStringLiteral("a click does not switch what is in force"));
    expect(checked() == !on, QStringLiteral("checked %1 after a click").arg(checked()));
    QAccessibleActionInterface *actions = node->actionInterface();
    if (!actions || !actions->actionNames().contains(QAccessibleActionInterface::toggleAction())) {
        faults.append(QStringLiteral("no toggle action"));
        toggle.click(); // back as it was found
        return faults;
    }
    actions->doAction(QAccessibleActionInterface::toggleAction());
    expect(inForce() == on, QStringLiteral("the toggle action does not switch what is in force"));
    expect(checked() == on, QStringLiteral("checked %1 after the toggle action").arg(checked()));
    return faults;
}

QString shownPlainText(const QWidget &label)
{
    const auto *shown = qobject_cast<const QLabel *>(&label);
    if (!shown)
        return {};
    if (shown->textFormat() == Qt::PlainText)
        return shown->text();
    QTextDocument document;
    if (shown->textFormat() == Qt::MarkdownText)
        document.setMarkdown(shown->text());
    else
        document.setHtml(shown->text());
    return document.toPlainText();
}

} // namespace tovra::test
