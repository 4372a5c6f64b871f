/*
 * Closes one session and opens the next while recording goes on, and lets the calendar binding ask
 * for that. A rollover titles and saves the live session, cuts the recording over to a new file,
 * then corrects the saved lines in the stored record. An adapter forwards the binding's questions
 * and requests to the store, so the binding can trigger a rollover and the rollover can call back
 * into the binding. The rollover and correction coroutines take a lifetime watch before they wait
 * and check it afterwards, because the store may be gone by then.
 */
#include "assist/correctionservice.h"
#include "audio/audiorecorder.h"
#include "audio/transcriptionengine.h"
#include "calendar/googlecalendarservice.h"
#include "core/async/timeout.h"
#include "core/base/messageerror.h"
#include "core/base/uuidtext.h"
#include "core/records/sessionpersistence.h"
#include "core/settings/appsettings.h"
#include "core/text/debuglog.h"
#include "session/historystore.h"
#include "session/transcriptstore.h"

#include <QDir>

#include <algorithm>
#include <exception>
#include <utility>

namespace tovra {

// ---- The calendar binding ----

// The live session as the calendar binding works on it: the controller's state, events and
// title, and the operations it asks for (the rollover, the closing correction, the engine's
// flush, the discard).
class TranscriptStore::CalendarSession final : public CalendarBinding::Session
{
public:
    explicit CalendarSession(TranscriptStore &store)
        : m_store(store)
    {}
    bool isRunning() const override { return m_store.m_isRunning; }
    // Silence means the voice detector is waiting for speech.
    bool isSilent() const override { return m_store.m_recording.vadState() == VadState::Waiting; }
    const QList<TranscriptSegment> &segments() const override { return m_store.m_live.segments(); }
    QString fullText() const override { return m_store.m_live.fullText(); }
    QUuid sessionID() const override { return m_store.m_live.sessionID(); }
    std::optional<CalEvent> sessionEvent() const override { return m_store.m_live.sessionEvent(); }
    void setSessionEvent(std::optional<CalEvent> event) override { m_store.m_live.setSessionEvent(std::move(event)); }
    std::optional<CalEvent> currentEvent() const override { return m_store.m_live.currentEvent(); }
    void setCurrentEvent(std::optional<CalEvent> event) override { m_store.m_live.setCurrentEvent(std::move(event)); }
    std::optional<QString> manualEventID() const override { return m_store.m_live.manualEventID(); }
    void setManualEventID(std::optional<QString> id) override { m_store.m_live.setManualEventID(std::move(id)); }
    std::optional<QString> autoTitle() const override { return m_store.m_live.autoTitle(); }
    void setAutoTitle(std::optional<QString> title) override { m_store.m_live.setAutoTitle(std::move(title)); }
    Task<void> correctRemaining() override { return m_store.correctRemaining(); }
    Task<void> flushEngine() override { return m_store.m_recording.flushEngine(); }
    Task<void> rollover(std::optional<CalEvent> next, QString trigger) override
    {
        return m_store.rollover(std::move(next), std::move(trigger));
    }
    // Discarding goes through clearCurrent, which drops the live content but keeps a recording
    // that the history refers to.
    void discard() override { m_store.clearCurrent(); }

private:
    // The adapter keeps no session state of its own, so each answer is the store's present one.
    // The store must outlive it.
    TranscriptStore &m_store;
};

void TranscriptStore::composeCalendar()
{
    // Built before the binding, whose constructor is handed a reference to it.
    m_calendarSession = std::make_unique<CalendarSession>(*this);
    CalendarBinding::Services services;
    services.settings = m_services.settings;
    services.clock = m_clock;
    services.models = m_services.models;
    services.sendEvent = m_services.sendEvent;
    m_calendarBinding = std::make_unique<CalendarBinding>(std::move(services), *m_calendarSession);
    connect(m_calendarBinding.get(), &CalendarBinding::logLine, this, &TranscriptStore::appendLog);
}

// ---- Rollover ----

Task<void> TranscriptStore::rollover(std::optional<CalEvent> next, QString trigger)
{
    // A second request is dropped, not queued. The check and the setting of the flag have no
    // suspension between them, so two callers cannot both pass.
    if (m_rolloverInProgress) {
        DebugLog::log(QStringLiteral("rollover(%1): another rollover is under way").arg(trigger));
        co_return;
    }
    m_rolloverInProgress = true;
    const LifetimeGuard::Watch watch = m_guard.watch();
    m_calendarBinding->cancelIdleClose();
    // Awaited before the cut because the model may take a while. Lines finalized during the wait
    // still join the old session, since its lines are copied only afterwards.
    co_await m_archive.autoTitleIfNeeded();
    if (!watch.alive())
        co_return;

    // No suspension from here to the new recording: every buffer goes to one file or the other.
    const QUuid oldID = m_live.sessionID();
    // Copied before beginNewSession, because the correction at the end works on the old lines
    // after the live session has moved on.
    const QList<TranscriptSegment> oldLines = m_live.segments();
    if (!saveSession(trigger)) {
        // Kept live (and in the autosave file) rather than dropped: the next save tries again.
        m_rolloverInProgress = false;
        co_return;
    }
    // saveSession also returns true for an empty session, which it does not write. Only a record
    // that exists can be corrected later, so the file itself is asked for.
    const bool saved = SessionArchive::isInHistory(oldID);
    const QUuid nextID = QUuid::createUuid();
    // The continuation belongs to the session whose recording closes; the next one records from
    // the start of its own file.
    const std::optional<RecordingPipeline::AudioContinuation> continuation = m_recording.cutRecording();
    beginNewSession();
    m_live.setSessionID(nextID);
    // sessionAudioPath is built from the live session's identifier, so this has to follow
    // setSessionID; before it, the new recording would not go to the file named after nextID.
    m_recording.recordInto(sessionAudioPath());
    m_live.setSessionEvent(next);
    if (next)
        setStatusMessage(runningStatus());
    // Released before the correction below, so a further rollover need not wait for the model to
    // finish with the old session.
    m_rolloverInProgress = false;
    maybeAutoWrapUp();
    // The saved session's recording gets its continuation, apart from this rollover's caller.
    if (continuation)
        spawn(m_recording.joinContinuation(continuation), *m_clock, m_guard.watch());

    // The closing correction runs on the stored copy while the next session records.
    if (saved && settings().correctionEnabled() && m_services.models)
        co_await correctStoredSession(oldID, oldLines);
}

// Corrects the uncorrected lines of a saved session batch by batch, and stores each batch before
// asking for the next. The lines come by value, as the coroutine outlives the live list they were
// copied from.
Task<void> TranscriptStore::correctStoredSession(QUuid id, QList<TranscriptSegment> lines)
{
    const LifetimeGuard::Watch watch = m_guard.watch();
    QList<CorrectionService::Item> pending;
    for (const TranscriptSegment &line : lines)
        if (!line.corrected)
            pending.append(CorrectionService::Item{line.id, line.text});
    qsizetype first = 0;
    // The number of passes is capped, so a very long session may keep some uncorrected lines. With
    // 25 pending lines and batches of 10, for instance, first moves 0, 10, 20 and the third batch
    // holds 5.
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
            // Kept rather than handled here, so that success and failure both pass the lifetime
            // check below before anything else is done.
            failure = std::current_exception();
        }
        if (!watch.alive())
            co_return;
        // One failure or timeout ends the whole correction. Batches already stored stay corrected,
        // and the lines of this one keep their uncorrected mark.
        if (failure) {
            DebugLog::log(QStringLiteral("補正エラー: ") + messageOf(failure));
            co_return;
        }
        QList<QUuid> ids;
        for (const CorrectionService::Item &item : batch)
            ids.append(item.id);
        // The change owns copies of the result and the identifiers, so it does not depend on this
        // pass's locals when the history applies it. It matches lines by identifier, not position,
        // since the stored record may have changed.
        SessionPersistence::Change change = [result, ids](TranscriptSession &record) {
            for (TranscriptSegment &line : record.segments) {
                if (!ids.contains(line.id))
                    continue;
                const auto text = result.constFind(line.id);
                if (text != result.cend() && *text != line.text) {
                    line.originalText = line.text;
                    line.text = *text;
                }
                // Marked even when the service returned nothing or the same text for the line: it
                // has been looked at, and originalText is set only where the text really changed.
                line.corrected = true;
            }
        };
        // Through the history, whose copy then holds the corrected lines.
        const std::optional<TranscriptSession> stored = co_await m_services.history->updateLater(id, std::move(change));
        if (!watch.alive() || !stored)
            co_return; // deleted or unreadable meanwhile: nothing to correct
    }
}

// ---- Manual save ----

Task<void> TranscriptStore::saveCurrentAsHistory()
{
    if (!m_isRunning)
        co_return;
    // The current event is passed on as the next one, so the session that follows stays bound to
    // the same meeting and recording continues.
    co_await rollover(m_live.currentEvent(), QStringLiteral("manual"));
}

// ---- Automatic daily wrap-up ----

void TranscriptStore::maybeAutoWrapUp()
{
    // Runs the day's wrap-up once the last of today's timed events is over. With events ending at
    // 11:00 and 17:30, a call at 16:00 does nothing and one at 17:45 wraps up, provided no event
    // is current and the day is not yet marked as wrapped.
    const std::shared_ptr<GoogleCalendarService> &calendar = m_calendarBinding->calendar();
    if (!calendar)
        return;
    const QDateTime now = m_clock->now();
    const QDate today = now.toLocalTime().date();
    if (!m_services.history || m_services.history->autoWrappedDays().contains(HistoryStore::dayKey(now)))
        return;
    std::optional<QDateTime> lastEnd;
    for (const CalEvent &e : calendar->events()) {
        // All-day events would push the end of the day to midnight, so they are left out, as are
        // events that did not start today in local time.
        if (e.start.secsTo(e.end) >= CalendarBinding::allDaySeconds || e.start.toLocalTime().date() != today)
            continue;
        if (!lastEnd || e.end > *lastEnd)
            lastEnd = e.end;
    }
    // A day without timed events leaves lastEnd empty and is not wrapped up here.
    if (!lastEnd || now < *lastEnd || m_live.currentEvent())
        return;
    m_services.history->wrapUpAutomatically(now);
}

} // namespace tovra
