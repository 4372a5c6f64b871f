/*
 * Closes the running session into history, opens the next one without losing audio, and decides
 * from calendar events when to do so. A polling loop refreshes the events, picks the current one
 * and compares it with the event the session belongs to. A difference leads to a rollover at once,
 * or to a pending one that waits for silence or a deadline. A manual save takes the same rollover
 * path. The coroutines hold a lifetime watch and test it after long waits, because the store can
 * be destroyed while they are suspended.
 */
#include "assist/correctionservice.h"
#include "audio/audiorecorder.h"
#include "audio/transcriptionengine.h"
#include "calendar/googlecalendarservice.h"
#include "core/async/timeout.h"
#include "core/base/uuidtext.h"
#include "core/records/sessionpersistence.h"
#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "core/text/debuglog.h"
#include "session/historystore.h"
#include "session/transcriptstore.h"

#include <QDir>

#include <algorithm>
#include <exception>

namespace tovra {

namespace {

// Stands in for the id of a missing event, so that two missing events compare equal in
// tickCalendar and a missing one differs from a real one.
const QString noEventID = QStringLiteral("__none__");

QString titleOrNone(const std::optional<CalEvent> &event)
{
    return event ? event->title : QStringLiteral("なし");
}

QString idOrNone(const std::optional<CalEvent> &event)
{
    return event ? event->id : noEventID;
}

// The error must not be null: an exception_ptr can be read only by rethrowing it, and rethrowing a
// null one is undefined.
QString describe(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace

// ---- Rollover ----

Task<void> TranscriptStore::rollover(std::optional<CalEvent> next, QString trigger)
{
    // The title await below lets other tasks run, so a calendar tick or a manual save can arrive
    // here meanwhile. That second request is dropped, not queued.
    if (m_rolloverInProgress) {
        DebugLog::log(QStringLiteral("rollover(%1): another rollover is under way").arg(trigger));
        co_return;
    }
    m_rolloverInProgress = true;
    const LifetimeGuard::Watch watch = m_guard.watch();
    // This timer was measuring silence in the session that is closing now; left running, it could
    // fire early into the next one.
    m_idleTask.cancel();
    setIdleTask(TaskHandle());
    co_await autoTitleIfNeeded();
    if (!watch.alive())
        co_return;

    // No suspension from here to the new recording: every buffer goes to one file or the other.
    const QUuid oldID = m_sessionID;
    // Copied before the content is reset: correctStoredSession works from this list after the live
    // session has moved on.
    const QList<TranscriptSegment> oldLines = m_segments;
    if (!saveSession(trigger)) {
        // Kept live (and in the autosave file) rather than dropped: the next save tries again.
        m_rolloverInProgress = false;
        co_return;
    }
    // A successful saveSession is not taken as proof of a stored record; the closing correction
    // runs only if the old id is found in history.
    const bool saved = isInHistory(oldID);
    const QUuid nextID = QUuid::createUuid();
    // The continuation belongs to the session whose recording closes; the next one records from
    // the start of its own file.
    const std::optional<RecordingPipeline::AudioContinuation> continuation = m_recording.cutRecording();
    resetCurrentSessionContent();
    setSessionID(nextID);
    m_recording.recordInto(sessionAudioPath());
    setSessionEvent(next);
    if (next)
        setStatusMessage(runningStatus());
    // Cleared before the correction below, which can take long, so that a new boundary can roll
    // over while it is still running.
    m_rolloverInProgress = false;
    maybeAutoWrapUp();
    // The saved session's recording gets its continuation, apart from this rollover's caller.
    if (continuation)
        spawn(m_recording.joinContinuation(continuation), *m_clock);

    // The closing correction runs on the stored copy while the next session records.
    if (saved && settings().correctionEnabled() && m_services.models)
        co_await correctStoredSession(oldID, oldLines);
}

// Corrects a session that is no longer live, so results go into the stored record instead of
// through applyCorrections. The first failure, or a missing record, ends the run; batches already
// written stay, and later lines remain marked as uncorrected.
Task<void> TranscriptStore::correctStoredSession(QUuid id, QList<TranscriptSegment> lines)
{
    const LifetimeGuard::Watch watch = m_guard.watch();
    QList<CorrectionService::Item> pending;
    for (const TranscriptSegment &line : lines)
        if (!line.corrected)
            pending.append(CorrectionService::Item{line.id, line.text});
    // Index into pending, not into lines. With a batch size of 20 and 45 pending lines, batches
    // start at 0, 20 and 40 and hold 20, 20 and 5 lines, if the pass limit allows three. Lines
    // beyond the limit are left as they are.
    qsizetype first = 0;
    for (int pass = 1; pass <= LiveAssistance::remainingCorrectionPasses && first < pending.size(); ++pass) {
        const QList<CorrectionService::Item> batch = pending.mid(first, LiveAssistance::correctionBatchSize);
        first += batch.size();
        QStringList context; // the lines before the batch in the session
        const qsizetype at = std::find_if(lines.cbegin(), lines.cend(),
                                          [&](const TranscriptSegment &l) { return l.id == batch.first().id; })
            - lines.cbegin();
        for (qsizetype i = std::max<qsizetype>(0, at - LiveAssistance::correctionContextLines); i < at; ++i)
            context.append(lines.at(i).text);
        const CorrectionService service(settings(), *m_services.models, settings().correctionGlossary());
        CorrectionService::Corrections result;
        std::exception_ptr failure;
        try {
            result = co_await withTimeout(LiveAssistance::correctionTimeLimitSeconds, service.correct(batch, context));
        } catch (...) {
            failure = std::current_exception();
        }
        if (!watch.alive())
            co_return;
        if (failure) {
            DebugLog::log(QStringLiteral("補正エラー: ") + describe(failure));
            co_return;
        }
        QList<QUuid> ids;
        for (const CorrectionService::Item &item : batch)
            ids.append(item.id);
        // Captures copies, so it depends on neither this frame nor the store. Lines are matched by
        // id in the record that update supplies. A line without a replacement is still marked
        // corrected, and originalText is set only if the text really changes.
        SessionPersistence::Change change = [result, ids](TranscriptSession &record) {
            for (TranscriptSegment &line : record.segments) {
                if (!ids.contains(line.id))
                    continue;
                const auto text = result.constFind(line.id);
                if (text != result.cend() && *text != line.text) {
                    line.originalText = line.text;
                    line.text = *text;
                }
                line.corrected = true;
            }
        };
        const std::optional<TranscriptSession> stored = co_await SessionPersistence::update(id, std::move(change));
        if (!watch.alive())
            co_return;
        if (!stored)
            co_return; // deleted or unreadable meanwhile: nothing to correct
        if (m_services.history)
            m_services.history->learn(*stored);
    }
}

// ---- Calendar monitor ----

void TranscriptStore::startCalendarMonitor(std::shared_ptr<GoogleCalendarService> service)
{
    // Ends the previous loop and any pending rollover before a new loop starts, so two never run
    // side by side. A null service therefore works as a plain stop.
    stopCalendarMonitor();
    if (!service)
        return;
    setCalendar(service);
    // With no refresh time, the first tick fetches events immediately.
    setLastEventRefresh(std::nullopt);
    setCalendarTask(spawn(calendarLoop(service, m_guard.watch()), *m_clock));
}

// Passing the current event on keeps the next session attached to it, so the following tick sees
// no boundary while that event stays chosen.
Task<void> TranscriptStore::saveCurrentAsHistory()
{
    if (!m_isRunning)
        co_return;
    co_await rollover(m_currentEvent, QStringLiteral("manual"));
}

// A pending rollover is discarded here, not carried out; the session simply stays open.
void TranscriptStore::stopCalendarMonitor()
{
    m_calendarTask.cancel();
    setCalendarTask(TaskHandle());
    m_pendingRolloverDeadlineTask.cancel();
    setPendingRolloverDeadlineTask(TaskHandle());
    setPendingRollover(false);
    setPendingRolloverTarget(std::nullopt);
    setCalendar(nullptr);
}

// The shared pointer in this frame keeps the service alive while tickCalendar uses it by
// reference. Once m_isRunning is false the loop ends for good, and startCalendarMonitor has to
// start another.
Task<void> TranscriptStore::calendarLoop(std::shared_ptr<GoogleCalendarService> service, LifetimeGuard::Watch watch)
{
    for (;;) {
        if (!watch.alive() || !m_isRunning)
            co_return;
        const bool cancelled = co_await isCancelled();
        if (cancelled)
            co_return;
        co_await tickCalendar(*service);
        if (!watch.alive())
            co_return;
        co_await sleepForSeconds(calendarPollSeconds);
    }
}

Task<void> TranscriptStore::tickCalendar(GoogleCalendarService &service)
{
    const LifetimeGuard::Watch watch = m_guard.watch();
    const QDateTime now = m_clock->now();
    if (!m_lastEventRefresh || m_lastEventRefresh->msecsTo(now) > eventRefreshAgeSeconds * 1000) {
        std::exception_ptr failure;
        try {
            co_await service.refresh(now);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!watch.alive())
            co_return;
        const bool cancelled = co_await isCancelled();
        if (cancelled)
            co_return; // the monitor was stopped during the fetch
        if (failure) {
            const QString description = describe(failure);
            appendLog(Tr::tr("カレンダー取得エラー(後で再試行): %1").arg(description));
            DebugLog::log(QStringLiteral("カレンダー取得エラー(継続・再試行): ") + description);
            // Backdating makes the retry come sooner than a normal refresh. With a refresh age of
            // 300 seconds and an offset of 240, it is due once more than 60 seconds have passed.
            // The tick ends here, so a failed fetch neither changes the current event nor closes a
            // session.
            setLastEventRefresh(now.addSecs(-eventRetryOffsetSeconds));
            co_return;
        }
        setLastEventRefresh(now);
    }

    QList<CalEvent> candidates;
    for (const CalEvent &e : service.events()) {
        if (e.start.secsTo(e.end) >= allDaySeconds)
            continue;
        // The start is inclusive and the end exclusive. With a margin of 300 seconds, an event
        // from 10:00 to 11:00 is a candidate from 9:55:00 until just before 11:05:00.
        if (now >= e.start.addSecs(-eventMarginSeconds) && now < e.end.addSecs(eventMarginSeconds))
            candidates.append(e);
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const CalEvent &a, const CalEvent &b) { return a.start < b.start; });
    setEventCandidates(candidates);

    std::optional<CalEvent> chosen;
    if (m_manualEventID) {
        for (const CalEvent &e : candidates)
            if (e.id == *m_manualEventID) {
                chosen = e;
                break;
            }
    }
    // A manual choice holds only while its event is a candidate; after that it is forgotten and
    // the automatic choice takes over.
    if (!chosen) {
        setManualEventID(std::nullopt);
        // The latest event already begun wins. At 11:10, with events from 10:00 to 12:00 and from
        // 11:00 to 11:30, the second is chosen. On equal starts the first in the list stays, and
        // an event still in its lead-in margin is not picked.
        for (const CalEvent &e : candidates)
            if (e.start <= now && (!chosen || e.start > chosen->start))
                chosen = e;
    }
    setCurrentEvent(chosen);

    // Only ids count: an event that is renamed or moved does not split the session.
    if (idOrNone(chosen) == idOrNone(m_sessionEvent))
        co_return;
    // The first mismatch only attaches the chosen event to the session; the next one rolls over as
    // usual.
    if (m_suppressBoundaryRolloverOnce) {
        setSuppressBoundaryRolloverOnce(false);
        setSessionEvent(chosen);
        DebugLog::log(QStringLiteral("復元セッション: 初回境界は履歴化せず予定を引き継ぎ(") + titleOrNone(chosen)
                      + QStringLiteral(")"));
        co_return;
    }
    // Once the session's event is over, speech may run on, so the rollover waits for a pause.
    // Later ticks replace the target but don't rearm the deadline, so the grace period is not
    // extended. If the event has not ended, the rollover happens at once.
    if (m_sessionEvent && now >= m_sessionEvent->end && settings().vadAutoPause()) {
        if (!m_pendingRollover) {
            DebugLog::log(QStringLiteral("予定終了。次の待機で履歴化を予約: ") + titleOrNone(m_sessionEvent)
                          + QStringLiteral(" -> ") + titleOrNone(chosen));
            armPendingRolloverDeadline();
            setPendingRollover(true);
        }
        setPendingRolloverTarget(chosen);
        if (m_recording.vadState() == VADState::Waiting)
            co_await flushPendingRollover();
        co_return;
    }
    DebugLog::log(QStringLiteral("calendar boundary(即): ") + titleOrNone(m_sessionEvent) + QStringLiteral(" -> ")
                  + titleOrNone(chosen));
    const QString trigger = QStringLiteral("calendar");
    co_await rollover(chosen, trigger);
}

void TranscriptStore::armPendingRolloverDeadline()
{
    m_pendingRolloverDeadlineTask.cancel();
    setPendingRolloverDeadlineTask(spawn(pendingRolloverDeadline(m_guard.watch()), *m_clock));
}

Task<void> TranscriptStore::pendingRolloverDeadline(LifetimeGuard::Watch watch)
{
    co_await sleepForSeconds(pendingRolloverGraceSeconds);
    if (!watch.alive())
        co_return;
    const bool cancelled = co_await isCancelled();
    if (cancelled)
        co_return;
    // Runs apart: the flush cancels this timer.
    spawn(flushPendingRolloverOnDeadline(), *m_clock);
}

Task<void> TranscriptStore::flushPendingRolloverOnDeadline()
{
    if (!m_pendingRollover || !m_isRunning)
        co_return;
    DebugLog::log(
        QStringLiteral("予定終了の猶予(%1秒)超過 → 無音を待たず強制履歴化").arg(qint64(pendingRolloverGraceSeconds)));
    const LifetimeGuard::Watch watch = m_guard.watch();
    // The ordinary flush may run during this wait; flushPendingRollover tests the flag again, so
    // the session is not closed twice.
    co_await m_recording.flushEngine();
    if (!watch.alive())
        co_return;
    co_await flushPendingRollover();
}

Task<void> TranscriptStore::flushPendingRollover()
{
    if (!m_pendingRollover)
        co_return;
    m_pendingRolloverDeadlineTask.cancel();
    setPendingRolloverDeadlineTask(TaskHandle());
    // Target and flag are taken and cleared before the await, so a second caller returns at the
    // first test. If the save then fails, the session keeps its old event and a later tick finds
    // the mismatch again.
    const std::optional<CalEvent> target = m_pendingRolloverTarget;
    setPendingRollover(false);
    setPendingRolloverTarget(std::nullopt);
    DebugLog::log(QStringLiteral("待機検知 → 予定終了でセッションを履歴化"));
    const QString trigger = QStringLiteral("calendar");
    co_await rollover(target, trigger);
}

// ---- Automatic daily wrap-up ----

void TranscriptStore::maybeAutoWrapUp()
{
    if (!m_calendar)
        return;
    const QDateTime now = m_clock->now();
    const QDate today = now.toLocalTime().date();
    // A day already in autoWrappedDays is not wrapped up again, however many rollovers follow.
    if (!m_services.history || m_services.history->autoWrappedDays().contains(HistoryStore::dayKey(now)))
        return;
    std::optional<QDateTime> lastEnd;
    // Only events that start today in local time and are shorter than allDaySeconds count. If the
    // last one ends at 17:30, a rollover at 17:10 does nothing; one at 17:30 or later wraps up,
    // provided no event is current. A day without such events is not wrapped up.
    for (const CalEvent &e : m_calendar->events()) {
        if (e.start.secsTo(e.end) >= allDaySeconds || e.start.toLocalTime().date() != today)
            continue;
        if (!lastEnd || e.end > *lastEnd)
            lastEnd = e.end;
    }
    if (!lastEnd || now < *lastEnd || m_currentEvent)
        return;
    m_services.history->wrapUpAutomatically(now);
}

} // namespace tovra
