#pragma once

#include <QStringList>

class QWidget;

namespace tovra::test {

// Every text the widgets under root (root included) show or may show, whether on screen now or
// not: labels, buttons, group box titles, every entry of a combo box, tab titles, tool tips.
QStringList shownTexts(const QWidget &root);

} // namespace tovra::test
