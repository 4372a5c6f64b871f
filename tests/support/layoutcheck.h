#pragma once

#include <QDebug>
#include <QList>
#include <QRect>
#include <QString>

class QWidget;

namespace tovra::test {

// The class and object names of the widget and of its nearest ancestors, outermost first: how a
// check's message names a widget.
QString nameOf(const QWidget &widget);

// A text that the user cannot read whole where it is shown.
struct CutText
{
    QString widget; // class, object name and the chain of its parents
    QString text; // the text as shown
    QRect needed; // what the text needs, in the widget's coordinates
    QRect room; // where it can be read: inside the widget's contents and its ancestors' areas
};

// Walks every visible widget of the window (child windows and popups are windows of their own)
// and lists the texts that do not fit: labels (plain or rich, one line or wrapped), push, tool,
// check and radio buttons and other buttons by their size hint, tabs, group box titles, the
// current item of a combo box and a line edit's height. A text is cut when it needs more than the
// widget's own rectangle gives it, or when an ancestor clips it (a scroll area clips only in a
// direction it cannot scroll in). A text elided on purpose (ending in "…") fits by its shown
// width, like any other; Qt's own elision of a combo box's item or a tab counts as cut.
QList<CutText> cutTexts(const QWidget &window);

// One line per cut text, for a failure message.
QString describe(const QList<CutText> &cuts);

} // namespace tovra::test

// Fails the test when a text of the window is cut; `what` names the case (language, size). Every
// cut text is listed in the log first (a failure message has a length limit).
#define TOVRA_VERIFY_TEXTS_FIT(window, what)                                                                           \
    do {                                                                                                               \
        const QList<::tovra::test::CutText> cuts_ = ::tovra::test::cutTexts(window);                                   \
        if (!cuts_.isEmpty())                                                                                          \
            qWarning().noquote() << ::tovra::test::describe(cuts_);                                                    \
        QVERIFY2(cuts_.isEmpty(), qPrintable(QString(what) + QStringLiteral(": %1 texts cut").arg(cuts_.size())));     \
    } while (false)
