#pragma once

#include "audio/transcriptionengine.h"
#include "core/records/enginenames.h"

#include "core/async/clock.h"
#include "core/async/lifetimeguard.h"
#include "platform/whisperruntime.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tovra {

// The Whisper engine. Whisper transcribes stretches of audio, not a stream, so the engine keeps
// the audio of the utterance in progress as an open segment, transcribes all of it again every
// 0.6 s for the provisional text, and closes it at a pause (0.9 s of quiet) or at the window
// length: the closed segment is transcribed once more with word timings and cut into finalized
// lines at pauses over 0.6 s, after sentence ends and past 8 s. Known hallucinations
// (HallucinationPhrases) and segments the quality measures reject are dropped.
//
// Threads: append() runs on the capture thread and only stores samples under the lock. The tick
// loop is a task of the main thread that sleeps on the engine's clock; the passes run in the
// runtime, off the main thread, on copies of the samples taken under the lock. Closing steps
// (tick, flush, finish) each take the open segment in one locked step and yield their lines in
// the order in which they took it. A live pass whose segment was closed while it ran changes
// nothing of the segment open now. finish() waits for a pass already under way, so no line is
// yielded after the stream has ended.
//
// While the open segment has too little voice to be transcribed it keeps at most one window of
// quiet audio, so long quiet input (the voice gate off) cannot make it grow without end.
class WhisperEngine final : public TranscriptionEngine
{
public:
    static constexpr std::chrono::nanoseconds tickInterval{600'000'000};
    static constexpr double minTranscribeSeconds = 1.0;
    static constexpr double minVoicedSeconds = 0.5;
    static constexpr double silenceToFinalizeSeconds = 0.9;
    static constexpr double pauseSeconds = 0.6;
    static constexpr double maxChunkSeconds = 8.0;

    // The window is at least 4 s and the loudness threshold (RMS) at least 0.001; a value that
    // is not a number counts as that least value. sentenceSplit is kept for the caller's sake;
    // lines are always cut at sentence ends. The runtime must not be null.
    WhisperEngine(std::shared_ptr<WhisperRuntime> runtime, QString modelID, QString languageCode,
                  double maxWindowSeconds, float silenceThreshold, bool sentenceSplit, Clock &clock = Clock::system());
    ~WhisperEngine() override;

    // The engine name stored with every segment this engine produced.
    static constexpr QStringView storedName = EngineNames::whisper;

    QString name() const override { return storedName.toString(); }

    // Loads the model (the runtime downloads it when there is no complete local copy) and starts
    // the tick loop. Raises EngineError when the model cannot be loaded or its identifier is
    // refused (WhisperModelManager::checkModelID); then nothing else is yielded and no loop runs.
    Task<void> start() override;
    void append(const AudioBuffer &buffer) override;
    Task<void> flush() override;
    Task<void> finish() override;

    double maxWindowSeconds() const { return m_maxWindowSeconds; }
    float silenceRMSThreshold() const { return m_silenceRMSThreshold; }

    // The runtime configuration for the model: its complete local folder, or a download (after
    // removing what an interrupted download left in the model's folder).
    static WhisperConfig makeConfig(const QString &modelID);
    // The model's folder when the three marker files are in it, else none.
    static std::optional<QString> localModelFolder(const QString &modelID);
    // The decoding options of both passes; the final pass asks for word timings.
    static WhisperDecodingOptions decodingOptions(const QString &language, bool wordTimestamps);

private:
    struct Chunk
    {
        QString text;
        double start = 0; // seconds from the first sample that was transcribed
        double end = 0;
    };
    // The open segment as one pass sees it.
    struct Snapshot
    {
        std::vector<float> samples;
        double start = 0;
        double trailingSilence = 0;
        double voiced = 0;
        std::uint64_t generation = 0;
    };
    // A segment taken by a closing step.
    struct TakenSegment
    {
        std::vector<float> samples;
        double start = 0;
        double end = 0;
        double voiced = 0;
        QString lastVolatile;
    };
    // What a pass got from the runtime: results, or the failure's message.
    struct PassOutcome
    {
        std::vector<WhisperResult> results;
        std::optional<QString> failure;
    };

    Task<void> realtimeLoop(LifetimeGuard::Watch watch);
    // Closes the open segment; with a generation, only when that segment is still the open one.
    Task<void> finalizeIfNeeded(std::optional<std::uint64_t> generation);
    Task<void> closeSegment(TakenSegment segment, TaskHandle previous, LifetimeGuard::Watch watch);

    Snapshot snapshot();
    std::optional<TakenSegment> takeSegment(std::optional<std::uint64_t> generation);
    void dropOldQuietAudio(); // with m_lock held

    static Task<PassOutcome> runPass(std::shared_ptr<WhisperTranscriber> transcriber, std::vector<float> samples,
                                     WhisperDecodingOptions options);
    std::vector<const WhisperSegment *> keptSegments(const std::vector<WhisperResult> &results) const;
    std::optional<QString> liveText(const std::vector<WhisperResult> &results) const;
    std::vector<Chunk> finalChunks(const std::vector<WhisperResult> &results, std::size_t sampleCount) const;
    static std::vector<Chunk> cutIntoChunks(const std::vector<WhisperWord> &words);

    const std::shared_ptr<WhisperRuntime> m_runtime;
    const QString m_modelID;
    const QString m_languageCode;
    const double m_maxWindowSeconds;
    const float m_silenceRMSThreshold;
    const bool m_sentenceSplit;
    Clock &m_clock;
    // Detached tasks (the loop, closing steps) check it after every suspension.
    LifetimeGuard m_guard;

    std::shared_ptr<WhisperTranscriber> m_transcriber; // set once by start(), before the loop
    TaskHandle m_loop;
    TaskHandle m_lastClosing; // the closing step that yields last

    std::mutex m_lock;
    // Guarded by m_lock:
    std::vector<float> m_segmentSamples;
    QString m_lastVolatile;
    std::int64_t m_segmentStartFrame = 0;
    EngineClock m_input; // every frame appended so far
    double m_trailingSilenceSeconds = 0;
    double m_voicedSeconds = 0;
    std::uint64_t m_generation = 0; // raised by every closing step
};

} // namespace tovra
