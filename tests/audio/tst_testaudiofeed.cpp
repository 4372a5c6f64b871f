#include "audio/testaudiofeed.h"
#include "audio/transcriptionengine.h"
#include "audio/vadgate.h"
#include "core/async/clock.h"
#include "pipelinerig.h"
#include "testsupport.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

using namespace tovra;
using namespace tovra::test;

Q_DECLARE_METATYPE(std::vector<int>)
Q_DECLARE_METATYPE(std::vector<VadGate::Action>)

namespace {

// An engine that keeps the length of every buffer appended, and notes an append after its end.
class RecordingEngine final : public TranscriptionEngine
{
public:
    QString name() const override { return QStringLiteral("Recording"); }
    Task<void> start() override { co_return; }
    void append(const AudioBuffer &buffer) override
    {
        chunks.push_back(int(buffer.frameLength()));
        appendedAfterFinish = appendedAfterFinish || finishes > 0;
    }
    Task<void> flush() override { co_return; }
    Task<void> finish() override
    {
        ++finishes;
        endUpdates();
        co_return;
    }

    std::vector<int> chunks;
    int finishes = 0;
    bool appendedAfterFinish = false;
};

// One part of a test file: a 440 Hz tone of that amplitude (0: silence) for that long.
struct Stretch
{
    double seconds;
    double amplitude;
};

// Writes a 16-bit PCM WAV file, the same signal on every channel.
bool writeWAV(const QString &path, int rate, int channels, const QList<Stretch> &stretches)
{
    QByteArray pcm;
    QDataStream out(&pcm, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    qint64 n = 0;
    for (const Stretch &s : stretches) {
        const auto frames = qint64(std::llround(s.seconds * rate));
        for (qint64 i = 0; i < frames; ++i, ++n) {
            const double v = s.amplitude * std::sin(2 * std::numbers::pi * 440 * double(n) / rate);
            for (int c = 0; c < channels; ++c)
                out << qint16(std::lround(v * 32767));
        }
    }
    QByteArray file;
    QDataStream head(&file, QIODevice::WriteOnly);
    head.setByteOrder(QDataStream::LittleEndian);
    head.writeRawData("RIFF", 4);
    head << quint32(36 + pcm.size());
    head.writeRawData("WAVEfmt ", 8);
    head << quint32(16) << quint16(1) << quint16(channels) << quint32(rate) << quint32(rate * channels * 2)
         << quint16(channels * 2) << quint16(16);
    head.writeRawData("data", 4);
    head << quint32(pcm.size());
    file += pcm;
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(file) == file.size();
}

// A feed on the virtual clock with the gate the program builds from the default settings.
struct FeedRig
{
    VirtualClock clock;
    std::shared_ptr<RecordingEngine> engine = std::make_shared<RecordingEngine>();
    std::shared_ptr<VadGate> gate = std::make_shared<VadGate>(
        VadGate::Config{.threshold = 0.02f, .silenceLimit = 3.0, .onsetSeconds = 0.35}, clock.now());
    std::vector<VadGate::Action> actions; // every step's action other than None
    std::vector<float> levels;
    std::shared_ptr<Probe<void>> probe;

    void start(const QString &path)
    {
        TestAudioFeed::Hooks hooks;
        hooks.stepped = [this](float level, VadGate::Action action) {
            levels.push_back(level);
            if (action != VadGate::Action::None)
                actions.push_back(action);
        };
        probe = startTask(TestAudioFeed::run(path, engine, gate, std::move(hooks)), clock);
    }

    // Waits for the pool's read, then lets the feed's pause pass; false once the feed ended.
    bool step()
    {
        if (!spinUntil([this] { return probe->done || clock.pendingTimers() > 0; }))
            return false;
        if (probe->done)
            return false;
        clock.advanceSeconds(TestAudioFeed::chunkSeconds);
        return true;
    }
    void runToEnd()
    {
        while (step()) {}
    }
};

} // namespace

class TestTestAudioFeed : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_dir.isValid()); }
    void chunking_data();
    void chunking();
    void gateSeesTheFeedsTime();
    void unreadableFileStillFinishes_data();
    void unreadableFileStillFinishes();
    void stopEndsTheFeed();
    void thePipelinesFeedEndsWithTheRecording();

private:
    QTemporaryDir m_dir;
    SystemLogCapture m_log;
};

void TestTestAudioFeed::chunking_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("channels");
    QTest::addColumn<double>("seconds");
    QTest::addColumn<int>("fullChunks");
    QTest::addColumn<int>("lastChunk");

    QTest::newRow("16 kHz mono, 1.05 s") << 16000 << 1 << 1.05 << 10 << 800;
    QTest::newRow("44.1 kHz stereo, 1.05 s") << 44100 << 2 << 1.05 << 10 << 800;
    QTest::newRow("48 kHz mono, 0.3 s") << 48000 << 1 << 0.3 << 3 << 0;
}

void TestTestAudioFeed::chunking()
{
    QFETCH(int, rate);
    QFETCH(int, channels);
    QFETCH(double, seconds);
    QFETCH(int, fullChunks);
    QFETCH(int, lastChunk);

    const QString path = m_dir.filePath(QStringLiteral("tone-%1-%2.wav").arg(rate).arg(channels));
    QVERIFY(writeWAV(path, rate, channels, {{seconds, 0.5}}));
    m_log.take();
    FeedRig rig;
    rig.start(path);
    rig.runToEnd();
    QVERIFY(rig.probe->done);
    QVERIFY(!rig.probe->error);

    // Whole 0.1 s buffers at 16 kHz, the rest in a last one (the resampler's rounding may move
    // a frame or two of a converted file).
    const std::vector<int> &chunks = rig.engine->chunks;
    const int expected = fullChunks + (lastChunk > 0 ? 1 : 0);
    QCOMPARE(int(chunks.size()), expected);
    for (int i = 0; i < fullChunks; ++i)
        QCOMPARE(chunks[std::size_t(i)], TestAudioFeed::chunkFrames);
    if (lastChunk > 0) {
        const int slack = rate == AudioBuffer::sampleRate ? 0 : 4;
        QVERIFY2(std::abs(chunks.back() - lastChunk) <= slack, qPrintable(QString::number(chunks.back())));
    }
    // One pause after each buffer: real-time pace.
    QCOMPARE(rig.clock.elapsed(), secondsToDuration(TestAudioFeed::chunkSeconds) * expected);
    QCOMPARE(int(rig.levels.size()), expected);
    QVERIFY2(std::fabs(rig.levels.front() - 0.5f / std::sqrt(2.0f)) < 0.01f,
             qPrintable(QString::number(rig.levels[0])));
    // The engine is finished once, after the last buffer, and its updates end.
    QCOMPARE(rig.engine->finishes, 1);
    QVERIFY(rig.engine->updates().isClosed());
    QCOMPARE(m_log.takeDebugMessages(u"TESTWAV"), QStringList{QStringLiteral("TESTWAV: finished feeding")});
}

void TestTestAudioFeed::gateSeesTheFeedsTime()
{
    // Voice, four seconds of silence (the gate closes after 3 s), voice again (it opens after
    // 0.35 s and hands over what it held).
    const QString path = m_dir.filePath(QStringLiteral("pause.wav"));
    QVERIFY(writeWAV(path, 16000, 1, {{1.0, 0.5}, {4.0, 0.0}, {1.0, 0.5}}));
    FeedRig rig;
    rig.start(path);
    rig.runToEnd();
    QVERIFY(!rig.probe->error);
    const std::vector<VadGate::Action> expected{VadGate::Action::Pause, VadGate::Action::Resume};
    QCOMPARE(rig.actions, expected);
    QCOMPARE(int(rig.levels.size()), 60);
    QCOMPARE(rig.levels[20], 0.0f);
    // Held-back silence is not all fed: fewer frames reach the engine than the file holds.
    qint64 fed = 0;
    for (int c : rig.engine->chunks)
        fed += c;
    QVERIFY2(fed < 6 * 16000 && fed > 3 * 16000, qPrintable(QString::number(fed)));
    QCOMPARE(rig.engine->finishes, 1);
}

void TestTestAudioFeed::unreadableFileStillFinishes_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("no such file") << QStringLiteral("missing.wav");
    QTest::newRow("text named .wav") << QStringLiteral("text.wav");
    QTest::newRow("a FIFO") << QStringLiteral("fifo.wav");
    QTest::newRow("a folder") << QStringLiteral("folder.wav");
    QTest::newRow("WAV header, no data chunk") << QStringLiteral("cut.wav");
}

void TestTestAudioFeed::unreadableFileStillFinishes()
{
    QFETCH(QString, name);
    const QString path = m_dir.filePath(name);
    if (name == u"text.wav") {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("Just words, no sound at all.\n");
    } else if (name == u"fifo.wav") {
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0 || QFile::exists(path));
    } else if (name == u"folder.wav") {
        QVERIFY(QDir().mkpath(path));
    } else if (name == u"cut.wav") {
        QVERIFY(writeWAV(path, 16000, 1, {{1.0, 0.5}}));
        QFile f(path);
        QVERIFY(f.resize(20));
    }
    m_log.take();
    FeedRig rig;
    rig.start(path);
    rig.runToEnd();
    QVERIFY(rig.probe->done);
    QVERIFY(!rig.probe->error);
    QVERIFY(rig.engine->chunks.empty());
    // The update stream still ends, so its reader is not left waiting.
    QCOMPARE(rig.engine->finishes, 1);
    QVERIFY(rig.engine->updates().isClosed());
    const QStringList lines = m_log.takeDebugMessages(u"TESTWAV");
    QVERIFY2(!lines.isEmpty(), "no log line");
    QCOMPARE(lines.first(), QStringLiteral("TESTWAV: open failed"));
    QVERIFY(!lines.contains(QStringLiteral("TESTWAV: finished feeding")));
}

void TestTestAudioFeed::stopEndsTheFeed()
{
    const QString path = m_dir.filePath(QStringLiteral("long.wav"));
    QVERIFY(writeWAV(path, 16000, 1, {{3.0, 0.5}}));
    for (const bool duringRead : {false, true}) {
        FeedRig rig;
        rig.start(path);
        PoolHold hold;
        for (int i = 0; i < 5; ++i) {
            if (duringRead && i == 4)
                hold.occupy(); // the read after this pause waits for a thread of the pool
            QVERIFY(rig.step());
        }
        if (duringRead) {
            // The pause has just passed and the next read is out on the pool.
            QVERIFY(!rig.probe->done);
            QCOMPARE(rig.clock.pendingTimers(), 0);
        } else {
            QVERIFY(spinUntil([&] { return rig.clock.pendingTimers() > 0; }));
        }
        const std::size_t fedBefore = rig.engine->chunks.size();
        rig.probe->handle.cancel();
        hold.release();
        QVERIFY(spinUntil([&] { return rig.probe->done; }));
        rig.clock.advanceSeconds(1);
        QVERIFY(rig.probe->failedWith<CancellationError>());
        QCOMPARE(rig.engine->chunks.size(), fedBefore);
        // Finishing is the stopper's: the feed leaves the engine alone.
        QCOMPARE(rig.engine->finishes, 0);
    }
}

void TestTestAudioFeed::thePipelinesFeedEndsWithTheRecording()
{
    const QString path = m_dir.filePath(QStringLiteral("session.wav"));
    QVERIFY(writeWAV(path, 16000, 1, {{3.0, 0.5}}));
    PipelineRig rig;
    rig.settings.setVadThreshold(0.25);
    auto engine = std::make_shared<RecordingEngine>();
    RecordingPipeline::Services services = rig.services();
    services.makeEngine = [engine](const AppSettings &) { return engine; };
    services.testAudioPath = [path] { return path; };
    RecordingPipeline pipeline(services);

    QCOMPARE(rig.start(pipeline), std::optional(RecordingPipeline::Started::TestAudio));
    QVERIFY(pipeline.isRecording());
    // The gate comes from the settings.
    QVERIFY(rig.liveGate());
    QCOMPARE(rig.liveGate()->threshold(), 0.25f);
    for (std::size_t n = 1; n <= 5; ++n) {
        QVERIFY(spinUntil([&] { return engine->chunks.size() == n; }));
        rig.clock.advanceSeconds(TestAudioFeed::chunkSeconds);
    }
    // The level reaches the meters as live capture's does.
    QVERIFY(spinUntil([&] {
        rig.clock.settle();
        return pipeline.inputLevel() > 0.3f;
    }));

    QVERIFY(rig.stop(pipeline));
    const std::size_t fed = engine->chunks.size();
    for (int i = 0; i < 10; ++i) {
        rig.clock.advanceSeconds(TestAudioFeed::chunkSeconds);
        QTest::qWait(5);
    }
    QCOMPARE(engine->finishes, 1);
    QCOMPARE(engine->chunks.size(), fed);
    QVERIFY(!engine->appendedAfterFinish);
}

QTEST_GUILESS_MAIN(TestTestAudioFeed)
#include "tst_testaudiofeed.moc"
