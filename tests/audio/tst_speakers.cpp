// The live speaker tracker against a scripted diarizer (exact frames): the sample timeline, the
// choice of a span's speaker, the ready point, flushes, trimming, failures and finishing; and the
// renumbering and default labels of stored speakers.

#include "audio/diarizationservice.h"
#include "audio/livespeakertracker.h"
#include "core/text/catalogue.h"
#include "platform/diarizationengine.h"
#include "testsupport.h"

#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace tovra;

namespace {

// Probability `probability` for `speaker` on diarizer frames [from, to).
struct Range
{
    // Frames are 10 ms long and the interval is half-open, so {200, 204} covers four frames, 40
    // ms. A range at probability 0.5 needs twice as many frames to reach the same sum as one at
    // 1.0.
    std::int64_t from = 0;
    std::int64_t to = 0;
    int speaker = 0;
    float probability = 1.0f;
};
using Script = QList<Range>;

// A finalized span, queued once `at` engine seconds of audio have been appended (after all the
// audio when `at` is negative).
struct QueuedSpan
{
    // Start and end are seconds on the tracker's own clock, counted from the first appended
    // sample, not from the point where the model became ready. Leaving `at` out of the braces
    // keeps -1.
    double start = 0;
    double end = 0;
    double at = -1;
};
using Spans = QList<QueuedSpan>;

using Shifts = QList<SampleTimeline::Shift>;
using Speakers = QList<std::optional<qint64>>;

} // namespace

// The macro specializes a Qt template and must stand at global scope, which is why the unnamed
// namespace closes before it and opens again after. Without a metatype, addColumn and QFETCH could
// not carry these lists.
Q_DECLARE_METATYPE(Script)
Q_DECLARE_METATYPE(Spans)
Q_DECLARE_METATYPE(Shifts)
Q_DECLARE_METATYPE(Speakers)

namespace {

// What the scripted diarizer saw, written on the tracker's queue and read after waitUntilIdle().
struct Observed
{
    // Counts samples over all append() calls, the zeros of a flush included, so a test can tell
    // exactly how much audio reached the diarizer.
    std::int64_t samples = 0;
    std::int64_t zeros = 0;
    bool presetAsStreaming = false;
    // Atomic, unlike the counters, because finishEndsTracking() polls it while the diarizer may
    // still be going away on another thread.
    std::atomic<bool> destroyed{false};
};

// Stands in for the neural streaming diarizer, which cannot run here: it releases frames as
// the streaming preset does (whole chunks of 256 frames once 32 frames of right context are
// in; everything at the end) and gives a frame the probabilities of the script, or none when
// all its samples are zero.
class ScriptedDiarizer final : public StreamingDiarizer
{
public:
    // The record is shared with the engine, so the test can still read it after the tracker has
    // dropped the diarizer.
    ScriptedDiarizer(Script script, QList<int> failingCalls, bool failFinish, std::shared_ptr<Observed> observed)
        : m_script(std::move(script))
        , m_failingCalls(std::move(failingCalls))
        , m_failFinish(failFinish)
        , m_observed(std::move(observed))
    {}
    ~ScriptedDiarizer() override { m_observed->destroyed = true; }

    // Marks a 160-sample frame as sounding as soon as one of its samples is not zero. Sample 16000
    // falls into frame 100. The count runs on across calls, so buffers need not end on a frame
    // boundary.
    void append(const float *samples, std::size_t count) override
    {
        for (std::size_t i = 0; i < count; ++i, ++m_samples) {
            const auto frame = std::size_t(m_samples / 160);
            // Samples arrive in order, so the frame index is at most one past the end and the
            // vector grows by a single flag.
            if (frame >= m_sounding.size())
                m_sounding.resize(frame + 1, false);
            if (samples[i] != 0.0f)
                m_sounding[frame] = true;
            else
                ++m_observed->zeros;
        }
        m_observed->samples += std::int64_t(count);
    }

    // Returns the frames that became available since the last successful call, which is often
    // none.
    Result<std::vector<DiarizerChunk>> process() override
    {
        // Calls are counted from 1, failing ones included. A failure leaves m_released alone, so
        // the next successful call hands out the frames this one withheld; a test that expects no
        // speakers after a failure therefore checks the tracker, not this class.
        if (m_failingCalls.contains(++m_calls))
            return Error{QStringLiteral("scripted failure")};
        // The integer division keeps whole chunks only: 80000 samples are 500 frames, less 32
        // makes 468, and that releases 256. The first chunk needs 288 frames, 2.88 s of audio.
        const std::int64_t withContext = std::max<std::int64_t>(0, m_samples / 160 - 32);
        return chunksUpTo(withContext / 256 * 256);
    }

    Result<std::vector<DiarizerChunk>> finish() override
    {
        if (m_failFinish)
            return Error{QStringLiteral("scripted end failure")};
        // No right context is held back at the end, and a started frame counts as a whole one: 161
        // samples make 2 frames.
        return chunksUpTo((m_samples + 159) / 160);
    }

private:
    // Hands out the frames from m_released up to `end` and moves m_released along, so no frame
    // comes twice. An `end` already reached gives an empty list, which is a success and not an
    // error.
    std::vector<DiarizerChunk> chunksUpTo(std::int64_t end)
    {
        std::vector<DiarizerChunk> chunks;
        while (m_released < end) {
            DiarizerChunk chunk;
            chunk.numSpeakers = 8;
            // At the end of the stream the last chunk may be short: with 500 frames of which 256
            // are out, it holds 244.
            chunk.frameCount = int(std::min<std::int64_t>(256, end - m_released));
            chunk.probabilities.assign(std::size_t(chunk.frameCount) * 8, 0.0f);
            for (int i = 0; i < chunk.frameCount; ++i) {
                const std::int64_t f = m_released + i;
                // The row stays all zero for a silent frame even where the script names a speaker.
                // That is how the padding of a flush ends up without one.
                if (std::size_t(f) >= m_sounding.size() || !m_sounding[std::size_t(f)])
                    continue;
                // Ranges that overlap add up, so two speakers can share a frame, and the same
                // speaker listed twice gets the sum. The table holds one row of 8 values per
                // frame.
                for (const Range &range : m_script) {
                    if (f >= range.from && f < range.to)
                        chunk.probabilities[std::size_t(i * 8 + range.speaker)] += range.probability;
                }
            }
            m_released += chunk.frameCount;
            chunks.push_back(std::move(chunk));
        }
        return chunks;
    }

    const Script m_script;
    const QList<int> m_failingCalls;
    const bool m_failFinish;
    const std::shared_ptr<Observed> m_observed;
    std::int64_t m_samples = 0;
    std::vector<bool> m_sounding;
    // Counted in frames, while m_samples counts samples; it marks the start of the next chunk.
    std::int64_t m_released = 0;
    int m_calls = 0;
};

// Loads a ScriptedDiarizer once the test opens it.
class ScriptedEngine final : public DiarizationEngine
{
public:
    // Read without waiting for open(), so it has to be set before the tracker is started. The
    // script and the failure settings are read once load() gets past its wait, so they must be in
    // place before open().
    bool cached = true;
    QString loadError; // loading fails with it when not empty
    Script script;
    QList<int> failingCalls; // process() calls (from 1) that fail
    bool failFinish = false;
    // Made with the engine rather than in load(), so it can be read even when no diarizer was
    // built.
    const std::shared_ptr<Observed> observed = std::make_shared<Observed>();

    // Lets a waiting load() go on. The flag stays set, so a load() that starts after this call
    // does not wait at all.
    void open()
    {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_opened.notify_all();
    }

    bool isModelCached() const override { return cached; }

    // Blocks its caller until open(), which stands for a slow model load: audio appended meanwhile
    // lies before the ready point, and the test decides how much that is.
    Result<std::unique_ptr<StreamingDiarizer>> load(const DiarizerPreset &preset) override
    {
        std::unique_lock lock(m_mutex);
        // The predicate covers both a spurious wakeup and an open() that came before the wait
        // began.
        m_opened.wait(lock, [this] { return m_open; });
        observed->presetAsStreaming = preset.speakerColumns == 8 && preset.chunkLength == 32 && preset.rightContext == 4
            && preset.subsampling == 8;
        if (!loadError.isEmpty())
            return Error{loadError};
        return std::unique_ptr<StreamingDiarizer>(new ScriptedDiarizer(script, failingCalls, failFinish, observed));
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_open = false;
};

// What the tracker reported through its callbacks.
struct Reports
{
    // Guards both lists, since the callbacks may run on another thread than the test that reads
    // them.
    std::mutex mutex;
    QStringList resolved; // "start|end|speaker"
    QStringList statuses;

    // Empties the list as it returns it, so each comparison sees only what was resolved since the
    // one before.
    QStringList takeResolved()
    {
        std::lock_guard lock(mutex);
        return std::exchange(resolved, {});
    }
    // Leaves the list as it is: statuses pile up until init() makes new Reports.
    QStringList allStatuses()
    {
        std::lock_guard lock(mutex);
        return statuses;
    }
};

// QString::number() drops trailing zeros, so 6.0 becomes "6" and 2.5 stays "2.5". Expected strings
// have to be written that way.
QString span(double start, double end, qint64 speaker)
{
    return QString::number(start) + u'|' + QString::number(end) + u'|' + QString::number(speaker);
}

QStringList strings(std::initializer_list<const char *> items)
{
    QStringList list;
    for (const char *item : items)
        list << QString::fromUtf8(item);
    return list;
}

// Audio that is never silent, 100 ms at a time.
void appendAudio(LiveSpeakerTracker &tracker, std::int64_t samples)
{
    // The last buffer may be shorter: 2000 samples go in as 1600 and 400. With 0 samples nothing
    // is appended, which is the case of a tracker ready from the start.
    while (samples > 0) {
        AudioBuffer buffer;
        buffer.samples.assign(std::size_t(std::min<std::int64_t>(1600, samples)), 0.1f);
        samples -= std::int64_t(buffer.samples.size());
        tracker.append(buffer);
    }
}

// An end for open-ended ranges, far past any frame these tests reach.
constexpr std::int64_t kForever = std::int64_t(1) << 40;

// The number goes into the text, the times, the date and the order, so two segments made with
// different numbers differ in more than the speaker.
TranscriptSegment segmentWith(std::optional<qint64> speaker, int n)
{
    auto segment = TranscriptSegment::make(QStringLiteral("line %1").arg(n), QStringLiteral("SpeechAnalyzer+Nemotron3"),
                                           double(n), double(n) + 1, QDateTime::fromSecsSinceEpoch(1700000000 + n), n);
    segment.speakerID = speaker;
    return segment;
}

} // namespace

class TestSpeakers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void timeline_data();
    void timeline();
    void dominantSpeaker_data();
    void dominantSpeaker();
    void resolution_data();
    void resolution();
    void flushShiftsLaterAudio();
    void failures_data();
    void failures();
    void finishEndsTracking();
    void normalizedSpeakers_data();
    void normalizedSpeakers();
    void defaultName_data();
    void defaultName();

private:
    // A tracker over the engine whose model becomes ready after `readySamples` of audio.
    void startTracker(LiveSpeakerTracker &tracker, ScriptedEngine &engine, std::int64_t readySamples);
    // Compares whole lines and leaves them in the log, so it can be polled.
    bool logged(const QString &line) const { return m_log.lines().contains(line); }

    QTemporaryDir m_runtime;
    std::shared_ptr<Reports> m_reports;
    test::SystemLogCapture m_log;
};

void TestSpeakers::initTestCase()
{
    // Points the runtime directory at a temporary one before any test makes a tracker, so files
    // placed by this variable stay out of the user's session.
    qputenv("XDG_RUNTIME_DIR", m_runtime.path().toUtf8());
}

void TestSpeakers::init()
{
    // Callbacks hold their own reference to the Reports they were given, so a late one from an
    // earlier row writes into the old object and not into this row's.
    m_reports = std::make_shared<Reports>();
    // Without this, startTracker() could find the ready line of an earlier row with the same start
    // position and return too soon.
    m_log.take();
}

// Fixes the ready point exactly. The engine is still closed while the audio goes in, and the wait
// lets the tracker take all of it before open() releases the model. With 16000 samples, diarizer
// frame 0 is then engine second 1.0.
void TestSpeakers::startTracker(LiveSpeakerTracker &tracker, ScriptedEngine &engine, std::int64_t readySamples)
{
    auto reports = m_reports;
    tracker.setOnResolved([reports](double start, double end, qint64 speaker) {
        std::lock_guard lock(reports->mutex);
        reports->resolved << span(start, end, speaker);
    });
    tracker.setOnStatus([reports](const QString &text) {
        std::lock_guard lock(reports->mutex);
        reports->statuses << text;
    });
    tracker.prepare();
    appendAudio(tracker, readySamples);
    tracker.waitUntilIdle();
    engine.open();
    // The line carries the start position, so waiting for it also checks that tracking began at
    // exactly this sample. When loading fails the line does not come, and the failure status ends
    // the wait instead.
    const QString ready = QStringLiteral("OVDBG 話者分離: 準備完了 (開始位置 %1 samples)").arg(readySamples);
    const QString failed = QStringLiteral("話者分離モデルを準備できませんでした(話者ラベルなしで続行)");
    QVERIFY(test::spinUntil([&] { return logged(ready) || m_reports->allStatuses().contains(failed); }));
    tracker.waitUntilIdle();
}

void TestSpeakers::timeline_data()
{
    QTest::addColumn<Shifts>("shifts");
    QTest::addColumn<qint64>("engineSample");
    QTest::addColumn<std::optional<qint64>>("diarizerSample");

    // Ready at engine sample 16,000, then a flush of 46,080 samples at engine sample 320,000.
    const Shifts flushed{{16000, -16000}, {320000, 30080}};
    // A shift holds from its sample on, and the last one at or before a sample counts: 304000 -
    // 16000 = 288000, while 320000 already takes the second and gives 320000 + 30080 = 350080. A
    // sample before the first shift has no diarizer position.
    QTest::newRow("before the ready point") << flushed << qint64(8000) << std::optional<qint64>();
    QTest::newRow("the ready point") << flushed << qint64(16000) << std::optional<qint64>(0);
    QTest::newRow("before the flush") << flushed << qint64(304000) << std::optional<qint64>(288000);
    QTest::newRow("the first sample after the flush") << flushed << qint64(320000) << std::optional<qint64>(350080);
    QTest::newRow("after the flush") << flushed << qint64(336000) << std::optional<qint64>(366080);
    QTest::newRow("never ready") << Shifts{} << qint64(336000) << std::optional<qint64>();
    // Two flushes with no audio between them: both paddings lie before what follows.
    QTest::newRow("flushes back to back")
        << Shifts{{0, 0}, {100, 46080}, {100, 92160}} << qint64(100) << std::optional<qint64>(92260);
}

void TestSpeakers::timeline()
{
    QFETCH(Shifts, shifts);
    QFETCH(qint64, engineSample);
    QFETCH(std::optional<qint64>, diarizerSample);

    // Built the way the tracker builds it: a start, then one insertion per flush.
    SampleTimeline timeline;
    // Deltas are totals, so the length of an insertion is the difference of neighbours: 30080 -
    // (-16000) = 46080, one flush.
    if (!shifts.isEmpty()) {
        timeline = SampleTimeline::startingAt(shifts.front().from);
        for (qsizetype i = 1; i < shifts.size(); ++i)
            timeline.insert(shifts[i].delta - shifts[i - 1].delta, shifts[i].from);
    } else {
        timeline.insert(46080, 320000); // nothing to shift before the start
    }
    // Checks the stored shifts as well as the lookup, since a wrong list could still give the
    // right answer for the one sample of the row.
    QCOMPARE(Shifts(timeline.shifts().begin(), timeline.shifts().end()), shifts);
    QCOMPARE(timeline.diarizerSample(engineSample), diarizerSample);
}

void TestSpeakers::dominantSpeaker_data()
{
    QTest::addColumn<QList<float>>("frames"); // 4 speakers per frame
    QTest::addColumn<qint64>("from");
    QTest::addColumn<qint64>("to");
    QTest::addColumn<std::optional<int>>("speaker");

    const QList<float> s2(4 * 5, 0.0f);
    QList<float> fiveOfTwo = s2;
    for (int f = 0; f < 5; ++f)
        fiveOfTwo[f * 4 + 2] = 1.0f;
    // What counts is the sum of the probabilities over the range: five frames at 1.0 give 5.0,
    // which is enough, while the next row starts one frame later and gets 4.0, which is not.
    QTest::newRow("50 ms at full probability") << fiveOfTwo << qint64(0) << qint64(5) << std::optional<int>(2);
    QTest::newRow("40 ms at full probability") << fiveOfTwo << qint64(1) << qint64(5) << std::optional<int>();
    QTest::newRow("range clamped to the frames there are")
        << fiveOfTwo << qint64(-3) << qint64(99) << std::optional<int>(2);
    QTest::newRow("empty range") << fiveOfTwo << qint64(3) << qint64(3) << std::optional<int>();
    QTest::newRow("range beyond the frames") << fiveOfTwo << qint64(5) << qint64(9) << std::optional<int>();
    QTest::newRow("no frames at all") << QList<float>{} << qint64(0) << qint64(9) << std::optional<int>();

    // Ten frames at 0.5 also sum to 5.0, so both speakers reach the minimum and only the tie rule
    // decides.
    QList<float> tie(4 * 10, 0.0f);
    for (int f = 0; f < 10; ++f)
        tie[f * 4 + 1] = tie[f * 4 + 3] = 0.5f;
    QTest::newRow("equal sums of 1 and 3 give 1") << tie << qint64(0) << qint64(10) << std::optional<int>(1);
    QList<float> higher = tie;
    // Speaker 3 now has 9 x 0.5 + 0.75 = 5.25 against 5.0 for speaker 1.
    higher[9 * 4 + 3] = 0.75f;
    QTest::newRow("a larger sum beats a lower number") << higher << qint64(0) << qint64(10) << std::optional<int>(3);
    // An incomplete last frame is not read.
    QList<float> ragged = fiveOfTwo;
    // Two values without the rest of their row. If they were read as a sixth frame, speakers 0 and
    // 1 would have 9.0 each and beat the 5.0 of speaker 2.
    ragged << 9.0f << 9.0f;
    QTest::newRow("a partial frame is left out") << ragged << qint64(0) << qint64(9) << std::optional<int>(2);
}

void TestSpeakers::dominantSpeaker()
{
    QFETCH(QList<float>, frames);
    QFETCH(qint64, from);
    QFETCH(qint64, to);
    QFETCH(std::optional<int>, speaker);
    const std::vector<float> probs(frames.begin(), frames.end());
    QCOMPARE(LiveSpeakerTracker::dominantSpeaker(probs, 4, from, to), speaker);
}

void TestSpeakers::resolution_data()
{
    QTest::addColumn<qint64>("readySamples");
    QTest::addColumn<Script>("script");
    QTest::addColumn<double>("audioSeconds");
    QTest::addColumn<Spans>("spans");
    QTest::addColumn<QStringList>("live"); // resolved before finish
    QTest::addColumn<QStringList>("atFinish"); // resolved by finish

    // The start of a span decides: 0.9 to 1.5 ends after the ready point at 1.0 but begins before
    // it, so it gets no speaker. 1.5 to 2.5 becomes diarizer frames 50 to 150.
    QTest::newRow("lines before the ready point get no speaker, later ones do")
        << qint64(16000) << Script{{0, kForever, 2}} << 10.0 << Spans{{0.2, 0.8}, {0.9, 1.5}, {1.5, 2.5}, {6.0, 7.0}}
        << strings({"1.5|2.5|2", "6|7|2"}) << QStringList{};
    // Diarizer frame 0 is engine second 1.0: frames 200..209 are engine seconds 3.00..3.09.
    QTest::newRow("engine seconds map to frames after the ready point")
        << qint64(16000) << Script{{200, 210, 6}} << 10.0 << Spans{{3.0, 3.1}, {2.0, 2.1}} << strings({"3|3.1|6"})
        << QStringList{};
    QTest::newRow("40 ms of a speaker is too little, 50 ms is enough")
        << qint64(0) << Script{{200, 204, 0}, {600, 605, 1}} << 10.0 << Spans{{1.5, 2.5}, {5.5, 6.5}}
        << strings({"5.5|6.5|1"}) << QStringList{};
    // The sums are 5.0 against 5.0 for the first span and 5.0 against 6.0 for the second.
    QTest::newRow("equal sums go to the lower number, a larger sum wins")
        << qint64(0) << Script{{200, 210, 1, 0.5f}, {200, 210, 3, 0.5f}, {600, 610, 1, 0.5f}, {600, 610, 3, 0.6f}}
        << 10.0 << Spans{{1.9, 2.2}, {5.9, 6.2}} << strings({"1.9|2.2|1", "5.9|6.2|3"}) << QStringList{};
    // 5 s of audio are 500 frames; the first 256 are released while streaming.
    QTest::newRow("a span past the frames waits, and finish resolves it over the frames there are")
        << qint64(0) << Script{{0, kForever, 4}} << 5.0 << Spans{{1.0, 2.0}, {2.0, 4.5}, {4.98, 6.0}, {5.5, 6.0}}
        << strings({"1|2|4"}) << strings({"2|4.5|4"});
    // Queued at 0.5 s, long before frames 100 to 200 exist; they come with the first chunk, once
    // 2.88 s of audio are in.
    QTest::newRow("a span is resolved as soon as its frames arrive")
        << qint64(0) << Script{{0, kForever, 5}} << 10.0 << Spans{{1.0, 2.0, 0.5}} << strings({"1|2|5"})
        << QStringList{};
    // 11 minutes: the frames of the first minutes are trimmed once nothing waits for them.
    QTest::newRow("frames long past are trimmed")
        << qint64(0) << Script{{3000, 3010, 5}} << 660.0 << Spans{{30.0, 30.5}} << QStringList{} << QStringList{};
    // Speaker 5 has ten frames near the start of the span and speaker 6 has six near its end. Had
    // the early frames been trimmed while the span waited, the answer would be 6, so 5 shows they
    // were kept.
    QTest::newRow("a waiting span keeps its frames from being trimmed")
        << qint64(0) << Script{{3000, 3010, 5}, {40000, 40006, 6}} << 720.0 << Spans{{30.0, 700.0, 31.0}}
        << strings({"30|700|5"}) << QStringList{};
}

void TestSpeakers::resolution()
{
    QFETCH(qint64, readySamples);
    QFETCH(Script, script);
    QFETCH(double, audioSeconds);
    QFETCH(Spans, spans);
    QFETCH(QStringList, live);
    QFETCH(QStringList, atFinish);

    // The plain pointer is for setting up and observing the engine; the shared pointer owns it.
    // Declared before the tracker, it also outlives it.
    ScriptedEngine *engine = new ScriptedEngine;
    std::shared_ptr<DiarizationEngine> owned(engine);
    engine->script = script;
    LiveSpeakerTracker tracker(owned);
    startTracker(tracker, *engine, readySamples);
    QVERIFY(engine->observed->presetAsStreaming);

    const auto total = std::int64_t(audioSeconds * 16000);
    // Starts at readySamples because startTracker() has already appended the audio up to there;
    // audioSeconds counts from the very beginning.
    for (std::int64_t at = readySamples; at < total; at += 1600) {
        for (const QueuedSpan &queued : spans) {
            // True for one step only, the first whose start is at or after the queue time: 0.5 s
            // is sample 8000 and matches at 8000, not at 9600. The span goes in before that step's
            // audio.
            if (queued.at >= 0 && queued.at * 16000 <= double(at) && queued.at * 16000 > double(at - 1600))
                tracker.enqueue(queued.start, queued.end);
        }
        appendAudio(tracker, std::min<std::int64_t>(1600, total - at));
    }
    for (const QueuedSpan &queued : spans) {
        if (queued.at < 0)
            tracker.enqueue(queued.start, queued.end);
    }
    // Everything streaming can resolve must be reported before the list is taken, or a live result
    // could turn up among those of finish().
    tracker.waitUntilIdle();
    QCOMPARE(m_reports->takeResolved(), live);

    // Finishing releases the remaining frames and cuts waiting spans to them. In the 5 s row, 4.98
    // to 6.0 keeps two frames, too little for a speaker, and 5.5 to 6.0 keeps none.
    auto finished = test::startTask(tracker.finish());
    QVERIFY(test::spinUntil([&] { return finished->done; }));
    QVERIFY(!finished->error);
    QCOMPARE(m_reports->takeResolved(), atFinish);
    // The tracker still exists here, so it is finish() that gave the diarizer up, not the
    // tracker's destructor.
    QVERIFY(engine->observed->destroyed);
    QCOMPARE(m_reports->allStatuses(), QStringList{});
}

void TestSpeakers::flushShiftsLaterAudio()
{
    ScriptedEngine *engine = new ScriptedEngine;
    std::shared_ptr<DiarizationEngine> owned(engine);
    // Diarizer frames: speaker 1 before the flush (frame 1900 is engine sample 320,000), the
    // flush's silence up to frame 2188, speaker 4 after it.
    engine->script = {{0, 1900, 1}, {2188, kForever, 4}};
    LiveSpeakerTracker tracker(owned);
    startTracker(tracker, *engine, 16000);

    // 304000 samples are 1900 frames; less 32, seven whole chunks fit, which is 1792 frames.
    appendAudio(tracker, 320000 - 16000);
    tracker.enqueue(19.0, 19.5); // diarizer frames 1800..1850; 1792 are released so far
    tracker.waitUntilIdle();
    QCOMPARE(m_reports->takeResolved(), QStringList{});

    // The padding is 288 frames, one chunk plus the right context, so whatever came before it is
    // released however the chunks fall: 1900 + 288 - 32 = 2156 gives 2048 frames, past the waiting
    // span.
    tracker.flush();
    tracker.waitUntilIdle();
    QCOMPARE(m_reports->takeResolved(), strings({"19|19.5|1"}));
    QCOMPARE(LiveSpeakerTracker::flushPaddingSamples(), qint64(46080));
    // appendAudio() never produces a zero sample, so each zero counted here comes from the flush.
    QCOMPARE(engine->observed->zeros, qint64(46080));
    QCOMPARE(engine->observed->samples, qint64(304000 + 46080));

    appendAudio(tracker, 480000 - 320000);
    // 21.0 s is sample 336000; adding 30080 and dividing by 160 gives frame 2288. Without the
    // shift it would be frame 2000, inside the silence. By now 3072 frames are released, and the
    // next span needs 3138 to 3178.
    tracker.enqueue(21.0, 21.5); // diarizer frames 2288..2338, after the silence
    tracker.enqueue(29.5, 29.9); // beyond the released frames
    tracker.waitUntilIdle();
    QCOMPARE(m_reports->takeResolved(), strings({"21|21.5|4"}));
    appendAudio(tracker, 32000);
    tracker.waitUntilIdle();
    QCOMPARE(m_reports->takeResolved(), strings({"29.5|29.9|4"}));

    auto finished = test::startTask(tracker.finish());
    QVERIFY(test::spinUntil([&] { return finished->done; }));
    QCOMPARE(m_reports->takeResolved(), QStringList{});
}

void TestSpeakers::failures_data()
{
    QTest::addColumn<bool>("cached");
    QTest::addColumn<QString>("loadError");
    QTest::addColumn<QList<int>>("failingCalls");
    QTest::addColumn<bool>("failFinish");
    QTest::addColumn<Spans>("spans");
    QTest::addColumn<QStringList>("resolved"); // live and at finish
    QTest::addColumn<QStringList>("statuses");
    QTest::addColumn<QStringList>("logLines"); // among the debug log's lines

    // The first span is queued before its frames exist. The others reach past the 256 frames that
    // streaming releases, so they depend on finish(), and they come out in the order they were
    // queued, not by start time.
    const Spans spans{{0.5, 1.0, 0.2}, {4.0, 4.5, 4.6}, {2.0, 4.5}, {4.5, 5.5}};
    QTest::newRow("nothing fails") << true << QString() << QList<int>{} << false << spans
                                   << strings({"0.5|1|3", "4|4.5|3", "2|4.5|3", "4.5|5.5|3"}) << QStringList{}
                                   << QStringList{};
    QTest::newRow("the model is not cached: a status while it loads")
        << false << QString() << QList<int>{} << false << spans
        << strings({"0.5|1|3", "4|4.5|3", "2|4.5|3", "4.5|5.5|3"})
        << strings({"話者分離モデルを準備中…(初回のみ約190MB)"}) << QStringList{};
    QTest::newRow("loading fails: the transcript goes on without speakers")
        << true << QStringLiteral("disk full") << QList<int>{} << false << spans << QStringList{}
        << strings({"話者分離モデルを準備できませんでした(話者ラベルなしで続行)"})
        << strings({"OVDBG 話者分離: モデル準備失敗 disk full"});
    // The two log lines need process() to be called at least twelve times, so the first failure
    // does not stop the calls.
    QTest::newRow("an inference step fails: waiting and later spans get no speaker, each failure is logged")
        << true << QString() << QList<int>{10, 12} << false << spans << QStringList{} << QStringList{}
        << strings({"OVDBG 話者分離: 推論エラー scripted failure", "OVDBG 話者分離: 推論エラー scripted failure"});
    // 5 s are 500 frames, of which 256 are released while streaming.
    QTest::newRow("ending the stream fails: waiting spans get the frames already there")
        << true << QString() << QList<int>{} << true << spans << strings({"0.5|1|3", "2|4.5|3"}) << QStringList{}
        << QStringList{};
}

void TestSpeakers::failures()
{
    QFETCH(bool, cached);
    QFETCH(QString, loadError);
    QFETCH(QList<int>, failingCalls);
    QFETCH(bool, failFinish);
    QFETCH(Spans, spans);
    QFETCH(QStringList, resolved);
    QFETCH(QStringList, statuses);
    QFETCH(QStringList, logLines);

    ScriptedEngine *engine = new ScriptedEngine;
    std::shared_ptr<DiarizationEngine> owned(engine);
    engine->cached = cached;
    engine->loadError = loadError;
    engine->failingCalls = failingCalls;
    engine->failFinish = failFinish;
    engine->script = {{0, kForever, 3}};
    LiveSpeakerTracker tracker(owned);
    // Ready at sample 0, so engine seconds and diarizer seconds are the same in these rows.
    startTracker(tracker, *engine, 0);

    // Here the queue time is rounded down to a step, while resolution() rounds it up: 0.25 s is
    // sample 4000 and would match at 3200, not at 4800.
    for (std::int64_t at = 0; at < 5 * 16000; at += 1600) {
        for (const QueuedSpan &queued : spans) {
            if (queued.at >= 0 && std::int64_t(queued.at * 16000) / 1600 * 1600 == at)
                tracker.enqueue(queued.start, queued.end);
        }
        appendAudio(tracker, 1600);
    }
    for (const QueuedSpan &queued : spans) {
        if (queued.at < 0)
            tracker.enqueue(queued.start, queued.end);
    }
    // The live results are not taken first, so the list below holds both kinds. When ending the
    // stream fails, 2.0 to 4.5 still gets a speaker from frames 200 to 256, while spans from 4.0
    // on have no frames.
    auto finished = test::startTask(tracker.finish());
    QVERIFY(test::spinUntil([&] { return finished->done; }));
    QVERIFY(!finished->error);

    QCOMPARE(m_reports->takeResolved(), resolved);
    QCOMPARE(m_reports->allStatuses(), statuses);
    const QStringList lines = m_log.lines();
    QStringList errors;
    for (const QString &line : lines) {
        // Other debug lines are ignored, but one failure line more than the row lists makes it
        // fail.
        if (line.contains(QStringLiteral("失敗")) || line.contains(QStringLiteral("エラー")))
            errors << line;
    }
    QCOMPARE(errors, logLines);
}

void TestSpeakers::finishEndsTracking()
{
    // A model that becomes ready only after the recording finished is never used.
    {
        // startTracker() is not used here because it opens the engine; this block needs the model
        // held back until finish() is done.
        ScriptedEngine *engine = new ScriptedEngine;
        std::shared_ptr<DiarizationEngine> owned(engine);
        engine->script = {{0, kForever, 1}};
        LiveSpeakerTracker tracker(owned);
        tracker.prepare();
        appendAudio(tracker, 16000);
        // Has to complete while load() is still blocked: a recording that ends must not wait for
        // its model.
        auto finished = test::startTask(tracker.finish());
        QVERIFY(test::spinUntil([&] { return finished->done; }));
        engine->open();
        // The late load still builds a diarizer. Seeing it destroyed shows the tracker let it go,
        // and the wait after it lets leftover work end before the log and the sample count are
        // checked.
        QVERIFY(test::spinUntil([&] { return engine->observed->destroyed.load(); }));
        tracker.waitUntilIdle();
        QVERIFY(!logged(QStringLiteral("OVDBG 話者分離: 準備完了 (開始位置 16000 samples)")));
        QCOMPARE(engine->observed->samples, qint64(0));
    }

    // After finish nothing is diarized or resolved any more.
    ScriptedEngine *engine = new ScriptedEngine;
    std::shared_ptr<DiarizationEngine> owned(engine);
    engine->script = {{0, kForever, 1}};
    LiveSpeakerTracker tracker(owned);
    startTracker(tracker, *engine, 0);
    // 8 s are 800 frames, of which 768 are released. The span below needs 750 to 850, so it waits,
    // and finish() resolves it over 750 to 800.
    appendAudio(tracker, 8 * 16000);
    tracker.enqueue(7.5, 8.5); // waits for frames past the audio
    tracker.waitUntilIdle();
    QCOMPARE(m_reports->takeResolved(), QStringList{});
    auto finished = test::startTask(tracker.finish());
    QVERIFY(test::spinUntil([&] { return finished->done; }));
    QCOMPARE(m_reports->takeResolved(), strings({"7.5|8.5|1"}));
    QVERIFY(engine->observed->destroyed);

    // Each of these calls, a second finish() included, must be accepted and do nothing. The sample
    // count at the end would show the zeros of a flush or the extra second of audio.
    tracker.flush();
    appendAudio(tracker, 16000);
    tracker.enqueue(1.0, 2.0);
    auto again = test::startTask(tracker.finish());
    QVERIFY(test::spinUntil([&] { return again->done; }));
    QCOMPARE(m_reports->takeResolved(), QStringList{});
    QCOMPARE(engine->observed->samples, qint64(8 * 16000));
}

void TestSpeakers::normalizedSpeakers_data()
{
    QTest::addColumn<Speakers>("before");
    QTest::addColumn<Speakers>("after");
    using S = std::optional<qint64>;
    // 2 comes first and becomes 0, then 0 becomes 1 and 5 becomes 2. A segment without a speaker
    // keeps none and uses up no number.
    QTest::newRow("by first appearance") << Speakers{S(2), S(), S(0), S(2), S(5)}
                                         << Speakers{S(0), S(), S(1), S(0), S(2)};
    QTest::newRow("already in order") << Speakers{S(0), S(1), S(0)} << Speakers{S(0), S(1), S(0)};
    QTest::newRow("no speakers") << Speakers{S(), S()} << Speakers{S(), S()};
    QTest::newRow("large numbers") << Speakers{S(40), S(7), S(40)} << Speakers{S(0), S(1), S(0)};
}

void TestSpeakers::normalizedSpeakers()
{
    QFETCH(Speakers, before);
    QFETCH(Speakers, after);
    QList<TranscriptSegment> segments;
    for (qsizetype i = 0; i < before.size(); ++i)
        segments << segmentWith(before[i], int(i));
    const QList<TranscriptSegment> normalized = DiarizationService::normalizedSpeakers(segments);
    QCOMPARE(normalized.size(), segments.size());
    for (qsizetype i = 0; i < segments.size(); ++i) {
        // Starts from the original segment and changes the speaker alone, so a change to another
        // field fails the comparison.
        TranscriptSegment expected = segments[i];
        expected.speakerID = after[i];
        QCOMPARE(normalized[i], expected); // every other field, the order included, unchanged
    }
}

void TestSpeakers::defaultName_data()
{
    QTest::addColumn<qint64>("speaker");
    QTest::addColumn<QString>("japanese");
    QTest::addColumn<QString>("english");
    QTest::newRow("first") << qint64(0) << QStringLiteral("話者A") << QStringLiteral("Speaker A");
    QTest::newRow("second") << qint64(1) << QStringLiteral("話者B") << QStringLiteral("Speaker B");
    QTest::newRow("26th") << qint64(25) << QStringLiteral("話者Z") << QStringLiteral("Speaker Z");
    // Letters end at Z for index 25. From there the label is the index plus one, so 26 gives 27.
    QTest::newRow("27th") << qint64(26) << QStringLiteral("話者27") << QStringLiteral("Speaker 27");
    QTest::newRow("100th") << qint64(99) << QStringLiteral("話者100") << QStringLiteral("Speaker 100");
}

void TestSpeakers::defaultName()
{
    QFETCH(qint64, speaker);
    QFETCH(QString, japanese);
    QFETCH(QString, english);
    QCOMPARE(DiarizationService::defaultName(speaker), japanese);
    // The language is a setting outside this object, and the name follows it at the time of the
    // call.
    QVERIFY(Catalogue::setEnglish(true));
    const QString translated = DiarizationService::defaultName(speaker);
    // Switched back before the comparison, because a failing QCOMPARE returns at once and would
    // leave the following rows in English.
    QVERIFY(Catalogue::setEnglish(false));
    QCOMPARE(translated, english);
}

// Runs on a QCoreApplication, so no display is needed. The .moc file is included because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestSpeakers)
#include "tst_speakers.moc"
