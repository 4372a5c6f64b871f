#include "audio/audiosourceprobe.h"
#include "audio/transcriptionengine.h"
#include "core/records/sessionpersistence.h"
#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "core/text/debuglog.h"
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
        .filePath(m_sessionID.toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".m4a"));
}

Task<void> TranscriptStore::start(std::optional<bool> continueSession)
{
    if (m_isRunning || m_isStarting)
        co_return;
    setIsStarting(true);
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
    const bool continuing = continueSession.value_or(!m_segments.isEmpty() || !m_chat.isEmpty());

    setVolatileText(QString());
    setPendingVolatile(std::nullopt);
    setNeedsPermission(false);
    m_calendarBinding->beginRecording();
    setSuggestActive(settings().webSuggestEnabled());

    if (!continuing) {
        resetCurrentSessionContent();
        setLogs({});
        setCurrentEvent(std::nullopt);
        setSessionEvent(std::nullopt);
    }

    setCurrentEngineName(m_recording.prepare());
    const RecordingPipeline::Started started = co_await m_recording.start(continuing, sessionAudioPath());
    if (!watch.alive())
        co_return;
    switch (started) {
    case RecordingPipeline::Started::Failed:
        break;
    case RecordingPipeline::Started::TestAudio:
        setIsRunning(true);
        setStatusMessage(Tr::tr("テスト再生中(%1)").arg(RecordingPipeline::engineLabel(m_currentEngineName)));
        break;
    case RecordingPipeline::Started::Live:
        setIsRunning(true);
        if (m_services.audioSources)
            m_services.audioSources->start(3);
        sendUsageEvent(QStringLiteral("recording_start"));
        setStatusMessage(Tr::tr("録音・文字起こし中(%1)").arg(RecordingPipeline::engineLabel(m_currentEngineName)));
        if (settings().calendarBoundaryEnabled() && m_services.makeCalendarService) {
            const QString calendarID = settings().calendarID();
            DebugLog::log(QStringLiteral("calendar monitor starting (cal=%1)")
                              .arg(calendarID.isEmpty() ? QStringLiteral("primary") : calendarID));
            m_calendarBinding->startMonitor(m_services.makeCalendarService(settings()));
        }
        break;
    }
    setIsStarting(false);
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
    const QUuid session = m_sessionID;
    const quint64 run = m_recordingRuns;
    const QDateTime stoppedAt = m_clock->now();
    setIsRunning(false);
    // The session is being finished until it is saved, whatever the steps before take.
    setSavingStops(m_savingStops + 1);
    struct SavingEnds
    {
        TranscriptStore *store;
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
    params.append({QStringLiteral("duration_sec"), AnalyticsValue(qint64(m_sessionStart.secsTo(m_clock->now())))});
    params.append({QStringLiteral("segment_count"), AnalyticsValue(qint64(m_segments.size()))});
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
    setVolatileText(QString());
    setPendingVolatile(std::nullopt);
    // The stop goes on correcting, titling and saving; the status line says so until the save
    // (a recording file that failed says so again after it).
    setStatusMessage(savingStatus());

    co_await correctRemaining();
    if (!watch.alive())
        co_return;
    co_await autoTitleIfNeeded();
    if (!watch.alive())
        co_return;
    // Recording may have begun again meanwhile (in this session or, after a clear, another):
    // the new run's recorder and title are its own.
    const bool sameRun = m_recordingRuns == run;
    if (m_sessionID == session)
        saveSession(QStringLiteral("stop"), sameRun ? std::nullopt : std::optional<QDateTime>(stoppedAt));
    // Saved (or its failure said): the status line is the stopped one again, unless a new
    // recording or a failed save has spoken since.
    if (m_statusMessage == savingStatus())
        setStatusMessage(m_recording.recordingFailure().value_or(Tr::tr("停止中")));
    if (sameRun) {
        setAutoTitle(std::nullopt);
        m_recording.releaseRecorder();
    }
}

void TranscriptStore::connectRecording()
{
    RecordingPipeline *pipeline = &m_recording;
    connect(pipeline, &RecordingPipeline::changed, this, [this](RecordingPipeline::Field field) {
        static constexpr std::pair<RecordingPipeline::Field, Field> forwarded[] = {
            {RecordingPipeline::Field::InputLevel, Field::InputLevel},
            {RecordingPipeline::Field::VadState, Field::VadState},
            {RecordingPipeline::Field::Capture, Field::Capture},
            {RecordingPipeline::Field::Engine, Field::Engine},
            {RecordingPipeline::Field::UpdatesTask, Field::UpdatesTask},
            {RecordingPipeline::Field::Gate, Field::Gate},
            {RecordingPipeline::Field::AudioRecorder, Field::AudioRecorder},
            {RecordingPipeline::Field::CapturePausedForSleep, Field::CapturePausedForSleep},
            {RecordingPipeline::Field::LastAudioActivityAt, Field::LastAudioActivityAt},
            {RecordingPipeline::Field::IsRestartingCapture, Field::IsRestartingCapture},
            {RecordingPipeline::Field::CaptureRestartCount, Field::CaptureRestartCount},
            {RecordingPipeline::Field::Vox, Field::Vox},
        };
        for (const auto &[from, to] : forwarded)
            if (from == field)
                Q_EMIT changed(to);
    });
    connect(pipeline, &RecordingPipeline::lineFinalized, this, &TranscriptStore::addFinalizedLine);
    connect(pipeline, &RecordingPipeline::volatileText, this, &TranscriptStore::scheduleVolatile);
    connect(pipeline, &RecordingPipeline::speaker, this, &TranscriptStore::applySpeaker);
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
    connect(pipeline, &RecordingPipeline::captureLost, this, [this] { spawn(stop(), *m_clock); });
}

Task<void> TranscriptStore::resumeAfterVoice()
{
    m_recording.setVAD(true);
    co_return;
}

Task<void> TranscriptStore::pauseOnSilence(std::shared_ptr<TranscriptionEngine> engine)
{
    m_recording.setVAD(false);
    // What the engine still holds becomes part of this session before anything else happens.
    if (engine)
        co_await engine->flush();
    const LifetimeGuard::Watch watch = m_guard.watch();
    if (!watch.alive())
        co_return;
    if (m_calendarBinding->pendingRollover())
        co_await m_calendarBinding->flushPendingRollover();
    else
        m_calendarBinding->scheduleIdleFinalize();
}

void TranscriptStore::afterSilence()
{
    if (m_calendarBinding->pendingRollover())
        spawn(m_calendarBinding->flushPendingRollover(), *m_clock);
    else
        m_calendarBinding->scheduleIdleFinalize();
}

} // namespace tovra
