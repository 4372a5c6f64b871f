// The cost of the capture's mixing path: the hand-over of the samples to the ring buffers, the
// mix, the limiter and the soft clip, for an hour of audio (36000 ticks of 100 ms) of two
// sources at speech-like levels with occasional overshoots. The streams are a stand-in that
// delivers 10 ms fragments the way the sound server does; time is a manual scheduler, so the hour
// runs as fast as the code allows. Reports the CPU time per hour of audio and the allocations
// each tick makes, counted by the global operator new of this program.
//
//   build/bin/bench_capture [hours]

#include "audio/systemaudiocapture.h"
#include "core/async/scheduler.h"

#include "benchsupport.h"

#include <QCoreApplication>
#include <QRandomGenerator>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

using namespace tovra;

namespace {

std::atomic<long> allocations{0};

// Streams that only hand the bench's samples through.
class BenchStreams final : public CaptureStreams
{
public:
    void setHandlers(Handlers handlers) override { m_handlers = std::move(handlers); }
    Result<void> start() override { return {}; }
    void stop() override {}
    void deliver(CaptureSource source, const float *samples, std::size_t count)
    {
        // The copy the sound server's thread makes of each fragment.
        m_handlers.samples(source, std::vector<float>(samples, samples + count));
    }

private:
    Handlers m_handlers;
};

// A minute of speech-like sound: noise and a voiced tone under a syllable envelope, pauses, and
// now and then a loud burst well over full scale once the gains are applied.
std::vector<float> speechLike(std::uint32_t seed, double pitch)
{
    QRandomGenerator random(seed);
    std::vector<float> samples(std::size_t(60 * AudioBuffer::sampleRate));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = double(i) / AudioBuffer::sampleRate;
        const double syllables = std::max(0.0, std::sin(2 * M_PI * 4 * t));
        const double phrase = std::fmod(t, 6.0) < 4.5 ? 1.0 : 0.05; // pauses between phrases
        double level = 0.25 * syllables * phrase;
        if (std::fmod(t, 7.3) < 0.05)
            level = 1.4; // a cough, a door, a shout
        const double voiced = std::sin(2 * M_PI * pitch * t) + 0.5 * std::sin(2 * M_PI * 2 * pitch * t);
        samples[i] = float(level * (0.6 * voiced + 0.4 * (2 * random.generateDouble() - 1)));
    }
    return samples;
}

} // namespace

void *operator new(std::size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void *p) noexcept
{
    std::free(p);
}

void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const double hours = argc > 1 ? std::atof(argv[1]) : 1.0;
    const auto ticks = long(hours * 36000);
    constexpr std::size_t fragment = 160; // 10 ms, as the server hands them over

    const std::vector<float> mic = speechLike(1, 140);
    const std::vector<float> system = speechLike(2, 210);

    ManualScheduler scheduler;
    auto owned = std::make_unique<BenchStreams>();
    BenchStreams *streams = owned.get();
    SystemAudioCapture capture(scheduler, std::move(owned));
    float peak = 0;
    long buffers = 0;
    capture.setOnBuffer([&](const AudioBuffer &buffer) {
        ++buffers;
        for (const float sample : buffer.samples)
            peak = std::max(peak, std::abs(sample));
    });
    if (!capture.start(1.5f, 1.2f)) {
        std::fprintf(stderr, "the capture did not start\n");
        return 1;
    }

    long tickAllocationsMin = -1;
    long tickAllocationsMax = 0;
    double tickCPU = 0;
    std::size_t at = 0;
    const double start = bench::cpuSeconds();
    for (long t = 0; t < ticks; ++t) {
        for (std::size_t p = 0; p < SystemAudioCapture::chunkFrames / fragment; ++p) {
            streams->deliver(CaptureSource::Microphone, mic.data() + at, fragment);
            streams->deliver(CaptureSource::SystemAudio, system.data() + at, fragment);
            at = at + fragment >= mic.size() ? 0 : at + fragment;
        }
        scheduler.runPending(); // the ring-buffer writes

        const long before = allocations.load(std::memory_order_relaxed);
        const double tickStart = bench::cpuSeconds();
        scheduler.advance(SystemAudioCapture::tickInterval); // the mix
        tickCPU += bench::cpuSeconds() - tickStart;
        const long made = allocations.load(std::memory_order_relaxed) - before;
        tickAllocationsMin = tickAllocationsMin < 0 ? made : std::min(tickAllocationsMin, made);
        tickAllocationsMax = std::max(tickAllocationsMax, made);
    }
    const double cpu = bench::cpuSeconds() - start;
    capture.stop();

    const double audioHours = double(buffers) * 0.1 / 3600;
    std::printf("mixed: %ld buffers of 1600 frames, %.2f h of audio; peak %.4f\n", buffers, audioHours, double(peak));
    std::printf("CPU time per hour of audio: %.3f s in all (aim: under 36 s), %.3f s of it in the mix ticks\n",
                cpu / audioHours, tickCPU / audioHours);
    std::printf("allocations per tick: %ld to %ld (the outgoing buffer only: 1)\n", tickAllocationsMin,
                tickAllocationsMax);
    return tickAllocationsMax == 1 && tickAllocationsMin == 1 ? 0 : 2;
}
