// The Whisper server runtime's own cost per second of audio: making the WAV and the form, the
// request through the shared HTTP client to a local server that answers after a fixed time, and
// reading the verbose_json answer (segments with words). Each pair runs one transcription and
// one plain wait of the server's fixed time (the anchor), alternating which goes first; the cost
// is the transcription's time less the anchor's, as a share of the audio's length.
//
//   taskset -c 2,3 build/bin/bench_whisperserver [audio seconds=12] [pairs=15] [fixed ms=200]

#include "benchsupport.h"
#include "core/async/task.h"
#include "fakewhisperserver.h"
#include "platform/whisperserverruntime.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <memory>

using namespace tovra;
using namespace tovra::test;

namespace {

Task<WhisperServerRuntime::Server> serverAt(WhisperServerRuntime::Server server)
{
    co_return server;
}

template<class T>
Task<void> keep(Task<T> inner, std::shared_ptr<std::optional<T>> out, std::shared_ptr<std::exception_ptr> failed)
{
    try {
        out->emplace(co_await std::move(inner));
    } catch (...) {
        *failed = std::current_exception();
    }
}

// Runs a task to its end on the event loop.
template<class T>
T finish(Task<T> task)
{
    auto value = std::make_shared<std::optional<T>>();
    auto error = std::make_shared<std::exception_ptr>();
    spawn(keep(std::move(task), value, error));
    while (!*value && !*error)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    if (*error)
        std::rethrow_exception(*error);
    return std::move(**value);
}

// A clip's words repeated over the audio: about 2.5 words a second, one segment each 5 s.
QByteArray answerFor(double seconds)
{
    QList<ClipWord> words;
    for (double at = 0; at + 0.4 <= seconds; at += 0.4)
        words.append({QStringLiteral("word"), at, at + 0.3});
    return FakeWhisperServer::verboseJSON(words, true, FakeWhisperServer::Shape::SegmentWords);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 12;
    const int pairs = argc > 2 ? std::atoi(argv[2]) : 15;
    const int fixedMs = argc > 3 ? std::atoi(argv[3]) : 200;

    std::vector<float> samples(std::size_t(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * float(std::sin(double(i) * 0.03));
    const QByteArray answer = answerFor(seconds);
    WhisperDecodingOptions options;
    options.language = QStringLiteral("en");
    options.wordTimestamps = true;

    // The pieces alone, on this thread.
    const bench::Figures encode = bench::timed(20, [&] {
        const QByteArray form =
            WhisperServerRuntime::form("boundary", WhisperServerRuntime::wav(samples), QStringLiteral("m"), options);
        Q_UNUSED(form);
    });
    const bench::Figures parse = bench::timed(20, [&] {
        const auto results = WhisperServerRuntime::results(answer, QUrl(), QString());
        Q_UNUSED(results);
    });

    // The whole exchange against a server that answers after a fixed time.
    FakeWhisperServer server;
    if (!server.listen())
        return 1;
    server.setAnswer([](const TranscriptionRequest &) {
        LocalHTTPServer::Response held;
        held.hold = true;
        return held;
    });
    QObject::connect(&server.http(), &LocalHTTPServer::requestReceived, &app,
                     [&] { QTimer::singleShot(fixedMs, &app, [&] { server.http().releaseHeld(json(answer)); }); });
    QNetworkAccessManager network;
    WhisperServerRuntime::Server address{server.address(), QString()};
    auto source = [address] { return serverAt(address); };
    WhisperServerRuntime runtime(network, source);
    WhisperConfig config;
    config.model = QStringLiteral("whisper-1");
    const std::shared_ptr<WhisperTranscriber> transcriber = finish(runtime.createTranscriber(config));

    std::vector<double> shares;
    std::printf("pair  transcribe_ms  anchor_ms  cost_ms  cost_%%_of_audio\n");
    for (int pair = 0; pair < pairs; ++pair) {
        double transcribeMs = 0;
        double anchorMs = 0;
        for (int step = 0; step < 2; ++step) {
            const bool transcribeNow = (step == 0) == (pair % 2 == 0);
            QElapsedTimer timer;
            timer.start();
            if (transcribeNow) {
                const auto results = finish(transcriber->transcribe(samples, options));
                if (results.empty() || results.front().segments.empty())
                    return 2;
                transcribeMs = double(timer.nsecsElapsed()) / 1e6;
            } else {
                bool done = false;
                QTimer::singleShot(fixedMs, &app, [&done] { done = true; });
                while (!done)
                    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
                anchorMs = double(timer.nsecsElapsed()) / 1e6;
            }
        }
        const double cost = transcribeMs - anchorMs;
        const double share = 100.0 * cost / (seconds * 1000.0);
        shares.push_back(share);
        std::printf("%4d  %13.2f  %9.2f  %7.2f  %6.3f\n", pair, transcribeMs, anchorMs, cost, share);
    }
    const bench::Spread spread = bench::spread(shares);
    std::printf("audio %.1f s, server's fixed time %d ms\n", seconds, fixedMs);
    std::printf("pieces on one thread: WAV and form %.2f ms (%.3f ms per audio second), answer read %.2f ms\n",
                encode.median, encode.median / seconds, parse.median);
    std::printf("runtime's own cost: median %.3f %% of the audio's length (low %.3f, high %.3f); aim <= 2 %%\n",
                spread.median, spread.low, spread.high);
    return 0;
}
