#include "audio/audioconcat.h"
#include "audio/audiorecorder.h"
#include "audio/audiosourceprobe.h"
#include "audio/speakerseparatingengine.h"
#include "audio/systemaudiocapture.h"
#include "audio/systemspeechengine.h"
#include "audio/transcriptionengine.h"
#include "audio/whisperengine.h"
#include "audio/whispermodelmanager.h"
#include "core/async/cancellation.h"
#include "core/async/serialqueue.h"
#include "core/records/sessionpersistence.h"
#include "core/services/permissions.h"
#include "core/settings/appsettings.h"
#include "core/settings/options.h"
#include "core/text/catalogue.h"
#include "core/text/debuglog.h"
#include "platform/sleepsignals.h"
#include "platform/unavailablewhisperruntime.h"
#include "session/transcriptstore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

namespace tovra {

namespace {

// The language part of a locale identifier ("ja" of "ja-JP"); "ja" when there is none.
QString languageCode(const QString &localeID)
{
    QString code = localeID.section(QLatin1Char('-'), 0, 0).section(QLatin1Char('_'), 0, 0).trimmed().toLower();
    return code.isEmpty() ? QStringLiteral("ja") : code;
}

bool isWhisperKind(STTEngineKind kind)
{
    return kind == STTEngineKind::Whisper || kind == STTEngineKind::WhisperSpeakers;
}

qint64 fileSize(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() ? info.size() : -1;
}

// The status line of a stop between the closed recording and the saved session.
QString savingStatus()
{
    return Tr::tr("保存中…");
}

} // namespace

std::shared_ptr<TranscriptionEngine> TranscriptStore::makeEngine(const AppSettings &settings,
                                                                 std::shared_ptr<WhisperRuntime> runtime)
{
    const STTEngineKind kind = settings.engine();
    std::unique_ptr<TranscriptionEngine> inner;
    if (isWhisperKind(kind)) {
        if (!runtime)
            runtime = std::make_shared<UnavailableWhisperRuntime>();
        inner = std::make_unique<WhisperEngine>(
            std::move(runtime), settings.whisperModelID(), languageCode(settings.localeID()),
            std::max(settings.whisperWindowSeconds(), 4.0), std::max(float(settings.vadThreshold()), 0.001f), true);
    } else {
        inner = std::make_unique<SystemSpeechEngine>(settings.localeID(), true);
    }
    if (kind == STTEngineKind::SystemSpeakers || kind == STTEngineKind::WhisperSpeakers)
        return std::make_shared<SpeakerSeparatingEngine>(std::move(inner));
    return std::shared_ptr<TranscriptionEngine>(std::move(inner));
}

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
    if (m_recordingClose.isValid() && !m_recordingClose.isFinished()) {
        const TaskHandle closing = m_recordingClose;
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
    setEventCandidates({});
    setManualEventID(std::nullopt);
    setVadState(VADState::Recording);
    setPendingRollover(false);
    setPendingRolloverTarget(std::nullopt);
    setSuggestActive(settings().webSuggestEnabled());

    if (!continuing) {
        resetCurrentSessionContent();
        setLogs({});
        setCurrentEvent(std::nullopt);
        setSessionEvent(std::nullopt);
    }

    std::shared_ptr<TranscriptionEngine> engine =
        m_services.makeEngine ? m_services.makeEngine(settings()) : makeEngine(settings(), m_services.whisperRuntime);
    setEngine(engine);
    setCurrentEngineName(engine->name());
    DebugLog::log(QStringLiteral("start(): engine=") + engine->name() + QStringLiteral(" locale=")
                  + settings().localeID() + QStringLiteral(" model=") + settings().whisperModelID());
    m_engineFramesFed.store(0);

    setUpdatesTask(spawn(consumeUpdates(engine, m_guard.watch()), *m_clock));

    // The Whisper engines wait for their model.
    if (isWhisperKind(settings().engine()) && m_services.whisperModels) {
        WhisperModelManager *manager = m_services.whisperModels;
        const QString id = settings().whisperModelID();
        const auto localFolder = [this](const QString &modelID) {
            return m_services.localModelFolder ? m_services.localModelFolder(modelID)
                                               : WhisperEngine::localModelFolder(modelID);
        };
        if (!localFolder(id) && !manager->activities().contains(id))
            (void)manager->download(id);
        while (manager->activities().contains(id)) {
            const std::optional<double> fraction = manager->activities().value(id).fraction;
            const int percent = fraction ? int(std::floor(*fraction * 100)) : 0;
            setStatusMessage(Tr::tr("Whisper モデルをダウンロード中… %1%").arg(percent));
            bool cancelled = false;
            try {
                co_await sleepForSeconds(modelWaitPollSeconds);
            } catch (const CancellationError &) {
                // A cancelled start waits no longer; what the manager holds decides below.
                cancelled = true;
            }
            if (!watch.alive())
                co_return;
            if (cancelled)
                break;
        }
        const auto error = manager->errors().constFind(id);
        if (error != manager->errors().constEnd() && !localFolder(id)) {
            setStatusMessage(Tr::tr("モデルのダウンロードに失敗しました"), true);
            appendLog(Tr::tr("Whisper モデルDL失敗: ") + error.value());
            setEngine(nullptr);
            m_updatesTask.cancel();
            setIsStarting(false);
            co_return;
        }
    }

    setStatusMessage(Tr::tr("エンジン準備中…"));
    std::optional<QString> startError;
    bool languageWithoutModel = false;
    try {
        co_await engine->start();
    } catch (const std::exception &e) {
        startError = QString::fromUtf8(e.what());
        if (const auto *message = dynamic_cast<const MessageError *>(&e))
            startError = message->message();
        const auto *engineError = dynamic_cast<const EngineError *>(&e);
        languageWithoutModel = engineError && engineError->domain() == SystemSpeechEngine::storedName
            && engineError->code() == SystemSpeechEngine::localeWithoutModel;
    }
    if (!watch.alive())
        co_return;
    if (startError) {
        DebugLog::log(QStringLiteral("engine.start() threw: ") + *startError);
        if (languageWithoutModel) {
            // The setting that mends it comes first: the status is one line.
            const QString setting = Tr::tr("設定") + QStringLiteral(" > ") + Tr::tr("一般") + QStringLiteral(" > ")
                + Tr::tr("文字起こしの言語");
            setStatusMessage(Tr::tr("%1 の音声モデルがありません。「%2」で %3 を選んでください。")
                                 .arg(settings().localeID(), setting,
                                      SystemSpeechEngine::installedLocales().join(QStringLiteral(", "))),
                             true);
        } else {
            setStatusMessage(Tr::tr("エンジン起動失敗: ") + *startError, true);
        }
        appendLog(QStringLiteral("エンジン起動失敗: ") + *startError);
        setEngine(nullptr);
        m_updatesTask.cancel();
        setIsStarting(false);
        co_return;
    }
    DebugLog::log(QStringLiteral("engine.start() returned OK"));

    const QString testPath =
        m_services.testAudioPath ? m_services.testAudioPath() : qEnvironmentVariable("ORVANE_TESTWAV");
    if (!testPath.isEmpty()) {
        setIsRunning(true);
        setStatusMessage(Tr::tr("テスト再生中(%1)").arg(engineLabel(m_currentEngineName)));
        DebugLog::log(QStringLiteral("TESTWAV feeding: ") + testPath);
        feedWAV(testPath, engine);
        setIsStarting(false);
        co_return;
    }

    setStatusMessage(Tr::tr("権限を確認中…"));
    bool mic = true;
    bool screen = true;
    if (m_services.permissions) {
        const PermissionAnswer micAnswer = co_await m_services.permissions->requestMicrophone();
        if (!watch.alive())
            co_return;
        const PermissionAnswer screenAnswer = co_await m_services.permissions->requestScreenRecording();
        if (!watch.alive())
            co_return;
        mic = micAnswer.granted;
        screen = screenAnswer.granted;
    }
    const auto flag = [](bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); };
    DebugLog::log(QStringLiteral("permissions: mic=") + flag(mic) + QStringLiteral(" screen=") + flag(screen)
                  + QStringLiteral("(参考値・判定はキャプチャ試行で行う)"));
    if (!mic) {
        setNeedsPermission(true);
        setStatusMessage(Tr::tr("マイクの許可が必要です。"));
        appendLog(Tr::tr("権限不足: mic=") + QStringLiteral("false"));
        co_await engine->finish();
        if (!watch.alive())
            co_return;
        setEngine(nullptr);
        m_updatesTask.cancel();
        setIsStarting(false);
        co_return;
    }

    auto gate =
        std::make_shared<VADGate>(settings().vadAutoPause(), float(settings().vadThreshold()),
                                  settings().autoStopSilenceSeconds(), settings().vadOnsetSeconds(), 8, m_clock->now());
    setGate(gate);

    // A continued session keeps the audio it has: the continuation goes into a part file that the
    // next cut of the recording joins onto the session's file (or, for a clear, deletes).
    const QString sessionPath = sessionAudioPath();
    m_continuation.reset();
    m_audioPartOffset = 0;
    QString recordPath = sessionPath;
    if (continuing) {
        // Measured behind the joins still on the queue, so the earlier audio is all counted.
        ++m_audioFileJobs;
        auto measure = [sessionPath]() -> std::optional<double> {
            if (fileSize(sessionPath) <= minimumAudioBytes)
                return std::nullopt;
            return AudioConcat::durationNow(sessionPath);
        };
        const std::optional<double> earlier = co_await m_audioFiles->run(std::move(measure));
        if (!watch.alive())
            co_return;
        --m_audioFileJobs;
        if (earlier) {
            // A part that an earlier join could not take in stays where it is.
            recordPath = sessionPath.chopped(4) + QStringLiteral(".part.m4a");
            for (int n = 2; QFileInfo::exists(recordPath); ++n)
                recordPath = sessionPath.chopped(4) + QStringLiteral(".part%1.m4a").arg(n);
            m_continuation = AudioContinuation{sessionPath, recordPath};
            m_audioPartOffset = *earlier;
        }
    }
    auto recorder = std::make_shared<AudioRecorder>();
    recorder->begin(recordPath);
    m_recordingFailure.reset();
    setAudioRecorder(recorder);
    setLastAudioActivityAt(m_clock->now());
    setCaptureRestartCount(0);

    const Result<void> started = makeAndStartCapture(engine, gate, recorder);
    if (!started) {
        const QString description = started.error().message;
        setNeedsPermission(true);
        setStatusMessage(Tr::tr("画面収録の許可が必要です。システム設定 > プライバシーとセキュリティ > 画面収録 "
                                "で許可してください。"));
        appendLog(Tr::tr("音声キャプチャ起動失敗(画面収録の許可が必要かもしれません): ") + description);
        DebugLog::log(QStringLiteral("capture.start() threw: ") + description);
        recorder->finish();
        setAudioRecorder(nullptr);
        setGate(nullptr);
        co_await joinContinuation(takeContinuation());
        if (!watch.alive())
            co_return;
        co_await engine->finish();
        if (!watch.alive())
            co_return;
        setEngine(nullptr);
        setIsStarting(false);
        co_return;
    }

    setIsRunning(true);
    if (m_services.audioSources)
        m_services.audioSources->start(3);
    resetVoxStats();
    sendUsageEvent(QStringLiteral("recording_start"));
    setStatusMessage(Tr::tr("録音・文字起こし中(%1)").arg(engineLabel(m_currentEngineName)));
    DebugLog::log(QStringLiteral("capture.start() OK (in-process SCStream)"));
    if (settings().calendarBoundaryEnabled() && m_services.makeCalendarService) {
        const QString calendarID = settings().calendarID();
        DebugLog::log(QStringLiteral("calendar monitor starting (cal=%1)")
                          .arg(calendarID.isEmpty() ? QStringLiteral("primary") : calendarID));
        startCalendarMonitor(m_services.makeCalendarService(settings()));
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
    const VoxStats stats = currentVoxStats();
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

    m_idleTask.cancel();
    setIdleTask(TaskHandle());
    m_pendingRolloverDeadlineTask.cancel();
    setPendingRolloverDeadlineTask(TaskHandle());
    setPendingRollover(false);
    setPendingRolloverTarget(std::nullopt);
    m_calendarTask.cancel();
    setCalendarTask(TaskHandle());
    setCalendar(nullptr);

    if (m_capture) {
        m_capture->setOnTerminate({});
        m_capture->stop();
    }
    setCapture(nullptr);
    setGate(nullptr);
    setInputLevel(0.0f);
    // The test-audio feed ends with the recording.
    m_feedTask.cancel();
    if (m_audioRecorder) {
        m_audioRecorder->finish();
        reportRecorderFailure(*m_audioRecorder);
    }

    m_recordingClose = spawn(closeRecordingRun(), *m_clock);
    const TaskHandle closing = m_recordingClose;
    co_await closing.join();
    if (!watch.alive())
        co_return;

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
        setStatusMessage(m_recordingFailure.value_or(Tr::tr("停止中")));
    if (sameRun) {
        setAutoTitle(std::nullopt);
        setAudioRecorder(nullptr);
    }
}

Task<void> TranscriptStore::closeRecordingRun()
{
    const LifetimeGuard::Watch watch = m_guard.watch();
    if (std::shared_ptr<TranscriptionEngine> engine = m_engine) {
        co_await engine->finish();
        if (!watch.alive())
            co_return;
        // finish() has closed the stream: the lines still queued in it are applied before the
        // consumer goes, so none of the engine's last lines is lost.
        const TaskHandle updates = m_updatesTask;
        co_await updates.join();
        if (!watch.alive())
            co_return;
    }
    // The engine's last lines are placed (by the continuation's offset) before it is joined.
    co_await joinContinuation(takeContinuation());
    if (!watch.alive())
        co_return;

    setEngine(nullptr);
    m_updatesTask.cancel();
    setUpdatesTask(TaskHandle());
    setVolatileText(QString());
    setPendingVolatile(std::nullopt);
    // The stop goes on correcting, titling and saving; the status line says so until the save
    // (a recording file that failed says so again after it).
    setStatusMessage(savingStatus());
}

namespace {

// The file the join is written to before it replaces the session's file.
QString joinedPath(const QString &session)
{
    return session.chopped(4) + QStringLiteral(".joined.m4a");
}

// Puts the joined file in place of the session's in one step; the part goes. False when that
// failed (the session's file and the part then stay as they were).
bool replaceWithJoined(const QString &session, const QString &part)
{
    std::error_code error;
    std::filesystem::rename(joinedPath(session).toStdString(), session.toStdString(), error);
    if (error)
        return false;
    QFile::remove(part);
    return true;
}

} // namespace

std::optional<QString> TranscriptStore::audioPartPath() const
{
    if (!m_continuation)
        return std::nullopt;
    return m_continuation->part;
}

std::optional<TranscriptStore::AudioContinuation> TranscriptStore::takeContinuation()
{
    m_audioPartOffset = 0;
    return std::exchange(m_continuation, std::nullopt);
}

namespace {

// The join of a continuation, on the audio-file queue: the session's file and the part written
// into a new file that then replaces the session's; the reason when that failed (both files then
// stay as they were). A part with nothing playable in it only goes.
std::optional<QString> joinFiles(const QString &session, const QString &part)
{
    if (fileSize(part) <= TranscriptStore::minimumAudioBytes) {
        QFile::remove(part);
        return std::nullopt;
    }
    QFile::remove(joinedPath(session));
    const Result<void> joined = AudioConcat::concatenateNow({session, part}, joinedPath(session));
    if (joined && replaceWithJoined(session, part))
        return std::nullopt;
    QFile::remove(joinedPath(session));
    return joined ? Tr::tr("ファイルを置き換えられませんでした") : joined.error().message;
}

} // namespace

Task<void> TranscriptStore::joinContinuation(std::optional<AudioContinuation> continuation)
{
    if (!continuation)
        co_return;
    const LifetimeGuard::Watch watch = m_guard.watch();
    ++m_audioFileJobs;
    auto job = [continuation] { return joinFiles(continuation->session, continuation->part); };
    const std::optional<QString> failure = co_await m_audioFiles->run(std::move(job));
    if (!watch.alive())
        co_return;
    --m_audioFileJobs;
    reportJoin(*continuation, failure);
}

void TranscriptStore::joinContinuationNow(const std::optional<AudioContinuation> &continuation)
{
    // Behind the joins still under way, which end first either way.
    if (!continuation) {
        m_audioFiles->postAndWait([] {});
        return;
    }
    const AudioContinuation c = *continuation;
    reportJoin(c, m_audioFiles->postAndWait([&c] { return joinFiles(c.session, c.part); }));
}

void TranscriptStore::discardContinuation(const std::optional<AudioContinuation> &continuation)
{
    if (continuation && QFile::exists(continuation->part) && !QFile::remove(continuation->part))
        DebugLog::log(QStringLiteral("clearCurrent: 破棄した続きの録音の削除に失敗: ") + continuation->part);
}

void TranscriptStore::reportJoin(const AudioContinuation &continuation, const std::optional<QString> &failure)
{
    if (!failure) {
        DebugLog::log(QStringLiteral("audio: continuation joined onto ") + QFileInfo(continuation.session).fileName());
        return;
    }
    DebugLog::log(QStringLiteral("audio: joining the continuation failed: ") + *failure);
    appendLog(Tr::tr("続きの録音を結合できませんでした(%1 に残しています): %2")
                  .arg(QFileInfo(continuation.part).fileName(), *failure));
}

void TranscriptStore::reportRecorderFailure(AudioRecorder &recorder)
{
    if (const std::optional<QString> failure = recorder.takeFailure())
        reportRecordingFailure(*failure);
}

void TranscriptStore::reportRecordingFailure(const QString &reason)
{
    const QString message = Tr::tr("録音ファイルに書き込めません。録音は保存されていません: %1").arg(reason);
    DebugLog::log(QStringLiteral("audio: writing the recording failed: ") + reason);
    appendLog(message);
    m_recordingFailure = message;
    setStatusMessage(message);
}

void TranscriptStore::updateVADThreshold()
{
    if (m_gate)
        m_gate->setThreshold(float(settings().vadThreshold()));
}

Task<void> TranscriptStore::consumeUpdates(std::shared_ptr<TranscriptionEngine> engine, LifetimeGuard::Watch watch)
{
    try {
        while (auto update = co_await engine->updates().receive()) {
            if (watch.alive())
                handle(*update);
        }
    } catch (const CancellationError &) {}
    DebugLog::log(QStringLiteral("updates stream finished"));
}

Result<void> TranscriptStore::makeAndStartCapture(std::shared_ptr<TranscriptionEngine> engine,
                                                  std::shared_ptr<VADGate> gate,
                                                  std::shared_ptr<AudioRecorder> recorder)
{
    std::shared_ptr<SystemAudioCapture> capture =
        m_services.makeCapture ? m_services.makeCapture() : std::make_shared<SystemAudioCapture>();
    capture->setOnBuffer([this, engine, gate, recorder](const AudioBuffer &buffer) {
        handleCaptureBuffer(buffer, engine, gate, recorder);
    });
    capture->setOnLog([this](const QString &line) {
        QMetaObject::invokeMethod(
            this, [this, line] { handleCaptureLog(line); }, Qt::QueuedConnection);
    });
    capture->setOnTerminate([this](std::int32_t code) {
        QMetaObject::invokeMethod(
            this, [this, code] { handleCaptureTermination(code); }, Qt::QueuedConnection);
    });
    Result<void> started = capture->start(float(settings().micGain()), float(settings().systemGain()));
    if (!started)
        return started;
    setCapture(std::move(capture));
    return {};
}

void TranscriptStore::handleCaptureBuffer(const AudioBuffer &buffer, const std::shared_ptr<TranscriptionEngine> &engine,
                                          const std::shared_ptr<VADGate> &gate,
                                          const std::shared_ptr<AudioRecorder> &recorder)
{
    // Capture thread: records, gates and feeds synchronously; everything else is posted.
    if (!recorder->append(buffer)) {
        if (const std::optional<QString> failure = recorder->takeFailure()) {
            QMetaObject::invokeMethod(
                this, [this, reason = *failure] { reportRecordingFailure(reason); }, Qt::QueuedConnection);
        }
    }
    const VADGate::Action action = gate->process(buffer, m_clock->now(), [this, &engine](const AudioBuffer &fed) {
        m_engineFramesFed.fetch_add(std::int64_t(fed.frameLength()));
        engine->append(fed);
    });
    reportLevel(gate->lastRMS());
    handleVAD(action, engine);
}

void TranscriptStore::handleCaptureLog(const QString &line)
{
    appendLog(QStringLiteral("CLI: ") + line);
    if (line.contains(QStringLiteral("TCC")) || line.contains(QStringLiteral("拒否"))
        || line.contains(QStringLiteral("denied"), Qt::CaseInsensitive))
        setNeedsPermission(true);
}

void TranscriptStore::handleCaptureTermination(std::int32_t code)
{
    appendLog(Tr::tr("CLI 終了 (code: %1)").arg(code));
    if (code == 0 || !m_isRunning || m_isRestartingCapture)
        return;
    const QDateTime now = m_clock->now();
    if (m_lastCaptureRestartAt && m_lastCaptureRestartAt->msecsTo(now) > qint64(captureRestartWindowSeconds * 1000))
        setCaptureRestartCount(0);
    setCaptureRestartCount(m_captureRestartCount + 1);
    setLastCaptureRestartAt(now);
    if (m_captureRestartCount > maxCaptureRestarts) {
        setNeedsPermission(true);
        setStatusMessage(Tr::tr("音声を取得できませんでした。マイクと画面収録の許可が必要です。"));
        spawn(stop(), *m_clock);
        return;
    }
    appendLog(Tr::tr("CLI が異常終了(code %1)。取り込みを再起動して復帰を試みます (%2/3)")
                  .arg(code)
                  .arg(m_captureRestartCount));
    restartCapture();
}

void TranscriptStore::restartCapture()
{
    if (!m_isRunning || m_isRestartingCapture || !m_engine || !m_gate || !m_audioRecorder)
        return;
    setIsRestartingCapture(true);
    DebugLog::log(QStringLiteral("キャプチャ監視: 無音継続を検知 → CLI を再起動"));
    appendLog(Tr::tr("音声が途切れたため取り込みを再起動します"));
    if (m_capture) {
        m_capture->setOnTerminate({});
        m_capture->stop();
    }
    setCapture(nullptr);
    const Result<void> started = makeAndStartCapture(m_engine, m_gate, m_audioRecorder);
    if (!started)
        DebugLog::log(QStringLiteral("キャプチャ再起動に失敗: ") + started.error().message);
    setLastAudioActivityAt(m_clock->now());
    setIsRestartingCapture(false);
}

void TranscriptStore::handleWillSleep()
{
    if (!m_isRunning || !m_capture)
        return;
    DebugLog::log(QStringLiteral("willSleep: キャプチャを一時停止(セッションは継続)"));
    appendLog(Tr::tr("スリープのため取り込みを一時停止します"));
    setCapturePausedForSleep(true);
    m_capture->setOnTerminate({});
    m_capture->stop();
    setCapture(nullptr);
}

void TranscriptStore::handleDidWake()
{
    if (!m_isRunning || !m_capturePausedForSleep)
        return;
    setCapturePausedForSleep(false);
    if (!m_engine || !m_gate || !m_audioRecorder)
        return;
    DebugLog::log(QStringLiteral("didWake: キャプチャを再開"));
    appendLog(Tr::tr("スリープから復帰。取り込みを再開します"));
    setCaptureRestartCount(0);
    setLastAudioActivityAt(m_clock->now());
    const Result<void> started = makeAndStartCapture(m_engine, m_gate, m_audioRecorder);
    if (!started)
        DebugLog::log(QStringLiteral("ウェイク後のキャプチャ再開に失敗: ") + started.error().message);
}

void pauseCaptureDuringSleep(TranscriptStore &store, SleepSignals &signals)
{
    QObject::connect(&signals, &SleepSignals::willSleep, &store, [&store] { store.handleWillSleep(); });
    QObject::connect(&signals, &SleepSignals::didWake, &store, [&store] { store.handleDidWake(); });
}

} // namespace tovra
