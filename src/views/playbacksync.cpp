/*
 * Keeps a timeline's centred row and a player's position in step, in both directions. m_scrolledID
 * holds the row last centred or asked for, and both directions stop when it already matches, which
 * ends the echo of a scroll or a seek. Scrolls made here open their window before the request goes
 * out, since the view may report centred rows while the signal is still being handled.
 */
#include "views/playbacksync.h"

#include "core/base/uuidtext.h"
#include "views/audioplayer.h"

namespace tovra {

PlaybackSync::PlaybackSync(AudioPlayerModel &player, Clock &clock,
                           std::function<const QList<TranscriptSegment> &()> segments, QObject *parent)
    : QObject(parent)
    , m_player(player)
    , m_clock(clock)
    , m_segments(std::move(segments))
{
    connect(&player, &AudioPlayerModel::currentTimeChanged, this, &PlaybackSync::positionChanged);
}

PlaybackSync::~PlaybackSync()
{
    for (auto id : m_timers)
        m_clock.cancelTimer(id);
}

std::optional<QString> PlaybackSync::playingID(const QList<TranscriptSegment> &segments, double position)
{
    // At position 9.8 the limit is 10.05: a segment starting at 10.0 counts as heard, one at 10.2
    // ends the scan. Segments without an audio position are passed over without ending it.
    const double t = position + lead;
    const TranscriptSegment *heard = nullptr;
    for (const auto &segment : segments) {
        if (!segment.audioStart)
            continue;
        if (*segment.audioStart > t)
            break;
        heard = &segment;
    }
    if (!heard)
        return std::nullopt;
    return QStringLiteral("s-") + uuidText(heard->id);
}

std::optional<QString> PlaybackSync::playingID() const
{
    return playingID(m_segments(), m_player.currentTime());
}

void PlaybackSync::positionChanged()
{
    if (!m_player.isPlaying())
        return;
    const auto id = playingID();
    if (!id || m_scrolledID == id)
        return;
    openWindow(settleTime);
    scrollTo(*id);
}

void PlaybackSync::centred(const std::optional<QString> &id, bool scrolled)
{
    if (id == m_scrolledID)
        return;
    // Recorded before the checks below, so a row brought in by a programmatic scroll also counts
    // as current and is not requested again.
    m_scrolledID = id;
    if (!id || !scrolled || m_programmatic || !id->startsWith(QLatin1String("s-")))
        return;
    const auto uuid = parseUUID(QStringView(*id).mid(2));
    if (!uuid)
        return;
    for (const auto &segment : m_segments()) {
        if (segment.id == *uuid) {
            if (segment.audioStart)
                m_player.seek(*segment.audioStart);
            return;
        }
    }
}

void PlaybackSync::revealTarget(const QString &id)
{
    if (id.isEmpty())
        return;
    openWindow(settleTime);
    scrollTo(id);
}

void PlaybackSync::viewScrolls()
{
    openWindow(settleTime);
}

void PlaybackSync::revealFocus(const QString &id)
{
    if (id.isEmpty())
        return;
    // One window over the wait and the settling after the scroll.
    openWindow(revealDelay + settleTime);
    const LifetimeGuard::Watch watch = m_guard.watch();
    m_timers.append(m_clock.startTimer(revealDelay, [this, watch, id] {
        if (watch.alive())
            scrollTo(id);
    }));
}

void PlaybackSync::scrollTo(const QString &id)
{
    m_scrolledID = id;
    Q_EMIT scrollRequested(id);
}

void PlaybackSync::openWindow(Clock::Duration length)
{
    // If one window opens at 0 ms and another at 300 ms, the first timer fires at 500 ms with an
    // outdated generation and leaves the flag set until 800 ms.
    const quint64 generation = ++m_generation;
    m_programmatic = true;
    const LifetimeGuard::Watch watch = m_guard.watch();
    m_timers.append(m_clock.startTimer(length, [this, watch, generation] {
        if (watch.alive() && m_generation == generation)
            m_programmatic = false;
    }));
    // Forget the timers that have fired long ago; cancelling a fired one is harmless.
    if (m_timers.size() > 64)
        m_timers.remove(0, m_timers.size() - 64);
}

} // namespace tovra
