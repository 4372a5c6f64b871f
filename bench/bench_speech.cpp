// The system speech engine against PocketSphinx alone: feeds a recording of speech (Debian's
// pocketsphinx-testdata, repeated with pauses) in 100 ms buffers and reports the real-time factor
// and CPU time of both, and the delay from the end of an utterance in the audio to its finalized
// update (measured with the audio fed at its own pace).
//
//   build/bin/bench_speech [repetitions]

#include "audio/systemspeechengine.h"
#include "platform/speechrecognizer.h"

#include "benchsupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>
#include <thread>

using namespace tovra;
using tovra::bench::cpuSeconds;

namespace {

std::vector<float> recording()
{
    QFile file(QStringLiteral("/usr/share/pocketsphinx/test/data/goforward.raw"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return samplesFromPCM16(file.readAll());
}

AudioBuffer slice(const std::vector<float> &samples, std::size_t at)
{
    AudioBuffer buffer;
    buffer.samples.assign(samples.begin() + std::ptrdiff_t(at),
                          samples.begin() + std::ptrdiff_t(std::min(samples.size(), at + 1600)));
    return buffer;
}

void runUntil(const std::function<bool()> &done)
{
    while (!done()) {
        // Blocks until something arrives, so that waiting costs no CPU of its own.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        mainthread::drain();
    }
}

// Runs a task to its end on the event loop.
void runTask(Task<void> task)
{
    bool done = false;
    auto body = [](Task<void> t, bool *flag) -> Task<void> {
        co_await std::move(t);
        *flag = true;
    };
    spawn(body(std::move(task), &done));
    runUntil([&] { return done; });
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int repetitions = argc > 1 ? std::atoi(argv[1]) : 10;
    const std::vector<float> speech = recording();
    if (speech.empty()) {
        std::fprintf(stderr, "pocketsphinx-testdata is not installed\n");
        return 1;
    }
    std::vector<float> audio;
    for (int r = 0; r < repetitions; ++r) {
        audio.insert(audio.end(), speech.begin(), speech.end());
        audio.insert(audio.end(), 16000, 0.0f);
    }
    const double audioSeconds = double(audio.size()) / 16000;

    // PocketSphinx alone.
    SpeechRecognizer recognizer;
    if (!recognizer.open(QStringLiteral("en-US")))
        return 1;
    double cpu0 = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    for (std::size_t at = 0; at < audio.size(); at += 1600) {
        const AudioBuffer b = slice(audio, at);
        recognizer.process(b.samples.data(), b.samples.size());
    }
    recognizer.finishUtterance();
    const double rawCPU = cpuSeconds() - cpu0;
    const double rawWall = wall.nsecsElapsed() / 1e9;

    // The engine, fed as fast as it takes buffers.
    int finals = 0;
    {
        SystemSpeechEngine engine(QStringLiteral("en-US"), true);
        runTask(engine.start());
        cpu0 = cpuSeconds();
        wall.restart();
        for (std::size_t at = 0; at < audio.size(); at += 1600)
            engine.append(slice(audio, at));
        auto finishAndCount = [](SystemSpeechEngine *e, int *count) -> Task<void> {
            co_await e->finish();
            while (auto update = co_await e->updates().receive())
                *count += std::holds_alternative<TranscriptUpdate::Finalized>(update->value) ? 1 : 0;
        };
        runTask(finishAndCount(&engine, &finals));
    }
    const double engineCPU = cpuSeconds() - cpu0;
    const double engineWall = wall.nsecsElapsed() / 1e9;

    // Delay to the finalized line, with the audio fed at its own pace: one utterance, then silence.
    double delayMs = -1;
    {
        SystemSpeechEngine engine(QStringLiteral("en-US"), true);
        runTask(engine.start());
        std::vector<float> once(speech);
        once.insert(once.end(), 3 * 16000, 0.0f);
        QElapsedTimer clock;
        clock.start();
        bool gotFinal = false;
        auto listen = [&]() -> Task<void> {
            while (auto update = co_await engine.updates().receive()) {
                const auto *line = std::get_if<TranscriptUpdate::Finalized>(&update->value);
                if (!gotFinal && line && line->end) {
                    // The audio is fed at its own pace, so its second t was fed at t on the clock.
                    gotFinal = true;
                    delayMs = clock.nsecsElapsed() / 1e6 - *line->end * 1000;
                }
            }
        };
        spawn(listen());
        for (std::size_t at = 0; at < once.size(); at += 1600) {
            engine.append(slice(once, at));
            const qint64 due = qint64(double(at + 1600) / 16.0); // ms of audio fed so far
            while (clock.elapsed() < due) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
                mainthread::drain();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        runTask(engine.finish());
    }

    std::printf("audio: %.1f s (%d utterances)\n", audioSeconds, repetitions);
    std::printf("PocketSphinx alone: CPU %.2f s, real-time factor %.3f\n", rawCPU, rawWall / audioSeconds);
    std::printf("engine:             CPU %.2f s, real-time factor %.3f, %d finalized lines\n", engineCPU,
                engineWall / audioSeconds, finals);
    std::printf("engine overhead: %+.1f %% CPU (aim: within 5 %%)\n", 100.0 * (engineCPU - rawCPU) / rawCPU);
    std::printf("end of speech to finalized line: %.0f ms (aim: under 1000 ms)\n", delayMs);
    return 0;
}
