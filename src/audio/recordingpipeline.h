#pragma once

#include "audio/recordingfile.h"
#include "audio/vadgate.h"
#include "core/async/clock.h"
#include "core/async/lifetimeguard.h"
#include "core/async/task.h"
#include "core/base/result.h"
#include "core/records/audiobuffer.h"
#include "core/records/transcriptupdate.h"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tovra {

class AppSettings;
class AudioRecorder;
class Permissions;
class SleepSignals;
class SystemAudioCapture;
class TranscriptionEngine;
class WhisperModelManager;
class WhisperRuntime;

// The audio path of a recording: the engine and the consumer of its updates, the capture with
// its restarts, the sleep pause and the level watchdog, the voice gate and the voice-activity
// state with its statistics; the recording's file(s) on disk are its RecordingFile's.
// A run is begun with prepare() and start() and ended with endCapture() and closeRun().
//
// What the run produces reaches its owner as signals, on the main thread: each finalized line
// with its place in the session's audio, the volatile text, speaker labels, status and log
// lines, the voice activity. The level and the voice-activity state are observed: a change
// reaches observers as changed(field), emitted only when the value differs.
//
// Main thread only, apart from the capture's buffer handler, handleVad() and reportLevel(),
// which run on the capture thread and only post to the main thread (nothing once the pipeline
// is gone).
class RecordingPipeline : public QObject
{
    Q_OBJECT

public:
    // The gate passes audio to the engine (Recording), or the run is paused on silence and waits
    // for voice (Waiting).
    enum class VadState { Recording, Waiting };
    Q_ENUM(VadState)

    // One value per observed field, named after it.
    enum class Field {
        InputLevel,
        VadState,
    };
    Q_ENUM(Field)

    // What the pipeline works with; everything given must outlive it; only settings is required.
    struct Services
    {
        AppSettings *settings = nullptr;
        Clock *clock = nullptr; // the system clock when not given
        // Replaces a capture that has delivered only silence for too long; none: a new capture
        // over the same engine, gate and recorder.
        std::function<void()> restartCapture;
        // The engine of a run from the settings; none: makeEngine below.
        std::function<std::shared_ptr<TranscriptionEngine>(const AppSettings &settings)> makeEngine;
        // A new, unstarted capture; none: the sound server's.
        std::function<std::shared_ptr<SystemAudioCapture>()> makeCapture;
        // The voice gate of a run, of this configuration; none: a VadGate.
        std::function<std::shared_ptr<VadGate>(const VadGate::Config &config, const QDateTime &now)> makeGate;
        // A new recorder of the run's file; none: an AudioRecorder.
        std::function<std::shared_ptr<AudioRecorder>()> makeRecorder;
        // The microphone and system-audio checks at start; none: both count as granted.
        Permissions *permissions = nullptr;
        // Downloads a missing Whisper model before the Whisper engines start; none: no wait.
        WhisperModelManager *whisperModels = nullptr;
        // Runs the Whisper models of the real Whisper engines.
        std::shared_ptr<WhisperRuntime> whisperRuntime;
        // The complete local folder of a Whisper model, if any; none: WhisperEngine's.
        std::function<std::optional<QString>(const QString &modelID)> localModelFolder;
        // The sound file that replaces the capture; none: ORVANE_TESTWAV of the environment
        // (empty: live capture).
        std::function<QString()> testAudioPath;
    };

    // A line the engine finalized, with where it began in the session's audio file (none without
    // a recorder).
    struct FinalizedLine
    {
        QString text;
        std::optional<double> start;
        std::optional<double> end;
        std::optional<double> audioStart;
    };

    // The statistics in whole seconds, the open interval included.
    struct VoxStats
    {
        qint64 activeSeconds = 0;
        qint64 waitingSeconds = 0;
        int pauseCount = 0;
        qint64 maxSilenceSeconds = 0;
        bool operator==(const VoxStats &) const = default;
    };
    // The voice-activity counters of a run, in milliseconds, and the start of the open interval.
    struct VoxTally
    {
        qint64 activeMsec = 0;
        qint64 waitingMsec = 0;
        int pauseCount = 0;
        qint64 maxSilenceMsec = 0;
        QDateTime lastChangeAt;

        // A change of state at `now`: the open interval goes to the counter of `from`, and a
        // change to Waiting is a pause (no change when `from` is `to`).
        void change(VadState from, VadState to, const QDateTime &now);
        // The statistics at `now` in `state`, the open interval included.
        VoxStats at(VadState state, const QDateTime &now) const;
    };

    // The recording a continued session added, to be joined onto the session's file.
    using AudioContinuation = RecordingFile::Continuation;

    // How a start ended.
    enum class Started { Failed, Live, TestAudio };

    // A recording file of at most this many bytes holds nothing playable.
    static constexpr qint64 minimumAudioBytes = RecordingFile::minimumAudioBytes;
    // Abnormal capture terminations answered by a restart, and the window in which they count.
    static constexpr int maxCaptureRestarts = 3;
    static constexpr double captureRestartWindowSeconds = 30;
    // The poll interval of the wait for a Whisper model download, in seconds.
    static constexpr double modelWaitPollSeconds = 0.2;
    // Smallest published change of inputLevel; a level above it is audio activity.
    static constexpr float levelStep = 0.002f;
    static constexpr float activityThreshold = 0.002f;
    // A level line goes to the debug log when the last one is more than this old, in seconds.
    static constexpr double levelLogIntervalSeconds = 10;
    // Silence longer than this while recording asks for a new capture, in seconds.
    static constexpr double captureStallSeconds = 60;

    explicit RecordingPipeline(Services services, QObject *parent = nullptr);
    ~RecordingPipeline() override;

    RecordingPipeline(const RecordingPipeline &) = delete;
    RecordingPipeline &operator=(const RecordingPipeline &) = delete;

    // The engine the settings ask for: the system speech engine or the Whisper engine (with
    // `runtime`), wrapped in speaker separation for the kinds with speakers.
    static std::shared_ptr<TranscriptionEngine> makeEngine(const AppSettings &settings,
                                                           std::shared_ptr<WhisperRuntime> runtime);
    // The engine as the status line names it: the stored names ("SpeechAnalyzer", "WhisperKit",
    // with "+Nemotron3" for speakers) read as what runs here; other names as they are.
    static QString engineLabel(const QString &engineName);

    // ---- A run ----

    // Builds the run's engine from the settings and starts consuming its updates; its name.
    QString prepare();
    // Starts the prepared engine (after the Whisper model it needs, when missing), then either
    // feeds the test-audio file or checks the permissions and starts the gate, the recorder
    // (into `sessionFile`, or for a continued session whose file holds audio, into a part file
    // beside it) and the capture. A failure releases the engine and says why (status, log,
    // permissionNeeded).
    Task<Started> start(bool continuing, QString sessionFile);
    // A run is live: from a start that succeeded to endCapture() or endNow().
    bool isRecording() const { return m_isRecording; }
    // The first part of a stop, at once: the capture, the gate and the test-audio feed end, the
    // level goes to 0 and the recorder's file is completed.
    void endCapture();
    // The second part, as a task of its own (closing() until it ends): the engine finalizes what
    // it holds, its last lines are handed on, the continuation is joined and the engine released.
    TaskHandle closeRun();
    const TaskHandle &closing() const { return m_closing; }
    // After the stop has saved its session: the recorder goes.
    void releaseRecorder();
    // The end of the process: tears the run down without waiting (a live one, or what a stop
    // left) and joins the continuation (after the joins still under way) before it returns.
    void endNow();
    // Lets the engine finalize what it holds (nothing without an engine).
    Task<void> flushEngine();
    // Copies the threshold setting into the running gate.
    void updateVadThreshold();

    // ---- The recording file ----

    // Completes the file being recorded and hands back the continuation it belongs to, if any.
    [[nodiscard]] std::optional<AudioContinuation> cutRecording() { return m_file.cut(); }
    // The recorder goes on into `file` (a new session's), from offset 0.
    void recordInto(const QString &file);
    // Joins a continuation onto its session's file on the audio-file queue (a failed join keeps
    // both files and says so).
    Task<void> joinContinuation(std::optional<AudioContinuation> continuation)
    {
        return m_file.joinContinuation(std::move(continuation));
    }
    // Discards the recording: the recorder's file is completed, the continuation deleted, and
    // `file` removed when given (after a join of it still under way). A run still closing (a
    // stop's second part) hands on no more lines, hypotheses or speakers: they were the
    // discarded session's.
    void discardRecording(const std::optional<QString> &file);
    // The failure of the file being recorded, as the status line says it, while it lasts.
    const std::optional<QString> &recordingFailure() const { return m_file.recordingFailure(); }

    // ---- Voice activity and the status line ----

    // The status line of a live run: the recording file's failure while it lasts, else
    // "待機中(無音)…" while waiting, else "録音・録音中(<engine>)".
    QString runningStatus(const QString &engineName) const;
    VoxStats currentVoxStats() const;
    // Switches to Recording or Waiting, closing the open interval of the
    // statistics on a change; voiceActivity() follows each call.
    void setVadState(VadState state);
    // On the capture thread after each gate step: each action other than None becomes one
    // reaction on the main thread, in arrival order (Resume: Recording; Pause: Waiting, then the
    // engine finalizes what it holds and pausedOnSilence() follows).
    void handleVad(VadGate::Action action, std::shared_ptr<TranscriptionEngine> engine);
    // On the capture thread: the level is applied on the main thread: published when it moved
    // by at least levelStep, logged at most every levelLogIntervalSeconds, and a live run that
    // has shown no activity for more than captureStallSeconds gets a new capture.
    void reportLevel(float level);

    // ---- The capture ----

    // A log line of the capture: to the log; a line naming a refused permission also says that.
    void handleCaptureLog(const QString &line);
    // The capture ended with `code`: restarted up to maxCaptureRestarts times within
    // captureRestartWindowSeconds of the previous counted end, else captureLost().
    void handleCaptureTermination(std::int32_t code);

    // ---- The level and the voice activity ----

    float inputLevel() const { return m_inputLevel; } // the level meters; 0 when stopped
    VadState vadState() const { return m_vadState; }

Q_SIGNALS:
    void changed(RecordingPipeline::Field field);
    void lineFinalized(const RecordingPipeline::FinalizedLine &line);
    void volatileText(const QString &text);
    void speaker(const TranscriptUpdate::Speaker &update);
    // A status line (warning: a start that failed).
    void status(const QString &text, bool warning);
    // An engine's failure report.
    void failed(const QString &text);
    // A line for the log panel.
    void log(const QString &line);
    // A permission the recording needs was refused.
    void permissionNeeded();
    // After each setVadState().
    void voiceActivity(bool recording);
    // The engine has finalized what it held when silence paused the gate.
    void pausedOnSilence();
    // The capture ended more often than its restarts allow: the recording cannot go on.
    void captureLost();

private:
    friend void pauseCaptureDuringSleep(RecordingPipeline &pipeline, SleepSignals &signals);

    AppSettings &settings() const { return *m_services.settings; }
    // What to run for Whisper when PocketSphinx has no model for the language (a sentence).
    static QString whisperServerHint();

    // The computer is about to sleep: the capture stops, the run stays. It woke: a capture
    // paused for the sleep starts again.
    void handleWillSleep();
    void handleDidWake();

    Task<void> consumeUpdates(std::shared_ptr<TranscriptionEngine> engine, LifetimeGuard::Watch watch);
    void handleUpdate(const TranscriptUpdate &update);
    // Where a line of these engine times began in the session's audio: the place in the
    // recording of the audio the engine was fed at the line's start (the stretches the gate held
    // back are in the recording, not in the engine's clock), put back by as much as its end lies
    // past the audio fed so far, after the continuation's offset; the audio recorded so far for
    // a line without times or with its end before its start; none without a recorder.
    std::optional<double> audioStartOf(std::optional<double> start, std::optional<double> end) const;
    // On the capture thread: `frames` were just fed to the engine from engine frame
    // `engineFrame` on, and they are the recording's from `recordedFrame` on.
    void noteFed(std::int64_t engineFrame, qint64 recordedFrame, std::int64_t frames);
    // Counters to 0, the open interval starting now (a run's start).
    void resetVoxStats();
    // The run's engine goes and its consumer is cancelled.
    void releaseEngine();
    Task<void> closeRunSteps();
    // The steps of start(): each says whether the start goes on (a step that ends it has
    // released the engine and said why).
    Task<bool> waitForWhisperModel();
    Task<bool> startEngine(std::shared_ptr<TranscriptionEngine> engine);
    void reportEngineStartFailure(const QString &error, bool languageWithoutModel);
    Task<bool> checkPermissions(std::shared_ptr<TranscriptionEngine> engine);
    Task<Started> startCapture(bool continuing, QString sessionFile, std::shared_ptr<TranscriptionEngine> engine);
    Result<void> makeAndStartCapture(std::shared_ptr<TranscriptionEngine> engine, std::shared_ptr<VadGate> gate,
                                     std::shared_ptr<AudioRecorder> recorder);
    void handleCaptureBuffer(const AudioBuffer &buffer, const std::shared_ptr<TranscriptionEngine> &engine,
                             const std::shared_ptr<VadGate> &gate, const std::shared_ptr<AudioRecorder> &recorder);
    void restartCapture();
    void stopCapture();
    void applyLevel(float level);
    // The main-thread reactions to the gate's actions, spawned in the order they arrive.
    Task<void> resumeAfterVoice();
    Task<void> pauseOnSilence(std::shared_ptr<TranscriptionEngine> engine);
    // Plays the test-audio file into the engine through a gate from the settings.
    void feedTestAudio(const QString &path, std::shared_ptr<TranscriptionEngine> engine);
    std::shared_ptr<VadGate> makeGate() const;
    void say(const QString &text, bool warning = false) { Q_EMIT status(text, warning); }

    void setInputLevel(float value);

    Services m_services;
    Clock *m_clock;

    bool m_isRecording = false;
    float m_inputLevel = 0.0f;
    VadState m_vadState = VadState::Recording;
    std::shared_ptr<SystemAudioCapture> m_capture;
    std::shared_ptr<TranscriptionEngine> m_engine;
    TaskHandle m_updatesTask;
    std::shared_ptr<VadGate> m_gate;
    bool m_capturePausedForSleep = false;
    QDateTime m_lastAudioActivityAt;
    bool m_isRestartingCapture = false;
    int m_captureRestartCount = 0;
    std::optional<QDateTime> m_lastCaptureRestartAt;
    QDateTime m_lastRMSLogAt;
    VoxTally m_vox;

    RecordingFile m_file; // the recorder, the continuation and the queue of audio files
    TaskHandle m_closing; // the second part of a stop under way, if any
    bool m_discardingRun = false; // the closing run's session was discarded: its transcript goes too
    TaskHandle m_feedTask; // the test-audio feed, if any
    // Frames handed to the engine of the run so far (the engine's clock), written on the
    // capture thread.
    std::atomic<std::int64_t> m_engineFramesFed{0};
    // Where the engine's clock lies in the recording: each run of audio fed without a gap from
    // the recording starts a piece, the newest last (at most maxFedPieces). Written on the
    // capture thread, read on the main thread.
    struct FedPiece
    {
        std::int64_t engineFrame = 0;
        qint64 recordedFrame = 0;
    };
    static constexpr std::size_t maxFedPieces = 256;
    mutable std::mutex m_fedPiecesMutex;
    std::deque<FedPiece> m_fedPieces;

    LifetimeGuard m_guard; // last: ends every watch before the fields go
};

// Pauses the capture of a live run while the computer sleeps: `signals` reports the sleep
// (before it, holding it back until the capture stopped) and the wake.
void pauseCaptureDuringSleep(RecordingPipeline &pipeline, SleepSignals &signals);

} // namespace tovra
