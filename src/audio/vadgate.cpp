#include "audio/vadgate.h"

#include "core/settings/appsettings.h"
#include "core/settings/options.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tovra {

VadGate::Config VadGate::Config::of(const AppSettings &settings)
{
    return {.enabled = settings.vadAutoPause(),
            .threshold = float(settings.vadThreshold()),
            .silenceLimit = settings.autoStopSilenceSeconds(),
            .onsetSeconds = settings.vadOnsetSeconds(),
            .feedAhead =
                settings.engine() == STTEngineKind::System || settings.engine() == STTEngineKind::SystemSpeakers};
}

VadGate::VadGate(const Config &config, const QDateTime &now)
    : m_enabled(config.enabled)
    , m_silenceLimit(config.silenceLimit)
    , m_onsetSeconds(config.onsetSeconds)
    , m_preRollMax(config.preRollMax)
    , m_feedAhead(config.feedAhead)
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

    if (m_feedingAhead)
        return stepAhead(std::forward<Buffer>(buffer), level, threshold, now, feed);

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
    if (voiced && m_voicedRunSeconds >= m_onsetSeconds)
        return open(now, feed);
    if (!voiced || !m_feedAhead)
        return Action::None;

    // The first voiced buffer of a run: what the onset would hand over, less the run's buffers
    // still to come.
    const std::size_t toOnset = buffersToOnset(seconds);
    const std::size_t atOnset = std::max(std::size_t(std::max(m_preRollMax, 0)), toOnset + leadBuffers);
    while (m_preRoll.size() > atOnset - (toOnset - 1))
        m_preRoll.pop_front();
    m_feedingAhead = true;
    m_silentAhead = 0;
    const std::deque<AudioBuffer> held = std::exchange(m_preRoll, {});
    for (const AudioBuffer &heldBuffer : held)
        feed(heldBuffer);
    return Action::None;
}

template<class Buffer>
VadGate::Action VadGate::stepAhead(Buffer &&buffer, float level, float threshold, const QDateTime &now,
                                   const Feed &feed)
{
    feed(buffer);
    if (level >= threshold) {
        m_silentAhead = 0;
        m_voicedRunSeconds += durationSeconds(buffer.frameLength(), AudioBuffer::sampleRate);
        ++m_voicedRunBuffers;
        return m_voicedRunSeconds < m_onsetSeconds ? Action::None : open(now, feed);
    }
    m_voicedRunSeconds = 0.0;
    m_voicedRunBuffers = 0;
    // Soft speech between the voice runs (above half the threshold) keeps the feed going, so that
    // the engine is not left in the middle of a word.
    m_silentAhead = level >= threshold / 2 ? 0 : m_silentAhead + 1;
    if (m_silentAhead < std::max(m_preRollMax, 1))
        return Action::None;
    m_feedingAhead = false;
    return Action::EndFeedAhead;
}

VadGate::Action VadGate::open(const QDateTime &now, const Feed &feed)
{
    m_feedActive = true;
    m_feedingAhead = false;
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

std::size_t VadGate::buffersToOnset(double seconds) const
{
    // Summed as the run sums its buffers, so that the count is the one the run will take.
    std::size_t count = 1;
    double sum = seconds;
    while (seconds > 0.0 && sum < m_onsetSeconds && count < 1000) {
        sum += seconds;
        ++count;
    }
    return count;
}

} // namespace tovra
