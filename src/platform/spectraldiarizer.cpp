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

// A log-mel spectrum of 40 bands over nearly the whole band, described by its first cepstra
// (the envelope, where the shape of a voice's tract shows); c0 is the loudness, which says
// nothing of the speaker.
constexpr int kMelBands = 40;
constexpr double kMelLowHz = 60;
constexpr double kMelHighHz = 7800;
constexpr int kCepstra = 12; // c1..c12
// Until enough speech has been heard to measure how much each cepstrum varies, its spread is
// taken as about this over its index (what speech gives with these bands), as if from this
// many frames.
constexpr double kPriorCepstralSpread = 10;
constexpr double kPriorFrames = 100;

// Pitch from the normalised autocorrelation, between 70 and 400 Hz.
constexpr int kMinLag = kRate / 400;
constexpr int kMaxLag = kRate / 70;
constexpr double kVoicedCorrelation = 0.5;
// A voice correlates about as well at two or three periods as at one; the first peak at least
// this share of the highest is taken as the period.
constexpr double kOctaveTolerance = 0.85;
// Distance units (standard deviations of a cepstrum) per octave between two median pitches:
// a man and a woman lie an octave or so apart, two men a few semitones, and one voice's median
// moves by a few semitones from line to line with its intonation.
constexpr double kPitchWeight = 3.0;

// Speech: louder than an absolute floor and clearly above the noise floor, which is the quietest
// frame of about the last ten seconds (the minimum of the last 32 blocks' minima).
constexpr double kSilenceDb = -100;
constexpr double kSpeechFloorDb = -50;
constexpr double kSpeechAboveNoiseDb = 12;
constexpr std::size_t kNoiseBlocks = 32;
// Only the loud stretch of a run of speech describes the voice: what lies further below the run's
// peak is breath, the fading end of a word or the noise of the speaker's line.
constexpr double kVoiceRangeDb = 25;

// Speech frames closer than this many frames (half a second) belong to one run; an embedding
// never reaches across a longer pause, so a turn after a pause is judged on its own voice
// alone, while the words of one phrase are judged together.
constexpr int kPauseFrames = 50;
// How far back an embedding reaches into its run (2.56 s); ahead it reaches as far as the
// audio that releasing the block's chunk waits for anyway.
constexpr int kLookBackFrames = 256;

// An embedding needs 0.3 s of loud speech; a new speaker needs 0.5 s, so that a cough or the
// tail of a word does not open one.
constexpr int kMinEmbeddingFrames = 30;
constexpr int kMinNewSpeakerFrames = 50;
constexpr int kMinVoicedFrames = 10;
// A new speaker opens when an embedding lies further than kNewSpeakerDistance *
// sqrt(1 + kSamplingFrames / n) from every speaker found, n being the embedding's frames: a
// short embedding strays further from its voice's centroid by the chance of its few sounds,
// while the floor is how far one voice's lines differ among themselves. Measured on real
// recordings of four people and on espeak-ng's voices: below about 1.5 one man's lines begin
// to open speakers of their own, above about 1.9 two men begin to merge.
constexpr double kNewSpeakerDistance = 1.7;
constexpr double kSamplingFrames = 60;
// How fast a speaker's probability falls off with distance beyond the nearest speaker's.
constexpr double kSpread = 1.0;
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
    float energyDb = 0;
    bool speech = false;
};

// Mean cepstra, and the median log pitch of the voiced frames when there are enough of them.
struct Embedding
{
    std::array<double, kCepstra> cepstrum{};
    double logPitch = 0;
    bool hasPitch = false;
};

struct Speaker
{
    Embedding centroid;
    double weight = 0; // frames that went into the centroid's cepstra
    double pitchWeight = 0; // frames that went into its pitch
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
    // The probabilities of a block's frames whose run has this embedding, taken from
    // `embeddingFrames` loud frames; `weight` is how many of the block's frames the run covers.
    std::vector<float> assign(const Embedding &embedding, int embeddingFrames, int weight);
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
    std::array<double, kMaxLag + 2> windowCorrelation{};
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
    // The cepstra of every speech frame of the blocks decided so far, for their spread.
    std::array<double, kCepstra> cepstralSum{};
    std::array<double, kCepstra> cepstralSquares{};
    double cepstralFrames = 0;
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
    for (int lag = 0; lag <= kMaxLag + 1; ++lag) {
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
    frame.energyDb = float(energyDb);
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
        if (zeroLag > 0) {
            std::array<double, kMaxLag + 2> r{};
            for (int lag = kMinLag - 1; lag <= kMaxLag + 1; ++lag)
                r[std::size_t(lag)] = double(timeBuffer[lag]) / windowCorrelation[std::size_t(lag)] / zeroLag;
            // Only peaks count: at the short end of the range the correlation may still be
            // falling from lag 0, and the highest value there says nothing of a period. The
            // highest peak may lie at two periods (dividing by the window's correlation lifts
            // long lags), so the period is the first peak nearly as high.
            double best = 0;
            for (int lag = kMinLag; lag <= kMaxLag; ++lag) {
                if (r[std::size_t(lag)] > r[std::size_t(lag - 1)] && r[std::size_t(lag)] >= r[std::size_t(lag + 1)])
                    best = std::max(best, r[std::size_t(lag)]);
            }
            if (best > kVoicedCorrelation) {
                for (int lag = kMinLag; lag <= kMaxLag; ++lag) {
                    const double here = r[std::size_t(lag)];
                    const double before = r[std::size_t(lag - 1)];
                    const double after = r[std::size_t(lag + 1)];
                    if (here > before && here >= after && here >= kOctaveTolerance * best) {
                        // The peak between lags, from the parabola through its three points.
                        const double curve = before - 2 * here + after;
                        const double shift = curve < 0 ? 0.5 * (before - after) / curve : 0.0;
                        frame.logPitch = float(std::log2(double(kRate) / (lag + shift)));
                        break;
                    }
                }
            }
        }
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

std::vector<float> SpectralDiarizer::Impl::assign(const Embedding &embedding, int embeddingFrames, int weight)
{
    // Distances count each cepstrum in its own spread over the speech heard so far: the first
    // cepstra vary far more from sound to sound than the later ones, and would drown them.
    std::array<double, kCepstra> inverseVariance{};
    for (int k = 0; k < kCepstra; ++k) {
        const double prior = kPriorCepstralSpread / (k + 1);
        const double mean = cepstralFrames > 0 ? cepstralSum[std::size_t(k)] / cepstralFrames : 0;
        const double squares = cepstralSquares[std::size_t(k)] - cepstralFrames * mean * mean;
        inverseVariance[std::size_t(k)] = (cepstralFrames + kPriorFrames) / (squares + kPriorFrames * prior * prior);
    }
    std::vector<double> distances;
    distances.reserve(speakers.size() + 1);
    for (const Speaker &speaker : speakers) {
        double sum = 0;
        for (int k = 0; k < kCepstra; ++k) {
            const double diff = embedding.cepstrum[std::size_t(k)] - speaker.centroid.cepstrum[std::size_t(k)];
            sum += diff * diff * inverseVariance[std::size_t(k)];
        }
        if (embedding.hasPitch && speaker.pitchWeight > 0) {
            const double diff = kPitchWeight * (embedding.logPitch - speaker.centroid.logPitch);
            sum += diff * diff;
        }
        distances.push_back(std::sqrt(sum));
    }
    std::size_t nearest = 0;
    for (std::size_t i = 1; i < distances.size(); ++i) {
        if (distances[i] < distances[nearest])
            nearest = i;
    }

    std::vector<float> probabilities(std::size_t(columns), 0.0f);
    const double threshold = kNewSpeakerDistance * std::sqrt(1.0 + kSamplingFrames / embeddingFrames);
    const bool farFromAll = speakers.empty() || distances[nearest] > threshold;
    if (farFromAll) {
        if (embeddingFrames < kMinNewSpeakerFrames || int(speakers.size()) >= columns) {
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
    if (distances[nearest] <= threshold) {
        Speaker &speaker = speakers[nearest];
        const double share = weight / (speaker.weight + weight);
        for (int k = 0; k < kCepstra; ++k)
            speaker.centroid.cepstrum[std::size_t(k)] +=
                share * (embedding.cepstrum[std::size_t(k)] - speaker.centroid.cepstrum[std::size_t(k)]);
        speaker.weight = std::min(kMaxCentroidWeight, speaker.weight + weight);
        if (embedding.hasPitch) {
            const double pitchShare = weight / (speaker.pitchWeight + weight);
            speaker.centroid.logPitch += pitchShare * (embedding.logPitch - speaker.centroid.logPitch);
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
    const std::int64_t windowStart = std::max<std::int64_t>(0, blockStart - kLookBackFrames);
    const std::int64_t windowEnd = frameLimit;

    // The spread of the cepstra counts the speech up to the block's end, however far the
    // frames have been computed.
    for (std::int64_t f = blockStart; f < blockEnd; ++f) {
        const Frame &fr = frame(f);
        if (!fr.speech)
            continue;
        for (int k = 0; k < kCepstra; ++k) {
            cepstralSum[std::size_t(k)] += fr.cepstrum[std::size_t(k)];
            cepstralSquares[std::size_t(k)] += double(fr.cepstrum[std::size_t(k)]) * fr.cepstrum[std::size_t(k)];
        }
        cepstralFrames += 1;
    }

    // The runs of speech in the window: speech frames with no pause between them.
    struct Run
    {
        std::int64_t firstInBlock = -1;
        int framesInBlock = 0;
        float peakDb = kSilenceDb;
        std::array<double, kCepstra> cepstralSum{};
        int loudFrames = 0;
        std::vector<float> pitches;
        std::vector<float> probabilities;
    };
    std::vector<Run> runs;
    std::vector<int> runOfFrame(std::size_t(windowEnd - windowStart), -1);
    std::int64_t previousSpeech = std::numeric_limits<std::int64_t>::min() / 2;
    for (std::int64_t f = windowStart; f < windowEnd; ++f) {
        const Frame &fr = frame(f);
        if (!fr.speech)
            continue;
        if (runs.empty() || f - previousSpeech - 1 >= kPauseFrames)
            runs.emplace_back();
        previousSpeech = f;
        runOfFrame[std::size_t(f - windowStart)] = int(runs.size() - 1);
        Run &run = runs.back();
        run.peakDb = std::max(run.peakDb, fr.energyDb);
        if (f >= blockStart && f < blockEnd) {
            if (run.firstInBlock < 0)
                run.firstInBlock = f;
            ++run.framesInBlock;
        }
    }
    for (std::int64_t f = windowStart; f < windowEnd; ++f) {
        const int r = runOfFrame[std::size_t(f - windowStart)];
        if (r < 0)
            continue;
        Run &run = runs[std::size_t(r)];
        const Frame &fr = frame(f);
        if (run.framesInBlock == 0 || fr.energyDb < run.peakDb - kVoiceRangeDb)
            continue;
        for (int k = 0; k < kCepstra; ++k)
            run.cepstralSum[std::size_t(k)] += fr.cepstrum[std::size_t(k)];
        ++run.loudFrames;
        if (fr.logPitch > 0)
            run.pitches.push_back(fr.logPitch);
    }

    for (Run &run : runs) {
        if (run.framesInBlock == 0)
            continue;
        const bool continues = run.firstInBlock - lastSpeechFrame - 1 < kPauseFrames;
        if (run.loudFrames >= kMinEmbeddingFrames) {
            Embedding embedding;
            for (int k = 0; k < kCepstra; ++k)
                embedding.cepstrum[std::size_t(k)] = run.cepstralSum[std::size_t(k)] / run.loudFrames;
            embedding.hasPitch = int(run.pitches.size()) >= kMinVoicedFrames;
            if (embedding.hasPitch) {
                // The median: a frame of a wrong octave does not move it.
                const auto middle = run.pitches.begin() + std::ptrdiff_t(run.pitches.size() / 2);
                std::nth_element(run.pitches.begin(), middle, run.pitches.end());
                embedding.logPitch = *middle;
            }
            run.probabilities = assign(embedding, run.loudFrames, run.framesInBlock);
        } else if (continues && !lastProbabilities.empty()) {
            run.probabilities = lastProbabilities;
        } else {
            run.probabilities.assign(std::size_t(columns), 0.0f);
        }
        lastProbabilities = run.probabilities;
    }

    for (std::int64_t f = blockStart; f < blockEnd; ++f) {
        const int run = runOfFrame[std::size_t(f - windowStart)];
        if (run < 0) {
            rows.insert(rows.end(), std::size_t(columns), 0.0f);
        } else {
            const auto &p = runs[std::size_t(run)].probabilities;
            rows.insert(rows.end(), p.begin(), p.end());
            lastSpeechFrame = f;
        }
    }

    // The next block's window reaches this far back.
    const std::int64_t keepFrom = std::max<std::int64_t>(0, (block + 1) * blockFrames - kLookBackFrames);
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
    // The blocks of a chunk are decided once the chunk can be released: the chunk and its right
    // context are there, and the blocks' windows may look that far ahead.
    for (;;) {
        const std::int64_t chunkEnd = d->blocksDone * d->blockFrames + d->chunkFrames;
        const std::int64_t limit = chunkEnd + d->preset.rightContextSamples() / kHop;
        if (limit > d->framesComputed)
            break;
        for (; d->blocksDone * d->blockFrames < chunkEnd; ++d->blocksDone)
            d->processBlock(d->blocksDone, limit);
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
        const std::int64_t chunkEnd = std::min(d->blocksDone * d->blockFrames + d->chunkFrames, totalFrames);
        const std::int64_t limit = std::min(chunkEnd + d->preset.rightContextSamples() / kHop, totalFrames);
        for (; d->blocksDone * d->blockFrames < chunkEnd; ++d->blocksDone)
            d->processBlock(d->blocksDone, limit);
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
