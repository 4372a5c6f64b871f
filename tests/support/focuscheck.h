#pragma once

#include <QColor>
#include <QList>
#include <QString>

class QWidget;

namespace tovra::test {

// The WCAG contrast ratio of two colours (1 to 21).
double contrastRatio(const QColor &a, const QColor &b);

// How a widget shows that it has the keyboard focus. The widget is scrolled into view and drawn
// without the focus and with it (given as by the Tab key, its window made active), as its window
// shows it over what its parents paint; the two pictures are compared along the lines through its
// middle: from each of the four edges inwards, the first pixels that changed form that side of
// the ring.
struct FocusMark
{
    int changed = 0; // pixels that differ between the two pictures
    // The thinnest side: the fewest pixels in a row that stand out at least 3:1 from what was
    // there without the focus; 0 when a side shows nothing.
    int thinnest = 0;
    // The least contrast of the ring's colour against what is inside it (the first pixel past
    // the side's run, in the focused picture), over the four sides.
    double weakest = 0;
    bool focused = false; // whether the widget took the focus at all
    QString describe() const;
};

FocusMark focusMark(QWidget &widget);

// The widgets under root that take a Tab stop although they are no control: plain widgets,
// frames, group boxes without a check box, stacked widgets and scroll areas that only hold a
// page. One line each (class, object name and parents) for a failure message.
QStringList containersTakingFocus(const QWidget &root);

} // namespace tovra::test

// Fails the test unless the widget shows a ring of at least 2 px at 3:1 when it has the focus.
#define TOVRA_VERIFY_FOCUS_RING(widget, what)                                                                          \
    do {                                                                                                               \
        const ::tovra::test::FocusMark mark_ = ::tovra::test::focusMark(widget);                                       \
        QVERIFY2(mark_.focused &&mark_.thinnest >= 2 && mark_.weakest >= 3.0,                                          \
                 qPrintable(QString(what) + QStringLiteral(": ") + mark_.describe()));                                 \
    } while (false)
