/*
 * Reports speech and silence times in whole seconds, counting the span still open since the last
 * state change without storing it, and restarts the counters from the present moment.
 */
#include "session/transcriptstore.h"

namespace tovra {

TranscriptStore::VoxStats TranscriptStore::currentVoxStats() const
{
    const qint64 elapsed = m_lastVadChangeAt.msecsTo(m_clock->now());
    qint64 active = m_voxActiveMsec;
    qint64 waiting = m_voxWaitingMsec;
    qint64 maxSilence = m_voxMaxSilenceMsec;
    if (m_vadState == VADState::Waiting) {
        waiting += elapsed;
        maxSilence = std::max(maxSilence, elapsed);
    } else {
        active += elapsed;
    }
    // Milliseconds are cut, not rounded: 1999 gives 1.
    return VoxStats{active / 1000, waiting / 1000, m_voxPauseCount, maxSilence / 1000};
}

void TranscriptStore::resetVoxStats()
{
    setVoxActiveMsec(0);
    setVoxWaitingMsec(0);
    setVoxPauseCount(0);
    setVoxMaxSilenceMsec(0);
    setLastVadChangeAt(m_clock->now());
}

} // namespace tovra
