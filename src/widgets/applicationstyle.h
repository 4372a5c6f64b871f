#pragma once

#include <QProxyStyle>

class QPainter;
class QPalette;
class QRectF;
class QWidget;

namespace tovra {

// The application's style: Fusion, with
// - the outline of an unchecked box or radio button drawn in a colour that stands out from the
//   window (Fusion draws it a shade darker than the window: 1.2:1 in the dark appearance);
// - a ring in ViewColors::focusRing around the control that has the keyboard focus
//   (buttons, fields and text areas, combo and spin boxes, check boxes and radio buttons, sliders,
//   the current tab, lists), drawn only while the focus came by the keyboard; 3 px, of which the
//   outer one covers the control's outline. Fusion's own mark is a line of 1 px, faint in the
//   dark appearance. A slider's groove ends a few pixels short of its ends, and a text
//   area's frame is as wide as the ring, so that the ring is not drawn over the groove or covered
//   by the text.
class ApplicationStyle final : public QProxyStyle
{
public:
    ApplicationStyle();

    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget) const override;
    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                            const QWidget *widget) const override;
    int pixelMetric(PixelMetric metric, const QStyleOption *option, const QWidget *widget) const override;
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex *option, SubControl part,
                         const QWidget *widget) const override;
};

namespace FocusRing {

// Whether the widget shows the focus ring: it has the focus, and the focus came by the keyboard.
bool shownOn(const QWidget &widget);

// The ring along the inside of rect, `width` px wide, with rounded corners.
void draw(QPainter &painter, const QRectF &rect, const QPalette &palette, qreal radius = 3, int width = 2);

} // namespace FocusRing

} // namespace tovra
