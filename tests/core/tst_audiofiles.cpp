// Audio retention and the import of an earlier installation's data folder: both only move files.

#include "core/records/audioretention.h"
#include "core/records/datamigration.h"
#include "core/records/sessionpersistence.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace tovra;

class TestAudioFiles : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void expiredFiles_data();
    void expiredFiles();
    void purgeDeletesAndLogs();
    void purgeWithNothingToDo();
    void totalBytesCountsEveryVisibleFile();

    void resolveRoot_data();
    void resolveRoot();
    void importCopiesWithoutReplacing();
    void importStopsAtAFailedSessionCopy();
    void importReportsAFailedAutosaveCopy();
    void importOfAnEmptyFolder();

private:
    static void writeFile(const QString &path, const QByteArray &bytes, const QDateTime &modified = {});
    // The debug log's messages, without the mark.
    QStringList takeLog() { return m_log.takeDebugMessages(); }

    QTemporaryDir m_home;
    QDateTime m_now;
    test::SystemLogCapture m_log;
};

void TestAudioFiles::writeFile(const QString &path, const QByteArray &bytes, const QDateTime &modified)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    file.write(bytes);
    file.flush(); // a later flush would move the modification time again
    if (modified.isValid())
        QVERIFY(file.setFileTime(modified, QFileDevice::FileModificationTime));
}

void TestAudioFiles::initTestCase()
{
    qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_RUNTIME_DIR", m_home.path().toUtf8());
    m_now = QDateTime::currentDateTimeUtc();
}

void TestAudioFiles::init()
{
    QDir(m_home.filePath(QStringLiteral("data"))).removeRecursively();
    QDir(m_home.filePath(QStringLiteral("old"))).removeRecursively();
    QDir(m_home.filePath(QStringLiteral("audio"))).removeRecursively();
    takeLog();
}

void TestAudioFiles::expiredFiles_data()
{
    QTest::addColumn<qint64>("days");
    QTest::addColumn<QStringList>("expired");
    QTest::newRow("thirty days") << qint64(30) << QStringList{QStringLiteral("old.m4a")};
    QTest::newRow("one day") << qint64(
        1) << QStringList{QStringLiteral("old.m4a"), QStringLiteral("recent.m4a"), QStringLiteral("boundary.m4a")};
    QTest::newRow("zero keeps for ever") << qint64(0) << QStringList{};
    QTest::newRow("negative keeps for ever") << qint64(-3) << QStringList{};
    QTest::newRow("longer than any file") << qint64(1000000000) << QStringList{};
}

void TestAudioFiles::expiredFiles()
{
    QFETCH(qint64, days);
    QFETCH(QStringList, expired);
    const QString dir = m_home.filePath(QStringLiteral("audio"));
    const QDateTime thirtyDays = m_now.addSecs(-30 * 86400);
    writeFile(dir + QStringLiteral("/old.m4a"), "a", thirtyDays.addSecs(-1));
    writeFile(dir + QStringLiteral("/boundary.m4a"), "a", thirtyDays); // not earlier than the cut-off
    writeFile(dir + QStringLiteral("/recent.m4a"), "a", m_now.addSecs(-29 * 86400));
    writeFile(dir + QStringLiteral("/upper.M4A"), "a", thirtyDays.addDays(-10));
    writeFile(dir + QStringLiteral("/notes.json"), "a", thirtyDays.addDays(-10));
    writeFile(dir + QStringLiteral("/live.m4a"), "a", thirtyDays.addDays(-10));
    writeFile(dir + QStringLiteral("/.hidden.m4a"), "a", thirtyDays.addDays(-10));
    QVERIFY(QDir(dir).mkdir(QStringLiteral("folder.m4a")));

    QStringList names;
    for (const QString &path : AudioRetention::expiredFiles(dir, days, m_now, {QStringLiteral("live.m4a")}))
        names << QFileInfo(path).fileName();
    names.sort();
    expired.sort();
    QCOMPARE(names, expired);
    QVERIFY(AudioRetention::expiredFiles(m_home.filePath(QStringLiteral("missing")), 30, m_now, {}).isEmpty());
}

void TestAudioFiles::purgeDeletesAndLogs()
{
    const QString dir = m_home.filePath(QStringLiteral("audio"));
    const QDateTime old = m_now.addDays(-40);
    writeFile(dir + QStringLiteral("/a.m4a"), QByteArray(1048576, 'a'), old);
    writeFile(dir + QStringLiteral("/b.m4a"), QByteArray(524288, 'b'), old);
    writeFile(dir + QStringLiteral("/live.m4a"), QByteArray(10, 'c'), old);
    writeFile(dir + QStringLiteral("/keep.m4a"), QByteArray(10, 'd'), m_now);

    const auto result = AudioRetention::purge(dir, 30, {QStringLiteral("live.m4a")}, m_now);
    QCOMPARE(result.count, qint64(2));
    QCOMPARE(result.bytes, qint64(1572864));
    QVERIFY(!QFile::exists(dir + QStringLiteral("/a.m4a")));
    QVERIFY(QFile::exists(dir + QStringLiteral("/live.m4a")));
    QVERIFY(QFile::exists(dir + QStringLiteral("/keep.m4a")));
    QCOMPARE(takeLog(), QStringList{QStringLiteral("音声保存期間: 30日超の音声を 2 件削除(1.5MB 解放)")});
}

void TestAudioFiles::purgeWithNothingToDo()
{
    const QString dir = m_home.filePath(QStringLiteral("audio"));
    writeFile(dir + QStringLiteral("/new.m4a"), "x", m_now);
    const auto result = AudioRetention::purge(dir, 30, {}, m_now);
    QCOMPARE(result.count, qint64(0));
    QCOMPARE(result.bytes, qint64(0));
    QVERIFY(takeLog().isEmpty());
}

void TestAudioFiles::totalBytesCountsEveryVisibleFile()
{
    const QString dir = m_home.filePath(QStringLiteral("audio"));
    writeFile(dir + QStringLiteral("/a.m4a"), QByteArray(100, 'a'));
    writeFile(dir + QStringLiteral("/b.json"), QByteArray(20, 'b'));
    writeFile(dir + QStringLiteral("/.hidden"), QByteArray(1000, 'c'));
    writeFile(dir + QStringLiteral("/sub/inner.m4a"), QByteArray(1000, 'd'));
    QCOMPARE(AudioRetention::totalBytes(dir), qint64(120));
    QCOMPARE(AudioRetention::totalBytes(m_home.filePath(QStringLiteral("missing"))), qint64(0));
}

void TestAudioFiles::resolveRoot_data()
{
    QTest::addColumn<QString>("layout"); // folders to create under the chosen folder "pick"
    QTest::addColumn<QString>("chosen"); // relative to the temporary folder
    QTest::addColumn<QString>("root");
    QTest::newRow("folder with sessions") << "pick/sessions"
                                          << "pick"
                                          << "pick";
    QTest::newRow("the sessions folder itself") << "pick/sessions"
                                                << "pick/sessions"
                                                << "pick";
    QTest::newRow("application data folder") << "pick/Tovra/sessions"
                                             << "pick"
                                             << "pick/Tovra";
    QTest::newRow("only audio") << "pick/audio"
                                << "pick"
                                << "pick";
    QTest::newRow("nothing expected") << "pick/other"
                                      << "pick"
                                      << "pick";
}

void TestAudioFiles::resolveRoot()
{
    QFETCH(QString, layout);
    QFETCH(QString, chosen);
    QFETCH(QString, root);
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath(layout));
    QCOMPARE(DataMigration::resolveRoot(dir.filePath(chosen)), std::optional<QString>(dir.filePath(root)));
    QVERIFY(!DataMigration::resolveRoot(QString()));
}

void TestAudioFiles::importCopiesWithoutReplacing()
{
    const QString old = m_home.filePath(QStringLiteral("old"));
    writeFile(old + QStringLiteral("/sessions/A.json"), "imported A");
    writeFile(old + QStringLiteral("/sessions/B.json"), "imported B");
    writeFile(old + QStringLiteral("/sessions/C.JSON"), "capitals");
    writeFile(old + QStringLiteral("/sessions/notes.txt"), "text");
    QVERIFY(QDir(old).mkpath(QStringLiteral("sessions/folder.json")));
    writeFile(m_home.filePath(QStringLiteral("secret.json")), "outside");
    QVERIFY(QFile::link(m_home.filePath(QStringLiteral("secret.json")), old + QStringLiteral("/sessions/link.json")));
    writeFile(old + QStringLiteral("/audio/A.m4a"), "audio A");
    writeFile(old + QStringLiteral("/audio/A.wav"), "wave");
    writeFile(old + QStringLiteral("/current-session.json"), "live");

    // Already here: never replaced.
    writeFile(SessionPersistence::directory() + QStringLiteral("/B.json"), "mine");

    const auto outcome = DataMigration::copy(old);
    QVERIFY(outcome.error.isEmpty());
    QVERIFY(outcome.summary);
    QCOMPARE(outcome.summary->sessionCount, qint64(1));
    QCOMPARE(outcome.summary->audioCount, qint64(1));
    QVERIFY(outcome.summary->currentCopied);

    const QDir sessions(SessionPersistence::directory());
    QCOMPARE(
        sessions.entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name),
        (QStringList{QStringLiteral("A.json"), QStringLiteral("B.json")}));
    QFile b(sessions.filePath(QStringLiteral("B.json")));
    QVERIFY(b.open(QIODevice::ReadOnly));
    QCOMPARE(b.readAll(), QByteArray("mine"));
    QCOMPARE(QDir(SessionPersistence::audioDirectory()).entryList(QDir::Files), QStringList{QStringLiteral("A.m4a")});
    QVERIFY(QFile::exists(SessionPersistence::currentSessionPath()));
    QVERIFY(QFile::exists(old + QStringLiteral("/sessions/A.json"))); // copied, not moved

    QCOMPARE(takeLog(), QStringList{QStringLiteral("DataMigration: sessions=1 audio=1 current=true from=") + old});

    // A second import finds everything in place and the live autosave already there.
    const auto again = DataMigration::copy(old);
    QCOMPARE(again.summary->sessionCount, qint64(0));
    QCOMPARE(again.summary->audioCount, qint64(0));
    QVERIFY(!again.summary->currentCopied);
    QVERIFY(again.error.isEmpty());
}

void TestAudioFiles::importStopsAtAFailedSessionCopy()
{
    const QString old = m_home.filePath(QStringLiteral("old"));
    for (int i = 1; i <= 5; ++i)
        writeFile(old + QStringLiteral("/sessions/S%1.json").arg(i), "session");
    writeFile(old + QStringLiteral("/audio/A.m4a"), "audio");

    int copies = 0;
    const auto outcome = DataMigration::copy(old, [&copies](const QString &source, const QString &target) {
        if (++copies == 3)
            return QStringLiteral("No space left on device");
        return QFile::copy(source, target) ? QString() : QStringLiteral("copy failed");
    });
    QVERIFY(!outcome.summary);
    QVERIFY2(outcome.error.contains(QStringLiteral("No space left on device")), qPrintable(outcome.error));
    QCOMPARE(QDir(SessionPersistence::directory()).entryList(QDir::Files).size(), 2);
    QVERIFY(QDir(SessionPersistence::audioDirectory()).entryList(QDir::Files).isEmpty());
    QVERIFY(takeLog().isEmpty());
}

void TestAudioFiles::importReportsAFailedAutosaveCopy()
{
    const QString old = m_home.filePath(QStringLiteral("old"));
    writeFile(old + QStringLiteral("/sessions/S.json"), "session");
    writeFile(old + QStringLiteral("/current-session.json"), "live");
    const auto outcome = DataMigration::copy(old, [](const QString &source, const QString &target) {
        if (source.endsWith(u"current-session.json"))
            return QStringLiteral("Input/output error");
        return QFile::copy(source, target) ? QString() : QStringLiteral("copy failed");
    });
    QVERIFY(outcome.summary);
    QCOMPARE(outcome.summary->sessionCount, qint64(1));
    QVERIFY(!outcome.summary->currentCopied);
    QVERIFY2(outcome.error.contains(QStringLiteral("Input/output error")), qPrintable(outcome.error));
}

void TestAudioFiles::importOfAnEmptyFolder()
{
    QTemporaryDir empty;
    const auto outcome = DataMigration::copy(empty.path());
    QVERIFY(outcome.summary);
    QCOMPARE(outcome.summary->sessionCount, qint64(0));
    QCOMPARE(outcome.summary->audioCount, qint64(0));
    QVERIFY(!outcome.summary->currentCopied);
}

QTEST_GUILESS_MAIN(TestAudioFiles)
#include "tst_audiofiles.moc"
