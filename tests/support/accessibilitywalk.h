#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class QAbstractButton;
class QAccessibleInterface;
class QWidget;

namespace tovra::test {

// What assistive technology would be told wrongly of the controls shown under root (root
// included), walked through Qt's accessibility interfaces: a control (button, check box, field,
// list, slider, tab) without a name (a list: without a label, its name being its current entry
// here); two controls of one kind named (a list: labelled) alike; a button whose name leaves out
// the text it shows; a control whose name says something else than the label that names it on
// the screen; a name or description that reads out Markdown marks, a box-drawing branch or an
// ideographic space. One line for each fault; empty when there is none.
QStringList accessibleNameFaults(QWidget &root);

// The Tab stops under root (root included) that do not show the focus: each one shown is given
// the focus as by the Tab key and drawn without it and with it; a stop that takes no focus, or
// shows it by less than a ring of 2 px standing 3:1 from what it covers (focusMark), in the light
// or in the dark appearance (the application's palettes, the one in force before restored after),
// is a fault. Containers that take a Tab stop of their own
// (containersTakingFocus) are faults too. One line for each.
QStringList focusFaults(QWidget &root);

// The names, descriptions and values of an accessible and of everything under it, depth first:
// what a screen reader can read of it.
QStringList accessibleTexts(QAccessibleInterface *root);
QStringList accessibleTexts(QWidget &root);

// The texts that no name, description or value under root holds (each is looked for as a part).
QStringList unreadTexts(QWidget &root, const QStringList &texts);

// The whole walk of a window or pane as a screen reader and a keyboard user meet it: the faults
// of accessibleNameFaults and focusFaults, and each of `texts` (what the pane shows that a screen
// reader must reach, the lines of a transcript) that is not in the tree.
QStringList accessibilityFaults(QWidget &root, const QStringList &texts = {});

// What assistive technology would be told wrongly of a switch that must read as a toggle: its
// name is not `name`, it is not checkable, its checked state is not `on`, or a click or the toggle
// action a screen reader asks for does not switch it, and with it the state in force (`inForce`).
// Leaves the switch as it found it. One line for each fault; empty when there is none.
QStringList toggleFaults(QAbstractButton &toggle, const QString &name, bool on, const std::function<bool()> &inForce);

// The text a label shows, without the markup it is written in.
QString shownPlainText(const QWidget &label);

} // namespace tovra::test

// Fails the test with every fault of the walk; `what` names the case (window, language).
#define TOVRA_VERIFY_ACCESSIBLE(root, texts, what)                                                                     \
    do {                                                                                                               \
        const QStringList faults_ = ::tovra::test::accessibilityFaults(root, texts);                                   \
        QVERIFY2(faults_.isEmpty(),                                                                                    \
                 qPrintable(QString(what) + QStringLiteral(":\n") + faults_.join(QLatin1Char('\n'))));                 \
    } while (false)
