#include "audio/vadgate.h"

#include "core/settings/appsettings.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tovra {

VadGate::Config VadGate::Config::of(const AppSettings &settings)
{
    return {.enabled = settings.vadAutoPause(),
            .threshold = float(settings.vadThreshold()),
            .silenceLimit = settings.autoStopSilenceSeconds(),
            .onsetSeconds = settings.vadOnsetSeconds()};
}

VadGate::VadGate(const Config &config, const QDateTime &now)
    : m_enabled(config.enabled)
    , m_silenceLimit(config.silenceLimit)
    , m_onsetSeconds(config.onsetSeconds)
    , m_preRollMax(config.preRollMax)
    , m_threshold(config.threshold)
    , m_lastVoiceAt(now)
{}

float VadGate::rms(const AudioBuffer &buffer)
{
    const std::size_t n = buffer.frameLength();
    if (n == 0)
        return 0.0f;
    // Accumulated in float and in order on purpose: the level must not depend on how the
    // compiler might regroup a wider sum, since thresholds are tuned against these values.
    float sum = 0.0f;
    for (const float sample : buffer.samples)
        sum += sample * sample;
    return std::sqrt(sum / static_cast<float>(n));
}

double VadGate::durationSeconds(std::size_t frames, int sampleRate)
{
    if (sampleRate <= 0)
        return 0.1;
    return static_cast<double>(frames) / sampleRate;
}

VadGate::Action VadGate::process(const AudioBuffer &buffer, const QDateTime &now, const Feed &feed)
{
    return step(buffer, now, feed);
}

VadGate::Action VadGate::process(AudioBuffer &&buffer, const QDateTime &now, const Feed &feed)
{
    return step(std::move(buffer), now, feed);
}

template<class Buffer>
VadGate::Action VadGate::step(Buffer &&buffer, const QDateTime &now, const Feed &feed)
{
    // Read once: a threshold written by the main thread during this step counts from the next.
    const float threshold = m_threshold.load(std::memory_order_relaxed);
    const float level = rms(buffer);
    m_lastRMS.store(level, std::memory_order_relaxed);
    const bool voiced = level >= threshold;

    if (!m_enabled) {
        feed(buffer);
        return Action::None;
    }

    if (m_feedActive) {
        if (voiced) {
            m_lastVoiceAt = now;
            feed(buffer);
            return Action::None;
        }
        const double silence = static_cast<double>(m_lastVoiceAt.msecsTo(now)) / 1000.0;
        if (silence >= m_silenceLimit) {
            m_feedActive = false;
            m_voicedRunSeconds = 0.0;
            m_voicedRunBuffers = 0;
            return Action::Pause;
        }
        feed(buffer);
        return Action::None;
    }

    const double seconds = durationSeconds(buffer.frameLength(), AudioBuffer::sampleRate);
    m_preRoll.push_back(std::forward<Buffer>(buffer));
    if (voiced) {
        m_voicedRunSeconds += seconds;
        ++m_voicedRunBuffers;
    } else {
        m_voicedRunSeconds = 0.0;
        m_voicedRunBuffers = 0;
    }
    // The voice run itself is never dropped, however long the onset, and neither is the lead
    // before it: a word begins below the threshold before it reaches it.
    const std::size_t kept = std::max(std::size_t(std::max(m_preRollMax, 0)), m_voicedRunBuffers + leadBuffers);
    while (m_preRoll.size() > kept)
        m_preRoll.pop_front();
    if (!voiced || m_voicedRunSeconds < m_onsetSeconds)
        return Action::None;

    m_feedActive = true;
    m_lastVoiceAt = now;
    m_voicedRunSeconds = 0.0;
    m_voicedRunBuffers = 0;
    // Taken out before feeding, so that the gate is already in its open state while the feed
    // runs.
    const std::deque<AudioBuffer> held = std::exchange(m_preRoll, {});
    for (const AudioBuffer &heldBuffer : held)
        feed(heldBuffer);
    return Action::Resume;
}

} // namespace tovra
