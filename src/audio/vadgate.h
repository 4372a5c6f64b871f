#pragma once

#include "core/records/audiobuffer.h"

#include <QDateTime>

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>

namespace tovra {

// The voice gate between the mixed capture stream and the transcription engine: while people
// speak it passes the audio on; after a stretch of silence it closes, so the engine is not fed
// minutes of nothing; it opens again once voice has lasted a little while, and then hands over
// the audio it held back (the pre-roll), so the first words of the new utterance are not lost.
//
// Voice is a buffer whose RMS level reaches the threshold. Silence is measured in wall-clock
// time between steps (the `now` of each call); the voice run that opens a closed gate is the sum
// of the buffers' durations (frames / 16000 Hz).
//
// One gate per recording run. process() runs on the capture thread; setThreshold() and lastRMS()
// may be called from any thread at any time (the threshold applies from the next step). The
// other accessors read state that process() writes: read them on the capture thread or after
// capture has stopped.
class VADGate
{
public:
    enum class Action {
        None = 1, // nothing changed
        Resume, // the gate opened; the pre-roll has just been fed
        Pause, // the gate closed; this buffer was not fed
    };

    using Feed = std::function<void(const AudioBuffer &)>;

    VADGate(bool enabled, float threshold, double silenceLimit, double onsetSeconds, int preRollMax,
            const QDateTime &now);
    VADGate(const VADGate &) = delete;
    VADGate &operator=(const VADGate &) = delete;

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
    // The buffers held back while closed, oldest first; at most preRollMax().
    const std::deque<AudioBuffer> &preRoll() const { return m_preRoll; }

private:
    template<class Buffer>
    Action step(Buffer &&buffer, const QDateTime &now, const Feed &feed);

    const bool m_enabled;
    const double m_silenceLimit;
    const double m_onsetSeconds;
    const int m_preRollMax;
    std::atomic<float> m_threshold;
    std::atomic<float> m_lastRMS{0.0f};
    bool m_feedActive = true;
    QDateTime m_lastVoiceAt;
    double m_voicedRunSeconds = 0.0;
    std::deque<AudioBuffer> m_preRoll;
};

} // namespace tovra
