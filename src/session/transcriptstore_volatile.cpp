/*
 * Applies the recognizer's updates to the live transcript. Finalized lines become segments at
 * once, while partial text goes through a pending slot and is shown at most once per interval, by
 * a delayed flush when it comes too early. Speaker labels may arrive after their line and are
 * matched to stored segments.
 */
#include "core/text/debuglog.h"
#include "core/text/graphemes.h"
#include "session/transcriptstore.h"

#include <algorithm>
#include <type_traits>
#include <variant>

namespace tovra {

void TranscriptStore::handle(const TranscriptUpdate &update)
{
    std::visit(
        [this](const auto &u) {
            using U = std::decay_t<decltype(u)>;
            if constexpr (std::is_same_v<U, TranscriptUpdate::Volatile>) {
                scheduleVolatile(u.text);
            } else if constexpr (std::is_same_v<U, TranscriptUpdate::Finalized>) {
                addFinalizedLine({u.text, u.start, u.end, m_recording.audioStartOf(u.start, u.end)});
            } else if constexpr (std::is_same_v<U, TranscriptUpdate::Speaker>) {
                applySpeaker(u);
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

void TranscriptStore::addFinalizedLine(const RecordingPipeline::FinalizedLine &line)
{
    DebugLog::log(QStringLiteral("update .finalized: ") + Graphemes::leading(line.text, 40));
    appendSegment(
        TranscriptSegment::make(line.text, m_currentEngineName, line.start, line.end, m_clock->now(), line.audioStart));
    // Both the shown and the pending partial text go, or a flush still waiting would bring back
    // words that are now a finished line.
    setVolatileText(QString());
    setPendingVolatile(std::nullopt);
    m_assistance->lineAdded();
}

void TranscriptStore::applySpeaker(const TranscriptUpdate::Speaker &update)
{
    // The newest segment that matches and has no speaker yet takes the label; one update labels
    // one segment at the most.
    for (qsizetype i = m_segments.size() - 1; i >= 0; --i) {
        const TranscriptSegment &segment = m_segments.at(i);
        if (segment.speakerID || !update.matches(segment))
            continue;
        m_segments[i].speakerID = update.speaker;
        Q_EMIT changed(Field::Segments);
        contentAssigned();
        break;
    }
}

void TranscriptStore::scheduleVolatile(const QString &text)
{
    setPendingVolatile(text);
    // Were the interval 0.5 s, a text coming 0.2 s after the last showing would wait the remaining
    // 0.3 s.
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
    // Lowered before the flush, so the next early text can schedule its own wait.
    setVolatileFlushScheduled(false);
    flushVolatile();
}

void TranscriptStore::flushVolatile()
{
    // A finalized line or an immediate flush may have emptied the slot during the wait.
    if (!m_pendingVolatile)
        return;
    QString text = *std::exchange(m_pendingVolatile, std::nullopt);
    Q_EMIT changed(Field::PendingVolatile);
    setLastVolatileApplyAt(m_clock->now());
    setVolatileText(std::move(text));
}

} // namespace tovra
