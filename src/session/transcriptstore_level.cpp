/*
 * Carries the input level from the capture thread to the store's own thread, publishes and logs
 * it, and restarts capture when no activity has been heard for too long.
 */
#include "core/text/debuglog.h"
#include "session/transcriptstore.h"

#include <QMetaObject>

#include <cmath>

namespace tovra {

void TranscriptStore::reportLevel(float level)
{
    // Capture thread: only posts; a queued call is dropped once the controller is gone.
    QMetaObject::invokeMethod(
        this, [this, level] { applyLevel(level); }, Qt::QueuedConnection);
}

void TranscriptStore::applyLevel(float level)
{
    // Compared with the last published level, not the last measured one, so a slow drift still
    // shows once it adds up to levelStep.
    if (std::fabs(level - m_inputLevel) >= levelStep)
        setInputLevel(level);
    const QDateTime now = m_clock->now();
    if (m_lastRMSLogAt.msecsTo(now) > qint64(levelLogIntervalSeconds * 1000)) {
        setLastRMSLogAt(now);
        DebugLog::log(QStringLiteral("input RMS=") + QString::asprintf("%.4f", double(level)));
    }
    if (level > activityThreshold) {
        setLastAudioActivityAt(now);
        return;
    }
    if (m_isRunning && !m_isRestartingCapture
        && m_lastAudioActivityAt.msecsTo(now) > qint64(captureStallSeconds * 1000)) {
        if (m_services.restartCapture)
            m_services.restartCapture();
        else
            restartCapture();
    }
}

} // namespace tovra
