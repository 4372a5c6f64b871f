#include "audio/audiosourceprobe.h"
#include "core/records/sessionpersistence.h"
#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "core/text/debuglog.h"
#include "core/text/graphemes.h"
#include "session/transcriptstore.h"

#include <QDir>

#include <optional>
#include <utility>

namespace tovra {

namespace {

// The status line of a stop between the closed recording and the saved session.
QString savingStatus()
{
    return Tr::tr("保存中…");
}

} // namespace

QString TranscriptStore::sessionAudioPath() const
{
    return QDir(SessionPersistence::audioDirectory())
        .filePath(m_live.sessionID().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".m4a"));
}

Task<void> TranscriptStore::start(std::optional<bool> continueSession)
{
    if (m_isRunning || m_isStarting)
        co_return;
    m_isStarting = true;
    const LifetimeGuard::Watch watch = m_guard.watch();
    // A stop still closing its recording ends that first: its engine's last lines are placed by
    // its own recorder and offset, and its continuation is joined before this one measures the
    // session's file.
    if (const TaskHandle closing = m_recording.closing(); closing.isValid() && !closing.isFinished()) {
        co_await closing.join();
        if (!watch.alive())
            co_return;
    }
    ++m_recordingRuns;
    m_assistance->beginRecording();
    const bool continuing = continueSession.value_or(!m_live.segments().isEmpty() || !m_live.chat().isEmpty());

    m_live.clearVolatile();
    setNeedsPermission(false);
    m_calendarBinding->beginRecording();
    m_assistance->setSuggestActive(settings().webSuggestEnabled());

    if (!continuing) {
        beginNewSession();
        setLogs({});
        m_live.setCurrentEvent(std::nullopt);
        m_live.setSessionEvent(std::nullopt);
    }

    m_live.setCurrentEngineName(m_recording.prepare());
    const RecordingPipeline::Started started = co_await m_recording.start(continuing, sessionAudioPath());
    if (!watch.alive())
        co_return;
    switch (started) {
    case RecordingPipeline::Started::Failed:
        break;
    case RecordingPipeline::Started::TestAudio:
        setIsRunning(true);
        setStatusMessage(Tr::tr("テスト再生中(%1)").arg(RecordingPipeline::engineLabel(m_live.currentEngineName())));
        break;
    case RecordingPipeline::Started::Live:
        setIsRunning(true);
        if (m_services.audioSources)
            m_services.audioSources->start(3);
        sendUsageEvent(QStringLiteral("recording_start"));
        setStatusMessage(
            Tr::tr("録音・文字起こし中(%1)").arg(RecordingPipeline::engineLabel(m_live.currentEngineName())));
        if (settings().calendarBoundaryEnabled() && m_services.makeCalendarService) {
            const QString calendarID = settings().calendarID();
            DebugLog::log(QStringLiteral("calendar monitor starting (cal=%1)")
                              .arg(calendarID.isEmpty() ? QStringLiteral("primary") : calendarID));
            m_calendarBinding->startMonitor(m_services.makeCalendarService(settings()));
        }
        break;
    }
    m_isStarting = false;
}

Task<void> TranscriptStore::toggle()
{
    if (isRunning())
        co_await stop();
    else
        co_await start();
}

Task<void> TranscriptStore::stop()
{
    if (!m_isRunning)
        co_return;
    const LifetimeGuard::Watch watch = m_guard.watch();
    const QUuid session = m_live.sessionID();
    const quint64 run = m_recordingRuns;
    const QDateTime stoppedAt = m_clock->now();
    setIsRunning(false);
    // The session is being finished until it is saved, whatever the steps before take.
    setSavingStops(m_savingStops + 1);
    struct SavingEnds
    {
        TranscriptStore *store = nullptr;
        LifetimeGuard::Watch watch;
        ~SavingEnds()
        {
            if (watch.alive())
                store->setSavingStops(store->m_savingStops - 1);
        }
    } savingEnds{this, m_guard.watch()};
    if (m_services.audioSources)
        m_services.audioSources->stop();
    const RecordingPipeline::VoxStats stats = m_recording.currentVoxStats();
    AnalyticsParams params;
    params.append(
        {QStringLiteral("duration_sec"), AnalyticsValue(qint64(m_live.sessionStart().secsTo(m_clock->now())))});
    params.append({QStringLiteral("segment_count"), AnalyticsValue(qint64(m_live.segments().size()))});
    params.append({QStringLiteral("active_sec"), AnalyticsValue(stats.activeSeconds)});
    params.append({QStringLiteral("waiting_sec"), AnalyticsValue(stats.waitingSeconds)});
    params.append({QStringLiteral("pause_count"), AnalyticsValue(qint64(stats.pauseCount))});
    params.append({QStringLiteral("max_silence_sec"), AnalyticsValue(stats.maxSilenceSeconds)});
    params.append({QStringLiteral("vox_enabled"),
                   AnalyticsValue(settings().vadAutoPause() ? QStringLiteral("true") : QStringLiteral("false"))});
    sendUsageEvent(QStringLiteral("recording_stop"), params);
    setStatusMessage(Tr::tr("停止処理中…"));

    m_calendarBinding->endRecording();

    m_recording.endCapture();
    // The engine's last lines are placed by this run's recorder and offset, the continuation
    // joined, the engine released; a start waits for it.
    const TaskHandle closing = m_recording.closeRun();
    co_await closing.join();
    if (!watch.alive())
        co_return;
    m_live.clearVolatile();
    // The stop goes on correcting, titling and saving; the status line says so until the save
    // (a recording file that failed says so again after it).
    setStatusMessage(savingStatus());

    co_await correctRemaining();
    if (!watch.alive())
        co_return;
    co_await m_archive.autoTitleIfNeeded();
    if (!watch.alive())
        co_return;
    // Recording may have begun again meanwhile (in this session or, after a clear, another):
    // the new run's recorder and title are its own.
    const bool sameRun = m_recordingRuns == run;
    if (m_live.sessionID() == session)
        saveSession(QStringLiteral("stop"), sameRun ? std::nullopt : std::optional<QDateTime>(stoppedAt));
    // Saved (or its failure said): the status line is the stopped one again, unless a new
    // recording or a failed save has spoken since.
    if (m_statusMessage == savingStatus())
        setStatusMessage(m_recording.recordingFailure().value_or(Tr::tr("停止中")));
    if (sameRun) {
        m_live.setAutoTitle(std::nullopt);
        m_recording.releaseRecorder();
    }
}

void TranscriptStore::connectRecording()
{
    RecordingPipeline *pipeline = &m_recording;
    connect(pipeline, &RecordingPipeline::lineFinalized, this, &TranscriptStore::addFinalizedLine);
    connect(pipeline, &RecordingPipeline::volatileText, &m_live, &LiveSession::scheduleVolatile);
    connect(pipeline, &RecordingPipeline::speaker, &m_live, &LiveSession::labelSpeaker);
    connect(pipeline, &RecordingPipeline::status, this,
            [this](const QString &text, bool warning) { setStatusMessage(text, warning); });
    connect(pipeline, &RecordingPipeline::failed, this,
            [this](const QString &text) { appendLog(QStringLiteral("⚠️ ") + text); });
    connect(pipeline, &RecordingPipeline::log, this, &TranscriptStore::appendLog);
    connect(pipeline, &RecordingPipeline::permissionNeeded, this, [this] { setNeedsPermission(true); });
    connect(pipeline, &RecordingPipeline::voiceActivity, this, [this](bool recording) {
        if (m_isRunning)
            setStatusMessage(runningStatus());
        if (recording)
            m_calendarBinding->cancelIdleClose();
    });
    connect(pipeline, &RecordingPipeline::pausedOnSilence, this, &TranscriptStore::afterSilence);
    connect(pipeline, &RecordingPipeline::captureLost, this, [this] { spawn(stop(), *m_clock, m_guard.watch()); });
}

void TranscriptStore::addFinalizedLine(const RecordingPipeline::FinalizedLine &line)
{
    DebugLog::log(QStringLiteral("update .finalized: ") + Graphemes::leading(line.text, 40));
    m_live.appendSegment(TranscriptSegment::make(line.text, m_live.currentEngineName(), line.start, line.end,
                                                 m_clock->now(), line.audioStart));
    m_live.clearVolatile();
    m_assistance->lineAdded();
}

void TranscriptStore::afterSilence()
{
    if (m_calendarBinding->pendingRollover())
        spawn(m_calendarBinding->flushPendingRollover(), *m_clock, m_guard.watch());
    else
        m_calendarBinding->scheduleIdleFinalize();
}

} // namespace tovra
