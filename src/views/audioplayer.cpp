/*
 * Plays one audio file through Qt Multimedia and publishes length, position, playing and
 * unplayable states as signals. A load checks the path, opens the backend and waits for its
 * callback, which sets the length, then applies a seek and a Play asked for meanwhile. While
 * playing, a timer that is set again after each tick copies the backend's position into the model.
 * Load numbers and lifetime watches make late callbacks do nothing.
 */
#include "views/audioplayer.h"

#include "core/base/regularfile.h"
#include "core/text/debuglog.h"

#include <QAudioOutput>
#include <QFileInfo>
#include <QMediaPlayer>
#include <QUrl>

#include <cmath>

namespace tovra {

namespace {

class MediaPlayerBackend final : public AudioOutputBackend
{
public:
    MediaPlayerBackend()
    {
        m_player.setAudioOutput(&m_output);
        // Loading can end through a status change or an error, and both may come for one file;
        // finish() lets the first through and ignores the rest.
        QObject::connect(&m_player, &QMediaPlayer::mediaStatusChanged, &m_player,
                         [this](QMediaPlayer::MediaStatus status) {
                             if (status == QMediaPlayer::LoadedMedia)
                                 finish(true);
                             else if (status == QMediaPlayer::InvalidMedia)
                                 finish(false);
                         });
        QObject::connect(&m_player, &QMediaPlayer::errorOccurred, &m_player,
                         [this](QMediaPlayer::Error error, const QString &) {
                             if (error != QMediaPlayer::NoError)
                                 finish(false);
                         });
    }

    void open(const QString &path, std::function<void(bool, double)> loaded) override
    {
        m_loaded = std::move(loaded);
        m_player.setSource(QUrl::fromLocalFile(path));
        // The source may already be loaded when setSource returns. If the signal has reported it
        // too, this second finish() finds no callback and does nothing.
        if (m_player.mediaStatus() == QMediaPlayer::LoadedMedia)
            finish(true);
    }
    void close() override
    {
        // Dropped before the player is touched, so that status changes caused by the stop and the
        // empty source report nothing to the old caller.
        m_loaded = nullptr;
        m_player.stop();
        m_player.setSource({});
    }
    double position() const override { return double(m_player.position()) / 1000.0; }
    // Seconds to whole milliseconds, rounded: 1.2346 s becomes 1235 ms.
    void setPosition(double seconds) override { m_player.setPosition(qint64(std::llround(seconds * 1000.0))); }
    void play() override { m_player.play(); }
    void pause() override { m_player.pause(); }
    void stop() override { m_player.stop(); }
    bool isPlaying() const override { return m_player.playbackState() == QMediaPlayer::PlayingState; }

private:
    void finish(bool ok)
    {
        if (!m_loaded)
            return;
        // Emptied before the call, so each open reports at most once and a callback that opens
        // another file does not have its new callback wiped afterwards.
        auto loaded = std::move(m_loaded);
        m_loaded = nullptr;
        loaded(ok, ok ? double(m_player.duration()) / 1000.0 : 0.0);
    }

    QMediaPlayer m_player;
    QAudioOutput m_output;
    std::function<void(bool, double)> m_loaded;
};

} // namespace

std::unique_ptr<AudioOutputBackend> makeMediaPlayerBackend()
{
    return std::make_unique<MediaPlayerBackend>();
}

void chooseMediaBackend()
{
    // A variable that is set but empty counts as unset and is overwritten.
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", mediaBackend);
}

AudioPlayerModel::AudioPlayerModel(std::unique_ptr<AudioOutputBackend> backend, Clock &clock, QObject *parent)
    : QObject(parent)
    , m_backend(std::move(backend))
    , m_clock(clock)
{}

AudioPlayerModel::~AudioPlayerModel()
{
    stopTimer();
}

void AudioPlayerModel::load(const QString &path)
{
    // Must come before m_loaded is cleared: stop() reaches the backend only while a file is
    // loaded.
    stop();
    m_backend->close();
    m_loaded = false;
    m_opening = false;
    m_pendingSeek.reset();
    m_playWhenLoaded = false;
    setDuration(0);
    setCurrentTime(0);
    // Each load takes a new number, and a callback carrying an older one is ignored, so a slow
    // file cannot overwrite the state of the one asked for after it.
    const quint64 load = ++m_loads;
    // The backend opens the file on this thread: a FIFO would block it until a writer came, and
    // a link could lead to one. Only a regular file, reached without a link, is handed on.
    if (const Result<void> usable = RegularFile::check(path); !usable) {
        DebugLog::log(
            QStringLiteral("録音を再生できません: %1: %2").arg(QFileInfo(path).fileName(), usable.error().message));
        setUnplayable(true);
        return;
    }
    setUnplayable(false);
    // Set before open(), which may call back before it returns; set afterwards, it would leave the
    // model loading for good.
    m_opening = true;
    const LifetimeGuard::Watch watch = m_guard.watch();
    m_backend->open(path, [this, watch, load](bool ok, double duration) {
        if (!watch.alive() || m_loads != load)
            return;
        m_opening = false;
        m_loaded = ok;
        // The length comes before the pending seek, which is clamped to it, and m_opening is
        // already false, or seek() would only store the request again. Play comes last because it
        // starts from the position the seek left.
        setDuration(ok && std::isfinite(duration) && duration > 0 ? duration : 0);
        setUnplayable(!ok);
        if (!ok)
            return;
        if (m_pendingSeek) {
            const double t = *std::exchange(m_pendingSeek, std::nullopt);
            seek(t);
        }
        if (std::exchange(m_playWhenLoaded, false))
            play();
    });
}

void AudioPlayerModel::play()
{
    if (!m_loaded) {
        // Pressed while the file is still opening: play once it is open.
        if (m_opening)
            m_playWhenLoaded = true;
        return;
    }
    // The model's position decides where playing starts, so Play resumes there even after a stop,
    // and begins at 0 once the end has been reached.
    m_backend->setPosition(m_currentTime);
    m_backend->play();
    setPlaying(true);
    startTimer();
}

void AudioPlayerModel::pause()
{
    // A Pause while the file is still opening withdraws an earlier Play.
    m_playWhenLoaded = false;
    if (m_loaded)
        m_backend->pause();
    setPlaying(false);
    stopTimer();
}

void AudioPlayerModel::stop()
{
    m_playWhenLoaded = false;
    if (m_loaded)
        m_backend->stop();
    setPlaying(false);
    stopTimer();
}

void AudioPlayerModel::seek(double seconds)
{
    const double t = std::isnan(seconds) || seconds < 0 ? 0.0 : seconds;
    if (m_opening) {
        // The length is not known yet: keep the request for when it is.
        m_pendingSeek = t;
        return;
    }
    // With a length of 12.5, a seek to 20 gives 12.5. With no file loaded the length is 0, so the
    // position stays 0.
    setCurrentTime(std::min(t, m_duration));
    if (m_loaded)
        m_backend->setPosition(m_currentTime);
}

QString AudioPlayerModel::timeLabel(double seconds)
{
    if (!std::isfinite(seconds))
        return QStringLiteral("0:00");
    const auto whole = std::llround(seconds);
    // The sign is taken off before dividing, so -75 gives "-1:15" and not a minus in both parts;
    // -0.4 rounds to 0 and gets no sign.
    const auto magnitude = whole < 0 ? -whole : whole;
    return QStringLiteral("%1%2:%3")
        .arg(whole < 0 ? QStringLiteral("-") : QString())
        .arg(magnitude / 60)
        .arg(magnitude % 60, 2, 10, QLatin1Char('0'));
}

void AudioPlayerModel::tick()
{
    if (!m_loaded)
        return;
    setCurrentTime(m_backend->position());
    if (!m_backend->isPlaying()) {
        setPlaying(false);
        stopTimer();
        // The last position read may fall a little short of the length: for 10 s, 9.8 counts as
        // the end and returns to 0, while a halt at 5 keeps its place.
        if (m_currentTime >= m_duration - 0.25)
            setCurrentTime(0);
    }
}

void AudioPlayerModel::startTimer()
{
    stopTimer();
    const LifetimeGuard::Watch watch = m_guard.watch();
    m_timer = m_clock.startTimer(tickInterval, [this, watch] {
        if (!watch.alive())
            return;
        // This timer has fired, so its id is cleared before tick(), whose stopTimer() would
        // otherwise cancel it. The next one starts only if playing goes on and no slot called
        // during the tick has started one already.
        m_timer = 0;
        tick();
        if (m_isPlaying && !m_timer)
            startTimer();
    });
}

void AudioPlayerModel::stopTimer()
{
    if (m_timer)
        m_clock.cancelTimer(std::exchange(m_timer, 0));
}

void AudioPlayerModel::setPlaying(bool on)
{
    if (on == m_isPlaying)
        return;
    // Stored before the signal, as in the setters below, so that a slot reading the model sees the
    // new value; an unchanged value emits nothing.
    m_isPlaying = on;
    Q_EMIT isPlayingChanged(on);
}

void AudioPlayerModel::setUnplayable(bool on)
{
    if (on == m_unplayable)
        return;
    m_unplayable = on;
    Q_EMIT unplayableChanged(on);
}

void AudioPlayerModel::setDuration(double value)
{
    if (value == m_duration)
        return;
    m_duration = value;
    Q_EMIT durationChanged(value);
}

void AudioPlayerModel::setCurrentTime(double value)
{
    if (value == m_currentTime)
        return;
    m_currentTime = value;
    Q_EMIT currentTimeChanged(value);
}

} // namespace tovra
