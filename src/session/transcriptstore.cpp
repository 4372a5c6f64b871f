#include "session/transcriptstore.h"

#include "audio/audiosourceprobe.h"
#include "core/base/observedfield.h"
#include "core/base/uuidtext.h"
#include "core/records/sessionpersistence.h"
#include "core/text/catalogue.h"
#include "core/text/debuglog.h"
#include "platform/terminationsignals.h"
#include "session/historystore.h"

#include <QCoreApplication>
#include <QDir>

#include <utility>

namespace tovra {

namespace {

// What the recording pipeline works with, from the controller's services.
RecordingPipeline::Services recordingServices(const TranscriptStore::Services &services, Clock *clock)
{
    RecordingPipeline::Services s = services.recording;
    s.settings = services.settings;
    s.clock = clock;
    return s;
}

// What the archive works with, from the controller's services.
SessionArchive::Services archiveServices(const TranscriptStore::Services &services, Clock *clock,
                                         std::function<bool()> isRecording)
{
    SessionArchive::Services s;
    s.settings = services.settings;
    s.clock = clock;
    s.models = services.models;
    s.onDeviceModel = services.onDeviceModel;
    s.history = services.history;
    s.audioSources = services.audioSources;
    s.isRecording = std::move(isRecording);
    return s;
}

QString audioPath(const QUuid &id)
{
    return QDir(SessionPersistence::audioDirectory()).filePath(uuidText(id) + QStringLiteral(".m4a"));
}

QString trueOrFalse(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

// The live view's reading of the assistance and the calendar binding: each value is the part's,
// and a change the part notifies is passed on under this state's field.
class TranscriptStore::PartsServiceState final : public LiveServiceState
{
public:
    PartsServiceState(const LiveAssistance &assistance, const CalendarBinding &calendar)
        : m_assistance(assistance)
        , m_calendar(calendar)
    {
        connect(&assistance, &LiveAssistance::changed, this, [this](LiveAssistance::Field field) {
            if (field == LiveAssistance::Field::IsCorrecting)
                Q_EMIT changed(Field::IsCorrecting);
            else if (field == LiveAssistance::Field::AssistNotice)
                Q_EMIT changed(Field::AssistNotice);
        });
        connect(&calendar, &CalendarBinding::changed, this, [this](CalendarBinding::Field field) {
            if (field == CalendarBinding::Field::EventCandidates)
                Q_EMIT changed(Field::EventCandidates);
        });
    }

    bool isCorrecting() const override { return m_assistance.isCorrecting(); }
    const QString &assistNotice() const override { return m_assistance.assistNotice(); }
    const QList<CalEvent> &eventCandidates() const override { return m_calendar.eventCandidates(); }

private:
    const LiveAssistance &m_assistance;
    const CalendarBinding &m_calendar;
};

TranscriptStore::TranscriptStore(Services services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
    , m_clock(m_services.clock ? m_services.clock : &Clock::system())
    , m_recording(recordingServices(m_services, m_clock))
    , m_live(m_clock)
    , m_archive(archiveServices(m_services, m_clock, [this] { return m_isRunning; }), m_live)
{
    Q_ASSERT(m_services.settings);
    m_statusMessage = Tr::tr("停止中");
    connectRecording();
    composeAssistance();
    composeCalendar();
    m_serviceState = std::make_unique<PartsServiceState>(*m_assistance, *m_calendarBinding);
    connectArchive();
    connectHistory();
}

TranscriptStore::~TranscriptStore()
{
    // The parts report to the controller no more: what they say while they end has no one to
    // reach.
    m_recording.disconnect(this);
    m_calendarBinding->disconnect(this);
    m_assistance->disconnect(this);
    m_archive.disconnect(this);
    m_live.disconnect(this);
}

void TranscriptStore::connectArchive()
{
    connect(&m_archive, &SessionArchive::logLine, this, &TranscriptStore::appendLog);
    connect(&m_archive, &SessionArchive::status, this, [this](const QString &text) { setStatusMessage(text); });
    connect(&m_archive, &SessionArchive::titleFailed, this, [this](const QString &description, bool namesSetting) {
        m_assistance->reportFailure(LiveAssistance::ModelTask::Title, description, namesSetting);
    });
    connect(&m_archive, &SessionArchive::summaryFailed, this,
            [this](const QUuid &session, const QString &description, bool namesSetting) {
                // The summary belongs to the stopped session the live view shows, not to a later
                // recording.
                if (session == m_live.sessionID() && !m_isRunning && !m_isStarting)
                    m_assistance->reportFailure(LiveAssistance::ModelTask::Summary, description, namesSetting);
            });
}

void TranscriptStore::connectHistory()
{
    HistoryStore *history = m_services.history;
    if (!history)
        return;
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

void TranscriptStore::sendUsageEvent(const QString &name, const AnalyticsParams &params) const
{
    if (m_services.sendEvent)
        m_services.sendEvent(name, params);
}

// ---- The status line and the log panel ----

void TranscriptStore::appendLog(const QString &line)
{
    m_logs.append(line);
    if (m_logs.size() > maxLogLines)
        m_logs.remove(0, m_logs.size() - maxLogLines);
    Q_EMIT changed(Field::Logs);
}

void TranscriptStore::setStatusMessage(QString value, bool warning)
{
    // The text and its tone are one value: one signal, with both in place.
    if (m_statusMessage == value && m_statusIsWarning == warning)
        return;
    m_statusMessage = std::move(value);
    m_statusIsWarning = warning;
    Q_EMIT changed(Field::StatusMessage);
}

// ---- Saving, discarding, launch and the end ----

void TranscriptStore::beginNewSession()
{
    m_live.beginNew();
    m_assistance->beginSession();
}

bool TranscriptStore::saveSession(const QString &trigger, std::optional<QDateTime> end)
{
    if (m_live.isEmpty())
        return true;
    if (!m_archive.saveToHistory(trigger, end))
        return false;
    const RecordingPipeline::VoxStats vox = m_recording.currentVoxStats();
    const QDateTime now = m_clock->now();
    const std::optional<CalEvent> &event = m_live.sessionEvent();
    const bool allDay = event && event->start.secsTo(event->end) >= CalendarBinding::allDaySeconds;
    sendUsageEvent(QStringLiteral("session_saved"),
                   {{QStringLiteral("trigger"), trigger},
                    {QStringLiteral("segment_count"), qint64(m_live.segments().size())},
                    {QStringLiteral("duration_sec"), m_live.sessionStart().msecsTo(now) / 1000},
                    {QStringLiteral("had_event"), trueOrFalse(event.has_value())},
                    {QStringLiteral("all_day"), trueOrFalse(allDay)},
                    {QStringLiteral("max_silence_sec"), vox.maxSilenceSeconds},
                    {QStringLiteral("pause_count"), qint64(vox.pauseCount)}});
    return true;
}

void TranscriptStore::clearCurrent()
{
    m_calendarBinding->cancelIdleClose();
    m_archive.discardAutosave();
    const QUuid oldID = m_live.sessionID();
    beginNewSession();
    m_assistance->setCorrectionCooldownUntil(std::nullopt);
    // A session saved to history refers to its recording: only an unsaved one is discarded; the
    // continuation of a continued session is discarded content either way.
    m_recording.discardRecording(SessionArchive::isInHistory(oldID) ? std::nullopt
                                                                    : std::optional<QString>(audioPath(oldID)));
    if (m_isRunning) {
        m_recording.recordInto(audioPath(m_live.sessionID()));
        setStatusMessage(runningStatus());
    }
}

bool TranscriptStore::loadDemoSeedIfPresent()
{
    if (!m_archive.loadDemoSeedIfPresent())
        return false;
    setStatusMessage(Tr::tr("停止中"));
    return true;
}

bool TranscriptStore::restoreCurrentSessionIfPresent()
{
    if (!m_archive.restoreIfPresent())
        return false;
    m_calendarBinding->setSuppressBoundaryRolloverOnce(true);
    setStatusMessage(Tr::tr("停止中(前回のセッションを復元しました)"));
    return true;
}

bool TranscriptStore::endForTermination()
{
    if (m_isRunning) {
        setIsRunning(false);
        m_calendarBinding->endNow();
    }
    // The recording is torn down without waiting; the continuation (also one a stop has not
    // reached yet) is joined onto its session's file, after the joins still under way.
    m_recording.endNow();
    const bool written = m_archive.writeLastWord();
    DebugLog::flush();
    return written;
}

void endOnTermination(TranscriptStore &store, TerminationSignals &signals)
{
    QObject::connect(&signals, &TerminationSignals::terminating, &store, [&store, &signals](const QString &reason) {
        DebugLog::log(QStringLiteral("endForTermination (%1)").arg(reason));
        store.endForTermination();
        if (signals.quitRequested())
            QCoreApplication::quit();
    });
}

// ---- Setters ----

void TranscriptStore::setIsRunning(bool value)
{
    assignObserved(*this, m_isRunning, value, Field::IsRunning);
}

void TranscriptStore::setLogs(QStringList value)
{
    assignObserved(*this, m_logs, std::move(value), Field::Logs);
}

void TranscriptStore::setNeedsPermission(bool value)
{
    assignObserved(*this, m_needsPermission, value, Field::NeedsPermission);
}

void TranscriptStore::setSavingStops(int value)
{
    const bool was = isSavingSession();
    m_savingStops = value;
    if (isSavingSession() != was)
        Q_EMIT changed(Field::IsSavingSession);
}

} // namespace tovra
