/*
 * Closes a session by itself after a long silence. The timer hands over to a separate task, which
 * checks the conditions again, corrects the remaining lines and has a language model judge title
 * and content. The session then goes into history through a rollover, or is discarded if it has no
 * real content. m_isFinalizing keeps a second close out, and after the long waits the code checks
 * that the session is the same and still silent.
 */
#include "assist/sessiontitleservice.h"
#include "core/settings/appsettings.h"
#include "core/text/debuglog.h"
#include "session/transcriptstore.h"

#include <cmath>

namespace tovra {

double TranscriptStore::idleWaitSeconds(double setting)
{
    // Not a number, or below the floor: the floor.
    return setting >= minimumIdleSeconds ? setting : minimumIdleSeconds;
}

// While a shorter event is current, the calendar boundary closes the session, not silence. An
// event of allDaySeconds or longer does not block.
bool TranscriptStore::blockingEventIsCurrent() const
{
    return m_currentEvent && m_currentEvent->start.secsTo(m_currentEvent->end) < allDaySeconds;
}

void TranscriptStore::scheduleIdleFinalize()
{
    // Cancelled before the conditions are tested: each call restarts the wait from zero, and a
    // call that finds a condition unmet leaves no timer running.
    m_idleTask.cancel();
    if (!settings().idleAutoHistoryEnabled() || !settings().vadAutoPause())
        return;
    if (blockingEventIsCurrent() || m_segments.isEmpty() || m_isFinalizing)
        return;
    setIdleTask(spawn(idleTimer(idleWaitSeconds(settings().idleSegmentSeconds()), m_guard.watch()), *m_clock));
}

Task<void> TranscriptStore::idleTimer(double seconds, LifetimeGuard::Watch watch)
{
    co_await sleepForSeconds(seconds); // a cancelled timer ends here
    if (!watch.alive())
        co_return;
    const bool cancelled = co_await isCancelled();
    if (cancelled)
        co_return;
    // The close runs as a task of its own: the rollover it may start cancels this timer.
    spawn(idleFinalizeIfStillIdle(), *m_clock);
}

Task<void> TranscriptStore::idleFinalizeIfStillIdle()
{
    // The state may have changed between the timer's start and this task, so the conditions are
    // tested again.
    if (!m_isRunning || m_recording.vadState() != VADState::Waiting)
        co_return;
    if (blockingEventIsCurrent() || m_segments.isEmpty() || m_isFinalizing)
        co_return;
    co_await idleFinalize();
}

Task<void> TranscriptStore::idleFinalize()
{
    if (m_isFinalizing || m_segments.isEmpty())
        co_return;
    setIsFinalizing(true);
    const LifetimeGuard::Watch watch = m_guard.watch();
    // The close is for this session: a manual save or a rollover during the awaits replaces it.
    const QUuid session = m_sessionID;
    co_await correctRemaining();
    if (!watch.alive())
        co_return;
    SessionTitleService::Result result;
    result.hasContent = true; // without models nothing judges the content: it is kept
    if (m_services.models) {
        const SessionTitleService service(settings(), *m_services.models);
        result = co_await service.evaluate(fullText());
        if (!watch.alive())
            co_return;
    }
    // Must come before anything is saved or cleared: the verdict was reached on the old session's
    // text and would otherwise be applied to its successor.
    if (m_sessionID != session) {
        DebugLog::log(QStringLiteral("アイドル履歴化: セッションが入れ替わったため中止"));
        setIsFinalizing(false);
        co_return;
    }
    if (m_recording.vadState() != VADState::Waiting || !m_isRunning) {
        DebugLog::log(QStringLiteral("アイドル履歴化: 発話再開のため中止"));
        setIsFinalizing(false);
        co_return;
    }
    // Whole seconds, rounded down: 90.7 is reported as 90.
    const qint64 reportedWait = qint64(std::trunc(idleWaitSeconds(settings().idleSegmentSeconds())));
    // Counted now, because the rollover or clearCurrent below changes the live lines.
    const qint64 count = m_segments.size();
    if (result.hasContent) {
        // Set before the rollover so that it is in place when the session is saved, and cleared
        // afterwards so that the next session does not inherit it.
        setAutoTitle(result.title);
        DebugLog::log(QStringLiteral("アイドル履歴化: 件名=") + m_autoTitle.value_or(QStringLiteral("(既定)")));
        sendUsageEvent(QStringLiteral("idle_finalize"),
                       {{QStringLiteral("result"), QStringLiteral("saved")},
                        {QStringLiteral("segment_count"), count},
                        {QStringLiteral("idle_wait_sec"), reportedWait}});
        const std::optional<CalEvent> next = m_currentEvent;
        const QString trigger = QStringLiteral("idle");
        co_await rollover(next, trigger);
        if (!watch.alive())
            co_return;
        setAutoTitle(std::nullopt);
        setIsFinalizing(false);
        co_return;
    }
    DebugLog::log(QStringLiteral("アイドル: 実質内容なし → 破棄"));
    sendUsageEvent(QStringLiteral("idle_finalize"),
                   {{QStringLiteral("result"), QStringLiteral("discarded")},
                    {QStringLiteral("segment_count"), count},
                    {QStringLiteral("idle_wait_sec"), reportedWait}});
    sendUsageEvent(
        QStringLiteral("session_discarded"),
        {{QStringLiteral("reason"), QStringLiteral("idle_no_content")}, {QStringLiteral("segment_count"), count}});
    // Reached only when the model found no content; the lines are dropped without a history save.
    clearCurrent();
    setIsFinalizing(false);
}

} // namespace tovra
