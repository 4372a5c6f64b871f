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
    // Sleep and wake as the handlers hear them, without a login manager.
    SleepSignals sleep(QDBusConnection(QStringLiteral("no bus")));
    pauseCaptureDuringSleep(rig.pipeline, sleep);
    const QString paused = QStringLiteral("スリープのため取り込みを一時停止します");
    // Not recording: nothing happens.
    Q_EMIT sleep.willSleep();
    QVERIFY(!rig.logs.contains(paused)); // no capture was paused for the sleep
    Q_EMIT sleep.didWake();
    QVERIFY(rig.streams.empty());

    QVERIFY(rig.started());
    // A wake without a sleep before it changes nothing.
    Q_EMIT sleep.didWake();
    QCOMPARE(rig.streams.size(), std::size_t(1));
    QVERIFY(rig.stream().started);

    // A capture that cannot come back after the wake leaves the session running without one.
    Q_EMIT sleep.willSleep();
    rig.captureFailure = Error{QStringLiteral("サウンドサーバーに接続できません"), CaptureStreams::Unreachable};
    Q_EMIT sleep.didWake();
    QVERIFY(rig.pipeline.isRecording());
    QVERIFY(!rig.liveCapture());
    QCOMPARE(rig.systemLog.takeDebugMessages(u"ウェイク後のキャプチャ再開に失敗: "),
             QStringList{QStringLiteral("ウェイク後のキャプチャ再開に失敗: サウンドサーバーに接続できません")});
    // The capture is no longer paused for the sleep: another wake tries nothing.
    const std::size_t made = rig.streams.size();
    Q_EMIT sleep.didWake();
    QCOMPARE(rig.streams.size(), made);
    QVERIFY(rig.systemLog.takeDebugMessages(u"ウェイク後のキャプチャ再開に失敗: ").isEmpty());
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
    QVERIFY(rig.logs.contains(QStringLiteral("CLI が異常終了(code 1)。取り込みを再起動して復帰を試みます (1/3)")));
    QCOMPARE(rig.streams.size(), std::size_t(2));
    const FakeEngine *engine = rig.heldEngine(rig.pipeline, rig.clock);
    AudioRecorder *recorder = rig.liveRecorder().get();
    const std::weak_ptr<SystemAudioCapture> before = rig.liveCapture(); // its streams go with it

    // The capture has stopped by the time logind may go on.
    bool stoppedWhileLocked = false;
    connect(&sleep, &SleepSignals::willSleep, this, [&] {
        // Runs after the pipeline's slot (connected first).
        stoppedWhileLocked = !rig.liveCapture() && before.expired() && !login.lockReleased();
    });
    rig.systemLog.take();
    login.emitSignal(QStringLiteral("PrepareForSleep"), {true});
    // The capture is paused for the sleep (which the pipeline says as it pauses it).
    QVERIFY(spinUntil([&] { return rig.logs.contains(QStringLiteral("スリープのため取り込みを一時停止します")); }));
    QVERIFY(stoppedWhileLocked);
    QVERIFY(spinUntil([&] { return login.lockReleased(); }));
    QVERIFY(!sleep.holdsInhibitor());
    QVERIFY(rig.pipeline.isRecording());
    QCOMPARE(rig.heldEngine(rig.pipeline, rig.clock), engine);
    QCOMPARE(rig.logs.last(), QStringLiteral("スリープのため取り込みを一時停止します"));
    QVERIFY(rig.systemLog.takeDebugMessages().contains(
        QStringLiteral("willSleep: キャプチャを一時停止(セッションは継続)")));

    login.emitSignal(QStringLiteral("PrepareForSleep"), {false});
    QVERIFY(spinUntil([&] { return rig.liveCapture() != nullptr; }));
    QCOMPARE(rig.streams.size(), std::size_t(3));
    QVERIFY(rig.stream().started);
    QCOMPARE(rig.liveRecorder().get(), recorder);
    QCOMPARE(rig.logs.last(), QStringLiteral("スリープから復帰。取り込みを再開します"));
    // The lock is taken again for the next sleep.
    QVERIFY(spinUntil([&] { return sleep.holdsInhibitor(); }));
    QCOMPARE(login.inhibitCalls.size(), 2);
    // The audio after the wake goes on into the same file.
    rig.play(1.0);
    QCOMPARE(recorder->framesWritten(), qint64(16000));
    // The capture is no longer paused for the sleep: a second wake changes nothing.
    Q_EMIT sleep.didWake();
    QCOMPARE(rig.streams.size(), std::size_t(3));
    // The restarts count afresh after the wake: the next end is the first again.
    rig.pipeline.handleCaptureTermination(1);
    QCOMPARE(rig.logs.at(rig.logs.size() - 2),
             QStringLiteral("CLI が異常終了(code 1)。取り込みを再起動して復帰を試みます (1/3)"));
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
