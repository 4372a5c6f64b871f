#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>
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

// Float samples of signed 16-bit little-endian PCM (a trailing odd byte is ignored).
inline std::vector<float> samplesFromPCM16(const QByteArray &bytes)
{
    std::vector<float> samples(std::size_t(bytes.size() / 2));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto lo = std::uint8_t(bytes[qsizetype(2 * i)]);
        const auto hi = std::uint8_t(bytes[qsizetype(2 * i + 1)]);
        samples[i] = float(std::int16_t(std::uint16_t(lo | (hi << 8)))) / 32768.0f;
    }
    return samples;
}

} // namespace tovra
