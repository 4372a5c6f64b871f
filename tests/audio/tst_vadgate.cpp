#include "audio/vadgate.h"

#include <QTest>

#include <cmath>
#include <map>

using namespace tovra;

namespace {

using Action = VadGate::Action;

// Buffer levels against the tests' threshold of 0.25. Constant samples whose squares and sums
// are exact in float, so each level's RMS is exactly its amplitude.
enum class Level { Loud, AtThreshold, Quiet, Empty };

constexpr float testThreshold = 0.25f;

float amplitude(Level level)
{
    switch (level) {
    case Level::Loud:
        return 0.5f;
    case Level::AtThreshold:
        return 0.25f;
    case Level::Quiet:
        return 0.125f;
    case Level::Empty:
        return 0.0f;
    }
    return 0.0f;
}

// One step of a scenario: the buffer given to the gate (its id is the step's index), the time
// passed since the previous step (since creation for the first), and what the gate must do.
struct Step
{
    Level level;
    int advanceMs;
    Action action;
    QList<int> fed; // ids of the buffers fed at this step, in order
    std::optional<float> thresholdBefore{}; // set on the gate just before the step
};

Step at(Level level, int advanceMs, Action action = Action::None, QList<int> fed = {})
{
    return Step{level, advanceMs, action, std::move(fed)};
}

// Steps that feed nothing (a closed gate holding audio back).
QList<Step> holding(Level level, int count, int advanceMs)
{
    QList<Step> steps;
    for (int i = 0; i < count; ++i)
        steps.append(at(level, advanceMs));
    return steps;
}

// Steps that feed each their own buffer (ids from firstID on): an open gate, or one feeding ahead.
QList<Step> passing(Level level, int firstID, int count, int advanceMs)
{
    QList<Step> steps;
    for (int i = 0; i < count; ++i)
        steps.append(at(level, advanceMs, Action::None, {firstID + i}));
    return steps;
}

AudioBuffer makeBuffer(Level level)
{
    AudioBuffer buffer;
    // Reserved even for an empty buffer, so every buffer has storage of its own by which the
    // test recognises it when it comes out of the gate (moving a vector keeps its storage).
    buffer.samples.reserve(1600);
    if (level != Level::Empty)
        buffer.samples.assign(1600, amplitude(level));
    return buffer;
}

QDateTime start()
{
    return QDateTime(QDate(2024, 5, 1), QTime(9, 0), Qt::UTC);
}

} // namespace

Q_DECLARE_METATYPE(QList<Step>)

class TestVadGate : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void scenario_data();
    void scenario();
    void callerKeepsItsBuffer();
    void rms_data();
    void rms();
    void durationSeconds_data();
    void durationSeconds();
};

void TestVadGate::scenario_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<double>("silenceLimit");
    QTest::addColumn<double>("onsetSeconds");
    QTest::addColumn<QList<Step>>("steps");
    QTest::addColumn<QList<int>>("preRollAfter"); // ids held when the steps are done
    QTest::addColumn<bool>("openAfter");
    QTest::addColumn<bool>("feedAhead");

    // The first step closes a fresh gate: a quiet buffer once the silence limit of 1 s has passed
    // since creation. It is neither fed nor kept.
    const Step closing = at(Level::Quiet, 1000, Action::Pause);

    QTest::newRow("disabled gate feeds everything")
        << false << 1.0 << 0.35
        << QList<Step>{at(Level::Quiet, 0, Action::None, {0}), at(Level::Loud, 500, Action::None, {1}),
                       at(Level::Quiet, 5000, Action::None, {2}), at(Level::Empty, 5000, Action::None, {3})}
        << QList<int>{} << true << false;

    // Without the voice at 0.9 s the second step would already be 1.8 s of silence.
    QTest::newRow("a level equal to the threshold is voice")
        << true << 1.0 << 0.35
        << QList<Step>{at(Level::AtThreshold, 900, Action::None, {0}), at(Level::Quiet, 900, Action::None, {1}),
                       at(Level::Quiet, 100, Action::Pause)}
        << QList<int>{} << false << false;

    QTest::newRow("open gate closes at the silence limit")
        << true << 1.0 << 0.35
        << QList<Step>{at(Level::Quiet, 300, Action::None, {0}), at(Level::Quiet, 300, Action::None, {1}),
                       at(Level::Quiet, 399, Action::None, {2}), at(Level::Quiet, 1, Action::Pause),
                       at(Level::Quiet, 100)}
        << QList<int>{4} << false << false;

    // Ten buffers after closing: two quiet, three voiced, one quiet (which ends that run), four
    // voiced. The fourth voiced buffer in a row opens (0.1 + 0.1 + 0.1 < 0.35 <= 0.4) and the
    // eight newest buffers go out in arrival order, the quiet one among them.
    QTest::newRow("onset after a pause feeds the newest eight")
        << true << 1.0 << 0.35
        << (QList<Step>{closing} + holding(Level::Quiet, 2, 100) + holding(Level::Loud, 3, 100)
            + holding(Level::Quiet, 1, 100) + holding(Level::Loud, 3, 100)
            + QList<Step>{at(Level::Loud, 100, Action::Resume, {3, 4, 5, 6, 7, 8, 9, 10}),
                          at(Level::Quiet, 100, Action::None, {11})})
        << QList<int>{} << true << false;

    // An onset longer than the pre-roll (the tenth voiced buffer reaches 0.95 s): the whole
    // voice run goes out, and the four buffers before it, where the word began below the
    // threshold.
    QTest::newRow("long onset feeds its whole run and the lead before it")
        << true << 1.0 << 0.95
        << (QList<Step>{closing} + holding(Level::Quiet, 6, 100) + holding(Level::Loud, 9, 100)
            + QList<Step>{at(Level::Loud, 100, Action::Resume, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})})
        << QList<int>{} << true << false;

    // The sum of three 0.1 s durations is 0.30000000000000004, which reaches an onset of 0.3.
    QTest::newRow("onset reached by the sum of buffer durations")
        << true << 1.0 << 0.3
        << (QList<Step>{closing} + holding(Level::Loud, 2, 100)
            + QList<Step>{at(Level::Loud, 100, Action::Resume, {1, 2, 3})})
        << QList<int>{} << true << false;

    QTest::newRow("closed gate holds the newest eight")
        << true << 1.0 << 0.35 << (QList<Step>{closing} + holding(Level::Quiet, 20, 100))
        << QList<int>{13, 14, 15, 16, 17, 18, 19, 20} << false << false;

    // An empty buffer measures 0: silence that closes the gate and breaks a run of voice.
    QTest::newRow("empty buffer is silence") << true << 1.0 << 0.35
                                             << QList<Step>{at(Level::Empty, 500, Action::None, {0}),
                                                            at(Level::Empty, 500, Action::Pause),
                                                            at(Level::Loud, 100),
                                                            at(Level::Loud, 100),
                                                            at(Level::Empty, 100),
                                                            at(Level::Loud, 100),
                                                            at(Level::Loud, 100)}
                                             << QList<int>{2, 3, 4, 5, 6} << false << false;

    // Raised above the buffer's level, the same level is silence at once; lowered below a quiet
    // buffer, that buffer is voice and (onset 0.1 s) opens the gate by itself.
    Step raised = at(Level::AtThreshold, 1000, Action::Pause);
    raised.thresholdBefore = 0.3f;
    Step lowered = at(Level::Quiet, 100, Action::Resume, {2});
    lowered.thresholdBefore = 0.1f;
    QTest::newRow("threshold change applies from the next step")
        << true << 1.0 << 0.1 << QList<Step>{at(Level::AtThreshold, 0, Action::None, {0}), raised, lowered}
        << QList<int>{} << true << false;

    // Feeding ahead, the onset four buffers (0.1 × 4 >= 0.35): the first voiced buffer feeds the
    // newest five, the three that follow feed themselves, and the fourth opens the gate: the eight
    // buffers the gate without feeding ahead hands over at the onset, sooner.
    QTest::newRow("feeding ahead hands over at the first voice what the onset would")
        << true << 1.0 << 0.35
        << (QList<Step>{closing} + holding(Level::Empty, 10, 100)
            + QList<Step>{at(Level::Loud, 100, Action::None, {7, 8, 9, 10, 11})} + passing(Level::Loud, 12, 2, 100)
            + QList<Step>{at(Level::Loud, 100, Action::Resume, {14}), at(Level::Empty, 100, Action::None, {15})})
        << QList<int>{} << true << true;

    // A run too short to open it: the feed goes on through a buffer above half the threshold, and
    // ends with the eighth below it in a row; the gate holds buffers back again.
    QTest::newRow("feeding ahead ends after eight buffers below half the threshold")
        << true << 1.0 << 0.35
        << (QList<Step>{closing} + passing(Level::Loud, 1, 1, 100) + passing(Level::Quiet, 2, 1, 100)
            + passing(Level::Empty, 3, 7, 100)
            + QList<Step>{at(Level::Empty, 100, Action::EndFeedAhead, {10}), at(Level::Empty, 100)})
        << QList<int>{11} << false << true;
}

void TestVadGate::scenario()
{
    QFETCH(bool, enabled);
    QFETCH(double, silenceLimit);
    QFETCH(double, onsetSeconds);
    QFETCH(QList<Step>, steps);
    QFETCH(QList<int>, preRollAfter);
    QFETCH(bool, openAfter);
    QFETCH(bool, feedAhead);

    QDateTime now = start();
    VadGate gate({.enabled = enabled,
                  .threshold = testThreshold,
                  .silenceLimit = silenceLimit,
                  .onsetSeconds = onsetSeconds,
                  .feedAhead = feedAhead},
                 now);
    QCOMPARE(gate.lastRMS(), 0.0f);
    QVERIFY(gate.isFeedActive());
    QCOMPARE(gate.lastVoiceAt(), now);

    std::map<const float *, int> ids; // a buffer's storage → its id
    QList<int> fed;
    const VadGate::Feed feed = [&](const AudioBuffer &buffer) {
        const auto found = ids.find(buffer.samples.data());
        fed.append(found == ids.end() ? -1 : found->second);
    };

    for (int i = 0; i < steps.size(); ++i) {
        const Step &step = steps.at(i);
        if (step.thresholdBefore)
            gate.setThreshold(*step.thresholdBefore);
        now = now.addMSecs(step.advanceMs);
        AudioBuffer buffer = makeBuffer(step.level);
        ids[buffer.samples.data()] = i;
        fed.clear();

        const Action action = gate.process(std::move(buffer), now, feed);

        const QByteArray where = "step " + QByteArray::number(i);
        QVERIFY2(action == step.action, where.constData());
        char *fedText = QTest::toString(fed);
        const QByteArray fedMessage = where + ": fed " + fedText;
        delete[] fedText;
        QVERIFY2(fed == step.fed, fedMessage.constData());
        QVERIFY2(gate.lastRMS() == amplitude(step.level), where.constData());
    }

    QList<int> held;
    for (const AudioBuffer &buffer : gate.preRoll())
        held.append(ids.count(buffer.samples.data()) ? ids.at(buffer.samples.data()) : -1);
    QCOMPARE(held, preRollAfter);
    QCOMPARE(gate.isFeedActive(), openAfter);
    if (!gate.isFeedActive())
        QVERIFY(gate.preRoll().size() <= 8);
}

void TestVadGate::callerKeepsItsBuffer()
{
    QDateTime now = start();
    VadGate gate({.threshold = testThreshold, .silenceLimit = 1.0, .onsetSeconds = 0.1}, now);
    const AudioBuffer quiet = makeBuffer(Level::Quiet);
    const AudioBuffer loud = makeBuffer(Level::Loud);
    QList<const AudioBuffer *> fed;
    QList<std::vector<float>> fedSamples;
    const VadGate::Feed feed = [&](const AudioBuffer &buffer) {
        fed.append(&buffer);
        fedSamples.append(buffer.samples);
    };

    // Open: the caller's buffer itself goes to the feed.
    QCOMPARE(gate.process(loud, now, feed), Action::None);
    QCOMPARE(fed, QList<const AudioBuffer *>{&loud});

    // Closed: a copy is held, the caller's buffer stays as it was.
    fed.clear();
    fedSamples.clear();
    now = now.addSecs(1);
    QCOMPARE(gate.process(quiet, now, feed), Action::Pause);
    now = now.addMSecs(100);
    QCOMPARE(gate.process(quiet, now, feed), Action::None);
    now = now.addMSecs(100);
    QCOMPARE(gate.process(loud, now, feed), Action::Resume);
    QCOMPARE(loud.samples, makeBuffer(Level::Loud).samples);
    QCOMPARE(quiet.samples, makeBuffer(Level::Quiet).samples);
    QCOMPARE(fedSamples, (QList<std::vector<float>>{quiet.samples, loud.samples}));
    QVERIFY(!fed.contains(&quiet) && !fed.contains(&loud));
}

void TestVadGate::rms_data()
{
    QTest::addColumn<std::vector<float>>("samples");
    QTest::addColumn<float>("expected");

    QTest::newRow("no frames") << std::vector<float>{} << 0.0f;
    QTest::newRow("signs do not matter") << std::vector<float>{0.5f, -0.5f, 0.5f, -0.5f} << 0.5f;
    QTest::newRow("3 and 4") << std::vector<float>{3.0f, 4.0f} << std::sqrt(12.5f);
    // Summed in float from the first sample on, each tiny square is lost against the 1 already
    // in the sum (a wider or reordered sum would keep them: sqrt(1.000064 / 1601)).
    std::vector<float> loudThenFaint(1601, 2e-4f);
    loudThenFaint.front() = 1.0f;
    QTest::newRow("single precision in sample order") << loudThenFaint << std::sqrt(1.0f / 1601.0f);
}

void TestVadGate::rms()
{
    QFETCH(std::vector<float>, samples);
    QFETCH(float, expected);
    AudioBuffer buffer;
    buffer.samples = samples;
    const float actual = VadGate::rms(buffer);
    // Exact, not fuzzy: the order of summation shows only in the last bits.
    QVERIFY2(actual == expected,
             qPrintable(QStringLiteral("%1 != %2").arg(double(actual), 0, 'g', 9).arg(double(expected), 0, 'g', 9)));
}

void TestVadGate::durationSeconds_data()
{
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("sampleRate");
    QTest::addColumn<double>("expected");

    QTest::newRow("capture buffer") << 1600 << 16000 << 0.1;
    QTest::newRow("no frames") << 0 << 16000 << 0.0;
    QTest::newRow("no rate") << 1600 << 0 << 0.1;
    QTest::newRow("negative rate") << 800 << -16000 << 0.1;
}

void TestVadGate::durationSeconds()
{
    QFETCH(int, frames);
    QFETCH(int, sampleRate);
    QFETCH(double, expected);
    QCOMPARE(VadGate::durationSeconds(std::size_t(frames), sampleRate), expected);
}

QTEST_GUILESS_MAIN(TestVadGate)
#include "tst_vadgate.moc"
