#pragma once

#include <QWidget>

class QLabel;
class QSlider;
class QToolButton;

namespace tovra {

class AudioPlayerModel;

// The control row of a recording: play or pause, the position, a slider to seek and the length;
// while the recording cannot be played, the controls are off and a line says so.
class AudioPlayerView final : public QWidget
{
    Q_OBJECT

public:
    explicit AudioPlayerView(AudioPlayerModel &model, QWidget *parent = nullptr);

    QToolButton *playButton() const { return m_play; }
    QSlider *slider() const { return m_slider; }
    QLabel *positionLabel() const { return m_position; }
    QLabel *lengthLabel() const { return m_length; }
    // Says that the recording cannot be played, while it cannot.
    QLabel *unplayableLabel() const { return m_unplayable; }
    // The slider's range in seconds: 0 … the length, or 0 … 0.1 for a length up to 0.1 s.
    static double sliderEnd(double duration);

protected:
    void changeEvent(QEvent *event) override;

private:
    void refresh();

    AudioPlayerModel &m_model;
    QToolButton *m_play;
    QLabel *m_position;
    QSlider *m_slider;
    QLabel *m_length;
    QLabel *m_unplayable = nullptr;
    bool m_updating = false;
};

} // namespace tovra
