// How soon live text follows speech, on the live path: real speech is played into the null sink
// of a private PulseAudio server started here; the recording pipeline records the sink's monitor
// (the sound server's streams, the mix, the voice gate, the system speech engine) as the program
// does, with the program's default settings. Beside it, PocketSphinx alone, with the program's
// model and settings, reads the same monitor through a stream of its own and is fed in 100 ms
// pieces as they fill, ending utterances by its own voice detection.
//
// The utterances are pocketsphinx-testdata's recordings (a man's commands and numbers, a LibriVox
// reader's sentences), played at full volume and, on the second round, 10 dB softer (a quieter
// speaker: the gate's threshold is reached later), each followed by a pause long enough to close
// the gate (as between a meeting's turns). Each recording is played twice in a row, once
// for each side, which side first turning from pair to pair; the bare decoder is fed on its own
// turns only, the pipeline runs throughout. Speech starts and ends where the recording's level
// (10 ms frames) first and last reaches 0.01, timed by when those samples reach the bench's own
// monitor stream. Prints, per utterance and as medians of the pairs:
//
//   finished line: P ms (program) / E ms (engine) = R   (speech end → the last final line)
//   first partial: P ms / E ms = R                       (speech start → the first provisional text)
//
// the words each side heard, and when the program's gate opened again after the speech began.
//
//   build/bin/bench_livelatency [utterances per side, default 8]

#include "audio/recordingpipeline.h"
#include "benchsupport.h"
#include "core/async/serialqueue.h"
#include "core/settings/appsettings.h"
#include "core/settings/options.h"
#include "core/settings/settingsstore.h"
#include "platform/m4afile.h"
#include "platform/pulsecapturestreams.h"
#include "platform/pulsepermissions.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

using namespace tovra;

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int rate = AudioBuffer::sampleRate;
constexpr double pauseSeconds = 4.0; // longer than the gate's 3 s of silence
constexpr int softVolume = 44651; // of paplay's 65536, a cubic scale: 10 dB down

double msBetween(SteadyClock::time_point from, SteadyClock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

void pump(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Clip
{
    QString path;
    bool raw = false; // 16-bit PCM at 16 kHz, mono; else a WAV file of the same
    std::int64_t speechBegin = 0; // samples into the clip
    std::int64_t speechEnd = 0;
};

std::optional<Clip> clipOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const bool raw = path.endsWith(u".raw");
    const std::vector<float> samples =
        raw ? samplesFromPCM16(file.readAll()) : AudioFileReader::readAll(path).value_or(std::vector<float>{});
    constexpr std::size_t frame = rate / 100;
    Clip clip{path, raw, -1, -1};
    for (std::size_t at = 0; at + frame <= samples.size(); at += frame) {
        float sum = 0.0f;
        for (std::size_t i = at; i < at + frame; ++i)
            sum += samples[i] * samples[i];
        if (std::sqrt(sum / float(frame)) < 0.01f)
            continue;
        if (clip.speechBegin < 0)
            clip.speechBegin = std::int64_t(at);
        clip.speechEnd = std::int64_t(at + frame);
    }
    if (clip.speechBegin < 0)
        return std::nullopt;
    return clip;
}

// A sound server of the bench's own: a null sink (its monitor is the system audio) and a null
// source (a silent microphone), on a socket in a private folder.
class PrivatePulse
{
public:
    bool start()
    {
        const QString socket = m_folder.filePath(QStringLiteral("native"));
        QFile config(m_folder.filePath(QStringLiteral("default.pa")));
        if (!config.open(QIODevice::WriteOnly))
            return false;
        config.write(QStringLiteral("load-module module-native-protocol-unix auth-anonymous=1 socket=%1\n"
                                    "load-module module-null-sink sink_name=bench_output\n"
                                    "load-module module-null-source source_name=bench_input\n"
                                    "set-default-sink bench_output\n"
                                    "set-default-source bench_input\n")
                         .arg(socket)
                         .toUtf8());
        config.close();
        qputenv("PULSE_SERVER", "unix:" + QFile::encodeName(socket));
        m_daemon.setProcessChannelMode(QProcess::MergedChannels);
        m_daemon.setStandardOutputFile(m_folder.filePath(QStringLiteral("pulse.log")));
        m_daemon.start(QStringLiteral("pulseaudio"),
                       {QStringLiteral("-n"), QStringLiteral("-F"), config.fileName(), QStringLiteral("--daemonize=no"),
                        QStringLiteral("--system=false"), QStringLiteral("--exit-idle-time=-1"),
                        QStringLiteral("--disallow-exit"), QStringLiteral("--use-pid-file=no"),
                        QStringLiteral("--disable-shm=yes"), QStringLiteral("--log-target=stderr")});
        if (!m_daemon.waitForStarted(5000))
            return false;
        for (int attempt = 0; attempt < 100; ++attempt) {
            QProcess info;
            info.start(QStringLiteral("pactl"), {QStringLiteral("info")});
            if (info.waitForFinished(5000) && info.exitCode() == 0)
                return true;
            pump(100);
        }
        return false;
    }
    ~PrivatePulse()
    {
        if (m_daemon.state() != QProcess::NotRunning) {
            m_daemon.terminate();
            m_daemon.waitForFinished(5000);
        }
    }

private:
    QTemporaryDir m_folder;
    QProcess m_daemon;
};

// PocketSphinx alone, as the program loads it, on a thread of its own; fed only while on.
class BareDecoder
{
public:
    bool open()
    {
        err_set_logfp(nullptr);
        const char *base = "/usr/share/pocketsphinx/model/en-us";
        const QByteArray hmm = QByteArray(base) + "/en-us";
        const QByteArray lm = QByteArray(base) + "/en-us.lm.bin";
        const QByteArray dict = QByteArray(base) + "/cmudict-en-us.dict";
        m_config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.constData(), "-lm", lm.constData(), "-dict",
                               dict.constData(), "-samprate", "16000", "-logfn", "/dev/null", nullptr);
        m_decoder = m_config ? ps_init(m_config) : nullptr;
        if (m_decoder)
            ps_start_utt(m_decoder);
        return m_decoder != nullptr;
    }
    ~BareDecoder()
    {
        m_queue.reset();
        if (m_decoder)
            ps_free(m_decoder);
        if (m_config)
            cmd_ln_free_r(m_config);
    }

    struct Heard
    {
        std::optional<SteadyClock::time_point> firstPartial;
        std::optional<SteadyClock::time_point> lastFinal;
        QStringList finals;
    };

    void setOn(bool on) { m_on.store(on); }
    // Monitor samples, on the sound server's thread: 100 ms pieces go to the decoder.
    void take(const std::vector<float> &samples)
    {
        for (const float x : samples) {
            m_piece.push_back(int16(std::lround(std::clamp(x, -1.0f, 1.0f) * 32767.0f)));
            if (m_piece.size() < 1600)
                continue;
            if (m_on.load())
                m_queue->post([this, piece = std::move(m_piece)] { decode(piece); });
            m_piece.clear();
        }
    }
    // Ends what is left of an utterance and hands over what was heard since the last call.
    Heard collect()
    {
        m_queue->postAndWait([this] {
            ps_end_utt(m_decoder);
            ps_start_utt(m_decoder);
            m_inSpeech = false;
        });
        std::lock_guard lock(m_lock);
        return std::exchange(m_heard, {});
    }

private:
    void decode(const std::vector<int16> &piece)
    {
        ps_process_raw(m_decoder, piece.data(), piece.size(), FALSE, FALSE);
        const bool speech = ps_get_in_speech(m_decoder) != 0;
        const auto now = SteadyClock::now();
        if (speech) {
            m_inSpeech = true;
            int32 score = 0;
            const char *hyp = ps_get_hyp(m_decoder, &score);
            std::lock_guard lock(m_lock);
            if (hyp && *hyp && !m_heard.firstPartial)
                m_heard.firstPartial = now;
            return;
        }
        if (!m_inSpeech)
            return;
        m_inSpeech = false;
        ps_end_utt(m_decoder);
        int32 score = 0;
        const char *hyp = ps_get_hyp(m_decoder, &score);
        const QString text = hyp ? QString::fromUtf8(hyp).trimmed() : QString();
        ps_start_utt(m_decoder);
        std::lock_guard lock(m_lock);
        if (!text.isEmpty()) {
            m_heard.finals << text;
            m_heard.lastFinal = SteadyClock::now();
        }
    }

    cmd_ln_t *m_config = nullptr;
    ps_decoder_t *m_decoder = nullptr;
    std::unique_ptr<SerialQueue> m_queue = std::make_unique<SerialQueue>(QStringLiteral("bench.decoder"));
    std::vector<int16> m_piece; // the server's thread only
    std::atomic<bool> m_on{false};
    bool m_inSpeech = false; // the decoder's thread only
    std::mutex m_lock;
    Heard m_heard;
};

// When the samples of the speech of a clip now being played reach the bench's monitor stream.
class SpeechTimes
{
public:
    void arm(const Clip &clip)
    {
        std::lock_guard lock(m_lock);
        m_clip = clip;
        m_armed = true;
        m_clipStart.reset();
        m_begin.reset();
        m_end.reset();
    }
    // The sound server's thread: a fragment of the monitor.
    void take(const std::vector<float> &samples)
    {
        const auto now = SteadyClock::now();
        std::lock_guard lock(m_lock);
        const std::int64_t first = m_count;
        m_count += std::int64_t(samples.size());
        if (!m_armed)
            return;
        if (!m_clipStart) {
            const auto sound =
                std::find_if(samples.begin(), samples.end(), [](float x) { return std::fabs(x) > 1e-4f; });
            if (sound == samples.end())
                return;
            m_clipStart = first + std::int64_t(sound - samples.begin());
        }
        if (!m_begin && m_count > *m_clipStart + m_clip.speechBegin)
            m_begin = now;
        if (!m_end && m_count >= *m_clipStart + m_clip.speechEnd)
            m_end = now;
    }
    std::pair<std::optional<SteadyClock::time_point>, std::optional<SteadyClock::time_point>> speech()
    {
        std::lock_guard lock(m_lock);
        m_armed = false;
        return {m_begin, m_end};
    }

private:
    std::mutex m_lock;
    Clip m_clip;
    bool m_armed = false;
    std::int64_t m_count = 0;
    std::optional<std::int64_t> m_clipStart;
    std::optional<SteadyClock::time_point> m_begin;
    std::optional<SteadyClock::time_point> m_end;
};

struct Turn
{
    std::optional<double> finishedMs; // speech end → the last final line
    std::optional<double> partialMs; // speech start → the first provisional text
    QString words;
};

QString shown(std::optional<double> ms)
{
    return ms ? QString::number(*ms, 'f', 0) : QStringLiteral("—");
}

void printFigure(const char *what, const std::vector<double> &program, const std::vector<double> &engine,
                 const std::vector<double> &ratios, bool named)
{
    if (ratios.empty()) {
        std::printf("%s: no pair with both figures\n", what);
        return;
    }
    const bench::Spread p = bench::spread(program);
    const bench::Spread e = bench::spread(engine);
    const bench::Spread r = bench::spread(ratios);
    std::printf("%s: %.0f ms%s / %.0f ms%s = %.2f (per utterance %.2f–%.2f; %zu pairs)\n", what, p.median,
                named ? " (program)" : "", e.median, named ? " (engine)" : "", r.median, r.low, r.high, ratios.size());
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int utterances = std::max(1, argc > 1 ? std::atoi(argv[1]) : 8);

    QList<Clip> clips;
    for (const char *name : {"goforward.raw", "librivox/sense_and_sensibility_01_austen_64kb-0880.wav", "something.raw",
                             "librivox/sense_and_sensibility_01_austen_64kb-0930.wav", "numbers.raw"}) {
        const QString path = QStringLiteral("/usr/share/pocketsphinx/test/data/") + QLatin1String(name);
        if (const std::optional<Clip> clip = clipOf(path))
            clips << *clip;
    }
    if (clips.isEmpty()) {
        std::fprintf(stderr, "pocketsphinx-testdata is missing (scripts/install-deps.sh installs it)\n");
        return 1;
    }
    PrivatePulse pulse;
    if (!pulse.start()) {
        std::fprintf(stderr, "the private PulseAudio server did not start\n");
        return 1;
    }

    BareDecoder decoder;
    if (!decoder.open()) {
        std::fprintf(stderr, "PocketSphinx did not open the en-US model\n");
        return 1;
    }
    SpeechTimes times;
    PulseCaptureStreams monitor;
    CaptureStreams::Handlers handlers;
    handlers.samples = [&](CaptureSource source, std::vector<float> samples) {
        if (source != CaptureSource::SystemAudio)
            return;
        times.take(samples);
        decoder.take(samples);
    };
    handlers.stopped = [](const QString &reason) {
        std::fprintf(stderr, "the bench's monitor stream stopped: %s\n", qPrintable(reason));
    };
    monitor.setHandlers(std::move(handlers));
    if (!monitor.start()) {
        std::fprintf(stderr, "the bench's monitor stream did not start\n");
        return 1;
    }

    // The program's pipeline, with its default settings and the system speech engine.
    QTemporaryDir data;
    QDir(data.path()).mkpath(QStringLiteral("audio"));
    std::unique_ptr<SettingsStore> store = SettingsStore::inMemory();
    AppSettings settings(*store);
    settings.setEngine(STTEngineKind::System);
    settings.setLocaleID(QStringLiteral("en-US"));
    PulsePermissions permissions;
    RecordingPipeline::Services services;
    services.settings = &settings;
    services.clock = &Clock::system();
    services.permissions = &permissions;
    services.testAudioPath = [] { return QString(); };
    RecordingPipeline pipeline(services);
    std::optional<SteadyClock::time_point> programPartial;
    std::optional<SteadyClock::time_point> programFinal;
    std::optional<SteadyClock::time_point> programOpened;
    QStringList programFinals;
    QObject::connect(&pipeline, &RecordingPipeline::volatileText, &pipeline, [&](const QString &text) {
        if (!programPartial && !text.trimmed().isEmpty())
            programPartial = SteadyClock::now();
    });
    QObject::connect(&pipeline, &RecordingPipeline::lineFinalized, &pipeline,
                     [&](const RecordingPipeline::FinalizedLine &line) {
                         programFinals << line.text;
                         programFinal = SteadyClock::now();
                     });
    QObject::connect(&pipeline, &RecordingPipeline::voiceActivity, &pipeline, [&](bool recording) {
        if (recording && !programOpened)
            programOpened = SteadyClock::now();
    });
    pipeline.prepare();
    auto started = test::startTask(pipeline.start(false, data.filePath(QStringLiteral("audio/live.m4a"))));
    if (!test::spinUntil([&] { return started->done; }, 30000) || !pipeline.isRecording()) {
        std::fprintf(stderr, "the recording pipeline did not start\n");
        return 1;
    }
    pump(int(pauseSeconds * 1000)); // the gate closes before the first utterance

    std::vector<double> finishedProgram, finishedEngine, finishedRatio;
    std::vector<double> partialProgram, partialEngine, partialRatio;
    std::vector<double> opened;
    std::printf("%d utterances per side, %.0f s of silence after each\n", utterances, pauseSeconds);
    for (int pair = 0; pair < utterances; ++pair) {
        const Clip &clip = clips.at(pair % clips.size());
        const bool soft = pair / clips.size() % 2 == 1;
        Turn turns[2]; // [0] the program, [1] the engine
        for (int half = 0; half < 2; ++half) {
            const bool engineTurn = (half == 0) == (pair % 2 == 1);
            programPartial.reset();
            programFinal.reset();
            programFinals.clear();
            programOpened.reset();
            decoder.collect();
            decoder.setOn(engineTurn);
            times.arm(clip);
            QProcess paplay;
            paplay.setProcessChannelMode(QProcess::ForwardedChannels);
            QStringList arguments{QStringLiteral("--volume=%1").arg(soft ? softVolume : 65536)};
            if (clip.raw)
                arguments << QStringLiteral("--raw") << QStringLiteral("--format=s16le")
                          << QStringLiteral("--rate=16000") << QStringLiteral("--channels=1");
            paplay.start(QStringLiteral("paplay"), arguments << clip.path);
            if (!test::spinUntil([&] { return paplay.state() == QProcess::NotRunning; }, 30000)) {
                std::fprintf(stderr, "paplay did not finish\n");
                return 1;
            }
            pump(int(pauseSeconds * 1000));
            decoder.setOn(false);
            const auto [begin, end] = times.speech();
            Turn &turn = turns[engineTurn ? 1 : 0];
            std::optional<SteadyClock::time_point> partial = programPartial;
            std::optional<SteadyClock::time_point> final = programFinal;
            QStringList finals = programFinals;
            if (!engineTurn && begin && programOpened)
                opened.push_back(msBetween(*begin, *programOpened));
            if (engineTurn) {
                BareDecoder::Heard heard = decoder.collect();
                partial = heard.firstPartial;
                final = heard.lastFinal;
                finals = heard.finals;
            }
            if (begin && partial)
                turn.partialMs = msBetween(*begin, *partial);
            if (end && final)
                turn.finishedMs = msBetween(*end, *final);
            turn.words = finals.join(u' ');
        }
        const QString name = QFileInfo(clip.path).fileName().right(14) + (soft ? QStringLiteral(" −10 dB") : QString());
        std::printf("%-21s finished line %5s / %5s ms, first partial %5s / %5s ms\n", qPrintable(name),
                    qPrintable(shown(turns[0].finishedMs)), qPrintable(shown(turns[1].finishedMs)),
                    qPrintable(shown(turns[0].partialMs)), qPrintable(shown(turns[1].partialMs)));
        std::printf("    program: \"%s\"\n    engine:  \"%s\"\n", qPrintable(turns[0].words),
                    qPrintable(turns[1].words));
        std::fflush(stdout);
        if (turns[0].finishedMs && turns[1].finishedMs && *turns[1].finishedMs > 0) {
            finishedProgram.push_back(*turns[0].finishedMs);
            finishedEngine.push_back(*turns[1].finishedMs);
            finishedRatio.push_back(*turns[0].finishedMs / *turns[1].finishedMs);
        }
        if (turns[0].partialMs && turns[1].partialMs && *turns[1].partialMs > 0) {
            partialProgram.push_back(*turns[0].partialMs);
            partialEngine.push_back(*turns[1].partialMs);
            partialRatio.push_back(*turns[0].partialMs / *turns[1].partialMs);
        }
    }

    pipeline.endCapture();
    const TaskHandle closing = pipeline.closeRun();
    test::spinUntil([&] { return closing.isFinished(); }, 60000);
    pipeline.releaseRecorder();
    monitor.stop();

    printFigure("finished line", finishedProgram, finishedEngine, finishedRatio, true);
    printFigure("first partial", partialProgram, partialEngine, partialRatio, false);
    if (!opened.empty()) {
        const bench::Spread gate = bench::spread(opened);
        std::printf("the program's gate opened %.0f ms after the speech began (%.0f–%.0f)\n", gate.median, gate.low,
                    gate.high);
    }
    return 0;
}
