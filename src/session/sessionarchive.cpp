#include "session/sessionarchive.h"

#include "assist/sessionsummarizer.h"
#include "assist/sessiontitleservice.h"
#include "audio/audiosourceprobe.h"
#include "audio/diarizationservice.h"
#include "audio/recordingpipeline.h"
#include "core/async/mainexecutor.h"
#include "core/async/timeout.h"
#include "core/base/uuidtext.h"
#include "core/records/audioretention.h"
#include "core/records/sessionpersistence.h"
#include "core/settings/appsettings.h"
#include "core/settings/options.h"
#include "core/text/catalogue.h"
#include "core/text/debuglog.h"
#include "llm/apierror.h"
#include "llm/llmerror.h"
#include "session/historystore.h"
#include "session/livesession.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <algorithm>

namespace tovra {

namespace {

// The calendar event a stored record was bound to, when it carries the event's title and times.
std::optional<CalEvent> storedEvent(const TranscriptSession &record, const QString &calendarId)
{
    if (!record.eventTitle || !record.eventStart || !record.eventEnd)
        return std::nullopt;
    CalEvent event;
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
    std::stable_sort(merged.begin(), merged.end(),
                     [](const ChatMessage &a, const ChatMessage &b) { return a.createdAt < b.createdAt; });
    return merged;
}

Task<void> purgeInPool(QString folder, qint64 days, QSet<QString> excluding, QDateTime now)
{
    auto job = [folder, days, excluding, now] { AudioRetention::purge(folder, days, excluding, now); };
    co_await runInPool(std::move(job));
}

} // namespace

SessionArchive::SessionArchive(Services services, LiveSession &live, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
    , m_clock(m_services.clock ? m_services.clock : &Clock::system())
    , m_live(live)
{
    Q_ASSERT(m_services.settings);
    Q_ASSERT(m_services.history);
    connect(&m_live, &LiveSession::contentChanged, this, &SessionArchive::scheduleCurrentSave);
    // A merged session's summary is made anew.
    connect(m_services.history, &HistoryStore::merged, this, [this](const QUuid &target) { autoSummarize(target); });
}

SessionArchive::~SessionArchive()
{
    // Tasks left waiting could never touch the archive again (their watches end with it);
    // cancelled, each ends at the next turn of the main executor instead of waiting for ever.
    for (const TaskHandle *task : {&m_currentSaveTask, &m_summaryTask})
        task->cancel();
}

void SessionArchive::say(const QString &message)
{
    Q_EMIT logLine(message);
    Q_EMIT status(message);
}

// ---- The live session as a record ----

std::optional<QString> SessionArchive::audioFileNameIfExists() const
{
    const QString name = uuidText(m_live.sessionID()) + QStringLiteral(".m4a");
    const QFileInfo info(QDir(SessionPersistence::audioDirectory()).filePath(name));
    if (!info.exists() || !info.isFile() || info.size() <= RecordingPipeline::minimumAudioBytes)
        return std::nullopt;
    return name;
}

TranscriptSession SessionArchive::currentSession() const
{
    TranscriptSession session;
    session.id = m_live.sessionID();
    const std::optional<CalEvent> &event = m_live.sessionEvent();
    if (m_live.autoTitle())
        session.title = *m_live.autoTitle();
    else if (event)
        session.title = event->title;
    else
        session.title = m_live.defaultTitle();
    session.startedAt = m_live.sessionStart();
    if (!recording())
        session.endedAt = m_clock->now();
    session.engine =
        m_live.currentEngineName().isEmpty() ? displayName(settings().engine()) : m_live.currentEngineName();
    session.segments = m_live.segments();
    session.chat = m_live.chat();
    if (event) {
        session.eventId = event->id;
        session.eventTitle = event->title;
        session.eventStart = event->start;
        session.eventEnd = event->end;
        session.attendees = event->attendees;
        session.recurringEventId = event->recurringEventId;
    }
    session.audioFileName = audioFileNameIfExists();
    if (!m_live.suggestions().isEmpty())
        session.suggestions = m_live.suggestions();
    if (m_services.audioSources) {
        const QList<AudioSourceObservation> sources = m_services.audioSources->observations();
        if (!sources.isEmpty())
            session.audioSources = sources;
    }
    return session;
}

// ---- The autosave file ----

void SessionArchive::scheduleCurrentSave()
{
    m_currentSaveTask.cancel();
    m_currentSaveTask = spawn(autosaveAfterDelay(m_guard.watch()), *m_clock);
}

Task<void> SessionArchive::autosaveAfterDelay(LifetimeGuard::Watch watch)
{
    // The task starts after the step that spawned it: the archive (and its clock) may be gone.
    if (!watch.alive())
        co_return;
    try {
        co_await sleepForSeconds(autosaveDelaySeconds);
    } catch (const CancellationError &) {
        co_return; // a newer change restarted the timer
    }
    if (!watch.alive())
        co_return;
    const bool cancelled = co_await isCancelled();
    if (cancelled)
        co_return;
    persistCurrentNow();
}

void SessionArchive::persistCurrentNow()
{
    m_currentSaveTask.cancel();
    m_currentSaveTask = TaskHandle();
    if (m_live.isEmpty()) {
        SessionPersistence::clearCurrentSession();
        return;
    }
    // The outcome comes back from the autosave queue to the main thread (and is dropped there
    // once the archive is gone).
    SessionPersistence::saveCurrent(currentSession(), [this, watch = m_guard.watch()](bool written) {
        mainthread::post([this, watch, written] {
            if (watch.alive())
                reportAutosave(written);
        });
    });
}

void SessionArchive::reportAutosave(bool written)
{
    if (written) {
        m_autosaveFailing = false;
        return;
    }
    if (m_autosaveFailing)
        return; // said once until an autosave is written again
    m_autosaveFailing = true;
    DebugLog::log(QStringLiteral("autosave: writing the live session failed"));
    say(Tr::tr("ライブセッションを自動保存できませんでした(ディスクの空きを確認してください)"));
}

void SessionArchive::discardAutosave()
{
    m_currentSaveTask.cancel();
    m_currentSaveTask = TaskHandle();
    SessionPersistence::clearCurrentSession();
}

bool SessionArchive::restoreIfPresent()
{
    if (recording() || !m_live.segments().isEmpty() || !m_live.chat().isEmpty())
        return false;
    const std::optional<TranscriptSession> record = SessionPersistence::loadCurrent();
    if (!record)
        return false;
    if (record->segments.isEmpty() && record->chat.isEmpty()) {
        SessionPersistence::clearCurrentSession();
        return false;
    }
    m_live.setSessionID(record->id);
    m_live.setSessionStart(record->startedAt);
    m_live.setSuggestions(record->suggestions.value_or(QList<WebSuggestion>()));
    m_live.setChat(record->chat);
    m_live.setSegments(record->segments);
    if (record->eventTitle)
        m_live.setAutoTitle(std::nullopt);
    else
        m_live.setAutoTitle(record->title);
    if (const std::optional<CalEvent> event = storedEvent(*record, QStringLiteral("recovered"))) {
        m_live.setSessionEvent(event);
        m_live.setCurrentEvent(event);
    }
    DebugLog::log(QStringLiteral("current session restored: segments=%1 chat=%2")
                      .arg(record->segments.size())
                      .arg(record->chat.size()));
    return true;
}

bool SessionArchive::loadDemoSeedIfPresent()
{
    const std::optional<TranscriptSession> seed = SessionPersistence::loadDemoCurrent();
    if (!seed)
        return false;
    m_live.setSegments(seed->segments);
    m_live.setChat(seed->chat);
    m_live.setSuggestions(seed->suggestions.value_or(QList<WebSuggestion>()));
    m_live.setAutoTitle(seed->title);
    if (const std::optional<CalEvent> event = storedEvent(*seed, QStringLiteral("demo")))
        m_live.setCurrentEvent(event);
    DebugLog::log(QStringLiteral("demo seed loaded: %1 segments=%2").arg(seed->title).arg(seed->segments.size()));
    return true;
}

bool SessionArchive::writeLastWord()
{
    m_currentSaveTask.cancel();
    m_currentSaveTask = TaskHandle();
    if (m_live.currentHistorized() || m_live.isEmpty())
        return true;
    if (SessionPersistence::saveCurrentSync(currentSession()))
        return true;
    m_lastWordFailed = true;
    DebugLog::log(QStringLiteral("endForTermination: the live session could not be autosaved"));
    say(Tr::tr("終了前にライブセッションを保存できませんでした"));
    return false;
}

// ---- History ----

bool SessionArchive::isInHistory(const QUuid &id)
{
    return QFile::exists(QDir(SessionPersistence::directory()).filePath(uuidText(id) + QStringLiteral(".json")));
}

std::optional<TranscriptSession> SessionArchive::writeToHistory(const TranscriptSession &session)
{
    HistoryStore &history = *m_services.history;
    const auto saveWhole = [&session, &history]() -> std::optional<TranscriptSession> {
        if (history.add(session))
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
        if (live.audioFileName)
            record.audioFileName = live.audioFileName;
        if (live.audioSources)
            record.audioSources = live.audioSources;
        record.summary.reset();
    };
    if (std::optional<TranscriptSession> updated = history.update(session.id, std::move(change)))
        return updated;
    // A stored file that is there but cannot be read stays as it is: the live session stays in
    // the autosave and the save is said to have failed. One that went away meanwhile is written
    // anew from the live session.
    if (isInHistory(session.id)) {
        DebugLog::log(QStringLiteral("saveSession: the stored file of %1 cannot be read; it is kept as it is")
                          .arg(uuidText(session.id)));
        return std::nullopt;
    }
    return saveWhole();
}

bool SessionArchive::saveToHistory(const QString &trigger, std::optional<QDateTime> end)
{
    if (m_live.isEmpty())
        return true;
    TranscriptSession session = currentSession();
    if (end)
        session.endedAt = end;
    session.segments = DiarizationService::normalizedSpeakers(std::move(session.segments));
    const std::optional<TranscriptSession> stored = writeToHistory(session);
    if (!stored) {
        // The live session is not in history: keep it safe in the autosave file and say so.
        DebugLog::log(
            QStringLiteral("saveSession: history write failed (trigger=%1, id=%2)").arg(trigger, uuidText(session.id)));
        say(Tr::tr("セッションを履歴に保存できませんでした"));
        persistCurrentNow();
        return false;
    }
    if (m_services.audioSources)
        m_services.audioSources->reset();
    m_live.setCurrentHistorized(true);
    discardAutosave();
    autoSummarize(session.id);
    return true;
}

Task<void> SessionArchive::autoTitleIfNeeded()
{
    if (m_live.sessionEvent() || m_live.autoTitle() || m_live.segments().isEmpty() || !m_services.models)
        co_return;
    const LifetimeGuard::Watch watch = m_guard.watch();
    const QUuid session = m_live.sessionID();
    ModelReply::FailureNote failed = [this, watch](const std::exception_ptr &error) {
        if (watch.alive() && !noServerReached(error))
            Q_EMIT titleFailed(describeError(error), APIError::namesSetting(error));
    };
    const SessionTitleService service(settings(), *m_services.models, std::move(failed));
    SessionTitleService::Result result;
    try {
        result = co_await withTimeout(titleTimeLimitSeconds, service.evaluate(m_live.fullText()));
    } catch (const TimeoutError &) {
        if (watch.alive()) {
            DebugLog::log(QStringLiteral("件名生成: %1 秒以内に応答がなく既定名で履歴化").arg(titleTimeLimitSeconds));
            Q_EMIT titleFailed(Tr::tr("%1 秒以内に応答がありませんでした").arg(titleTimeLimitSeconds), false);
        }
        co_return;
    }
    // The session may have been replaced meanwhile; the title belongs to the one it was made for.
    if (!watch.alive() || m_live.sessionID() != session || m_live.autoTitle())
        co_return;
    if (result.hasContent && result.title && !result.title->isEmpty()) {
        m_live.setAutoTitle(result.title);
        DebugLog::log(QStringLiteral("件名自動生成: ") + *result.title);
    }
}

void SessionArchive::purgeExpiredAudio()
{
    const qint64 days = settings().audioRetentionDays();
    if (days < 1)
        return;
    const QSet<QString> excluding{uuidText(m_live.sessionID()) + QStringLiteral(".m4a")};
    const QString folder = SessionPersistence::audioDirectory();
    const QDateTime now = m_clock->now();
    spawn(purgeInPool(folder, days, excluding, now), *m_clock);
}

// ---- The summaries ----

void SessionArchive::autoSummarize(const QUuid &sessionID)
{
    if (m_pendingSummarization.contains(sessionID))
        return;
    m_pendingSummarization.append(sessionID);
    drainSummarizationQueue();
}

void SessionArchive::drainSummarizationQueue()
{
    if (m_summarizationInFlight || m_pendingSummarization.isEmpty())
        return;
    if (!m_services.models || !m_services.onDeviceModel)
        return; // no models to summarize with: the sessions wait (the history asks on demand)
    const QUuid id = m_pendingSummarization.takeFirst();
    m_summarizationInFlight = true;
    m_summaryTask = spawn(summarize(id, m_guard.watch()), *m_clock);
}

Task<void> SessionArchive::summarize(QUuid id, LifetimeGuard::Watch watch)
{
    if (!watch.alive())
        co_return;
    try {
        const Result<TranscriptSession> session = co_await m_services.history->read(id);
        if (watch.alive() && session.ok() && (!session.value().summary || session.value().summary->isEmpty())) {
            ModelReply::FailureNote failed = [this, watch, id](const std::exception_ptr &error) {
                if (watch.alive() && !noServerReached(error))
                    Q_EMIT summaryFailed(id, describeError(error), APIError::namesSetting(error));
            };
            // The summary is stored through the history, whose copy then holds it.
            const SessionSummarizer summarizer(settings(), *m_services.models, *m_services.onDeviceModel,
                                               m_services.history->writer(), std::move(failed));
            co_await summarizer.summary(session.value());
        }
    } catch (const std::exception &error) {
        DebugLog::log(QStringLiteral("summary of %1 failed: %2").arg(uuidText(id), QString::fromUtf8(error.what())));
    }
    if (!watch.alive())
        co_return;
    m_summarizationInFlight = false;
    drainSummarizationQueue();
}

} // namespace tovra
