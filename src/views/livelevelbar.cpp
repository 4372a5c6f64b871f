/*
 * Draws two small fixed-size indicators, an input level bar and a state dot. The setters store a
 * value and schedule a repaint, but only when the value differs; painting then works from the
 * stored values and the widget's current palette. Level and threshold both go through fraction(),
 * so the fill and the mark share one scale.
 */
#include "views/livelevelbar.h"

#include "widgets/viewcolors.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace tovra {

LiveLevelBar::LiveLevelBar(QWidget *parent)
    : QWidget(parent)
{
    setFixedSize(90, 12);
    setAccessibleName(QStringLiteral("level"));
}

float LiveLevelBar::fraction(float value, float scale)
{
    const float quotient = value / scale;
    // The negated comparison also catches a quotient that is not a number, such as 0 / 0.
    if (std::isnan(quotient) || !(quotient >= 0))
        return 0;
    return std::min(quotient, 1.0F);
}

void LiveLevelBar::setLevel(float level)
{
    if (level == m_level)
        return;
    m_level = level;
    update();
}

void LiveLevelBar::setThreshold(float threshold)
{
    if (threshold == m_threshold)
        return;
    m_threshold = threshold;
    update();
}

void LiveLevelBar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF bar(0, 0, width(), height());
    QPainterPath clip;
    clip.addRoundedRect(bar, 3, 3);
    p.setClipPath(clip);
    const QPalette &pal = palette();
    p.fillPath(clip, ViewColors::withOpacity(pal.color(QPalette::WindowText), 0.12));
    const double w = bar.width();
    // At least 2 px stay filled, so silence still shows a sliver: a level of 0.03 fills 18 of the
    // 90 px, 0 fills 2.
    const double filled = std::max(w * fraction(m_level, fullScale), 2.0);
    QPainterPath level;
    level.addRoundedRect(QRectF(0, 0, filled, bar.height()), 3, 3);
    p.fillPath(level, ViewColors::named(aboveThreshold() ? NamedColor::Green : NamedColor::Secondary, pal));
    const double mark = w * fraction(m_threshold, fullScale);
    p.fillRect(QRectF(mark - 1, 0, 2, bar.height()), ViewColors::named(NamedColor::Red, pal));
}

StatusDot::StatusDot(QWidget *parent)
    : QWidget(parent)
{
    setFixedSize(10, 10);
}

void StatusDot::setColor(NamedColor named)
{
    if (named == m_color)
        return;
    m_color = named;
    update();
}

void StatusDot::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(ViewColors::named(m_color, palette()));
    p.drawEllipse(QRectF(0, 0, 10, 10));
}

} // namespace tovra
