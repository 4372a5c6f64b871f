// The cost of the voice gate: runs an hour of 16 kHz mono audio (speech-like bursts of a few
// seconds between pauses, so the gate keeps closing and opening) in 1600-frame buffers through
// VadGate::process, and reports the CPU time per hour of audio.
//
//   build/bin/bench_gate [hours]

#include "audio/vadgate.h"

#include "benchsupport.h"

#include <QRandomGenerator>

#include <cmath>
#include <cstdio>
#include <cstdlib>

using namespace tovra;

int main(int argc, char **argv)
{
    const double hours = argc > 1 ? std::atof(argv[1]) : 1.0;
    const auto buffers = std::size_t(hours * 3600 * 10);

    // Prepared beforehand, so that only the gate is measured: 6 s of voice, then 4 s of room
    // noise, over and over (the gate closes after 2 s of silence).
    QRandomGenerator random(7);
    std::vector<AudioBuffer> pool(100);
    for (std::size_t b = 0; b < pool.size(); ++b) {
        const bool voice = b < 60;
        pool[b].samples.resize(1600);
        for (std::size_t i = 0; i < 1600; ++i) {
            const double t = double(b * 1600 + i) / AudioBuffer::sampleRate;
            const double noise = 0.002 * (random.generateDouble() - 0.5);
            pool[b].samples[i] = float(noise + (voice ? 0.2 * std::sin(2 * M_PI * 180 * t) : 0.0));
        }
    }

    QDateTime now = QDateTime(QDate(2024, 5, 1), QTime(9, 0), Qt::UTC);
    VadGate gate({.threshold = 0.02f, .silenceLimit = 2.0, .onsetSeconds = 0.35}, now);
    std::size_t fed = 0;
    std::size_t pauses = 0;
    const VadGate::Feed feed = [&fed](const AudioBuffer &) { ++fed; };

    const double start = bench::cpuSeconds();
    for (std::size_t b = 0; b < buffers; ++b) {
        now = now.addMSecs(100);
        if (gate.process(pool[b % pool.size()], now, feed) == VadGate::Action::Pause)
            ++pauses;
    }
    const double cpu = bench::cpuSeconds() - start;

    const double audioHours = double(buffers) / 36000.0;
    std::printf("gated: %.2f h of audio in %zu buffers of 1600 frames; %zu fed, %zu pauses\n", audioHours, buffers, fed,
                pauses);
    std::printf("gate CPU time: %.3f s per hour of audio (aim: far under 36 s), %.1f us per buffer\n", cpu / audioHours,
                1e6 * cpu / double(buffers));
    return 0;
}
