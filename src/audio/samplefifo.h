#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

namespace tovra {

// A ring buffer of samples between a producer that delivers at its own pace (the sound server)
// and a consumer that takes fixed chunks on a timer (the capture's mix). When the consumer
// falls behind, the oldest samples give way, so what is kept is always the newest audio; when
// it runs ahead, it gets silence. Neither side ever waits for the other.
//
// One mutex covers a whole write or a whole read, so any threads may call.
class SampleFIFO
{
public:
    explicit SampleFIFO(std::size_t capacity);

    // Appends the samples; each one that finds the buffer full first drops the oldest, so a
    // write longer than the capacity keeps its last `capacity` samples.
    void write(std::span<const float> samples);

    // Takes `count` samples into out, oldest first; where the buffer runs dry the rest are 0.
    void read(float *out, std::size_t count);

    std::size_t available() const;
    std::size_t capacity() const { return m_samples.size(); }

private:
    mutable std::mutex m_mutex;
    std::vector<float> m_samples; // guarded by m_mutex (its contents; the size never changes)
    std::size_t m_readIndex = 0; // guarded by m_mutex
    std::size_t m_available = 0; // guarded by m_mutex
};

} // namespace tovra
