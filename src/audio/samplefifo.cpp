/*
 * Holds the ring as a read index and a fill count; the write slot follows from both, so full and
 * empty stay distinct.
 */
#include "audio/samplefifo.h"

#include <algorithm>

namespace tovra {

// A capacity of 0 becomes 1, so the indices have a slot to point at.
SampleFIFO::SampleFIFO(std::size_t capacity)
    : m_samples(std::max<std::size_t>(capacity, 1), 0.0f)
{}

void SampleFIFO::write(std::span<const float> samples)
{
    const std::size_t size = m_samples.size();
    std::lock_guard lock(m_mutex);
    for (const float sample : samples) {
        if (m_available == size) {
            m_readIndex = m_readIndex + 1 == size ? 0 : m_readIndex + 1;
            --m_available;
        }
        // With size 4, read index 3 and 2 samples held, 5 wraps to slot 1.
        std::size_t at = m_readIndex + m_available;
        if (at >= size)
            at -= size;
        m_samples[at] = sample;
        ++m_available;
    }
}

void SampleFIFO::read(float *out, std::size_t count)
{
    const std::size_t size = m_samples.size();
    std::lock_guard lock(m_mutex);
    const std::size_t taken = std::min(count, m_available);
    for (std::size_t i = 0; i < taken; ++i) {
        out[i] = m_samples[m_readIndex];
        m_readIndex = m_readIndex + 1 == size ? 0 : m_readIndex + 1;
    }
    m_available -= taken;
    // The caller's out needs room for count samples, however few are held.
    std::fill(out + taken, out + count, 0.0f);
}

std::size_t SampleFIFO::available() const
{
    std::lock_guard lock(m_mutex);
    return m_available;
}

} // namespace tovra
