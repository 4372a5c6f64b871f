#include "accessiblenames.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QHash>
#include <QLabel>
#include <QTextDocument>
#include <QWidget>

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

// A button's text as drawn: the mnemonic marks left out.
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
        if (const auto *button = qobject_cast<const QAbstractButton *>(node->object())) {
            const QString drawn = drawnButtonText(button->text());
            if (!drawn.isEmpty() && !name.contains(drawn, Qt::CaseInsensitive))
                walk.faults << QStringLiteral("name leaves out the text «%1»: %2").arg(drawn, describe(*node));
        }
    }
    // A list's popup and a field's text are no controls of the window.
    if (role == QAccessible::ComboBox || role == QAccessible::EditableText)
        return;
    for (int i = 0; i < node->childCount(); ++i)
        visit(node->child(i), walk);
}

} // namespace

QStringList accessibleNameFaults(QWidget &root)
{
    Walk walk;
    visit(QAccessible::queryAccessibleInterface(&root), walk);
    return walk.faults;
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
