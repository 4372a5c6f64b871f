#pragma once

#include "core/async/clock.h"
#include "core/async/lifetimeguard.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace tovra {

// What plays a recording: the media framework's player in the program, a fake in tests.
// Positions are seconds. Loading may finish later; `loaded` is then called with the length (0
// when the file could not be opened).
class AudioOutputBackend
{
public:
    virtual ~AudioOutputBackend() = default;
    // Starts opening the file; `loaded` runs once it is open or has failed.
    virtual void open(const QString &path, std::function<void(bool ok, double duration)> loaded) = 0;
    virtual void close() = 0;
    virtual double position() const = 0;
    virtual void setPosition(double seconds) = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void stop() = 0;
    virtual bool isPlaying() const = 0;
};

// Qt Multimedia's player with the default audio output.
std::unique_ptr<AudioOutputBackend> makeMediaPlayerBackend();

// The media backend the program plays through: Qt Multimedia's FFmpeg backend. It reads the true
// length of our fragmented recordings, where its GStreamer backend reads them short, and its
// position moves on from the first tick after Play and stands still for shorter spells
// (bench/bench_playback measures both).
inline constexpr const char *mediaBackend = "ffmpeg";
// Chooses that backend for the process through QT_MEDIA_BACKEND, which Qt reads when the first
// media object is made: call it before any exists. A backend the user named there is kept.
void chooseMediaBackend();

// The playback of a saved session's recording: play, pause, the position and the length, for the
// player row and the timeline that follows it. While playing, the position is read every 0.2 s;
// when the player has stopped by itself at the end, the position goes back to 0. A seek made
// before the file has finished loading is applied once it has, within the real length. Only a
// regular file reached without a symbolic link is handed to the backend (RegularFile::check);
// anything else, and a file the backend cannot open, leaves the model unplayable, with one
// debug-log line for a refused file.
class AudioPlayerModel final : public QObject
{
    Q_OBJECT

public:
    static constexpr Clock::Duration tickInterval = std::chrono::milliseconds(200);

    explicit AudioPlayerModel(std::unique_ptr<AudioOutputBackend> backend, Clock &clock = Clock::system(),
                              QObject *parent = nullptr);
    ~AudioPlayerModel() override;

    void load(const QString &path);
    void play();
    void pause();
    void stop();
    // Clamped to 0 … duration; a value that is not a number gives 0.
    void seek(double seconds);

    bool isPlaying() const { return m_isPlaying; }
    double duration() const { return m_duration; }
    double currentTime() const { return m_currentTime; }
    bool hasPlayer() const { return m_loaded; }
    bool isLoading() const { return m_opening; }
    // The last file asked for could not be played.
    bool isUnplayable() const { return m_unplayable; }
    bool timerRunning() const { return m_timer != 0; }

    // "m:ss" of the whole seconds rounded half away from zero (no hours field); 0:00 for a time
    // that is not finite.
    static QString timeLabel(double seconds);

Q_SIGNALS:
    void isPlayingChanged(bool playing);
    void durationChanged(double duration);
    void currentTimeChanged(double seconds);
    void unplayableChanged(bool unplayable);

private:
    void tick();
    void startTimer();
    void stopTimer();
    void setPlaying(bool on);
    void setUnplayable(bool on);
    void setDuration(double value);
    void setCurrentTime(double value);

    std::unique_ptr<AudioOutputBackend> m_backend;
    Clock &m_clock;
    Clock::TimerID m_timer = 0;
    quint64 m_loads = 0;
    bool m_opening = false; // a file is being opened
    bool m_loaded = false; // a file is open
    std::optional<double> m_pendingSeek; // asked while the file was still opening
    bool m_playWhenLoaded = false;
    bool m_isPlaying = false;
    bool m_unplayable = false;
    double m_duration = 0;
    double m_currentTime = 0;
    LifetimeGuard m_guard; // the watches of its callbacks and tasks
};

} // namespace tovra
