#pragma once

#include "core/records/audiobuffer.h"

#include <QDateTime>

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>

namespace tovra {

class AppSettings;

// The voice gate between the mixed capture stream and the transcription engine: while people
// speak it passes the audio on; after a stretch of silence it closes, so the engine is not fed
// minutes of nothing; it opens again once voice has lasted a little while, and then hands over
// the audio it held back (the pre-roll), so the first words of the new utterance are not lost:
// the pre-roll reaches back past the start of the voice that opened it.
//
// Voice is a buffer whose RMS level reaches the threshold. Silence is measured in wall-clock
// time between steps (the `now` of each call); the voice run that opens a closed gate is the sum
// of the buffers' durations (frames / 16000 Hz).
//
// Feeding ahead: an engine that finds utterances by itself (PocketSphinx) need not wait for the
// onset to hear the start of one. A closed gate that feeds ahead hands over, at the first voiced
// buffer of a run, the buffers it would hand over if that run went on to the onset (all but the
// run's remaining buffers), and then every buffer as it comes, still closed, until the run
// reaches the onset (it opens; Resume, and nothing is fed twice) or preRollMax buffers in a row
// have been below half the threshold (EndFeedAhead: it holds buffers back again; soft speech
// between loud syllables keeps the feed going). The engine hears what it would hear at the
// onset, up to the onset's length sooner; a run too short to open the gate reaches it too.
//
// One gate per recording run. process() runs on the capture thread; setThreshold() and lastRMS()
// may be called from any thread at any time (the threshold applies from the next step). The
// other accessors read state that process() writes: read them on the capture thread or after
// capture has stopped.
class VadGate
{
public:
    enum class Action {
        None = 1, // nothing changed
        Resume, // the gate opened; the pre-roll has just been fed
        Pause, // the gate closed; this buffer was not fed
        // A run fed ahead ended without opening the gate (this buffer was fed): what the engine
        // heard of it is to be finalized, as at a pause; the gate stays closed.
        EndFeedAhead,
    };

    using Feed = std::function<void(const AudioBuffer &)>;

    // The buffers a closed gate holds back: 0.8 s of the capture's 0.1 s buffers.
    static constexpr int preRollBuffers = 8;
    // The buffers it holds before the voice run that opens it, whatever the run's length: the
    // soft start of a word that has not yet reached the threshold (0.4 s).
    static constexpr std::size_t leadBuffers = 4;

    struct Config
    {
        bool enabled = true; // false: the gate never closes
        float threshold = 0.0f; // the RMS level that counts as voice
        double silenceLimit = 0.0; // seconds without voice before it closes
        double onsetSeconds = 0.0; // seconds of voice that open it again
        int preRollMax = preRollBuffers;
        // true: a closed gate feeds ahead from the first voiced buffer of a run (see below).
        bool feedAhead = false;

        // The gate of a recording run, from the settings: auto-pause, its threshold, the
        // auto-stop silence and the voice onset; it feeds ahead for the system speech engine.
        static Config of(const AppSettings &settings);
    };

    VadGate(const Config &config, const QDateTime &now);
    VadGate(const VadGate &) = delete;
    VadGate &operator=(const VadGate &) = delete;

    // One step: measures the buffer, decides, and calls feed for each buffer to pass on (zero or
    // more times, before returning). An open gate hands the caller's buffer itself to feed. A
    // closed gate keeps the buffer in the pre-roll: the rvalue overload moves it there, the other
    // copies it (only then).
    Action process(const AudioBuffer &buffer, const QDateTime &now, const Feed &feed);
    Action process(AudioBuffer &&buffer, const QDateTime &now, const Feed &feed);

    // Single-precision sum of squares in sample order, then the root of its mean; 0 without
    // frames.
    static float rms(const AudioBuffer &buffer);

    // A buffer's length in seconds; 0.1 s (the capture's buffer length) when the rate is not
    // positive. AudioBuffer's rate is fixed at 16 kHz, so the fallback only guards the formula.
    static double durationSeconds(std::size_t frames, int sampleRate);

    bool enabled() const { return m_enabled; }
    double silenceLimit() const { return m_silenceLimit; }
    double onsetSeconds() const { return m_onsetSeconds; }
    int preRollMax() const { return m_preRollMax; }

    float threshold() const { return m_threshold.load(std::memory_order_relaxed); }
    void setThreshold(float threshold) { m_threshold.store(threshold, std::memory_order_relaxed); }

    // The level of the last buffer processed; 0 before the first.
    float lastRMS() const { return m_lastRMS.load(std::memory_order_relaxed); }

    bool isFeedActive() const { return m_feedActive; }
    QDateTime lastVoiceAt() const { return m_lastVoiceAt; }
    double voicedRunSeconds() const { return m_voicedRunSeconds; }
    // The buffers held back while closed, oldest first: the newest preRollMax(), or the voice
    // run so far and leadBuffers before it when that is more.
    const std::deque<AudioBuffer> &preRoll() const { return m_preRoll; }

private:
    template<class Buffer>
    Action step(Buffer &&buffer, const QDateTime &now, const Feed &feed);
    template<class Buffer>
    Action stepAhead(Buffer &&buffer, float level, float threshold, const QDateTime &now, const Feed &feed);
    Action open(const QDateTime &now, const Feed &feed);
    // The buffers of `seconds` each that a voice run takes to reach the onset; at least one.
    std::size_t buffersToOnset(double seconds) const;

    const bool m_enabled;
    const double m_silenceLimit;
    const double m_onsetSeconds;
    const int m_preRollMax;
    const bool m_feedAhead;
    std::atomic<float> m_threshold;
    std::atomic<float> m_lastRMS{0.0f};
    bool m_feedActive = true;
    QDateTime m_lastVoiceAt;
    double m_voicedRunSeconds = 0.0;
    std::size_t m_voicedRunBuffers = 0; // the buffers of that run
    std::deque<AudioBuffer> m_preRoll;
    bool m_feedingAhead = false;
    int m_silentAhead = 0; // silent buffers in a row fed ahead
};

} // namespace tovra
