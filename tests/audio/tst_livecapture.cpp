// A real recording against a private PulseAudio daemon: a speech recording of
// pocketsphinx-testdata is played into the null sink, whose monitor is the system audio of the
// capture; the system speech engine transcribes it through the recording pipeline. The session's
// audio file is written and the lines lie where the words are in it.

#include "audio/audioconcat.h"
#include "core/settings/options.h"
#include "pipelinerig.h"
#include "platform/pulsepermissions.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

using namespace tovra;
using namespace tovra::test;

class TestLiveCapture : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void recordsSpeechPlayedIntoTheSink();
};

void TestLiveCapture::recordsSpeechPlayedIntoTheSink()
{
    TOVRA_REQUIRE_DAEMON("TOVRA_TEST_PULSE", "PulseAudio daemon");
    const QString speech = QStringLiteral("/usr/share/pocketsphinx/test/data/goforward.raw");
    QVERIFY2(QFileInfo::exists(speech), "pocketsphinx-testdata is installed by scripts/install-deps.sh");

    PipelineRig rig;
    rig.settings.setEngine(STTEngineKind::System);
    rig.settings.setLocaleID(QStringLiteral("en-US"));
    rig.settings.setVadAutoPause(false);
    rig.settings.setMicGain(0.0); // the daemon's microphone is a sine tone
    PulsePermissions permissions;
    RecordingPipeline::Services services;
    services.settings = &rig.settings;
    services.clock = &Clock::system(); // the capture reads the time on its own thread
    services.permissions = &permissions;
    services.testAudioPath = [] { return QString(); };
    RecordingPipeline pipeline(services);
    rig.observe(pipeline);

    pipeline.prepare();
    auto start = startTask(pipeline.start(false, rig.sessionFile), Clock::system());
    QVERIFY(spinUntil([&] { return start->done; }, 30000));
    QVERIFY2(pipeline.isRecording(), qPrintable(rig.statusLine + u'|' + rig.logs.join(u'|')));
    QElapsedTimer sinceStart;
    sinceStart.start();
    QTest::qWait(1500);

    // paplay returns once the sink has played the whole file.
    const double playedAt = double(sinceStart.elapsed()) / 1000;
    QProcess paplay;
    paplay.setProcessChannelMode(QProcess::ForwardedChannels);
    paplay.start(QStringLiteral("paplay"),
                 {QStringLiteral("--raw"), QStringLiteral("--format=s16le"), QStringLiteral("--rate=16000"),
                  QStringLiteral("--channels=1"), speech});
    QVERIFY(paplay.waitForFinished(30000));
    QCOMPARE(paplay.exitCode(), 0);
    const double playedUntil = double(sinceStart.elapsed()) / 1000;
    QTest::qWait(1500); // silence ends the utterance

    pipeline.endCapture();
    const TaskHandle closing = pipeline.closeRun();
    QVERIFY(spinUntil([&] { return closing.isFinished(); }, 60000));
    pipeline.releaseRecorder();

    const QString file = rig.sessionFile;
    QVERIFY(QFileInfo(file).size() > RecordingPipeline::minimumAudioBytes);
    const double duration = AudioConcat::durationNow(file);
    QVERIFY2(duration > playedUntil - 0.5, qPrintable(QString::number(duration)));

    QStringList said;
    for (const RecordingPipeline::FinalizedLine &line : rig.lines) {
        said << line.text;
        QVERIFY(line.audioStart);
        // Where the words are in the recording (the file has its own short lead-in of silence).
        QVERIFY2(*line.audioStart > playedAt - 0.5 && *line.audioStart < playedUntil,
                 qPrintable(QStringLiteral("%1 at %2 (played %3 to %4)")
                                .arg(line.text)
                                .arg(*line.audioStart)
                                .arg(playedAt)
                                .arg(playedUntil)));
    }
    const QString text = said.join(u' ').toLower();
    QVERIFY2(text.contains(u"forward"), qPrintable(text));
}

QTEST_GUILESS_MAIN(TestLiveCapture)
#include "tst_livecapture.moc"
