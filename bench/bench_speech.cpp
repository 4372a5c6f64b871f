// The system speech engine against PocketSphinx alone: feeds a recording of speech (Debian's
// pocketsphinx-testdata, repeated with pauses) in 100 ms buffers to both, in pairs of runs on the
// same audio that alternate which side goes first, and reports the CPU time and real-time factor
// of each side and the engine's overhead over PocketSphinx alone as the median of the pairs'
// ratios with their range and interquartile range. One run of each side swings by tens of
// percent with the machine's load, so the runs are short and many. Also the delay from the end
// of an utterance in the audio to its finalized update (measured with the audio fed at its own
// pace). Last, the word error rate on real read speech (the LibriVox reader of
// pocketsphinx-testdata, five sentences with pauses, against the package's transcription) as it
// is and with 1.5 s of digital silence in front (exact zeros, and the ±1 step noise of rounding
// or dither), side by side, for the engine and for PocketSphinx alone.
//
//   build/bin/bench_speech [repetitions] [pairs]

#include "audio/systemspeechengine.h"
#include "platform/speechrecognizer.h"

#include "benchsupport.h"
#include "spokendialogue.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <QRegularExpression>

#include <algorithm>
#include <cstdio>
#include <random>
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

// The words of the LibriVox reader's five sentences, from the transcription shipped with them.
QStringList librivoxWords()
{
    QFile file(QStringLiteral("/usr/share/pocketsphinx/test/data/librivox/transcription"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QString text = QString::fromUtf8(file.readAll());
    text.remove(QRegularExpression(QStringLiteral("\\([^)]*\\)|</?s>")));
    return text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
}

QStringList wordsOf(const QStringList &lines)
{
    QString text = lines.join(u' ').toLower();
    text.remove(QRegularExpression(QStringLiteral("[^\\w\\s']")));
    return text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
}

// Word error rate in percent: substitutions, insertions and deletions over the reference's words.
double wordErrorRate(const QStringList &reference, const QStringList &heard)
{
    std::vector<qsizetype> previous(std::size_t(heard.size() + 1));
    std::vector<qsizetype> current(previous.size());
    for (qsizetype j = 0; j <= heard.size(); ++j)
        previous[std::size_t(j)] = j;
    for (qsizetype i = 1; i <= reference.size(); ++i) {
        current[0] = i;
        for (qsizetype j = 1; j <= heard.size(); ++j) {
            const qsizetype swap = previous[std::size_t(j - 1)] + (reference[i - 1] == heard[j - 1] ? 0 : 1);
            current[std::size_t(j)] = std::min({previous[std::size_t(j)] + 1, current[std::size_t(j - 1)] + 1, swap});
        }
        std::swap(previous, current);
    }
    return reference.isEmpty() ? 0 : 100.0 * double(previous.back()) / double(reference.size());
}

// The finalized lines of PocketSphinx alone.
QStringList recognizerLines(const std::vector<float> &audio)
{
    SpeechRecognizer recognizer;
    if (!recognizer.open(QStringLiteral("en-US")))
        return {};
    QStringList lines;
    const auto take = [&lines](const std::vector<SpeechRecognizer::Result> &results) {
        for (const auto &result : results) {
            if (result.isFinal)
                lines << result.text;
        }
    };
    for (std::size_t at = 0; at < audio.size(); at += 1600) {
        const AudioBuffer b = slice(audio, at);
        take(recognizer.process(b.samples.data(), b.samples.size()));
    }
    take(recognizer.finishUtterance());
    return lines;
}

// The engine's finalized lines.
QStringList engineLines(const std::vector<float> &audio)
{
    SystemSpeechEngine engine(QStringLiteral("en-US"), true);
    runTask(engine.start());
    for (std::size_t at = 0; at < audio.size(); at += 1600)
        engine.append(slice(audio, at));
    QStringList lines;
    auto finishAndTake = [](SystemSpeechEngine *e, QStringList *out) -> Task<void> {
        co_await e->finish();
        while (auto update = co_await e->updates().receive()) {
            if (const auto *line = std::get_if<TranscriptUpdate::Finalized>(&update->value))
                *out << line->text;
        }
    };
    runTask(finishAndTake(&engine, &lines));
    return lines;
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

    // Word error rates on the read sentences, with and without a silent lead-in.
    QString error;
    const auto read = test::SpokenDialogue::join({test::SpokenDialogue::librivoxReader()}, 1.0, &error);
    const QStringList reference = librivoxWords();
    if (!read || reference.isEmpty()) {
        std::fprintf(stderr, "pocketsphinx-testdata is not installed: %s\n", qPrintable(error));
        return 1;
    }
    const auto withLeadIn = [&read](int steps) {
        std::vector<float> audio(std::size_t(1.5 * 16000));
        std::mt19937 random(7);
        std::uniform_int_distribution<int> step(-steps, steps);
        for (float &x : audio)
            x = float(step(random)) / 32768.0f;
        audio.insert(audio.end(), read->samples.begin(), read->samples.end());
        return audio;
    };
    const std::vector<float> zeros = withLeadIn(0);
    const std::vector<float> dithered = withLeadIn(1);
    std::printf("word error rate, %lld words read (%.1f s): without lead-in | 1.5 s of zeros in front | 1.5 s "
                "of ±1 step noise in front\n",
                static_cast<long long>(reference.size()), read->seconds());
    const auto rates = [&reference](const char *name, QStringList (*lines)(const std::vector<float> &),
                                    const std::vector<float> &a, const std::vector<float> &b,
                                    const std::vector<float> &c) {
        std::printf("  %-19s %5.1f %% | %5.1f %% | %5.1f %%\n", name, wordErrorRate(reference, wordsOf(lines(a))),
                    wordErrorRate(reference, wordsOf(lines(b))), wordErrorRate(reference, wordsOf(lines(c))));
    };
    rates("engine:", engineLines, read->samples, zeros, dithered);
    rates("PocketSphinx alone:", recognizerLines, read->samples, zeros, dithered);
    return 0;
}
