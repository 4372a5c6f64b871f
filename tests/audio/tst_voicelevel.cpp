// The voice-activity state of the recording pipeline and its statistics, the status line of a
// live run, the gate's reactions posted from the capture thread, the input level and the
// capture watchdog, on the virtual clock.

#include "audio/transcriptionengine.h"
#include "pipelinerig.h"

#include <QSignalSpy>
#include <QTest>

#include <thread>

using namespace tovra;
using namespace tovra::test;

// Drives a RecordingPipeline through a PipelineRig and compares what it reports with tables of
// expected values. State changes and levels are set from the main thread or posted from a
// std::thread that plays the capture thread; posted ones take effect once the main thread runs its
// event loop, so a test must spin the loop before it looks. Results are read from the pipeline's
// getters, its changed() signal and what the rig recorded: status line, voice activity and log.
// The field enum is a metatype so that a QSignalSpy can store the signal's argument and hand it
// back by value.
Q_DECLARE_METATYPE(RecordingPipeline::Field)

namespace {

// An engine that only counts the flushes asked of it.
class CountingEngine final : public TranscriptionEngine
{
public:
    QString name() const override { return QStringLiteral("Counting"); }
    Task<void> start() override { co_return; }
    void append(const AudioBuffer &) override {}
    Task<void> flush() override
    {
        ++flushes;
        co_return;
    }
    Task<void> finish() override { co_return; }
    int flushes = 0;
};

// Counts the signals that name one field. All fields share changed(), so the size of the spy alone
// would mix notifications of other fields into the count.
int notified(const QSignalSpy &spy, RecordingPipeline::Field field)
{
    int count = 0;
    for (const QList<QVariant> &args : spy)
        count += args.at(0).value<RecordingPipeline::Field>() == field ? 1 : 0;
    return count;
}

// Moves the rig's clock to `seconds` after `origin`.
void moveTo(PipelineRig &rig, const QDateTime &origin, double seconds)
{
    // The target is absolute, so the step is the target less the time already passed: at 1 s after
    // the origin, a move to 5 advances 4000 ms. The cast drops fractions of a millisecond, so
    // 0.9999 s becomes 999 ms. Targets within one test have to rise, or the step turns negative.
    rig.clock.advance(std::chrono::milliseconds(qint64(seconds * 1000) - origin.msecsTo(rig.clock.now())));
}

// A level as the capture thread reports it, applied by the main thread.
void applyLevel(RecordingPipeline &pipeline, float level)
{
    pipeline.reportLevel(level);
    // The level is applied from the event loop; without this call the caller would still read the
    // value from before the report.
    QCoreApplication::processEvents();
}

} // namespace

// Qt Test runs a slot once for each row of the `_data` slot with the same name, so the two names
// have to change together.
class TestVoiceLevel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void voxStatistics_data();
    void voxStatistics();
    void statusLine_data();
    void statusLine();
    void reactionsFromTheCaptureThread();
    void level_data();
    void level();
    void watchdog_data();
    void watchdog();
    void levelLogLine();
};

void TestVoiceLevel::voxStatistics_data()
{
    // Steps "<seconds>:pause" or "<seconds>:resume" after the start; the statistics are read at `readAt`.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<double>("readAt");
    // Only intervals ended by a state change are stored; the read values add the interval still
    // open at `readAt` and cut to whole seconds. Paused at 5 s and read at 8 s, the stored waiting
    // time is 0 and the read one 3.
    QTest::addColumn<QList<qint64>>("stored"); // active ms, waiting ms, pauses, longest silence ms
    QTest::addColumn<QList<qint64>>("read"); // active s, waiting s, pauses, longest silence s

    QTest::newRow("pause at 5 s, read at 8 s")
        << QStringList{QStringLiteral("5:pause")} << 8.0 << QList<qint64>{5000, 0, 1, 0} << QList<qint64>{5, 3, 1, 3};
    // Active 0-1 and 5-6 gives 2000 ms, waiting 1-5 and 6-15 gives 13000 ms, and the longest
    // single silence is 9000 ms. The open second from 15 to 16 raises only the read active time,
    // to 3 s.
    QTest::newRow("silences of 4 s and 9 s")
        << QStringList{QStringLiteral("1:pause"), QStringLiteral("5:resume"), QStringLiteral("6:pause"),
                       QStringLiteral("15:resume")}
        << 16.0 << QList<qint64>{2000, 13000, 2, 9000} << QList<qint64>{3, 13, 2, 9};
    // The repeated pause is not counted and does not restart the silence: read at 4 s it is 2 s
    // long, measured from the first pause, not 1 s.
    QTest::newRow("a second pause changes nothing") << QStringList{QStringLiteral("2:pause"), QStringLiteral("3:pause")}
                                                    << 4.0 << QList<qint64>{2000, 0, 1, 0} << QList<qint64>{2, 2, 1, 2};
    QTest::newRow("resume while recording")
        << QStringList{QStringLiteral("2:resume")} << 2.5 << QList<qint64>{0, 0, 0, 0} << QList<qint64>{2, 0, 0, 0};
    // Times are cut, not rounded, at both steps: the pause lands at 999 ms, which reads as 0 s,
    // and the read at 1999 ms leaves a silence of exactly 1000 ms, which reads as 1 s.
    QTest::newRow("0.9999 s is 999 ms") << QStringList{QStringLiteral("0.9999:pause")} << 1.9998
                                        << QList<qint64>{999, 0, 1, 0} << QList<qint64>{0, 1, 1, 1};
}

void TestVoiceLevel::voxStatistics()
{
    QFETCH(QStringList, steps);
    QFETCH(double, readAt);
    QFETCH(QList<qint64>, stored);
    QFETCH(QList<qint64>, read);
    PipelineRig rig;
    rig.clock.advanceSeconds(3); // time before the start does not count
    QVERIFY(rig.started());
    const QDateTime origin = rig.clock.now();
    // The counters the pipeline keeps, as a tally of the same changes keeps them.
    RecordingPipeline::VoxTally s;
    // The first change measures from this moment, so it has to be the start of the run; a pause at
    // 5 s then books 5000 ms of active time.
    s.lastChangeAt = origin;
    RecordingPipeline::VadState state = RecordingPipeline::VadState::Recording;
    for (const QString &step : steps) {
        moveTo(rig, origin, step.section(u':', 0, 0).toDouble());
        const RecordingPipeline::VadState next = step.section(u':', 1) == QLatin1String("resume")
            ? RecordingPipeline::VadState::Recording
            : RecordingPipeline::VadState::Waiting;
        rig.pipeline.setVadState(next);
        // The tally needs the old state as well as the new one, because the interval that ends
        // here is booked under the old state. The clock has not moved since setVadState(), so both
        // see the same time.
        s.change(state, next, rig.clock.now());
        state = next;
    }
    moveTo(rig, origin, readAt);
    QCOMPARE((QList<qint64>{s.activeMsec, s.waitingMsec, s.pauseCount, s.maxSilenceMsec}), stored);
    const RecordingPipeline::VoxStats v = rig.pipeline.currentVoxStats();
    QCOMPARE((QList<qint64>{v.activeSeconds, v.waitingSeconds, v.pauseCount, v.maxSilenceSeconds}), read);
    QCOMPARE(s.at(state, rig.clock.now()), v);
    QVERIFY(rig.stop());
}

void TestVoiceLevel::statusLine_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<bool>("recording");
    QTest::addColumn<bool>("running");
    QTest::addColumn<QString>("status");

    QTest::newRow("recording") << QStringLiteral("SpeechAnalyzer") << true << true
                               << QStringLiteral("録音・録音中(PocketSphinx)");
    QTest::newRow("with speakers") << QStringLiteral("SpeechAnalyzer+Nemotron3") << true << true
                                   << QStringLiteral("録音・録音中(PocketSphinx + 話者分離)");
    QTest::newRow("whisper") << QStringLiteral("WhisperKit") << true << true << QStringLiteral("録音・録音中(Whisper)");
    QTest::newRow("whisper with speakers")
        << QStringLiteral("WhisperKit+Nemotron3") << true << true << QStringLiteral("録音・録音中(Whisper + 話者分離)");
    // The name has to come through unchanged. Filling a text with one QString::arg() call after
    // another would replace the %1 inside the name with the next argument.
    QTest::newRow("a name with a placeholder")
        << QStringLiteral("Whisper %1 large") << true << true << QStringLiteral("録音・録音中(Whisper %1 large)");
    QTest::newRow("waiting") << QStringLiteral("SpeechAnalyzer") << false << true << QStringLiteral("待機中(無音)…");
    QTest::newRow("not running: untouched")
        << QStringLiteral("SpeechAnalyzer") << false << false << QStringLiteral("停止中");
}

void TestVoiceLevel::statusLine()
{
    QFETCH(QString, engine);
    QFETCH(bool, recording);
    QFETCH(bool, running);
    QFETCH(QString, status);
    PipelineRig rig;
    rig.engineName = engine;
    if (running) {
        QVERIFY(rig.started());
        // Overwrites whatever the start left in the status line, so the expected text can only
        // come from the state change below.
        rig.statusLine = QStringLiteral("停止中");
    }
    rig.pipeline.setVadState(recording ? RecordingPipeline::VadState::Recording : RecordingPipeline::VadState::Waiting);
    // The owner shows the running status after each change while a run is live.
    QCOMPARE(rig.voiceActivity, QList<bool>{recording});
    QCOMPARE(rig.statusLine, status);
    QCOMPARE(rig.pipeline.vadState(),
             recording ? RecordingPipeline::VadState::Recording : RecordingPipeline::VadState::Waiting);
    if (!running) // the counters still move
        QCOMPARE(rig.pipeline.currentVoxStats().pauseCount, 1);
    else
        QVERIFY(rig.stop());
}

void TestVoiceLevel::reactionsFromTheCaptureThread()
{
    PipelineRig rig;
    auto engine = std::make_shared<CountingEngine>();
    rig.systemLog.take();
    QSignalSpy spy(&rig.pipeline, &RecordingPipeline::changed);
    std::thread capture([&] {
        // No action leaves no trace: the expectations below hold three log lines and three voice
        // reports for the four calls.
        rig.pipeline.handleVad(VadGate::Action::None, engine);
        rig.pipeline.handleVad(VadGate::Action::Pause, engine);
        rig.pipeline.handleVad(VadGate::Action::Pause, engine);
        rig.pipeline.handleVad(VadGate::Action::Resume, engine);
    });
    capture.join();
    QVERIFY(rig.pipeline.currentVoxStats().pauseCount == 0); // nothing runs on the capture thread
    // Two Pauses and a Resume make three reactions but only two state changes, since the second
    // Pause finds the pipeline already waiting. Each Pause still flushes the engine. Settling the
    // clock on each round lets the flush tasks run on.
    QVERIFY(spinUntil([&] {
        rig.clock.settle();
        return notified(spy, RecordingPipeline::Field::VadState) == 2 && engine->flushes == 2;
    }));
    QCOMPARE(rig.pipeline.vadState(), RecordingPipeline::VadState::Recording);
    QCOMPARE(rig.pipeline.currentVoxStats().pauseCount, 1);
    QCOMPARE(rig.systemLog.takeDebugMessages(u"VOX: "),
             (QStringList{QStringLiteral("VOX: 無音 → 停止(保留分を確定)"),
                          QStringLiteral("VOX: 無音 → 停止(保留分を確定)"), QStringLiteral("VOX: 音声検知 → 再開")}));
    // In arrival order: the voice came back last, which the owner answers by dropping an idle
    // close the silences may have armed.
    QCOMPARE(rig.voiceActivity, (QList<bool>{false, false, true}));
    QCOMPARE(rig.pausesFlushed, 2);
}

void TestVoiceLevel::level_data()
{
    QTest::addColumn<QList<float>>("levels");
    QTest::addColumn<QList<float>>("shown");
    QTest::addColumn<int>("notifications");

    // A report is compared with the level shown, not with the report before it: 0.0125 is 0.0025
    // away from the shown 0.0100 and gets through, though it is only 0.0015 above the dropped
    // 0.0110.
    QTest::newRow("small changes are dropped")
        << QList<float>{0.0100f, 0.0110f, 0.0125f} << QList<float>{0.0100f, 0.0100f, 0.0125f} << 2;
    QTest::newRow("below one step from zero") << QList<float>{0.0019f} << QList<float>{0.0f} << 0;
    // A change of exactly 0.002 counts, while 0.0019 in the row above does not.
    QTest::newRow("one step") << QList<float>{0.002f} << QList<float>{0.002f} << 1;
    QTest::newRow("back to silence") << QList<float>{0.5f, 0.0f} << QList<float>{0.5f, 0.0f} << 2;
}

void TestVoiceLevel::level()
{
    QFETCH(QList<float>, levels);
    QFETCH(QList<float>, shown);
    QFETCH(int, notifications);
    PipelineRig rig;
    QSignalSpy spy(&rig.pipeline, &RecordingPipeline::changed);
    for (qsizetype i = 0; i < levels.size(); ++i) {
        applyLevel(rig.pipeline, levels.at(i));
        QCOMPARE(rig.pipeline.inputLevel(), shown.at(i));
    }
    QCOMPARE(notified(spy, RecordingPipeline::Field::InputLevel), notifications);

    // From the capture thread, applied on the main thread.
    std::thread capture([&] { rig.pipeline.reportLevel(0.25f); });
    capture.join();
    // Each row ends far more than one step away from 0.25, so this report cannot be dropped as a
    // small change. The float comparison is exact because the value is passed on, not computed.
    QVERIFY(spinUntil([&] { return rig.pipeline.inputLevel() == 0.25f; }));
}

void TestVoiceLevel::watchdog_data()
{
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("testAudio"); // a run of the test-audio file instead of the capture
    QTest::addColumn<float>("activityAt30s"); // a level at 30 s
    QTest::addColumn<double>("silentUntil");
    QTest::addColumn<int>("restarts");

    // The silence counts from the start of a live run, and for a test-audio run (which does not
    // reset it) from the pipeline's construction: `origin` either way, to the millisecond.
    QTest::newRow("60.0 s of silence") << true << false << 0.0f << 60.0 << 0;
    QTest::newRow("60.001 s of silence") << true << false << 0.0f << 60.001 << 1;
    QTest::newRow("60.1 s of silence") << true << false << 0.0f << 60.1 << 1;
    QTest::newRow("not running") << false << false << 0.0f << 120.0 << 0;
    QTest::newRow("test audio, 60.0 s") << true << true << 0.0f << 60.0 << 0;
    QTest::newRow("test audio, 60.001 s") << true << true << 0.0f << 60.001 << 1;
    // Activity means a level above 0.002. Here the report at 30 s does not reset the silence, so
    // at 60.1 s it is over the limit; with 0.0021 the silence counts from 30 s and 90.0 s is still
    // exactly 60 s.
    QTest::newRow("exactly the threshold is no activity") << true << false << 0.002f << 60.1 << 1;
    QTest::newRow("activity at 30 s, 90.0 s") << true << false << 0.0021f << 90.0 << 0;
    QTest::newRow("activity at 30 s, 90.1 s") << true << false << 0.0021f << 90.1 << 1;
}

void TestVoiceLevel::watchdog()
{
    QFETCH(bool, running);
    QFETCH(bool, testAudio);
    QFETCH(float, activityAt30s);
    QFETCH(double, silentUntil);
    QFETCH(int, restarts);
    PipelineRig rig;
    int asked = 0;
    RecordingPipeline::Services services = rig.services();
    // The services are changed before the pipeline is built from them, which is why this test
    // makes its own pipeline instead of using the rig's. The lambda refers to `asked`, declared
    // earlier so that it outlives the pipeline.
    services.restartCapture = [&] { ++asked; };
    RecordingPipeline pipeline(services);
    const QDateTime origin = rig.clock.now();
    if (testAudio)
        rig.testAudioPath = QStringLiteral("/nowhere/speech.wav");
    if (running)
        QCOMPARE(rig.start(pipeline),
                 std::optional(testAudio ? RecordingPipeline::Started::TestAudio : RecordingPipeline::Started::Live));
    moveTo(rig, origin, 30);
    applyLevel(pipeline, activityAt30s);
    QCOMPARE(asked, 0);
    moveTo(rig, origin, silentUntil);
    // This silent report equals a level already shown in most rows, so the watchdog must not
    // depend on the level having changed.
    applyLevel(pipeline, 0.0f);
    QCOMPARE(asked, restarts);
    if (running)
        QVERIFY(rig.stop(pipeline));
}

void TestVoiceLevel::levelLogLine()
{
    PipelineRig rig;
    const QDateTime origin = rig.clock.now();
    rig.systemLog.take();
    // A line is due only when more than 10 s have passed since the last one, or since the origin
    // for the first. 10.0 is too early and 10.001 logs; 20.001 is exactly 10 s later and stays
    // silent, 20.002 logs 0.04567 rounded to 0.0457.
    const QList<QPair<double, float>> values{
        {10.0, 0.01f}, {10.001, 0.0123f}, {15.0, 0.5f}, {20.001, 0.3f}, {20.002, 0.04567f}};
    for (const auto &[at, level] : values) {
        moveTo(rig, origin, at);
        applyLevel(rig.pipeline, level);
    }
    QCOMPARE(rig.systemLog.takeDebugMessages(u"input RMS="),
             (QStringList{QStringLiteral("input RMS=0.0123"), QStringLiteral("input RMS=0.0457")}));
}

// Creates a QCoreApplication without a GUI, which processEvents() and the calls posted to the main
// thread need.
QTEST_GUILESS_MAIN(TestVoiceLevel)
#include "tst_voicelevel.moc"
