#include "platform/spectraldiarizer.h"

#include <QString>

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <numbers>

namespace tovra {

namespace {

constexpr int kHop = DiarizerPreset::samplesPerFrame; // 160 samples, 10 ms
constexpr int kRate = 16000;

// The analysis window of frame f ends where the frame ends, so that a frame needs no audio
// beyond itself and the preset's right context alone decides when frames are released.
constexpr int kWindow = 512; // 32 ms
constexpr int kFft = 1024; // twice the window: the autocorrelation for the pitch does not wrap

constexpr int kMelBands = 24;
constexpr double kMelLowHz = 100;
constexpr double kMelHighHz = 7000;
constexpr int kCepstra = 16; // c1..c16; c0 is the loudness, which says nothing of the speaker
constexpr int kPitchDim = kCepstra; // the embedding's last dimension
constexpr int kDims = kCepstra + 1;

// Pitch from the normalised autocorrelation, between 70 and 400 Hz.
constexpr int kMinLag = kRate / 400;
constexpr int kMaxLag = kRate / 70;
constexpr double kVoicedCorrelation = 0.5;
// Embedding units per octave of mean pitch: enough that a man and a woman, an octave apart, lie
// further apart than two windows of one speaker's cepstra normally do.
constexpr double kPitchWeight = 6.0;

// Speech: louder than an absolute floor and clearly above the noise floor, which is the quietest
// frame of about the last ten seconds (the minimum of the last 32 blocks' minima).
constexpr double kSilenceDb = -100;
constexpr double kSpeechFloorDb = -50;
constexpr double kSpeechAboveNoiseDb = 12;
constexpr std::size_t kNoiseBlocks = 32;

// Speech frames closer than this many frames belong to one run; an embedding never reaches
// across a longer pause, so a turn after a pause is judged on its own voice alone.
constexpr int kPauseFrames = 20;

// An embedding needs 0.3 s of speech; a new speaker needs 0.5 s, so that a cough or the tail of
// a word does not open one.
constexpr int kMinEmbeddingFrames = 30;
constexpr int kMinNewSpeakerFrames = 50;
constexpr int kMinVoicedFrames = 10;
// Measured on espeak-ng's voices: the windows of one voice lie within about 7 of its
// centroid, those of two clearly different voices 10 and more from the other's.
constexpr double kNewSpeakerDistance = 8.5;
// How fast a speaker's probability falls off with distance beyond the nearest speaker's.
constexpr double kSpread = 3.0;
// A centroid weighs at most this many frames (30 s of speech), so that it follows a voice that
// drifts.
constexpr double kMaxCentroidWeight = 3000;

std::mutex &plannerMutex()
{
    // FFTW's planner is not thread-safe; executing a plan is.
    static std::mutex mutex;
    return mutex;
}

double hzToMel(double hz)
{
    return 1127.0 * std::log(1.0 + hz / 700.0);
}

double melToHz(double mel)
{
    return 700.0 * (std::exp(mel / 1127.0) - 1.0);
}

struct Frame
{
    std::array<float, kCepstra> cepstrum{};
    float logPitch = 0; // log2 Hz; 0 when unvoiced
    bool speech = false;
};

struct Speaker
{
    std::array<double, kDims> centroid{};
    double weight = 0;
    double pitchWeight = 0; // frames whose pitch went into the centroid's pitch
};

struct Embedding
{
    std::array<double, kDims> values{};
    bool hasPitch = false;
};

} // namespace

struct SpectralDiarizer::Impl
{
    explicit Impl(const DiarizerPreset &p)
        : preset(p)
        , columns(p.speakerColumns)
        , blockFrames(p.rightContext * p.subsampling)
        , chunkFrames(p.framesPerChunk())
    {}

    ~Impl()
    {
        std::lock_guard lock(plannerMutex());
        if (forward)
            fftwf_destroy_plan(forward);
        if (backward)
            fftwf_destroy_plan(backward);
        fftwf_free(timeBuffer);
        fftwf_free(spectrum);
    }

    bool setUp();
    void computeFrame(std::int64_t f);
    void computeFrames(std::int64_t upTo);
    void processBlock(std::int64_t block, std::int64_t frameLimit);
    std::vector<float> assign(const Embedding &embedding, int windowFrames, int weight);
    std::vector<DiarizerChunk> release(bool all);
    const Frame &frame(std::int64_t f) const { return frames[std::size_t(f - framesBase)]; }

    const DiarizerPreset preset;
    const int columns;
    const int blockFrames; // one right context: the block an embedding is taken for
    const int chunkFrames;

    float *timeBuffer = nullptr;
    fftwf_complex *spectrum = nullptr;
    fftwf_plan forward = nullptr;
    fftwf_plan backward = nullptr;
    std::array<float, kWindow> window{};
    std::array<double, kMaxLag + 1> windowCorrelation{};
    struct Band
    {
        int firstBin = 0;
        std::vector<float> weights;
    };
    std::array<Band, kMelBands> bands;
    std::array<std::array<float, kMelBands>, kCepstra> dct{};

    std::vector<float> samples; // from sample index samplesBase on
    std::int64_t samplesBase = 0;
    std::int64_t totalSamples = 0;

    std::deque<Frame> frames; // from frame index framesBase on
    std::int64_t framesBase = 0;
    std::int64_t framesComputed = 0;

    std::deque<double> noiseMinima; // the quietest frame of each recent block
    double blockMinimum = std::numeric_limits<double>::infinity();

    std::int64_t blocksDone = 0;
    std::vector<float> rows; // probabilities of frames not released yet, from releasedFrames on
    std::int64_t releasedFrames = 0;

    std::vector<Speaker> speakers;
    std::int64_t lastSpeechFrame = std::numeric_limits<std::int64_t>::min() / 2;
    std::vector<float> lastProbabilities; // of the run that ended at lastSpeechFrame

    bool finished = false;
};

bool SpectralDiarizer::Impl::setUp()
{
    timeBuffer = fftwf_alloc_real(kFft);
    spectrum = fftwf_alloc_complex(kFft / 2 + 1);
    if (!timeBuffer || !spectrum)
        return false;
    {
        std::lock_guard lock(plannerMutex());
        forward = fftwf_plan_dft_r2c_1d(kFft, timeBuffer, spectrum, FFTW_ESTIMATE);
        backward = fftwf_plan_dft_c2r_1d(kFft, spectrum, timeBuffer, FFTW_ESTIMATE);
    }
    if (!forward || !backward)
        return false;

    for (int i = 0; i < kWindow; ++i)
        window[std::size_t(i)] = float(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (kWindow - 1)));
    // The window's own autocorrelation: dividing by it keeps long lags (low voices) from being
    // penalised for the window's taper.
    for (int lag = 0; lag <= kMaxLag; ++lag) {
        double sum = 0;
        for (int i = 0; i + lag < kWindow; ++i)
            sum += double(window[std::size_t(i)]) * window[std::size_t(i + lag)];
        windowCorrelation[std::size_t(lag)] = sum;
    }

    std::array<double, kMelBands + 2> edges{};
    const double low = hzToMel(kMelLowHz);
    const double high = hzToMel(kMelHighHz);
    for (int i = 0; i < kMelBands + 2; ++i)
        edges[std::size_t(i)] = melToHz(low + (high - low) * i / (kMelBands + 1));
    for (int m = 0; m < kMelBands; ++m) {
        const double left = edges[std::size_t(m)];
        const double centre = edges[std::size_t(m + 1)];
        const double right = edges[std::size_t(m + 2)];
        Band &band = bands[std::size_t(m)];
        band.firstBin = -1;
        for (int bin = 0; bin <= kFft / 2; ++bin) {
            const double hz = double(bin) * kRate / kFft;
            double weight = 0;
            if (hz > left && hz <= centre)
                weight = (hz - left) / (centre - left);
            else if (hz > centre && hz < right)
                weight = (right - hz) / (right - centre);
            if (weight <= 0) {
                if (band.firstBin >= 0)
                    break;
                continue;
            }
            if (band.firstBin < 0)
                band.firstBin = bin;
            band.weights.push_back(float(weight));
        }
        if (band.firstBin < 0)
            return false;
    }
    for (int k = 0; k < kCepstra; ++k) {
        for (int m = 0; m < kMelBands; ++m)
            dct[std::size_t(k)][std::size_t(m)] =
                float(std::sqrt(2.0 / kMelBands) * std::cos(std::numbers::pi * (k + 1) * (m + 0.5) / kMelBands));
    }
    return true;
}

void SpectralDiarizer::Impl::computeFrame(std::int64_t f)
{
    const std::int64_t first = (f + 1) * kHop - kWindow;
    double energy = 0;
    for (int i = 0; i < kWindow; ++i) {
        const std::int64_t at = first + i;
        const float x = at >= 0 && at < totalSamples ? samples[std::size_t(at - samplesBase)] : 0.0f;
        const float y = x * window[std::size_t(i)];
        timeBuffer[i] = y;
        energy += double(y) * y;
    }
    std::fill(timeBuffer + kWindow, timeBuffer + kFft, 0.0f);
    energy /= windowCorrelation[0];
    const double energyDb = energy > 0 ? std::max(kSilenceDb, 10.0 * std::log10(energy)) : kSilenceDb;

    blockMinimum = std::min(blockMinimum, energyDb);
    double noiseFloor = blockMinimum;
    for (const double minimum : noiseMinima)
        noiseFloor = std::min(noiseFloor, minimum);

    Frame frame;
    frame.speech = energyDb > std::max(kSpeechFloorDb, noiseFloor + kSpeechAboveNoiseDb);
    if (frame.speech) {
        fftwf_execute(forward);
        std::array<float, kFft / 2 + 1> power{};
        for (int bin = 0; bin <= kFft / 2; ++bin) {
            const float re = spectrum[bin][0];
            const float im = spectrum[bin][1];
            power[std::size_t(bin)] = re * re + im * im;
        }
        std::array<float, kMelBands> logMel{};
        for (int m = 0; m < kMelBands; ++m) {
            const Band &band = bands[std::size_t(m)];
            double sum = 0;
            for (std::size_t i = 0; i < band.weights.size(); ++i)
                sum += double(band.weights[i]) * power[std::size_t(band.firstBin) + i];
            logMel[std::size_t(m)] = float(std::log(sum + 1e-10));
        }
        for (int k = 0; k < kCepstra; ++k) {
            float c = 0;
            for (int m = 0; m < kMelBands; ++m)
                c += dct[std::size_t(k)][std::size_t(m)] * logMel[std::size_t(m)];
            frame.cepstrum[std::size_t(k)] = c;
        }

        // The autocorrelation is the inverse transform of the power spectrum.
        for (int bin = 0; bin <= kFft / 2; ++bin) {
            spectrum[bin][0] = power[std::size_t(bin)];
            spectrum[bin][1] = 0;
        }
        fftwf_execute(backward);
        const double zeroLag = double(timeBuffer[0]) / windowCorrelation[0];
        double best = 0;
        int bestLag = 0;
        for (int lag = kMinLag; lag <= kMaxLag && zeroLag > 0; ++lag) {
            const double r = double(timeBuffer[lag]) / windowCorrelation[std::size_t(lag)] / zeroLag;
            if (r > best) {
                best = r;
                bestLag = lag;
            }
        }
        if (best > kVoicedCorrelation)
            frame.logPitch = float(std::log2(double(kRate) / bestLag));
    }
    frames.push_back(frame);

    if ((f + 1) % blockFrames == 0) {
        noiseMinima.push_back(blockMinimum);
        if (noiseMinima.size() > kNoiseBlocks)
            noiseMinima.pop_front();
        blockMinimum = std::numeric_limits<double>::infinity();
    }
}

void SpectralDiarizer::Impl::computeFrames(std::int64_t upTo)
{
    while (framesComputed < upTo)
        computeFrame(framesComputed++);
    // Keep the samples the next frame's window reaches back to.
    const std::int64_t keepFrom = std::max<std::int64_t>(0, (framesComputed + 1) * kHop - kWindow);
    if (keepFrom - samplesBase > 4 * kRate) {
        samples.erase(samples.begin(), samples.begin() + std::ptrdiff_t(keepFrom - samplesBase));
        samplesBase = keepFrom;
    }
}

std::vector<float> SpectralDiarizer::Impl::assign(const Embedding &embedding, int windowFrames, int weight)
{
    std::vector<float> probabilities(std::size_t(columns), 0.0f);
    std::vector<double> distances;
    distances.reserve(speakers.size());
    for (const Speaker &speaker : speakers) {
        double sum = 0;
        for (int k = 0; k < kCepstra; ++k) {
            const double diff = embedding.values[std::size_t(k)] - speaker.centroid[std::size_t(k)];
            sum += diff * diff;
        }
        if (embedding.hasPitch && speaker.pitchWeight > 0) {
            const double diff = embedding.values[kPitchDim] - speaker.centroid[kPitchDim];
            sum += diff * diff;
        }
        distances.push_back(std::sqrt(sum));
    }
    std::size_t nearest = 0;
    for (std::size_t i = 1; i < distances.size(); ++i) {
        if (distances[i] < distances[nearest])
            nearest = i;
    }
    const bool farFromAll = speakers.empty() || distances[nearest] > kNewSpeakerDistance;
    if (farFromAll) {
        if (windowFrames < kMinNewSpeakerFrames || int(speakers.size()) >= columns) {
            if (speakers.empty())
                return probabilities; // nobody to give the frames to yet
        } else {
            speakers.push_back(Speaker{});
            distances.push_back(0);
            nearest = speakers.size() - 1; // its centroid becomes the embedding just below
        }
    }

    // The centroid moves towards every embedding that clearly belongs to it, weighted by the
    // block's own frames (the windows overlap, the blocks do not).
    if (distances[nearest] <= kNewSpeakerDistance) {
        Speaker &speaker = speakers[nearest];
        const double share = weight / (speaker.weight + weight);
        for (int k = 0; k < kCepstra; ++k)
            speaker.centroid[std::size_t(k)] +=
                share * (embedding.values[std::size_t(k)] - speaker.centroid[std::size_t(k)]);
        speaker.weight = std::min(kMaxCentroidWeight, speaker.weight + weight);
        if (embedding.hasPitch) {
            const double pitchShare = weight / (speaker.pitchWeight + weight);
            speaker.centroid[kPitchDim] += pitchShare * (embedding.values[kPitchDim] - speaker.centroid[kPitchDim]);
            speaker.pitchWeight = std::min(kMaxCentroidWeight, speaker.pitchWeight + weight);
        }
    }

    const double nearestSquared = distances[nearest] * distances[nearest];
    double total = 0;
    std::vector<double> scores(speakers.size());
    for (std::size_t i = 0; i < speakers.size(); ++i) {
        scores[i] = std::exp(-(distances[i] * distances[i] - nearestSquared) / (2 * kSpread * kSpread));
        total += scores[i];
    }
    for (std::size_t i = 0; i < speakers.size(); ++i)
        probabilities[i] = float(scores[i] / total);
    return probabilities;
}

void SpectralDiarizer::Impl::processBlock(std::int64_t block, std::int64_t frameLimit)
{
    const std::int64_t blockStart = block * blockFrames;
    const std::int64_t blockEnd = std::min(blockStart + blockFrames, frameLimit);
    const std::int64_t windowStart = std::max<std::int64_t>(0, blockStart - 2 * blockFrames);
    const std::int64_t windowEnd = std::min(blockEnd + blockFrames, frameLimit);

    // The runs of speech in the window: speech frames with no pause between them.
    struct Run
    {
        std::int64_t firstInBlock = -1;
        Embedding sum;
        int speechFrames = 0;
        int voicedFrames = 0;
        int framesInBlock = 0;
        std::vector<float> probabilities;
    };
    std::vector<Run> runs;
    std::vector<int> runOf(std::size_t(blockEnd - blockStart), -1);
    std::int64_t previousSpeech = std::numeric_limits<std::int64_t>::min() / 2;
    for (std::int64_t f = windowStart; f < windowEnd; ++f) {
        const Frame &fr = frame(f);
        if (!fr.speech)
            continue;
        if (runs.empty() || f - previousSpeech - 1 >= kPauseFrames)
            runs.emplace_back();
        previousSpeech = f;
        Run &run = runs.back();
        for (int k = 0; k < kCepstra; ++k)
            run.sum.values[std::size_t(k)] += fr.cepstrum[std::size_t(k)];
        ++run.speechFrames;
        if (fr.logPitch > 0) {
            run.sum.values[kPitchDim] += fr.logPitch;
            ++run.voicedFrames;
        }
        if (f >= blockStart && f < blockEnd) {
            if (run.firstInBlock < 0)
                run.firstInBlock = f;
            ++run.framesInBlock;
            runOf[std::size_t(f - blockStart)] = int(runs.size() - 1);
        }
    }

    for (Run &run : runs) {
        if (run.framesInBlock == 0)
            continue;
        const bool continues = run.firstInBlock - lastSpeechFrame - 1 < kPauseFrames;
        if (run.speechFrames >= kMinEmbeddingFrames) {
            Embedding embedding;
            for (int k = 0; k < kCepstra; ++k)
                embedding.values[std::size_t(k)] = run.sum.values[std::size_t(k)] / run.speechFrames;
            embedding.hasPitch = run.voicedFrames >= kMinVoicedFrames;
            if (embedding.hasPitch)
                embedding.values[kPitchDim] = kPitchWeight * run.sum.values[kPitchDim] / run.voicedFrames;
            run.probabilities = assign(embedding, run.speechFrames, run.framesInBlock);
        } else if (continues && !lastProbabilities.empty()) {
            run.probabilities = lastProbabilities;
        } else {
            run.probabilities.assign(std::size_t(columns), 0.0f);
        }
        lastProbabilities = run.probabilities;
    }

    for (std::int64_t f = blockStart; f < blockEnd; ++f) {
        const int run = runOf[std::size_t(f - blockStart)];
        if (run < 0) {
            rows.insert(rows.end(), std::size_t(columns), 0.0f);
        } else {
            const auto &p = runs[std::size_t(run)].probabilities;
            rows.insert(rows.end(), p.begin(), p.end());
            lastSpeechFrame = f;
        }
    }

    // The next block's window reaches two blocks back.
    const std::int64_t keepFrom = std::max<std::int64_t>(0, (block + 1) * blockFrames - 2 * blockFrames);
    while (framesBase < keepFrom && !frames.empty()) {
        frames.pop_front();
        ++framesBase;
    }
}

std::vector<DiarizerChunk> SpectralDiarizer::Impl::release(bool all)
{
    std::vector<DiarizerChunk> chunks;
    const std::size_t rowValues = std::size_t(columns);
    std::size_t offset = 0;
    for (;;) {
        const std::size_t available = (rows.size() - offset) / rowValues;
        std::size_t take = std::min<std::size_t>(available, std::size_t(chunkFrames));
        if (take == 0 || (take < std::size_t(chunkFrames) && !all))
            break;
        DiarizerChunk chunk;
        chunk.frameCount = int(take);
        chunk.numSpeakers = columns;
        chunk.probabilities.assign(rows.begin() + std::ptrdiff_t(offset),
                                   rows.begin() + std::ptrdiff_t(offset + take * rowValues));
        offset += take * rowValues;
        releasedFrames += std::int64_t(take);
        chunks.push_back(std::move(chunk));
    }
    rows.erase(rows.begin(), rows.begin() + std::ptrdiff_t(offset));
    return chunks;
}

Result<std::unique_ptr<SpectralDiarizer>> SpectralDiarizer::create(const DiarizerPreset &preset)
{
    const int block = preset.rightContext * preset.subsampling;
    if (preset.speakerColumns < 1 || block < 1 || preset.chunkLength < 1 || preset.framesPerChunk() % block != 0) {
        return Error{QStringLiteral("speaker diarizer: the preset (%1 columns, chunk %2, right context %3, "
                                    "subsampling %4) does not fit the method")
                         .arg(preset.speakerColumns)
                         .arg(preset.chunkLength)
                         .arg(preset.rightContext)
                         .arg(preset.subsampling)};
    }
    auto impl = std::make_unique<Impl>(preset);
    if (!impl->setUp())
        return Error{QStringLiteral("speaker diarizer: the FFT could not be set up")};
    return std::unique_ptr<SpectralDiarizer>(new SpectralDiarizer(std::move(impl)));
}

SpectralDiarizer::SpectralDiarizer(std::unique_ptr<Impl> impl)
    : d(std::move(impl))
{}

SpectralDiarizer::~SpectralDiarizer() = default;

void SpectralDiarizer::append(const float *samples, std::size_t count)
{
    if (d->finished)
        return;
    d->samples.insert(d->samples.end(), samples, samples + count);
    d->totalSamples += std::int64_t(count);
}

Result<std::vector<DiarizerChunk>> SpectralDiarizer::process()
{
    if (d->finished)
        return std::vector<DiarizerChunk>{};
    d->computeFrames(d->totalSamples / kHop);
    // A block is taken once the frames of one block beyond it are there: its embedding window
    // reaches that far.
    while ((d->blocksDone + 2) * d->blockFrames <= d->framesComputed) {
        d->processBlock(d->blocksDone, d->framesComputed);
        ++d->blocksDone;
    }
    return d->release(false);
}

Result<std::vector<DiarizerChunk>> SpectralDiarizer::finish()
{
    if (d->finished)
        return std::vector<DiarizerChunk>{};
    const std::int64_t totalFrames = (d->totalSamples + kHop - 1) / kHop;
    d->computeFrames(totalFrames);
    while (d->blocksDone * d->blockFrames < totalFrames) {
        d->processBlock(d->blocksDone, totalFrames);
        ++d->blocksDone;
    }
    d->finished = true;
    return d->release(true);
}

int SpectralDiarizer::speakerCount() const
{
    return int(d->speakers.size());
}

Result<std::unique_ptr<StreamingDiarizer>> SpectralDiarizationEngine::load(const DiarizerPreset &preset)
{
    auto created = SpectralDiarizer::create(preset);
    if (!created)
        return created.error();
    return std::unique_ptr<StreamingDiarizer>(std::move(created).value());
}

std::shared_ptr<DiarizationEngine> SpectralDiarizationEngine::shared()
{
    static const auto engine = std::make_shared<SpectralDiarizationEngine>();
    return engine;
}

} // namespace tovra
