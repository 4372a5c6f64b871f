#pragma once

#include "core/async/clock.h"
#include "core/async/lifetimeguard.h"
#include "core/records/transcriptsegment.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace tovra {

class AudioPlayerModel;

// Couples a timeline to the player of its recording. While playing, the line being heard (the
// last segment with an audio position at most 0.25 s after the player's, scanning in list order
// and stopping at the first that starts later) is centred; when the user brings another line to
// the centre, the player moves to its audio position. Scrolls the timeline makes itself open a
// window of 0.5 s in which centred rows are not the user's choice; every window carries a
// generation, so an older window's end never closes a newer one.
class PlaybackSync final : public QObject
{
    Q_OBJECT

public:
    static constexpr double lead = 0.25;
    static constexpr Clock::Duration settleTime = std::chrono::milliseconds(500);
    static constexpr Clock::Duration revealDelay = std::chrono::milliseconds(250);

    PlaybackSync(AudioPlayerModel &player, Clock &clock, std::function<const QList<TranscriptSegment> &()> segments,
                 QObject *parent = nullptr);
    ~PlaybackSync() override;

    static std::optional<QString> playingID(const QList<TranscriptSegment> &segments, double position);
    std::optional<QString> playingID() const;

    // The row at the centre after a scroll (the user's or the view's own), or, with scrolled
    // false, after the view was laid out anew (shown, resized, rows added): that is never a seek.
    void centred(const std::optional<QString> &id, bool scrolled = true);
    const std::optional<QString> &scrolledID() const { return m_scrolledID; }
    bool programmatic() const { return m_programmatic; }

    // The view scrolls on its own (to the end of its chat): the rows it brings to the centre in
    // the next 0.5 s are not the user's choice.
    void viewScrolls();
    // Centres a search target now, or a handed-over focus 0.25 s after the view is shown.
    void revealTarget(const QString &id);
    void revealFocus(const QString &id);

    AudioPlayerModel &player() const { return m_player; }

Q_SIGNALS:
    // The view is to centre this row.
    void scrollRequested(const QString &id);

private:
    void positionChanged();
    void scrollTo(const QString &id);
    // Opens a window that closes after `length`, unless a newer one was opened.
    void openWindow(Clock::Duration length);

    AudioPlayerModel &m_player;
    Clock &m_clock;
    std::function<const QList<TranscriptSegment> &()> m_segments;
    std::optional<QString> m_scrolledID;
    bool m_programmatic = false;
    quint64 m_generation = 0;
    QList<Clock::TimerID> m_timers;
    LifetimeGuard m_guard; // the watches of its callbacks and tasks
};

} // namespace tovra
