#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace tovra {

// Leaves stretches of digital silence out of a stream of 16-bit samples and keeps the map from
// what was kept back to positions in the whole stream.
//
// Digital silence is what a source gives while nothing plays: exact zeros, or the rounding noise
// and dither of the lowest bits around them (a monitor of an idle output, the silent lead-in of
// a file). Speech recognizers take such a stretch for the room's noise and mistune their noise
// and level estimates to it. A stretch counts once every sample of it lies within floorLevel of
// zero for minimumRun samples in a row; shorter quiet runs (the quiet instants inside speech) are
// kept as they are. A quiet run is held back until it either ends (and is kept) or reaches
// minimumRun (and is left out from its first sample on).
//
// Positions are sample counts from the first sample taken. Not thread-safe.
class DigitalSilenceCutter
{
public:
    // The largest magnitude of a silent sample, in steps of 16 bits (about -78 dB of full scale).
    static constexpr int floorLevel = 4;
    // 0.1 s at 16 kHz.
    static constexpr std::int64_t minimumRun = 1600;

    // Which side of a left-out stretch lying exactly at a kept position that position means:
    // what starts there starts after the stretch, what ends there ends before it.
    enum class Edge { Start, End };

    // Takes the next samples of the stream and appends those that are kept to `kept`.
    void cut(const std::int16_t *samples, std::size_t count, std::vector<std::int16_t> &kept);

    // Takes the next samples of the stream and keeps all of them, silent or not, with what a
    // quiet run in progress held back; a quiet run still counts (quietRun()), and cut() goes on
    // from it, leaving out what follows once it reaches minimumRun.
    void pass(const std::int16_t *samples, std::size_t count, std::vector<std::int16_t> &kept);

    // The quiet samples at the end of what was taken so far, held back, left out or passed.
    std::int64_t quietRun() const { return m_run; }
    // Samples handed to `kept` so far.
    std::int64_t keptCount() const { return m_kept; }

    // The stream position of a position among the kept samples.
    std::int64_t streamPosition(std::int64_t kept, Edge edge) const;

    // Positions before `kept` will not be asked for again: the stretches left out before it are
    // folded into one count, so that the map stays as small as the stretches after it.
    void forgetBefore(std::int64_t kept);

private:
    struct Stretch
    {
        std::int64_t at; // the kept position it lies at
        std::int64_t length;
    };

    std::vector<std::int16_t> m_held;
    std::int64_t m_run = 0;
    std::int64_t m_kept = 0;
    std::int64_t m_folded = 0; // samples of the stretches forgotten
    std::deque<Stretch> m_stretches;
};

} // namespace tovra
