#include "session/transcriptstore.h"

#include "audio/audiosourceprobe.h"
#include "core/async/mainexecutor.h"
#include "core/base/uuidtext.h"
#include "core/records/sessionpersistence.h"
#include "core/settings/appsettings.h"
#include "core/settings/options.h"
#include "core/text/catalogue.h"
#include "core/text/dateformatters.h"
#include "core/text/debuglog.h"
#include "session/historystore.h"

#include <QDir>
#include <QFileInfo>

namespace tovra {

namespace {

// What the recording pipeline works with, from the controller's services.
RecordingPipeline::Services recordingServices(const TranscriptStore::Services &services, Clock *clock)
{
    RecordingPipeline::Services s;
    s.settings = services.settings;
    s.clock = clock;
    s.restartCapture = services.restartCapture;
    s.makeEngine = services.makeEngine;
    s.makeCapture = services.makeCapture;
    s.permissions = services.permissions;
    s.whisperModels = services.whisperModels;
    s.whisperRuntime = services.whisperRuntime;
    s.localModelFolder = services.localModelFolder;
    s.testAudioPath = services.testAudioPath;
    return s;
}

} // namespace

TranscriptStore::TranscriptStore(Services services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
    , m_clock(m_services.clock ? m_services.clock : &Clock::system())
    , m_recording(recordingServices(m_services, m_clock))
{
    Q_ASSERT(m_services.settings);
    // The times of construction, each read as it is set.
    m_sessionID = QUuid::createUuid();
    m_sessionStart = m_clock->now();
    m_statusMessage = Tr::tr("停止中");
    connectRecording();
    composeAssistance();
    composeCalendar();
    connectHistory();
}

void TranscriptStore::connectHistory()
{
    HistoryStore *history = m_services.history;
    if (!history)
        return;
    connect(history, &HistoryStore::merged, this, [this](const QUuid &target) { autoSummarize(target); });
    connect(history, &HistoryStore::logLine, this, &TranscriptStore::appendLog);
    // The status line while a wrap-up's notes are asked for; afterwards the recording's again
    // while recording, otherwise what it showed when the wrap-up began.
    connect(history, &HistoryStore::changed, this, [this, history](HistoryStore::Field field) {
        if (field == HistoryStore::Field::IsWrappingUp && history->isWrappingUp())
            m_statusBeforeWrapUp = m_statusMessage;
    });
    connect(history, &HistoryStore::wrapUpGenerating, this, [this](bool generating) {
        if (generating)
            setStatusMessage(Tr::tr("まとめを作成中…"));
        else
            setStatusMessage(m_isRunning ? runningStatus() : m_statusBeforeWrapUp);
    });
}

TranscriptStore::~TranscriptStore()
{
    // Tasks left waiting could never touch the controller again (their watches end with it);
    // cancelled, each ends at the next turn of the main executor instead of waiting for ever.
    // The calendar binding cancels its own.
    for (const TaskHandle *task : {&m_currentSaveTask, &m_summaryTask})
        task->cancel();
    // The pipeline and the calendar binding report to the controller no more: what they say
    // while they end has no one to reach.
    m_recording.disconnect(this);
    m_calendarBinding->disconnect(this);
}

QDateTime TranscriptStore::distantPast()
{
    return QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
}

void TranscriptStore::contentAssigned()
{
    setCurrentHistorized(false);
    scheduleCurrentSave();
    Q_EMIT contentChanged();
}

void TranscriptStore::sendUsageEvent(const QString &name, const AnalyticsParams &params) const
{
    if (m_services.sendEvent)
        m_services.sendEvent(name, params);
}

// ---- Live content ----

void TranscriptStore::appendLog(const QString &line)
{
    m_logs.append(line);
    if (m_logs.size() > maxLogLines)
        m_logs.remove(0, m_logs.size() - maxLogLines);
    Q_EMIT changed(Field::Logs);
}

QString TranscriptStore::fullText() const
{
    QString text;
    for (qsizetype i = 0; i < m_segments.size(); ++i) {
        if (i > 0)
            text += QLatin1Char('\n');
        text += m_segments.at(i).text;
    }
    return text;
}

void TranscriptStore::appendSegment(TranscriptSegment segment)
{
    m_segments.append(std::move(segment));
    Q_EMIT changed(Field::Segments);
    contentAssigned();
}

void TranscriptStore::appendSuggestion(WebSuggestion suggestion)
{
    m_suggestions.append(std::move(suggestion));
    Q_EMIT changed(Field::Suggestions);
    contentAssigned();
}

QString TranscriptStore::defaultTitle() const
{
    return Tr::tr("セッション %1").arg(DateFormatters::dateTime().format(m_sessionStart));
}

std::optional<QString> TranscriptStore::audioFileNameIfExists() const
{
    const QString name = uuidText(m_sessionID) + QStringLiteral(".m4a");
    const QFileInfo info(QDir(SessionPersistence::audioDirectory()).filePath(name));
    if (!info.exists() || !info.isFile() || info.size() <= minimumAudioBytes)
        return std::nullopt;
    return name;
}

TranscriptSession TranscriptStore::currentSession() const
{
    TranscriptSession session;
    session.id = m_sessionID;
    if (m_autoTitle)
        session.title = *m_autoTitle;
    else if (m_sessionEvent)
        session.title = m_sessionEvent->title;
    else
        session.title = defaultTitle();
    session.startedAt = m_sessionStart;
    if (!m_isRunning)
        session.endedAt = m_clock->now();
    session.engine = m_currentEngineName.isEmpty() ? displayName(settings().engine()) : m_currentEngineName;
    session.segments = m_segments;
    session.chat = m_chat;
    if (m_sessionEvent) {
        session.eventId = m_sessionEvent->id;
        session.eventTitle = m_sessionEvent->title;
        session.eventStart = m_sessionEvent->start;
        session.eventEnd = m_sessionEvent->end;
        session.attendees = m_sessionEvent->attendees;
        session.recurringEventId = m_sessionEvent->recurringEventId;
    }
    session.audioFileName = audioFileNameIfExists();
    if (!m_suggestions.isEmpty())
        session.suggestions = m_suggestions;
    if (m_services.audioSources) {
        const QList<AudioSourceObservation> sources = m_services.audioSources->observations();
        if (!sources.isEmpty())
            session.audioSources = sources;
    }
    return session;
}

void TranscriptStore::resetCurrentSessionContent()
{
    setSegments({});
    setVolatileText(QString());
    setPendingVolatile(std::nullopt);
    setChat({});
    setSuggestions({});
    m_assistance->beginSession();
    setAutoTitle(std::nullopt);
    setSessionID(QUuid::createUuid());
    setSessionStart(m_clock->now());
}

// ---- Autosave ----

void TranscriptStore::scheduleCurrentSave()
{
    m_currentSaveTask.cancel();
    setCurrentSaveTask(spawn(autosaveAfterDelay(m_guard.watch()), *m_clock));
}

Task<void> TranscriptStore::autosaveAfterDelay(LifetimeGuard::Watch watch)
{
    // The task starts after the step that spawned it: the controller (and its clock) may be gone.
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

void TranscriptStore::persistCurrentNow()
{
    m_currentSaveTask.cancel();
    setCurrentSaveTask(TaskHandle());
    if (m_segments.isEmpty() && m_chat.isEmpty() && m_suggestions.isEmpty()) {
        SessionPersistence::clearCurrentSession();
        return;
    }
    // The outcome comes back from the autosave queue to the main thread (and is dropped there
    // once the controller is gone).
    SessionPersistence::saveCurrent(currentSession(), [this, watch = m_guard.watch()](bool written) {
        mainthread::post([this, watch, written] {
            if (watch.alive())
                reportAutosave(written);
        });
    });
}

void TranscriptStore::reportAutosave(bool written)
{
    if (written) {
        m_autosaveFailing = false;
        return;
    }
    if (m_autosaveFailing)
        return; // said once until an autosave is written again
    m_autosaveFailing = true;
    const QString message = Tr::tr("ライブセッションを自動保存できませんでした(ディスクの空きを確認してください)");
    DebugLog::log(QStringLiteral("autosave: writing the live session failed"));
    appendLog(message);
    setStatusMessage(message);
}

// ---- Setters ----

void TranscriptStore::setSegments(QList<TranscriptSegment> value)
{
    if (!(m_segments == value)) {
        m_segments = std::move(value);
        Q_EMIT changed(Field::Segments);
    }
    contentAssigned();
}

void TranscriptStore::setChat(QList<ChatMessage> value)
{
    if (!(m_chat == value)) {
        m_chat = std::move(value);
        Q_EMIT changed(Field::Chat);
    }
    contentAssigned();
}

void TranscriptStore::updateChatMessage(const QUuid &id, const QString &text, bool streaming)
{
    for (qsizetype i = 0; i < m_chat.size(); ++i) {
        if (m_chat.at(i).id != id)
            continue;
        if (m_chat.at(i).text == text && m_chat.at(i).isStreaming == streaming)
            return;
        ChatMessage &message = m_chat[i];
        message.text = text;
        message.isStreaming = streaming;
        Q_EMIT chatMessageChanged(i);
        // The reply is saved once it has ended; a save made meanwhile holds less than the chat.
        if (streaming)
            setCurrentHistorized(false);
        else
            contentAssigned();
        return;
    }
}

void TranscriptStore::setSuggestions(QList<WebSuggestion> value)
{
    if (!(m_suggestions == value)) {
        m_suggestions = std::move(value);
        Q_EMIT changed(Field::Suggestions);
    }
    contentAssigned();
}

void TranscriptStore::setVolatileText(QString value)
{
    assign(m_volatileText, std::move(value), Field::VolatileText);
}

void TranscriptStore::setPendingVolatile(std::optional<QString> value)
{
    assign(m_pendingVolatile, std::move(value), Field::PendingVolatile);
}

void TranscriptStore::setLastVolatileApplyAt(QDateTime value)
{
    assign(m_lastVolatileApplyAt, std::move(value), Field::LastVolatileApplyAt);
}

void TranscriptStore::setVolatileFlushScheduled(bool value)
{
    assign(m_volatileFlushScheduled, std::move(value), Field::VolatileFlushScheduled);
}

void TranscriptStore::setCurrentHistorized(bool value)
{
    assign(m_currentHistorized, std::move(value), Field::CurrentHistorized);
}

void TranscriptStore::setAutoTitle(std::optional<QString> value)
{
    assign(m_autoTitle, std::move(value), Field::AutoTitle);
}

void TranscriptStore::setSessionID(QUuid value)
{
    assign(m_sessionID, std::move(value), Field::SessionID);
}

void TranscriptStore::setSessionStart(QDateTime value)
{
    assign(m_sessionStart, std::move(value), Field::SessionStart);
}

void TranscriptStore::setCurrentEngineName(QString value)
{
    assign(m_currentEngineName, std::move(value), Field::CurrentEngineName);
}

void TranscriptStore::setIsRunning(bool value)
{
    assign(m_isRunning, std::move(value), Field::IsRunning);
}

void TranscriptStore::setIsStarting(bool value)
{
    assign(m_isStarting, std::move(value), Field::IsStarting);
}

void TranscriptStore::setStatusMessage(QString value, bool warning)
{
    assign(m_statusIsWarning, warning, Field::StatusMessage);
    assign(m_statusMessage, std::move(value), Field::StatusMessage);
}

void TranscriptStore::setLogs(QStringList value)
{
    assign(m_logs, std::move(value), Field::Logs);
}

void TranscriptStore::setNeedsPermission(bool value)
{
    assign(m_needsPermission, std::move(value), Field::NeedsPermission);
}

void TranscriptStore::setSavingStops(int value)
{
    const bool was = isSavingSession();
    m_savingStops = value;
    if (isSavingSession() != was)
        Q_EMIT changed(Field::IsSavingSession);
}

void TranscriptStore::setCurrentEvent(std::optional<CalEvent> value)
{
    assign(m_currentEvent, std::move(value), Field::CurrentEvent);
}

void TranscriptStore::setSessionEvent(std::optional<CalEvent> value)
{
    assign(m_sessionEvent, std::move(value), Field::SessionEvent);
}

void TranscriptStore::setManualEventID(std::optional<QString> value)
{
    assign(m_manualEventID, std::move(value), Field::ManualEventID);
}

void TranscriptStore::setSuggestActive(bool value)
{
    m_assistance->setSuggestActive(value);
}

void TranscriptStore::setCurrentSaveTask(TaskHandle value)
{
    const bool same = !m_currentSaveTask.isValid() && !value.isValid();
    m_currentSaveTask = std::move(value);
    if (!same)
        Q_EMIT changed(Field::CurrentSaveTask);
}

void TranscriptStore::setSummarizationInFlight(bool value)
{
    assign(m_summarizationInFlight, std::move(value), Field::SummarizationInFlight);
}

void TranscriptStore::setPendingSummarization(QList<QUuid> value)
{
    assign(m_pendingSummarization, std::move(value), Field::PendingSummarization);
}

} // namespace tovra
