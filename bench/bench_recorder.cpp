// The cost of recording: encodes ten minutes of 16 kHz mono audio (speech-like noise bursts and
// a tone) in 1600-frame buffers through the recorder, and reports the CPU time it took and the
// file size per minute.
//
//   build/bin/bench_recorder [minutes]

#include "audio/audiorecorder.h"

#include "benchsupport.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>

using namespace tovra;
using tovra::bench::cpuSeconds;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
    const auto buffers = std::size_t(minutes * 60 * 10);

    // Prepared beforehand, so that only the recorder is measured.
    QRandomGenerator random(42);
    std::vector<AudioBuffer> pool(50);
    for (std::size_t b = 0; b < pool.size(); ++b) {
        pool[b].samples.resize(1600);
        for (std::size_t i = 0; i < 1600; ++i) {
            const double t = double(b * 1600 + i) / AudioBuffer::sampleRate;
            const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 3 * t);
            pool[b].samples[i] =
                float(envelope * (0.2 * std::sin(2 * M_PI * 220 * t) + 0.1 * (random.generateDouble() - 0.5)));
        }
    }

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bench.m4a"));
    AudioRecorder recorder;
    const double start = cpuSeconds();
    recorder.begin(path);
    for (std::size_t b = 0; b < buffers; ++b)
        recorder.append(pool[b % pool.size()]);
    recorder.finish();
    const double cpu = cpuSeconds() - start;

    const double audioSeconds = double(recorder.framesWritten()) / AudioBuffer::sampleRate;
    std::printf("recorded: %.0f s of audio in %zu buffers of 1600 frames\n", audioSeconds, buffers);
    std::printf("encoding CPU time: %.3f s (aim: under 1 s for ten minutes), %.3f %% of one core\n", cpu,
                100.0 * cpu / audioSeconds);
    std::printf("file size: %.0f KB per minute\n", double(QFileInfo(path).size()) / 1024.0 / (audioSeconds / 60.0));
    return 0;
}
