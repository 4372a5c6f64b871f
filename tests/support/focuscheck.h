#pragma once

#include <QColor>
#include <QImage>
#include <QList>
#include <QString>

class QWidget;

namespace tovra::test {

// The WCAG contrast ratio of two colours (1 to 21).
double contrastRatio(const QColor &a, const QColor &b);

// How a widget shows that it has the keyboard focus. The widget is scrolled into view and drawn,
// with a margin of a few pixels around it, without the focus and with it (given as by the Tab key,
// its window made active), as its window shows it over what its parents paint. What changed
// between the two pictures is the focus's area; along lines across it (at a quarter, a half and
// three quarters), from each of its four sides inwards, the first changed pixels of one colour
// form that side of the ring, and those of them that stand at least 3:1 from what they cover (the
// unfocused pixels under them) are its width there. A side counts its best line; a side its
// scroll area hides is not looked at.
struct FocusMark
{
    int changed = 0; // pixels that differ between the two pictures
    // The thinnest side: the fewest pixels of the ring, in a row, that stand 3:1 from what they
    // cover; 0 when a side shows nothing.
    int thinnest = 0;
    // The least contrast of the ring's colour against what it covers, over those pixels of the
    // four sides (over the whole ring of a side that has none).
    double weakest = 0;
    bool focused = false; // whether the widget took the focus at all
    QImage picture; // the widget with the focus, and the margin around it
    // Whether it shows a ring of at least 2 px at 3:1.
    bool ringShown() const { return focused && thinnest >= 2 && weakest >= 3.0; }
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
        QVERIFY2(mark_.ringShown(), qPrintable(QString(what) + QStringLiteral(": ") + mark_.describe()));              \
    } while (false)
