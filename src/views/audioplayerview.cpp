/*
 * Shows the player model as a row of controls and turns clicks and slider moves into calls on it.
 * The view keeps no playback state: every change signal of the model leads to refresh(), which
 * sets the whole row anew from the model. The slider works both ways, so m_updating marks the
 * moves refresh() makes itself and keeps them from coming back as seeks. The model is held by
 * reference and must outlive the view.
 */
#include "views/audioplayerview.h"

#include "core/text/catalogue.h"
#include "views/audioplayer.h"
#include "widgets/symbolicons.h"
#include "widgets/viewcolors.h"

#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QSlider>
#include <QStyleOptionSlider>
#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace tovra {

namespace {

// The slider counts whole milliseconds: 12.5 s is the value 12500.
constexpr int sliderSteps = 1000; // per second

// The seek slider: its track drawn here in the colour of a control's empty state (the style's
// own groove is a shade off the window in the dark appearance, nearly invisible), the part
// played in the highlight colour, and the style's handle over them.
class SeekSlider final : public QSlider
{
public:
    using QSlider::QSlider;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QStyleOptionSlider option;
        initStyleOption(&option);
        const QRect groove = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
        const QRect handle = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
        constexpr qreal thickness = 4;
        // Adding 0.5 gives the middle of the groove's centre pixel row: with the centre at 10, the
        // track runs from 8.5 to 12.5.
        const QRectF track(groove.left(), groove.center().y() + 0.5 - thickness / 2, groove.width(), thickness);
        const QPalette &pal = palette();
        const qreal opacity = isEnabled() ? 1.0 : 0.45;
        painter.setPen(Qt::NoPen);
        painter.setBrush(ViewColors::withOpacity(ViewColors::controlBorder(pal), opacity));
        painter.drawRoundedRect(track, thickness / 2, thickness / 2);
        QRectF played = track;
        // The played part ends under the middle of the handle. The clamp keeps it inside the
        // track, so its width is never negative.
        played.setRight(std::clamp(qreal(handle.center().x()), track.left(), track.right()));
        painter.setBrush(ViewColors::withOpacity(pal.color(QPalette::Highlight), opacity));
        painter.drawRoundedRect(played, thickness / 2, thickness / 2);
        // Only the handle is asked of the style; with the groove included, the style would paint
        // its own over the track just drawn.
        option.subControls = QStyle::SC_SliderHandle;
        style()->drawComplexControl(QStyle::CC_Slider, &option, &painter, this);
    }
};

} // namespace

AudioPlayerView::AudioPlayerView(AudioPlayerModel &model, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
{
    auto *row = new QHBoxLayout(this);
    row->setSpacing(10);
    m_play = new QToolButton(this);
    m_play->setObjectName(QStringLiteral("playButton"));
    m_play->setAutoRaise(true);
    m_play->setIconSize({24, 24});
    m_position = new QLabel(this);
    m_slider = new SeekSlider(Qt::Horizontal, this);
    m_slider->setAccessibleName(Tr::tr("再生位置"));
    m_length = new QLabel(this);
    m_unplayable = new QLabel(Tr::tr("この録音は再生できません"), this);
    m_unplayable->setObjectName(QStringLiteral("unplayable"));
    m_unplayable->setTextFormat(Qt::PlainText);
    row->addWidget(m_play);
    row->addWidget(m_position);
    row->addWidget(m_slider, 1);
    row->addWidget(m_length);
    row->addWidget(m_unplayable);
    QFont caption = font();
    // Ten thirteenths of the widget's font, so 13 points become 10. Only the family comes from the
    // system's fixed font, which keeps digits equally wide as the time runs.
    caption.setPointSizeF(caption.pointSizeF() * 10.0 / 13.0);
    caption.setFamily(QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
    for (auto *label : {m_position, m_length})
        label->setFont(caption);
    QFont message = font();
    message.setPointSizeF(message.pointSizeF() * 10.0 / 13.0);
    m_unplayable->setFont(message);

    connect(m_play, &QToolButton::clicked, this, [this] {
        if (m_model.isPlaying())
            m_model.pause();
        else
            m_model.play();
    });
    connect(m_slider, &QSlider::valueChanged, this, [this](int value) {
        // Only moves that do not come from refresh() seek: the value 2500 asks for 2.5 s.
        if (!m_updating)
            m_model.seek(value / double(sliderSteps));
    });
    connect(&m_model, &AudioPlayerModel::isPlayingChanged, this, &AudioPlayerView::refresh);
    connect(&m_model, &AudioPlayerModel::durationChanged, this, &AudioPlayerView::refresh);
    connect(&m_model, &AudioPlayerModel::currentTimeChanged, this, &AudioPlayerView::refresh);
    connect(&m_model, &AudioPlayerModel::unplayableChanged, this, &AudioPlayerView::refresh);
    // The model signals changes only, so its present state has to be shown once by hand.
    refresh();
}

double AudioPlayerView::sliderEnd(double duration)
{
    // Keeps the range from being empty while the length is 0: the slider then runs from 0 to 100.
    return duration > 0.1 ? duration : 0.1;
}

void AudioPlayerView::refresh()
{
    // Both calls below can emit valueChanged. Without the flag, a position of 1.23456 s would come
    // back as a seek to 1.235 s and move the player on every tick.
    m_updating = true;
    // The range goes first because setValue clamps to it: going from no file to one of 30 s, a
    // position of 5 s would be cut to 0.1 s under the old range.
    m_slider->setRange(0, int(std::lround(sliderEnd(m_model.duration()) * sliderSteps)));
    m_slider->setValue(int(std::lround(m_model.currentTime() * sliderSteps)));
    m_updating = false;
    m_position->setText(AudioPlayerModel::timeLabel(m_model.currentTime()));
    m_length->setText(AudioPlayerModel::timeLabel(m_model.duration()));
    const bool playing = m_model.isPlaying();
    m_play->setToolTip(playing ? Tr::tr("一時停止") : Tr::tr("再生"));
    m_play->setAccessibleName(m_play->toolTip());
    // The highlight colour and pixel ratio are passed in when the icon is made, so a new palette
    // needs a new icon.
    m_play->setIcon(SymbolIcons::icon(playing ? Symbol::PauseCircle : Symbol::PlayCircle, 24,
                                      palette().color(QPalette::Highlight), devicePixelRatioF()));
    const bool unplayable = m_model.isUnplayable();
    m_unplayable->setVisible(unplayable);
    m_play->setEnabled(!unplayable);
    m_slider->setEnabled(!unplayable);
    const QColor secondary = ViewColors::named(NamedColor::Secondary, palette());
    for (auto *label : {m_position, m_length, m_unplayable}) {
        // Each label keeps its own palette and only the text colour is replaced. Set this way, the
        // colour no longer follows the parent's palette, so it has to be set again when that
        // changes.
        QPalette pal = label->palette();
        pal.setColor(QPalette::WindowText, secondary);
        label->setPalette(pal);
    }
}

void AudioPlayerView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // Renews the colours refresh() has put into the icon and the labels. The palettes it sets
    // there belong to the children, so their change events do not lead back here.
    if (event->type() == QEvent::PaletteChange)
        refresh();
}

} // namespace tovra
