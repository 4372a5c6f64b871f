#pragma once

#include <QStringList>

class QWidget;

namespace tovra::test {

// The texts under root (root included) that are shown cut: one line per widget, saying which
// widget, its text and why. A widget counts when it is shown within root and draws a text: a
// label, a button or check box, a group box's title, a combo box's current entry, a tab bar's
// tabs. Its text is cut when the widget is smaller than its text needs (a wrapped label: narrower
// than its longest unbreakable run, or lower than its lines at its width; everything else: smaller
// than its minimum size hint), when a combo box's entry is wider than its field, when a tab bar
// scrolls or a tab is narrower than its title, or when the widget reaches out of a widget that
// holds it (up and down a scroll area's viewport only, which scrolls that way). Empty: every
// text fits.
QStringList cutTexts(const QWidget &root);

// Every text the widgets under root (root included) show or may show, whether on screen now or
// not: labels, buttons, group box titles, every entry of a combo box, tab titles, tool tips.
QStringList shownTexts(const QWidget &root);

} // namespace tovra::test
