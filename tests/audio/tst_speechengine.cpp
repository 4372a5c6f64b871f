// The system speech engine on PocketSphinx: sentence splitting with apportioned times, the engine
// clock, and recognition of real recorded speech.

#include "audio/sentences.h"
#include "audio/systemspeechengine.h"
#include "testsupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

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

// A recording of Debian's pocketsphinx-testdata (16 kHz, 16-bit little-endian, mono).
std::vector<float> testRecording(const char *name)
{
    QFile file(QStringLiteral("/usr/share/pocketsphinx/test/data/") + QString::fromLatin1(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return samplesFromPCM16(file.readAll());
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
    void recognizesRecordedSpeech_data();
    void recognizesRecordedSpeech();
    void laterUtterancesKeepTheirPlace();

private:
    QTemporaryDir m_runtime;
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
        QCOMPARE(e.code(), 1);
        QCOMPARE(e.message(),
                 QStringLiteral("PocketSphinx には ja-JP の音声モデルがありません(利用できる言語: en-US)。"));
    }
    // A failed start still lets finish() end the update stream.
    auto finished = test::startTask(engine.finish());
    QVERIFY(test::spinUntil([&] { return finished->done; }));
    QVERIFY(engine.updates().isClosed());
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

QTEST_GUILESS_MAIN(TestSpeechEngine)
#include "tst_speechengine.moc"
