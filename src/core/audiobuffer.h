#pragma once

#include <cstddef>
#include <vector>

namespace tovra {

// One buffer of the audio stream that capture, recorder, voice gate and engines share: 32-bit
// float samples, 16000 Hz, one channel. Capture delivers 1600 frames (100 ms) at a time.
struct AudioBuffer
{
    static constexpr int sampleRate = 16000;

    std::vector<float> samples;

    std::size_t frameLength() const { return samples.size(); }
    double durationSeconds() const { return double(samples.size()) / sampleRate; }
};

} // namespace tovra
