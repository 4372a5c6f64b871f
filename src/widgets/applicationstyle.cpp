#include "widgets/applicationstyle.h"

#include "widgets/viewcolors.h"

#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPlainTextEdit>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTabBar>
#include <QTextEdit>
#include <QWidget>

namespace tovra {

namespace FocusRing {

bool shownOn(const QWidget &widget)
{
    return widget.hasFocus() && widget.window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

void draw(QPainter &painter, const QRectF &rect, const QPalette &palette, qreal radius, int width)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(ViewColors::focusRing(palette), width));
    const qreal inset = width / 2.0;
    painter.drawRoundedRect(rect.adjusted(inset, inset, -inset, -inset), radius, radius);
    painter.restore();
}

} // namespace FocusRing

namespace {

constexpr int kSliderInset = 4; // the groove's ends short of the slider's
constexpr int kRingWidth = 3; // around a standard control

// A line edit of its own, not the field inside a spin or combo box (which rings as a whole).
bool isField(const QWidget *widget)
{
    const QWidget *outer = widget ? widget->parentWidget() : nullptr;
    return qobject_cast<const QLineEdit *>(widget) && !qobject_cast<const QComboBox *>(outer)
        && !qobject_cast<const QAbstractSpinBox *>(outer);
}

bool keyboardFocus(const QStyleOption *option)
{
    return option && (option->state & QStyle::State_HasFocus) && (option->state & QStyle::State_KeyboardFocusChange);
}

// Controls whose focus the ring around the whole control shows: Fusion's focus rectangle inside
// them is left out.
bool ringsWhole(const QWidget *widget)
{
    return widget && (widget->inherits("QAbstractButton") || qobject_cast<const QTabBar *>(widget));
}

// The ring around a standard control: 3 px, so that the 2 px inside the control's grey outline
// (which the ring covers) stand out from what was there.
void drawControlRing(QPainter &painter, const QRect &rect, const QPalette &palette)
{
    FocusRing::draw(painter, rect, palette, 3, kRingWidth);
}

} // namespace

ApplicationStyle::ApplicationStyle()
    : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion")))
{}

void ApplicationStyle::drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                                     const QWidget *widget) const
{
    if (element == PE_FrameFocusRect) {
        // The ring in place of Fusion's faint rectangle (lists' current items, tool buttons).
        if (option->state & State_KeyboardFocusChange) {
            if (!ringsWhole(widget))
                FocusRing::draw(*painter, option->rect, option->palette, 2);
        }
        return;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
    if (element == PE_PanelLineEdit && keyboardFocus(option) && isField(widget)) {
        drawControlRing(*painter, option->rect, option->palette);
        return;
    }
    if (element != PE_IndicatorCheckBox && element != PE_IndicatorRadioButton)
        return;
    // The keyboard focus keeps the style's highlighted outline.
    if (keyboardFocus(option))
        return;
    QColor border = ViewColors::controlBorder(option->palette);
    if (!(option->state & State_Enabled))
        border = ViewColors::withOpacity(border, 0.5);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setBrush(Qt::NoBrush);
    painter->setPen(QPen(border, 1));
    if (element == PE_IndicatorCheckBox) {
        // Where Fusion draws its box.
        painter->translate(0.5, 0.5);
        painter->drawRect(option->rect.adjusted(0, 0, -1, -1));
    } else {
        // Where Fusion draws its ring.
        const QPointF centre = option->rect.center() + QPoint(1, 1);
        const qreal radius = (option->rect.width() + (option->rect.width() + 1) % 2) / 2.0 - 1;
        QPainterPath ring;
        ring.addEllipse(centre, radius, radius);
        painter->drawPath(ring);
    }
    painter->restore();
}

void ApplicationStyle::drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                                   const QWidget *widget) const
{
    QProxyStyle::drawControl(element, option, painter, widget);
    switch (element) {
    case CE_PushButton:
    case CE_CheckBox:
    case CE_RadioButton:
    case CE_TabBarTab:
        if (keyboardFocus(option))
            drawControlRing(*painter, option->rect, option->palette);
        break;
    case CE_ShapedFrame:
        // Text areas and lists: the ring in their frame.
        if (keyboardFocus(option) && qobject_cast<const QAbstractScrollArea *>(widget))
            drawControlRing(*painter, option->rect, option->palette);
        break;
    default:
        break;
    }
}

int ApplicationStyle::pixelMetric(PixelMetric metric, const QStyleOption *option, const QWidget *widget) const
{
    // A text area's frame as wide as the ring, which the text would cover otherwise.
    if (metric == PM_DefaultFrameWidth
        && (qobject_cast<const QPlainTextEdit *>(widget) || qobject_cast<const QTextEdit *>(widget))) {
        const auto *frame = qstyleoption_cast<const QStyleOptionFrame *>(option);
        if (frame && frame->frameShape == QFrame::StyledPanel)
            return kRingWidth;
    }
    return QProxyStyle::pixelMetric(metric, option, widget);
}

QRect ApplicationStyle::subControlRect(ComplexControl control, const QStyleOptionComplex *option, SubControl part,
                                       const QWidget *widget) const
{
    const auto *slider = qstyleoption_cast<const QStyleOptionSlider *>(option);
    if (control != CC_Slider || !slider)
        return QProxyStyle::subControlRect(control, option, part, widget);
    // The groove ends short of the slider's ends, so that the focus ring around the slider lies
    // on the window and not on the groove.
    QStyleOptionSlider inset(*slider);
    inset.rect = slider->orientation == Qt::Horizontal ? slider->rect.adjusted(kSliderInset, 0, -kSliderInset, 0)
                                                       : slider->rect.adjusted(0, kSliderInset, 0, -kSliderInset);
    return QProxyStyle::subControlRect(control, &inset, part, widget);
}

void ApplicationStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                                          const QWidget *widget) const
{
    QProxyStyle::drawComplexControl(control, option, painter, widget);
    switch (control) {
    case CC_ComboBox:
    case CC_SpinBox:
    case CC_Slider:
    case CC_ToolButton:
        if (keyboardFocus(option))
            drawControlRing(*painter, option->rect, option->palette);
        break;
    default:
        break;
    }
}

} // namespace tovra
