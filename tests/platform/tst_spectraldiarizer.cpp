// Our streaming speaker diarizer: when it releases frames, what silence gives, that the cuts of
// the audio do not matter, and whether it tells voices apart: synthetic ones in a made-up
// meeting spoken by espeak-ng, and real people in conversations joined from recordings that
// Debian ships.

#include "platform/spectraldiarizer.h"
#include "spokendialogue.h"

#include <QTemporaryDir>
#include <QTest>

using namespace tovra;

using Voices = QList<test::SpokenDialogue::Voice>;
using People = QList<test::SpokenDialogue::Person>;
Q_DECLARE_METATYPE(Voices)
Q_DECLARE_METATYPE(People)

namespace {

struct Output
{
    std::vector<float> probabilities;
    std::int64_t frames = 0;
    bool wellFormed = true; // every chunk with 8 columns and as many values as it says
};

void absorb(Output &out, const Result<std::vector<DiarizerChunk>> &result)
{
    QVERIFY(result.ok());
    for (const DiarizerChunk &chunk : result.value()) {
        out.wellFormed =
            out.wellFormed && chunk.numSpeakers == 8 && chunk.probabilities.size() == std::size_t(chunk.frameCount) * 8;
        out.probabilities.insert(out.probabilities.end(), chunk.probabilities.begin(), chunk.probabilities.end());
        out.frames += chunk.frameCount;
    }
}

std::unique_ptr<SpectralDiarizer> makeDiarizer()
{
    auto created = SpectralDiarizer::create(DiarizerPreset::streaming());
    return created ? std::move(created).value() : nullptr;
}

// Fed 100 ms at a time (or `step` samples), processed after each buffer, as the tracker feeds
// it.
void feed(SpectralDiarizer &diarizer, Output &out, const std::vector<float> &samples, std::size_t step = 1600)
{
    for (std::size_t at = 0; at < samples.size(); at += step) {
        diarizer.append(samples.data() + at, std::min<std::size_t>(step, samples.size() - at));
        absorb(out, diarizer.process());
    }
}

// Probabilities of frames are shares: none negative, together at most one.
bool areShares(const Output &out)
{
    for (std::int64_t f = 0; f < out.frames; ++f) {
        double sum = 0;
        for (int s = 0; s < 8; ++s) {
            const float p = out.probabilities[std::size_t(f * 8 + s)];
            if (p < 0.0f)
                return false;
            sum += p;
        }
        if (sum > 1.0001)
            return false;
    }
    return true;
}

} // namespace

class TestSpectralDiarizer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void presetsThatDoNotFitAreRefused_data();
    void presetsThatDoNotFitAreRefused();
    void framesNeedTheirRightContext_data();
    void framesNeedTheirRightContext();
    void quietAudioHasNoSpeaker();
    void cutsOfTheAudioDoNotMatter();
    void voicesAreToldApart_data();
    void voicesAreToldApart();
    void realPeopleAreToldApart_data();
    void realPeopleAreToldApart();
};

void TestSpectralDiarizer::presetsThatDoNotFitAreRefused_data()
{
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("chunkLength");
    QTest::addColumn<int>("rightContext");
    QTest::addColumn<bool>("fits");
    QTest::newRow("the streaming preset") << 8 << 32 << 4 << true;
    QTest::newRow("a chunk that is no whole number of blocks") << 8 << 30 << 4 << false;
    QTest::newRow("no right context") << 8 << 32 << 0 << false;
    QTest::newRow("no speaker columns") << 0 << 32 << 4 << false;
}

void TestSpectralDiarizer::presetsThatDoNotFitAreRefused()
{
    QFETCH(int, columns);
    QFETCH(int, chunkLength);
    QFETCH(int, rightContext);
    QFETCH(bool, fits);
    DiarizerPreset preset;
    preset.speakerColumns = columns;
    preset.chunkLength = chunkLength;
    preset.rightContext = rightContext;
    SpectralDiarizationEngine engine;
    QVERIFY(engine.isModelCached());
    const auto loaded = engine.load(preset);
    QCOMPARE(loaded.ok(), fits);
    if (!fits)
        QVERIFY(loaded.error().message.contains(QStringLiteral("preset")));
}

void TestSpectralDiarizer::framesNeedTheirRightContext_data()
{
    QTest::addColumn<qint64>("samples");
    QTest::addColumn<qint64>("streamed"); // frames released while streaming
    QTest::addColumn<qint64>("total"); // frames after finish

    // A chunk of 256 frames (40,960 samples) is released once 32 frames more are in.
    QTest::newRow("nothing") << qint64(0) << qint64(0) << qint64(0);
    QTest::newRow("less than a frame") << qint64(100) << qint64(0) << qint64(1);
    QTest::newRow("one short of the first chunk's right context") << qint64(46079) << qint64(0) << qint64(288);
    QTest::newRow("the first chunk's right context") << qint64(46080) << qint64(256) << qint64(288);
    QTest::newRow("a minute") << qint64(960000) << qint64(5888) << qint64(6000);
}

void TestSpectralDiarizer::framesNeedTheirRightContext()
{
    QFETCH(qint64, samples);
    QFETCH(qint64, streamed);
    QFETCH(qint64, total);

    // Speech-like audio: a tone, loud enough to count as speech.
    std::vector<float> tone(std::size_t(samples), 0.0f);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.3f * float(std::sin(2 * 3.14159265 * 150 * double(i) / 16000));
    auto diarizer = makeDiarizer();
    QVERIFY(diarizer);
    Output out;
    feed(*diarizer, out, tone);
    QCOMPARE(out.frames, streamed);
    absorb(out, diarizer->finish());
    QCOMPARE(out.frames, total);
    QVERIFY(out.wellFormed);
    absorb(out, diarizer->finish()); // a second end has nothing more
    QCOMPARE(out.frames, total);

    // Silence of chunk length + right context behind any audio releases all of its frames.
    auto padded = makeDiarizer();
    Output flushed;
    feed(*padded, flushed, tone);
    const std::vector<float> silence(46080, 0.0f);
    padded->append(silence.data(), silence.size());
    absorb(flushed, padded->process());
    QVERIFY2(flushed.frames >= total, qPrintable(QString::number(flushed.frames)));
}

void TestSpectralDiarizer::quietAudioHasNoSpeaker()
{
    // Digital silence, then a quiet room's noise.
    std::vector<float> quiet(5 * 16000, 0.0f);
    for (std::size_t i = quiet.size() / 2; i < quiet.size(); ++i)
        quiet[i] = 0.0009f * float(int((i * 7919) % 201) - 100) / 100.0f;
    auto diarizer = makeDiarizer();
    Output out;
    feed(*diarizer, out, quiet);
    absorb(out, diarizer->finish());
    QCOMPARE(out.frames, qint64(500));
    QVERIFY(std::all_of(out.probabilities.begin(), out.probabilities.end(), [](float p) { return p == 0.0f; }));
    QCOMPARE(diarizer->speakerCount(), 0);
}

void TestSpectralDiarizer::cutsOfTheAudioDoNotMatter()
{
    // Frames are decided when their chunk is released, from audio up to its right context:
    // whether that audio came in small buffers, odd-sized ones or all at once changes nothing.
    QString error;
    const auto dialogue = test::SpokenDialogue::join(
        {test::SpokenDialogue::librivoxReader(), test::SpokenDialogue::channelTestWoman()}, 0.8, &error);
    QVERIFY2(dialogue, qPrintable(error));
    std::vector<Output> outputs;
    for (const std::size_t step : {std::size_t(1600), std::size_t(4321), dialogue->samples.size()}) {
        auto diarizer = makeDiarizer();
        Output out;
        feed(*diarizer, out, dialogue->samples, step);
        absorb(out, diarizer->finish());
        outputs.push_back(std::move(out));
    }
    QCOMPARE(outputs[0].frames, (std::int64_t(dialogue->samples.size()) + 159) / 160);
    QVERIFY(
        std::any_of(outputs[0].probabilities.begin(), outputs[0].probabilities.end(), [](float p) { return p > 0; }));
    for (std::size_t i = 1; i < outputs.size(); ++i) {
        QCOMPARE(outputs[i].frames, outputs[0].frames);
        QVERIFY(outputs[i].probabilities == outputs[0].probabilities);
    }
}

void TestSpectralDiarizer::voicesAreToldApart_data()
{
    QTest::addColumn<Voices>("voices");
    QTest::newRow("a low man and a high woman") << test::SpokenDialogue::twoVoices();
    QTest::newRow("a man and a woman at the same pitch")
        << Voices{{QStringLiteral("en+m1"), 50}, {QStringLiteral("en+f2"), 50}};
    QTest::newRow("one voice throughout") << Voices{{QStringLiteral("en+m3"), 30}};
}

void TestSpectralDiarizer::voicesAreToldApart()
{
    QFETCH(Voices, voices);
    QTemporaryDir folder;
    QString error;
    const auto dialogue =
        test::SpokenDialogue::speak(test::SpokenDialogue::meetingSentences(), voices, 0.5, folder.path(), &error);
    QVERIFY2(dialogue, qPrintable(error));

    auto diarizer = makeDiarizer();
    Output out;
    feed(*diarizer, out, dialogue->samples);
    absorb(out, diarizer->finish());
    QCOMPARE(out.frames, (std::int64_t(dialogue->samples.size()) + 159) / 160);

    QVERIFY(areShares(out));

    // One speaker per voice for the whole meeting: a sentence counts when its speaker is the one
    // its voice was matched to.
    const auto agreement =
        test::SpokenDialogue::agreement(dialogue->voicesOfLines(), dialogue->speakersOfLines(out.probabilities, 8));
    QVERIFY2(agreement.rate >= 0.8, qPrintable(QStringLiteral("%1 % of the sentences").arg(100 * agreement.rate)));
    QVERIFY(diarizer->speakerCount() >= int(voices.size()));
}

void TestSpectralDiarizer::realPeopleAreToldApart_data()
{
    using test::SpokenDialogue;
    QTest::addColumn<People>("people");
    QTest::addColumn<double>("linesRight"); // the least share of lines given their person's speaker

    const auto reader = SpokenDialogue::librivoxReader(); // about 100 Hz
    const auto caller = SpokenDialogue::cardCaller(); // about 105 Hz
    const auto tester = SpokenDialogue::pocketsphinxSpeaker(); // about 115 Hz
    const auto woman = SpokenDialogue::channelTestWoman(); // about 200 Hz
    QTest::newRow("the LibriVox reader and the woman") << People{reader, woman} << 0.9;
    QTest::newRow("the card caller and the woman") << People{caller, woman} << 0.9;
    QTest::newRow("the woman and the PocketSphinx tester") << People{woman, tester} << 0.9;
    QTest::newRow("the LibriVox reader and the card caller") << People{reader, caller} << 0.8;
    QTest::newRow("the LibriVox reader and the PocketSphinx tester") << People{reader, tester} << 0.8;
    QTest::newRow("the card caller and the PocketSphinx tester") << People{caller, tester} << 0.8;
    QTest::newRow("three people") << People{reader, tester, woman} << 0.8;
    QTest::newRow("four people") << People{reader, caller, tester, woman} << 0.8;
}

void TestSpectralDiarizer::realPeopleAreToldApart()
{
    QFETCH(People, people);
    QFETCH(double, linesRight);
    // Their recordings take turns with pauses of 0.8 s; each person's recordings differ in level
    // and noise among themselves as well as from the others'.
    QString error;
    const auto dialogue = test::SpokenDialogue::join(people, 0.8, &error);
    QVERIFY2(dialogue, qPrintable(error));

    auto diarizer = makeDiarizer();
    Output out;
    feed(*diarizer, out, dialogue->samples);
    absorb(out, diarizer->finish());
    QVERIFY(areShares(out));

    const auto speakers = dialogue->speakersOfLines(out.probabilities, 8);
    const auto agreement = test::SpokenDialogue::agreement(dialogue->voicesOfLines(), speakers);
    QVERIFY2(agreement.rate >= linesRight,
             qPrintable(QStringLiteral("%1 % of %2 lines, %3 speakers found")
                            .arg(100 * agreement.rate)
                            .arg(dialogue->lines.size())
                            .arg(diarizer->speakerCount())));
    QVERIFY2(std::abs(diarizer->speakerCount() - int(people.size())) <= 1,
             qPrintable(QStringLiteral("%1 speakers found").arg(diarizer->speakerCount())));
}

QTEST_GUILESS_MAIN(TestSpectralDiarizer)
#include "tst_spectraldiarizer.moc"
