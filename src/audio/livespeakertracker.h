#pragma once

#include "core/async/task.h"
#include "core/records/audiobuffer.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tovra {

class DiarizationEngine;
struct DiarizerPreset;

// Maps sample indices of the engine's input to sample indices of the diarizer's input, which
// starts later (at the point the diarizer became ready) and holds the silence that flushes
// inserted.
class SampleTimeline
{
public:
    struct Shift
    {
        std::int64_t from = 0; // engine sample index from which the delta holds
        std::int64_t delta = 0;
        bool operator==(const Shift &) const = default;
    };

    SampleTimeline() = default;
    // The diarizer's first sample is engine sample `engineSample`.
    static SampleTimeline startingAt(std::int64_t engineSample);

    // `count` samples reached the diarizer before engine sample `at`; nothing before the start.
    void insert(std::int64_t count, std::int64_t at);

    // x + delta of the last shift whose `from` is at most x; nothing when none is (the sample
    // came before the diarizer was ready).
    std::optional<std::int64_t> diarizerSample(std::int64_t engineSample) const;

    const std::vector<Shift> &shifts() const { return m_shifts; }

private:
    std::vector<Shift> m_shifts;
};

// Says who spoke each finalized span of a live transcript. It feeds the audio the engine gets
// to a streaming diarizer, keeps the diarizer's per-frame speaker probabilities, and answers a
// span with the speaker of the largest summed probability once the diarizer has released the
// span's frames.
//
// Every bit of state lives on the serial queue "jp.co.kelb.Tovra.speakers": append(), enqueue()
// and flush() only post there and return; finish() runs there and resumes its task on the main
// thread; the model loads on the thread pool and hands the diarizer to the queue. Diarization
// work therefore never runs on the capture thread or the main thread.
class LiveSpeakerTracker
{
public:
    using ResolvedCallback = std::function<void(double start, double end, qint64 speaker)>;
    using StatusCallback = std::function<void(const QString &text)>;

    // The preset of the tracker's diarizers.
    static const DiarizerPreset &config();
    // Silence a flush appends: chunk length + right context, in samples (2.88 s).
    static std::int64_t flushPaddingSamples();

    explicit LiveSpeakerTracker(std::shared_ptr<DiarizationEngine> engine);
    LiveSpeakerTracker(); // on SpectralDiarizationEngine
    // Runs what was posted, then stops; after it no callback is called any more.
    ~LiveSpeakerTracker();
    LiveSpeakerTracker(const LiveSpeakerTracker &) = delete;
    LiveSpeakerTracker &operator=(const LiveSpeakerTracker &) = delete;

    // Set before prepare(). onResolved is called on the queue with a span exactly as queued and
    // its speaker; onStatus on the queue or the loading thread with a user-visible text.
    void setOnResolved(ResolvedCallback callback);
    void setOnStatus(StatusCallback callback);

    // Loads the model in the background; returns at once. Audio appended before the diarizer is
    // ready is counted but never diarized.
    void prepare();
    // Any thread (the capture thread): copies the samples and posts them.
    void append(const AudioBuffer &buffer);
    // A finalized span in engine seconds, waiting for its speaker.
    void enqueue(double start, double end);
    // Pushes the diarizer's held-back frames out with silence.
    void flush();
    // Resolves every waiting span with the frames there are, then drops the diarizer and the
    // buffers; nothing is diarized or resolved afterwards.
    Task<void> finish();

    // Waits until everything posted so far has run. For tests.
    void waitUntilIdle();

    // The speaker with the largest summed probability over frames [from, to) of `probs`
    // (`numSpeakers` values per frame), the lowest number winning ties, when that sum is at
    // least 5.0 (50 ms at full probability); nothing otherwise or when no frame is in range.
    static std::optional<int> dominantSpeaker(const std::vector<float> &probs, int numSpeakers, std::int64_t from,
                                              std::int64_t to);

private:
    struct State;
    std::shared_ptr<State> d;
};

} // namespace tovra
