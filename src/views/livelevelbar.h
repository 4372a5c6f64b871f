#pragma once

#include "widgets/viewcolors.h"

#include <QWidget>

namespace tovra {

// The live input level as a small bar (12 px high) with a red mark at the silence threshold:
// full scale is a level of 0.15; the bar is green at or above the threshold, in the secondary
// colour below it. Levels and thresholds beyond full scale fill or mark the whole width.
class LiveLevelBar final : public QWidget
{
    Q_OBJECT

public:
    static constexpr float fullScale = 0.15F;

    explicit LiveLevelBar(QWidget *parent = nullptr);

    void setLevel(float level);
    void setThreshold(float threshold);
    float level() const { return m_level; }
    float threshold() const { return m_threshold; }

    // level / scale capped at 1; 0 for a negative quotient or one that is not a number.
    static float fraction(float value, float scale);
    // Whether the bar is drawn green.
    bool aboveThreshold() const { return m_level >= m_threshold; }

    QSize sizeHint() const override { return {90, 12}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    float m_level = 0;
    float m_threshold = 0;
};

// The recording state as a filled 10 px circle in a named colour.
class StatusDot final : public QWidget
{
    Q_OBJECT

public:
    explicit StatusDot(QWidget *parent = nullptr);
    void setColor(NamedColor named);
    NamedColor color() const { return m_color; }
    QSize sizeHint() const override { return {10, 10}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    NamedColor m_color = NamedColor::Secondary;
};

} // namespace tovra
