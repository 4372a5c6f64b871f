/*
 * Paints a level bar against a threshold mark and moves the bar smoothly between levels. Level,
 * threshold and scale change at once, while m_shownFraction trails the level during the animation;
 * painting takes the bar's width from the trailing value and its colour and the mark from the set
 * ones. Setters ignore an equal value and otherwise end in update(). The live variant feeds
 * setLevel() from the pipeline's change signal.
 */
#include "settings_ui/levelmeter.h"

#include "audio/recordingpipeline.h"
#include "settings_ui/formparts.h"

#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace tovra {

float LevelMeter::fraction(float value, float scale)
{
    const float quotient = value / scale;
    if (std::isnan(quotient) || !(quotient >= 0.0f))
        return 0.0f;
    return std::min(quotient, 1.0f);
}

LevelMeter::Geometry LevelMeter::geometry(float level, float threshold, float scale, qreal width)
{
    Geometry g;
    const qreal f = fraction(level, scale);
    const qreal t = fraction(threshold, scale);
    g.barWidth = std::max(width * f, minimumBarWidth);
    g.markCentre = width * t;
    // A threshold of 0 puts the left edge at -1, so half of the mark falls outside the widget.
    g.markLeft = g.markCentre - markWidth / 2;
    // Compares the raw values, since the fractions are capped: at scale 0.15, level 0.2 and
    // threshold 0.3 both give 1, yet the threshold is not reached.
    g.reached = level >= threshold;
    return g;
}

LevelMeter::LevelMeter(QWidget *parent)
    : LevelMeter(0, 0, 1, parent)
{}

LevelMeter::LevelMeter(float level, float threshold, float scale, QWidget *parent)
    : QWidget(parent)
    , m_level(level)
    , m_threshold(threshold)
    , m_scale(scale)
    , m_shownFraction(fraction(level, scale))
    , m_move(new QVariantAnimation(this))
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_move->setDuration(80);
    m_move->setEasingCurve(QEasingCurve::Linear);
    connect(m_move, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_shownFraction = value.toReal();
        update();
    });
}

void LevelMeter::setLevel(float level)
{
    if (level == m_level)
        return;
    m_level = level;
    m_move->stop();
    // Starts from the bar as drawn now, so a level arriving in mid-move causes no jump. Both ends
    // must be qreal, because QVariantAnimation interpolates only between values of one type.
    m_move->setStartValue(m_shownFraction);
    m_move->setEndValue(qreal(fraction(m_level, m_scale)));
    // A hidden meter takes the new value at once, so it does not show an old level when it
    // appears.
    if (isVisible())
        m_move->start();
    else
        m_shownFraction = fraction(m_level, m_scale);
    update();
}

void LevelMeter::setThreshold(float threshold)
{
    if (threshold == m_threshold)
        return;
    m_threshold = threshold;
    update();
}

void LevelMeter::setScale(float scale)
{
    if (scale == m_scale)
        return;
    m_scale = scale;
    // The running move aims at a fraction of the old scale, so it is dropped and the bar jumps.
    m_move->stop();
    m_shownFraction = fraction(m_level, m_scale);
    update();
}

LevelMeter::Geometry LevelMeter::currentGeometry() const
{
    return geometry(m_level, m_threshold, m_scale, width());
}

QSize LevelMeter::sizeHint() const
{
    return {200, barHeight};
}

QSize LevelMeter::minimumSizeHint() const
{
    return {40, barHeight};
}

void LevelMeter::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal w = width();
    const QRectF whole(0, 0, w, barHeight);
    QPainterPath clip;
    clip.addRoundedRect(whole, cornerRadius, cornerRadius);
    // The mark is a plain rectangle; the clip keeps it inside the rounded corners at either end.
    painter.setClipPath(clip);
    painter.setPen(Qt::NoPen);

    painter.setBrush(formparts::track(palette()));
    painter.drawRoundedRect(whole, cornerRadius, cornerRadius);

    const Geometry g = currentGeometry();
    const qreal shownWidth = std::max(w * m_shownFraction, minimumBarWidth);
    painter.setBrush(formparts::toneColor(g.reached ? formparts::Tone::Green : formparts::Tone::Secondary, palette()));
    painter.drawRoundedRect(QRectF(0, 0, shownWidth, barHeight), cornerRadius, cornerRadius);

    painter.setBrush(formparts::toneColor(formparts::Tone::Red, palette()));
    painter.drawRect(QRectF(g.markLeft, 0, markWidth, barHeight));
}

LiveLevelMeter::LiveLevelMeter(const RecordingPipeline &recording, float threshold, QWidget *parent)
    : LevelMeter(recording.inputLevel(), threshold, fullScale, parent)
{
    connect(&recording, &RecordingPipeline::changed, this, [this, &recording](RecordingPipeline::Field field) {
        if (field == RecordingPipeline::Field::InputLevel)
            setLevel(recording.inputLevel());
    });
}

} // namespace tovra
