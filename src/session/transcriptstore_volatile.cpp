#include "audio/audiorecorder.h"
#include "core/text/debuglog.h"
#include "core/text/graphemes.h"
#include "session/transcriptstore.h"

#include <algorithm>
#include <type_traits>
#include <variant>

namespace tovra {

namespace {

// The recorder's frames per second.
constexpr double recorderRate = 16000.0;

} // namespace

void TranscriptStore::handle(const TranscriptUpdate &update)
{
    std::visit(
        [this](const auto &u) {
            using U = std::decay_t<decltype(u)>;
            if constexpr (std::is_same_v<U, TranscriptUpdate::Volatile>) {
                scheduleVolatile(u.text);
            } else if constexpr (std::is_same_v<U, TranscriptUpdate::Finalized>) {
                DebugLog::log(QStringLiteral("update .finalized: ") + Graphemes::leading(u.text, 40));
                // Where the line began in the audio file: the audio recorded so far less what the
                // engine has taken in since the line's start (lines finalized together each count
                // back from their own start). The engine's clock is never behind the line's end.
                // None without a recorder. A continuation's file follows the earlier audio.
                std::optional<double> audioStart;
                if (m_audioRecorder) {
                    double t = double(m_audioRecorder->framesWritten()) / recorderRate;
                    if (u.start && u.end && *u.end - *u.start >= 0) {
                        const double engineNow = std::max(double(m_engineFramesFed.load()) / recorderRate, *u.end);
                        t -= engineNow - *u.start;
                    }
                    audioStart = (t >= 0 ? t : 0.0) + m_audioPartOffset;
                }
                appendSegment(
                    TranscriptSegment::make(u.text, m_currentEngineName, u.start, u.end, m_clock->now(), audioStart));
                setVolatileText(QString());
                setPendingVolatile(std::nullopt);
                m_assistance->lineAdded();
            } else if constexpr (std::is_same_v<U, TranscriptUpdate::Speaker>) {
                for (qsizetype i = m_segments.size() - 1; i >= 0; --i) {
                    const TranscriptSegment &segment = m_segments.at(i);
                    if (segment.speakerID || !u.matches(segment))
                        continue;
                    m_segments[i].speakerID = u.speaker;
                    Q_EMIT changed(Field::Segments);
                    contentAssigned();
                    break;
                }
            } else if constexpr (std::is_same_v<U, TranscriptUpdate::Status>) {
                setStatusMessage(u.text);
                appendLog(u.text);
            } else {
                static_assert(std::is_same_v<U, TranscriptUpdate::Failure>);
                appendLog(QStringLiteral("⚠️ ") + u.text);
            }
        },
        update.value);
}

void TranscriptStore::scheduleVolatile(const QString &text)
{
    setPendingVolatile(text);
    const double elapsed = double(m_lastVolatileApplyAt.msecsTo(m_clock->now())) / 1000.0;
    if (elapsed >= volatileInterval) {
        flushVolatile();
        return;
    }
    if (m_volatileFlushScheduled)
        return; // the pending showing takes the newest text
    setVolatileFlushScheduled(true);
    spawn(flushVolatileLater(volatileInterval - elapsed, m_guard.watch()), *m_clock);
}

Task<void> TranscriptStore::flushVolatileLater(double seconds, LifetimeGuard::Watch watch)
{
    try {
        co_await sleepForSeconds(seconds);
    } catch (const CancellationError &) {
        // shown now, as if the wait had ended
    }
    if (!watch.alive())
        co_return;
    setVolatileFlushScheduled(false);
    flushVolatile();
}

void TranscriptStore::flushVolatile()
{
    if (!m_pendingVolatile)
        return;
    QString text = *std::exchange(m_pendingVolatile, std::nullopt);
    Q_EMIT changed(Field::PendingVolatile);
    setLastVolatileApplyAt(m_clock->now());
    setVolatileText(std::move(text));
}

} // namespace tovra
