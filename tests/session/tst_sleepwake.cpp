// The capture of a running recording pauses across a system sleep: logind's PrepareForSleep
// from a fake login manager on a private bus, the delay lock held until the capture stopped,
// and the controller's sleep and wake handlers.

#include "fakelogin.h"
#include "platform/sleepsignals.h"
#include "recordingrig.h"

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
    RecordingRig rig;
    // Not recording: nothing happens.
    rig.store.handleWillSleep();
    QVERIFY(!rig.store.capturePausedForSleep());
    rig.store.handleDidWake();
    QVERIFY(rig.streams.empty());

    QVERIFY(rig.run(rig.store.start()));
    // A wake without a sleep before it changes nothing.
    rig.store.handleDidWake();
    QCOMPARE(rig.streams.size(), std::size_t(1));
    QVERIFY(rig.stream().started);

    // A capture that cannot come back after the wake leaves the session running without one.
    rig.store.handleWillSleep();
    rig.captureFailure = Error{QStringLiteral("サウンドサーバーに接続できません"), CaptureStreams::Unreachable};
    rig.store.handleDidWake();
    QVERIFY(rig.store.isRunning());
    QVERIFY(!rig.store.capture());
    QVERIFY(!rig.store.capturePausedForSleep());
    QCOMPARE(rig.base.systemLog.takeDebugMessages(u"ウェイク後のキャプチャ再開に失敗: "),
             QStringList{QStringLiteral("ウェイク後のキャプチャ再開に失敗: サウンドサーバーに接続できません")});
    QVERIFY(rig.run(rig.store.stop()));
}

void TestSleepWake::sleepAndWakeThroughLogind()
{
    TOVRA_REQUIRE_DAEMON("TOVRA_TEST_KEYRING", "session bus");
    QDBusConnection loginBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("login"));
    QVERIFY(loginBus.isConnected());
    QVERIFY(loginBus.registerService(QString::fromLatin1(Logind::service)));
    FakeLogin login(loginBus);
    QVERIFY(loginBus.registerObject(QString::fromLatin1(Logind::path), &login, QDBusConnection::ExportAllSlots));

    RecordingRig rig;
    rig.base.settings.setCorrectionEnabled(false);
    SleepSignals sleep(QDBusConnection::sessionBus());
    pauseCaptureDuringSleep(rig.store, sleep);
    QVERIFY(spinUntil([&] { return sleep.holdsInhibitor(); }));
    QCOMPARE(login.inhibitCalls, QStringList{QStringLiteral("sleep|Tovra|Pausing the capture|delay")});

    QVERIFY(rig.run(rig.store.start()));
    rig.store.handleCaptureTermination(1); // one restart counted before the sleep
    QCOMPARE(rig.store.captureRestartCount(), 1);
    QCOMPARE(rig.streams.size(), std::size_t(2));
    const auto engine = rig.store.engine();
    const auto recorder = rig.store.audioRecorder();
    const std::weak_ptr<SystemAudioCapture> before = rig.store.capture(); // its streams go with it

    // The capture has stopped by the time logind may go on.
    bool stoppedWhileLocked = false;
    connect(&sleep, &SleepSignals::willSleep, this, [&] {
        // Runs after the controller's slot (connected first).
        stoppedWhileLocked = !rig.store.capture() && before.expired() && !login.lockReleased();
    });
    rig.base.systemLog.take();
    login.emitSignal(QStringLiteral("PrepareForSleep"), {true});
    QVERIFY(spinUntil([&] { return rig.store.capturePausedForSleep(); }));
    QVERIFY(stoppedWhileLocked);
    QVERIFY(spinUntil([&] { return login.lockReleased(); }));
    QVERIFY(!sleep.holdsInhibitor());
    QVERIFY(rig.store.isRunning());
    QCOMPARE(rig.store.engine(), engine);
    QCOMPARE(rig.store.logs().last(), QStringLiteral("スリープのため取り込みを一時停止します"));
    QVERIFY(rig.base.systemLog.takeDebugMessages().contains(
        QStringLiteral("willSleep: キャプチャを一時停止(セッションは継続)")));

    login.emitSignal(QStringLiteral("PrepareForSleep"), {false});
    QVERIFY(spinUntil([&] { return rig.store.capture() != nullptr; }));
    QCOMPARE(rig.streams.size(), std::size_t(3));
    QVERIFY(rig.stream().started);
    QVERIFY(!rig.store.capturePausedForSleep());
    QCOMPARE(rig.store.captureRestartCount(), 0);
    QCOMPARE(rig.store.audioRecorder(), recorder);
    QCOMPARE(rig.store.logs().last(), QStringLiteral("スリープから復帰。取り込みを再開します"));
    // The lock is taken again for the next sleep.
    QVERIFY(spinUntil([&] { return sleep.holdsInhibitor(); }));
    QCOMPARE(login.inhibitCalls.size(), 2);
    // The audio after the wake goes on into the same file.
    rig.play(1.0);
    QCOMPARE(recorder->framesWritten(), qint64(16000));
    QVERIFY(rig.run(rig.store.stop()));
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
