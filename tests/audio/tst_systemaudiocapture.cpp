// The capture's ring buffers, mix and limiter, and its restarts, with fake streams on a manual
// scheduler: 100 ms ticks and restart delays of seconds run in virtual time.

#include "audio/samplefifo.h"
#include "audio/systemaudiocapture.h"
#include "core/async/scheduler.h"

#include <QRandomGenerator>
#include <QTest>

#include <cmath>
#include <cstring>
#include <deque>
#include <numeric>

using namespace tovra;
using namespace std::chrono_literals;

namespace {

// Streams that start or fail as told and deliver what the test hands them.
class FakeStreams final : public CaptureStreams
{
public:
    // The handlers are kept for the fake's whole life, so deliver() and endOnItsOwn() still reach
    // the capture after stop(). Some tests use this to send a late report.
    void setHandlers(Handlers handlers) override { m_handlers = std::move(handlers); }
    Result<void> start() override
    {
        // Counted before the outcome is known, so failed attempts are included in starts.
        ++starts;
        Result<void> outcome;
        if (!outcomes.empty()) {
            outcome = outcomes.front();
            outcomes.pop_front();
        }
        // A failed start also clears the flag, so it stays true only between a successful start
        // and the next stop.
        started = outcome.ok();
        return outcome;
    }
    void stop() override
    {
        ++stops;
        started = false;
    }

    // Calls the handler directly on the caller's stack. Whatever the capture puts off goes to the
    // scheduler, so tests follow a delivery with runPending(), advance() or tick().
    void deliver(CaptureSource source, std::vector<float> samples) { m_handlers.samples(source, std::move(samples)); }
    void endOnItsOwn(const QString &reason) { m_handlers.stopped(reason); }

    std::deque<Result<void>> outcomes; // of the next starts; success when empty
    int starts = 0;
    int stops = 0;
    bool started = false;

private:
    Handlers m_handlers;
};

// Gives the exact bit pattern of a float. QCOMPARE on two floats is a fuzzy comparison, so tests
// that need an exact result compare bits instead. This also tells 0.0 from -0.0. Copying with
// memcpy avoids the undefined behaviour of reading a float through an integer pointer.
std::uint32_t bitsOf(float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Without a frame count this is exactly one output buffer, 1600 samples or 100 ms at 16 kHz. That
// lets it serve both as input for one period and as the expected output of one tick.
std::vector<float> constant(float value, std::size_t frames = SystemAudioCapture::chunkFrames)
{
    return std::vector<float>(frames, value);
}

// The outcome queued for each restart that is to fail. restartSchedule() also expects its message
// at the end of the failure's log line.
const Error restartError{QStringLiteral("サウンドサーバーに接続できません"), CaptureStreams::Unreachable};

} // namespace

// Qt Test calls init() and cleanup() around each test function and each row of its data, so every
// row begins with a new capture, a clock at zero and empty records. A function ending in _data
// fills the table for the test of the same name.
class TestSystemAudioCapture : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void fifoKeepsTheNewestWhenFull();
    void fifoGivesZerosPastWhatItHas();
    void fifoKeepsOrderAcrossInterleavedUse();

    void limiterConstantsComeFromTheTimeConstants();
    void silenceGivesZeros_data();
    void silenceGivesZeros();
    void gainsApplyPerSource_data();
    void gainsApplyPerSource();
    void samplesComeOutInOrderOfArrival();
    void aBufferGoesOutOnceBothSourcesHaveIt();
    void limiterCatchesAnOverload_data();
    void limiterCatchesAnOverload();
    void outputNeverLeavesFullScale();

    void restartSchedule_data();
    void restartSchedule();
    void secondEndWhileARestartIsPendingIsOnlyLogged();
    void stopMakesAPendingRestartDoNothing();
    void startWhileRunningDoesNothing();
    void failedStartLeavesNothingRunning();
    void stopKeepsBuffersAndGain();

private:
    // One tick of virtual time; the buffer it produced.
    std::vector<float> tick();
    std::vector<float> allSamples() const;

    // Declared before m_capture, which is given a reference to it, so that it is destroyed after
    // the capture.
    std::unique_ptr<ManualScheduler> m_scheduler;
    FakeStreams *m_streams = nullptr; // owned by m_capture
    std::unique_ptr<SystemAudioCapture> m_capture;
    std::vector<AudioBuffer> m_buffers;
    QStringList m_log;
    QList<int> m_terminations;
};

void TestSystemAudioCapture::init()
{
    m_scheduler = std::make_unique<ManualScheduler>();
    auto streams = std::make_unique<FakeStreams>();
    // The raw pointer has to be taken before the move below, which leaves the local unique_ptr
    // empty.
    m_streams = streams.get();
    m_capture = std::make_unique<SystemAudioCapture>(*m_scheduler, std::move(streams));
    // The fixture object is shared by all the tests, so records left by the previous one must be
    // dropped before the new callbacks start to append.
    m_buffers.clear();
    m_log.clear();
    m_terminations.clear();
    m_capture->setOnBuffer([this](const AudioBuffer &buffer) { m_buffers.push_back(buffer); });
    m_capture->setOnLog([this](const QString &line) { m_log.append(line); });
    m_capture->setOnTerminate([this](std::int32_t code) { m_terminations.append(code); });
}

void TestSystemAudioCapture::cleanup()
{
    // The capture goes first because it was built on a reference to the scheduler. Resetting it
    // also leaves m_streams dangling until the next init().
    m_capture.reset();
    m_scheduler.reset();
}

// Advances one period and returns its buffer, or an empty vector if the period gave none or more
// than one. Callers that loop over the result must check its size first, since a loop over an
// empty vector checks nothing.
std::vector<float> TestSystemAudioCapture::tick()
{
    const std::size_t before = m_buffers.size();
    m_scheduler->advance(SystemAudioCapture::tickInterval);
    if (m_buffers.size() != before + 1)
        return {};
    return m_buffers.back().samples;
}

// Joins all buffers since init() into one run of samples, so that a test can index across buffer
// boundaries. With 1600 samples a buffer, index 1600 is the first sample of the second one.
std::vector<float> TestSystemAudioCapture::allSamples() const
{
    std::vector<float> all;
    for (const AudioBuffer &buffer : m_buffers)
        all.insert(all.end(), buffer.samples.begin(), buffer.samples.end());
    return all;
}

void TestSystemAudioCapture::fifoKeepsTheNewestWhenFull()
{
    SampleFIFO fifo(32000);
    std::vector<float> burst(40000);
    // Each sample holds its own index. Floats represent integers of this size exactly, so the
    // comparison below shows precisely which samples survived.
    std::iota(burst.begin(), burst.end(), 0.0f);

    // One write larger than the ring: of 0 to 39999 the first 8000 are dropped, leaving 8000 to
    // 39999.
    fifo.write(burst);

    QCOMPARE(fifo.available(), std::size_t(32000));
    std::vector<float> out(32000);
    fifo.read(out.data(), out.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        QCOMPARE(out[i], float(8000 + i));
    QCOMPARE(fifo.available(), std::size_t(0));
}

void TestSystemAudioCapture::fifoGivesZerosPastWhatItHas()
{
    SampleFIFO fifo(16);
    const std::vector<float> five{1, 2, 3, 4, 5};
    fifo.write(five);

    // Filled with -1 so that the zeros expected at the end must have been written by read() and
    // not left over from the vector's construction.
    std::vector<float> out(8, -1.0f);
    fifo.read(out.data(), out.size());

    QCOMPARE(out, (std::vector<float>{1, 2, 3, 4, 5, 0, 0, 0}));
    QCOMPARE(fifo.available(), std::size_t(0));
    // Reading from an empty ring still writes the requested count of zeros and nothing beyond it:
    // the first three become 0, while 4 and 5 from the previous read stay.
    fifo.read(out.data(), 3);
    QCOMPARE(out, (std::vector<float>{0, 0, 0, 4, 5, 0, 0, 0}));
}

void TestSystemAudioCapture::fifoKeepsOrderAcrossInterleavedUse()
{
    // Against a plain model that drops its oldest when full, through many wrap-arounds of a
    // small ring.
    constexpr std::size_t capacity = 7;
    SampleFIFO fifo(capacity);
    std::deque<float> model;
    // A fixed seed repeats the same sequence of operations on each run, so a failure can be
    // reproduced.
    QRandomGenerator random(7);
    // Starts at 1 so that a real sample is never mistaken for the 0 given on an empty ring. At
    // most 2000 × 11 samples are written, which a float still counts exactly.
    float next = 1;
    for (int step = 0; step < 2000; ++step) {
        // 0 to 11, so there are empty calls as well as writes and reads larger than the ring's 7.
        const auto count = std::size_t(random.bounded(12));
        if (random.bounded(2) == 0) {
            std::vector<float> samples(count);
            for (float &sample : samples) {
                sample = next++;
                if (model.size() == capacity)
                    model.pop_front();
                model.push_back(sample);
            }
            fifo.write(samples);
        } else {
            std::vector<float> out(count);
            fifo.read(out.data(), count);
            for (std::size_t i = 0; i < count; ++i) {
                float expected = 0;
                if (!model.empty()) {
                    expected = model.front();
                    model.pop_front();
                }
                QCOMPARE(out[i], expected);
            }
        }
        QCOMPARE(fifo.available(), model.size());
    }
}

void TestSystemAudioCapture::limiterConstantsComeFromTheTimeConstants()
{
    // volatile keeps the compiler from folding the expression below, so std::exp really runs in
    // float. The products are the time constants in samples: 0.0005 × 16000 = 8 for the attack and
    // 0.15 × 16000 = 2400 for the release.
    volatile float attackSeconds = 0.0005f; // computed at run time, in float
    volatile float releaseSeconds = 0.15f;
    const float rate = 16000.0f;
    QCOMPARE(bitsOf(SystemAudioCapture::limitAttack), 0x3DF0A578u);
    QCOMPARE(bitsOf(SystemAudioCapture::limitAttack), bitsOf(1.0f - std::exp(-1.0f / (attackSeconds * rate))));
    QCOMPARE(bitsOf(SystemAudioCapture::limitRelease), 0x39DA6800u);
    QCOMPARE(bitsOf(SystemAudioCapture::limitRelease), bitsOf(1.0f - std::exp(-1.0f / (releaseSeconds * rate))));
    // This is what 1.0f - 0.97f gives in float: the room between the ceiling and full scale.
    QCOMPARE(SystemAudioCapture::softClipWidth, 0.029999971f);
}

void TestSystemAudioCapture::silenceGivesZeros_data()
{
    QTest::addColumn<bool>("deliverZeros");
    QTest::newRow("nothing delivered") << false;
    QTest::newRow("zeros delivered") << true;
}

void TestSystemAudioCapture::silenceGivesZeros()
{
    QFETCH(bool, deliverZeros);
    QVERIFY(m_capture->start());

    for (int i = 0; i < 10; ++i) {
        if (deliverZeros) {
            m_streams->deliver(CaptureSource::Microphone, constant(0));
            m_streams->deliver(CaptureSource::SystemAudio, constant(0));
        }
        // With nothing delivered, the end of the period alone must produce the buffer. An empty
        // result from tick() would fail here too, as the sizes differ.
        QCOMPARE(tick(), constant(0));
    }
    QCOMPARE(m_buffers.size(), std::size_t(10));
    QCOMPARE(m_scheduler->elapsed(), Scheduler::Duration(1s));
}

void TestSystemAudioCapture::gainsApplyPerSource_data()
{
    QTest::addColumn<float>("mic");
    QTest::addColumn<float>("system");
    QTest::addColumn<float>("micGain");
    QTest::addColumn<float>("systemGain");
    QTest::addColumn<float>("expected");

    // The results are compared bit for bit, so a new row needs an expected literal that equals the
    // float result of mic × micGain + system × systemGain, not just a value close to it.
    QTest::newRow("microphone alone, doubled") << 0.2f << 0.0f << 2.0f << 1.0f << 0.4f;
    QTest::newRow("system alone, halved") << 0.0f << 0.6f << 1.0f << 0.5f << 0.3f;
    QTest::newRow("each with its own gain") << 0.1f << 0.2f << 3.0f << 0.5f << 0.4f;
    QTest::newRow("a muted source") << 0.5f << 0.25f << 0.0f << 1.0f << 0.25f;
    QTest::newRow("opposite signs") << -0.5f << 0.125f << 1.0f << 2.0f << -0.25f;
    // At the ceiling exactly nothing is limited or bent.
    QTest::newRow("exactly the ceiling") << 0.97f << 0.0f << 1.0f << 1.0f << 0.97f;
    QTest::newRow("exactly the negative ceiling") << 0.0f << -0.97f << 1.0f << 1.0f << -0.97f;
}

void TestSystemAudioCapture::gainsApplyPerSource()
{
    QFETCH(float, mic);
    QFETCH(float, system);
    QFETCH(float, micGain);
    QFETCH(float, systemGain);
    QFETCH(float, expected);
    QVERIFY(m_capture->start(micGain, systemGain));

    // The second round shows that the first left the limiter's gain at exactly 1, since that gain
    // carries over from buffer to buffer.
    for (int i = 0; i < 2; ++i) {
        m_streams->deliver(CaptureSource::Microphone, constant(mic));
        m_streams->deliver(CaptureSource::SystemAudio, constant(system));
        const std::vector<float> out = tick();
        // Needed before the loop, which would pass without a single check if tick() returned
        // nothing.
        QCOMPARE(out.size(), SystemAudioCapture::chunkFrames);
        for (const float sample : out)
            QCOMPARE(bitsOf(sample), bitsOf(expected));
    }
}

void TestSystemAudioCapture::samplesComeOutInOrderOfArrival()
{
    QVERIFY(m_capture->start());
    // One and a half buffers, so the ramp crosses a buffer boundary and runs out in the middle of
    // the second. Its peak of about 0.24 plus the system's 0.25 stays well under 0.97, which keeps
    // the limiter out of the comparison.
    std::vector<float> ramp(2400);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = float(i) * 1e-4f;
    // In 10 ms fragments, the way the server hands them over; the system's audio is shorter.
    for (std::size_t at = 0; at < ramp.size(); at += 160)
        m_streams->deliver(CaptureSource::Microphone,
                           std::vector<float>(ramp.begin() + long(at), ramp.begin() + long(at) + 160));
    // Half a buffer: the mix must fill the rest of this source with zeros while the microphone's
    // samples go on.
    m_streams->deliver(CaptureSource::SystemAudio, constant(0.25f, 800));

    tick();
    tick();

    const std::vector<float> out = allSamples();
    QCOMPARE(out.size(), std::size_t(3200));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const float mic = i < ramp.size() ? ramp[i] : 0.0f;
        const float system = i < 800 ? 0.25f : 0.0f;
        QCOMPARE(bitsOf(out[i]), bitsOf(system + mic));
    }
}

void TestSystemAudioCapture::aBufferGoesOutOnceBothSourcesHaveIt()
{
    QVERIFY(m_capture->start());
    m_streams->deliver(CaptureSource::Microphone, constant(0.125f));
    m_streams->deliver(CaptureSource::SystemAudio, constant(0.25f, 800));
    // Runs the work that is due without moving the clock, so a buffer seen after this was sent
    // early and not by the end of the period.
    m_scheduler->runPending();
    QCOMPARE(m_buffers.size(), std::size_t(0)); // half a buffer of the system's audio
    m_streams->deliver(CaptureSource::SystemAudio, constant(0.25f, 800));
    m_scheduler->runPending();
    QCOMPARE(m_buffers.size(), std::size_t(1)); // before the period's end
    QCOMPARE(m_scheduler->elapsed(), Scheduler::Duration(0));
    QCOMPARE(m_buffers.back().samples, constant(0.375f));

    // One buffer a period: the next waits for the next period, and comes at its start.
    m_streams->deliver(CaptureSource::Microphone, constant(0.125f));
    m_streams->deliver(CaptureSource::SystemAudio, constant(0.25f));
    m_scheduler->runPending();
    QCOMPARE(m_buffers.size(), std::size_t(1));
    // In virtual time: the waiting buffer goes out at 100 ms, nothing comes at 200 ms because that
    // period has been served, and zeros come at 300 ms. tick() would return an empty vector for
    // the second of these steps, so the test advances the clock itself.
    m_scheduler->advance(SystemAudioCapture::tickInterval);
    QCOMPARE(m_buffers.size(), std::size_t(2));
    QCOMPARE(m_buffers.back().samples, constant(0.375f));
    // That period has had its buffer; the one after it, given nothing, ends with silence.
    m_scheduler->advance(SystemAudioCapture::tickInterval);
    QCOMPARE(m_buffers.size(), std::size_t(2));
    m_scheduler->advance(SystemAudioCapture::tickInterval);
    QCOMPARE(m_buffers.size(), std::size_t(3));
    QCOMPARE(m_buffers.back().samples, constant(0));
}

void TestSystemAudioCapture::limiterCatchesAnOverload_data()
{
    // Multiplies inputs and outputs alike, so one set of checks covers both polarities.
    QTest::addColumn<float>("sign");
    QTest::newRow("positive") << 1.0f;
    QTest::newRow("negative") << -1.0f;
}

void TestSystemAudioCapture::limiterCatchesAnOverload()
{
    QFETCH(float, sign);
    // 2.0 after the gains: 1.0 × 1.5 + 0.25 × 2.
    QVERIFY(m_capture->start(1.5f, 2.0f));
    m_streams->deliver(CaptureSource::Microphone, constant(sign * 1.0f));
    m_streams->deliver(CaptureSource::SystemAudio, constant(sign * 0.25f));
    const std::vector<float> loud = tick();
    QCOMPARE(loud.size(), SystemAudioCapture::chunkFrames);

    // The first samples come before the attack has caught up: bent, not cut.
    QVERIFY2(sign * loud[0] > 0.97f && sign * loud[0] <= 1.0f, qPrintable(QString::number(loud[0])));
    // Within 5 ms the gain has settled at 0.97 / 2.0.
    for (std::size_t i = 80; i < loud.size(); ++i)
        QVERIFY2(std::abs(sign * loud[i] - 0.97f) < 2e-4f, qPrintable(QString::number(loud[i])));
    // The soft clip of the first sample, in the double-precision form of the same rule.
    const double gain1 = 1.0 + (0.97 / 2.0 - 1.0) * SystemAudioCapture::limitAttack;
    const double bent = 0.97 + std::tanh((2.0 * gain1 - 0.97) / 0.03) * 0.03;
    QVERIFY(std::abs(sign * loud[0] - bent) < 1e-6);

    // Down to 0.5: the gain comes back towards 1 with the release's 150 ms time constant.
    m_streams->deliver(CaptureSource::Microphone, constant(sign * 0.25f, 3200));
    m_streams->deliver(CaptureSource::SystemAudio, constant(sign * 0.0625f, 3200));
    // The results are not used: with two full buffers waiting, both may go out within one call,
    // and tick() then returns an empty vector. allSamples() collects them regardless of which call
    // they came in.
    tick();
    tick();
    const std::vector<float> all = allSamples();
    const double g0 = 0.97 / 2.0;
    // 2400 samples (150 ms) after the drop: 1 − (1 − g0)·e^−1.
    const double expected = 1.0 - (1.0 - g0) * std::exp(-1.0);
    // The drop is at index 1600, after the loud buffer, so this is the 2400th sample of the
    // quieter level.
    const double gainAt150ms = sign * all[1600 + 2399] / 0.5;
    QVERIFY2(std::abs(gainAt150ms - expected) < 0.003, qPrintable(QString::number(gainAt150ms)));
    // Rising all the way, never overshooting.
    for (std::size_t i = 1601; i < all.size(); ++i)
        QVERIFY(sign * all[i] >= sign * all[i - 1] && sign * all[i] < 0.5f);
}

void TestSystemAudioCapture::outputNeverLeavesFullScale()
{
    // With these gains the loud stretches can reach 3 × 2 + 3 × 3 = 15 and a spike alone is worth
    // 100 or 150, while the quiet ones stay within 0.25. The limiter is therefore hit both from
    // rest and while it is already holding.
    QVERIFY(m_capture->start(2.0f, 3.0f));
    QRandomGenerator random(11);
    for (int t = 0; t < 30; ++t) {
        for (const CaptureSource source : {CaptureSource::Microphone, CaptureSource::SystemAudio}) {
            std::vector<float> samples(1600);
            // Bursts: quiet stretches, loud ones, and single spikes.
            const double level = t % 3 == 0 ? 0.05 : 3.0;
            for (float &sample : samples)
                sample = float(level * (2 * random.generateDouble() - 1));
            samples[std::size_t(random.bounded(1600))] = t % 2 ? 50.0f : -50.0f;
            m_streams->deliver(source, std::move(samples));
        }
        tick();
    }
    const std::vector<float> all = allSamples();
    // Shows that each period gave its buffer, which the loop above does not check.
    QCOMPARE(all.size(), std::size_t(30 * 1600));
    float peak = 0;
    for (const float sample : all)
        peak = std::max(peak, std::abs(sample));
    // Exactly 1.0 is allowed, because tanh rounds to 1 far above the ceiling. The lower bound
    // makes sure the signal really got into the soft clip, as a peak check on a quiet output would
    // prove nothing.
    QVERIFY2(peak <= 1.0f && peak > 0.97f, qPrintable(QString::number(peak)));
}

void TestSystemAudioCapture::restartSchedule_data()
{
    // The two lists run in parallel: delays[k] is the wait before the attempt whose outcome is
    // restarts[k], so they must have the same length.
    QTest::addColumn<QList<bool>>("restarts"); // whether each restart succeeds
    QTest::addColumn<QList<int>>("delays"); // seconds before each
    QTest::addColumn<bool>("givesUp");

    QTest::newRow("eight failures, then the limit")
        << QList<bool>(8, false) << QList<int>{1, 2, 3, 4, 5, 6, 7, 8} << true;
    QTest::newRow("a success starts the count again")
        << QList<bool>{false, false, true, false, true} << QList<int>{1, 2, 3, 1, 2} << false;
    // The success comes on the eighth attempt, after the 8 s wait, and is just in time. The count
    // then begins anew, and it takes another eight failures to give up.
    QTest::newRow("seven failures, then a success, then eight more")
        << (QList<bool>(7, false) << true << QList<bool>(8, false))
        << QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8} << true;
}

void TestSystemAudioCapture::restartSchedule()
{
    QFETCH(QList<bool>, restarts);
    QFETCH(QList<int>, delays);
    QFETCH(bool, givesUp);
    const QString reason = QStringLiteral("マイク: Connection terminated");
    const QString stoppedLine = QStringLiteral("キャプチャのストリームが停止しました: ") + reason;
    QVERIFY(m_capture->start());
    QStringList expected;

    // The clock does not move while this is handled, so the first delay counts from zero.
    m_streams->endOnItsOwn(reason);
    m_scheduler->runPending();
    expected << stoppedLine;
    for (qsizetype k = 0; k < restarts.size(); ++k) {
        // Queued just before the attempt that takes it. The deque is empty again after each round,
        // so an extra attempt would succeed and show in the counts.
        m_streams->outcomes.push_back(restarts[k] ? Result<void>() : Result<void>(restartError));
        const int starts = m_streams->starts;
        const int stops = m_streams->stops;
        // Stops 1 ms short to show that the restart is not early; the next millisecond must bring
        // it. Each round thus ends exactly at the moment of the attempt, from which the next delay
        // is measured.
        m_scheduler->advance(std::chrono::seconds(delays[k]) - 1ms);
        QCOMPARE(m_streams->starts, starts);
        m_scheduler->advance(1ms);
        QCOMPARE(m_streams->starts, starts + 1);
        QCOMPARE(m_streams->stops, stops + 1); // the old streams are dropped first
        if (restarts[k]) {
            expected << QStringLiteral("キャプチャ: ストリームを再起動しました");
            // After a success nothing else is scheduled, so the streams must end again to set off
            // the next round. A failure leads to the next attempt by itself.
            if (k + 1 < restarts.size()) {
                m_streams->endOnItsOwn(reason);
                m_scheduler->runPending();
                expected << stoppedLine;
            }
        } else {
            expected << QStringLiteral("キャプチャの再起動に失敗: ") + restartError.message;
        }
        const bool last = k + 1 == restarts.size();
        // The eighth failure in a row gives up at once, in the same step.
        if (last && givesUp)
            expected << QStringLiteral("キャプチャ: 再起動の上限に達しました(8回)");
        // Both records are compared whole in each round, so a line or a termination that comes too
        // soon, or twice, fails at the round where it happens.
        QCOMPARE(m_log, expected);
        QCOMPARE(m_terminations, last && givesUp ? QList<int>{1} : QList<int>{});
    }

    // Nothing more is tried, and the mix goes on until the owner stops.
    const int starts = m_streams->starts;
    const std::size_t buffers = m_buffers.size();
    m_scheduler->advance(60s);
    QCOMPARE(m_streams->starts, starts);
    QCOMPARE(m_log, expected);
    // 60 s of 100 ms periods.
    QCOMPARE(m_buffers.size(), buffers + 600);
    QVERIFY(m_capture->isRunning());
}

void TestSystemAudioCapture::secondEndWhileARestartIsPendingIsOnlyLogged()
{
    QVERIFY(m_capture->start());
    m_streams->endOnItsOwn(QStringLiteral("マイク: Connection terminated"));
    // The second report arrives before the first has been worked off, as when one lost connection
    // ends both streams.
    m_streams->endOnItsOwn(QStringLiteral("システム音声: Connection terminated"));
    m_scheduler->runPending();
    QCOMPARE(m_log.size(), 2);
    QCOMPARE(m_log[1], QStringLiteral("キャプチャのストリームが停止しました: システム音声: Connection terminated"));

    // Long enough for a second restart, had the other report scheduled one, to show in the counts.
    m_scheduler->advance(30s);

    QCOMPARE(m_streams->starts, 2); // one restart, after 1 s
    QVERIFY(m_streams->started);
    QCOMPARE(m_log.size(), 3);
    QCOMPARE(m_log[2], QStringLiteral("キャプチャ: ストリームを再起動しました"));
}

void TestSystemAudioCapture::stopMakesAPendingRestartDoNothing()
{
    QVERIFY(m_capture->start());
    m_streams->endOnItsOwn(QStringLiteral("マイク: Connection terminated"));
    m_scheduler->runPending();

    m_capture->stop();
    m_scheduler->advance(60s);

    QVERIFY(!m_capture->isRunning());
    QCOMPARE(m_streams->starts, 1);
    QVERIFY(!m_streams->started);
    // Only the line about the streams ending. The clock has not moved before stop(), so no period
    // ended and there are no buffers either.
    QCOMPARE(m_log.size(), 1);
    QVERIFY(m_buffers.empty());
    // Neither the period's timer nor the restart's is left behind.
    QCOMPARE(m_scheduler->pendingTimers(), 0);
    // A report that was still on its way when the owner stopped restarts nothing either.
    m_streams->endOnItsOwn(QStringLiteral("マイク: Connection terminated"));
    m_scheduler->advance(60s);
    QCOMPARE(m_streams->starts, 1);
}

void TestSystemAudioCapture::startWhileRunningDoesNothing()
{
    QVERIFY(m_capture->start(1.0f, 1.0f));
    // Reports success although it changes nothing. With these gains taken over, the output below
    // would be silent.
    QVERIFY(m_capture->start(0.0f, 0.0f));

    QCOMPARE(m_streams->starts, 1);
    QVERIFY(m_capture->isRunning());
    m_streams->deliver(CaptureSource::Microphone, constant(0.5f));
    QCOMPARE(tick(), constant(0.5f)); // the first start's gains, one timer
    m_scheduler->advance(1s);
    // One buffer from tick() and ten from the second after it. A second timer started by the
    // repeated call would give more.
    QCOMPARE(m_buffers.size(), std::size_t(11));
}

void TestSystemAudioCapture::failedStartLeavesNothingRunning()
{
    const Error refused{QStringLiteral("サウンドサーバー(PulseAudio / PipeWire)に接続できません: Connection refused"),
                        CaptureStreams::Unreachable};
    m_streams->outcomes.push_back(refused);

    const Result<void> started = m_capture->start();

    QVERIFY(!started);
    QCOMPARE(started.error().message, refused.message);
    QCOMPARE(started.error().code, int(CaptureStreams::Unreachable));
    QVERIFY(!m_capture->isRunning());
    // The periodic timer must not outlive a failed start, or silence would go out from a capture
    // that reports it is not running.
    QCOMPARE(m_scheduler->pendingTimers(), 0);
    m_scheduler->advance(10s);
    QVERIFY(m_buffers.empty());
    QVERIFY(m_log.isEmpty());

    // The owner may try again.
    QVERIFY(m_capture->start());
    QVERIFY(m_capture->isRunning());
    QCOMPARE(tick(), constant(0));
}

void TestSystemAudioCapture::stopKeepsBuffersAndGain()
{
    QVERIFY(m_capture->start());
    m_streams->deliver(CaptureSource::SystemAudio, constant(2.0f));
    tick(); // the gain is now at 0.97 / 2
    // A quarter of a buffer, left in the microphone's ring when the capture stops.
    m_streams->deliver(CaptureSource::Microphone, constant(0.5f, 400));

    m_capture->stop();
    QVERIFY(!m_streams->started);
    m_scheduler->advance(1s);
    QCOMPARE(m_buffers.size(), std::size_t(1));

    QVERIFY(m_capture->start());
    const std::vector<float> out = tick();
    QCOMPARE(out.size(), SystemAudioCapture::chunkFrames);
    // The 400 samples left in the ring come first, at the gain the limiter had reached.
    QVERIFY2(std::abs(out[0] - 0.5f * 0.485f) < 1e-3f, qPrintable(QString::number(out[0])));
    // The release goes on from the kept gain: after 400 samples it is about 1 - 0.515 ×
    // e^(-400/2400) = 0.56, which makes this sample about 0.28.
    QVERIFY(out[399] > 0.24f && out[399] < 0.5f);
    QCOMPARE(out[400], 0.0f);
}

// Runs the tests on a QCoreApplication, so no display is needed. The .moc include below has to
// stay because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestSystemAudioCapture)
#include "tst_systemaudiocapture.moc"
