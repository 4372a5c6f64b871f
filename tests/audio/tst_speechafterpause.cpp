// Real speech after a silence long enough to close the voice gate, through the recording
// pipeline to the system speech engine: the capture (fake streams delivering recorded speech),
// the recorder, the gate and PocketSphinx, on the virtual clock. The utterance that opens the
// gate again is heard whole, as PocketSphinx hears the same sound without a gate, and its line
// lies where its speech lies in the recording.

#include "audio/systemspeechengine.h"
#include "core/settings/options.h"
#include "pipelinerig.h"
#include "platform/m4afile.h"
#include "platform/speechrecognizer.h"

#include <QFile>
#include <QTest>

#include <cmath>
#include <random>
#include <utility>

using namespace tovra;
using namespace tovra::test;

namespace {

constexpr int rate = AudioBuffer::sampleRate;

// A recording of Debian's, read at 16 kHz mono: the ALSA channel test's clips are WAV files,
// pocketsphinx-testdata's are raw 16-bit PCM.
std::vector<float> recording(const QString &path)
{
    if (path.endsWith(u".raw")) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return samplesFromPCM16(file.readAll());
    }
    return AudioFileReader::readAll(path).value_or(std::vector<float>{});
}

// Silence as a source gives it: exact zeros (an idle monitor), or the faint steady noise of a
// quiet room (about -50 dB, far below the gate's threshold and above digital silence).
std::vector<float> silence(double seconds, bool noise, std::mt19937 &random)
{
    std::vector<float> samples(std::size_t(std::lround(seconds * rate)), 0.0f);
    if (noise) {
        std::normal_distribution<float> hiss(0.0f, 0.003f);
        for (float &x : samples)
            x = hiss(random);
    }
    return samples;
}

// Where speech begins in a clip played at full volume: its first 10 ms whose level reaches 0.01.
double onsetOf(const std::vector<float> &clip)
{
    constexpr std::size_t frame = rate / 100;
    for (std::size_t at = 0; at + frame <= clip.size(); at += frame) {
        float sum = 0.0f;
        for (std::size_t i = at; i < at + frame; ++i)
            sum += clip[i] * clip[i];
        if (std::sqrt(sum / float(frame)) >= 0.01f)
            return double(at) / rate;
    }
    return 0.0;
}

// A line: its text and where it starts, in seconds of the input.
struct Heard
{
    QString text;
    double start = 0;
};

// What PocketSphinx hears in the whole input without a gate, fed in 0.1 s buffers: its final
// results.
std::vector<Heard> heardUngated(const std::vector<float> &audio)
{
    SpeechRecognizer recognizer;
    if (!recognizer.open(QStringLiteral("en-US")))
        return {};
    std::vector<Heard> heard;
    const auto take = [&](const std::vector<SpeechRecognizer::Result> &results) {
        for (const auto &result : results) {
            if (result.isFinal && result.start)
                heard.push_back({result.text, *result.start});
        }
    };
    for (std::size_t at = 0; at < audio.size(); at += 1600)
        take(recognizer.process(audio.data() + at, std::min<std::size_t>(1600, audio.size() - at)));
    take(recognizer.finishUtterance());
    return heard;
}

// The words of the lines from `from` on, and where the first of them starts.
std::pair<QString, std::optional<double>> wordsFrom(const std::vector<Heard> &lines, double from)
{
    QStringList words;
    std::optional<double> first;
    for (const Heard &line : lines) {
        if (line.start < from)
            continue;
        words << line.text;
        if (!first)
            first = line.start;
    }
    return {words.join(u' '), first};
}

QString describe(const std::vector<Heard> &lines)
{
    QStringList out;
    for (const Heard &line : lines)
        out << QStringLiteral("\"%1\" at %2").arg(line.text).arg(line.start, 0, 'f', 2);
    return out.join(QStringLiteral(", "));
}

} // namespace

class TestSpeechAfterPause : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void utteranceAfterPause_data();
    void utteranceAfterPause();
};

void TestSpeechAfterPause::utteranceAfterPause_data()
{
    QTest::addColumn<QString>("clip");
    QTest::addColumn<double>("pauseSeconds");
    QTest::addColumn<bool>("noise");
    QTest::addColumn<float>("gain"); // of the playback: full, or 3 dB softer

    const QString frontLeft = QStringLiteral("/usr/share/sounds/alsa/Front_Left.wav"); // 1.5 s, a woman
    const QString goForward = QStringLiteral("/usr/share/pocketsphinx/test/data/goforward.raw"); // 2.8 s, a man
    for (const double pause : {3.0, 12.0}) {
        for (const bool noise : {false, true}) {
            for (const float gain : {1.0f, 0.7f}) {
                const QByteArray quiet = noise ? "low noise" : "zeros";
                const QByteArray loud = gain < 1 ? ", softer" : "";
                QTest::addRow("front left after %g s of %s%s", pause, quiet.constData(), loud.constData())
                    << frontLeft << pause << noise << gain;
                QTest::addRow("go forward after %g s of %s%s", pause, quiet.constData(), loud.constData())
                    << goForward << pause << noise << gain;
            }
        }
    }
}

void TestSpeechAfterPause::utteranceAfterPause()
{
    QFETCH(QString, clip);
    QFETCH(double, pauseSeconds);
    QFETCH(bool, noise);
    QFETCH(float, gain);
    std::vector<float> speech = recording(clip);
    QVERIFY2(!speech.empty(), "alsa-utils and pocketsphinx-testdata are installed by scripts/install-deps.sh");
    const double onsetInClip = onsetOf(speech);
    for (float &x : speech)
        x *= gain;
    // The utterance, the pause, the utterance again, and silence that ends it (shorter than the
    // gate waits for).
    std::mt19937 random(11);
    std::vector<float> input = speech;
    const std::vector<float> pause = silence(pauseSeconds, noise, random);
    input.insert(input.end(), pause.begin(), pause.end());
    const double secondAt = double(input.size()) / rate;
    input.insert(input.end(), speech.begin(), speech.end());
    const std::vector<float> tail = silence(2.0, noise, random);
    input.insert(input.end(), tail.begin(), tail.end());
    input.resize((input.size() + 1599) / 1600 * 1600, 0.0f);

    PipelineRig rig;
    rig.settings.setEngine(STTEngineKind::System);
    rig.settings.setLocaleID(QStringLiteral("en-US"));
    RecordingPipeline::Services services = rig.services();
    services.makeEngine = [](const AppSettings &) {
        return std::make_shared<SystemSpeechEngine>(QStringLiteral("en-US"), true);
    };
    RecordingPipeline pipeline(services);
    rig.observe(pipeline);
    QCOMPARE(rig.start(pipeline), std::optional(RecordingPipeline::Started::Live));

    // Buffer by buffer as the capture takes them, the clock moving with the sound.
    for (std::size_t at = 0; at < input.size(); at += 1600) {
        rig.stream().deliver(
            CaptureSource::SystemAudio,
            std::vector<float>(input.begin() + std::ptrdiff_t(at), input.begin() + std::ptrdiff_t(at + 1600)));
        rig.scheduler.advance(SystemAudioCapture::tickInterval);
        rig.clock.advance(SystemAudioCapture::tickInterval);
        QCoreApplication::processEvents();
    }
    const RecordingPipeline::VoxStats vox = pipeline.currentVoxStats();
    QVERIFY(rig.stop(pipeline));
    // The gate did close in the pause (and for as long as it lasted, less the silence it waits
    // for), so it was the second utterance that opened it again.
    QCOMPARE(vox.pauseCount, 1);
    QVERIFY2(vox.maxSilenceSeconds >= pauseSeconds - 3.0 - 1.0, qPrintable(QString::number(vox.maxSilenceSeconds)));

    // The second utterance: the words PocketSphinx hears in it without a gate, all of them, the
    // first line where its speech begins.
    const std::vector<Heard> ungated = heardUngated(input);
    std::vector<Heard> gated;
    for (const RecordingPipeline::FinalizedLine &line : rig.lines) {
        QVERIFY(line.audioStart);
        gated.push_back({line.text, *line.audioStart});
    }
    const double onset = secondAt + onsetInClip;
    const auto [expected, expectedAt] = wordsFrom(ungated, secondAt - 0.5);
    const auto [heard, heardAt] = wordsFrom(gated, secondAt - 0.5);
    const QString report = QStringLiteral("without the gate: %1; through it: %2; speech from %3 s")
                               .arg(describe(ungated), describe(gated))
                               .arg(onset, 0, 'f', 2);
    QVERIFY2(!expected.isEmpty() && expectedAt && std::abs(*expectedAt - onset) <= 0.3, qPrintable(report));
    QVERIFY2(heard == expected, qPrintable(report));
    QVERIFY2(heardAt && std::abs(*heardAt - onset) <= 0.3, qPrintable(report));
}

QTEST_GUILESS_MAIN(TestSpeechAfterPause)
#include "tst_speechafterpause.moc"
