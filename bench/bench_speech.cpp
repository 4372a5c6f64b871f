// The system speech engine against PocketSphinx alone: feeds a recording of speech (Debian's
// pocketsphinx-testdata, repeated with pauses) in 100 ms buffers to both, in pairs of runs on the
// same audio that alternate which side goes first, and reports the CPU time and real-time factor
// of each side and the engine's overhead over PocketSphinx alone as the median of the pairs'
// ratios with their range and interquartile range. One run of each side swings by tens of
// percent with the machine's load, so the runs are short and many. Also the delay from the end
// of an utterance in the audio to its finalized update (measured with the audio fed at its own
// pace).
//
//   build/bin/bench_speech [repetitions] [pairs]

#include "audio/systemspeechengine.h"
#include "platform/speechrecognizer.h"

#include "benchsupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <cstdio>
#include <thread>

using namespace tovra;
using tovra::bench::cpuSeconds;
using tovra::bench::quantile;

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

struct Run
{
    double cpu = 0;
    double wall = 0;
};

// PocketSphinx alone; opening the model is not counted.
Run runRecognizer(const std::vector<float> &audio)
{
    SpeechRecognizer recognizer;
    if (!recognizer.open(QStringLiteral("en-US"))) {
        std::fprintf(stderr, "%s\n", qPrintable(recognizer.errorString()));
        std::exit(1);
    }
    const double cpu0 = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    for (std::size_t at = 0; at < audio.size(); at += 1600) {
        const AudioBuffer b = slice(audio, at);
        recognizer.process(b.samples.data(), b.samples.size());
    }
    recognizer.finishUtterance();
    return {cpuSeconds() - cpu0, wall.nsecsElapsed() / 1e9};
}

// The engine, fed as fast as it takes buffers, until its last update; starting it is not
// counted.
Run runEngine(const std::vector<float> &audio, int *finals)
{
    SystemSpeechEngine engine(QStringLiteral("en-US"), true);
    runTask(engine.start());
    const double cpu0 = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    for (std::size_t at = 0; at < audio.size(); at += 1600)
        engine.append(slice(audio, at));
    *finals = 0;
    auto finishAndCount = [](SystemSpeechEngine *e, int *count) -> Task<void> {
        co_await e->finish();
        while (auto update = co_await e->updates().receive())
            *count += std::holds_alternative<TranscriptUpdate::Finalized>(update->value) ? 1 : 0;
    };
    runTask(finishAndCount(&engine, finals));
    return {cpuSeconds() - cpu0, wall.nsecsElapsed() / 1e9};
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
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

    // Pairs on the same audio; which side goes first alternates, so that a drift of the machine's
    // speed over the pairs falls on both sides alike.
    std::vector<double> rawCPU, rawFactor, engineCPU, engineFactor, ratios;
    int finals = 0;
    for (int pair = 0; pair < pairs; ++pair) {
        Run raw;
        Run eng;
        if (pair % 2 == 0) {
            raw = runRecognizer(audio);
            eng = runEngine(audio, &finals);
        } else {
            eng = runEngine(audio, &finals);
            raw = runRecognizer(audio);
        }
        rawCPU.push_back(raw.cpu);
        rawFactor.push_back(raw.wall / audioSeconds);
        engineCPU.push_back(eng.cpu);
        engineFactor.push_back(eng.wall / audioSeconds);
        ratios.push_back(eng.cpu / raw.cpu);
    }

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

    const auto overhead = [&](double q) { return 100.0 * (quantile(ratios, q) - 1.0); };
    std::printf("audio: %.1f s (%d utterances), %d pairs of runs\n", audioSeconds, repetitions, pairs);
    std::printf("PocketSphinx alone: CPU %.2f s, real-time factor %.3f (medians)\n", quantile(rawCPU, 0.5),
                quantile(rawFactor, 0.5));
    std::printf("engine:             CPU %.2f s, real-time factor %.3f (medians), %d finalized lines\n",
                quantile(engineCPU, 0.5), quantile(engineFactor, 0.5), finals);
    std::printf("engine overhead: %+.1f %% CPU, median of the pairs (range %+.1f to %+.1f %%, interquartile "
                "%+.1f to %+.1f %%; aim: within 5 %%)\n",
                overhead(0.5), overhead(0), overhead(1), overhead(0.25), overhead(0.75));
    std::printf("end of speech to finalized line: %.0f ms (aim: under 1000 ms)\n", delayMs);
    return 0;
}
