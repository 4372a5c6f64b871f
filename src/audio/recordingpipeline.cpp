/*
 * Takes one recording from a loaded speech engine to a joined audio file. prepare() makes the
 * engine and the consumer of its updates, start() goes through model, engine, permissions and
 * capture, endCapture() stops the sound, and closeRun() waits for the engine's last lines. On the
 * capture thread each buffer is recorded, gated by voice and fed to the engine; what follows from
 * it is posted to the main thread, where the other state lives. The count of fed frames and the
 * list of fed pieces cross both threads and tie the engine's times to places in the file. Tasks
 * recheck their lifetime watch after a wait before they touch the pipeline.
 */
#include "audio/recordingpipeline.h"

#include "audio/audiorecorder.h"
#include "audio/speakerseparatingengine.h"
#include "audio/systemaudiocapture.h"
#include "audio/systemspeechengine.h"
#include "audio/testaudiofeed.h"
#include "audio/transcriptionengine.h"
#include "audio/whisperengine.h"
#include "audio/whispermodelmanager.h"
#include "core/async/cancellation.h"
#include "core/base/observedfield.h"
#include "core/services/permissions.h"
#include "core/settings/appsettings.h"
#include "core/settings/options.h"
#include "core/text/catalogue.h"
#include "core/text/debuglog.h"
#include "platform/sleepsignals.h"
#include "platform/unavailablewhisperruntime.h"
#include "platform/whisperserverruntime.h"

#include <QMetaObject>

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>
#include <variant>

namespace tovra {

namespace {

// The recorder's frames per second.
constexpr double recorderRate = 16000.0;

// The language part of a locale identifier ("ja" of "ja-JP"); "ja" when there is none.
QString languageCode(const QString &localeID)
{
    // Cuts at the first hyphen, then at the first underscore, then trims and lowers the case, so
    // "en-US" and " EN_us" both give "en". An identifier that starts with a separator leaves
    // nothing and falls back like an empty one.
    QString code = localeID.section(QLatin1Char('-'), 0, 0).section(QLatin1Char('_'), 0, 0).trimmed().toLower();
    return code.isEmpty() ? QStringLiteral("ja") : code;
}

bool isWhisperKind(STTEngineKind kind)
{
    return kind == STTEngineKind::Whisper || kind == STTEngineKind::WhisperSpeakers;
}

// Has the engine finalize what it heard (none: nothing to do).
Task<void> flushHeard(std::shared_ptr<TranscriptionEngine> engine)
{
    if (engine)
        co_await engine->flush();
}

} // namespace

// The clock and the file are built from m_services, not from the parameter, which has been moved
// from by then; m_services therefore has to be declared before both.
RecordingPipeline::RecordingPipeline(Services services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
    , m_clock(m_services.clock ? m_services.clock : &Clock::system())
    , m_file(m_services.makeRecorder)
{
    Q_ASSERT(m_services.settings);
    connect(&m_file, &RecordingFile::log, this, &RecordingPipeline::log);
    connect(&m_file, &RecordingFile::status, this, [this](const QString &text) { say(text); });
    // These times need a valid start: msecsTo() from an unset QDateTime gives 0, so neither the
    // level log nor the stall watch would ever come due.
    m_lastAudioActivityAt = m_clock->now();
    m_lastRMSLogAt = m_clock->now();
    m_vox.lastChangeAt = m_clock->now();
}

RecordingPipeline::~RecordingPipeline()
{
    // Tasks left waiting could never touch the pipeline again (their watches end with it);
    // cancelled, each ends at the next turn of the main executor instead of waiting for ever.
    for (const TaskHandle *task : {&m_updatesTask, &m_feedTask, &m_closing})
        task->cancel();
    // The capture calls into the pipeline from its own thread: it ends (and its queue drains)
    // before anything of the pipeline goes.
    if (m_capture) {
        m_capture->setOnTerminate({});
        m_capture->stop();
        m_capture.reset();
    }
}

QString RecordingPipeline::whisperServerHint()
{
    return Tr::tr("Whisper サーバーなら文字起こしできます: %1").arg(WhisperServerRuntime::whatToRun());
}

// Builds the inner engine for the chosen kind, then wraps it for the two kinds that separate
// speakers, so both recognizers share one wrapper. The runtime matters only to the Whisper kinds.
std::shared_ptr<TranscriptionEngine> RecordingPipeline::makeEngine(const AppSettings &settings,
                                                                   std::shared_ptr<WhisperRuntime> runtime)
{
    const STTEngineKind kind = settings.engine();
    std::unique_ptr<TranscriptionEngine> inner;
    if (isWhisperKind(kind)) {
        // The runtime is asked where its models live just below, so a missing one is replaced by
        // an object that can answer.
        if (!runtime)
            runtime = std::make_shared<UnavailableWhisperRuntime>();
        // A server's model is the one its settings name; an in-process runtime's, the model store's.
        const QString model = runtime->readsLocalModels() ? settings.whisperModelID() : settings.whisperServerModel();
        // Settings below the floor are raised rather than refused: a window of 2 seconds becomes
        // 4, and a voice threshold of 0 becomes 0.001.
        inner = std::make_unique<WhisperEngine>(std::move(runtime), model, languageCode(settings.localeID()),
                                                std::max(settings.whisperWindowSeconds(), 4.0),
                                                std::max(float(settings.vadThreshold()), 0.001f), true);
    } else {
        inner = std::make_unique<SystemSpeechEngine>(settings.localeID(), true);
    }
    if (kind == STTEngineKind::SystemSpeakers || kind == STTEngineKind::WhisperSpeakers)
        return std::make_shared<SpeakerSeparatingEngine>(std::move(inner));
    return std::shared_ptr<TranscriptionEngine>(std::move(inner));
}

// Turns a stored engine name into a label by cutting the speaker suffix off a view, which leaves
// engineName itself whole. A name it does not know comes back unchanged, suffix included.
QString RecordingPipeline::engineLabel(const QString &engineName)
{
    QStringView inner = engineName;
    const bool speakers = inner.endsWith(SpeakerSeparatingEngine::storedNameSuffix);
    if (speakers)
        inner.chop(SpeakerSeparatingEngine::storedNameSuffix.size());
    QString label;
    if (inner == SystemSpeechEngine::storedName)
        label = QStringLiteral("PocketSphinx");
    else if (inner == WhisperEngine::storedName)
        label = QStringLiteral("Whisper");
    else
        return engineName;
    return speakers ? Tr::tr("%1 + 話者分離").arg(label) : label;
}

// ---- A run ----

QString RecordingPipeline::prepare()
{
    // A run starts recording; its statistics start afresh (resetVoxStats), so the change is no
    // interval of them.
    assignObserved(*this, m_vadState, VadState::Recording, Field::VadState);
    // The engine is only made here and started later by start(). The updates task keeps its own
    // share of it, so the engine can outlive m_engine until its last updates are read.
    std::shared_ptr<TranscriptionEngine> engine =
        m_services.makeEngine ? m_services.makeEngine(settings()) : makeEngine(settings(), m_services.whisperRuntime);
    m_engine = engine;
    DebugLog::log(QStringLiteral("start(): engine=") + engine->name() + QStringLiteral(" locale=")
                  + settings().localeID() + QStringLiteral(" model=") + settings().whisperModelID());
    // Engine times count from the first frame fed in this run. A count or piece left from an
    // earlier run would shift the place of each new line.
    m_engineFramesFed.store(0);
    {
        const std::lock_guard lock(m_fedPiecesMutex);
        m_fedPieces.clear();
    }
    m_discardingRun = false;
    // The consumer runs before start() starts the engine, so updates sent while the engine is
    // still getting ready already have a reader.
    m_updatesTask = spawn(consumeUpdates(engine, m_guard.watch()), *m_clock);
    return engine->name();
}

// Cancelling the consumer drops updates still queued, so a run whose last lines matter must let
// the consumer finish first, as closeRunSteps() does by joining it.
void RecordingPipeline::releaseEngine()
{
    m_engine = nullptr;
    m_updatesTask.cancel();
}

Task<RecordingPipeline::Started> RecordingPipeline::start(bool continuing, QString sessionFile)
{
    // The pipeline may be destroyed during any wait below. The watch and the engine share live in
    // the coroutine, so they can still be used afterwards, while members may be touched only once
    // alive() has said yes.
    const LifetimeGuard::Watch watch = m_guard.watch();
    const std::shared_ptr<TranscriptionEngine> engine = m_engine;
    if (!engine)
        co_return Started::Failed;
    // A step that fails with the pipeline alive has already said why and let go of the engine, so
    // start() only passes the failure on.
    const bool modelReady = co_await waitForWhisperModel();
    if (!modelReady || !watch.alive())
        co_return Started::Failed;
    const bool engineStarted = co_await startEngine(engine);
    if (!engineStarted || !watch.alive())
        co_return Started::Failed;

    // Test audio is chosen before the permissions are asked for and before m_file.begin(), so such
    // a run asks for no access, starts no capture and makes no recorder. An unset variable reads
    // as empty and leads to live capture.
    const QString testPath =
        m_services.testAudioPath ? m_services.testAudioPath() : qEnvironmentVariable("ORVANE_TESTWAV");
    if (!testPath.isEmpty()) {
        m_isRecording = true;
        DebugLog::log(QStringLiteral("TESTWAV feeding: ") + testPath);
        feedTestAudio(testPath, engine);
        co_return Started::TestAudio;
    }

    const bool permitted = co_await checkPermissions(engine);
    if (!permitted || !watch.alive())
        co_return Started::Failed;
    const Started started = co_await startCapture(continuing, std::move(sessionFile), engine);
    co_return started;
}

Task<bool> RecordingPipeline::waitForWhisperModel()
{
    // The Whisper engines wait for their model.
    if (!isWhisperKind(settings().engine()) || !m_services.whisperModels
        || (m_services.whisperRuntime && !m_services.whisperRuntime->readsLocalModels()))
        co_return true;
    const LifetimeGuard::Watch watch = m_guard.watch();
    WhisperModelManager *manager = m_services.whisperModels;
    const QString id = settings().whisperModelID();
    const auto localFolder = [this](const QString &modelID) {
        return m_services.localModelFolder ? m_services.localModelFolder(modelID)
                                           : WhisperEngine::localModelFolder(modelID);
    };
    // A download is asked for only when the model is not on disk and none is under way. Its result
    // is ignored, because the loop below follows the manager's activities, which also covers a
    // download begun elsewhere.
    if (!localFolder(id) && !manager->activities().contains(id))
        (void)manager->download(id);
    while (manager->activities().contains(id)) {
        const std::optional<double> fraction = manager->activities().value(id).fraction;
        // Rounded down, so 0.999 shows as 99 and 100 appears only for a complete fraction. An
        // unknown fraction shows as 0.
        const int percent = fraction ? int(std::floor(*fraction * 100)) : 0;
        say(Tr::tr("Whisper モデルをダウンロード中… %1%").arg(percent));
        bool cancelled = false;
        try {
            co_await sleepForSeconds(modelWaitPollSeconds);
        } catch (const CancellationError &) {
            // A cancelled start waits no longer; what the manager holds decides below.
            cancelled = true;
        }
        if (!watch.alive())
            co_return false;
        if (cancelled)
            break;
    }
    // An error counts only while the model's folder is missing; one left from an earlier attempt
    // does not stop a start whose model is now on disk.
    const auto error = manager->errors().constFind(id);
    if (error != manager->errors().constEnd() && !localFolder(id)) {
        say(Tr::tr("モデルのダウンロードに失敗しました"), true);
        Q_EMIT log(Tr::tr("Whisper モデルDL失敗: ") + error.value());
        releaseEngine();
        co_return false;
    }
    co_return true;
}

Task<bool> RecordingPipeline::startEngine(std::shared_ptr<TranscriptionEngine> engine)
{
    const LifetimeGuard::Watch watch = m_guard.watch();
    say(Tr::tr("エンジン準備中…"));
    // The handler only copies what it needs out of the exception, which does not outlive the catch
    // block. Members are used after the watch has been checked, since the pipeline may have gone
    // during the wait.
    std::optional<QString> startError;
    bool languageWithoutModel = false;
    try {
        co_await engine->start();
    } catch (const std::exception &e) {
        startError = QString::fromUtf8(e.what());
        // A MessageError carries its text as a QString, which is preferred to what(), a plain byte
        // string read as UTF-8.
        if (const auto *message = dynamic_cast<const MessageError *>(&e))
            startError = message->message();
        // Domain and code are compared together, because a code means something only within its
        // own domain; the same number from another engine must not bring up the hint about
        // languages.
        const auto *engineError = dynamic_cast<const EngineError *>(&e);
        languageWithoutModel = engineError && engineError->domain() == SystemSpeechEngine::storedName
            && engineError->code() == SystemSpeechEngine::localeWithoutModel;
    }
    if (!watch.alive())
        co_return false;
    if (startError) {
        reportEngineStartFailure(*startError, languageWithoutModel);
        releaseEngine();
        co_return false;
    }
    DebugLog::log(QStringLiteral("engine.start() returned OK"));
    co_return true;
}

void RecordingPipeline::reportEngineStartFailure(const QString &error, bool languageWithoutModel)
{
    DebugLog::log(QStringLiteral("engine.start() threw: ") + error);
    if (languageWithoutModel) {
        // The setting that mends it comes first: the status is one line.
        const QString setting = Tr::tr("設定") + QStringLiteral(" > ") + Tr::tr("一般") + QStringLiteral(" > ")
            + Tr::tr("文字起こしの言語");
        // The three-argument arg() fills the placeholders in one pass, so a percent sign inside a
        // locale name or setting is not taken for another placeholder.
        say(Tr::tr("%1 の音声モデルがありません。「%2」で %3 を選んでください。")
                    .arg(settings().localeID(), setting,
                         SystemSpeechEngine::installedLocales().join(QStringLiteral(", ")))
                + u' ' + whisperServerHint(),
            true);
    } else {
        say(Tr::tr("エンジン起動失敗: ") + error, true);
    }
    Q_EMIT log(QStringLiteral("エンジン起動失敗: ") + error);
}

// Asks for the microphone, then for the screen, and lets only the microphone decide. The screen's
// answer is just logged, since the attempt to capture settles it. With no permission service both
// count as granted.
Task<bool> RecordingPipeline::checkPermissions(std::shared_ptr<TranscriptionEngine> engine)
{
    const LifetimeGuard::Watch watch = m_guard.watch();
    say(Tr::tr("権限を確認中…"));
    bool mic = true;
    bool screen = true;
    if (m_services.permissions) {
        const PermissionAnswer micAnswer = co_await m_services.permissions->requestMicrophone();
        if (!watch.alive())
            co_return false;
        const PermissionAnswer screenAnswer = co_await m_services.permissions->requestScreenRecording();
        if (!watch.alive())
            co_return false;
        mic = micAnswer.granted;
        screen = screenAnswer.granted;
    }
    const auto flag = [](bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); };
    DebugLog::log(QStringLiteral("permissions: mic=") + flag(mic) + QStringLiteral(" screen=") + flag(screen)
                  + QStringLiteral("(参考値・判定はキャプチャ試行で行う)"));
    if (mic)
        co_return true;
    Q_EMIT permissionNeeded();
    say(Tr::tr("マイクの許可が必要です。"));
    Q_EMIT log(Tr::tr("権限不足: mic=") + QStringLiteral("false"));
    // The engine is already running at this point, so it is finished before its consumer is
    // cancelled and the pipeline's share dropped.
    co_await engine->finish();
    if (!watch.alive())
        co_return false;
    releaseEngine();
    co_return false;
}

Task<RecordingPipeline::Started> RecordingPipeline::startCapture(bool continuing, QString sessionFile,
                                                                 std::shared_ptr<TranscriptionEngine> engine)
{
    const LifetimeGuard::Watch watch = m_guard.watch();
    // The gate is made once per run and handed to the capture together with the engine and
    // recorder. m_gate keeps it so that a changed threshold or a restarted capture reaches the
    // same gate.
    std::shared_ptr<VadGate> gate = makeGate();
    m_gate = gate;

    co_await m_file.begin(continuing, std::move(sessionFile));
    if (!watch.alive())
        co_return Started::Failed;
    std::shared_ptr<AudioRecorder> recorder = m_file.recorder();
    // Time spent loading a model or answering permission prompts is not silence. Without this, the
    // first quiet level could already look like a stalled capture and restart it.
    m_lastAudioActivityAt = m_clock->now();
    m_captureRestartCount = 0;

    const Result<void> started = makeAndStartCapture(engine, gate, recorder);
    if (!started) {
        const QString description = started.error().message;
        Q_EMIT permissionNeeded();
        say(Tr::tr("画面収録の許可が必要です。システム設定 > プライバシーとセキュリティ > 画面収録 "
                   "で許可してください。"));
        Q_EMIT log(Tr::tr("音声キャプチャ起動失敗(画面収録の許可が必要かもしれません): ") + description);
        DebugLog::log(QStringLiteral("capture.start() threw: ") + description);
        // Drops the local share first, so it does not keep the recorder alive once abandon() lets
        // go of its own.
        recorder.reset();
        m_gate = nullptr;
        co_await m_file.abandon();
        if (!watch.alive())
            co_return Started::Failed;
        co_await engine->finish();
        if (!watch.alive())
            co_return Started::Failed;
        // The consumer is not cancelled here: finish() has closed the stream, so the consumer
        // hands on what is queued and then ends by itself.
        m_engine = nullptr;
        co_return Started::Failed;
    }

    // No wait lies between the capture's start and this line, so levels and terminations posted by
    // the capture thread are handled only after the run counts as recording.
    m_isRecording = true;
    resetVoxStats();
    DebugLog::log(QStringLiteral("capture.start() OK (in-process SCStream)"));
    co_return Started::Live;
}

void RecordingPipeline::stopCapture()
{
    // The handler is cleared before stop(). A termination is handled from the event queue, so one
    // caused by a restart would arrive after m_isRestartingCapture has fallen again, and a
    // non-zero code would count as a crash.
    if (m_capture) {
        m_capture->setOnTerminate({});
        m_capture->stop();
    }
    m_capture = nullptr;
}

// Stops everything that produces audio before the file is completed, because the capture thread
// appends to the recorder until stopCapture() returns. The engine is kept: closeRun() still needs
// it for the last lines.
void RecordingPipeline::endCapture()
{
    m_isRecording = false;
    stopCapture();
    m_gate = nullptr;
    setInputLevel(0.0f);
    // The test-audio feed ends with the recording.
    m_feedTask.cancel();
    m_file.finish();
}

TaskHandle RecordingPipeline::closeRun()
{
    // The handle is kept as well as returned, so discardRecording() can tell whether a stopped run
    // is still closing.
    m_closing = spawn(closeRunSteps(), *m_clock, m_guard.watch());
    return m_closing;
}

Task<void> RecordingPipeline::closeRunSteps()
{
    const LifetimeGuard::Watch watch = m_guard.watch();
    if (std::shared_ptr<TranscriptionEngine> engine = m_engine) {
        co_await engine->finish();
        if (!watch.alive())
            co_return;
        // finish() has closed the stream: the lines still queued in it are handed on before the
        // consumer goes, so none of the engine's last lines is lost.
        const TaskHandle updates = m_updatesTask;
        co_await updates.join();
        if (!watch.alive())
            co_return;
    }
    // The engine's last lines are placed (by the continuation's offset) before it is joined.
    co_await m_file.joinOwnContinuation();
    if (!watch.alive())
        co_return;
    releaseEngine();
    m_updatesTask = TaskHandle();
    // Lowered only after the consumer has ended, so no late line of a discarded session slips
    // through.
    m_discardingRun = false;
}

void RecordingPipeline::releaseRecorder()
{
    m_file.release();
}

void RecordingPipeline::endNow()
{
    // Cleared before the capture stops: the termination handler is left in place here, and with
    // the flag down a termination still to be handled is logged but starts no new capture.
    m_isRecording = false;
    if (m_capture)
        m_capture->stop();
    m_capture = nullptr;
    m_gate = nullptr;
    m_feedTask.cancel();
    m_updatesTask.cancel();
    m_updatesTask = TaskHandle();
    setInputLevel(0.0f);
    m_file.endNow();
}

Task<void> RecordingPipeline::flushEngine()
{
    co_await flushHeard(m_engine);
}

void RecordingPipeline::updateVadThreshold()
{
    // Without a gate there is nothing to update, as makeGate() reads the settings when the next
    // one is made.
    if (m_gate)
        m_gate->setThreshold(float(settings().vadThreshold()));
}

std::shared_ptr<VadGate> RecordingPipeline::makeGate() const
{
    if (m_services.makeGate)
        return m_services.makeGate(VadGate::Config::of(settings()), m_clock->now());
    return std::make_shared<VadGate>(VadGate::Config::of(settings()), m_clock->now());
}

// ---- The engine's updates ----

Task<void> RecordingPipeline::consumeUpdates(std::shared_ptr<TranscriptionEngine> engine, LifetimeGuard::Watch watch)
{
    // The loop ends when receive() yields nothing, once the stream is closed and drained, or when
    // the task is cancelled; both are a normal end. After the pipeline has gone, updates are still
    // taken but dropped.
    try {
        while (auto update = co_await engine->updates().receive()) {
            if (watch.alive())
                handleUpdate(*update);
        }
    } catch (const CancellationError &) {}
    DebugLog::log(QStringLiteral("updates stream finished"));
}

void RecordingPipeline::handleUpdate(const TranscriptUpdate &update)
{
    // Of a run whose session was discarded only the engine's status and failures are said.
    if (m_discardingRun && !std::holds_alternative<TranscriptUpdate::Status>(update.value)
        && !std::holds_alternative<TranscriptUpdate::Failure>(update.value))
        return;
    std::visit(
        [this](const auto &u) {
            using U = std::decay_t<decltype(u)>;
            if constexpr (std::is_same_v<U, TranscriptUpdate::Volatile>) {
                Q_EMIT volatileText(u.text);
            } else if constexpr (std::is_same_v<U, TranscriptUpdate::Finalized>) {
                Q_EMIT lineFinalized(FinalizedLine{u.text, u.start, u.end, audioStartOf(u.start, u.end)});
            } else if constexpr (std::is_same_v<U, TranscriptUpdate::Speaker>) {
                Q_EMIT speaker(u);
            } else if constexpr (std::is_same_v<U, TranscriptUpdate::Status>) {
                say(u.text);
                Q_EMIT log(u.text);
            } else {
                // A new alternative of the update type fails to compile here instead of being
                // reported as a failure.
                static_assert(std::is_same_v<U, TranscriptUpdate::Failure>);
                Q_EMIT failed(u.text);
            }
        },
        update.value);
}

// Turns an engine time into a place in the session's audio. The engine's clock counts only the
// frames fed to it, while the recorder also counts the silence the gate held back, so the two
// drift apart at each pause. The pieces noted by noteFed() bridge that gap.
std::optional<double> RecordingPipeline::audioStartOf(std::optional<double> start, std::optional<double> end) const
{
    // Lines finalized together each count back from their own start. A continuation's file
    // follows the earlier audio.
    if (!m_file.recorder())
        return std::nullopt;
    // The newest recorded audio, which is also the answer for a line without usable times.
    double t = double(m_file.recorder()->framesWritten()) / recorderRate;
    if (start && end && *end - *start >= 0) {
        const auto frame = std::int64_t(std::llround(*start * recorderRate));
        const std::lock_guard lock(m_fedPiecesMutex);
        if (m_fedPieces.empty()) {
            // With no piece noted, the line is counted back from the newest audio. With 20 s
            // recorded, 50 s fed and a start at 47 s, it lies 3 s back, at 17 s. An end beyond the
            // fed audio moves the engine's "now" up to that end.
            const double engineNow = std::max(double(m_engineFramesFed.load()) / recorderRate, *end);
            t -= engineNow - *start;
        } else {
            // The last piece fed at or before the start; a start before the first lies before
            // the recording (a line of a file recorded earlier) and is put at its beginning.
            auto piece = std::upper_bound(m_fedPieces.begin(), m_fedPieces.end(), frame,
                                          [](std::int64_t f, const FedPiece &p) { return f < p.engineFrame; });
            if (piece != m_fedPieces.begin())
                --piece;
            // A line ending after what was fed (an engine whose clock runs ahead) ends at the
            // newest audio.
            const double ahead = std::max(0.0, *end - double(m_engineFramesFed.load()) / recorderRate);
            // For a piece at engine frame 160000 and recorded frame 480000, a start of 12 s is
            // frame 192000, 32000 into the piece, so the place is 512000 frames or 32 s. Had the
            // line ended 0.5 s past the fed audio, it would be 31.5 s.
            t = double(piece->recordedFrame + (frame - piece->engineFrame)) / recorderRate - ahead;
        }
    }
    // Raised to 0 before the offset is added, so a line of a continuation is not placed before its
    // part began: -2 s with an offset of 60 s gives 60 s.
    return (t >= 0 ? t : 0.0) + m_file.audioPartOffset();
}

// Notes a new piece only when the distance between recorded and engine frames changes, which
// happens after audio was held back. After a piece at 0/0, feeding engine frame 1600 from recorded
// frame 1600 adds nothing; engine frame 3200 from recorded frame 19200 starts a new piece.
void RecordingPipeline::noteFed(std::int64_t engineFrame, qint64 recordedFrame, std::int64_t frames)
{
    if (frames <= 0)
        return;
    const std::lock_guard lock(m_fedPiecesMutex);
    if (!m_fedPieces.empty()) {
        const FedPiece &last = m_fedPieces.back();
        if (recordedFrame - last.recordedFrame == engineFrame - last.engineFrame)
            return; // the same piece goes on
    }
    m_fedPieces.push_back({engineFrame, recordedFrame});
    // Bounds the list on long recordings. A line older than the oldest kept piece is then counted
    // back from that piece.
    while (m_fedPieces.size() > maxFedPieces)
        m_fedPieces.pop_front();
}

// ---- The recording file ----

void RecordingPipeline::recordInto(const QString &file)
{
    // Recorded frames in the pieces are places in the old file, and the new one counts from 0, so
    // the pieces must not outlive the switch.
    m_file.recordInto(file);
    // The new file's places start with the audio fed from now on.
    const std::lock_guard lock(m_fedPiecesMutex);
    m_fedPieces.clear();
}

void RecordingPipeline::discardRecording(const std::optional<QString> &file)
{
    // A run still closing belongs to the discarded session: what its engine still says of the
    // transcript goes with it, never into the next session.
    if (!m_isRecording && m_closing.isValid() && !m_closing.isFinished())
        m_discardingRun = true;
    m_file.discard(file);
}

// ---- Voice activity ----

void RecordingPipeline::setVadState(VadState state)
{
    if (m_vadState != state) {
        // Tallied before the state changes, because the time since the last change belongs to the
        // old state. The signal below goes out on each call, even when the state stays the same.
        m_vox.change(m_vadState, state, m_clock->now());
        assignObserved(*this, m_vadState, state, Field::VadState);
    }
    Q_EMIT voiceActivity(state == VadState::Recording);
}

QString RecordingPipeline::runningStatus(const QString &engineName) const
{
    // A failed recording outranks the other states, so the line keeps saying it for as long as the
    // failure lasts.
    if (m_file.recordingFailure())
        return *m_file.recordingFailure();
    if (m_vadState == VadState::Waiting)
        return Tr::tr("待機中(無音)…");
    return Tr::tr("録音・録音中(%1)").arg(engineLabel(engineName));
}

RecordingPipeline::VoxStats RecordingPipeline::currentVoxStats() const
{
    return m_vox.at(m_vadState, m_clock->now());
}

// Closes the interval that ends now and books it under the state being left. Recording for 10 s,
// then waiting for 4 s, gives 10 s active, 4 s waiting, a longest silence of 4 s and one pause.
void RecordingPipeline::VoxTally::change(VadState from, VadState to, const QDateTime &now)
{
    if (from == to)
        return;
    const qint64 ms = lastChangeAt.msecsTo(now);
    if (from == VadState::Waiting) {
        waitingMsec += ms;
        maxSilenceMsec = std::max(maxSilenceMsec, ms);
    } else {
        activeMsec += ms;
    }
    lastChangeAt = now;
    if (to == VadState::Waiting)
        ++pauseCount;
}

// Adds the interval still open to copies of the sums, so asking changes nothing. Milliseconds
// become whole seconds only at the end: two waits of 1500 ms make 3 s, not 2.
RecordingPipeline::VoxStats RecordingPipeline::VoxTally::at(VadState state, const QDateTime &now) const
{
    const qint64 elapsed = lastChangeAt.msecsTo(now);
    qint64 active = activeMsec;
    qint64 waiting = waitingMsec;
    qint64 maxSilence = maxSilenceMsec;
    if (state == VadState::Waiting) {
        waiting += elapsed;
        maxSilence = std::max(maxSilence, elapsed);
    } else {
        active += elapsed;
    }
    return VoxStats{active / 1000, waiting / 1000, pauseCount, maxSilence / 1000};
}

void RecordingPipeline::resetVoxStats()
{
    VoxTally vox;
    vox.lastChangeAt = m_clock->now();
    m_vox = std::move(vox);
}

void RecordingPipeline::handleVad(VadGate::Action action, std::shared_ptr<TranscriptionEngine> engine)
{
    // Capture thread: only posts. Queued calls to this object run on the main thread in the
    // order they were posted, and not at all once the pipeline is gone.
    switch (action) {
    case VadGate::Action::None:
        return;
    case VadGate::Action::Resume:
        DebugLog::log(QStringLiteral("VOX: 音声検知 → 再開"));
        QMetaObject::invokeMethod(
            this, [this] { spawn(resumeAfterVoice(), *m_clock, m_guard.watch()); }, Qt::QueuedConnection);
        return;
    case VadGate::Action::Pause:
        DebugLog::log(QStringLiteral("VOX: 無音 → 停止(保留分を確定)"));
        // The engine travels with the call, so the flush reaches the engine that heard the audio
        // even if m_engine has changed by the time the call runs.
        QMetaObject::invokeMethod(
            this, [this, engine = std::move(engine)] { spawn(pauseOnSilence(engine), *m_clock, m_guard.watch()); },
            Qt::QueuedConnection);
        return;
    case VadGate::Action::EndFeedAhead:
        // The gate stays closed; the engine finalizes what it heard of the run.
        QMetaObject::invokeMethod(
            this, [this, engine = std::move(engine)] { spawn(flushHeard(engine), *m_clock, m_guard.watch()); },
            Qt::QueuedConnection);
        return;
    }
}

Task<void> RecordingPipeline::resumeAfterVoice()
{
    // Nothing is waited for; the bare co_return is what makes this a coroutine that can be spawned
    // as a task.
    setVadState(VadState::Recording);
    co_return;
}

Task<void> RecordingPipeline::pauseOnSilence(std::shared_ptr<TranscriptionEngine> engine)
{
    const LifetimeGuard::Watch watch = m_guard.watch();
    setVadState(VadState::Waiting);
    // What the engine still holds becomes part of this session before anything else happens.
    co_await flushHeard(std::move(engine));
    if (!watch.alive())
        co_return;
    Q_EMIT pausedOnSilence();
}

// ---- The level and the watchdog ----

void RecordingPipeline::reportLevel(float level)
{
    // Capture thread: only posts; a queued call is dropped once the pipeline is gone.
    QMetaObject::invokeMethod(
        this, [this, level] { applyLevel(level); }, Qt::QueuedConnection);
}

void RecordingPipeline::applyLevel(float level)
{
    // Compared with the last published level, not the last measured one, so small jitter is
    // ignored while a slow drift still shows once it adds up to a step.
    if (std::fabs(level - m_inputLevel) >= levelStep)
        setInputLevel(level);
    const QDateTime now = m_clock->now();
    if (m_lastRMSLogAt.msecsTo(now) > qint64(levelLogIntervalSeconds * 1000)) {
        m_lastRMSLogAt = now;
        DebugLog::log(QStringLiteral("input RMS=") + QString::asprintf("%.4f", double(level)));
    }
    if (level > activityThreshold) {
        m_lastAudioActivityAt = now;
        return;
    }
    // Long quiet is treated as a stalled capture. The built-in restart sets the activity time
    // anew, so continued silence brings at most one restart per stall period.
    if (m_isRecording && !m_isRestartingCapture
        && m_lastAudioActivityAt.msecsTo(now) > qint64(captureStallSeconds * 1000)) {
        if (m_services.restartCapture)
            m_services.restartCapture();
        else
            restartCapture();
    }
}

// ---- The capture ----

Result<void> RecordingPipeline::makeAndStartCapture(std::shared_ptr<TranscriptionEngine> engine,
                                                    std::shared_ptr<VadGate> gate,
                                                    std::shared_ptr<AudioRecorder> recorder)
{
    std::shared_ptr<SystemAudioCapture> capture =
        m_services.makeCapture ? m_services.makeCapture() : std::make_shared<SystemAudioCapture>();
    // Runs on the capture thread with its own shares of engine, gate and recorder, so the main
    // thread can drop its members meanwhile. The pipeline itself is a plain pointer, which is why
    // the capture has to be stopped before the pipeline goes.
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
    // Kept only after a successful start; on failure the new capture goes with this call and
    // m_capture stays as it was.
    m_capture = std::move(capture);
    return {};
}

void RecordingPipeline::handleCaptureBuffer(const AudioBuffer &buffer,
                                            const std::shared_ptr<TranscriptionEngine> &engine,
                                            const std::shared_ptr<VadGate> &gate,
                                            const std::shared_ptr<AudioRecorder> &recorder)
{
    // Capture thread: records, gates and feeds synchronously; everything else is posted.
    if (!recorder->append(buffer)) {
        // A failed write does not end the step: the buffer still goes through the gate, so
        // transcription continues while the recording fails.
        if (const std::optional<QString> failure = recorder->takeFailure()) {
            QMetaObject::invokeMethod(
                this, [this, reason = *failure] { m_file.reportRecordingFailure(reason); }, Qt::QueuedConnection);
        }
    }
    // What the gate feeds in a step is the recording's newest audio: the current buffer, after
    // the buffers held back before it when it opens.
    const qint64 recordedEnd = recorder->framesWritten();
    // Read before the gate runs, because the callback advances the counter and noteFed() needs the
    // first frame of this step.
    const std::int64_t engineBefore = m_engineFramesFed.load();
    std::int64_t fedFrames = 0;
    const VadGate::Action action =
        gate->process(buffer, m_clock->now(), [this, &engine, &fedFrames](const AudioBuffer &fed) {
            fedFrames += std::int64_t(fed.frameLength());
            // Atomic because the main thread reads it while placing lines. Counted before
            // append(), so a line the engine makes from these frames finds them already in the
            // count.
            m_engineFramesFed.fetch_add(std::int64_t(fed.frameLength()));
            engine->append(fed);
        });
    // The fed audio ends at the newest recorded frame, so its start is found by counting back.
    // With 48000 frames recorded and a gate that opens with 3200 held frames plus the current
    // 1600, the piece starts at 43200.
    noteFed(engineBefore, recordedEnd - fedFrames, fedFrames);
    reportLevel(gate->lastRMS());
    handleVad(action, engine);
}

void RecordingPipeline::handleCaptureLog(const QString &line)
{
    Q_EMIT log(QStringLiteral("CLI: ") + line);
    if (line.contains(QStringLiteral("TCC")) || line.contains(QStringLiteral("拒否"))
        || line.contains(QStringLiteral("denied"), Qt::CaseInsensitive))
        Q_EMIT permissionNeeded();
}

void RecordingPipeline::handleCaptureTermination(std::int32_t code)
{
    Q_EMIT log(Tr::tr("CLI 終了 (code: %1)").arg(code));
    if (code == 0 || !m_isRecording || m_isRestartingCapture)
        return;
    const QDateTime now = m_clock->now();
    // Only restarts close together add up; one that comes longer than the window after the last
    // starts a new count.
    if (m_lastCaptureRestartAt && m_lastCaptureRestartAt->msecsTo(now) > qint64(captureRestartWindowSeconds * 1000))
        m_captureRestartCount = 0;
    ++m_captureRestartCount;
    m_lastCaptureRestartAt = now;
    // The count already includes this termination, so maxCaptureRestarts restarts are tried and
    // the next termination gives up. The run is not ended here, only reported as lost.
    if (m_captureRestartCount > maxCaptureRestarts) {
        Q_EMIT permissionNeeded();
        say(Tr::tr("音声を取得できませんでした。マイクと画面収録の許可が必要です。"));
        Q_EMIT captureLost();
        return;
    }
    Q_EMIT log(Tr::tr("CLI が異常終了(code %1)。取り込みを再起動して復帰を試みます (%2/3)")
                   .arg(code)
                   .arg(m_captureRestartCount));
    restartCapture();
}

void RecordingPipeline::restartCapture()
{
    // A restart needs all that the capture callback works with. A test-audio run makes no
    // recorder, so a long silence in it stops here instead of opening a live capture.
    if (!m_isRecording || m_isRestartingCapture || !m_engine || !m_gate || !m_file.recorder())
        return;
    m_isRestartingCapture = true;
    DebugLog::log(QStringLiteral("キャプチャ監視: 無音継続を検知 → CLI を再起動"));
    Q_EMIT log(Tr::tr("音声が途切れたため取り込みを再起動します"));
    stopCapture();
    // The same engine, gate and recorder carry on, so frame counts and fed pieces stay valid
    // across the gap.
    const Result<void> started = makeAndStartCapture(m_engine, m_gate, m_file.recorder());
    if (!started)
        DebugLog::log(QStringLiteral("キャプチャ再起動に失敗: ") + started.error().message);
    // Set after a failed attempt too, so the next one waits for a full stall period again.
    m_lastAudioActivityAt = m_clock->now();
    m_isRestartingCapture = false;
}

void RecordingPipeline::handleWillSleep()
{
    if (!m_isRecording || !m_capture)
        return;
    DebugLog::log(QStringLiteral("willSleep: キャプチャを一時停止(セッションは継続)"));
    Q_EMIT log(Tr::tr("スリープのため取り込みを一時停止します"));
    // Only the capture stops; m_isRecording stays true and engine, gate and file are kept for the
    // wake. The flag marks that there was a capture to bring back.
    m_capturePausedForSleep = true;
    stopCapture();
}

void RecordingPipeline::handleDidWake()
{
    if (!m_isRecording || !m_capturePausedForSleep)
        return;
    m_capturePausedForSleep = false;
    if (!m_engine || !m_gate || !m_file.recorder())
        return;
    DebugLog::log(QStringLiteral("didWake: キャプチャを再開"));
    Q_EMIT log(Tr::tr("スリープから復帰。取り込みを再開します"));
    // Waking starts with a full allowance of restarts, and the time asleep does not count as
    // silence, which would otherwise restart the capture at the first quiet level.
    m_captureRestartCount = 0;
    m_lastAudioActivityAt = m_clock->now();
    const Result<void> started = makeAndStartCapture(m_engine, m_gate, m_file.recorder());
    if (!started)
        DebugLog::log(QStringLiteral("ウェイク後のキャプチャ再開に失敗: ") + started.error().message);
}

void pauseCaptureDuringSleep(RecordingPipeline &pipeline, SleepSignals &signals)
{
    // The pipeline is the context object, so Qt drops both connections when it is destroyed and
    // the captured reference is not used after that.
    QObject::connect(&signals, &SleepSignals::willSleep, &pipeline, [&pipeline] { pipeline.handleWillSleep(); });
    QObject::connect(&signals, &SleepSignals::didWake, &pipeline, [&pipeline] { pipeline.handleDidWake(); });
}

// ---- The test-audio feed ----

void RecordingPipeline::feedTestAudio(const QString &path, std::shared_ptr<TranscriptionEngine> engine)
{
    std::shared_ptr<VadGate> gate = makeGate();
    m_gate = gate;
    // The feed's steps run on the main thread, as tasks of the pipeline's clock; what the
    // capture thread would post (the level, the gate's actions) is posted the same way, so the
    // reactions are those of live capture.
    TestAudioFeed::Hooks hooks;
    const LifetimeGuard::Watch watch = m_guard.watch();
    // Only the frame count is kept here, without pieces, since a test run has no recorded frames
    // to match. The engine is held by the hook itself, so it can still be fed after the pipeline
    // has gone.
    hooks.feed = [this, watch, engine](const AudioBuffer &buffer) {
        if (watch.alive())
            m_engineFramesFed.fetch_add(std::int64_t(buffer.frameLength()));
        engine->append(buffer);
    };
    hooks.stepped = [this, watch, engine](float level, VadGate::Action action) {
        if (!watch.alive())
            return;
        reportLevel(level);
        handleVad(action, engine);
    };
    m_feedTask.cancel();
    // The hooks copied the engine when they were made, so moving it into the feed leaves their
    // shares intact.
    m_feedTask = spawn(TestAudioFeed::run(path, std::move(engine), std::move(gate), std::move(hooks)), *m_clock);
}

// ---- Setters ----

void RecordingPipeline::setInputLevel(float value)
{
    assignObserved(*this, m_inputLevel, value, Field::InputLevel);
}

} // namespace tovra
