#pragma once

#include <QWidget>

class QVariantAnimation;

namespace tovra {

class RecordingPipeline;

// A horizontal bar of an audio level against a threshold: the track, the level bar (green at or
// above the threshold, grey below) and a red mark standing at the threshold. 12 px high, as wide
// as its layout makes it. A change of the level moves the bar over 80 ms.
class LevelMeter : public QWidget
{
    Q_OBJECT

public:
    static constexpr int barHeight = 12;
    static constexpr qreal cornerRadius = 3;
    static constexpr qreal minimumBarWidth = 2;
    static constexpr qreal markWidth = 2;

    // Where the parts stand for a width: the level bar's width, the mark's left edge (its
    // centre is at markCentre) and whether the bar is green.
    struct Geometry
    {
        qreal barWidth = 0;
        qreal markLeft = 0;
        qreal markCentre = 0;
        bool reached = false;
        bool operator==(const Geometry &) const = default;
    };

    // The share of the full scale: value / scale in single precision, capped at 1; 0 for a
    // negative quotient or one that is not a number.
    static float fraction(float value, float scale);
    static Geometry geometry(float level, float threshold, float scale, qreal width);

    explicit LevelMeter(QWidget *parent = nullptr);
    LevelMeter(float level, float threshold, float scale, QWidget *parent = nullptr);

    float level() const { return m_level; }
    float threshold() const { return m_threshold; }
    float scale() const { return m_scale; }
    void setLevel(float level);
    void setThreshold(float threshold);
    void setScale(float scale);

    // The geometry at the widget's present width, with the bar at its final width.
    Geometry currentGeometry() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    float m_level = 0;
    float m_threshold = 0;
    float m_scale = 1;
    qreal m_shownFraction = 0; // the bar as drawn while it moves
    QVariantAnimation *m_move = nullptr;
};

// A level meter over the live input level of the recording pipeline, full scale 0.15: it redraws
// whenever the pipeline publishes a new level (0 while nothing records).
class LiveLevelMeter final : public LevelMeter
{
    Q_OBJECT

public:
    static constexpr float fullScale = 0.15f;

    LiveLevelMeter(const RecordingPipeline &recording, float threshold, QWidget *parent = nullptr);
};

} // namespace tovra
