/*
 * Moves the live session between memory, the autosave file and the history, and does the work that
 * hangs on it, such as titling, summarizing and purging old recordings. Until a session is in the
 * history, the autosave file is its fallback: a successful save clears that file and queues a
 * summary, while a failed one writes it. A session saved earlier is merged into its stored record
 * instead of replacing it. Summaries run one at a time, apart from the save that asked for them.
 * Termination takes a synchronous path, since no coroutine can be waited for there.
 */
#include "assist/sessionsummarizer.h"
#include "assist/sessiontitleservice.h"
#include "audio/audiorecorder.h"
#include "audio/audiosourceprobe.h"
#include "audio/diarizationservice.h"
#include "audio/systemaudiocapture.h"
#include "core/async/serialqueue.h"
#include "core/async/timeout.h"
#include "core/base/uuidtext.h"
#include "core/records/audioretention.h"
#include "core/records/sessionpersistence.h"
#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "core/text/debuglog.h"
#include "platform/terminationsignals.h"
#include "session/historystore.h"
#include "session/transcriptstore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSet>

#include <algorithm>

namespace tovra {

namespace {

// The recording's name is derived from the session's identifier alone. purgeExpiredAudio builds
// the same name for its exclusion, so the two must change together.
QString audioPath(const QUuid &id)
{
    return QDir(SessionPersistence::audioDirectory()).filePath(uuidText(id) + QStringLiteral(".m4a"));
}

QString trueOrFalse(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// The calendar event a stored record was bound to, when it carries the event's title and times.
std::optional<CalEvent> storedEvent(const TranscriptSession &record, const QString &calendarId)
{
    // Title, start and end are needed together; if one is missing the session is treated as having
    // no event.
    if (!record.eventTitle || !record.eventStart || !record.eventEnd)
        return std::nullopt;
    CalEvent event;
    // The rebuilt event is identified by the record's own identifier, and its calendarId is a
    // label chosen by the caller.
    event.id = uuidText(record.id);
    event.title = *record.eventTitle;
    event.start = *record.eventStart;
    event.end = *record.eventEnd;
    event.calendarId = calendarId;
    event.attendees = record.attendees.value_or(QList<QString>());
    event.recurringEventId = record.recurringEventId;
    return event;
}

// The chat a continued session stores: every stored message (the history may have added some)
// and the live ones it lacks, by identifier, in the order of their times. A message in both takes
// the live form, which is the newer (a reply still arriving at the earlier save is whole now).
QList<ChatMessage> mergedChat(const QList<ChatMessage> &stored, const QList<ChatMessage> &live)
{
    // Maps each live message to its position, so a stored message finds its live form without a
    // search through the list.
    QHash<QUuid, qsizetype> liveAt;
    for (qsizetype i = 0; i < live.size(); ++i)
        liveAt.insert(live.at(i).id, i);
    QList<ChatMessage> merged;
    QSet<QUuid> taken;
    for (const ChatMessage &message : stored) {
        const auto at = liveAt.constFind(message.id);
        merged.append(at == liveAt.cend() ? message : live.at(*at));
        taken.insert(message.id);
    }
    for (const ChatMessage &message : live)
        if (!taken.contains(message.id))
            merged.append(message);
    // Live-only messages were appended at the end, so sorting puts them in place. Stored A (10:00)
    // and B (10:02) with live B and C (10:01) give A, B, C before the sort and A, C, B after it.
    // The sort is stable, so messages with equal times keep the order they were appended in.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const ChatMessage &a, const ChatMessage &b) { return a.createdAt < b.createdAt; });
    return merged;
}

// The arguments are taken by value because the task is spawned and goes on after its caller has
// returned.
Task<void> purgeInPool(QString folder, qint64 days, QSet<QString> excluding, QDateTime now)
{
    auto job = [folder, days, excluding, now] { AudioRetention::purge(folder, days, excluding, now); };
    co_await runInPool(std::move(job));
}

} // namespace

bool TranscriptStore::isInHistory(const QUuid &id)
{
    // Only the file's existence is checked. A record that cannot be read still counts as present,
    // which is why writeToHistory has a fallback after a failed update.
    return QFile::exists(QDir(SessionPersistence::directory()).filePath(uuidText(id) + QStringLiteral(".json")));
}

// Returns the record as it now stands in the history, which for a continued session is the merged
// one, or nothing if no write succeeded.
std::optional<TranscriptSession> TranscriptStore::writeToHistory(const TranscriptSession &session)
{
    const auto saveWhole = [&session]() -> std::optional<TranscriptSession> {
        if (SessionPersistence::save(session))
            return session;
        return std::nullopt;
    };
    if (!isInHistory(session.id))
        return saveWhole();
    // Saved before (a session continued after a stop): the stored record may have been renamed,
    // its speakers named or its chat carried on from the history since. The live side brings
    // what it owns; the record's title and speaker names stay, its chat is merged with the live
    // one, and the summary is made anew over the whole content.
    SessionPersistence::Change change = [live = session](TranscriptSession &record) {
        record.endedAt = live.endedAt;
        record.engine = live.engine;
        record.segments = live.segments;
        record.chat = mergedChat(record.chat, live.chat);
        record.suggestions = live.suggestions;
        record.eventId = live.eventId;
        record.eventTitle = live.eventTitle;
        record.eventStart = live.eventStart;
        record.eventEnd = live.eventEnd;
        record.attendees = live.attendees;
        record.recurringEventId = live.recurringEventId;
        // Replaced only when the live side has a value, so continuing a session without a new
        // recording does not lose the reference to the earlier one.
        if (live.audioFileName)
            record.audioFileName = live.audioFileName;
        if (live.audioSources)
            record.audioSources = live.audioSources;
        // summarize skips a record that already has a summary, so without this reset the old text
        // would stay beside the longer content.
        record.summary.reset();
    };
    if (std::optional<TranscriptSession> updated = SessionPersistence::updateSync(session.id, std::move(change)))
        return updated;
    // The stored file went away or cannot be read: the live session is written whole.
    return saveWhole();
}

// Writes the live session to the history and returns false only if that fails; the rollover then
// keeps the session live. An empty session counts as success though nothing is written, so a
// caller that needs the record must ask isInHistory.
bool TranscriptStore::saveSession(const QString &trigger, std::optional<QDateTime> end)
{
    if (m_segments.isEmpty() && m_chat.isEmpty() && m_suggestions.isEmpty())
        return true;
    TranscriptSession session = currentSession();
    // Used by a stop that finished after recording had begun again: the session then ends when it
    // was stopped, not when it is saved.
    if (end)
        session.endedAt = end;
    // Speaker labels are normalized on the copy to be stored; the live segments are left as they
    // are.
    session.segments = DiarizationService::normalizedSpeakers(std::move(session.segments));
    const std::optional<TranscriptSession> stored = writeToHistory(session);
    if (!stored) {
        // The live session is not in history: keep it safe in the autosave file and say so.
        const QString message = Tr::tr("セッションを履歴に保存できませんでした");
        DebugLog::log(
            QStringLiteral("saveSession: history write failed (trigger=%1, id=%2)").arg(trigger, uuidText(session.id)));
        appendLog(message);
        setStatusMessage(message);
        persistCurrentNow();
        return false;
    }
    // Reset only after a successful write, so that a failed save leaves the gathered sources for
    // the next attempt.
    if (m_services.audioSources)
        m_services.audioSources->reset();
    // From here endForTermination no longer autosaves this content, as the history holds it.
    setCurrentHistorized(true);
    // The pending autosave is cancelled before its file is removed. One that ran later could bring
    // the file back, and a saved session would be restored as if it had been interrupted.
    m_currentSaveTask.cancel();
    setCurrentSaveTask(TaskHandle());
    SessionPersistence::clearCurrentSession();
    // The history is given the stored record rather than the live one, because a merge may have
    // kept a renamed title or added chat.
    if (m_services.history)
        m_services.history->learn(*stored);
    autoSummarize(session.id);

    const RecordingPipeline::VoxStats vox = m_recording.currentVoxStats();
    const QDateTime now = m_clock->now();
    // 82800 seconds is 23 hours, so an event from midnight to midnight (86400) counts as all-day
    // and a nine-hour one (32400) does not.
    const bool allDay = m_sessionEvent && m_sessionEvent->start.secsTo(m_sessionEvent->end) >= 82800;
    sendUsageEvent(QStringLiteral("session_saved"),
                   {{QStringLiteral("trigger"), trigger},
                    {QStringLiteral("segment_count"), qint64(m_segments.size())},
                    {QStringLiteral("duration_sec"), m_sessionStart.msecsTo(now) / 1000},
                    {QStringLiteral("had_event"), trueOrFalse(m_sessionEvent.has_value())},
                    {QStringLiteral("all_day"), trueOrFalse(allDay)},
                    {QStringLiteral("max_silence_sec"), vox.maxSilenceSeconds},
                    {QStringLiteral("pause_count"), qint64(vox.pauseCount)}});
    return true;
}

// Discards the live session along with its autosave. If recording is under way it does not stop,
// but goes on into the file of the session that follows.
void TranscriptStore::clearCurrent()
{
    m_calendarBinding->cancelIdleClose();
    m_currentSaveTask.cancel();
    setCurrentSaveTask(TaskHandle());
    SessionPersistence::clearCurrentSession();
    // Taken before the reset: the recording to discard is named after the old session, while
    // recordInto below uses the identifier held after it.
    const QUuid oldID = m_sessionID;
    resetCurrentSessionContent();
    m_assistance->setCorrectionCooldownUntil(std::nullopt);
    // A session saved to history refers to its recording: only an unsaved one is discarded; the
    // continuation of a continued session is discarded content either way.
    m_recording.discardRecording(isInHistory(oldID) ? std::nullopt : std::optional<QString>(audioPath(oldID)));
    if (m_isRunning) {
        m_recording.recordInto(audioPath(m_sessionID));
        setStatusMessage(runningStatus());
    }
}

// Fills the live session from a demo record, if there is one, and reports whether it did.
bool TranscriptStore::loadDemoSeedIfPresent()
{
    const std::optional<TranscriptSession> seed = SessionPersistence::loadDemoCurrent();
    if (!seed)
        return false;
    setSegments(seed->segments);
    setChat(seed->chat);
    setSuggestions(seed->suggestions.value_or(QList<WebSuggestion>()));
    setAutoTitle(seed->title);
    if (const std::optional<CalEvent> event = storedEvent(*seed, QStringLiteral("demo")))
        setCurrentEvent(event);
    setStatusMessage(Tr::tr("停止中"));
    DebugLog::log(QStringLiteral("demo seed loaded: %1 segments=%2").arg(seed->title).arg(seed->segments.size()));
    return true;
}

// Brings back the session left in the autosave file. It returns true only when content was
// restored.
bool TranscriptStore::restoreCurrentSessionIfPresent()
{
    // Content already live, or a running recording, takes precedence and is never overwritten by
    // the file.
    if (m_isRunning || !m_segments.isEmpty() || !m_chat.isEmpty())
        return false;
    const std::optional<TranscriptSession> record = SessionPersistence::loadCurrent();
    if (!record)
        return false;
    if (record->segments.isEmpty() && record->chat.isEmpty()) {
        // A record without lines or chat has nothing to bring back; its file is removed so that
        // the next launch does not find it again.
        SessionPersistence::clearCurrentSession();
        return false;
    }
    setSessionID(record->id);
    setSessionStart(record->startedAt);
    setSuggestions(record->suggestions.value_or(QList<WebSuggestion>()));
    setChat(record->chat);
    setSegments(record->segments);
    // A session bound to an event goes by the event's title, so the stored title is taken over
    // only when there is none.
    if (record->eventTitle)
        setAutoTitle(std::nullopt);
    else
        setAutoTitle(record->title);
    if (const std::optional<CalEvent> event = storedEvent(*record, QStringLiteral("recovered"))) {
        setSessionEvent(event);
        setCurrentEvent(event);
    }
    m_calendarBinding->setSuppressBoundaryRolloverOnce(true);
    setStatusMessage(Tr::tr("停止中(前回のセッションを復元しました)"));
    DebugLog::log(QStringLiteral("current session restored: segments=%1 chat=%2")
                      .arg(record->segments.size())
                      .arg(record->chat.size()));
    return true;
}

// Asks the model for a title when the session has lines but neither an event nor a title. A stop
// and a rollover both wait for this before they save, hence the time limit.
Task<void> TranscriptStore::autoTitleIfNeeded()
{
    if (m_sessionEvent || m_autoTitle || m_segments.isEmpty() || !m_services.models)
        co_return;
    const LifetimeGuard::Watch watch = m_guard.watch();
    // Remembered before the wait, to tell afterwards whether the live session is still the one
    // whose text was sent.
    const QUuid session = m_sessionID;
    const SessionTitleService service(settings(), *m_services.models);
    SessionTitleService::Result result;
    try {
        result = co_await withTimeout(titleTimeLimitSeconds, service.evaluate(fullText()));
    } catch (const TimeoutError &) {
        // A timeout is not an error for the caller: no title is set and the save goes ahead.
        if (watch.alive())
            DebugLog::log(QStringLiteral("件名生成: %1 秒以内に応答がなく既定名で履歴化").arg(titleTimeLimitSeconds));
        co_return;
    }
    // The session may have been replaced meanwhile; the title belongs to the one it was made for.
    if (!watch.alive() || m_sessionID != session || m_autoTitle)
        co_return;
    if (result.hasContent && result.title && !result.title->isEmpty()) {
        setAutoTitle(result.title);
        DebugLog::log(QStringLiteral("件名自動生成: ") + *result.title);
    }
}

void TranscriptStore::autoSummarize(const QUuid &sessionID)
{
    // Only waiting sessions are checked. The one being summarized has already left the queue, so a
    // session saved again meanwhile is queued once more and its new content gets its turn.
    if (m_pendingSummarization.contains(sessionID))
        return;
    QList<QUuid> queue = m_pendingSummarization;
    queue.append(sessionID);
    setPendingSummarization(std::move(queue));
    drainSummarizationQueue();
}

// Starts the next summary unless one is running. It is called when a session is queued and again
// when a summary ends, which keeps the queue moving one session at a time.
void TranscriptStore::drainSummarizationQueue()
{
    if (m_summarizationInFlight || m_pendingSummarization.isEmpty())
        return;
    if (!m_services.models || !m_services.onDeviceModel)
        return; // no models to summarize with: the sessions wait (the history asks on demand)
    QList<QUuid> queue = m_pendingSummarization;
    const QUuid id = queue.takeFirst();
    setPendingSummarization(std::move(queue));
    // Set before the task is spawned, so that a call arriving from then on finds the place taken.
    setSummarizationInFlight(true);
    m_summaryTask = spawn(summarize(id, m_guard.watch()), *m_clock);
}

Task<void> TranscriptStore::summarize(QUuid id, LifetimeGuard::Watch watch)
{
    if (!watch.alive())
        co_return;
    bool made = false;
    // Errors are logged and end here, so that a session that cannot be summarized does not hold up
    // those behind it: the flag below is still cleared.
    try {
        auto read = [id] { return SessionPersistence::load(id); };
        const std::optional<TranscriptSession> session = co_await runInPool(std::move(read));
        // A summary made in the meantime is not made twice; an empty one counts as missing.
        if (watch.alive() && session && (!session->summary || session->summary->isEmpty())) {
            const SessionSummarizer summarizer(settings(), *m_services.models, *m_services.onDeviceModel);
            const std::optional<QString> summary = co_await summarizer.summary(*session);
            made = summary && !summary->isEmpty();
        }
    } catch (const std::exception &error) {
        DebugLog::log(QStringLiteral("summary of %1 failed: %2").arg(uuidText(id), QString::fromUtf8(error.what())));
    }
    if (!watch.alive())
        co_return;
    // The text itself is not used here. A summary having been made only means that the history
    // must read the record again to show it.
    if (made && m_services.history) {
        QList<QUuid> summarized;
        summarized.append(id);
        co_await m_services.history->reread(std::move(summarized));
    }
    if (!watch.alive())
        co_return;
    // Cleared before draining, because drainSummarizationQueue returns at once while the flag is
    // set.
    setSummarizationInFlight(false);
    drainSummarizationQueue();
}

void TranscriptStore::purgeExpiredAudio()
{
    const qint64 days = settings().audioRetentionDays();
    // A retention below one day turns purging off, so a setting of 0 keeps the recordings.
    if (days < 1)
        return;
    // The live session's recording is spared whatever its age, as it may still be written to or
    // continued.
    const QSet<QString> excluding{uuidText(m_sessionID) + QStringLiteral(".m4a")};
    const QString folder = SessionPersistence::audioDirectory();
    const QDateTime now = m_clock->now();
    // Spawned without a lifetime watch: the job works only on its copied values and touches
    // nothing of the store.
    spawn(purgeInPool(folder, days, excluding, now), *m_clock);
}

// Ends recording and autosaves unsaved content before returning, without suspending. The result is
// false only when there was something to save and the write failed; an empty session or one
// already in the history gives true.
bool TranscriptStore::endForTermination()
{
    m_currentSaveTask.cancel();
    setCurrentSaveTask(TaskHandle());
    if (m_isRunning) {
        setIsRunning(false);
        m_calendarBinding->endNow();
    }
    // The recording is torn down without waiting; the continuation (also one a stop has not
    // reached yet) is joined onto its session's file, after the joins still under way.
    m_recording.endNow();
    bool written = true;
    if (!m_currentHistorized && !(m_segments.isEmpty() && m_chat.isEmpty() && m_suggestions.isEmpty())) {
        written = SessionPersistence::saveCurrentSync(currentSession());
        if (!written) {
            m_lastWordFailed = true;
            const QString message = Tr::tr("終了前にライブセッションを保存できませんでした");
            DebugLog::log(QStringLiteral("endForTermination: the live session could not be autosaved"));
            appendLog(message);
            setStatusMessage(message);
        }
    }
    // Last, so that the messages logged above, including a failed autosave, reach the log before
    // the process ends.
    DebugLog::flush();
    return written;
}

void endOnTermination(TranscriptStore &store, TerminationSignals &signals)
{
    // The store is the connection's context object, so the handler is disconnected when the store
    // is destroyed and its captured reference is not used after that.
    QObject::connect(&signals, &TerminationSignals::terminating, &store, [&store, &signals](const QString &reason) {
        DebugLog::log(QStringLiteral("endForTermination (%1)").arg(reason));
        store.endForTermination();
        // Quitting is left to the signal source to request. It does not depend on the autosave's
        // result, which endForTermination has already logged if it failed.
        if (signals.quitRequested())
            QCoreApplication::quit();
    });
}

} // namespace tovra
