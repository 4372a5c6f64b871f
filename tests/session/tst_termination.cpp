#include "core/base/uuidtext.h"
#include "core/records/sessionpersistence.h"
#include "storerig.h"
#include "testsupport.h"

#include <QFile>
#include <QProcess>
#include <QTest>

#include <csignal>

using namespace tovra;
using namespace tovra::test;

class TestTermination : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void killedProcessLeavesItsSession_data();
    void killedProcessLeavesItsSession();
};

void TestTermination::killedProcessLeavesItsSession_data()
{
    QTest::addColumn<QString>("end");
    QTest::newRow("SIGTERM") << QStringLiteral("SIGTERM");
    QTest::newRow("SIGINT") << QStringLiteral("SIGINT");
    QTest::newRow("SIGHUP") << QStringLiteral("SIGHUP");
    QTest::newRow("quit") << QStringLiteral("quit");
}

void TestTermination::killedProcessLeavesItsSession()
{
    QFETCH(QString, end);
    // The next launch's live session and the archive that restores it, over the same data folder;
    // the process ended holds a controller whose recording runs when the end comes.
    ArchiveRig rig;
    QProcess helper;
    helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList arguments{rig.data.path()};
    if (end == u"quit")
        arguments.append(QStringLiteral("quit"));
    helper.start(test::builtPath(TOVRA_KILL_HELPER), arguments);
    QVERIFY(helper.waitForStarted(10000));
    QVERIFY(helper.waitForReadyRead(20000));
    const QString line = QString::fromUtf8(helper.readLine()).trimmed();
    QVERIFY2(line.startsWith(u"ready "), qPrintable(line));
    const std::optional<QUuid> id = parseUUID(line.mid(6));
    QVERIFY(id);
    if (end != u"quit") {
        // Nothing was autosaved yet: only the end writes the session.
        QVERIFY(!QFile::exists(SessionPersistence::currentSessionPath()));
        if (end == u"SIGINT")
            ::kill(pid_t(helper.processId()), SIGINT);
        else if (end == u"SIGHUP")
            ::kill(pid_t(helper.processId()), SIGHUP);
        else
            helper.terminate(); // SIGTERM
    }
    QVERIFY(helper.waitForFinished(20000));
    QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
    QCOMPARE(helper.exitCode(), 0);

    QVERIFY(rig.archive.restoreIfPresent());
    QCOMPARE(rig.live.sessionID(), *id);
    QCOMPARE(rig.live.segments().size(), 3);
    QCOMPARE(rig.live.segments().at(0).text, QStringLiteral("最初の行"));
    QCOMPARE(rig.live.segments().at(2).text, QStringLiteral("三行目"));
    // Recording was under way: the snapshot was taken after the teardown, so it has an end.
    QVERIFY(SessionPersistence::loadCurrent()->endedAt);
}

QTEST_GUILESS_MAIN(TestTermination)
#include "tst_termination.moc"
