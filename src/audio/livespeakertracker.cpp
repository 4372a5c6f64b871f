#include "audio/livespeakertracker.h"

#include "core/async/serialqueue.h"
#include "core/text/catalogue.h"
#include "core/text/debuglog.h"
#include "platform/diarizationengine.h"
#include "platform/spectraldiarizer.h"

#include <QThreadPool>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace tovra {

namespace {

constexpr int kSampleRate = AudioBuffer::sampleRate;
constexpr int kSamplesPerFrame = DiarizerPreset::samplesPerFrame;
// Frames of probabilities kept behind the newest one (5 minutes), beyond what a waiting span
// still needs; trimming waits until as many again have piled up, so that it runs rarely.
constexpr std::int64_t kKeptFrames = 30000;
// A speaker needs the equivalent of 50 ms at full probability.
constexpr double kMinimumSum = 5.0;

struct Span
{
    double start = 0;
    double end = 0;
};

std::int64_t engineSampleOf(double seconds)
{
    return std::int64_t(seconds * kSampleRate);
}

} // namespace

// ---- SampleTimeline -----------------------------------------------------------------------

SampleTimeline SampleTimeline::startingAt(std::int64_t engineSample)
{
    SampleTimeline timeline;
    timeline.m_shifts.push_back({engineSample, -engineSample});
    return timeline;
}

void SampleTimeline::insert(std::int64_t count, std::int64_t at)
{
    if (m_shifts.empty())
        return;
    m_shifts.push_back({at, m_shifts.back().delta + count});
}

std::optional<std::int64_t> SampleTimeline::diarizerSample(std::int64_t engineSample) const
{
    for (auto shift = m_shifts.rbegin(); shift != m_shifts.rend(); ++shift) {
        if (shift->from <= engineSample)
            return engineSample + shift->delta;
    }
    return std::nullopt;
}

// ---- LiveSpeakerTracker -------------------------------------------------------------------

struct LiveSpeakerTracker::State
{
    explicit State(std::shared_ptr<DiarizationEngine> e)
        : engine(std::move(e))
    {}

    void resolved(double start, double end, qint64 speaker);
    void status(const QString &text);

    // Queue only, from here to the queue itself.
    void run();
    void absorb(const std::vector<DiarizerChunk> &chunks);
    void resolveReady(bool force);
    void padAndRun(std::int64_t count);
    void trim();
    void finishHere();
    std::optional<std::int64_t> frameOf(double seconds) const;

    const std::shared_ptr<DiarizationEngine> engine;

    std::mutex callbackMutex;
    ResolvedCallback onResolved; // guarded by callbackMutex
    StatusCallback onStatus; // guarded by callbackMutex

    std::shared_ptr<StreamingDiarizer> diarizer; // present once loaded, until finish
    bool failed = false;
    bool finished = false;
    std::int64_t engineSamples = 0;
    SampleTimeline timeline;
    std::vector<float> probs;
    std::int64_t baseFrame = 0;
    std::int64_t frameCount = 0;
    std::vector<Span> pending;

    // Last, so that it goes first: its destructor runs what was posted while the state it works
    // on is still whole.
    SerialQueue queue{QStringLiteral("jp.co.kelb.Tovra.speakers")};
};

void LiveSpeakerTracker::State::resolved(double start, double end, qint64 speaker)
{
    std::lock_guard lock(callbackMutex);
    if (onResolved)
        onResolved(start, end, speaker);
}

void LiveSpeakerTracker::State::status(const QString &text)
{
    std::lock_guard lock(callbackMutex);
    if (onStatus)
        onStatus(text);
}

void LiveSpeakerTracker::State::run()
{
    auto results = diarizer->process();
    if (!results) {
        DebugLog::log(QStringLiteral("話者分離: 推論エラー ") + results.error().message);
        failed = true;
        pending.clear();
        return;
    }
    absorb(results.value());
    resolveReady(false);
    trim();
}

void LiveSpeakerTracker::State::absorb(const std::vector<DiarizerChunk> &chunks)
{
    const int columns = config().speakerColumns;
    for (const DiarizerChunk &chunk : chunks) {
        if (chunk.frameCount <= 0)
            continue;
        const auto expected = std::size_t(chunk.frameCount) * std::size_t(columns);
        if (chunk.numSpeakers == columns && chunk.probabilities.size() == expected) {
            probs.insert(probs.end(), chunk.probabilities.begin(), chunk.probabilities.end());
        } else {
            // Another column count or a short array would shift every later frame: lay the
            // values out in our columns, missing ones as zero.
            for (int f = 0; f < chunk.frameCount; ++f) {
                for (int s = 0; s < columns; ++s) {
                    const auto at = std::size_t(f) * std::size_t(std::max(chunk.numSpeakers, 0)) + std::size_t(s);
                    probs.push_back(s < chunk.numSpeakers && at < chunk.probabilities.size() ? chunk.probabilities[at]
                                                                                             : 0.0f);
                }
            }
        }
        frameCount += chunk.frameCount;
    }
}

std::optional<std::int64_t> LiveSpeakerTracker::State::frameOf(double seconds) const
{
    const auto sample = timeline.diarizerSample(engineSampleOf(seconds));
    if (!sample)
        return std::nullopt;
    return *sample / kSamplesPerFrame;
}

void LiveSpeakerTracker::State::resolveReady(bool force)
{
    if (!diarizer)
        return; // still loading: the spans wait for the timeline
    const int columns = config().speakerColumns;
    std::vector<Span> waiting;
    for (const Span &span : pending) {
        const auto startFrame = frameOf(span.start);
        const auto endFrame = frameOf(span.end);
        if (!startFrame || !endFrame)
            continue; // before the ready point: no speaker
        const std::int64_t first = std::max(*startFrame, baseFrame);
        if (!force && frameCount < *endFrame) {
            waiting.push_back(span);
            continue;
        }
        const std::int64_t last = std::min(*endFrame, frameCount);
        if (const auto speaker = dominantSpeaker(probs, columns, first - baseFrame, last - baseFrame))
            resolved(span.start, span.end, *speaker);
    }
    pending = std::move(waiting);
}

void LiveSpeakerTracker::State::padAndRun(std::int64_t count)
{
    const std::vector<float> silence(std::size_t(count), 0.0f);
    diarizer->append(silence.data(), silence.size());
    timeline.insert(count, engineSamples);
    run();
}

void LiveSpeakerTracker::State::trim()
{
    std::int64_t cut = frameCount - kKeptFrames;
    std::optional<std::int64_t> earliest;
    for (const Span &span : pending) {
        if (const auto frame = frameOf(span.start))
            earliest = earliest ? std::min(*earliest, *frame) : *frame;
    }
    if (earliest && *earliest < cut)
        cut = *earliest;
    if (cut - baseFrame <= kKeptFrames)
        return;
    const auto values = std::size_t(cut - baseFrame) * std::size_t(config().speakerColumns);
    probs.erase(probs.begin(), probs.begin() + std::ptrdiff_t(std::min(values, probs.size())));
    baseFrame = cut;
}

void LiveSpeakerTracker::State::finishHere()
{
    if (diarizer && !finished) {
        // A failed end of the stream only costs the frames it held back.
        auto results = diarizer->finish();
        if (results)
            absorb(results.value());
        resolveReady(true);
    }
    finished = true;
    diarizer.reset();
    pending.clear();
    probs.clear();
    probs.shrink_to_fit();
}

const DiarizerPreset &LiveSpeakerTracker::config()
{
    return DiarizerPreset::streaming();
}

std::int64_t LiveSpeakerTracker::flushPaddingSamples()
{
    const DiarizerPreset &preset = config();
    // ceil((chunk + right context) × subsampling × 0.01 s × 16000), in whole numbers.
    return std::int64_t(preset.chunkLength + preset.rightContext) * preset.subsampling * kSamplesPerFrame;
}

LiveSpeakerTracker::LiveSpeakerTracker(std::shared_ptr<DiarizationEngine> engine)
    : d(std::make_shared<State>(std::move(engine)))
{}

LiveSpeakerTracker::LiveSpeakerTracker()
    : LiveSpeakerTracker(SpectralDiarizationEngine::shared())
{}

LiveSpeakerTracker::~LiveSpeakerTracker()
{
    // The loading job may keep the state beyond this object; it must not call back into an
    // owner that is gone.
    std::lock_guard lock(d->callbackMutex);
    d->onResolved = {};
    d->onStatus = {};
}

void LiveSpeakerTracker::setOnResolved(ResolvedCallback callback)
{
    std::lock_guard lock(d->callbackMutex);
    d->onResolved = std::move(callback);
}

void LiveSpeakerTracker::setOnStatus(StatusCallback callback)
{
    std::lock_guard lock(d->callbackMutex);
    d->onStatus = std::move(callback);
}

void LiveSpeakerTracker::prepare()
{
    // The job holds the state weakly: a recording that ends while the model loads is not kept
    // alive by it.
    std::weak_ptr<State> weak = d;
    std::shared_ptr<DiarizationEngine> engine = d->engine;
    QThreadPool::globalInstance()->start([weak, engine] {
        if (!engine->isModelCached()) {
            if (const auto state = weak.lock())
                state->status(Tr::tr("話者分離モデルを準備中…(初回のみ約190MB)"));
        }
        auto loaded = engine->load(config());
        const auto state = weak.lock();
        if (!state)
            return;
        State *raw = state.get();
        if (!loaded) {
            DebugLog::log(QStringLiteral("話者分離: モデル準備失敗 ") + loaded.error().message);
            state->status(Tr::tr("話者分離モデルを準備できませんでした(話者ラベルなしで続行)"));
            state->queue.post([raw] {
                raw->failed = true;
                raw->pending.clear();
            });
            return;
        }
        // The queue holds the only reference from here on: the loader keeps no copy, so the
        // diarizer is gone as soon as finish() lets go of it.
        state->queue.post([raw, diarizer = std::shared_ptr<StreamingDiarizer>(std::move(loaded).value())] {
            if (raw->finished)
                return;
            raw->diarizer = diarizer;
            raw->timeline = SampleTimeline::startingAt(raw->engineSamples);
            DebugLog::log(QStringLiteral("話者分離: 準備完了 (開始位置 %1 samples)").arg(raw->engineSamples));
        });
    });
}

void LiveSpeakerTracker::append(const AudioBuffer &buffer)
{
    if (buffer.samples.empty())
        return;
    State *raw = d.get();
    d->queue.post([raw, samples = buffer.samples] {
        raw->engineSamples += std::int64_t(samples.size());
        if (raw->diarizer && !raw->finished) {
            raw->diarizer->append(samples.data(), samples.size());
            raw->run();
        }
    });
}

void LiveSpeakerTracker::enqueue(double start, double end)
{
    State *raw = d.get();
    d->queue.post([raw, start, end] {
        if (raw->failed || raw->finished)
            return;
        // A time that is not a finite number has no sample (the engines leave such times out).
        if (!std::isfinite(start) || !std::isfinite(end))
            return;
        raw->pending.push_back({start, end});
        raw->resolveReady(false);
    });
}

void LiveSpeakerTracker::flush()
{
    State *raw = d.get();
    d->queue.post([raw] {
        if (raw->diarizer && !raw->finished)
            raw->padAndRun(flushPaddingSamples());
    });
}

Task<void> LiveSpeakerTracker::finish()
{
    State *raw = d.get();
    auto job = [raw] { raw->finishHere(); };
    co_await d->queue.run(std::move(job));
}

void LiveSpeakerTracker::waitUntilIdle()
{
    d->queue.postAndWait([] {});
}

std::optional<int> LiveSpeakerTracker::dominantSpeaker(const std::vector<float> &probs, int numSpeakers,
                                                       std::int64_t from, std::int64_t to)
{
    if (numSpeakers <= 0)
        return std::nullopt;
    const auto available = std::int64_t(probs.size()) / numSpeakers;
    from = std::max<std::int64_t>(from, 0);
    to = std::min(to, available);
    if (from >= to)
        return std::nullopt;
    std::vector<double> sums(std::size_t(numSpeakers), 0.0);
    for (std::int64_t f = from; f < to; ++f) {
        for (int s = 0; s < numSpeakers; ++s)
            sums[std::size_t(s)] += probs[std::size_t(f * numSpeakers + s)];
    }
    int best = 0;
    for (int s = 1; s < numSpeakers; ++s) {
        if (sums[std::size_t(s)] > sums[std::size_t(best)])
            best = s;
    }
    if (sums[std::size_t(best)] < kMinimumSum)
        return std::nullopt;
    return best;
}

} // namespace tovra
