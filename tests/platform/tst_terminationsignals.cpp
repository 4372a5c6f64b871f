/*
 * Checks that Unix signals and logind's messages each lead to one terminating report that carries
 * its reason. The Unix tests raise real signals in the test process and read the dispositions
 * back, with a D-Bus connection that was never opened. The logind test plays the other side on a
 * second bus connection, which must own the service name and export its object before a watcher is
 * created. Dispositions belong to the whole process, so a watcher has to give them back when it
 * goes.
 */
#include "fakelogin.h"
#include "platform/terminationsignals.h"
#include "testsupport.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QSignalSpy>
#include <QTest>

#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

using namespace tovra;

namespace {

bool handlerIs(int number, void (*handler)(int))
{
    // With a null new action sigaction() only reports the present disposition and changes nothing.
    struct sigaction now = {};
    ::sigaction(number, nullptr, &now);
    return now.sa_handler == handler;
}

} // namespace

class TestTerminationSignals : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void unixSignal_data();
    void unixSignal();
    void oneHolderOfTheHandlers();
    void logind();
};

void TestTerminationSignals::unixSignal_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("reason");
    QTest::newRow("SIGTERM") << int(SIGTERM) << QStringLiteral("SIGTERM");
    QTest::newRow("SIGINT") << int(SIGINT) << QStringLiteral("SIGINT");
    QTest::newRow("SIGHUP") << int(SIGHUP) << QStringLiteral("SIGHUP");
}

void TestTerminationSignals::unixSignal()
{
    QFETCH(int, number);
    QFETCH(QString, reason);
    TerminationSignals signals(QDBusConnection(QStringLiteral("none")));
    // Checked before raising: under the default disposition the signal would end the test process.
    QVERIFY(signals.ownsSignalHandlers());
    QSignalSpy spy(&signals, &TerminationSignals::terminating);
    ::raise(number);
    ::raise(number == SIGTERM ? SIGINT : SIGTERM); // before the first is read: no second report
    // wait() succeeds only for a signal emitted while it runs, so the report has to come from the
    // event loop, not from inside raise().
    QVERIFY(spy.wait(5000));
    QCOMPARE(spy.size(), 1);
    // The reason is that of the signal raised first: in the SIGTERM row SIGINT follows, in the
    // others SIGTERM does.
    QCOMPARE(spy.first().first().toString(), reason);
    QVERIFY(signals.hasFired());
    QVERIFY(signals.quitRequested());
    // A second signal now ends the process as if nothing were installed.
    QVERIFY(handlerIs(SIGTERM, SIG_DFL));
    QVERIFY(handlerIs(SIGINT, SIG_DFL));
    QVERIFY(handlerIs(SIGHUP, SIG_DFL));
    // Leaves time for a late second report, which would raise the count to 2.
    QTest::qWait(50);
    QCOMPARE(spy.size(), 1);
}

void TestTerminationSignals::oneHolderOfTheHandlers()
{
    // Recorded rather than assumed to be SIG_DFL, since something in the process may have set a
    // handler earlier.
    struct sigaction before = {};
    ::sigaction(SIGTERM, nullptr, &before);
    {
        TerminationSignals first(QDBusConnection(QStringLiteral("none")));
        // Destroyed before the first one. As it never held the handlers, its end must not upset
        // what the first restores.
        TerminationSignals second(QDBusConnection(QStringLiteral("none")));
        QVERIFY(first.ownsSignalHandlers());
        QVERIFY(!second.ownsSignalHandlers());
        QVERIFY(!handlerIs(SIGTERM, before.sa_handler));
    }
    // Gone: the earlier dispositions are back, and a new object may hold them.
    QVERIFY(handlerIs(SIGTERM, before.sa_handler));
    TerminationSignals again(QDBusConnection(QStringLiteral("none")));
    QVERIFY(again.ownsSignalHandlers());
}

void TestTerminationSignals::logind()
{
    TOVRA_REQUIRE_DAEMON("TOVRA_TEST_KEYRING", "session bus");
    // logind's side on a connection of its own, owning logind's name.
    QDBusConnection loginBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("login"));
    // A named connection is separate from sessionBus(), so calls and signals between the two sides
    // really cross the bus.
    QVERIFY(loginBus.isConnected());
    QVERIFY(loginBus.registerService(QString::fromLatin1(TerminationSignals::loginService)));
    test::FakeLogin login(loginBus);
    QVERIFY(loginBus.registerObject(QString::fromLatin1(TerminationSignals::loginPath), &login,
                                    QDBusConnection::ExportAllSlots));
    // Set before the watcher is created; below, the removal of c7 counts as the end of its own
    // session and that of c8 does not.
    test::setEnv("XDG_SESSION_ID", QStringLiteral("c7"));

    TerminationSignals signals(QDBusConnection::sessionBus());
    QSignalSpy spy(&signals, &TerminationSignals::terminating);
    // The lock is granted by a reply over the bus, so it is there only after events have been
    // processed.
    QVERIFY(test::spinUntil([&] { return signals.holdsInhibitor(); }));
    // The parts are logind's what, who, why and mode. A "delay" lock holds the shut-down up for a
    // limited time and cannot forbid it.
    QCOMPARE(login.inhibitCalls, QStringList{QStringLiteral("shutdown|Tovra|Saving the live session|delay")});
    QVERIFY(!login.lockReleased());

    // Not yet: the end of the shut-down, another session.
    login.emitSignal(QStringLiteral("PrepareForShutdown"), {false});
    login.emitSignal(QStringLiteral("SessionRemoved"),
                     {QStringLiteral("c8"), QVariant::fromValue(QDBusObjectPath(QStringLiteral("/s/c8")))});
    // An absence cannot be waited for, so the messages get a fixed time to arrive.
    QTest::qWait(200);
    QCOMPARE(spy.size(), 0);

    bool lockHeldWhileHandling = false;
    // Runs during the emission and records the lock's state at that moment. Work done in such
    // handlers relies on the shut-down still being held up; the lock may go only afterwards.
    connect(&signals, &TerminationSignals::terminating, this,
            [&] { lockHeldWhileHandling = signals.holdsInhibitor() && !login.lockReleased(); });
    login.emitSignal(QStringLiteral("SessionRemoved"),
                     {QStringLiteral("c7"), QVariant::fromValue(QDBusObjectPath(QStringLiteral("/s/c7")))});
    QVERIFY(spy.wait(5000));
    QCOMPARE(spy.first().first().toString(), QStringLiteral("session-removed"));
    QVERIFY(lockHeldWhileHandling);
    QVERIFY(!signals.holdsInhibitor());
    // The other side learns of the closed descriptor a little later, hence the wait.
    QVERIFY(test::spinUntil([&] { return login.lockReleased(); }));
    QVERIFY(signals.quitRequested());

    // Once only.
    login.emitSignal(QStringLiteral("PrepareForShutdown"), {true});
    QTest::qWait(200);
    QCOMPARE(spy.size(), 1);

    // The shut-down itself, seen by a fresh watcher.
    TerminationSignals next(QDBusConnection::sessionBus());
    QSignalSpy nextSpy(&next, &TerminationSignals::terminating);
    QVERIFY(test::spinUntil([&] { return next.holdsInhibitor(); }));
    login.emitSignal(QStringLiteral("PrepareForShutdown"), {true});
    QVERIFY(nextSpy.wait(5000));
    QCOMPARE(nextSpy.first().first().toString(), QStringLiteral("shutdown"));
    // Qt keeps named connections until they are closed by name, beyond the life of the local
    // object.
    QDBusConnection::disconnectFromBus(QStringLiteral("login"));
}

QTEST_GUILESS_MAIN(TestTerminationSignals)
#include "tst_terminationsignals.moc"
