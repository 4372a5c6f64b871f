// The system speech engine on PocketSphinx: sentence splitting with apportioned times, the engine
// clock, recognition of real recorded speech (the same with the lexicon as with the whole
// dictionary), and digital silence kept away from the recognizer.

#include "audio/sentences.h"
#include "audio/systemspeechengine.h"
#include "platform/digitalsilence.h"
#include "platform/m4afile.h"
#include "platform/speechrecognizer.h"
#include "testsupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <random>

using namespace tovra;

namespace {

// "text|start|end" of each line, times with three decimals, "-" for an absent one.
QStringList describe(const std::vector<TranscriptUpdate::Finalized> &lines)
{
    const auto time = [](std::optional<double> t) { return t ? QString::number(*t, 'f', 3) : QStringLiteral("-"); };
    QStringList out;
    for (const auto &line : lines)
        out << line.text + u'|' + time(line.start) + u'|' + time(line.end);
    return out;
}

// A recording of Debian's pocketsphinx-testdata (16 kHz, 16-bit little-endian, mono; a .wav
// file's samples after its 44-byte header).
std::vector<float> testRecording(const char *name)
{
    const QString path = QStringLiteral("/usr/share/pocketsphinx/test/data/") + QString::fromLatin1(name);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return samplesFromPCM16(file.readAll().mid(path.endsWith(u".wav") ? 44 : 0));
}

// "text|start|end" of every final result of the recording fed to a recognizer with lexicons in
// lexiconFolder (none: the whole dictionary), times to the microsecond, and the last provisional
// text.
QStringList recognized(const std::vector<float> &speech, const QString &lexiconFolder)
{
    SpeechRecognizer recognizer(lexiconFolder);
    if (!recognizer.open(QStringLiteral("en-US")))
        return {recognizer.errorString()};
    QStringList out;
    QString provisional;
    const auto take = [&](const std::vector<SpeechRecognizer::Result> &results) {
        for (const auto &result : results) {
            if (!result.isFinal) {
                provisional = result.text;
                continue;
            }
            const auto time = [](std::optional<double> t) {
                return t ? QString::number(*t, 'f', 6) : QStringLiteral("-");
            };
            out << result.text + u'|' + time(result.start) + u'|' + time(result.end);
        }
    };
    for (std::size_t at = 0; at < speech.size(); at += 1600)
        take(recognizer.process(speech.data() + at, std::min<std::size_t>(1600, speech.size() - at)));
    take(recognizer.finishUtterance());
    return out << provisional;
}

QStringList strings(std::initializer_list<const char *> items)
{
    QStringList list;
    for (const char *item : items)
        list << QString::fromUtf8(item);
    return list;
}

struct Heard
{
    QStringList volatiles;
    std::vector<TranscriptUpdate::Finalized> finals;
    QStringList statuses;
};

Task<Heard> collect(AsyncChannel<TranscriptUpdate> *updates)
{
    Heard heard;
    while (auto update = co_await updates->receive()) {
        if (const auto *v = std::get_if<TranscriptUpdate::Volatile>(&update->value))
            heard.volatiles << v->text;
        else if (const auto *f = std::get_if<TranscriptUpdate::Finalized>(&update->value))
            heard.finals.push_back(*f);
        else if (const auto *s = std::get_if<TranscriptUpdate::Status>(&update->value))
            heard.statuses << s->text;
    }
    co_return heard;
}

void feed(SystemSpeechEngine &engine, const std::vector<float> &samples)
{
    for (std::size_t at = 0; at < samples.size(); at += 1600) {
        AudioBuffer buffer;
        buffer.samples.assign(samples.begin() + std::ptrdiff_t(at),
                              samples.begin() + std::ptrdiff_t(std::min(samples.size(), at + 1600)));
        engine.append(buffer);
    }
}

// Everything the engine says about the audio, fed in 0.1 s buffers from its start to its finish.
Heard hear(const std::vector<float> &audio)
{
    SystemSpeechEngine engine(QStringLiteral("en-US"), true);
    auto heard = test::startTask(collect(&engine.updates()));
    auto started = test::startTask(engine.start());
    if (!test::spinUntil([&] { return started->done; }, 30000) || started->error)
        return {};
    feed(engine, audio);
    auto finished = test::startTask(engine.finish());
    if (!test::spinUntil([&] { return heard->done && finished->done; }, 60000))
        return {};
    return *heard->value;
}

QString wordsOf(const std::vector<TranscriptUpdate::Finalized> &lines)
{
    QStringList texts;
    for (const auto &line : lines)
        texts << line.text;
    return texts.join(u' ');
}

} // namespace

class TestSpeechEngine : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void sentenceTimes_data();
    void sentenceTimes();
    void splitting_data();
    void splitting();
    void buffersBeforeStartDoNotMoveTheClock();
    void localeWithoutModelIsUnavailable();
    void engineGoesWhileItWaits_data();
    void engineGoesWhileItWaits();
    void recognizesRecordedSpeech_data();
    void recognizesRecordedSpeech();
    void laterUtterancesKeepTheirPlace();
    void lexiconHearsAsTheWholeDictionary_data();
    void lexiconHearsAsTheWholeDictionary();
    void digitalSilenceIsLeftOut_data();
    void digitalSilenceIsLeftOut();
    void passedSilenceIsKept();
    void silentLeadIn_data();
    void silentLeadIn();

private:
    QTemporaryDir m_runtime;
    std::optional<Heard> m_sentenceAlone; // the sentence of silentLeadIn without its lead-in
    test::SystemLogCapture m_log;
};

void TestSpeechEngine::initTestCase()
{
    qputenv("XDG_RUNTIME_DIR", m_runtime.path().toUtf8());
}

void TestSpeechEngine::sentenceTimes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<std::optional<double>>("start");
    QTest::addColumn<std::optional<double>>("end");
    QTest::addColumn<bool>("split");
    QTest::addColumn<QStringList>("lines");

    using T = std::optional<double>;
    QTest::newRow("only blanks") << " \n\t " << T(1.0) << T(2.0) << true << QStringList{};
    QTest::newRow("one sentence keeps its times")
        << "  go forward ten meters \n"
        << T(1.5) << T(3.25) << true << strings({"go forward ten meters|1.500|3.250"});
    QTest::newRow("splitting off") << "Hi. How are you?" << T(10.0) << T(13.0) << false
                                   << strings({"Hi. How are you?|10.000|13.000"});
    QTest::newRow("apportioned by characters") << "Hi. How are you?" << T(10.0) << T(13.0) << true
                                               << strings({"Hi.|10.000|10.600", "How are you?|10.600|13.000"});
    QTest::newRow("end before start") << "Hi. How are you?" << T(5.0) << T(4.0) << true
                                      << strings({"Hi.|5.000|5.000", "How are you?|5.000|5.000"});
    QTest::newRow("no start") << "Hi. How are you?" << T() << T(4.0) << true
                              << strings({"Hi.|-|-", "How are you?|-|-"});
    QTest::newRow("start without end") << "Hi. How are you?" << T(2.0) << T() << true
                                       << strings({"Hi.|2.000|2.000", "How are you?|2.000|2.000"});
    // "こんにちは。" is 6 characters, "元気ですか?" 6: the span is halved.
    QTest::newRow("Japanese") << "こんにちは。元気ですか?" << T(0.0) << T(2.0) << true
                              << strings({"こんにちは。|0.000|1.000", "元気ですか?|1.000|2.000"});
    // A thumb with a skin tone is one character, not four code units.
    QTest::newRow("graphemes, not code units")
        << "👍🏽. Okay." << T(0.0) << T(7.0) << true << strings({"👍🏽.|0.000|2.000", "Okay.|2.000|7.000"});
}

void TestSpeechEngine::sentenceTimes()
{
    QFETCH(QString, text);
    QFETCH(std::optional<double>, start);
    QFETCH(std::optional<double>, end);
    QFETCH(bool, split);
    QFETCH(QStringList, lines);
    QCOMPARE(describe(finalizedLines(text, start, end, split)), lines);
}

void TestSpeechEngine::splitting_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("sentences");
    QTest::newRow("empty") << "   " << QStringList{};
    QTest::newRow("no boundary") << "go forward" << strings({"go forward"});
    QTest::newRow("two sentences, blanks around")
        << "  First one.   Second one!  " << strings({"First one.", "Second one!"});
    QTest::newRow("line break") << "first line\nsecond line" << strings({"first line", "second line"});
}

void TestSpeechEngine::splitting()
{
    QFETCH(QString, text);
    QFETCH(QStringList, sentences);
    QCOMPARE(splitSentences(text), sentences);
}

void TestSpeechEngine::buffersBeforeStartDoNotMoveTheClock()
{
    SystemSpeechEngine engine(QStringLiteral("en-US"), true);
    m_log.take();
    AudioBuffer buffer;
    buffer.samples.assign(1600, 0.0f);
    for (int i = 0; i < 5; ++i)
        engine.append(buffer);
    QCOMPARE(engine.acceptedSeconds(), 0.0);
    QCOMPARE(m_log.take().count(QStringLiteral("OVDBG SA append skipped (not started)")), 3);

    auto started = test::startTask(engine.start());
    QVERIFY(test::spinUntil([&] { return started->done; }, 30000));
    QVERIFY(!started->error);
    engine.append(buffer);
    engine.append(buffer);
    QCOMPARE(engine.acceptedSeconds(), 0.2); // the first accepted buffer starts at 0
    auto finished = test::startTask(engine.finish());
    QVERIFY(test::spinUntil([&] { return finished->done; }, 30000));
    QVERIFY(engine.updates().isClosed());
    const QStringList log = m_log.take();
    QVERIFY(log.contains(QStringLiteral("OVDBG SA.start: target=en-US installed=[en-US]")));
    QVERIFY(log.contains(QStringLiteral("OVDBG SA: recognizer opened, results loop started")));
}

void TestSpeechEngine::localeWithoutModelIsUnavailable()
{
    SystemSpeechEngine engine(QStringLiteral("ja-JP"), true);
    auto started = test::startTask(engine.start());
    QVERIFY(test::spinUntil([&] { return started->done; }));
    QVERIFY(started->failedWith<EngineError>());
    try {
        std::rethrow_exception(started->error);
    } catch (const EngineError &e) {
        QCOMPARE(e.domain(), QStringLiteral("SpeechAnalyzer"));
        QCOMPARE(e.code(), SystemSpeechEngine::localeWithoutModel); // the language is what mends it
        QCOMPARE(e.message(),
                 QStringLiteral("PocketSphinx には ja-JP の音声モデルがありません(利用できる言語: en-US)。"));
    }
    // A failed start still lets finish() end the update stream.
    auto finished = test::startTask(engine.finish());
    QVERIFY(test::spinUntil([&] { return finished->done; }));
    QVERIFY(engine.updates().isClosed());
}

void TestSpeechEngine::engineGoesWhileItWaits_data()
{
    QTest::addColumn<QString>("step"); // what waits for the recognition thread when the engine goes
    QTest::newRow("start") << QStringLiteral("start");
    QTest::newRow("flush") << QStringLiteral("flush");
    QTest::newRow("finish") << QStringLiteral("finish");
}

void TestSpeechEngine::engineGoesWhileItWaits()
{
    QFETCH(QString, step);
    auto engine = std::make_unique<SystemSpeechEngine>(QStringLiteral("en-US"), true);
    std::shared_ptr<test::Probe<void>> waiting;
    if (step == u"start") {
        waiting = test::startTask(engine->start());
    } else {
        auto started = test::startTask(engine->start());
        QVERIFY(test::spinUntil([&] { return started->done; }, 30000));
        QVERIFY(!started->error);
        feed(*engine, testRecording("goforward.raw"));
        waiting = test::startTask(step == u"flush" ? engine->flush() : engine->finish());
    }
    mainthread::drain(); // the task's first step: it hands its job to the recognition thread
    QVERIFY(!waiting->done);
    m_log.take();

    engine.reset(); // runs the job, whose end resumes the task later
    QVERIFY(test::spinUntil([&] { return waiting->done; }, 30000));
    QVERIFY(!waiting->error);
    // What follows the wait is not done for the engine that went.
    QVERIFY(!m_log.take().contains(QStringLiteral("OVDBG SA: recognizer opened, results loop started")));
}

void TestSpeechEngine::recognizesRecordedSpeech_data()
{
    QTest::addColumn<QString>("recording");
    QTest::addColumn<QStringList>("words");
    QTest::newRow("go forward ten meters") << "goforward.raw" << strings({"go", "forward", "ten", "meters"});
    QTest::newRow("go somewhere and do something") << "something.raw" << strings({"go", "somewhere", "something"});
}

void TestSpeechEngine::recognizesRecordedSpeech()
{
    QFETCH(QString, recording);
    QFETCH(QStringList, words);
    const std::vector<float> speech = testRecording(recording.toLatin1().constData());
    QVERIFY2(!speech.empty(), "pocketsphinx-testdata is installed by scripts/install-deps.sh");

    SystemSpeechEngine engine(QStringLiteral("en-US"), true);
    auto heard = test::startTask(collect(&engine.updates()));
    auto started = test::startTask(engine.start());
    QVERIFY(test::spinUntil([&] { return started->done; }, 30000));
    QVERIFY(!started->error);

    feed(engine, speech);
    feed(engine, std::vector<float>(16000, 0.0f)); // a second of silence ends the utterance
    auto finished = test::startTask(engine.finish());
    QVERIFY(test::spinUntil([&] { return heard->done && finished->done; }, 60000));

    const Heard &h = *heard->value;
    QVERIFY(!h.finals.empty());
    QStringList said;
    for (const auto &line : h.finals) {
        said << line.text;
        QVERIFY(line.start && line.end);
        QVERIFY(*line.start >= 0 && *line.start < *line.end);
        QVERIFY(*line.end <= double(speech.size()) / 16000 + 1.0);
    }
    const QString text = said.join(u' ').toLower();
    for (const QString &word : words)
        QVERIFY2(text.contains(word), qPrintable(text));
    QVERIFY(!h.volatiles.isEmpty());
    for (qsizetype i = 1; i < h.volatiles.size(); ++i)
        QVERIFY(h.volatiles[i] != h.volatiles[i - 1]); // an unchanged hypothesis is not repeated
    QCOMPARE(h.statuses, QStringList{QStringLiteral("PocketSphinx 開始(locale: en-US)")});
}

void TestSpeechEngine::laterUtterancesKeepTheirPlace()
{
    // The same utterance three times, each after two seconds of silence: every line lies where
    // its utterance was fed.
    const std::vector<float> speech = testRecording("goforward.raw");
    QVERIFY2(!speech.empty(), "pocketsphinx-testdata is installed by scripts/install-deps.sh");
    const std::vector<float> silence(2 * 16000, 0.0f);
    SpeechRecognizer recognizer;
    QVERIFY(recognizer.open(QStringLiteral("en-US")));
    std::vector<SpeechRecognizer::Result> finals;
    std::vector<double> offsets;
    for (int i = 0; i < 3; ++i) {
        for (const auto *part : {&silence, &speech}) {
            if (part == &speech)
                offsets.push_back(recognizer.processedSeconds());
            for (std::size_t at = 0; at < part->size(); at += 1600) {
                for (auto &result :
                     recognizer.process(part->data() + at, std::min<std::size_t>(1600, part->size() - at))) {
                    if (result.isFinal)
                        finals.push_back(result);
                }
            }
        }
    }
    for (auto &result : recognizer.finishUtterance())
        finals.push_back(result);
    QCOMPARE(finals.size(), std::size_t(3));
    const double length = double(speech.size()) / 16000;
    for (std::size_t i = 0; i < finals.size(); ++i) {
        QVERIFY(finals[i].start && finals[i].end);
        QVERIFY2(*finals[i].start >= offsets[i] && *finals[i].end <= offsets[i] + length + 0.05,
                 qPrintable(QStringLiteral("line %1 at %2..%3, fed at %4")
                                .arg(i)
                                .arg(*finals[i].start)
                                .arg(*finals[i].end)
                                .arg(offsets[i])));
    }
}

void TestSpeechEngine::lexiconHearsAsTheWholeDictionary_data()
{
    QTest::addColumn<QString>("recording");
    QTest::newRow("go forward ten meters") << "goforward.raw";
    QTest::newRow("numbers") << "numbers.raw";
    QTest::newRow("a sentence of a novel") << "librivox/sense_and_sensibility_01_austen_64kb-0920.wav";
    QTest::newRow("playing cards") << "cards/005.wav";
}

void TestSpeechEngine::lexiconHearsAsTheWholeDictionary()
{
    // The dictionary cut down to the language model's words gives every word at the same time.
    QFETCH(QString, recording);
    const std::vector<float> speech = testRecording(recording.toLatin1().constData());
    QVERIFY2(!speech.empty(), "pocketsphinx-testdata is installed by scripts/install-deps.sh");
    QTemporaryDir cache;
    QVERIFY(cache.isValid());
    const QStringList whole = recognized(speech, QString());
    QVERIFY2(whole.size() > 1, qPrintable(whole.join(u'\n')));
    QCOMPARE(recognized(speech, cache.filePath(QStringLiteral("speech"))), whole);
    QVERIFY(QFile::exists(cache.filePath(QStringLiteral("speech/cmudict-en-us.dict"))));
}

void TestSpeechEngine::digitalSilenceIsLeftOut_data()
{
    // Runs of samples: L loud (±1000), N just above the silence floor (±5), Q within it (0, ±1 ...
    // ±4), Z zeros; each with its length.
    QTest::addColumn<QString>("runs");
    QTest::addColumn<int>("bufferSize");
    QTest::addColumn<int>("kept");
    QTest::newRow("lead-in of zeros") << "Z24000 L5000" << 1600 << 5000;
    QTest::newRow("quiet run one short of a stretch") << "L100 Q1599 L100" << 1600 << 1799;
    QTest::newRow("quiet run of a stretch, bit by bit") << "L100 Q1600 L100" << 7 << 200;
    QTest::newRow("just above the floor") << "L10 N3000 L10" << 1600 << 3020;
    QTest::newRow("stretches around speech") << "Q3000 L200 Z100 L300 Z1700 Q3300 L1 Q2000" << 1600 << 601;
    QTest::newRow("the same, one sample at a time") << "Q3000 L200 Z100 L300 Z1700 Q3300 L1 Q2000" << 1 << 601;
    QTest::newRow("the same, in one buffer") << "Q3000 L200 Z100 L300 Z1700 Q3300 L1 Q2000" << 100000 << 601;
    QTest::newRow("nothing but silence") << "Z5000" << 1600 << 0;
}

void TestSpeechEngine::digitalSilenceIsLeftOut()
{
    QFETCH(QString, runs);
    QFETCH(int, bufferSize);
    QFETCH(int, kept);
    std::vector<std::int16_t> stream;
    std::vector<std::int64_t> expected; // stream positions of the samples to keep
    for (const QString &run : runs.split(u' ')) {
        const int length = run.mid(1).toInt();
        const QChar kind = run.at(0);
        const bool silent = kind == u'Q' || kind == u'Z';
        for (int i = 0; i < length; ++i) {
            const int sign = i % 2 ? -1 : 1;
            const int value = kind == u'L' ? 1000 : kind == u'N' ? 5 : kind == u'Q' ? i % 5 : 0;
            if (!silent || length < DigitalSilenceCutter::minimumRun)
                expected.push_back(std::int64_t(stream.size()));
            stream.push_back(std::int16_t(sign * value));
        }
    }
    DigitalSilenceCutter cutter;
    std::vector<std::int16_t> out;
    for (std::size_t at = 0; at < stream.size(); at += std::size_t(bufferSize))
        cutter.cut(stream.data() + at, std::min(std::size_t(bufferSize), stream.size() - at), out);
    QCOMPARE(out.size(), std::size_t(kept));
    QCOMPARE(out.size(), expected.size());
    QCOMPARE(cutter.keptCount(), std::int64_t(kept));

    // Every kept sample is the stream's, in order, and maps back to its place: as the start of
    // something, to the sample itself; as the end, to one past the sample before it.
    const auto check = [&](std::int64_t from) {
        for (std::int64_t p = from; p < std::int64_t(expected.size()); ++p) {
            const auto i = std::size_t(p);
            if (out[i] != stream[std::size_t(expected[i])]
                || cutter.streamPosition(p, DigitalSilenceCutter::Edge::Start) != expected[i]
                || (p > 0 && cutter.streamPosition(p, DigitalSilenceCutter::Edge::End) != expected[i - 1] + 1))
                return false;
        }
        return true;
    };
    QVERIFY(check(0));
    // After the earlier stretches are folded together, later positions map as before.
    cutter.forgetBefore(kept / 2);
    QVERIFY(check(kept / 2));
}

void TestSpeechEngine::passedSilenceIsKept()
{
    // Speech, a quiet run that is passed (within an utterance), the same run going on after the
    // cutting resumes, speech again: what was passed is kept, the rest of the run is left out
    // once the run is a stretch, and the later speech maps back to its place.
    const std::vector<std::int16_t> loud(100, 1000);
    const std::vector<std::int16_t> zeros(800, 0);
    const std::vector<std::int16_t> moreZeros(2000, 0);
    DigitalSilenceCutter cutter;
    std::vector<std::int16_t> out;
    cutter.cut(loud.data(), loud.size(), out);
    cutter.pass(zeros.data(), zeros.size(), out);
    QCOMPARE(cutter.quietRun(), std::int64_t(800));
    cutter.cut(moreZeros.data(), moreZeros.size(), out);
    QCOMPARE(cutter.quietRun(), std::int64_t(2800));
    cutter.cut(loud.data(), loud.size(), out);
    QCOMPARE(out.size(), std::size_t(1000));
    QCOMPARE(cutter.keptCount(), std::int64_t(1000));
    QCOMPARE(out[899], std::int16_t(0));
    QCOMPARE(out[900], std::int16_t(1000));
    QCOMPARE(cutter.streamPosition(899, DigitalSilenceCutter::Edge::Start), std::int64_t(899));
    QCOMPARE(cutter.streamPosition(900, DigitalSilenceCutter::Edge::Start), std::int64_t(2900));
    QCOMPARE(cutter.streamPosition(900, DigitalSilenceCutter::Edge::End), std::int64_t(900));
}

void TestSpeechEngine::silentLeadIn_data()
{
    // What a source gives while nothing plays, in front of a read sentence: PocketSphinx, fed it,
    // took it for the room's noise and lost the sentence.
    QTest::addColumn<int>("dither"); // the largest sample of the lead-in, in steps of 16 bits
    QTest::newRow("exact zeros") << 0;
    QTest::newRow("rounding noise of one step") << 1;
    QTest::newRow("dither of three steps") << 3;
}

void TestSpeechEngine::silentLeadIn()
{
    QFETCH(int, dither);
    // The sentence of 22 words that opens the LibriVox reader's recordings.
    const auto speech = AudioFileReader::readAll(QStringLiteral("/usr/share/pocketsphinx/test/data/librivox/"
                                                                "sense_and_sensibility_01_austen_64kb-0870.wav"));
    QVERIFY2(speech && !speech->empty(), "pocketsphinx-testdata is installed by scripts/install-deps.sh");
    std::vector<float> alone(*speech);
    alone.insert(alone.end(), 16000, 0.0f); // a second of silence ends the utterance

    constexpr double leadSeconds = 1.5;
    std::vector<float> led(std::size_t(leadSeconds * 16000));
    std::mt19937 random(7);
    std::uniform_int_distribution<int> step(-dither, dither);
    for (float &x : led)
        x = float(step(random)) / 32768.0f;
    led.insert(led.end(), alone.begin(), alone.end());

    if (!m_sentenceAlone)
        m_sentenceAlone = hear(alone);
    const Heard &plain = *m_sentenceAlone;
    const Heard late = hear(led);
    QVERIFY(!plain.finals.empty());
    // The same words, each line 1.5 s later (to a frame of the recognizer, 10 ms): the lead-in
    // moves the lines, it does not stretch them.
    QCOMPARE(wordsOf(late.finals), wordsOf(plain.finals));
    QCOMPARE(late.finals.size(), plain.finals.size());
    for (std::size_t i = 0; i < plain.finals.size(); ++i) {
        const auto &was = plain.finals[i];
        const auto &is = late.finals[i];
        QVERIFY(was.start && was.end && is.start && is.end);
        QVERIFY2(std::abs(*is.start - *was.start - leadSeconds) <= 0.01 + 1e-9
                     && std::abs(*is.end - *was.end - leadSeconds) <= 0.01 + 1e-9,
                 qPrintable(QStringLiteral("line %1 at %2..%3, alone at %4..%5")
                                .arg(i)
                                .arg(*is.start)
                                .arg(*is.end)
                                .arg(*was.start)
                                .arg(*was.end)));
    }
}

QTEST_GUILESS_MAIN(TestSpeechEngine)
#include "tst_speechengine.moc"
