#include "widgets/capsuleswitch.h"

#include "widgets/applicationstyle.h"
#include "widgets/textscaling.h"
#include "widgets/viewcolors.h"

#include <QPainter>
#include <QPainterPath>
#include <QSignalBlocker>

namespace tovra {

namespace {

constexpr int kIcon = 14;

QFont switchFont()
{
    // The platform's callout size: the switches do not follow the text-size setting.
    return TextScaling::font(TextScale::Standard, TextStyle::Callout);
}

} // namespace

CapsuleSwitch::CapsuleSwitch(const QString &label, QWidget *parent)
    : QAbstractButton(parent)
{
    setText(label);
    setAccessibleName(label);
    // A toggle to assistive technology, its checked state the one set; a click (or a toggle
    // asked by assistive technology) emits toggled, and the owner sets the state it then has.
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void CapsuleSwitch::setState(bool on, Symbol symbol, const QString &help)
{
    m_on = on;
    {
        const QSignalBlocker quiet(this);
        setChecked(on);
    }
    m_symbol = symbol;
    setToolTip(help);
    setAccessibleDescription(help);
    update();
}

QSize CapsuleSwitch::sizeHint() const
{
    const QFontMetrics metrics(switchFont());
    return {11 + kIcon + 5 + metrics.horizontalAdvance(text()) + 11, std::max(kIcon, metrics.height()) + 10};
}

void CapsuleSwitch::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette &pal = palette();
    const QColor tone = ViewColors::named(m_on ? NamedColor::Orange : NamedColor::Secondary, pal);
    QPainterPath capsule;
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    capsule.addRoundedRect(r, r.height() / 2, r.height() / 2);
    const QColor orange = ViewColors::named(NamedColor::Orange, pal);
    p.fillPath(capsule,
               m_on ? ViewColors::withOpacity(orange, 0.22)
                    : ViewColors::withOpacity(pal.color(QPalette::WindowText), isDown() ? 0.14 : 0.07));
    p.setPen(QPen(ViewColors::separator(pal), 1));
    p.drawPath(capsule);
    if (FocusRing::shownOn(*this))
        FocusRing::draw(p, rect(), pal, height() / 2.0, 3); // the outer pixel over the outline
    p.drawPixmap(QPoint(11, (height() - kIcon) / 2), SymbolIcons::pixmap(m_symbol, kIcon, tone, devicePixelRatioF()));
    p.setFont(switchFont());
    p.setPen(tone);
    p.drawText(QRect(11 + kIcon + 5, 0, width() - (11 + kIcon + 5), height()), Qt::AlignLeft | Qt::AlignVCenter,
               text());
}

} // namespace tovra
