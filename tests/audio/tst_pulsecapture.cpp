// The capture against the private PulseAudio daemon of run-with-daemons.sh: its default sink is
// a null sink (its monitor carries what is played into it) and its default source a 440 Hz
// sine at amplitude 0.5.

#include "audio/systemaudiocapture.h"
#include "core/text/catalogue.h"
#include "platform/pulsecapturestreams.h"
#include "silentsocket.h"
#include "testsupport.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <mutex>

using namespace tovra;
using namespace std::chrono_literals;

namespace {

const QString testInput = QStringLiteral("tovra_test_input");
const QString testMonitor = QStringLiteral("tovra_test_output.monitor");
constexpr double micFrequency = 440; // the sine source's, set in run-with-daemons.sh
constexpr int rate = 16000;

QString connectPrefix()
{
    return Tr::tr("サウンドサーバー(PulseAudio / PipeWire)に接続できません: %1").arg(QString());
}

// What the layer handed over, from its thread.
struct Received
{
    mutable std::mutex mutex;
    std::size_t micSamples = 0;
    std::size_t systemSamples = 0;
    QStringList stops;

    CaptureStreams::Handlers handlers()
    {
        CaptureStreams::Handlers h;
        h.samples = [this](CaptureSource source, std::vector<float> samples) {
            std::lock_guard lock(mutex);
            (source == CaptureSource::Microphone ? micSamples : systemSamples) += samples.size();
        };
        h.stopped = [this](const QString &reason) {
            std::lock_guard lock(mutex);
            stops.append(reason);
        };
        return h;
    }
    std::size_t samplesOf(CaptureSource source) const
    {
        std::lock_guard lock(mutex);
        return source == CaptureSource::Microphone ? micSamples : systemSamples;
    }
    QStringList stopReasons() const
    {
        std::lock_guard lock(mutex);
        return stops;
    }
};

// What pactl printed, in the C locale; nothing when it failed. (Its JSON output refuses
// non-ASCII property values, such as our streams' names.)
std::optional<QString> pactl(const QStringList &arguments)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    environment.insert(QStringLiteral("LANGUAGE"), QString());
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral("pactl"), arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(process.readAllStandardOutput());
}

struct OurStream
{
    QString source;
    QString sampleFormat;
    QHash<QString, QString> properties;
};

// The record streams that carry our application id, with their sources' names.
QList<OurStream> ourStreams()
{
    QHash<QString, QString> sourceNames; // by index
    for (const QString &line : pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources")})
                                   .value_or(QString())
                                   .split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.size() > 1)
            sourceNames.insert(fields[0], fields[1]);
    }
    // Blocks of "Source Output #N", fields indented once, properties twice as key = "value".
    QList<OurStream> all;
    for (const QString &line : pactl({QStringLiteral("list"), QStringLiteral("source-outputs")})
                                   .value_or(QString())
                                   .split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("Source Output #"))) {
            all.append(OurStream());
        } else if (!all.isEmpty() && line.startsWith(QLatin1String("\t\t"))) {
            const qsizetype equals = line.indexOf(QLatin1String(" = \""));
            if (equals > 0 && line.endsWith(QLatin1Char('"')))
                all.last().properties.insert(line.mid(2, equals - 2), line.mid(equals + 4).chopped(1));
        } else if (!all.isEmpty() && line.startsWith(QLatin1String("\tSource: "))) {
            all.last().source = sourceNames.value(line.mid(9));
        } else if (!all.isEmpty() && line.startsWith(QLatin1String("\tSample "))
                   && line.contains(QLatin1String(": "))) {
            all.last().sampleFormat = line.mid(line.indexOf(QLatin1String(": ")) + 2);
        }
    }
    QList<OurStream> ours;
    for (const OurStream &stream : all) {
        if (stream.properties.value(QStringLiteral("application.id")) == PulseCaptureStreams::applicationID())
            ours.append(stream);
    }
    return ours;
}

// A 16-bit PCM WAV file of a sine.
bool writeToneWAV(const QString &path, double frequency, double seconds, double amplitude)
{
    const auto frames = quint32(seconds * rate);
    QByteArray data;
    const auto put16 = [&data](quint16 v) { data.append(char(v & 0xff)).append(char(v >> 8)); };
    const auto put32 = [&](quint32 v) {
        put16(quint16(v & 0xffff));
        put16(quint16(v >> 16));
    };
    data.append("RIFF");
    put32(36 + frames * 2);
    data.append("WAVEfmt ");
    put32(16);
    put16(1); // PCM
    put16(1); // mono
    put32(rate);
    put32(rate * 2);
    put16(2);
    put16(16);
    data.append("data");
    put32(frames * 2);
    for (quint32 i = 0; i < frames; ++i)
        put16(quint16(qint16(std::lround(32767 * amplitude * std::sin(2 * M_PI * frequency * i / rate)))));
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// The amplitude of one frequency in a window (Goertzel).
double amplitudeAt(const float *samples, std::size_t count, double frequency)
{
    const double coefficient = 2 * std::cos(2 * M_PI * frequency / rate);
    double s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double s = samples[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / double(count);
}

} // namespace

class TestPulseCapture : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void unreachableServer_data();
    void unreachableServer();
    void captureFailsWithoutAServer();
    void streamsAreNamedAndMarked();
    void streamsEndingOnTheirOwnAreReported();
    void playedToneAndMicrophoneReachTheMix();

private:
    QByteArray m_server;
};

void TestPulseCapture::initTestCase()
{
    TOVRA_REQUIRE_DAEMON("TOVRA_TEST_PULSE", "PulseAudio daemon");
    m_server = qgetenv("PULSE_SERVER");
    QVERIFY(!m_server.isEmpty());
}

void TestPulseCapture::cleanup()
{
    qputenv("PULSE_SERVER", m_server);
    // Put back a device a test took away, so that each test starts from the same server.
    const QString modules =
        pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")}).value_or(QString());
    if (!modules.contains(QLatin1String("module-null-sink"))) {
        QVERIFY(pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                       QStringLiteral("sink_name=tovra_test_output")}));
        QVERIFY(pactl({QStringLiteral("set-default-sink"), QStringLiteral("tovra_test_output")}));
    }
    if (!modules.contains(QLatin1String("module-sine-source"))) {
        QVERIFY(pactl({QStringLiteral("load-module"), QStringLiteral("module-sine-source"),
                       QStringLiteral("source_name=") + testInput, QStringLiteral("rate=16000"),
                       QStringLiteral("frequency=440")}));
        QVERIFY(pactl({QStringLiteral("set-default-source"), testInput}));
    }
}

void TestPulseCapture::unreachableServer_data()
{
    QTest::addColumn<QString>("socket"); // "none", "refusing" or "silent"
    QTest::addColumn<QString>("detail"); // the expected end of the message; empty: any
    QTest::newRow("no socket") << QStringLiteral("none") << QString();
    QTest::newRow("nobody listening") << QStringLiteral("refusing") << QString();
    // Connects, then waits for an answer that never comes: only the time limit ends it.
    QTest::newRow("never answers") << QStringLiteral("silent") << Tr::tr("応答がありません");
}

void TestPulseCapture::unreachableServer()
{
    QFETCH(QString, socket);
    QFETCH(QString, detail);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("native"));
    std::optional<test::SilentSocket> silent;
    if (socket != QLatin1String("none")) {
        silent.emplace(path, socket == QLatin1String("silent"));
        QVERIFY(silent->isReady());
    }
    test::setEnv("PULSE_SERVER", QStringLiteral("unix:") + path);
    Received received;
    PulseCaptureStreams streams(500ms);
    streams.setHandlers(received.handlers());

    QElapsedTimer elapsed;
    elapsed.start();
    const Result<void> started = streams.start();

    QVERIFY(!started);
    QVERIFY2(elapsed.elapsed() < 3000, "the time limit did not hold");
    QCOMPARE(started.error().code, int(CaptureStreams::Unreachable));
    const QString &message = started.error().message;
    QVERIFY2(message.startsWith(connectPrefix()) && message.size() > connectPrefix().size(), qPrintable(message));
    if (!detail.isEmpty())
        QCOMPARE(message.mid(connectPrefix().size()), detail);
    QVERIFY(received.stopReasons().isEmpty());
}

void TestPulseCapture::captureFailsWithoutAServer()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    test::setEnv("PULSE_SERVER", QStringLiteral("unix:") + dir.filePath(QStringLiteral("none")));
    SystemAudioCapture capture;
    QStringList log;
    capture.setOnLog([&log](const QString &line) { log.append(line); });

    QElapsedTimer elapsed;
    elapsed.start();
    const Result<void> started = capture.start();

    QVERIFY(!started);
    QVERIFY(elapsed.elapsed() < 2000);
    QVERIFY2(started.error().message.startsWith(connectPrefix()), qPrintable(started.error().message));
    QVERIFY(started.error().message.size() > connectPrefix().size());
    QVERIFY(!capture.isRunning());
    QVERIFY(log.isEmpty());
}

void TestPulseCapture::streamsAreNamedAndMarked()
{
    Received received;
    PulseCaptureStreams streams;
    streams.setHandlers(received.handlers());
    const Result<void> started = streams.start();
    QVERIFY2(started, qPrintable(started ? QString() : started.error().message));

    const QList<OurStream> ours = ourStreams();
    QCOMPARE(ours.size(), 2);
    QStringList sources;
    QStringList names;
    for (const OurStream &stream : ours) {
        sources.append(stream.source);
        names.append(stream.properties.value(QStringLiteral("media.name")));
        QCOMPARE(stream.properties.value(QStringLiteral("application.name")), QStringLiteral("Tovra"));
        QCOMPARE(stream.sampleFormat, QStringLiteral("float32le 1ch 16000Hz"));
    }
    sources.sort();
    names.sort();
    QCOMPARE(sources, (QStringList{testInput, testMonitor}));
    QCOMPARE(names, (QStringList{Tr::tr("システム音声"), Tr::tr("マイク")}));
    // The sine source delivers at once. (The null sink's monitor only after the sink's first
    // two-second block; the mix test below waits for it.)
    QVERIFY(test::spinUntil([&] { return received.samplesOf(CaptureSource::Microphone) >= 1600; }));

    streams.stop();
    QVERIFY(test::spinUntil([] { return ourStreams().isEmpty(); }));
    QVERIFY(received.stopReasons().isEmpty()); // our own stop is not reported
}

void TestPulseCapture::streamsEndingOnTheirOwnAreReported()
{
    Received received;
    PulseCaptureStreams streams;
    streams.setHandlers(received.handlers());
    QVERIFY(streams.start());

    // The server moves a stream whose device goes away to another one while there is one, and
    // kills it when none is left.
    QVERIFY(pactl({QStringLiteral("unload-module"), QStringLiteral("module-sine-source")}));
    QVERIFY(pactl({QStringLiteral("unload-module"), QStringLiteral("module-null-sink")}));

    QVERIFY(test::spinUntil([&] { return received.stopReasons().size() >= 2; }));
    QStringList reasons = received.stopReasons();
    QCOMPARE(reasons.size(), 2);
    reasons.sort();
    // Each stream once, named, with the server's reason.
    for (const QString &label : {QStringLiteral("システム音声: "), QStringLiteral("マイク: ")}) {
        const QString reason = reasons.takeFirst();
        QVERIFY2(reason.startsWith(label) && reason.size() > label.size(), qPrintable(reason));
    }
}

void TestPulseCapture::playedToneAndMicrophoneReachTheMix()
{
    constexpr double toneFrequency = 1000;
    constexpr double toneSeconds = 2.0;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString wav = dir.filePath(QStringLiteral("tone.wav"));
    QVERIFY(writeToneWAV(wav, toneFrequency, toneSeconds, 0.3));

    std::mutex mutex;
    std::vector<float> mixed; // guarded by mutex
    QStringList log; // guarded by mutex
    int misfits = 0; // buffers of another size; guarded by mutex
    SystemAudioCapture capture;
    capture.setOnBuffer([&](const AudioBuffer &buffer) {
        std::lock_guard lock(mutex);
        misfits += buffer.samples.size() == SystemAudioCapture::chunkFrames ? 0 : 1;
        mixed.insert(mixed.end(), buffer.samples.begin(), buffer.samples.end());
    });
    capture.setOnLog([&](const QString &line) {
        std::lock_guard lock(mutex);
        log.append(line);
    });
    const auto mixedSize = [&] {
        std::lock_guard lock(mutex);
        return mixed.size();
    };
    const Result<void> started = capture.start();
    QVERIFY2(started, qPrintable(started ? QString() : started.error().message));
    QVERIFY(capture.isRunning());

    // paplay returns once the sink has played the whole file.
    QProcess paplay;
    paplay.setProcessChannelMode(QProcess::ForwardedChannels);
    paplay.start(QStringLiteral("paplay"), {wav});
    QVERIFY(paplay.waitForFinished(30000));
    QCOMPARE(paplay.exitCode(), 0);
    // Half a second more of mix, for what was still on its way through the ring buffers.
    const std::size_t played = mixedSize();
    QVERIFY(test::spinUntil([&] { return mixedSize() >= played + 8000; }));
    capture.stop();
    QVERIFY(!capture.isRunning());

    std::lock_guard lock(mutex);
    QVERIFY2(log.isEmpty(), qPrintable(log.join(QLatin1Char('\n'))));
    QCOMPARE(misfits, 0);
    const std::size_t windows = mixed.size() / SystemAudioCapture::chunkFrames;
    int toneWindows = 0;
    int micWindows = 0;
    double strayest = 0;
    float peak = 0;
    for (std::size_t w = 0; w < windows; ++w) {
        const float *window = mixed.data() + w * SystemAudioCapture::chunkFrames;
        toneWindows += amplitudeAt(window, SystemAudioCapture::chunkFrames, toneFrequency) > 0.2 ? 1 : 0;
        micWindows += amplitudeAt(window, SystemAudioCapture::chunkFrames, micFrequency) > 0.35 ? 1 : 0;
        strayest = std::max(strayest, amplitudeAt(window, SystemAudioCapture::chunkFrames, 1700));
    }
    for (const float sample : mixed)
        peak = std::max(peak, std::abs(sample));
    const QByteArray summary = QStringLiteral("%1 windows: tone in %2, microphone in %3, 1700 Hz up to %4, peak %5")
                                   .arg(windows)
                                   .arg(toneWindows)
                                   .arg(micWindows)
                                   .arg(strayest)
                                   .arg(peak)
                                   .toUtf8();
    // The tone lasts 20 windows; some may straddle its start or end.
    QVERIFY2(toneWindows >= 16 && toneWindows <= 21, summary.constData());
    // The microphone's sine is in every window but the first few, before the streams ran.
    QVERIFY2(micWindows >= int(windows) - 3, summary.constData());
    QVERIFY2(strayest < 0.05, summary.constData());
    QVERIFY2(peak <= 1.0f, summary.constData());
}

QTEST_GUILESS_MAIN(TestPulseCapture)
#include "tst_pulsecapture.moc"
