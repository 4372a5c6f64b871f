// Speaker separation around the system speech engine, with real recognition (PocketSphinx) and
// our real diarizer, on a meeting of two synthetic voices spoken by espeak-ng: the relay of the
// inner updates, speaker updates after their lines, attribution of the lines to their voices,
// flushes, finishing, and the failures the wrapper reports. Conversations of real people
// (recordings Debian ships) go through the same wrapper and diarizer over an inner engine that
// finalizes each utterance with its exact times, so that only the speakers are measured.

#include "audio/speakerseparatingengine.h"
#include "audio/systemspeechengine.h"
#include "core/async/lifetimeguard.h"
#include "platform/diarizationengine.h"
#include "spokendialogue.h"
#include "testsupport.h"

#include <QTemporaryDir>
#include <QTest>

using namespace tovra;

using People = QList<test::SpokenDialogue::Person>;
Q_DECLARE_METATYPE(People)

namespace {

// An inner engine that knows where the dialogue's utterances lie: it finalizes one line per
// utterance, with the utterance's times, once the audio has gone half a second past its end
// (when a recognizer's voice detection would end it), and the rest at the end.
class ScriptedLinesEngine final : public TranscriptionEngine
{
public:
    explicit ScriptedLinesEngine(std::vector<test::SpokenDialogue::Line> lines)
        : m_lines(std::move(lines))
    {}

    QString name() const override { return QStringLiteral("Scripted"); }
    Task<void> start() override { co_return; }
    void append(const AudioBuffer &buffer) override
    {
        m_clock.accept(buffer.frameLength());
        while (m_next < m_lines.size() && m_clock.frames() >= m_lines[m_next].end + 8000)
            finalizeNext();
    }
    Task<void> flush() override { co_return; }
    Task<void> finish() override
    {
        while (m_next < m_lines.size())
            finalizeNext();
        endUpdates();
        co_return;
    }

private:
    void finalizeNext()
    {
        const auto &line = m_lines[m_next++];
        emitUpdate(
            TranscriptUpdate::Finalized{line.text, EngineClock::seconds(line.begin), EngineClock::seconds(line.end)});
    }

    std::vector<test::SpokenDialogue::Line> m_lines;
    std::size_t m_next = 0;
    EngineClock m_clock;
};

// A diarization engine whose model never arrives: the one thing here that cannot fail for real.
class UnloadableEngine final : public DiarizationEngine
{
public:
    bool isModelCached() const override { return false; }
    Result<std::unique_ptr<StreamingDiarizer>> load(const DiarizerPreset &) override
    {
        return Error{QStringLiteral("download refused")};
    }
};

// The tasks below use an engine of the test function; a test that returns early (a guard ran
// out) leaves them waiting. Each asks the watch of the test's scope after every wait.
Task<std::vector<TranscriptUpdate>> collect(AsyncChannel<TranscriptUpdate> *updates, LifetimeGuard::Watch scope)
{
    std::vector<TranscriptUpdate> all;
    while (scope.alive()) {
        std::optional<TranscriptUpdate> update = co_await updates->receive();
        if (!update)
            break;
        all.push_back(std::move(*update));
    }
    co_return all;
}

// Feeds the dialogue 100 ms at a time; after every `flushEvery` sentences (0: never) it flushes
// in the pause that follows, as the controller does when the voice gate closes.
Task<void> speak(TranscriptionEngine *engine, const test::SpokenDialogue *dialogue, int flushEvery,
                 LifetimeGuard::Watch scope)
{
    std::size_t nextLine = 0;
    for (std::size_t at = 0; at < dialogue->samples.size(); at += 1600) {
        AudioBuffer buffer;
        buffer.samples.assign(dialogue->samples.begin() + std::ptrdiff_t(at),
                              dialogue->samples.begin()
                                  + std::ptrdiff_t(std::min(dialogue->samples.size(), at + 1600)));
        engine->append(buffer);
        // Half a second into the pause after a line.
        if (nextLine < dialogue->lines.size() && std::int64_t(at) >= dialogue->lines[nextLine].end + 8000) {
            ++nextLine;
            if (flushEvery > 0 && nextLine % std::size_t(flushEvery) == 0) {
                co_await engine->flush();
                if (!scope.alive())
                    co_return;
            }
        }
    }
    co_await engine->finish();
}

QStringList statusesOf(const std::vector<TranscriptUpdate> &updates)
{
    QStringList statuses;
    for (const auto &update : updates) {
        if (const auto *status = std::get_if<TranscriptUpdate::Status>(&update.value))
            statuses << status->text;
    }
    return statuses;
}

} // namespace

class TestSpeakerSeparation : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void nameFollowsTheInnerEngine();
    void linesGetTheSpeakerOfTheirVoice_data();
    void linesGetTheSpeakerOfTheirVoice();
    void realPeopleKeepTheirSpeakers_data();
    void realPeopleKeepTheirSpeakers();
    void unloadableModelLeavesLinesWithoutSpeakers();
    void innerStartFailureFailsStart();
    void engineGoesWhileItFinishes();

private:
    QTemporaryDir m_runtime;
    QTemporaryDir m_voices;
    std::optional<test::SpokenDialogue> m_dialogue;
    test::SystemLogCapture m_log;
};

void TestSpeakerSeparation::initTestCase()
{
    qputenv("XDG_RUNTIME_DIR", m_runtime.path().toUtf8());
    // Half the meeting (45 s), with pauses long enough for PocketSphinx to end an utterance
    // after each sentence.
    QString error;
    m_dialogue = test::SpokenDialogue::speak(test::SpokenDialogue::meetingSentences().mid(0, 10),
                                             test::SpokenDialogue::twoVoices(), 1.0, m_voices.path(), &error);
    QVERIFY2(m_dialogue, qPrintable(error));
}

void TestSpeakerSeparation::nameFollowsTheInnerEngine()
{
    SpeakerSeparatingEngine engine(std::make_unique<SystemSpeechEngine>(QStringLiteral("en-US"), true));
    QCOMPARE(engine.name(), QStringLiteral("SpeechAnalyzer+Nemotron3"));
}

void TestSpeakerSeparation::linesGetTheSpeakerOfTheirVoice_data()
{
    QTest::addColumn<int>("flushEvery");
    QTest::newRow("never flushed") << 0;
    // Every flush inserts 2.88 s of silence for the diarizer alone: later lines only find their
    // frames through the shifted timeline.
    QTest::newRow("flushed in every other pause") << 2;
}

void TestSpeakerSeparation::linesGetTheSpeakerOfTheirVoice()
{
    QFETCH(int, flushEvery);
    const test::SpokenDialogue &dialogue = *m_dialogue;

    SpeakerSeparatingEngine engine(std::make_unique<SystemSpeechEngine>(QStringLiteral("en-US"), true));
    LifetimeGuard scope; // goes before the engine
    auto heard = test::startTask(collect(&engine.updates(), scope.watch()));
    auto started = test::startTask(engine.start());
    QVERIFY(test::spinUntil([&] { return started->done; }, 30000));
    QVERIFY(!started->error);
    // The diarizer becomes ready at once (nothing to load), before any audio.
    QVERIFY(test::spinUntil(
        [&] { return m_log.lines().contains(QStringLiteral("OVDBG 話者分離: 準備完了 (開始位置 0 samples)")); }));

    auto spoken = test::startTask(speak(&engine, &dialogue, flushEvery, scope.watch()));
    QVERIFY(test::spinUntil([&] { return spoken->done && heard->done; }, 120000));
    QVERIFY(!spoken->error);
    QVERIFY(engine.updates().isClosed());
    const std::vector<TranscriptUpdate> &updates = *heard->value;

    // Each speaker update names a line finalized before it, by its exact times, once.
    std::vector<const TranscriptUpdate::Finalized *> lines;
    std::vector<int> speakerOfLine;
    int speakerUpdates = 0;
    for (const auto &update : updates) {
        if (const auto *line = std::get_if<TranscriptUpdate::Finalized>(&update.value)) {
            lines.push_back(line);
            speakerOfLine.push_back(-1);
        } else if (const auto *speaker = std::get_if<TranscriptUpdate::Speaker>(&update.value)) {
            ++speakerUpdates;
            bool named = false;
            for (std::size_t i = 0; i < lines.size() && !named; ++i) {
                if (lines[i]->start == speaker->start && lines[i]->end == speaker->end && speakerOfLine[i] < 0) {
                    speakerOfLine[i] = int(speaker->speaker);
                    named = true;
                }
            }
            QVERIFY2(named, "a speaker update came before its line, or named no line");
            QVERIFY(speaker->speaker >= 0 && speaker->speaker < 8);
        }
    }
    QVERIFY(lines.size() >= dialogue.lines.size() / 2);
    // Every line has enough speech for a speaker, the last ones included: finish() resolves
    // them only after the relay has queued them.
    QCOMPARE(speakerUpdates, int(lines.size()));
    QCOMPARE(statusesOf(updates), QStringList{QStringLiteral("PocketSphinx 開始(locale: en-US)")});

    // The voice that spoke most of each line's span is the one it should be attributed to; a
    // line without a speaker counts as wrong.
    std::vector<int> voiceOfLine;
    for (const auto *line : lines) {
        QVERIFY(line->start && line->end);
        voiceOfLine.push_back(dialogue.voiceAt(std::int64_t(*line->start * 16000), std::int64_t(*line->end * 16000)));
    }
    const auto agreement = test::SpokenDialogue::agreement(voiceOfLine, speakerOfLine);
    QVERIFY2(agreement.rate >= 0.8,
             qPrintable(QStringLiteral("%1 % of %2 lines (%3 with a speaker)")
                            .arg(100 * agreement.rate)
                            .arg(lines.size())
                            .arg(speakerUpdates)));
    QCOMPARE(agreement.speakerOfVoice.size(), std::size_t(2));
    QVERIFY(agreement.speakerOfVoice[0] >= 0 && agreement.speakerOfVoice[1] >= 0);
}

void TestSpeakerSeparation::realPeopleKeepTheirSpeakers_data()
{
    using test::SpokenDialogue;
    QTest::addColumn<People>("people");
    QTest::addColumn<int>("flushEvery");
    QTest::addColumn<double>("linesRight");
    const auto reader = SpokenDialogue::librivoxReader();
    const auto woman = SpokenDialogue::channelTestWoman();
    QTest::newRow("the LibriVox reader and the woman") << People{reader, woman} << 0 << 0.9;
    QTest::newRow("the LibriVox reader and the woman, flushed in every other pause")
        << People{reader, woman} << 2 << 0.9;
    QTest::newRow("the card caller and the woman") << People{SpokenDialogue::cardCaller(), woman} << 0 << 0.9;
    QTest::newRow("the LibriVox reader and the PocketSphinx tester")
        << People{reader, SpokenDialogue::pocketsphinxSpeaker()} << 0 << 0.8;
}

void TestSpeakerSeparation::realPeopleKeepTheirSpeakers()
{
    QFETCH(People, people);
    QFETCH(int, flushEvery);
    QFETCH(double, linesRight);
    QString error;
    const auto dialogue = test::SpokenDialogue::join(people, 0.8, &error);
    QVERIFY2(dialogue, qPrintable(error));

    m_log.take();
    SpeakerSeparatingEngine engine(std::make_unique<ScriptedLinesEngine>(dialogue->lines));
    LifetimeGuard scope; // goes before the engine
    auto heard = test::startTask(collect(&engine.updates(), scope.watch()));
    auto started = test::startTask(engine.start());
    QVERIFY(test::spinUntil([&] { return started->done; }));
    QVERIFY(!started->error);
    // Audio before the diarizer is ready has no speaker; ours is ready at once.
    QVERIFY(test::spinUntil(
        [&] { return m_log.lines().contains(QStringLiteral("OVDBG 話者分離: 準備完了 (開始位置 0 samples)")); }));
    auto spoken = test::startTask(speak(&engine, &*dialogue, flushEvery, scope.watch()));
    QVERIFY(test::spinUntil([&] { return spoken->done && heard->done; }, 60000));
    QVERIFY(!spoken->error);

    // The lines come in the order spoken; each gets one speaker update naming it by its times.
    std::vector<int> speakerOfLine(dialogue->lines.size(), -1);
    std::size_t finalized = 0;
    for (const auto &update : *heard->value) {
        if (std::holds_alternative<TranscriptUpdate::Finalized>(update.value)) {
            ++finalized;
        } else if (const auto *speaker = std::get_if<TranscriptUpdate::Speaker>(&update.value)) {
            const auto line = std::find_if(dialogue->lines.begin(), dialogue->lines.end(), [&](const auto &l) {
                return EngineClock::seconds(l.begin) == speaker->start && EngineClock::seconds(l.end) == speaker->end;
            });
            QVERIFY(line != dialogue->lines.end());
            const auto index = std::size_t(line - dialogue->lines.begin());
            QVERIFY(index < finalized);
            QCOMPARE(speakerOfLine[index], -1);
            speakerOfLine[index] = int(speaker->speaker);
        }
    }
    QCOMPARE(finalized, dialogue->lines.size());

    const auto agreement = test::SpokenDialogue::agreement(dialogue->voicesOfLines(), speakerOfLine);
    QVERIFY2(agreement.rate >= linesRight,
             qPrintable(QStringLiteral("%1 % of %2 lines").arg(100 * agreement.rate).arg(dialogue->lines.size())));
    QVERIFY(
        std::all_of(agreement.speakerOfVoice.begin(), agreement.speakerOfVoice.end(), [](int s) { return s >= 0; }));
}

void TestSpeakerSeparation::unloadableModelLeavesLinesWithoutSpeakers()
{
    const std::vector<float> &samples = m_dialogue->samples;
    SpeakerSeparatingEngine engine(std::make_unique<SystemSpeechEngine>(QStringLiteral("en-US"), true),
                                   std::make_shared<UnloadableEngine>());
    LifetimeGuard scope; // goes before the engine
    auto heard = test::startTask(collect(&engine.updates(), scope.watch()));
    auto started = test::startTask(engine.start());
    QVERIFY(test::spinUntil([&] { return started->done; }, 30000));
    QVERIFY(!started->error);
    test::SpokenDialogue firstLines;
    firstLines.samples.assign(samples.begin(), samples.begin() + std::ptrdiff_t(m_dialogue->lines[2].begin));
    firstLines.lines.assign(m_dialogue->lines.begin(), m_dialogue->lines.begin() + 2);
    auto spoken = test::startTask(speak(&engine, &firstLines, 1, scope.watch()));
    QVERIFY(test::spinUntil([&] { return spoken->done && heard->done; }, 60000));

    const std::vector<TranscriptUpdate> &updates = *heard->value;
    QVERIFY(std::any_of(updates.begin(), updates.end(), [](const TranscriptUpdate &u) {
        return std::holds_alternative<TranscriptUpdate::Finalized>(u.value);
    }));
    QVERIFY(std::none_of(updates.begin(), updates.end(), [](const TranscriptUpdate &u) {
        return std::holds_alternative<TranscriptUpdate::Speaker>(u.value);
    }));
    // The inner engine's status and the two of the model come from different threads.
    QStringList statuses = statusesOf(updates);
    statuses.sort();
    QStringList expected{QStringLiteral("PocketSphinx 開始(locale: en-US)"),
                         QStringLiteral("話者分離モデルを準備中…(初回のみ約190MB)"),
                         QStringLiteral("話者分離モデルを準備できませんでした(話者ラベルなしで続行)")};
    expected.sort();
    QCOMPARE(statuses, expected);
    QVERIFY(m_log.lines().contains(QStringLiteral("OVDBG 話者分離: モデル準備失敗 download refused")));
}

void TestSpeakerSeparation::innerStartFailureFailsStart()
{
    // No Japanese model is installed: the inner engine refuses to start.
    SpeakerSeparatingEngine engine(std::make_unique<SystemSpeechEngine>(QStringLiteral("ja-JP"), true));
    QCOMPARE(engine.name(), QStringLiteral("SpeechAnalyzer+Nemotron3"));
    LifetimeGuard scope; // goes before the engine
    auto heard = test::startTask(collect(&engine.updates(), scope.watch()));
    auto started = test::startTask(engine.start());
    QVERIFY(test::spinUntil([&] { return started->done; }));
    QVERIFY(started->failedWith<EngineError>());
    try {
        std::rethrow_exception(started->error);
    } catch (const EngineError &e) {
        QCOMPARE(e.message(),
                 QStringLiteral("PocketSphinx には ja-JP の音声モデルがありません(利用できる言語: en-US)。"));
    }
    // finish() still ends the stream, after the inner one.
    auto finished = test::startTask(engine.finish());
    QVERIFY(test::spinUntil([&] { return finished->done && heard->done; }));
    QVERIFY(!finished->error);
    QVERIFY(engine.updates().isClosed());
    QVERIFY(heard->value->empty());
}

void TestSpeakerSeparation::engineGoesWhileItFinishes()
{
    const test::SpokenDialogue &dialogue = *m_dialogue;
    auto engine =
        std::make_unique<SpeakerSeparatingEngine>(std::make_unique<SystemSpeechEngine>(QStringLiteral("en-US"), true));
    auto started = test::startTask(engine->start());
    QVERIFY(test::spinUntil([&] { return started->done; }, 30000));
    QVERIFY(!started->error);
    // The first line and its pause, then the finish, which waits for the recognition thread.
    const std::size_t spoken = std::min(dialogue.samples.size(), std::size_t(dialogue.lines.front().end + 8000));
    for (std::size_t at = 0; at < spoken; at += 1600) {
        AudioBuffer buffer;
        buffer.samples.assign(dialogue.samples.begin() + std::ptrdiff_t(at),
                              dialogue.samples.begin() + std::ptrdiff_t(std::min(spoken, at + 1600)));
        engine->append(buffer);
    }
    auto finished = test::startTask(engine->finish());
    mainthread::drain();
    QVERIFY(!finished->done);

    engine.reset(); // both engines go while the finish waits
    QVERIFY(test::spinUntil([&] { return finished->done; }, 30000));
    QVERIFY(!finished->error);
}

QTEST_GUILESS_MAIN(TestSpeakerSeparation)
#include "tst_speakerseparation.moc"
