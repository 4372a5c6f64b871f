// Audio retention and the import of an earlier installation's data folder: both only move files.

#include "core/base/atomicfile.h"
#include "core/records/audioretention.h"
#include "core/records/datamigration.h"
#include "core/records/sessionpersistence.h"
#include "core/text/catalogue.h"
#include "fulldisk.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace tovra;

// Both types are used as test data columns, and QTest can store and fetch only types known to the
// meta-type system.
Q_DECLARE_METATYPE(tovra::test::FullDisk::Kind)
Q_DECLARE_METATYPE(tovra::DataMigration::Outcome)

class TestAudioFiles : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QTest calls initTestCase() once before the first test and init() before each test and each
    // data row, so a row starts without files from the row before it.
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
    void importOnAFullDiskLeavesNoPartialCopy_data();
    void importOnAFullDiskLeavesNoPartialCopy();
    void copyNeverReplacesNorFollows_data();
    void copyNeverReplacesNorFollows();
    void outcomeText_data();
    void outcomeText();

private:
    static void writeFile(const QString &path, const QByteArray &bytes, const QDateTime &modified = {});
    // The debug log's messages, without the mark.
    QStringList takeLog() { return m_log.takeDebugMessages(); }

    // Holds the files of this test program, including the data folder the application code is
    // pointed to, and is removed with the object.
    QTemporaryDir m_home;
    // One instant for the whole run. File times and the "now" passed to the retention code both
    // come from it, so ages are exact however slowly the tests run.
    QDateTime m_now;
    test::SystemLogCapture m_log;
};

// Creates missing parent folders and overwrites an existing file. Without a valid modified time
// the file keeps the time of writing.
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
    // Must be set before a test asks SessionPersistence for a path, so that its folders lie in the
    // temporary home. Otherwise the tests would read and write the data of the user who runs them.
    qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_RUNTIME_DIR", m_home.path().toUtf8());
    m_now = QDateTime::currentDateTimeUtc();
}

void TestAudioFiles::init()
{
    QDir(m_home.filePath(QStringLiteral("data"))).removeRecursively();
    QDir(m_home.filePath(QStringLiteral("old"))).removeRecursively();
    QDir(m_home.filePath(QStringLiteral("audio"))).removeRecursively();
    // Discards messages left from before, so that a test compares just what it caused itself.
    takeLog();
}

void TestAudioFiles::expiredFiles_data()
{
    QTest::addColumn<qint64>("days");
    QTest::addColumn<QStringList>("expired");
    QTest::newRow("thirty days") << qint64(30) << QStringList{QStringLiteral("old.m4a")};
    // With a cut-off one day back, the files of 29 days, 30 days and 30 days plus a second are all
    // expired. The other names stay out for reasons that have nothing to do with age.
    QTest::newRow("one day") << qint64(
        1) << QStringList{QStringLiteral("old.m4a"), QStringLiteral("recent.m4a"), QStringLiteral("boundary.m4a")};
    // Zero and negative periods switch the deletion off. Taken literally, zero days would expire
    // each file older than now.
    QTest::newRow("zero keeps for ever") << qint64(0) << QStringList{};
    QTest::newRow("negative keeps for ever") << qint64(-3) << QStringList{};
    // A billion days are 86,400,000,000,000 seconds, far more than 32 bits hold. The cut-off must
    // not wrap round and make files look expired.
    QTest::newRow("longer than any file") << qint64(1000000000) << QStringList{};
}

void TestAudioFiles::expiredFiles()
{
    QFETCH(qint64, days);
    QFETCH(QStringList, expired);
    const QString dir = m_home.filePath(QStringLiteral("audio"));
    const QDateTime thirtyDays = m_now.addSecs(-30 * 86400);
    // One second older than the 30-day cut-off, against a file exactly on it in the next line:
    // only the older one counts as expired.
    writeFile(dir + QStringLiteral("/old.m4a"), "a", thirtyDays.addSecs(-1));
    writeFile(dir + QStringLiteral("/boundary.m4a"), "a", thirtyDays); // not earlier than the cut-off
    writeFile(dir + QStringLiteral("/recent.m4a"), "a", m_now.addSecs(-29 * 86400));
    // From here on the entries are all old enough but must be passed over: the extension in
    // capitals, another file type, the recording named as live, a hidden file, and a folder with a
    // fitting name.
    writeFile(dir + QStringLiteral("/upper.M4A"), "a", thirtyDays.addDays(-10));
    writeFile(dir + QStringLiteral("/notes.json"), "a", thirtyDays.addDays(-10));
    writeFile(dir + QStringLiteral("/live.m4a"), "a", thirtyDays.addDays(-10));
    writeFile(dir + QStringLiteral("/.hidden.m4a"), "a", thirtyDays.addDays(-10));
    QVERIFY(QDir(dir).mkdir(QStringLiteral("folder.m4a")));

    QStringList names;
    for (const QString &path : AudioRetention::expiredFiles(dir, days, m_now, {QStringLiteral("live.m4a")}))
        names << QFileInfo(path).fileName();
    // Both lists are sorted, because the order in which files are reported is not part of what is
    // tested.
    names.sort();
    expired.sort();
    QCOMPARE(names, expired);
    // A folder that does not exist gives an empty list and not an error.
    QVERIFY(AudioRetention::expiredFiles(m_home.filePath(QStringLiteral("missing")), 30, m_now, {}).isEmpty());
}

void TestAudioFiles::purgeDeletesAndLogs()
{
    const QString dir = m_home.filePath(QStringLiteral("audio"));
    const QDateTime old = m_now.addDays(-40);
    writeFile(dir + QStringLiteral("/a.m4a"), QByteArray(1048576, 'a'), old);
    writeFile(dir + QStringLiteral("/b.m4a"), QByteArray(524288, 'b'), old);
    // As old as the two files that go, but named in the list of recordings in use, so it has to
    // survive the purge.
    writeFile(dir + QStringLiteral("/live.m4a"), QByteArray(10, 'c'), old);
    writeFile(dir + QStringLiteral("/keep.m4a"), QByteArray(10, 'd'), m_now);

    const auto result = AudioRetention::purge(dir, 30, {QStringLiteral("live.m4a")}, m_now);
    QCOMPARE(result.count, qint64(2));
    // 1048576 and 524288 bytes make 1572864, which is 1.5 times 1048576. That is the 1.5MB of the
    // log line, so the log counts a megabyte as 1024 times 1024 bytes.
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
    // A purge that deletes nothing stays silent in the log.
    QVERIFY(takeLog().isEmpty());
}

void TestAudioFiles::totalBytesCountsEveryVisibleFile()
{
    const QString dir = m_home.filePath(QStringLiteral("audio"));
    writeFile(dir + QStringLiteral("/a.m4a"), QByteArray(100, 'a'));
    writeFile(dir + QStringLiteral("/b.json"), QByteArray(20, 'b'));
    writeFile(dir + QStringLiteral("/.hidden"), QByteArray(1000, 'c'));
    writeFile(dir + QStringLiteral("/sub/inner.m4a"), QByteArray(1000, 'd'));
    // The sum is 100 + 20: files of different types count, while the hidden file and the file in
    // the subfolder do not.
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
    // Choosing the sessions folder itself must lead to its parent, as the import looks for
    // sessions and audio side by side below the root.
    QTest::newRow("the sessions folder itself") << "pick/sessions"
                                                << "pick/sessions"
                                                << "pick";
    // The chosen folder has no sessions of its own, so the Tovra folder inside it, which does,
    // becomes the root.
    QTest::newRow("application data folder") << "pick/Tovra/sessions"
                                             << "pick"
                                             << "pick/Tovra";
    QTest::newRow("only audio") << "pick/audio"
                                << "pick"
                                << "pick";
    // An unknown layout is not refused here: the chosen folder comes back unchanged, and it is
    // left to the copy to find nothing in it.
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
    // An empty choice gives no root at all, unlike a folder without usable content.
    QVERIFY(!DataMigration::resolveRoot(QString()));
}

void TestAudioFiles::importCopiesWithoutReplacing()
{
    const QString old = m_home.filePath(QStringLiteral("old"));
    writeFile(old + QStringLiteral("/sessions/A.json"), "imported A");
    writeFile(old + QStringLiteral("/sessions/B.json"), "imported B");
    // This file, the text file, the folder named like a session and the link below must all be
    // left out without being counted as failures.
    writeFile(old + QStringLiteral("/sessions/C.JSON"), "capitals");
    writeFile(old + QStringLiteral("/sessions/notes.txt"), "text");
    QVERIFY(QDir(old).mkpath(QStringLiteral("sessions/folder.json")));
    // Lies outside the imported folder. Following the link to it would bring a file into the
    // history that the chosen folder does not contain.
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
    // Just A.json counts: B.json was already there and is reported separately, and the other
    // entries are no session files.
    QCOMPARE(outcome.summary->sessionCount, qint64(1));
    QCOMPARE(outcome.summary->audioCount, qint64(1));
    QVERIFY(outcome.summary->currentCopied);
    QCOMPARE(outcome.alreadyPresent, QStringList{QStringLiteral("B.json")});
    QVERIFY(outcome.failedAudio.isEmpty());

    const QDir sessions(SessionPersistence::directory());
    // Hidden files, system entries and folders are listed too, so a temporary file left by the
    // copy or a copied folder would show up here.
    QCOMPARE(
        sessions.entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name),
        (QStringList{QStringLiteral("A.json"), QStringLiteral("B.json")}));
    QFile b(sessions.filePath(QStringLiteral("B.json")));
    QVERIFY(b.open(QIODevice::ReadOnly));
    // The file that was here first keeps its own content, not that of the imported file of the
    // same name.
    QCOMPARE(b.readAll(), QByteArray("mine"));
    QCOMPARE(QDir(SessionPersistence::audioDirectory()).entryList(QDir::Files), QStringList{QStringLiteral("A.m4a")});
    QVERIFY(QFile::exists(SessionPersistence::currentSessionPath()));
    QVERIFY(QFile::exists(old + QStringLiteral("/sessions/A.json"))); // copied, not moved

    QCOMPARE(takeLog(), QStringList{QStringLiteral("DataMigration: sessions=1 audio=1 current=true from=") + old});

    // A second import finds everything in place and the live autosave already there.
    const auto again = DataMigration::copy(old);
    // What the first run copied now counts as already present, together with B.json. The autosave
    // appears in that list too, so importing twice changes nothing.
    QCOMPARE(again.summary->sessionCount, qint64(0));
    QCOMPARE(again.summary->audioCount, qint64(0));
    QVERIFY(!again.summary->currentCopied);
    QVERIFY(again.error.isEmpty());
    QStringList present = again.alreadyPresent;
    present.sort();
    QCOMPARE(present,
             (QStringList{QStringLiteral("A.json"), QStringLiteral("A.m4a"), QStringLiteral("B.json"),
                          QStringLiteral("current-session.json")}));
}

void TestAudioFiles::importStopsAtAFailedSessionCopy()
{
    const QString old = m_home.filePath(QStringLiteral("old"));
    for (int i = 1; i <= 5; ++i)
        writeFile(old + QStringLiteral("/sessions/S%1.json").arg(i), "session");
    writeFile(old + QStringLiteral("/audio/A.m4a"), "audio");

    int copies = 0;
    // The second argument stands in for the real copying: it returns an empty string on success
    // and the error text on failure. Failing at the third call leaves two sessions copied and
    // three not.
    const auto outcome = DataMigration::copy(old, [&copies](const QString &source, const QString &target) {
        if (++copies == 3)
            return QStringLiteral("No space left on device");
        return QFile::copy(source, target) ? QString() : QStringLiteral("copy failed");
    });
    // Without a summary the import counts as failed as a whole, and the error carries the copier's
    // text.
    QVERIFY(!outcome.summary);
    QVERIFY2(outcome.error.contains(QStringLiteral("No space left on device")), qPrintable(outcome.error));
    // The two sessions copied before the failure stay in place; they are not rolled back. The
    // audio file is not there either, as the import stops before reaching it.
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
    // A failed autosave does not undo the result: the summary is there and the error is set as
    // well. A caller must look at both, since a filled error does not mean that nothing was
    // imported.
    QVERIFY(outcome.summary);
    QCOMPARE(outcome.summary->sessionCount, qint64(1));
    QVERIFY(!outcome.summary->currentCopied);
    QVERIFY2(outcome.error.contains(QStringLiteral("Input/output error")), qPrintable(outcome.error));
}

void TestAudioFiles::importOfAnEmptyFolder()
{
    QTemporaryDir empty;
    const auto outcome = DataMigration::copy(empty.path());
    // A folder with nothing to import is no failure: the summary exists and holds zeros, which
    // outcomeText() then turns into its own message.
    QVERIFY(outcome.summary);
    QCOMPARE(outcome.summary->sessionCount, qint64(0));
    QCOMPARE(outcome.summary->audioCount, qint64(0));
    QVERIFY(!outcome.summary->currentCopied);
}

void TestAudioFiles::importOnAFullDiskLeavesNoPartialCopy_data()
{
    QTest::addColumn<test::FullDisk::Kind>("disk");
    for (const auto disk : {test::FullDisk::Kind::FileSizeLimit, test::FullDisk::Kind::FullFileSystem})
        QTest::newRow(qPrintable(test::FullDisk::name(disk))) << disk;
}

void TestAudioFiles::importOnAFullDiskLeavesNoPartialCopy()
{
    QFETCH(test::FullDisk::Kind, disk);
    const QString old = m_home.filePath(QStringLiteral("old"));
    writeFile(old + QStringLiteral("/sessions/S.json"), "session");
    // One recording of 1048576 bytes cannot fit into the 65536 bytes of room allowed below, while
    // the session and the 1000-byte recording can.
    writeFile(old + QStringLiteral("/audio/long.m4a"), QByteArray(1 << 20, 'l'));
    writeFile(old + QStringLiteral("/audio/short.m4a"), QByteArray(1000, 's'));
    TOVRA_PREPARE_FULL_DISK(full, disk, SessionPersistence::rootDirectory());
    // The returned paths are not used. The calls are made for their effect, and before the room is
    // limited.
    SessionPersistence::directory();
    SessionPersistence::audioDirectory();

    // Room for the small files, not for a megabyte.
    QVERIFY(full->fill(64 * 1024));
    const auto outcome = DataMigration::copy(old);
    // Ended before the checks, so that they no longer run under the limit.
    full->release();

    QVERIFY(outcome.summary);
    QCOMPARE(outcome.summary->sessionCount, qint64(1));
    QCOMPARE(outcome.summary->audioCount, qint64(1));
    // Unlike a session, a recording that cannot be copied does not stop the import. It is listed
    // by name with its reason, and the short one is still copied.
    QCOMPARE(outcome.failedAudio.size(), 1);
    QVERIFY2(outcome.failedAudio[0].startsWith(QStringLiteral("long.m4a: ")), qPrintable(outcome.failedAudio[0]));
    // Hidden files are included in the listing, so the remains of the long recording would be
    // found even under a temporary name.
    QCOMPARE(QDir(SessionPersistence::audioDirectory()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("short.m4a")});
    QCOMPARE(QFileInfo(SessionPersistence::audioDirectory() + QStringLiteral("/short.m4a")).size(), qint64(1000));
    QVERIFY2(DataMigration::outcomeText(outcome).contains(QStringLiteral("long.m4a")),
             qPrintable(DataMigration::outcomeText(outcome)));
    QCOMPARE(takeLog(), QStringList{QStringLiteral("DataMigration: sessions=1 audio=1 current=false from=") + old});
}

void TestAudioFiles::copyNeverReplacesNorFollows_data()
{
    QTest::addColumn<QString>("source"); // "file", "link", "fifo" or "folder"
    QTest::addColumn<QString>("target"); // "none", "file", "link" or "dangling link"
    QTest::addColumn<int>("error");
    QTest::newRow("target exists") << "file"
                                   << "file" << EEXIST;
    QTest::newRow("link at the target") << "file"
                                        << "link" << EEXIST;
    // A plain existence check follows the link, finds nothing and would call the name free. The
    // name is taken all the same, so the copy must fail with EEXIST and leave the link alone.
    QTest::newRow("dangling link at the target") << "file"
                                                 << "dangling link" << EEXIST;
    // The link leads to a proper file, yet the copy has to refuse it with ELOOP instead of reading
    // through it.
    QTest::newRow("source is a link") << "link"
                                      << "none" << ELOOP;
    // FIFOs and folders are refused with EINVAL, as only regular files may be copied.
    QTest::newRow("source is a FIFO") << "fifo"
                                      << "none" << EINVAL;
    QTest::newRow("source is a folder") << "folder"
                                        << "none" << EINVAL;
}

void TestAudioFiles::copyNeverReplacesNorFollows()
{
    QFETCH(QString, source);
    QFETCH(QString, target);
    QFETCH(int, error);
    QTemporaryDir dir;
    // The file that the links lead to, whether they stand at the source or at the target. Its
    // content is compared at the end to show that nothing was written through a link.
    const QString real = dir.filePath(QStringLiteral("real.m4a"));
    writeFile(real, "recording");
    const QString from = dir.filePath(QStringLiteral("from.m4a"));
    if (source == u"file")
        writeFile(from, "imported");
    else if (source == u"link")
        QVERIFY(QFile::link(real, from));
    else if (source == u"fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(from).constData(), 0600), 0); // opening it would wait for a writer
    else
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("from.m4a")));
    // The target gets a folder of its own, so that the listing at the end shows just the target
    // and whatever the copy may have left.
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("into")));
    const QString to = dir.filePath(QStringLiteral("into/to.m4a"));
    if (target == u"file")
        writeFile(to, "mine");
    else if (target == u"link")
        QVERIFY(QFile::link(real, to));
    else if (target == u"dangling link")
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("missing")), to));

    const Result<void> copied = AtomicFile::copyNew(from, to);
    QVERIFY(!copied);
    QCOMPARE(copied.error().code, error);
    QVERIFY(!copied.error().message.isEmpty());
    QFile kept(real);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("recording"));
    // QDir::System is needed for the dangling link, which Qt does not list otherwise. Hidden
    // covers leftovers under a temporary name.
    const QStringList left = QDir(dir.filePath(QStringLiteral("into")))
                                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    // With no target beforehand the folder must still be empty after the failed copy; in the other
    // rows it holds the earlier entry and nothing more.
    QCOMPARE(left, target == u"none" ? QStringList{} : QStringList{QStringLiteral("to.m4a")});
    if (target == u"file") {
        QFile mine(to);
        QVERIFY(mine.open(QIODevice::ReadOnly));
        QCOMPARE(mine.readAll(), QByteArray("mine"));
    }
}

void TestAudioFiles::outcomeText_data()
{
    using DataMigration::Outcome;
    using DataMigration::Summary;
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<bool>("english");
    QTest::addColumn<QString>("text");

    // The members are, in order, the summary, the error, the names already present and the audio
    // files that failed. Without a summary the text is the failure message with the error in it.
    const Outcome failed{std::nullopt, QStringLiteral("S3.json: No space left on device"), {}, {}};
    const Outcome copied{Summary{2, 1, false}, {}, {}, {}};
    const Outcome nothing{Summary{0, 0, false}, {}, {}, {}};
    // The counts are zero, but an autosave was taken over, so the text must report a finished
    // import and not that nothing was found. The same goes for allHere, where names were already
    // present.
    const Outcome onlyAutosave{Summary{0, 0, true}, {}, {}, {}};
    const Outcome allHere{Summary{0, 0, false}, {}, {QStringLiteral("A.json"), QStringLiteral("A.m4a")}, {}};
    const Outcome audioFailed{Summary{1, 0, false}, {}, {}, {QStringLiteral("long.m4a: No space left on device")}};
    QStringList many;
    // Eight names are more than the text shows: it lists the first five and gives the rest as a
    // number, 8 - 5 = 3.
    for (int i = 1; i <= 8; ++i)
        many << QStringLiteral("S%1.json").arg(i);
    const Outcome manyHere{Summary{1, 0, false}, {}, many, {}};
    // An error beside a summary goes on a line of its own after the counts, without the words used
    // for a failed import.
    const Outcome autosaveFailed{Summary{1, 0, false},
                                 QStringLiteral("記録中だったセッションを引き継げませんでした: Input/output error"),
                                 {},
                                 {}};

    QTest::newRow("failed") << failed << false << "取り込みに失敗しました: S3.json: No space left on device";
    QTest::newRow("copied") << copied << false << "取り込み完了: 履歴 2 件・音声 1 件";
    QTest::newRow("nothing found") << nothing << false
                                   << "取り込めるデータが見つかりませんでした。選んだフォルダをご確認ください。";
    QTest::newRow("only the autosave") << onlyAutosave << false << "取り込み完了: 履歴 0 件・音声 0 件";
    QTest::newRow("everything already here")
        << allHere << false
        << "取り込み完了: 履歴 0 件・音声 0 件\nすでにあるため取り込まなかったファイル(2 件): A.json、A.m4a";
    QTest::newRow("an audio copy failed")
        << audioFailed << false
        << "取り込み完了: 履歴 1 件・音声 0 件\nコピーできなかった音声(1 件): long.m4a: No space left on device";
    QTest::newRow("many names") << manyHere << false
                                << "取り込み完了: 履歴 1 件・音声 0 件\nすでにあるため取り込まなかったファイル(8 件): "
                                   "S1.json、S2.json、S3.json、S4.json、S5.jsonほか 3 件";
    QTest::newRow("autosave failed")
        << autosaveFailed << false
        << "取り込み完了: 履歴 1 件・音声 0 件\n記録中だったセッションを引き継げませんでした: Input/output error";
    QTest::newRow("English, failed") << failed << true << "Import failed: S3.json: No space left on device";
    QTest::newRow("English, nothing found")
        << nothing << true << "No data to import was found. Please check the folder you chose.";
    // Both lists are filled here, which fixes their order: names already present come first, then
    // the audio files that could not be copied.
    QTest::newRow("English, left out")
        << Outcome{Summary{1, 0, false}, {}, many, {QStringLiteral("long.m4a: No space left on device")}} << true
        << "Imported: 1 session(s), 0 audio file(s)\n"
           "Already present, not imported (8): S1.json, S2.json, S3.json, S4.json, S5.json and 3 more\n"
           "Audio files that could not be copied (1): long.m4a: No space left on device";
}

void TestAudioFiles::outcomeText()
{
    QFETCH(DataMigration::Outcome, outcome);
    QFETCH(bool, english);
    QFETCH(QString, text);
    QVERIFY(Catalogue::setEnglish(english));
    const QString shown = DataMigration::outcomeText(outcome);
    // Switched back before the comparison, because a failing QCOMPARE returns at once and would
    // leave the catalogue in English for the rows after it.
    Catalogue::setEnglish(false);
    QCOMPARE(shown, text);
}

QTEST_GUILESS_MAIN(TestAudioFiles)
#include "tst_audiofiles.moc"
