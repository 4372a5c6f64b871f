/*
 * Drives the session store against a real folder tree in a temporary home and checks the files
 * left on disk, the records read back and the messages logged. The home is chosen once, through
 * the environment, and before each test or data row the tree is deleted and the captured log
 * emptied, so a test begins without even the root folder. Autosaves go through a queue that
 * outlives the call, so a test waits for the queue, or makes a synchronous save, before it looks
 * at the result. Tests with a _data partner run once per row, and the rows pick the way of
 * writing, the kind of fault or the odd file to meet.
 */
#include "core/base/uuidtext.h"
#include "core/records/recordjson.h"
#include "core/records/sessionpersistence.h"
#include "fulldisk.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <cstring>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tovra;

// QTest columns keep their values in a QVariant, so the enum must be known to the meta-type system
// before addColumn and QFETCH use it. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(tovra::test::FullDisk::Kind)

class TestSessionPersistence : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls initTestCase once before everything else and init before each test function,
    // again for each data row. Neither counts as a test of its own.
    void initTestCase();
    void init();

    // Qt Test finds these slots through the meta-object and runs them by itself. A slot whose name
    // ends in _data is not run as a test: it fills the table for the slot of the same name without
    // the ending.
    void savedSessionsListNewestFirst();
    void saveReplacesTheWholeFile();
    void equalStartTimesKeepListingOrder();
    void onlyReadableJSONFilesAreListed();
    void emptyFolderGivesEmptyList();
    void fileNamedApartFromItsID();
    void failedSaveKeepsTheEarlierFile_data();
    void failedSaveKeepsTheEarlierFile();
    void fullDiskKeepsTheEarlierFile_data();
    void fullDiskKeepsTheEarlierFile();
    void linkAtThePathIsReplacedNotFollowed_data();
    void linkAtThePathIsReplacedNotFollowed();
    void removeDeletesRecordAndAudio();
    void updateChangesOnlyWhatItSets();
    void updateKeepsTheKeysItDoesNotKnow();
    void overlappingUpdatesAllSurvive();
    void updateWritesNothing_data();
    void updateWritesNothing();
    void unsafeAudioFileNamesNeverBecomePaths_data();
    void unsafeAudioFileNamesNeverBecomePaths();
    void autosaveOrder();
    void autosaveWritesACopy();
    void autosaveBeforeTheFolderExists();
    void autosaveReading();
    void oddFilesNeitherBlockNorLoad_data();
    void oddFilesNeitherBlockNorLoad();
    void readingThreadsFollowTheCpusAllowed();
    void cutFilesAreRefusedAlikeWhateverTheBufferHeld_data();
    void cutFilesAreRefusedAlikeWhateverTheBufferHeld();

private:
    // The default title serves tests that never look at it; tests that compare titles pass their
    // own.
    static TranscriptSession makeSession(const QDateTime &startedAt, const QString &title = QStringLiteral("会議"));
    // Puts raw bytes on disk without going through SessionPersistence, which is how broken,
    // foreign or cut files come about.
    static void writeFile(const QString &path, const QByteArray &bytes);
    // Writes the record the way the row names: "save", "autosave" (queued, then waited for) or
    // "autosave waited for" (saveCurrentSync); its outcome and the path it writes.
    static bool write(const QString &how, const TranscriptSession &session);
    // Has to agree with write() on every value of how, since tests write with one and inspect the
    // file with the other.
    static QString pathOf(const QString &how, const TranscriptSession &session);

    // Lives as long as the test object, so files put directly in it, outside the Tovra folder,
    // last from one test to the next.
    QTemporaryDir m_home;
    // Many tests end by checking that this is empty, so an unexpected message fails them even when
    // the files are right. take() gives debug lines with their OVDBG mark in front,
    // takeDebugMessages() gives them without it.
    test::SystemLogCapture m_log;
};

// Each call draws a new random id, and the file name comes from the id, so two sessions made here
// never land in the same file. Summary and audio file name are not set; tests that need them fill
// them in.
TranscriptSession TestSessionPersistence::makeSession(const QDateTime &startedAt, const QString &title)
{
    TranscriptSession s;
    s.id = QUuid::createUuid();
    s.title = title;
    s.startedAt = startedAt;
    s.engine = QStringLiteral("SpeechAnalyzer");
    // One segment is enough for the tests that change or copy segments.first(), and it makes the
    // expected counts easy: one plus whatever a test appends.
    s.segments.append(
        TranscriptSegment::make(QStringLiteral("おはようございます"), s.engine, 0.5, 1.5, startedAt, 0.5));
    return s;
}

// WriteOnly empties an existing file first, so the bytes given are the whole content afterwards.
// The file is flushed and closed when the QFile goes out of scope, so a caller can read it at
// once. A failed QVERIFY records the failure but returns from this helper only, not from the test
// that called it.
void TestSessionPersistence::writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// All ways are brought down to one bool so that a single test body can serve every row. A name
// that matches none of the comparisons is treated as the queued autosave.
bool TestSessionPersistence::write(const QString &how, const TranscriptSession &session)
{
    if (how == u"save")
        return SessionPersistence::save(session);
    // The change overwrites the whole stored record with the given one. It needs a record already
    // on disk, since an update of a missing file gives no value and so counts as false here.
    if (how == u"update")
        return SessionPersistence::updateSync(session.id, [&session](TranscriptSession &stored) { stored = session; })
            .has_value();
    if (how == u"autosave waited for")
        return SessionPersistence::saveCurrentSync(session);
    // Starts at -1 so that a callback that never ran is told apart from one that reported failure;
    // both return false. It is atomic because the callback may run on another thread than this
    // one.
    std::atomic<int> outcome{-1};
    SessionPersistence::saveCurrent(session, [&outcome](bool ok) { outcome = ok ? 1 : 0; });
    // The callback holds a reference to the local outcome, so the queue must be drained before the
    // value is read and before this function returns.
    SessionPersistence::waitForCurrentWrites();
    return outcome == 1;
}

// A save and an update go to the file named after the session's id; both kinds of autosave share
// the one current-session path, whatever the id.
QString TestSessionPersistence::pathOf(const QString &how, const TranscriptSession &session)
{
    return how == u"save" || how == u"update"
        ? SessionPersistence::directory() + u'/' + uuidText(session.id) + QStringLiteral(".json")
        : SessionPersistence::currentSessionPath();
}

// The comparison guards more than a path: init deletes rootDirectory() with all its contents. If
// the variable had no effect, that would be the user's own data. When a check fails here, Qt Test
// runs none of the tests, so init is not reached.
void TestSessionPersistence::initTestCase()
{
    QVERIFY(m_home.isValid());
    test::setEnv("XDG_DATA_HOME", m_home.path());
    QCOMPARE(SessionPersistence::rootDirectory(), m_home.path() + QStringLiteral("/Tovra"));
}

// The order matters. A write still queued by the test before could otherwise put a file into the
// next test's folder or a message into its log, so the queue is drained first, then the folder
// goes, and the log is emptied last.
void TestSessionPersistence::init()
{
    SessionPersistence::waitForCurrentWrites();
    QDir(SessionPersistence::rootDirectory()).removeRecursively();
    m_log.take();
}

// The start times are 60, 3600 and 0 seconds after the base, so the expected order b, a, c is
// neither the order of saving nor its reverse, and not the order of the titles either.
void TestSessionPersistence::savedSessionsListNewestFirst()
{
    const QDateTime base(QDate(2025, 6, 1), QTime(9, 0), Qt::UTC);
    const auto a = makeSession(base.addSecs(60), QStringLiteral("a"));
    const auto b = makeSession(base.addSecs(3600), QStringLiteral("b"));
    const auto c = makeSession(base, QStringLiteral("c"));
    for (const auto &s : {a, b, c})
        QVERIFY(SessionPersistence::save(s));

    const auto all = SessionPersistence::loadAll();
    QCOMPARE(all.size(), 3);
    QCOMPARE(all[0].title, QStringLiteral("b"));
    QCOMPARE(all[1].title, QStringLiteral("a"));
    QCOMPARE(all[2].title, QStringLiteral("c"));
    // Checks one record beyond its title: the segments must compare equal after the way through
    // JSON and back.
    QCOMPARE(all[1].segments, a.segments);
    QVERIFY(QFile::exists(SessionPersistence::directory() + u'/' + uuidText(a.id) + QStringLiteral(".json")));
    QVERIFY(m_log.take().isEmpty());
}

// The second record lacks the summary the first one had. Merging with the old file, or writing
// over it without cutting its tail, would let the summary or broken JSON show up here.
void TestSessionPersistence::saveReplacesTheWholeFile()
{
    auto session = makeSession(QDateTime(QDate(2025, 6, 1), QTime(9, 0), Qt::UTC));
    session.summary = QStringLiteral("長い要約");
    QVERIFY(SessionPersistence::save(session));
    session.summary.reset();
    session.title = QStringLiteral("改題");
    QVERIFY(SessionPersistence::save(session));

    const auto all = SessionPersistence::loadAll();
    QCOMPARE(all.size(), 1);
    QCOMPARE(all[0].title, QStringLiteral("改題"));
    QVERIFY(!all[0].summary);
    // Hidden files are counted too, so a temporary file left beside the record would make this 2.
    QCOMPARE(QDir(SessionPersistence::directory()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

// Sorting by start time has to be stable: six records with the same time must come out in the
// order in which they were listed. File names are random ids, so that order need not be the order
// of saving.
void TestSessionPersistence::equalStartTimesKeepListingOrder()
{
    const QDateTime same(QDate(2025, 6, 1), QTime(9, 0), Qt::UTC);
    QStringList titles;
    for (int i = 0; i < 6; ++i) {
        titles << QString::number(i);
        QVERIFY(SessionPersistence::save(makeSession(same, titles.last())));
    }
    // One record a second later shows that sorting does take place; it must move to the front
    // wherever the folder lists it.
    QVERIFY(SessionPersistence::save(makeSession(same.addSecs(1), QStringLiteral("later"))));

    // The folder's own listing order decides among equal start times.
    QStringList listed;
    // QDir::Unsorted matters, since QDir sorts by name by default. The titles are read with plain
    // Qt JSON so that the expected order does not depend on the code under test.
    for (const QString &name : QDir(SessionPersistence::directory()).entryList(QDir::Files, QDir::Unsorted)) {
        QFile file(SessionPersistence::directory() + u'/' + name);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString title = QJsonDocument::fromJson(file.readAll()).object().value(u"title").toString();
        if (title != u"later")
            listed << title;
    }
    QStringList loaded;
    for (const auto &s : SessionPersistence::loadAll())
        loaded << s.title;
    QCOMPARE(loaded.first(), QStringLiteral("later"));
    // mid(1) drops the later record, which leaves the six equal ones to compare.
    QCOMPARE(loaded.mid(1), listed);
}

// Nearly every file here holds the same valid bytes, so the name or the kind of entry alone
// decides whether it is listed. Two must remain: the saved file and the hidden copy. The suffix is
// matched by case, so upper.JSON stays out.
void TestSessionPersistence::onlyReadableJSONFilesAreListed()
{
    const auto good = makeSession(QDateTime(QDate(2025, 6, 1), QTime(9, 0), Qt::UTC), QStringLiteral("good"));
    QVERIFY(SessionPersistence::save(good));
    const QString dir = SessionPersistence::directory();
    QFile source(dir + u'/' + uuidText(good.id) + QStringLiteral(".json"));
    QVERIFY(source.open(QIODevice::ReadOnly));
    const QByteArray bytes = source.readAll();

    writeFile(dir + QStringLiteral("/upper.JSON"), bytes);
    writeFile(dir + QStringLiteral("/draft.tmp"), bytes);
    writeFile(dir + QStringLiteral("/notes.txt"), bytes);
    writeFile(dir + QStringLiteral("/.hidden.json"), bytes); // hidden files are read too
    writeFile(dir + QStringLiteral("/broken.json"), "{ not json");
    // A complete record but for one key: a missing chat is refused and not read as an empty one.
    QJsonObject noChat = QJsonDocument::fromJson(bytes).object();
    noChat.remove(QStringLiteral("chat"));
    writeFile(dir + QStringLiteral("/nochat.json"), QJsonDocument(noChat).toJson());
    // A folder with a matching name must be passed over without a message, which the count of two
    // log lines below confirms.
    QVERIFY(QDir(dir).mkdir(QStringLiteral("folder.json")));

    const auto all = SessionPersistence::loadAll();
    QCOMPARE(all.size(), 2);
    QCOMPARE(all[0].title, QStringLiteral("good"));
    QCOMPARE(all[1].title, QStringLiteral("good"));

    // One debug line for each file skipped, with its name and why; the rest pass in silence.
    QStringList lines = m_log.take();
    QCOMPARE(lines.size(), 2);
    // The order of the messages follows the folder listing, which is not fixed. Sorting puts
    // broken.json before nochat.json.
    lines.sort();
    const QString prefix = QStringLiteral("OVDBG セッションファイルを読めません: ");
    // Only the start is compared, as details of the parse error may follow; the missing key below
    // has a fixed text and is compared whole.
    QVERIFY2(lines[0].startsWith(prefix + QStringLiteral("broken.json: JSON として読めません")), qPrintable(lines[0]));
    QCOMPARE(lines[1], prefix + QStringLiteral("nochat.json: chat: キーがありません"));
}

// Listing alone must set up the folders on a first start. The sessions path is spelled out because
// calling directory() creates the folder itself and would hide whether loadAll did.
void TestSessionPersistence::emptyFolderGivesEmptyList()
{
    QVERIFY(!QFileInfo::exists(SessionPersistence::rootDirectory()));
    QVERIFY(SessionPersistence::loadAll().isEmpty());
    QVERIFY(QFileInfo(SessionPersistence::rootDirectory() + QStringLiteral("/sessions")).isDir());
    QVERIFY(QFileInfo(SessionPersistence::audioDirectory()).isDir());
}

// Listing goes by the files in the folder and does not merge records with the same id, so the copy
// counts as a second entry. Removing goes by the file name made from the id, so it takes the
// session's own file and leaves the copy, although both hold the same id.
void TestSessionPersistence::fileNamedApartFromItsID()
{
    const auto session = makeSession(QDateTime(QDate(2025, 6, 1), QTime(9, 0), Qt::UTC));
    QVERIFY(SessionPersistence::save(session));
    const QString dir = SessionPersistence::directory();
    const QString own = dir + u'/' + uuidText(session.id) + QStringLiteral(".json");
    const QString copy = dir + QStringLiteral("/copy.json");
    QVERIFY(QFile::copy(own, copy));

    QCOMPARE(SessionPersistence::loadAll().size(), 2);
    SessionPersistence::remove(session);
    QVERIFY(!QFile::exists(own));
    QVERIFY(QFile::exists(copy));
    QCOMPARE(SessionPersistence::loadAll().size(), 1);
}

// The first row fails on the content of the record, the second on the place it should go to.
void TestSessionPersistence::failedSaveKeepsTheEarlierFile_data()
{
    QTest::addColumn<bool>("nonFinite");
    QTest::newRow("time not a number") << true;
    QTest::newRow("target cannot be replaced") << false;
}

// A save that fails must return false, log exactly one message and leave what was at the path as
// it was: the earlier record in one row, the folder in the other.
void TestSessionPersistence::failedSaveKeepsTheEarlierFile()
{
    QFETCH(bool, nonFinite);
    auto session = makeSession(QDateTime(QDate(2025, 6, 1), QTime(9, 0), Qt::UTC), QStringLiteral("before"));
    const QString path = SessionPersistence::directory() + u'/' + uuidText(session.id) + QStringLiteral(".json");
    if (nonFinite) {
        QVERIFY(SessionPersistence::save(session));
        // JSON has no form for a value that is not a number, so this record cannot be written out.
        session.segments[0].end = std::numeric_limits<double>::quiet_NaN();
    } else {
        // A file cannot be renamed over a folder, so the save fails at the target and not in the
        // record.
        QVERIFY(QDir().mkpath(path)); // a folder where the file should go
    }
    session.title = QStringLiteral("after");
    QVERIFY(!SessionPersistence::save(session));

    const QStringList log = m_log.take();
    QCOMPARE(log.size(), 1);
    QVERIFY2(log[0].startsWith(QStringLiteral("セッション保存に失敗: ")), qPrintable(log[0]));
    const auto all = SessionPersistence::loadAll();
    if (nonFinite) {
        QCOMPARE(all.size(), 1);
        QCOMPARE(all[0].title, QStringLiteral("before"));
    } else {
        QVERIFY(all.isEmpty());
        QVERIFY(QFileInfo(path).isDir());
    }
}

// Two kinds of full disk times four ways of writing give eight rows. A save and an update log
// under the same prefix; the two autosaves each have their own, so the log tells which of them
// failed.
void TestSessionPersistence::fullDiskKeepsTheEarlierFile_data()
{
    QTest::addColumn<test::FullDisk::Kind>("disk");
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("logPrefix");
    for (const auto disk : {test::FullDisk::Kind::FileSizeLimit, test::FullDisk::Kind::FullFileSystem}) {
        const QString name = test::FullDisk::name(disk);
        QTest::addRow("%s, save", qPrintable(name)) << disk << "save"
                                                    << "セッション保存に失敗: ";
        QTest::addRow("%s, update", qPrintable(name)) << disk << "update"
                                                      << "セッション保存に失敗: ";
        QTest::addRow("%s, autosave", qPrintable(name)) << disk << "autosave"
                                                        << "現在セッションの自動保存に失敗: ";
        QTest::addRow("%s, autosave waited for", qPrintable(name)) << disk << "autosave waited for"
                                                                   << "現在セッションの保存に失敗: ";
    }
}

// Writes a good record, fills the disk, writes a longer one over it and expects the first file
// byte for byte. A writer that empties the target before it knows the new bytes fit would lose the
// record here.
void TestSessionPersistence::fullDiskKeepsTheEarlierFile()
{
    QFETCH(test::FullDisk::Kind, disk);
    QFETCH(QString, how);
    QFETCH(QString, logPrefix);
    // The macro declares full, which fills and frees the disk below. It comes before directory()
    // so that the folders are created in the root it has prepared.
    TOVRA_PREPARE_FULL_DISK(full, disk, SessionPersistence::rootDirectory());
    // An autosave does not create its folder, so the folder has to be there before the first
    // write.
    SessionPersistence::directory();

    // A few hundred bytes: far less than what a buffered writer holds back until it closes.
    auto session = makeSession(QDateTime(QDate(2025, 6, 1), QTime(9, 0), Qt::UTC), QStringLiteral("before"));
    // An update needs a stored record to work on, so in that row the first version is written by
    // an ordinary save.
    QVERIFY(write(how == u"update" ? QStringLiteral("save") : how, session));
    const QString path = pathOf(how, session);
    const QByteArray before = [&] {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    // Also catches a failed open above, which gives an empty array: without a real earlier content
    // the comparison at the end would prove little.
    QVERIFY(before.size() > 200);

    session.title = QStringLiteral("after");
    // The extra segment makes the second version longer than the first, so it cannot simply fit
    // into the space the old one takes.
    session.segments.append(session.segments.first());
    QVERIFY(full->fill());
    // The result is kept and checked only after release(). A failed QVERIFY leaves the function at
    // once, and the log and the file should be examined with space on the disk again.
    const bool written = write(how, session);
    full->release();

    QVERIFY(!written);
    const QStringList log = m_log.take();
    QCOMPARE(log.size(), 1);
    QVERIFY2(log[0].startsWith(logPrefix), qPrintable(log[0]));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), before);
    // Nothing half-written is left beside it.
    QCOMPARE(QFileInfo(path).dir().entryList(QDir::Files | QDir::Hidden | QDir::System),
             QStringList{QFileInfo(path).fileName()});
}

// Each row puts the link at the path its way of writing uses: the session's own file for save, the
// current-session file for the other two.
void TestSessionPersistence::linkAtThePathIsReplacedNotFollowed_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("save") << "save";
    QTest::newRow("autosave") << "autosave";
    QTest::newRow("autosave waited for") << "autosave waited for";
}

// A link lies where the record should go and points to a file outside the Tovra folder. Writing
// must put a regular file in place of the link; opening the path for writing would follow it and
// overwrite the outside file.
void TestSessionPersistence::linkAtThePathIsReplacedNotFollowed()
{
    QFETCH(QString, how);
    SessionPersistence::directory();
    const auto session = makeSession(QDateTime(QDate(2025, 6, 1), QTime(9, 0), Qt::UTC), QStringLiteral("saved"));
    const QString path = pathOf(how, session);
    const QString outside = m_home.filePath(QStringLiteral("outside.txt"));
    writeFile(outside, "not a session");
    // QFile::link does not overwrite an existing entry, so the path has to be free. Usually
    // nothing is there, and the result is not checked.
    QFile::remove(path);
    QVERIFY(QFile::link(outside, path));

    QVERIFY(write(how, session));
    QFile target(outside);
    QVERIFY(target.open(QIODevice::ReadOnly));
    QCOMPARE(target.readAll(), QByteArray("not a session"));
    QVERIFY(!QFileInfo(path).isSymLink());
    const QList<TranscriptSession> all = SessionPersistence::loadAll();
    // The two autosaves are read back through loadCurrent, since they do not appear among the
    // listed sessions.
    const auto stored = how == u"save" ? (all.isEmpty() ? std::nullopt : std::optional(all.first()))
                                       : SessionPersistence::loadCurrent();
    QVERIFY(stored);
    QCOMPARE(stored->title, QStringLiteral("saved"));
    // A transcript is the user's alone.
    struct stat info;
    // stat follows links, but the path was shown above not to be one, so this is the mode of the
    // new file itself. The mask drops the file type bits; what remains must be 0600, where a usual
    // umask of 022 would give 0644.
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, mode_t(0600));
    QVERIFY(m_log.take().isEmpty());
}

// Removing takes the saved file and the audio named in the record, but not the autosave, even
// though that holds the same session.
void TestSessionPersistence::removeDeletesRecordAndAudio()
{
    auto session = makeSession(QDateTime(QDate(2025, 6, 1), QTime(9, 0), Qt::UTC));
    session.audioFileName = uuidText(session.id) + QStringLiteral(".m4a");
    const QString audio = SessionPersistence::audioDirectory() + u'/' + *session.audioFileName;
    QVERIFY(!SessionPersistence::audioURL(session)); // named but not on disk
    // The content is filler: audioURL answers as soon as a file of that name exists, so it needs
    // no real audio.
    writeFile(audio, QByteArray(2048, 'a'));
    QCOMPARE(SessionPersistence::audioURL(session), std::optional<QUrl>(QUrl::fromLocalFile(audio)));
    QVERIFY(SessionPersistence::save(session));
    SessionPersistence::saveCurrentSync(session);

    SessionPersistence::remove(session);
    QVERIFY(SessionPersistence::loadAll().isEmpty());
    QVERIFY(!QFile::exists(audio));
    QVERIFY(SessionPersistence::loadCurrent()); // the autosave is not touched

    SessionPersistence::remove(session); // already gone: nothing happens, nothing is said
    QVERIFY(m_log.take().isEmpty());
}

// The change function receives the record as it now stands in the file, not the caller's copy, and
// sets one field. Were the caller's copy written back, the new title would turn into the old one
// with the summary.
void TestSessionPersistence::updateChangesOnlyWhatItSets()
{
    // The caller's copy is older than the file: the title was changed after it was taken.
    auto session = makeSession(QDateTime(QDate(2025, 6, 1), QTime(9, 0), Qt::UTC), QStringLiteral("old title"));
    QVERIFY(SessionPersistence::save(session));
    const auto renamed = SessionPersistence::updateSync(
        session.id, [](TranscriptSession &stored) { stored.title = QStringLiteral("new title"); });
    QVERIFY(renamed);
    QCOMPARE(renamed->title, QStringLiteral("new title"));

    // A change that tries to move the record to another identifier stays with this file.
    const auto summarized = test::startTask(SessionPersistence::update(session.id, [](TranscriptSession &stored) {
        stored.summary = QStringLiteral("- 決定事項");
        stored.id = QUuid::createUuid();
    }));
    QVERIFY(test::spinUntil([&] { return summarized->done; }));
    // Two layers: the outer value says that the task delivered a result, the inner one that the
    // record was found and written.
    QVERIFY(summarized->value && summarized->value->has_value());
    const auto stored = SessionPersistence::load(session.id);
    QVERIFY(stored);
    QCOMPARE(stored->id, session.id);
    QCOMPARE(stored->title, QStringLiteral("new title"));
    QCOMPARE(stored->summary, std::optional<QString>(QStringLiteral("- 決定事項")));
    QCOMPARE(stored->segments, session.segments);
    // Had the id set by the change been used, a second file under the new name would be listed as
    // well.
    QCOMPARE(SessionPersistence::loadAll().size(), 1);
    QVERIFY(m_log.take().isEmpty());
}

// Decoding into TranscriptSession and encoding again would drop keys the type has no field for. An
// update must therefore carry them over from the stored JSON, at the top level as well as inside a
// segment.
void TestSessionPersistence::updateKeepsTheKeysItDoesNotKnow()
{
    // A newer version wrote fields of its own, at the top and in a line.
    const auto session = makeSession(QDateTime(QDate(2025, 6, 1), QTime(9, 0), Qt::UTC));
    QVERIFY(SessionPersistence::save(session));
    const QString path = SessionPersistence::directory() + u'/' + SessionPersistence::fileName(session.id);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    const QJsonObject tags{{QStringLiteral("pinned"), true}, {QStringLiteral("colour"), QStringLiteral("青")}};
    object.insert(QStringLiteral("tags"), tags);
    QJsonArray segments = object.value(u"segments").toArray();
    QJsonObject line = segments.at(0).toObject();
    // 0.875 is 7/8 and exact in binary, so writing and reading it again cannot change it and the
    // comparison below may be strict.
    line.insert(QStringLiteral("confidence"), 0.875);
    // Values taken out of Qt's JSON types are copies, so the changed line goes back into the
    // array, and the array back into the object.
    segments.replace(0, line);
    object.insert(QStringLiteral("segments"), segments);
    writeFile(path, QJsonDocument(object).toJson());

    const auto renamed = SessionPersistence::updateSync(
        session.id, [](TranscriptSession &stored) { stored.title = QStringLiteral("改名"); });
    QVERIFY(renamed);
    // The file is opened again by its name, so this reads whatever the update has put at the path.
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonObject written = QJsonDocument::fromJson(file.readAll()).object();
    QCOMPARE(written.value(u"title").toString(), QStringLiteral("改名"));
    // The expected object is the edited one with just the title changed. Comparing whole objects
    // finds a lost key as well as an added one, while the layout of the text does not matter.
    object.insert(QStringLiteral("title"), QStringLiteral("改名"));
    QCOMPARE(written, object);
}

// An update reads the file, changes the record and writes it back. If two of them overlapped
// between reading and writing, the later write would wipe out the earlier change, so these steps
// must run as one for each record.
void TestSessionPersistence::overlappingUpdatesAllSurvive()
{
    // Writers on several threads and on the main thread change the same record at once: a
    // summary, a title, and segments appended one by one. Every change is in the file.
    auto session = makeSession(QDateTime(QDate(2025, 6, 1), QTime(9, 0), Qt::UTC));
    QVERIFY(SessionPersistence::save(session));
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t, id = session.id] {
            for (int i = 0; i < kEach; ++i) {
                SessionPersistence::updateSync(id, [t, i](TranscriptSession &stored) {
                    // The first segment is copied for its other fields and given its own id and a
                    // text made of thread and round, such as 2-7, so each append can be recognised
                    // afterwards.
                    auto segment = stored.segments.first();
                    segment.id = QUuid::createUuid();
                    segment.text = QStringLiteral("%1-%2").arg(t).arg(i);
                    stored.segments.append(segment);
                });
            }
        });
    }
    // Started while the writers are running, so the asynchronous update and the synchronous one
    // below compete with them from the main thread.
    const auto summary = test::startTask(SessionPersistence::update(
        session.id, [](TranscriptSession &stored) { stored.summary = QStringLiteral("要約"); }));
    SessionPersistence::updateSync(session.id,
                                   [](TranscriptSession &stored) { stored.title = QStringLiteral("件名"); });
    // All threads are joined before the first check that can leave the function: destroying a
    // std::thread that is still joinable ends the program.
    for (auto &writer : writers)
        writer.join();
    QVERIFY(test::spinUntil([&] { return summary->done; }));

    const auto stored = SessionPersistence::load(session.id);
    QVERIFY(stored);
    QCOMPARE(stored->title, QStringLiteral("件名"));
    QCOMPARE(stored->summary, std::optional<QString>(QStringLiteral("要約")));
    // Four threads with 25 appends each, plus the segment from makeSession, make 101.
    QCOMPARE(stored->segments.size(), 1 + kThreads * kEach);
    QSet<QString> texts;
    for (const auto &segment : stored->segments)
        texts.insert(segment.text);
    // The count alone could be right with one change lost and another applied twice; 101 different
    // texts rule that out.
    QCOMPARE(texts.size(), 1 + kThreads * kEach);
}

void TestSessionPersistence::updateWritesNothing_data()
{
    QTest::addColumn<QString>("state");
    QTest::newRow("never saved") << "never saved";
    QTest::newRow("removed before the update") << "removed";
    QTest::newRow("file not readable as a record") << "damaged";
}

// Without a readable record there is nothing to change: the update returns no value, does not call
// the function and leaves the disk as it was. So a late update, such as a summary that finishes
// after the session was removed, does not bring the session back.
void TestSessionPersistence::updateWritesNothing()
{
    QFETCH(QString, state);
    const auto session = makeSession(QDateTime(QDate(2025, 6, 1), QTime(9, 0), Qt::UTC));
    // Calling directory() here also creates the folder, which the damaged row needs for its file.
    const QString path = SessionPersistence::directory() + u'/' + uuidText(session.id) + QStringLiteral(".json");
    if (state == u"removed") {
        QVERIFY(SessionPersistence::save(session));
        SessionPersistence::remove(session);
    } else if (state == u"damaged") {
        // The closing brace is missing, so this is not even valid JSON.
        writeFile(path, QByteArrayLiteral("{\"id\": \"not a record\""));
    }

    bool called = false;
    const auto result = SessionPersistence::updateSync(session.id, [&called](TranscriptSession &stored) {
        called = true;
        stored.title = QStringLiteral("changed");
    });
    QVERIFY(!result);
    QVERIFY(!called);
    // The unreadable file must keep its bytes; an update does not replace what it could not read.
    if (state == u"damaged") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArrayLiteral("{\"id\": \"not a record\""));
    } else {
        QVERIFY(!QFileInfo::exists(path));
    }
}

// Joined to the audio folder, an empty name or a single dot means the folder itself and two dots
// its parent; the others lead to a file elsewhere. __ROOT__ is replaced by the real root folder in
// the test.
void TestSessionPersistence::unsafeAudioFileNamesNeverBecomePaths_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("parent folder") << "../victim.m4a";
    QTest::newRow("absolute path") << "__ROOT__/victim.m4a";
    QTest::newRow("dot dot") << "..";
    QTest::newRow("dot") << ".";
    QTest::newRow("empty") << "";
    QTest::newRow("nested") << "sub/victim.m4a";
    // A system path ends at the first nul, so this name is longer than the path it would stand
    // for. It is built with QChar(0) because a plain literal would stop there.
    QTest::newRow("nul") << QStringLiteral("victim.m4a") + QChar(0) + QStringLiteral("x");
}

// The name from the record is kept as data through saving and loading, but is not turned into a
// path: audioFilePath and audioURL give nothing, and remove deletes the record without touching
// either file or the audio folder.
void TestSessionPersistence::unsafeAudioFileNamesNeverBecomePaths()
{
    QFETCH(QString, name);
    name.replace(QStringLiteral("__ROOT__"), SessionPersistence::rootDirectory());
    const QString victim = SessionPersistence::rootDirectory() + QStringLiteral("/victim.m4a");
    SessionPersistence::directory();
    writeFile(victim, "keep me");
    // Gives the nested row a file that really exists, so that a missing file cannot be the reason
    // for the refusal.
    QVERIFY(QDir().mkpath(SessionPersistence::audioDirectory() + QStringLiteral("/sub")));
    writeFile(SessionPersistence::audioDirectory() + QStringLiteral("/sub/victim.m4a"), "keep me too");

    auto session = makeSession(QDateTime(QDate(2025, 6, 1), QTime(9, 0), Qt::UTC));
    session.audioFileName = name;
    QVERIFY(SessionPersistence::save(session));
    const auto loaded = SessionPersistence::loadAll();
    QCOMPARE(loaded.size(), 1);
    QCOMPARE(loaded[0].audioFileName, std::optional<QString>(name)); // reading keeps the value as it is

    QVERIFY(!SessionPersistence::audioFilePath(name));
    QVERIFY(!SessionPersistence::audioURL(loaded[0]));
    // The record must go in spite of its odd audio name; only the audio part of the removal is
    // left out.
    SessionPersistence::remove(loaded[0]);
    QVERIFY(SessionPersistence::loadAll().isEmpty());
    QVERIFY(QFile::exists(victim));
    QVERIFY(QFile::exists(SessionPersistence::audioDirectory() + QStringLiteral("/sub/victim.m4a")));
    QVERIFY(QFileInfo(SessionPersistence::audioDirectory()).isDir());
}

// Saves and clears of the autosave run in the order they were called. Otherwise a save still
// waiting when the session is cleared could bring back a recording that is over.
void TestSessionPersistence::autosaveOrder()
{
    SessionPersistence::directory(); // the Tovra folder exists once recording starts
    const auto session = makeSession(QDateTime(QDate(2025, 6, 1), QTime(9, 0), Qt::UTC));
    const QString path = SessionPersistence::currentSessionPath();

    SessionPersistence::saveCurrent(session);
    SessionPersistence::clearCurrentSession();
    SessionPersistence::waitForCurrentWrites();
    QVERIFY(!QFile::exists(path));

    // The same two calls the other way round: now the file must exist, so a clear does not cancel
    // a save that comes after it.
    SessionPersistence::clearCurrentSession();
    std::atomic<int> outcome{-1};
    SessionPersistence::saveCurrent(session, [&outcome](bool ok) { outcome = ok ? 1 : 0; });
    SessionPersistence::waitForCurrentWrites();
    QCOMPARE(outcome.load(), 1);
    QVERIFY(QFile::exists(path));

    // A synchronous save comes after everything queued before it.
    auto later = session;
    later.title = QStringLiteral("後の保存");
    SessionPersistence::saveCurrent(session);
    // Returns only when its own write is done. If it overtook the queued save, the older title
    // would be the one left in the file.
    QVERIFY(SessionPersistence::saveCurrentSync(later));
    QCOMPARE(SessionPersistence::loadCurrent()->title, QStringLiteral("後の保存"));
    QVERIFY(m_log.take().isEmpty());
}

// The queue must keep the record as it was at the call. The caller goes on changing its session
// while the write waits, and none of that may reach the file.
void TestSessionPersistence::autosaveWritesACopy()
{
    SessionPersistence::directory();
    auto session = makeSession(QDateTime(QDate(2025, 6, 1), QTime(9, 0), Qt::UTC), QStringLiteral("queued"));
    SessionPersistence::saveCurrent(session);
    session.title = QStringLiteral("changed afterwards");
    session.segments.clear();
    SessionPersistence::waitForCurrentWrites();
    const auto stored = SessionPersistence::loadCurrent();
    QVERIFY(stored);
    QCOMPARE(stored->title, QStringLiteral("queued"));
    QCOMPARE(stored->segments.size(), 1);
}

// Unlike an ordinary save, an autosave does not create the folder: both forms fail, and the root
// is still absent afterwards.
void TestSessionPersistence::autosaveBeforeTheFolderExists()
{
    QVERIFY(!QFileInfo::exists(SessionPersistence::rootDirectory()));
    const auto session = makeSession(QDateTime(QDate(2025, 6, 1), QTime(9, 0), Qt::UTC));
    std::atomic<int> outcome{-1};
    SessionPersistence::saveCurrent(session, [&outcome](bool ok) { outcome = ok ? 1 : 0; });
    // Also serves as the wait. It runs after the queued save, so the outcome is set by the next
    // line and the two messages come in a fixed order.
    QVERIFY(!SessionPersistence::saveCurrentSync(session));
    QCOMPARE(outcome.load(), 0);
    QVERIFY(!QFileInfo::exists(SessionPersistence::rootDirectory()));

    const QStringList log = m_log.take();
    QCOMPARE(log.size(), 2);
    QVERIFY2(log[0].startsWith(QStringLiteral("現在セッションの自動保存に失敗: ")), qPrintable(log[0]));
    QVERIFY2(log[1].startsWith(QStringLiteral("現在セッションの保存に失敗: ")), qPrintable(log[1]));
}

// A missing autosave is normal and silent. A damaged one gives no session and one message, and
// stays on disk.
void TestSessionPersistence::autosaveReading()
{
    QVERIFY(!SessionPersistence::loadCurrent());
    QVERIFY(!SessionPersistence::loadDemoCurrent());
    QVERIFY(m_log.take().isEmpty()); // no file is no fault
    SessionPersistence::directory();

    writeFile(SessionPersistence::currentSessionPath(), R"({"id": "not a uuid"})");
    QVERIFY(!SessionPersistence::loadCurrent());
    QVERIFY(QFile::exists(SessionPersistence::currentSessionPath())); // left in place
    // The message holds the bare file name, then the field, then the reason, so it gives away
    // neither the folder nor the content.
    QCOMPARE(
        m_log.takeDebugMessages(),
        QStringList{QStringLiteral("セッションファイルを読めません: current-session.json: id: UUID ではありません")});

    const auto demo = makeSession(QDateTime(QDate(2025, 6, 1), QTime(9, 0), Qt::UTC), QStringLiteral("デモ"));
    QVERIFY(SessionPersistence::save(demo));
    // The demo seed has the same format as a saved session, so a plain copy of one will do.
    QVERIFY(QFile::copy(SessionPersistence::directory() + u'/' + uuidText(demo.id) + QStringLiteral(".json"),
                        SessionPersistence::demoSessionPath()));
    const auto loaded = SessionPersistence::loadDemoCurrent();
    QVERIFY(loaded);
    QCOMPARE(loaded->title, QStringLiteral("デモ"));
}

// Reading refuses whatever is not a regular file of limited size. A link is refused for being a
// link, whatever it points to: the row with a good session as its target expects the same reason
// as the one with /dev/zero. The kind strings are matched in the test, where the last one, too
// large, falls to the else branch.
void TestSessionPersistence::oddFilesNeitherBlockNorLoad_data()
{
    QTest::addColumn<QString>("name"); // under the Tovra folder
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("why");

    const QString notRegular = QStringLiteral("通常のファイルではありません");
    const QString link = QStringLiteral("シンボリックリンクです");
    const QString tooLarge = QStringLiteral("大きすぎます");
    QTest::newRow("FIFO among the sessions") << "sessions/fifo.json"
                                             << "fifo" << notRegular;
    QTest::newRow("link to a FIFO among the sessions") << "sessions/link.json"
                                                       << "link to fifo" << link;
    QTest::newRow("link to /dev/zero among the sessions") << "sessions/zero.json"
                                                          << "link to zero" << link;
    QTest::newRow("link to a session file") << "sessions/link.json"
                                            << "link to session" << link;
    QTest::newRow("session file over the size limit") << "sessions/huge.json"
                                                      << "too large" << tooLarge;
    QTest::newRow("FIFO as the autosave") << "current-session.json"
                                          << "fifo" << notRegular;
    QTest::newRow("link to /dev/zero as the autosave") << "current-session.json"
                                                       << "link to zero" << link;
    QTest::newRow("FIFO as the demo seed") << "demo-current.json"
                                           << "fifo" << notRegular;
    QTest::newRow("link to a FIFO as the demo seed") << "demo-current.json"
                                                     << "link to fifo" << link;
    QTest::newRow("demo seed over the size limit") << "demo-current.json"
                                                   << "too large" << tooLarge;
}

// Opening a FIFO for reading normally waits until a writer comes, and /dev/zero has no end, so a
// careless reader would hang here. The reader must return, skip the odd file with one message and
// still deliver the good session next to it.
void TestSessionPersistence::oddFilesNeitherBlockNorLoad()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QString, why);

    // A readable session beside the odd file, and another as the target of links.
    const auto good = makeSession(QDateTime(QDate(2025, 6, 1), QTime(9, 0), Qt::UTC), QStringLiteral("good"));
    QVERIFY(SessionPersistence::save(good));
    const QString root = SessionPersistence::rootDirectory();
    const QString goodFile = SessionPersistence::directory() + u'/' + uuidText(good.id) + QStringLiteral(".json");
    // Lies outside the sessions folder and without the json suffix, so it can be reached only
    // through the link.
    const QString target = root + QStringLiteral("/target.txt");
    QVERIFY(QFile::copy(goodFile, target));

    const QString path = root + u'/' + name;
    const QString fifo = root + QStringLiteral("/fifo");
    const QByteArray local = QFile::encodeName(path);
    if (kind == u"fifo") {
        QCOMPARE(::mkfifo(local.constData(), 0600), 0);
    } else if (kind == u"link to fifo") {
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QVERIFY(QFile::link(fifo, path));
    } else if (kind == u"link to zero") {
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
    } else if (kind == u"link to session") {
        QVERIFY(QFile::link(target, path));
    } else {
        QFile huge(path);
        QVERIFY(huge.open(QIODevice::WriteOnly));
        // One byte over the limit is the smallest size that must be refused.
        QVERIFY(huge.resize(SessionPersistence::kMaxFileBytes + 1)); // sparse: no disk is used
    }

    const bool inSessions = name.startsWith(u"sessions/");
    const auto read = [&] {
        if (inSessions)
            return SessionPersistence::loadAll();
        QList<TranscriptSession> found;
        const auto one =
            name == u"current-session.json" ? SessionPersistence::loadCurrent() : SessionPersistence::loadDemoCurrent();
        if (one)
            found.append(*one);
        return found;
    };
    // The read runs on its own thread so that this one can give up after ten seconds and not hang
    // along with it.
    auto reading = std::async(std::launch::async, read);
    if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // A reader waiting for a FIFO's writer is let go, so that the test can end.
        const QString waitedOn = kind == u"fifo" ? path : fifo;
        // With O_NONBLOCK, opening a FIFO for writing fails at once if no reader is there. If it
        // succeeds, the waiting reader wakes up, and the close that follows gives it the end of
        // the file. If it fails, the reader is stuck elsewhere, and since the future from
        // std::async waits in its destructor, only qFatal gets out.
        const int writer = ::open(QFile::encodeName(waitedOn).constData(), O_WRONLY | O_NONBLOCK);
        if (writer < 0)
            qFatal("reading %s did not end", qPrintable(name));
        ::close(writer);
        // The reader uses locals of this function by reference, so it must be finished before
        // QFAIL returns.
        reading.wait();
        QFAIL("the read waited for a writer");
    }
    const QList<TranscriptSession> loaded = reading.get();
    if (inSessions) {
        QCOMPARE(loaded.size(), 1);
        QCOMPARE(loaded[0].id, good.id);
    } else {
        QVERIFY(loaded.isEmpty());
    }
    const QStringList lines = m_log.takeDebugMessages();
    // One message for each odd file: the good session adds none, and the odd one is not reported
    // twice.
    QCOMPARE(lines.size(), 1);
    const QString expected =
        QStringLiteral("セッションファイルを読めません: %1: %2").arg(QFileInfo(path).fileName(), why);
    QVERIFY2(lines[0].startsWith(expected), qPrintable(lines[0]));
}

// The thread count is the smallest of the CPUs this thread may use, eight, and one thread for
// every 16 files, but never below one. For 1000 files the last gives 62, so the other two decide;
// for 40 files it gives 2.
void TestSessionPersistence::readingThreadsFollowTheCpusAllowed()
{
    cpu_set_t allowed;
    QCOMPARE(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const int cpus = CPU_COUNT(&allowed);
    QCOMPARE(SessionPersistence::readingThreads(1000), std::min(cpus, 8));
    QCOMPARE(SessionPersistence::readingThreads(40), std::min({cpus, 8, 2})); // 16 files a thread at least
    QCOMPARE(SessionPersistence::readingThreads(0), 1);

    // Narrowed to one CPU, as `taskset -c` does, the caller reads alone.
    const auto restore = qScopeGuard([&allowed] { ::sched_setaffinity(0, sizeof allowed, &allowed); });
    // Looks for the lowest CPU in the allowed set, since CPU 0 need not belong to it. The loop
    // ends because a running thread is allowed at least one.
    int first = 0;
    while (!CPU_ISSET(first, &allowed))
        ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    QCOMPARE(::sched_setaffinity(0, sizeof one, &one), 0);
    QCOMPARE(SessionPersistence::readingThreads(1000), 1);
}

// The fixtures differ in which keys they hold, so the cuts fall into different fields and values.
void TestSessionPersistence::cutFilesAreRefusedAlikeWhateverTheBufferHeld_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::newRow("every field") << QStringLiteral("session-every-field.json");
    QTest::newRow("optionals absent") << QStringLiteral("session-optionals-absent.json");
}

void TestSessionPersistence::cutFilesAreRefusedAlikeWhateverTheBufferHeld()
{
    // A reader keeps its buffer from file to file, so behind a short file lie the bytes of the
    // longer one read before it. The reason a cut file is refused for is the one it has behind
    // zeros, at every cut.
    QFETCH(QString, fixture);
    QFile source(test::builtPath(TOVRA_FIXTURES_DIR) + QLatin1Char('/') + fixture);
    QVERIFY(source.open(QIODevice::ReadOnly));
    const QByteArray whole = source.readAll();
    // Guards against an empty or stunted fixture, with which the loop below would have little or
    // nothing to compare.
    QVERIFY(whole.size() > 100);
    const QString path = SessionPersistence::directory() + QStringLiteral("/cut.json");
    QByteArray buffer;
    QStringList differing;
    // Covers each length from the empty file up to one byte short of the whole. The full length is
    // left out, since that file is not cut.
    for (qsizetype cut = 0; cut < whole.size(); ++cut) {
        writeFile(path, whole.left(cut));
        // The buffer holds the whole fixture before each cut is read.
        writeFile(SessionPersistence::directory() + QStringLiteral("/whole.json"), whole);
        // Reading the whole fixture first is the hardest case: after a cut at 5, the bytes from 5
        // on that may still lie in the buffer are the right continuation, so a parser that looks
        // past the end would find sound JSON there.
        QVERIFY(
            SessionPersistence::readStamped(SessionPersistence::directory() + QStringLiteral("/whole.json"), buffer));
        const Result<SessionPersistence::StampedSession> read = SessionPersistence::readStamped(path, buffer);
        const QString afterWhole = read ? QStringLiteral("read") : read.error().message;

        // The reference: the same cut bytes with zeros behind them. The padding must be there to
        // be read, but the view handed to the decoder covers only the first cut bytes.
        QByteArray zeroed(cut + json::kSessionFilePadding, '\0');
        std::memcpy(zeroed.data(), whole.constData(), std::size_t(cut));
        QString behindZeros;
        // The decoder puts its reason into the string when it refuses; on success the string is
        // set to the same word as above, so the two outcomes can be compared as text.
        if (json::decodePaddedSessionFile(QByteArrayView(zeroed.constData(), cut), &behindZeros))
            behindZeros = QStringLiteral("read");
        // Differences are collected, not checked one by one, so a failure lists every cut
        // concerned, each with the reason after the whole file and the one behind zeros.
        if (afterWhole != behindZeros)
            differing << QStringLiteral("%1: %2 / %3").arg(cut).arg(afterWhole, behindZeros);
    }
    QVERIFY2(differing.isEmpty(), qPrintable(differing.join(u'\n')));
}

// Provides a main with a QCoreApplication: an event loop for the asynchronous updates, but no need
// for a display. The moc file has to be included below because a class with Q_OBJECT is defined in
// this source file and not in a header.
QTEST_GUILESS_MAIN(TestSessionPersistence)
#include "tst_sessionpersistence.moc"
