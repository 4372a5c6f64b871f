// The Whisper engine on a scripted runtime, in virtual time: tick gating, quality filters,
// hallucinations, cutting into lines, closing order, finish, the bound on quiet audio, start.

#include "audio/hallucinationphrases.h"
#include "audio/whisperengine.h"
#include "audio/whispermodelmanager.h"
#include "platform/unavailablewhisperruntime.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

using namespace tovra;
using tovra::test::startTask;

using Words = std::vector<WhisperWord>;
// Runs a WhisperEngine against a fake runtime and checks the audio lengths it hands over and the
// updates it sends back. Buffers go in through append(); a tick of the engine's loop or a flush()
// turns them into a live pass for provisional text and a final pass with word timings for finished
// lines, and a collector task gathers the updates. Two virtual clocks keep this under control: one
// drives the engine, the other only the holds that keep a pass waiting. A test scripts the fake
// first, then starts the engine, feeds audio and moves time.
Q_DECLARE_METATYPE(Words)

namespace {

// Stands in for a Whisper model: answers each pass with what the test scripted and records what
// it was asked. A pass may be held until a task of the test ends (one hold per pass, in order).
class FakeTranscriber final : public WhisperTranscriber
{
public:
    struct Call
    {
        std::size_t samples = 0;
        WhisperDecodingOptions options;
    };
    // Throws to make the pass fail.
    using Script = std::function<std::vector<WhisperResult>(const Call &)>;

    // Answers passes without word timestamps, which give the provisional text; `final` answers
    // those with them. An unset script answers with no results.
    Script live;
    Script final;
    std::deque<TaskHandle> liveHolds;
    std::deque<TaskHandle> finalHolds;
    std::vector<Call> calls;

    // Counts the passes of one kind: true for final passes, false for live ones. Calls are
    // recorded before any hold, so a pass that is still waiting counts too.
    int count(bool wordTimestamps) const
    {
        return int(std::count_if(calls.begin(), calls.end(),
                                 [=](const Call &call) { return call.options.wordTimestamps == wordTimestamps; }));
    }

    Task<std::vector<WhisperResult>> transcribe(std::vector<float> samples, WhisperDecodingOptions options) override
    {
        const Call call{samples.size(), options};
        calls.push_back(call);
        auto &holds = options.wordTimestamps ? finalHolds : liveHolds;
        TaskHandle hold;
        if (!holds.empty()) {
            hold = holds.front();
            // The hold is taken off the queue before the wait, so a second pass that starts
            // meanwhile gets the next hold, or none and answers at once. The ordering tests depend
            // on that.
            holds.pop_front();
        }
        co_await hold.join();
        // The script is chosen after the hold has ended, and an exception it throws leaves through
        // the task, just as a failing model's would.
        const Script &script = options.wordTimestamps ? final : live;
        co_return script ? script(call) : std::vector<WhisperResult>();
    }
};

class FakeRuntime final : public WhisperRuntime
{
public:
    // Made together with the runtime, so a test can script the passes before the engine has asked
    // for a transcriber.
    std::shared_ptr<FakeTranscriber> transcriber = std::make_shared<FakeTranscriber>();
    std::vector<WhisperConfig> configs;
    bool local = true; // false: the models live on a server

    Task<std::shared_ptr<WhisperTranscriber>> createTranscriber(WhisperConfig config) override
    {
        configs.push_back(config);
        co_return transcriber;
    }
    bool readsLocalModels() const override { return local; }
};

WhisperSegment segment(const QString &text, Words words = {})
{
    // The three measures lie inside the limits that qualityLimits() probes (at least -1.0, at most
    // 2.4 and at most 0.6), so a segment is kept unless a test changes one of them.
    WhisperSegment s;
    s.text = text;
    s.avgLogProb = -0.2f;
    s.compressionRatio = 1.2f;
    s.noSpeechProb = 0.1f;
    s.words = std::move(words);
    return s;
}

std::vector<WhisperResult> results(std::vector<WhisperSegment> segments)
{
    WhisperResult result;
    result.segments = std::move(segments);
    return {result};
}

FakeTranscriber::Script answer(const QString &text, Words words = {})
{
    return [text, words](const FakeTranscriber::Call &) { return results({segment(text, words)}); };
}

FakeTranscriber::Script failing(const QString &message)
{
    return
        [message](const FakeTranscriber::Call &) -> std::vector<WhisperResult> { throw WhisperRuntimeError(message); };
}

AudioBuffer buffer(float level)
{
    // 1600 samples are 0.1 s at 16 kHz. All samples are equal, so the RMS is the level itself: 0.1
    // is over the engine's threshold of 0.01 in these tests and 0.0 is under it.
    return AudioBuffer{std::vector<float>(1600, level)};
}

QString timed(const QString &text, std::optional<double> start, std::optional<double> end)
{
    // Two decimals hide float rounding in the expected strings, and an absent time shows as "nil"
    // so it cannot pass for 0.00.
    const auto number = [](std::optional<double> v) { return v ? QString::number(*v, 'f', 2) : QStringLiteral("nil"); };
    return text + u'@' + number(start) + u'-' + number(end);
}

struct Collected
{
    QList<TranscriptUpdate> updates;
    bool ended = false;

    QStringList finalized() const
    {
        QStringList lines;
        for (const auto &update : updates) {
            if (const auto *f = std::get_if<TranscriptUpdate::Finalized>(&update.value))
                lines << timed(f->text, f->start, f->end);
        }
        return lines;
    }
    QStringList volatiles() const
    {
        QStringList texts;
        for (const auto &update : updates) {
            // A missing start shows as -1.00, which no expected text contains.
            if (const auto *v = std::get_if<TranscriptUpdate::Volatile>(&update.value))
                texts << v->text + u'@' + QString::number(v->start.value_or(-1), 'f', 2);
        }
        return texts;
    }
    template<class Kind>
    QStringList texts() const
    {
        QStringList texts;
        for (const auto &update : updates) {
            if (const auto *k = std::get_if<Kind>(&update.value))
                texts << k->text;
        }
        return texts;
    }
};

Task<void> collect(WhisperEngine *engine, std::shared_ptr<Collected> into)
{
    // Ends when the engine closes its stream of updates, so `ended` tells a test that finish() got
    // that far. The engine is held by a plain pointer and has to outlive this task; the collected
    // data is shared and may outlast either side.
    while (auto update = co_await engine->updates().receive())
        into->updates.append(*update);
    into->ended = true;
}

// Holds a pass of the fake: runs on the test's release clock, which only release() moves.
Task<void> waitForRelease()
{
    co_await sleepForSeconds(1);
}

constexpr auto kTick = std::chrono::milliseconds(600);

} // namespace

class TestWhisperEngine : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void creationClampsWindowAndThreshold_data();
    void creationClampsWindowAndThreshold();
    void tickGating_data();
    void tickGating();
    void qualityLimits_data();
    void qualityLimits();
    void hallucinations_data();
    void hallucinations();
    void cuttingIntoLines_data();
    void cuttingIntoLines();
    void passFailures_data();
    void passFailures();
    void finishWaitsForAPassUnderWay_data();
    void finishWaitsForAPassUnderWay();
    void closingsKeepTheirOrder();
    void aLateLivePassLeavesTheNextSegmentAlone();
    void quietAudioIsBounded_data();
    void quietAudioIsBounded();
    void startFailures_data();
    void startFailures();
    void configurationFromTheModelFolder_data();
    void configurationFromTheModelFolder();
    void aServersModelIsTakenAsNamed();

private:
    // The engine under test on the fake runtime, with its updates collected.
    void makeEngine(double window = 12, QString modelID = QStringLiteral("openai_whisper-tiny"),
                    std::shared_ptr<WhisperRuntime> runtime = {});
    void startEngine();
    void feed(int loudBuffers, int quietBuffers);
    void flush();
    TaskHandle hold();
    void release();
    // Dereferences the optional directly, so it may only be given names that the model manager
    // accepts as folder names.
    QString modelFolder(const QString &id) const { return *WhisperModelManager::modelDirectory(id); }
    static void touch(const QString &path, qsizetype bytes = 4);

    QTemporaryDir m_home;
    VirtualClock m_clock;
    // Separate from the engine's clock so that a test can run ticks without ending a hold, and end
    // a hold without causing a tick.
    VirtualClock m_releaseClock;
    std::shared_ptr<FakeRuntime> m_runtime;
    // Points into the transcriber owned by `m_runtime`; valid from makeEngine() until cleanup().
    FakeTranscriber *m_fake = nullptr;
    std::unique_ptr<WhisperEngine> m_engine;
    std::shared_ptr<Collected> m_out;
    TaskHandle m_collector;
    test::SystemLogCapture m_log;
};

void TestWhisperEngine::initTestCase()
{
    QVERIFY(m_home.isValid());
    // Set before anything looks up the models folder. The comparison below proves that the root
    // now lies in the temporary directory, which matters because tests create model folders and
    // the engine deletes incomplete ones.
    qputenv("HOME", m_home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral("config")).toUtf8());
    qputenv("XDG_RUNTIME_DIR", m_home.path().toUtf8());
    QCOMPARE(WhisperModelManager::modelsRoot(),
             std::optional<QString>(
                 m_home.filePath(QStringLiteral("Documents/huggingface/models/argmaxinc/whisperkit-coreml"))));
}

void TestWhisperEngine::init()
{
    // Qt calls init() before each data row, so model folders made by one row cannot change which
    // log lines or configuration the next one sees.
    QDir(m_home.filePath(QStringLiteral("Documents"))).removeRecursively();
    m_log.take();
}

void TestWhisperEngine::cleanup()
{
    // The order matters: the collector uses the engine by plain pointer and is cancelled first,
    // then held passes are let go so that none still waits when the engine is destroyed. Settling
    // lets the remaining tasks end before the runtime is dropped.
    m_collector.cancel();
    release();
    m_engine.reset();
    m_clock.settle();
    m_runtime.reset();
    m_fake = nullptr;
}

void TestWhisperEngine::makeEngine(double window, QString modelID, std::shared_ptr<WhisperRuntime> runtime)
{
    // The fake is created even when the test passes its own runtime, so `m_fake` is always valid
    // and a test can check that the fake was never asked for a transcriber.
    m_runtime = std::make_shared<FakeRuntime>();
    m_fake = m_runtime->transcriber.get();
    if (!runtime)
        runtime = m_runtime;
    m_engine = std::make_unique<WhisperEngine>(runtime, modelID, QStringLiteral("ja"), window, 0.01f, true, m_clock);
    m_out = std::make_shared<Collected>();
    // Collecting begins before the engine starts, so the status updates of the start are gathered
    // along with everything later.
    m_collector = spawn(collect(m_engine.get(), m_out), m_clock);
}

void TestWhisperEngine::startEngine()
{
    auto started = startTask(m_engine->start(), m_clock);
    m_clock.settle();
    QVERIFY(started->done);
    QVERIFY(!started->error);
}

// The loud part comes first, so the quiet part is the trailing silence. feed(5, 10) is the usual
// segment of these tests: 0.5 s of speech is just enough to be transcribed and 1.0 s of silence
// enough to close it, both at the next tick.
void TestWhisperEngine::feed(int loudBuffers, int quietBuffers)
{
    for (int i = 0; i < loudBuffers; ++i)
        m_engine->append(buffer(0.1f));
    for (int i = 0; i < quietBuffers; ++i)
        m_engine->append(buffer(0.0f));
}

void TestWhisperEngine::flush()
{
    auto flushed = startTask(m_engine->flush(), m_clock);
    // Settling runs the tasks that are ready without moving time. The flush has to be complete
    // afterwards, so this helper does not suit a test that holds a final pass; such a test starts
    // the flush itself.
    m_clock.settle();
    QVERIFY(flushed->done);
}

TaskHandle TestWhisperEngine::hold()
{
    // The task sleeps for one second of the release clock from now on, so one release() ends all
    // holds made before it.
    return spawn(waitForRelease(), m_releaseClock);
}

void TestWhisperEngine::release()
{
    // The release clock goes first, to end the holds; settling the engine's clock then lets the
    // passes that waited on them run on.
    m_releaseClock.advanceSeconds(1);
    m_clock.settle();
}

void TestWhisperEngine::touch(const QString &path, qsizetype bytes)
{
    // Creates the missing parent folders too, so a marker file deep inside a model folder can be
    // made in one call.
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(bytes, 'x'));
}

// ---- Creation -------------------------------------------------------------------------------

void TestWhisperEngine::creationClampsWindowAndThreshold_data()
{
    QTest::addColumn<double>("window");
    QTest::addColumn<float>("threshold");
    QTest::addColumn<double>("expectedWindow");
    QTest::addColumn<float>("expectedThreshold");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    QTest::newRow("as given") << 12.0 << 0.02f << 12.0 << 0.02f;
    QTest::newRow("below the least") << 3.9 << 0.0005f << 4.0 << 0.001f;
    // Comparisons with a NaN are false, so a clamp has to be written so that this case falls to
    // the least value; otherwise the NaN would survive into the window and the threshold.
    QTest::newRow("not a number") << nan << float(nan) << 4.0 << 0.001f;
}

void TestWhisperEngine::creationClampsWindowAndThreshold()
{
    QFETCH(double, window);
    QFETCH(float, threshold);
    QFETCH(double, expectedWindow);
    QFETCH(float, expectedThreshold);
    const WhisperEngine engine(std::make_shared<FakeRuntime>(), QStringLiteral("openai_whisper-tiny"),
                               QStringLiteral("ja"), window, threshold, true, m_clock);
    QCOMPARE(engine.name(), QStringLiteral("WhisperKit"));
    QCOMPARE(engine.maxWindowSeconds(), expectedWindow);
    QCOMPARE(engine.silenceRMSThreshold(), expectedThreshold);
}

// ---- Tick loop ------------------------------------------------------------------------------

void TestWhisperEngine::tickGating_data()
{
    QTest::addColumn<double>("window");
    QTest::addColumn<int>("loud");
    QTest::addColumn<int>("quiet");
    QTest::addColumn<bool>("transcribed");
    QTest::addColumn<bool>("closed");
    QTest::addColumn<QString>("tickLine");

    // Buffers are 0.1 s; lengths add up as doubles, so nine quiet buffers stay under 0.9 s.
    QTest::newRow("0.9 s of audio") << 12.0 << 9 << 0 << false << false
                                    << QStringLiteral("WK tick 1: window=0.9s voiced=0.9 silence=0.0");
    // Long enough, but 0.4 s of speech is too little: length and voiced time are separate
    // conditions, and the next row passes with 0.5 s voiced in a shorter window.
    QTest::newRow("1.2 s, 0.4 s voiced") << 12.0 << 4 << 8 << false << false
                                         << QStringLiteral("WK tick 1: window=1.2s voiced=0.4 silence=0.8");
    QTest::newRow("exactly 0.5 s voiced")
        << 12.0 << 5 << 5 << true << false << QStringLiteral("WK tick 1: window=1.0s voiced=0.5 silence=0.5");
    QTest::newRow("nine quiet buffers") << 12.0 << 5 << 9 << true << false
                                        << QStringLiteral("WK tick 1: window=1.4s voiced=0.5 silence=0.9");
    // Compared with the row above, one more quiet buffer closes the segment. The tick then runs
    // both passes, first the live one and then the final one.
    QTest::newRow("ten quiet buffers") << 12.0 << 5 << 10 << true << true
                                       << QStringLiteral("WK tick 1: window=1.5s voiced=0.5 silence=1.0");
    QTest::newRow("just under the window")
        << 4.0 << 39 << 0 << true << false << QStringLiteral("WK tick 1: window=3.9s voiced=3.9 silence=0.0");
    // A full window closes the segment although there is no silence at all; one buffer less, 3.9
    // s, leaves it open.
    QTest::newRow("window reached") << 4.0 << 40 << 0 << true << true
                                    << QStringLiteral("WK tick 1: window=4.0s voiced=4.0 silence=0.0");
}

void TestWhisperEngine::tickGating()
{
    QFETCH(double, window);
    QFETCH(int, loud);
    QFETCH(int, quiet);
    QFETCH(bool, transcribed);
    QFETCH(bool, closed);
    QFETCH(QString, tickLine);

    makeEngine(window);
    m_fake->live = answer(QStringLiteral("こんにちは"));
    m_fake->final = answer(QStringLiteral("こんにちは。"), {{QStringLiteral("こんにちは。"), 0.2f, 0.8f}});
    startEngine();
    feed(loud, quiet);
    // Each pass must get the whole segment with its trailing silence: 5 loud and 10 quiet buffers
    // make 15 * 1600 = 24000 samples.
    const std::size_t frames = std::size_t(loud + quiet) * 1600;

    // Stopping 1 ms short and then moving by 1 ms pins the first tick to exactly 600 ms. The log
    // is emptied in between, so the first line afterwards belongs to that tick.
    m_clock.advance(std::chrono::milliseconds(599));
    QVERIFY(m_fake->calls.empty()); // no tick before 0.6 s
    m_log.take();
    m_clock.advance(std::chrono::milliseconds(1));
    QCOMPARE(m_log.take().value(0), QStringLiteral("OVDBG ") + tickLine);
    QCOMPARE(m_fake->count(false), transcribed ? 1 : 0);
    QCOMPARE(m_fake->count(true), closed ? 1 : 0);
    for (const auto &call : m_fake->calls) {
        QCOMPARE(call.samples, frames);
        QCOMPARE(call.options.language, QStringLiteral("ja"));
    }
    QCOMPARE(m_out->volatiles(), transcribed ? QStringList{QStringLiteral("こんにちは@0.00")} : QStringList());
    QCOMPARE(m_out->finalized(), closed ? QStringList{QStringLiteral("こんにちは。@0.20-0.80")} : QStringList());

    // A closed segment is gone; an open one is transcribed again at the next tick.
    m_clock.advance(kTick);
    // Nothing was fed since the last tick. An open segment goes from one live pass to two, a
    // closed one stays at one, and audio that did not qualify stays at none.
    QCOMPARE(m_fake->count(false), transcribed && !closed ? 2 : int(transcribed));
    QCOMPARE(m_fake->count(true), closed ? 1 : 0);
}

// ---- What the passes keep -------------------------------------------------------------------

void TestWhisperEngine::qualityLimits_data()
{
    QTest::addColumn<float>("noSpeech");
    QTest::addColumn<float>("avgLogProb");
    QTest::addColumn<float>("compression");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("kept");

    const float inf = std::numeric_limits<float>::infinity();
    const QString text = QStringLiteral("本題に入ります");
    QTest::newRow("no-speech probability at 0.6") << 0.6f << -0.2f << 1.2f << text << true;
    // The limits themselves are allowed. nextafter() gives the closest float beyond a limit, so
    // these rows would catch a comparison that includes or excludes the wrong side.
    QTest::newRow("no-speech probability above") << std::nextafter(0.6f, inf) << -0.2f << 1.2f << text << false;
    QTest::newRow("log-probability at -1.0") << 0.1f << -1.0f << 1.2f << text << true;
    QTest::newRow("log-probability below") << 0.1f << std::nextafter(-1.0f, -inf) << 1.2f << text << false;
    QTest::newRow("compression ratio at 2.4") << 0.1f << -0.2f << 2.4f << text << true;
    QTest::newRow("compression ratio above") << 0.1f << -0.2f << std::nextafter(2.4f, inf) << text << false;
    // A measure that is not a number drops the segment, so the check has to ask whether the value
    // is within the limit; asking whether it is beyond the limit would be false for a NaN and keep
    // it.
    QTest::newRow("measure not a number") << std::numeric_limits<float>::quiet_NaN() << -0.2f << 1.2f << text << false;
    QTest::newRow("hallucinated phrase") << 0.1f << -0.2f << 1.2f << QStringLiteral("ご視聴ありがとうございました")
                                         << false;
}

void TestWhisperEngine::qualityLimits()
{
    QFETCH(float, noSpeech);
    QFETCH(float, avgLogProb);
    QFETCH(float, compression);
    QFETCH(QString, text);
    QFETCH(bool, kept);

    makeEngine();
    // Every pass answers the segment under test next to one that is always kept.
    const auto script = [=](const FakeTranscriber::Call &call) {
        WhisperSegment tested = segment(text);
        tested.noSpeechProb = noSpeech;
        tested.avgLogProb = avgLogProb;
        tested.compressionRatio = compression;
        WhisperSegment other = segment(QStringLiteral("以上です"));
        if (call.options.wordTimestamps) {
            tested.words = {{text, 0.1f, 0.6f}};
            // The gap from 0.6 to 2.0 s is longer than the pause that splits lines, so each
            // segment gets a line of its own and a dropped one leaves the other's times as they
            // are.
            other.words = {{QStringLiteral("以上です"), 2.0f, 2.5f}};
        }
        return results({tested, other});
    };
    m_fake->live = script;
    m_fake->final = script;
    startEngine();
    feed(5, 10);
    m_clock.advance(kTick);

    // The provisional text joins the kept segments with nothing between them; a dropped segment is
    // absent from it just as from the final lines.
    QCOMPARE(m_out->texts<TranscriptUpdate::Volatile>(),
             QStringList{kept ? text + QStringLiteral("以上です") : QStringLiteral("以上です")});
    const QStringList lines = kept
        ? QStringList{text + QStringLiteral("@0.10-0.60"), QStringLiteral("以上です@2.00-2.50")}
        : QStringList{QStringLiteral("以上です@2.00-2.50")};
    QCOMPARE(m_out->finalized(), lines);
}

void TestWhisperEngine::hallucinations_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("language");
    QTest::addColumn<bool>("hallucination");

    QTest::newRow("capitals and two exclamation marks")
        << QStringLiteral("Thanks for watching!!") << QStringLiteral("en-US") << true;
    // Up to four characters beyond a known phrase still match and five do not. The space before
    // the extra letters does not count, or this row would already have five.
    QTest::newRow("four letters more") << QStringLiteral("thank you for watching abcd") << QStringLiteral("en-US")
                                       << true;
    QTest::newRow("five letters more") << QStringLiteral("thank you for watching abcde") << QStringLiteral("en-US")
                                       << false;
    QTest::newRow("community subtitles") << QStringLiteral("Subtitles by the Amara.org community")
                                         << QStringLiteral("en") << true;
    QTest::newRow("Japanese with a full stop")
        << QStringLiteral("ご視聴ありがとうございました。") << QStringLiteral("ja") << true;
    QTest::newRow("full-width marks and spaces")
        << QStringLiteral("　チャンネル登録、お願いします！？ ") << QStringLiteral("ja-JP") << true;
    // Extra length is counted in characters, not UTF-16 units: four waving hands take eight units
    // and still match.
    QTest::newRow("four characters of two code units each")
        << QStringLiteral("バイバイ👋👋👋👋") << QStringLiteral("ja") << true;
    QTest::newRow("five of them") << QStringLiteral("バイバイ👋👋👋👋👋") << QStringLiteral("ja") << false;
    // Plain "ja" and "en", or a tag such as "en-US", select one list; with any other language,
    // such as "fr" below, both lists apply.
    QTest::newRow("Japanese list only for ja")
        << QStringLiteral("Thanks for watching") << QStringLiteral("ja") << false;
    QTest::newRow("English list only for en")
        << QStringLiteral("ご視聴ありがとうございました") << QStringLiteral("en") << false;
    QTest::newRow("other language, Japanese phrase")
        << QStringLiteral("ご視聴ありがとうございました") << QStringLiteral("fr") << true;
    QTest::newRow("other language, English phrase")
        << QStringLiteral("see you next time") << QStringLiteral("fr") << true;
    QTest::newRow("real speech") << QStringLiteral("今日の議題は予算です") << QStringLiteral("ja") << false;
    QTest::newRow("empty") << QString() << QStringLiteral("ja") << false;
    // Once the marks and spaces are removed nothing is left, and an empty text must not count as
    // close to a short phrase.
    QTest::newRow("only removed marks") << QStringLiteral(" 。、.,!?！？…\u3000 ") << QStringLiteral("fr") << false;
}

void TestWhisperEngine::hallucinations()
{
    QFETCH(QString, text);
    QFETCH(QString, language);
    QFETCH(bool, hallucination);
    QCOMPARE(HallucinationPhrases::isHallucination(text, language), hallucination);
}

// ---- Cutting the final pass into lines ------------------------------------------------------

void TestWhisperEngine::cuttingIntoLines_data()
{
    QTest::addColumn<Words>("words");
    QTest::addColumn<QStringList>("segmentTexts"); // of the final pass, when it has no words
    QTest::addColumn<QStringList>("lines");

    const auto w = [](const char *text, float start, float end) {
        return WhisperWord{QString::fromUtf8(text), start, end};
    };
    // The segment starts 1 s into the engine's audio.
    QTest::newRow("pause over 0.6 s") << Words{w("a", 0.0f, 0.5f), w("b", 0.6f, 1.0f), w("c", 1.8f, 2.0f)}
                                      << QStringList()
                                      << QStringList{QStringLiteral("ab@1.00-2.00"), QStringLiteral("c@2.80-3.00")};
    QTest::newRow("after a sentence end")
        << Words{w("今日は。", 0.0f, 0.5f), w("晴れ", 0.5f, 1.0f)} << QStringList()
        << QStringList{QStringLiteral("今日は。@1.00-1.50"), QStringLiteral("晴れ@1.50-2.00")};
    QTest::newRow("not after a comma") << Words{w("今日は、", 0.0f, 0.5f), w("晴れ", 0.5f, 1.0f)} << QStringList()
                                       << QStringList{QStringLiteral("今日は、晴れ@1.00-2.00")};
    Words long_;
    for (int i = 0; i < 10; ++i)
        long_.push_back(w("w", float(i), float(i + 1)));
    // The length is looked at after a word has joined: eight words make exactly 8 s, which is not
    // past the limit, so the ninth still joins, and at 9 s the line is cut. The tenth word is left
    // for the next line.
    QTest::newRow("past 8 s, by one word")
        << long_ << QStringList()
        << QStringList{QStringLiteral("wwwwwwwww@1.00-10.00"), QStringLiteral("w@10.00-11.00")};
    // The model's words carry their own leading spaces. They are joined as they are and only the
    // ends of a line are trimmed, which gives "Hello world." and, after the full stop, "Next".
    QTest::newRow("spaces of the words stay")
        << Words{w(" Hello", 0.0f, 0.4f), w(" world.", 0.4f, 0.9f), w(" Next", 1.0f, 1.3f)} << QStringList()
        << QStringList{QStringLiteral("Hello world.@1.00-1.90"), QStringLiteral("Next@2.00-2.30")};
    // The 0.8 s gap splits the blank word off into its own chunk, which is empty once trimmed and
    // therefore sends no line.
    QTest::newRow("a blank chunk is no line")
        << Words{w(" ", 0.0f, 0.2f), w("x", 1.0f, 1.2f)} << QStringList() << QStringList{QStringLiteral("x@2.00-2.20")};
    // Without word timings there is nothing to cut by, so the segment texts become one trimmed
    // line that spans the whole segment: 3 s of audio from the 1 s offset, 1.00-4.00.
    QTest::newRow("no word timings") << Words() << QStringList{QStringLiteral("Hello"), QStringLiteral(" world ")}
                                     << QStringList{QStringLiteral("Hello world@1.00-4.00")};
}

void TestWhisperEngine::cuttingIntoLines()
{
    QFETCH(Words, words);
    QFETCH(QStringList, segmentTexts);
    QFETCH(QStringList, lines);

    makeEngine();
    m_fake->final = [=](const FakeTranscriber::Call &) {
        std::vector<WhisperSegment> segments;
        if (!words.empty()) {
            QString text;
            for (const auto &word : words)
                text += word.text;
            segments.push_back(segment(text, words));
        }
        // Segments made here have no words, so a row fills either `words` or `segmentTexts`, not
        // both.
        for (const QString &text : segmentTexts)
            segments.push_back(segment(text));
        return results(segments);
    };
    startEngine();
    feed(0, 10);
    flush(); // too little speech: dropped, but its second counts
    QVERIFY(m_fake->calls.empty());
    // Time does not move in this test, so no tick runs and the flush alone causes the single final
    // pass.
    feed(30, 0);
    flush();
    QCOMPARE(m_fake->count(true), 1);
    QCOMPARE(m_out->finalized(), lines);
}

void TestWhisperEngine::passFailures_data()
{
    QTest::addColumn<QString>("live"); // "text", "nothing" or "fails"
    QTest::addColumn<QString>("final"); // "words", "nothing" or "fails"
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("failures");

    const QStringList none;
    // The last provisional text becomes the line, timed by the segment because it has no word
    // timings: 15 buffers give 0.00-1.50. No failure is reported, since a line did come out.
    QTest::newRow("final pass fails: the provisional text stands")
        << QStringLiteral("text") << QStringLiteral("fails") << QStringList{QStringLiteral("仮の文@0.00-1.50")} << none;
    QTest::newRow("final pass finds nothing") << QStringLiteral("text") << QStringLiteral("nothing")
                                              << QStringList{QStringLiteral("仮の文@0.00-1.50")} << none;
    // With no provisional text either, the segment ends without a line and, as in the rows above,
    // without a failure update.
    QTest::newRow("nothing to stand in") << QStringLiteral("nothing") << QStringLiteral("fails") << QStringList()
                                         << none;
    // A live pass that fails is reported, but the closing of the segment does not depend on it, so
    // the final pass still delivers its line.
    QTest::newRow("live pass fails, closing goes on")
        << QStringLiteral("fails") << QStringLiteral("words") << QStringList{QStringLiteral("確定文@0.30-1.20")}
        << QStringList{QStringLiteral("Whisper 変換エラー: GPU lost")};
}

void TestWhisperEngine::passFailures()
{
    QFETCH(QString, live);
    QFETCH(QString, final);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, failures);

    makeEngine();
    const auto script = [](const QString &mode, FakeTranscriber::Script good) -> FakeTranscriber::Script {
        if (mode == u"fails")
            return failing(QStringLiteral("GPU lost"));
        if (mode == u"nothing")
            return [](const FakeTranscriber::Call &) { return std::vector<WhisperResult>(); };
        return good;
    };
    m_fake->live = script(live, answer(QStringLiteral("仮の文")));
    m_fake->final = script(final, answer(QStringLiteral("確定文"), {{QStringLiteral("確定文"), 0.3f, 1.2f}}));
    startEngine();
    feed(5, 10); // the tick transcribes and closes
    m_clock.advance(kTick);
    QCOMPARE(m_fake->count(true), 1);
    QCOMPARE(m_out->finalized(), lines);
    QCOMPARE(m_out->texts<TranscriptUpdate::Failure>(), failures);

    m_clock.advance(kTick); // the loop goes on
    feed(5, 10);
    m_clock.advance(kTick);
    // One live pass for each of the two segments. The tick between them found no audio and asked
    // for nothing, and a failure in the first segment did not stop the loop.
    QCOMPARE(m_fake->count(false), 2);
}

// ---- Closing order and the end --------------------------------------------------------------

void TestWhisperEngine::finishWaitsForAPassUnderWay_data()
{
    QTest::addColumn<bool>("finalPass"); // which pass is under way when finish() is called
    QTest::addColumn<int>("loud");
    QTest::addColumn<int>("quiet");
    // Continuous speech of 1.5 s, so the tick starts a live pass but does not close. finish() then
    // has to wait for that pass and still run the final pass itself.
    QTest::newRow("live pass") << false << 15 << 0;
    QTest::newRow("final pass of the tick's closing") << true << 5 << 10;
}

void TestWhisperEngine::finishWaitsForAPassUnderWay()
{
    QFETCH(bool, finalPass);
    QFETCH(int, loud);
    QFETCH(int, quiet);

    makeEngine();
    m_fake->live = answer(QStringLiteral("一つ目"));
    m_fake->final = answer(QStringLiteral("一つ目。"), {{QStringLiteral("一つ目。"), 0.1f, 1.0f}});
    (finalPass ? m_fake->finalHolds : m_fake->liveHolds).push_back(hold());
    startEngine();
    feed(loud, quiet);
    m_clock.advance(kTick);
    // A held live pass is the only call so far; a held final pass is the second, after the live
    // pass of the same tick.
    QCOMPARE(m_fake->calls.size(), std::size_t(finalPass ? 2 : 1));

    auto finished = startTask(m_engine->finish(), m_clock);
    m_clock.settle();
    // finish() must neither return nor end the stream of updates while a pass is running, or the
    // line of that pass would be lost.
    QVERIFY(!finished->done);
    QVERIFY(!m_out->ended);

    release();
    QVERIFY(finished->done);
    QVERIFY(m_out->ended);
    QCOMPARE(m_out->volatiles(), QStringList{QStringLiteral("一つ目@0.00")});
    QCOMPARE(m_out->finalized(), QStringList{QStringLiteral("一つ目。@0.10-1.00")});
    // One final pass in both rows: finish() closes the segment that is still open in the first,
    // and does not close the tick's segment a second time in the second.
    QCOMPARE(m_fake->count(true), 1);
    QCOMPARE(m_clock.pendingTimers(), 0); // the loop is gone
}

void TestWhisperEngine::closingsKeepTheirOrder()
{
    makeEngine();
    m_fake->live = answer(QStringLiteral("一つ目"));
    m_fake->final = [](const FakeTranscriber::Call &call) {
        // The first segment is 1.5 s long, the second 2 s.
        const QString text = call.samples == 24000 ? QStringLiteral("一つ目。") : QStringLiteral("二つ目。");
        return results({segment(text, {{text, 0.1f, 1.0f}})});
    };
    m_fake->finalHolds.push_back(hold()); // only the first final pass waits
    startEngine();
    feed(5, 10);
    m_clock.advance(kTick); // the tick closes the first segment; its final pass is held
    QCOMPARE(m_fake->count(true), 1);

    feed(20, 0); // the gate pauses after the next utterance
    // Started by hand because this flush cannot complete yet: it has to wait for the closing that
    // began before it. The second final pass has no hold, so without that wait its line would come
    // out first.
    auto flushed = startTask(m_engine->flush(), m_clock);
    m_clock.settle();
    QVERIFY(!flushed->done);
    QVERIFY(m_out->finalized().isEmpty());

    release();
    QVERIFY(flushed->done);
    // The second segment starts 1.5 s into the audio, so its word at 0.1-1.0 s shows as 1.60-2.50.
    QCOMPARE(m_out->finalized(),
             (QStringList{QStringLiteral("一つ目。@0.10-1.00"), QStringLiteral("二つ目。@1.60-2.50")}));
}

void TestWhisperEngine::aLateLivePassLeavesTheNextSegmentAlone()
{
    // A live pass that ends after its segment was closed belongs to a finalized line: it is not
    // shown, not kept as the stand-in text of the next segment, and its closing rule does not
    // close the next segment.
    makeEngine();
    m_fake->live = answer(QStringLiteral("前の文"));
    // Counts the final passes so that the first succeeds and the second throws. The count is
    // shared because std::function copies the lambda, and a copied counter would start over.
    auto finalPasses = std::make_shared<int>(0);
    m_fake->final = [finalPasses](const FakeTranscriber::Call &) {
        if (++*finalPasses > 1)
            throw WhisperRuntimeError(QStringLiteral("busy"));
        return results({segment(QStringLiteral("前の文です"), {{QStringLiteral("前の文です"), 0.0f, 1.4f}})});
    };
    m_fake->liveHolds.push_back(hold());
    startEngine();
    feed(5, 10); // a pause: the tick would close this segment after its live pass
    m_clock.advance(kTick); // the live pass is held
    QCOMPARE(m_fake->count(false), 1);
    flush(); // the gate paused: the segment is closed while the pass runs
    QCOMPARE(m_out->finalized(), QStringList{QStringLiteral("前の文です@0.00-1.40")});

    feed(3, 0); // the next utterance begins
    // The late live pass now answers while 0.3 s of the next utterance is already open. Its text
    // must not show up as provisional text at any time.
    release();
    QVERIFY(m_out->volatiles().isEmpty());
    feed(12, 0);
    flush(); // its final pass fails: there is no stand-in text
    QCOMPARE(m_fake->count(true), 2);
    // All 15 buffers arrive in one pass, 3 fed before the release and 12 after it, which shows
    // that the late pass did not close the new segment early.
    QCOMPARE(m_fake->calls.back().samples, std::size_t(15 * 1600)); // the whole utterance
    // A failed final pass normally falls back on the provisional text. Only the first line is
    // here, so the late answer was not kept as that text.
    QCOMPARE(m_out->finalized(), QStringList{QStringLiteral("前の文です@0.00-1.40")});
}

// ---- The bound on quiet audio ---------------------------------------------------------------

void TestWhisperEngine::quietAudioIsBounded_data()
{
    QTest::addColumn<int>("click"); // loud buffers before the quiet run
    QTest::addColumn<int>("quiet");
    QTest::addColumn<std::size_t>("samples"); // handed to the final pass
    QTest::addColumn<QString>("line");

    // Window 4 s, then 1 s of speech.
    QTest::newRow("a short quiet run stays whole") << 0 << 20 << std::size_t(48000) << QStringLiteral("話@0.00-3.00");
    // Of the 60 s of quiet the last 4 s stay, and with 1 s of speech that makes 5 s or 80000
    // samples. What was dropped still counts for the times, so the line starts at 56.00.
    QTest::newRow("a long quiet run keeps one window")
        << 0 << 600 << std::size_t(80000) << QStringLiteral("話@56.00-61.00");
    // The three loud buffers are too little speech to keep the quiet run whole. They go with it
    // but shift the times: 0.3 + 60 - 4 = 56.30.
    QTest::newRow("a click, then a long quiet run")
        << 3 << 600 << std::size_t(80000) << QStringLiteral("話@56.30-61.30");
}

void TestWhisperEngine::quietAudioIsBounded()
{
    QFETCH(int, click);
    QFETCH(int, quiet);
    QFETCH(std::size_t, samples);
    QFETCH(QString, line);

    makeEngine(4);
    m_fake->final = answer(QStringLiteral("話"));
    startEngine();
    // No time passes, so no tick runs, and the bound has to hold without the help of the loop.
    feed(click, quiet); // the gate is off: everything is fed
    feed(10, 0);
    flush();
    QCOMPARE(m_fake->count(true), 1);
    QCOMPARE(m_fake->calls.front().samples, samples);
    QCOMPARE(m_out->finalized(), QStringList{line});
}

// ---- Start ----------------------------------------------------------------------------------

void TestWhisperEngine::startFailures_data()
{
    QTest::addColumn<QString>("modelID");
    QTest::addColumn<bool>("shippedRuntime");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("statuses");

    QTest::newRow("no runtime in this build")
        << QStringLiteral("openai_whisper-tiny") << true << UnavailableWhisperRuntime::message()
        << QStringList{QStringLiteral("Whisper モデルを準備中… (openai_whisper-tiny)")};
    // This name points back at the models root itself. It is refused before the status line about
    // preparing is sent, so no status is expected.
    QTest::newRow("model name that leaves its folder")
        << QStringLiteral("../whisperkit-coreml") << false
        << QStringLiteral(
               "Whisper "
               "モデル名「../whisperkit-coreml」は使えません。英数字と「.」「_」「-」だけの名前にしてください。")
        << QStringList();
}

void TestWhisperEngine::startFailures()
{
    QFETCH(QString, modelID);
    QFETCH(bool, shippedRuntime);
    QFETCH(QString, message);
    QFETCH(QStringList, statuses);

    // What a refused name would reach if it were taken as a folder.
    const QString outside = *WhisperModelManager::modelsRoot() + QStringLiteral("/keep.bin");
    touch(outside);

    makeEngine(12, modelID, shippedRuntime ? std::make_shared<UnavailableWhisperRuntime>() : nullptr);
    auto started = startTask(m_engine->start(), m_clock);
    m_clock.settle();
    QVERIFY(started->done);
    // Checks the type first; the exception is then thrown again only to read its domain and
    // message.
    QVERIFY(started->failedWith<EngineError>());
    try {
        std::rethrow_exception(started->error);
    } catch (const EngineError &error) {
        QCOMPARE(error.domain(), QStringLiteral("WhisperKit"));
        QCOMPARE(error.message(), message);
    }
    QVERIFY(QFile::exists(outside));
    // In neither row does the fake get a request: one uses another runtime, the other stops at the
    // name.
    QVERIFY(m_runtime->configs.empty());
    QCOMPARE(m_out->texts<TranscriptUpdate::Status>(), statuses);
    QCOMPARE(m_clock.pendingTimers(), 0); // no loop

    // Audio is still taken, but nothing comes of it.
    feed(20, 10);
    m_clock.advance(2 * kTick);
    flush();
    // Two tick lengths and a flush go by with 2 s of speech waiting, and still only the statuses
    // of the failed start are there.
    QCOMPARE(m_out->updates.size(), statuses.size());
}

void TestWhisperEngine::configurationFromTheModelFolder_data()
{
    QTest::addColumn<QStringList>("files"); // in the model folder before start
    QTest::addColumn<bool>("local");
    QTest::addColumn<QStringList>("logLines");

    const QString id = QStringLiteral("openai_whisper-base");
    const QStringList markers{QStringLiteral("AudioEncoder.mlmodelc/coremldata.bin"),
                              QStringLiteral("MelSpectrogram.mlmodelc/coremldata.bin"),
                              QStringLiteral("TextDecoder.mlmodelc/coremldata.bin")};
    QTest::newRow("complete folder") << markers << true
                                     << QStringList{QStringLiteral("Whisper: ローカルモデル使用(download省略) ")};
    // A folder missing one of the three markers counts as an unfinished download: it is removed
    // first, then the model is requested as a download.
    QTest::newRow("two of three markers") << markers.mid(0, 2) << false
                                          << QStringList{QStringLiteral("Whisper: 未完成の部分DLを削除 ") + id,
                                                         QStringLiteral("Whisper: モデル未キャッシュ → download")};
    QTest::newRow("no folder") << QStringList() << false
                               << QStringList{QStringLiteral("Whisper: モデル未キャッシュ → download")};
}

void TestWhisperEngine::configurationFromTheModelFolder()
{
    QFETCH(QStringList, files);
    QFETCH(bool, local);
    QFETCH(QStringList, logLines);

    const QString id = QStringLiteral("openai_whisper-base");
    const QString folder = modelFolder(id);
    for (const QString &file : files)
        touch(folder + u'/' + file);
    // The path lies in the temporary home and is unknown when the rows are made, so it is added to
    // the expected line here.
    if (local)
        logLines[0] += folder;

    makeEngine(12, id);
    m_log.take();
    startEngine();
    QCOMPARE(m_log.takeDebugMessages(u"Whisper:"), logLines);

    QCOMPARE(m_runtime->configs.size(), std::size_t(1));
    const WhisperConfig &config = m_runtime->configs.front();
    QCOMPARE(config.model, id);
    QCOMPARE(config.modelFolder, local ? std::optional<QString>(folder) : std::nullopt);
    // Exactly one of the two holds: either a local folder is given and nothing is downloaded, or
    // no folder is given and the runtime has to download.
    QCOMPARE(config.download, !local);
    QCOMPARE(config.melCompute, WhisperComputeUnits::CPUOnly);
    QCOMPARE(config.audioEncoderCompute, WhisperComputeUnits::CPUAndAccelerator);
    QCOMPARE(config.logLevel, WhisperLogLevel::Error);
    // Only the complete folder is still there. The partial one was removed and the fake does not
    // download, so nothing has replaced it.
    QCOMPARE(QFileInfo::exists(folder), !files.isEmpty() && local);
    QCOMPARE(m_out->texts<TranscriptUpdate::Status>(),
             (QStringList{QStringLiteral("Whisper モデルを準備中… (openai_whisper-base)"),
                          QStringLiteral("Whisper 準備完了。文字起こしを開始します。")}));
    QCOMPARE(m_clock.pendingTimers(), 1); // the loop sleeps until its first tick
}

// A runtime whose models live on a server takes the model's name as it is (a server's names hold
// "/"), and no model folder is looked at, removed or downloaded.
void TestWhisperEngine::aServersModelIsTakenAsNamed()
{
    const QString id = QStringLiteral("openai_whisper-base");
    const QString partial = modelFolder(id) + QStringLiteral("/AudioEncoder.mlmodelc/coremldata.bin");
    touch(partial);
    makeEngine(12, QStringLiteral("Systran/faster-whisper-small"));
    // Set after makeEngine(), which creates a fresh runtime each time, and before the start, when
    // the engine needs the answer.
    m_runtime->local = false;
    startEngine();
    QCOMPARE(m_runtime->configs.size(), std::size_t(1));
    const WhisperConfig &config = m_runtime->configs.front();
    // The "/" would make this name unusable as a local model folder, where only letters, digits,
    // ".", "_" and "-" are accepted.
    QCOMPARE(config.model, QStringLiteral("Systran/faster-whisper-small"));
    QCOMPARE(config.modelFolder, std::nullopt);
    QVERIFY(!config.download);
    // The folder has one marker of three, so a start that looked for local models could have
    // removed it as unfinished.
    QVERIFY(QFile::exists(partial));
    QCOMPARE(m_out->texts<TranscriptUpdate::Status>(),
             (QStringList{QStringLiteral("Whisper モデルを準備中… (Systran/faster-whisper-small)"),
                          QStringLiteral("Whisper 準備完了。文字起こしを開始します。")}));
}

// Provides the application object and the main() that runs all private slots, with initTestCase()
// once at the beginning.
QTEST_GUILESS_MAIN(TestWhisperEngine)
#include "tst_whisperengine.moc"
