// The capture of a live run pauses across a system sleep: logind's PrepareForSleep from a fake
// login manager on a private bus, the delay lock held until the capture stopped, and the
// recording pipeline's sleep and wake handlers.

#include "fakelogin.h"
#include "pipelinerig.h"
#include "platform/sleepsignals.h"

#include <QTest>

using namespace tovra;
using namespace tovra::test;

class TestSleepWake : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void handlersOutsideASleep();
    void sleepAndWakeThroughLogind();
    void noLoginManager();
};

void TestSleepWake::handlersOutsideASleep()
{
    PipelineRig rig;
    // Not recording: nothing happens.
    rig.pipeline.handleWillSleep();
    QVERIFY(!rig.pipeline.capturePausedForSleep());
    rig.pipeline.handleDidWake();
    QVERIFY(rig.streams.empty());

    QVERIFY(rig.started());
    // A wake without a sleep before it changes nothing.
    rig.pipeline.handleDidWake();
    QCOMPARE(rig.streams.size(), std::size_t(1));
    QVERIFY(rig.stream().started);

    // A capture that cannot come back after the wake leaves the session running without one.
    rig.pipeline.handleWillSleep();
    rig.captureFailure = Error{QStringLiteral("サウンドサーバーに接続できません"), CaptureStreams::Unreachable};
    rig.pipeline.handleDidWake();
    QVERIFY(rig.pipeline.isRecording());
    QVERIFY(!rig.pipeline.capture());
    QVERIFY(!rig.pipeline.capturePausedForSleep());
    QCOMPARE(rig.systemLog.takeDebugMessages(u"ウェイク後のキャプチャ再開に失敗: "),
             QStringList{QStringLiteral("ウェイク後のキャプチャ再開に失敗: サウンドサーバーに接続できません")});
    QVERIFY(rig.stop());
}

void TestSleepWake::sleepAndWakeThroughLogind()
{
    TOVRA_REQUIRE_DAEMON("TOVRA_TEST_KEYRING", "session bus");
    QDBusConnection loginBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("login"));
    QVERIFY(loginBus.isConnected());
    QVERIFY(loginBus.registerService(QString::fromLatin1(Logind::service)));
    FakeLogin login(loginBus);
    QVERIFY(loginBus.registerObject(QString::fromLatin1(Logind::path), &login, QDBusConnection::ExportAllSlots));

    PipelineRig rig;
    SleepSignals sleep(QDBusConnection::sessionBus());
    pauseCaptureDuringSleep(rig.pipeline, sleep);
    QVERIFY(spinUntil([&] { return sleep.holdsInhibitor(); }));
    QCOMPARE(login.inhibitCalls, QStringList{QStringLiteral("sleep|Tovra|Pausing the capture|delay")});

    QVERIFY(rig.started());
    rig.pipeline.handleCaptureTermination(1); // one restart counted before the sleep
    QCOMPARE(rig.pipeline.captureRestartCount(), 1);
    QCOMPARE(rig.streams.size(), std::size_t(2));
    const auto engine = rig.pipeline.engine();
    const auto recorder = rig.pipeline.audioRecorder();
    const std::weak_ptr<SystemAudioCapture> before = rig.pipeline.capture(); // its streams go with it

    // The capture has stopped by the time logind may go on.
    bool stoppedWhileLocked = false;
    connect(&sleep, &SleepSignals::willSleep, this, [&] {
        // Runs after the pipeline's slot (connected first).
        stoppedWhileLocked = !rig.pipeline.capture() && before.expired() && !login.lockReleased();
    });
    rig.systemLog.take();
    login.emitSignal(QStringLiteral("PrepareForSleep"), {true});
    QVERIFY(spinUntil([&] { return rig.pipeline.capturePausedForSleep(); }));
    QVERIFY(stoppedWhileLocked);
    QVERIFY(spinUntil([&] { return login.lockReleased(); }));
    QVERIFY(!sleep.holdsInhibitor());
    QVERIFY(rig.pipeline.isRecording());
    QCOMPARE(rig.pipeline.engine(), engine);
    QCOMPARE(rig.logs.last(), QStringLiteral("スリープのため取り込みを一時停止します"));
    QVERIFY(rig.systemLog.takeDebugMessages().contains(
        QStringLiteral("willSleep: キャプチャを一時停止(セッションは継続)")));

    login.emitSignal(QStringLiteral("PrepareForSleep"), {false});
    QVERIFY(spinUntil([&] { return rig.pipeline.capture() != nullptr; }));
    QCOMPARE(rig.streams.size(), std::size_t(3));
    QVERIFY(rig.stream().started);
    QVERIFY(!rig.pipeline.capturePausedForSleep());
    QCOMPARE(rig.pipeline.captureRestartCount(), 0);
    QCOMPARE(rig.pipeline.audioRecorder(), recorder);
    QCOMPARE(rig.logs.last(), QStringLiteral("スリープから復帰。取り込みを再開します"));
    // The lock is taken again for the next sleep.
    QVERIFY(spinUntil([&] { return sleep.holdsInhibitor(); }));
    QCOMPARE(login.inhibitCalls.size(), 2);
    // The audio after the wake goes on into the same file.
    rig.play(1.0);
    QCOMPARE(recorder->framesWritten(), qint64(16000));
    QVERIFY(rig.stop());
    QDBusConnection::disconnectFromBus(QStringLiteral("login"));
}

void TestSleepWake::noLoginManager()
{
    TOVRA_REQUIRE_DAEMON("TOVRA_TEST_KEYRING", "session bus");
    SystemLogCapture log;
    SleepSignals sleep(QDBusConnection::sessionBus());
    QVERIFY(spinUntil([&] { return !log.lines().isEmpty(); }));
    QTest::qWait(100);
    const QStringList lines = log.takeDebugMessages(u"sleep: ");
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().startsWith(QStringLiteral("sleep: no sleep inhibitor (")), qPrintable(lines.first()));
    QVERIFY(!sleep.holdsInhibitor());
}

QTEST_GUILESS_MAIN(TestSleepWake)
#include "tst_sleepwake.moc"
