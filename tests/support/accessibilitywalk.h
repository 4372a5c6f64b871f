#pragma once

#include <QStringList>

class QWidget;

namespace tovra::test {

// What assistive technology would be told wrongly of the controls shown under root (root
// included), walked through Qt's accessibility interfaces: a control (button, check box, field,
// list, slider, tab) without a name (a list: without a label, its name being its current entry
// here); two controls of one kind named (a list: labelled) alike; a button whose name
// leaves out the text it shows; a name or description that reads out Markdown marks, a
// box-drawing branch or an ideographic space. One line for each fault; empty when there is none.
QStringList accessibleNameFaults(QWidget &root);

// The text a label shows, without the markup it is written in.
QString shownPlainText(const QWidget &label);

} // namespace tovra::test
