#include "audio/whisperengine.h"

#include "audio/hallucinationphrases.h"
#include "audio/whispermodelmanager.h"

#include "core/text/catalogue.h"
#include "core/text/debuglog.h"
#include "core/text/graphemes.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <cmath>

namespace tovra {

namespace {

constexpr int kSampleRate = AudioBuffer::sampleRate;
constexpr double kMinWindowSeconds = 4;
constexpr float kMinSilenceThreshold = 0.001f;

// The quality limits of a kept segment, compared as the runtime gives the measures: 32-bit.
constexpr float kMaxNoSpeechProb = 0.6f;
constexpr float kMinAvgLogProb = -1.0f;
constexpr float kMaxCompressionRatio = 2.4f;

const QString &sentenceEnders()
{
    static const QString enders = QStringLiteral("。！？!?．.…");
    return enders;
}

QString oneDecimal(double value)
{
    return QString::number(value, 'f', 1);
}

// The first `count` user-perceived characters (for log lines).
} // namespace

WhisperEngine::WhisperEngine(std::shared_ptr<WhisperRuntime> runtime, QString modelID, QString languageCode,
                             double maxWindowSeconds, float silenceThreshold, bool sentenceSplit, Clock &clock)
    : m_runtime(std::move(runtime))
    , m_modelID(std::move(modelID))
    , m_languageCode(std::move(languageCode))
    , m_maxWindowSeconds(std::isnan(maxWindowSeconds) ? kMinWindowSeconds
                                                      : std::max(maxWindowSeconds, kMinWindowSeconds))
    , m_silenceRMSThreshold(std::isnan(silenceThreshold) ? kMinSilenceThreshold
                                                         : std::max(silenceThreshold, kMinSilenceThreshold))
    , m_sentenceSplit(sentenceSplit)
    , m_clock(clock)
{}

WhisperEngine::~WhisperEngine()
{
    m_loop.cancel();
}

// ---- Model folder and configuration ---------------------------------------------------------

std::optional<QString> WhisperEngine::localModelFolder(const QString &modelID)
{
    const std::optional<QString> folder = WhisperModelManager::modelDirectory(modelID);
    if (!folder)
        return std::nullopt;
    static const QStringList markers{
        QStringLiteral("AudioEncoder.mlmodelc/coremldata.bin"),
        QStringLiteral("MelSpectrogram.mlmodelc/coremldata.bin"),
        QStringLiteral("TextDecoder.mlmodelc/coremldata.bin"),
    };
    const QDir dir(*folder);
    for (const QString &marker : markers) {
        if (!QFileInfo::exists(dir.filePath(marker)))
            return std::nullopt;
    }
    return folder;
}

WhisperConfig WhisperEngine::makeConfig(const QString &modelID)
{
    WhisperConfig config;
    config.model = modelID;
    if (const auto local = localModelFolder(modelID)) {
        DebugLog::log(QStringLiteral("Whisper: ローカルモデル使用(download省略) ") + *local);
        config.modelFolder = *local;
        config.download = false;
        return config;
    }
    // What an interrupted download left behind would be taken for the model; start afresh.
    const std::optional<QString> folder = WhisperModelManager::modelDirectory(modelID);
    if (folder && QFileInfo::exists(*folder)) {
        QDir(*folder).removeRecursively();
        DebugLog::log(QStringLiteral("Whisper: 未完成の部分DLを削除 ") + QFileInfo(*folder).fileName());
    }
    DebugLog::log(QStringLiteral("Whisper: モデル未キャッシュ → download"));
    config.download = true;
    return config;
}

WhisperDecodingOptions WhisperEngine::decodingOptions(const QString &language, bool wordTimestamps)
{
    WhisperDecodingOptions options;
    options.language = language;
    options.wordTimestamps = wordTimestamps;
    return options;
}

// ---- Engine operations ----------------------------------------------------------------------

Task<void> WhisperEngine::start()
{
    WhisperConfig config;
    if (m_runtime->readsLocalModels()) {
        // The identifier becomes a folder that makeConfig may remove: refuse it before anything else.
        if (const Result<void> allowed = WhisperModelManager::checkModelID(m_modelID); !allowed)
            throw EngineError(name(), 1, allowed.error().message);
        emitStatus(Tr::tr("Whisper モデルを準備中… (%1)").arg(m_modelID));
        config = makeConfig(m_modelID);
    } else {
        // The model lives where the runtime runs it (a server): its name is taken as it is.
        emitStatus(Tr::tr("Whisper モデルを準備中… (%1)").arg(m_modelID));
        config.model = m_modelID;
        config.download = false;
    }
    const LifetimeGuard::Watch watch = m_guard.watch();
    const QString engineName = name();
    std::shared_ptr<WhisperTranscriber> transcriber;
    try {
        transcriber = co_await m_runtime->createTranscriber(std::move(config));
    } catch (const WhisperRuntimeError &error) {
        throw EngineError(engineName, error.code(), error.message());
    }
    if (!watch.alive())
        co_return; // the engine went while its model loaded
    m_transcriber = std::move(transcriber);
    emitStatus(Tr::tr("Whisper 準備完了。文字起こしを開始します。"));
    m_loop = spawn(realtimeLoop(m_guard.watch()), m_clock);
}

void WhisperEngine::append(const AudioBuffer &buffer)
{
    const std::size_t frames = buffer.frameLength();
    if (frames == 0)
        return;
    double sumOfSquares = 0;
    for (const float sample : buffer.samples)
        sumOfSquares += double(sample) * double(sample);
    const float rms = float(std::sqrt(sumOfSquares / double(frames)));
    const double seconds = double(frames) / kSampleRate;

    std::lock_guard lock(m_lock);
    if (m_segmentSamples.empty())
        m_segmentStartFrame = m_input.frames();
    m_segmentSamples.insert(m_segmentSamples.end(), buffer.samples.begin(), buffer.samples.end());
    m_input.accept(frames);
    if (rms >= m_silenceRMSThreshold) {
        m_trailingSilenceSeconds = 0;
        m_voicedSeconds += seconds;
    } else {
        m_trailingSilenceSeconds += seconds;
        dropOldQuietAudio();
    }
}

void WhisperEngine::dropOldQuietAudio()
{
    // With too little voice no tick closes the segment, so with the voice gate off quiet audio
    // would pile up until speech comes. Once the quiet run is longer than the window, what lies
    // before its last window is of no use to the passes: only that last window is kept, and it
    // is all quiet.
    if (m_voicedSeconds >= minVoicedSeconds || m_trailingSilenceSeconds <= m_maxWindowSeconds)
        return;
    const auto keep = std::size_t(m_maxWindowSeconds * kSampleRate);
    if (m_segmentSamples.size() <= keep)
        return;
    const std::size_t drop = m_segmentSamples.size() - keep;
    m_segmentSamples.erase(m_segmentSamples.begin(), m_segmentSamples.begin() + std::ptrdiff_t(drop));
    m_segmentStartFrame += std::int64_t(drop);
    m_voicedSeconds = 0;
    m_trailingSilenceSeconds = double(keep) / kSampleRate;
}

Task<void> WhisperEngine::flush()
{
    co_await finalizeIfNeeded(std::nullopt);
}

Task<void> WhisperEngine::finish()
{
    // A tick inside a pass (or inside its closing step) would yield after the stream ended:
    // let it end first.
    const LifetimeGuard::Watch watch = m_guard.watch();
    const TaskHandle loop = m_loop;
    loop.cancel();
    co_await loop.join();
    if (!watch.alive())
        co_return; // the engine went, and its updates with it
    co_await finalizeIfNeeded(std::nullopt);
    if (!watch.alive())
        co_return;
    endUpdates();
}

// ---- Tick loop ------------------------------------------------------------------------------

WhisperEngine::Snapshot WhisperEngine::snapshot()
{
    std::lock_guard lock(m_lock);
    Snapshot snapshot;
    snapshot.samples = m_segmentSamples;
    snapshot.start = EngineClock::seconds(m_segmentStartFrame);
    snapshot.trailingSilence = m_trailingSilenceSeconds;
    snapshot.voiced = m_voicedSeconds;
    snapshot.generation = m_generation;
    return snapshot;
}

Task<void> WhisperEngine::realtimeLoop(LifetimeGuard::Watch watch)
{
    if (!watch.alive())
        co_return;
    DebugLog::log(QStringLiteral("WK loop started"));
    int tick = 0;
    for (;;) {
        const bool cancelledBefore = co_await isCancelled();
        if (cancelledBefore)
            break;
        try {
            co_await sleepFor(tickInterval);
        } catch (const CancellationError &) {
            co_return;
        }
        if (!watch.alive())
            co_return;
        const bool stopped = co_await isCancelled();
        if (stopped)
            co_return;

        Snapshot open = snapshot();
        ++tick;
        const double window = double(open.samples.size()) / kSampleRate;
        if (tick <= 5 || tick % 10 == 0) {
            DebugLog::log(QStringLiteral("WK tick %1: window=%2s voiced=%3 silence=%4")
                              .arg(QString::number(tick), oneDecimal(window), oneDecimal(open.voiced),
                                   oneDecimal(open.trailingSilence)));
        }
        if (window < minTranscribeSeconds || open.voiced < minVoicedSeconds)
            continue;

        QElapsedTimer elapsed;
        elapsed.start();
        std::shared_ptr<WhisperTranscriber> transcriber = m_transcriber;
        WhisperDecodingOptions options = decodingOptions(m_languageCode, false);
        const PassOutcome outcome =
            co_await runPass(std::move(transcriber), std::move(open.samples), std::move(options));
        if (!watch.alive())
            co_return;

        if (outcome.failure)
            emitFailure(Tr::tr("Whisper 変換エラー: %1").arg(*outcome.failure));
        const std::optional<QString> text = outcome.failure ? std::nullopt : liveText(outcome.results);
        DebugLog::log(QStringLiteral("WK transcribe %1s took %2s -> %3")
                          .arg(oneDecimal(window), QString::number(double(elapsed.nsecsElapsed()) / 1e9, 'f', 2),
                               text ? Graphemes::leading(*text, 30) : QStringLiteral("nil")));

        // A closing step may have taken the segment while the pass ran: its text then belongs to
        // a line already finalized, not to the segment open now.
        bool stillOpen = false;
        if (text) {
            std::lock_guard lock(m_lock);
            stillOpen = m_generation == open.generation;
            if (stillOpen)
                m_lastVolatile = *text;
        }
        if (text && stillOpen)
            emitUpdate(TranscriptUpdate::Volatile{*text, open.start});

        const bool cancelled = co_await isCancelled();
        if (cancelled)
            co_return; // finish() closes what is open
        if (open.trailingSilence >= silenceToFinalizeSeconds || window >= m_maxWindowSeconds)
            co_await finalizeIfNeeded(open.generation);
        if (!watch.alive())
            co_return;
    }
}

// ---- Closing a segment ----------------------------------------------------------------------

std::optional<WhisperEngine::TakenSegment> WhisperEngine::takeSegment(std::optional<std::uint64_t> generation)
{
    std::lock_guard lock(m_lock);
    if (generation && *generation != m_generation)
        return std::nullopt; // the segment the tick looked at is closed already
    TakenSegment taken;
    taken.samples = m_segmentSamples; // a copy, so that the open segment keeps its capacity
    taken.start = EngineClock::seconds(m_segmentStartFrame);
    taken.end = EngineClock::seconds(m_input.frames());
    taken.voiced = m_voicedSeconds;
    taken.lastVolatile = std::exchange(m_lastVolatile, QString());
    m_segmentSamples.clear();
    m_trailingSilenceSeconds = 0;
    m_voicedSeconds = 0;
    ++m_generation;
    return taken;
}

Task<void> WhisperEngine::finalizeIfNeeded(std::optional<std::uint64_t> generation)
{
    std::optional<TakenSegment> taken = takeSegment(generation);
    if (!taken)
        co_return;
    // Each closing step runs as a task of its own behind the one before it, so that lines come
    // out in the order in which their segments were taken and a cancelled tick does not stop a
    // closing halfway.
    Task<void> closing = closeSegment(std::move(*taken), m_lastClosing, m_guard.watch());
    m_lastClosing = spawn(std::move(closing), m_clock);
    const TaskHandle mine = m_lastClosing;
    co_await mine.join();
}

Task<void> WhisperEngine::closeSegment(TakenSegment segment, TaskHandle previous, LifetimeGuard::Watch watch)
{
    co_await previous.join();
    if (!watch.alive())
        co_return;
    const std::size_t sampleCount = segment.samples.size();
    if (segment.voiced < minVoicedSeconds || double(sampleCount) / kSampleRate < minTranscribeSeconds)
        co_return; // too little speech
    const QString fallback = segment.lastVolatile.trimmed();

    std::shared_ptr<WhisperTranscriber> transcriber = m_transcriber;
    WhisperDecodingOptions options = decodingOptions(m_languageCode, true);
    const PassOutcome outcome =
        co_await runPass(std::move(transcriber), std::move(segment.samples), std::move(options));
    if (!watch.alive())
        co_return;

    // A failed final pass is not reported: the provisional text stands in for it.
    const std::vector<Chunk> chunks =
        outcome.failure ? std::vector<Chunk>() : finalChunks(outcome.results, sampleCount);
    if (chunks.empty()) {
        if (!fallback.isEmpty())
            emitUpdate(TranscriptUpdate::Finalized{fallback, segment.start, segment.end});
        co_return;
    }
    for (const Chunk &chunk : chunks)
        emitUpdate(TranscriptUpdate::Finalized{chunk.text, segment.start + chunk.start, segment.start + chunk.end});
}

// ---- Passes ---------------------------------------------------------------------------------

Task<WhisperEngine::PassOutcome> WhisperEngine::runPass(std::shared_ptr<WhisperTranscriber> transcriber,
                                                        std::vector<float> samples, WhisperDecodingOptions options)
{
    PassOutcome outcome;
    if (!transcriber)
        co_return outcome; // no model loaded: nothing to say
    try {
        outcome.results = co_await transcriber->transcribe(std::move(samples), std::move(options));
    } catch (const CancellationError &) {
        // the loop is ending; nothing to report
    } catch (const WhisperRuntimeError &error) {
        outcome.failure = error.message();
    } catch (const std::exception &error) {
        outcome.failure = QString::fromLocal8Bit(error.what());
    } catch (...) {
        outcome.failure = QStringLiteral("unknown error");
    }
    co_return outcome;
}

std::vector<const WhisperSegment *> WhisperEngine::keptSegments(const std::vector<WhisperResult> &results) const
{
    std::vector<const WhisperSegment *> kept;
    for (const WhisperResult &result : results) {
        for (const WhisperSegment &segment : result.segments) {
            if (segment.noSpeechProb <= kMaxNoSpeechProb && segment.avgLogProb >= kMinAvgLogProb
                && segment.compressionRatio <= kMaxCompressionRatio
                && !HallucinationPhrases::isHallucination(segment.text, m_languageCode))
                kept.push_back(&segment);
        }
    }
    return kept;
}

std::optional<QString> WhisperEngine::liveText(const std::vector<WhisperResult> &results) const
{
    QString joined;
    for (const WhisperSegment *segment : keptSegments(results))
        joined += segment->text.trimmed();
    joined = joined.trimmed();
    if (joined.isEmpty() || HallucinationPhrases::isHallucination(joined, m_languageCode))
        return std::nullopt;
    return joined;
}

std::vector<WhisperEngine::Chunk> WhisperEngine::finalChunks(const std::vector<WhisperResult> &results,
                                                             std::size_t sampleCount) const
{
    const std::vector<const WhisperSegment *> kept = keptSegments(results);
    std::vector<WhisperWord> words;
    for (const WhisperSegment *segment : kept)
        words.insert(words.end(), segment->words.begin(), segment->words.end());
    if (!words.empty())
        return cutIntoChunks(words);

    // Without word timings the whole text is one line over the whole segment.
    QStringList texts;
    for (const WhisperSegment *segment : kept)
        texts.append(segment->text.trimmed());
    const QString text = texts.join(u' ').trimmed();
    if (text.isEmpty())
        return {};
    return {Chunk{text, 0, double(sampleCount) / kSampleRate}};
}

std::vector<WhisperEngine::Chunk> WhisperEngine::cutIntoChunks(const std::vector<WhisperWord> &words)
{
    std::vector<Chunk> chunks;
    const WhisperWord *first = nullptr;
    const WhisperWord *last = nullptr;
    QString text; // the current words' texts, as they are
    const auto close = [&] {
        const QString trimmed = text.trimmed();
        if (!trimmed.isEmpty())
            chunks.push_back(Chunk{trimmed, double(first->start), double(last->end)});
        first = last = nullptr;
        text.clear();
    };
    for (const WhisperWord &word : words) {
        if (first) {
            const double gap = double(word.start) - double(last->end);
            const double span = double(last->end) - double(first->start);
            if (gap > pauseSeconds || (!text.isEmpty() && sentenceEnders().contains(text.back()))
                || span > maxChunkSeconds)
                close();
        }
        if (!first)
            first = &word;
        last = &word;
        text += word.text;
    }
    if (first)
        close();
    return chunks;
}

} // namespace tovra
