#include "core/base/uuidtext.h"
#include "core/records/recordjson.h"
#include "core/records/sessionindex.h"
#include "core/records/sessionpersistence.h"
#include "fulldisk.h"
#include "storerig.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>
#include <QTimeZone>

#include <algorithm>
#include <memory>
#include <vector>

Q_DECLARE_METATYPE(tovra::test::FullDisk::Kind)

using namespace tovra;
using namespace tovra::test;

namespace {

TranscriptSession savedSession(int minutes, const QString &title)
{
    TranscriptSession s;
    s.id = QUuid::createUuid();
    s.title = title;
    s.startedAt = QDateTime(QDate(2026, 3, 10), QTime(9, 0), Qt::UTC).addSecs(minutes * 60);
    s.endedAt = s.startedAt.addSecs(600);
    s.engine = QStringLiteral("SpeechAnalyzer");
    s.segments.append(TranscriptSegment::make(title + QStringLiteral(" の発言"), s.engine, 0, 1, s.startedAt, 0));
    return s;
}

// Sessions "会議0", "会議1"… half an hour apart, saved.
QList<TranscriptSession> saveMeetings(int count)
{
    QList<TranscriptSession> saved;
    for (int i = 0; i < count; ++i) {
        saved.append(savedSession(i * 30, QStringLiteral("会議%1").arg(i)));
        if (!SessionPersistence::save(saved.last()))
            QTest::qFail("a session could not be saved", __FILE__, __LINE__);
    }
    return saved;
}

QString fileOf(const QUuid &id)
{
    return QDir(SessionPersistence::directory()).filePath(uuidText(id) + QStringLiteral(".json"));
}

// What the history signalled, in order, as "kind:title".
struct Signals
{
    explicit Signals(HistoryStore &history)
    {
        const auto note = [this, &history](const char *kind) {
            return [this, &history, kind](const QUuid &id) {
                const SessionIndexRow *held = history.session(id);
                seen.append(QString::fromLatin1(kind) + u':' + (held ? held->title : uuidText(id)));
            };
        };
        QObject::connect(&history, &HistoryStore::sessionChanged, &history, note("changed"));
        QObject::connect(&history, &HistoryStore::sessionAdded, &history, note("added"));
        QObject::connect(&history, &HistoryStore::sessionRemoved, &history, note("removed"));
        QObject::connect(&history, &HistoryStore::reloaded, &history,
                         [this] { seen.append(QStringLiteral("reloaded")); });
    }
    QStringList seen;
};

// Every file of the sessions folder and its bytes (the index's own files left out).
QMap<QString, QByteArray> sessionFiles()
{
    QMap<QString, QByteArray> files;
    const QDir folder(SessionPersistence::directory());
    for (const QString &name : folder.entryList({QStringLiteral("*.json")}, QDir::Files)) {
        QFile file(folder.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            files.insert(name, file.readAll());
    }
    return files;
}

QString indexPath()
{
    return QDir(SessionPersistence::directory()).filePath(SessionIndex::fileName());
}

// A copy of the program that ran before: its history read the folder (building the index) and
// it ended.
void runOnce(StoreRig &rig)
{
    HistoryStore before(rig.historyServices());
    auto probe = startTask(before.reload(), rig.clock);
    QVERIFY(spinUntil([&] { return probe->done; }));
    SessionPersistence::waitForSessionWrites();
}

QStringList titles(const QList<SessionIndexRow> &sessions)
{
    QStringList out;
    for (const SessionIndexRow &s : sessions)
        out.append(s.title);
    return out;
}

} // namespace

class TestHistoryStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void loadsOnThePool();
    void editSignalsOnlyThatSession_data();
    void editSignalsOnlyThatSession();
    void writerHandedOut();
    void unreadableFileIsKept_data();
    void unreadableFileIsKept();
    void changeDuringALoadIsKept();
    void unreadableFilesAreReadOnceAndHeld();
    void controllerSaveIsLearnt();
    void changesWhileNotRunningAreFoundAtStart_data();
    void changesWhileNotRunningAreFoundAtStart();
    void damagedIndexIsRebuilt();
    void fullDiskLeavesTheFilesAndStillLists_data();
    void fullDiskLeavesTheFilesAndStillLists();
    void twoCopiesShareTheFolder();
    void openingReadsOneFile();
    void aCopyOfASessionFileIsNeitherReadNorWritten_data();
    void aCopyOfASessionFileIsNeitherReadNorWritten();
    void theIndexIsListedBeforeTheFolder();
    void manyRowsReadAtOnceKeepTheOrder();
    void anEarlyListingIsTheFirstLoads();

private:
    static void reload(StoreRig &rig)
    {
        auto probe = startTask(rig.history.reload(), rig.clock);
        QVERIFY(rig.history.isLoading()); // from the call on
        QVERIFY(spinUntil([&] { return probe->done; }));
        QVERIFY(!rig.history.isLoading());
    }
};

void TestHistoryStore::loadsOnThePool()
{
    StoreRig rig;
    QVERIFY(SessionPersistence::save(savedSession(0, QStringLiteral("朝"))));
    QVERIFY(SessionPersistence::save(savedSession(60, QStringLiteral("昼"))));
    QVERIFY(rig.history.sessions().isEmpty()); // nothing is read before it is asked for
    Signals spy(rig.history);
    reload(rig);
    QCOMPARE(titles(rig.history.sessions()), (QStringList{QStringLiteral("昼"), QStringLiteral("朝")}));
    QCOMPARE(spy.seen, QStringList{QStringLiteral("reloaded")});
    QCOMPARE(rig.history.loadCount(), 1);
    QCOMPARE(rig.history.revision(), 0); // a read changes nothing in history
}

void TestHistoryStore::editSignalsOnlyThatSession_data()
{
    QTest::addColumn<QString>("edit");
    QTest::newRow("title") << QStringLiteral("title");
    QTest::newRow("speaker names") << QStringLiteral("speakers");
    QTest::newRow("chat, waited for") << QStringLiteral("chat");
}

void TestHistoryStore::editSignalsOnlyThatSession()
{
    QFETCH(QString, edit);
    StoreRig rig;
    const QList<TranscriptSession> saved = saveMeetings(5);
    QVERIFY(!QTest::currentTestFailed());
    reload(rig);
    const QStringList before = titles(rig.history.sessions());
    const TranscriptSession &target = saved[2];
    // Written behind the history's back after the read: not picked up by an edit of another
    // field, since nothing is read again but the edited record itself.
    QVERIFY(SessionPersistence::updateSync(saved[3].id, [](TranscriptSession &r) { r.title = QStringLiteral("外"); }));
    Signals spy(rig.history);
    QSignalSpy revisions(&rig.history, &HistoryStore::changed);
    const int revision = rig.history.revision();

    std::optional<TranscriptSession> written;
    if (edit == u"title") {
        written = rig.history.update(target.id, [](TranscriptSession &r) { r.title = QStringLiteral("新題"); });
    } else if (edit == u"speakers") {
        written = rig.history.update(target.id, [](TranscriptSession &r) {
            r.speakerNames = QMap<QString, QString>{{QStringLiteral("0"), QStringLiteral("山田")}};
        });
    } else {
        const ChatMessage message =
            ChatMessage::make(ChatMessage::Role::User, QStringLiteral("質問"), target.startedAt);
        auto probe = startTask(
            rig.history.updateLater(target.id, [message](TranscriptSession &r) { r.chat = {message}; }), rig.clock);
        QVERIFY(spinUntil([&] { return probe->done; }));
        QVERIFY(probe->value);
        written = *probe->value;
    }
    QVERIFY(written);

    // One session signalled, none read again: the list keeps its order and the others as held.
    const QString shownTitle = edit == u"title" ? QStringLiteral("新題") : target.title;
    QCOMPARE(spy.seen, QStringList{QStringLiteral("changed:") + shownTitle});
    QCOMPARE(rig.history.loadCount(), 1);
    QCOMPARE(rig.history.revision(), revision + 1);
    QCOMPARE(revisions.size(), 1);
    QStringList expected = before;
    expected[before.indexOf(target.title)] = shownTitle;
    QCOMPARE(titles(rig.history.sessions()), expected);
    QVERIFY(!titles(rig.history.sessions()).contains(QStringLiteral("外")));
    // The row is the record as written, and the file holds the same.
    const SessionIndexRow *held = rig.history.session(target.id);
    QVERIFY(held);
    const std::optional<TranscriptSession> stored = SessionPersistence::load(target.id);
    QVERIFY(stored);
    QCOMPARE(held->title, stored->title);
    QCOMPARE(written->speakerNames, stored->speakerNames);
    QCOMPARE(held->chatCount, stored->chat.size());
    QCOMPARE(held->lineCount, stored->segments.size());
    if (edit == u"speakers")
        QCOMPARE(stored->speakerNames->value(QStringLiteral("0")), QStringLiteral("山田"));
    if (edit == u"chat")
        QCOMPARE(stored->chat.value(0).text, QStringLiteral("質問"));
}

void TestHistoryStore::writerHandedOut()
{
    // The update handed to the assistance services: a change written and held as updateLater's;
    // called once the history has gone (a summary that ends after its window), still written.
    StoreRig rig;
    const QList<TranscriptSession> saved = saveMeetings(2);
    QVERIFY(!QTest::currentTestFailed());
    auto history = std::make_unique<HistoryStore>(rig.historyServices());
    const SavedSessionUpdate writer = history->writer();
    Signals spy(*history);

    auto held =
        startTask(writer(saved[0].id, [](TranscriptSession &r) { r.summary = QStringLiteral("- 要点"); }), rig.clock);
    QVERIFY(spinUntil([&] { return held->done; }));
    QVERIFY(held->value && *held->value);
    QCOMPARE(history->session(saved[0].id)->summary, std::optional<QString>(QStringLiteral("- 要点")));
    QCOMPARE(spy.seen, QStringList{QStringLiteral("added:") + saved[0].title});
    QCOMPARE(history->revision(), 1);

    Task<std::optional<TranscriptSession>> late =
        writer(saved[1].id, [](TranscriptSession &r) { r.summary = QStringLiteral("- 後で"); });
    history.reset();
    auto written = startTask(std::move(late), rig.clock);
    QVERIFY(spinUntil([&] { return written->done; }));
    QVERIFY(written->value && *written->value);
    QCOMPARE(SessionPersistence::load(saved[1].id)->summary, std::optional<QString>(QStringLiteral("- 後で")));
}

void TestHistoryStore::unreadableFileIsKept_data()
{
    QTest::addColumn<QByteArray>("content"); // empty: the file is removed
    QTest::newRow("damaged") << QByteArray("{ not json");
    QTest::newRow("removed") << QByteArray();
}

void TestHistoryStore::unreadableFileIsKept()
{
    QFETCH(QByteArray, content);
    StoreRig rig;
    const TranscriptSession s = savedSession(0, QStringLiteral("元"));
    QVERIFY(SessionPersistence::save(s));
    reload(rig);
    if (content.isEmpty()) {
        QVERIFY(QFile::remove(fileOf(s.id)));
    } else {
        QFile file(fileOf(s.id));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }
    Signals spy(rig.history);
    const int revision = rig.history.revision();

    const std::optional<TranscriptSession> written =
        rig.history.update(s.id, [](TranscriptSession &r) { r.title = QStringLiteral("新"); });

    QVERIFY(!written);
    SessionPersistence::waitForSessionWrites();
    QCOMPARE(QFile::exists(fileOf(s.id)), !content.isEmpty()); // nothing created
    if (!content.isEmpty()) {
        QFile file(fileOf(s.id));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), content); // the damaged file as it was
    }
    QVERIFY(spy.seen.isEmpty());
    QCOMPARE(rig.history.revision(), revision);
    QCOMPARE(rig.history.session(s.id)->title, QStringLiteral("元")); // the copy as it was
    QCOMPARE(rig.history.loadCount(), 1);
}

void TestHistoryStore::unreadableFilesAreReadOnceAndHeld()
{
    StoreRig rig;
    saveMeetings(2);
    const QStringList broken{QStringLiteral("a.json"), QStringLiteral("b.json"), QStringLiteral("c.json")};
    for (const QString &name : broken) {
        QFile file(QDir(SessionPersistence::directory()).filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{\"id\": 7");
    }
    int said = 0;
    const auto count = [&said](HistoryStore &history) {
        QObject::connect(&history, &HistoryStore::changed, &history, [&said](HistoryStore::Field field) {
            if (field == HistoryStore::Field::UnreadableFiles)
                ++said;
        });
    };
    count(rig.history);
    rig.systemLog.take();
    reload(rig);
    QCOMPARE(rig.history.unreadableFiles(), broken);
    QCOMPARE(rig.history.sessions().size(), 2);
    QCOMPARE(said, 1);
    QCOMPARE(rig.systemLog.takeDebugMessages(u"セッションファイルを読めません: ").size(), 3);

    // Synced again, and after a restart: the same files, none of them read again.
    reload(rig);
    QCOMPARE(rig.history.unreadableFiles(), broken);
    QCOMPARE(said, 1);
    HistoryStore restarted(rig.historyServices());
    count(restarted);
    auto probe = startTask(restarted.reload(), rig.clock);
    QVERIFY(spinUntil([&] { return probe->done; }));
    QCOMPARE(restarted.unreadableFiles(), broken);
    QCOMPARE(said, 2);
    QCOMPARE(rig.systemLog.takeDebugMessages(u"セッションファイルを読めません: ").size(), 0);

    // One removed: no longer among them.
    QVERIFY(QFile::remove(QDir(SessionPersistence::directory()).filePath(broken.first())));
    reload(rig);
    QCOMPARE(rig.history.unreadableFiles(), broken.mid(1));
    QCOMPARE(said, 3);
}

void TestHistoryStore::changeDuringALoadIsKept()
{
    StoreRig rig;
    const TranscriptSession kept = savedSession(0, QStringLiteral("残る"));
    const TranscriptSession gone = savedSession(30, QStringLiteral("消える"));
    QVERIFY(SessionPersistence::save(kept));
    QVERIFY(SessionPersistence::save(gone));
    auto probe = startTask(rig.history.reload(), rig.clock);
    // Before the read's first step: whatever the read finds, these changes stand.
    QVERIFY(rig.history.update(kept.id, [](TranscriptSession &r) { r.title = QStringLiteral("改名"); }));
    rig.history.remove(gone.id);
    QVERIFY(spinUntil([&] { return probe->done; }));
    QCOMPARE(titles(rig.history.sessions()), QStringList{QStringLiteral("改名")});
}

void TestHistoryStore::controllerSaveIsLearnt()
{
    StoreRig rig;
    reload(rig);
    Signals spy(rig.history);
    rig.store.live().setSegments({rig.line(QStringLiteral("一行"))});
    QVERIFY(rig.store.saveSession(QStringLiteral("stop")));
    const SessionIndexRow *held = rig.history.session(rig.store.live().sessionID());
    QVERIFY(held);
    QCOMPARE(held->lineCount, 1);
    QCOMPARE(spy.seen.size(), 1);
    QVERIFY(spy.seen.first().startsWith(QStringLiteral("added:")));
    QCOMPARE(rig.history.revision(), 1);
    QCOMPARE(rig.history.loadCount(), 1);
}

void TestHistoryStore::changesWhileNotRunningAreFoundAtStart_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("edited") << QStringLiteral("edited");
    QTest::newRow("added") << QStringLiteral("added");
    QTest::newRow("removed") << QStringLiteral("removed");
}

void TestHistoryStore::changesWhileNotRunningAreFoundAtStart()
{
    // Between two runs of the program the files change (another copy, an import, a user's edit):
    // the next start's history lists them as they are now, from the index built by the first run.
    QFETCH(QString, change);
    StoreRig rig;
    const QList<TranscriptSession> saved = saveMeetings(3);
    QVERIFY(!QTest::currentTestFailed());
    runOnce(rig);
    QVERIFY(QFile::exists(indexPath()));
    QStringList expected{QStringLiteral("会議2"), QStringLiteral("会議1"), QStringLiteral("会議0")};
    // No index is attached now: the program is not running.
    if (change == u"edited") {
        QVERIFY(SessionPersistence::updateSync(saved[1].id, [](TranscriptSession &r) {
            r.title = QStringLiteral("改名");
            r.segments.append(TranscriptSegment::make(QStringLiteral("追記"), r.engine, 2, 3, r.startedAt, 0));
        }));
        expected[1] = QStringLiteral("改名");
    } else if (change == u"added") {
        QVERIFY(SessionPersistence::save(savedSession(45, QStringLiteral("追加"))));
        expected.insert(1, QStringLiteral("追加"));
    } else {
        QVERIFY(QFile::remove(fileOf(saved[0].id)));
        expected.removeLast();
    }

    reload(rig);
    QCOMPARE(titles(rig.history.sessions()), expected);
    if (change == u"edited")
        QCOMPARE(rig.history.session(saved[1].id)->lineCount, 2);
    // The index holds the folder as it is now: a start after this one reads no file.
    QCOMPARE(SessionIndex(SessionPersistence::directory()).sync().filesRead, 0);
}

void TestHistoryStore::damagedIndexIsRebuilt()
{
    StoreRig rig;
    for (int i = 0; i < 3; ++i)
        QVERIFY(SessionPersistence::save(savedSession(i * 30, QStringLiteral("会議%1").arg(i))));
    runOnce(rig);
    for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
        QFile::remove(indexPath() + suffix);
    QFile garbage(indexPath());
    QVERIFY(garbage.open(QIODevice::WriteOnly));
    garbage.write(QByteArray(8192, 'x'));
    garbage.close();
    const QMap<QString, QByteArray> files = sessionFiles();

    reload(rig);
    QCOMPARE(titles(rig.history.sessions()),
             (QStringList{QStringLiteral("会議2"), QStringLiteral("会議1"), QStringLiteral("会議0")}));
    QCOMPARE(sessionFiles(), files);
    // Built again: the next start reads no file, and edits keep its rows.
    QVERIFY(rig.history.update(rig.history.sessions().first().id,
                               [](TranscriptSession &r) { r.title = QStringLiteral("新題"); }));
    SessionPersistence::waitForSessionWrites();
    const SessionIndex::Sync next = SessionIndex(SessionPersistence::directory()).sync();
    QCOMPARE(next.filesRead, 0);
    QVERIFY(next.stored);
    QCOMPARE(next.rows.first().title, QStringLiteral("新題"));
}

void TestHistoryStore::fullDiskLeavesTheFilesAndStillLists_data()
{
    QTest::addColumn<test::FullDisk::Kind>("disk");
    QTest::addColumn<bool>("indexBefore");
    for (const auto disk : {test::FullDisk::Kind::FileSizeLimit, test::FullDisk::Kind::FullFileSystem}) {
        const QString name = test::FullDisk::name(disk);
        QTest::addRow("%s, no index yet", qPrintable(name)) << disk << false;
        QTest::addRow("%s, sessions added since the index was built", qPrintable(name)) << disk << true;
    }
}

void TestHistoryStore::fullDiskLeavesTheFilesAndStillLists()
{
    QFETCH(test::FullDisk::Kind, disk);
    QFETCH(bool, indexBefore);
    StoreRig rig;
    TOVRA_PREPARE_FULL_DISK(full, disk, SessionPersistence::rootDirectory());
    QStringList expected;
    for (int i = 0; i < 3; ++i) {
        QVERIFY(SessionPersistence::save(savedSession(i * 30, QStringLiteral("会議%1").arg(i))));
        expected.prepend(QStringLiteral("会議%1").arg(i));
    }
    if (indexBefore) {
        runOnce(rig);
        for (int i = 3; i < 5; ++i) {
            QVERIFY(SessionPersistence::save(savedSession(i * 30, QStringLiteral("会議%1").arg(i))));
            expected.prepend(QStringLiteral("会議%1").arg(i));
        }
    }
    const QMap<QString, QByteArray> files = sessionFiles();

    QVERIFY(full->fill());
    reload(rig);
    QCOMPARE(titles(rig.history.sessions()), expected);
    QCOMPARE(sessionFiles(), files);
    // A session is still opened from its file.
    auto opened = startTask(rig.history.read(rig.history.sessions().first().id), rig.clock);
    QVERIFY(spinUntil([&] { return opened->done; }));
    QVERIFY(opened->value && opened->value->ok());
    full->release();

    // With room again the refresh completes the index.
    reload(rig);
    QCOMPARE(titles(rig.history.sessions()), expected);
    QCOMPARE(sessionFiles(), files);
    SessionPersistence::waitForSessionWrites();
    QCOMPARE(SessionIndex(SessionPersistence::directory()).sync().filesRead, 0);
}

void TestHistoryStore::twoCopiesShareTheFolder()
{
    // Another copy of the program saves, renames and syncs over the same folder while this one's
    // history adds, edits and refreshes: no session is lost, and the index stays whole.
    StoreRig rig;
    reload(rig);
    constexpr int kEach = 24;
    QProcess peer;
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    peer.start(test::builtPath(TOVRA_INDEX_PEER), {QStringLiteral("peer"), QString::number(kEach)});
    QVERIFY2(peer.waitForStarted(), qPrintable(peer.errorString()));
    QSet<QUuid> ours;
    for (int i = 0; i < kEach; ++i) {
        const TranscriptSession s = savedSession(i, QStringLiteral("ここ%1").arg(i));
        QVERIFY(rig.history.add(s));
        ours.insert(s.id);
        if (i % 3 == 0)
            QVERIFY(rig.history.update(s.id, [](TranscriptSession &r) { r.title += QStringLiteral(" 改"); }));
        if (i % 8 == 7)
            reload(rig);
    }
    // The peer may have ended while this copy's history turned the event loop: then there is
    // nothing to wait for (waitForFinished says false for a process already finished).
    QVERIFY(peer.state() == QProcess::NotRunning || peer.waitForFinished(60000));
    QCOMPARE(peer.exitStatus(), QProcess::NormalExit);
    QCOMPARE(peer.exitCode(), 0);
    QCOMPARE(peer.readAllStandardOutput().trimmed(), QByteArray("ok"));
    SessionPersistence::waitForSessionWrites();

    reload(rig);
    QCOMPARE(rig.history.sessions().size(), 2 * kEach);
    QSet<QUuid> listed;
    int renamed = 0;
    for (const SessionIndexRow &row : rig.history.sessions()) {
        listed.insert(row.id);
        renamed += row.title.endsWith(QStringLiteral(" 改")) || row.title.endsWith(QStringLiteral(" renamed"));
    }
    QVERIFY(listed.contains(ours));
    QCOMPARE(renamed, 2 * ((kEach + 2) / 3));
    // The index is whole and current: a new start reads no file and lists the same rows.
    const SessionIndex::Sync next = SessionIndex(SessionPersistence::directory()).sync();
    QVERIFY(next.stored);
    QCOMPARE(next.filesRead, 0);
    QCOMPARE(next.rows.size(), 2 * kEach);
}

void TestHistoryStore::openingReadsOneFile()
{
    // The rows hold no lines; a session's record is read from its file on the pool when asked for,
    // and a file that cannot be read says why and stays as it is.
    StoreRig rig;
    const TranscriptSession s = savedSession(0, QStringLiteral("会議"));
    const TranscriptSession damaged = savedSession(30, QStringLiteral("壊れる"));
    QVERIFY(SessionPersistence::save(s));
    QVERIFY(SessionPersistence::save(damaged));
    reload(rig);
    QCOMPARE(rig.history.session(s.id)->lineCount, 1);
    auto opened = startTask(rig.history.read(s.id), rig.clock);
    QVERIFY(spinUntil([&] { return opened->done; }));
    QVERIFY(opened->value && opened->value->ok());
    QCOMPARE(opened->value->value().segments.size(), 1);
    QCOMPARE(opened->value->value().segments.first().text, s.segments.first().text);

    {
        QFile file(fileOf(damaged.id));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("{ not json");
    }
    auto failed = startTask(rig.history.read(damaged.id), rig.clock);
    QVERIFY(spinUntil([&] { return failed->done; }));
    QVERIFY(failed->value && !failed->value->ok());
    QVERIFY(!failed->value->error().message.isEmpty());
    QFile file(fileOf(damaged.id));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("{ not json"));
}

void TestHistoryStore::aCopyOfASessionFileIsNeitherReadNorWritten_data()
{
    QTest::addColumn<bool>("indexed"); // the index was built before the copy came
    QTest::newRow("first start") << false;
    QTest::newRow("a start from the index") << true;
}

void TestHistoryStore::aCopyOfASessionFileIsNeitherReadNorWritten()
{
    // A sync tool's conflicted copy of a session's file: the history holds the session's own
    // file, opens and edits it alone, leaves the copy as it is and says once which file it is.
    QFETCH(bool, indexed);
    StoreRig rig;
    const TranscriptSession session = savedSession(0, QStringLiteral("本物"));
    QVERIFY(SessionPersistence::save(session));
    if (indexed)
        runOnce(rig);
    TranscriptSession copy = session;
    copy.title = QStringLiteral("写し");
    copy.segments.first().text = QStringLiteral("写しだけの発言");
    const QString copyName = uuidText(session.id) + QStringLiteral(" (conflicted copy).json");
    const QString copyPath = QDir(SessionPersistence::directory()).filePath(copyName);
    {
        QFile file(copyPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(*json::encodeSessionFile(copy));
    }
    const QByteArray copyBytes = sessionFiles().value(copyName);
    QVERIFY(!copyBytes.isEmpty());
    QStringList said;
    QObject::connect(&rig.history, &HistoryStore::logLine, &rig.history, [&](const QString &line) {
        if (line.contains(copyName))
            said.append(line);
    });

    reload(rig);
    QCOMPARE(titles(rig.history.sessions()), QStringList{QStringLiteral("本物")});
    QCOMPARE(rig.history.copies(), QStringList{copyName});
    QCOMPARE(said.size(), 1);
    auto opened = startTask(rig.history.read(session.id), rig.clock);
    QVERIFY(spinUntil([&] { return opened->done; }));
    QVERIFY(opened->value && opened->value->ok());
    QCOMPARE(opened->value->value().segments.first().text, session.segments.first().text);
    QVERIFY(rig.history.update(session.id, [](TranscriptSession &r) { r.title = QStringLiteral("改題"); }));
    SessionPersistence::waitForSessionWrites();
    QCOMPARE(SessionPersistence::load(session.id)->title, QStringLiteral("改題"));
    QCOMPARE(sessionFiles().value(copyName), copyBytes);

    reload(rig);
    QCOMPARE(titles(rig.history.sessions()), QStringList{QStringLiteral("改題")});
    QCOMPARE(said.size(), 1); // said once
}

void TestHistoryStore::theIndexIsListedBeforeTheFolder()
{
    // A start shows the rows the index holds before it compares the folder with them, those whose
    // files are as they say (a changed or removed file's row is never shown as it was); what the
    // comparison finds then comes as the sessions it changed, and the rows end as a sync's.
    StoreRig rig;
    const QList<TranscriptSession> saved = saveMeetings(3);
    QVERIFY(!QTest::currentTestFailed());
    runOnce(rig);
    QVERIFY(
        SessionPersistence::updateSync(saved[1].id, [](TranscriptSession &r) { r.title = QStringLiteral("改名"); }));
    const TranscriptSession added = savedSession(45, QStringLiteral("追加"));
    QVERIFY(SessionPersistence::save(added));
    QVERIFY(QFile::remove(fileOf(saved[0].id)));

    QStringList seen;
    QSet<QUuid> arrived;
    QObject::connect(&rig.history, &HistoryStore::listed, &rig.history,
                     [&] { seen.append(QStringLiteral("listed:") + titles(rig.history.sessions()).join(u',')); });
    QObject::connect(&rig.history, &HistoryStore::sessionsArrived, &rig.history, [&](const QList<QUuid> &ids) {
        seen.append(QStringLiteral("arrived"));
        arrived.unite(QSet<QUuid>(ids.cbegin(), ids.cend()));
    });
    QObject::connect(&rig.history, &HistoryStore::reloaded, &rig.history,
                     [&] { seen.append(QStringLiteral("reloaded")); });
    QVERIFY(!rig.history.isListed());
    reload(rig);
    QCOMPARE(seen,
             (QStringList{QStringLiteral("listed:会議2"), QStringLiteral("arrived"), QStringLiteral("reloaded")}));
    QVERIFY(rig.history.isListed());
    QCOMPARE(arrived, (QSet<QUuid>{saved[1].id, added.id})); // changed, new (the gone one was never shown)
    QCOMPARE(titles(rig.history.sessions()),
             (QStringList{QStringLiteral("会議2"), QStringLiteral("追加"), QStringLiteral("改名")}));
    QVERIFY(rig.history.sessions() == SessionIndex(SessionPersistence::directory()).sync().rows);

    // A refresh lists nothing first: the rows held stay until its sync says what changed.
    seen.clear();
    reload(rig);
    QCOMPARE(seen, QStringList{QStringLiteral("reloaded")});
    QCOMPARE(rig.history.loadCount(), 2);
}

void TestHistoryStore::manyRowsReadAtOnceKeepTheOrder()
{
    // Files added since the index was built: the rows read arrive together and are held as if one
    // by one, each in the history's order (latest start first, equal starts by file name, as a
    // listing has them), and as a sync's rows once it ends.
    StoreRig rig;
    QList<TranscriptSession> saved;
    const auto save = [&saved](int count) {
        for (int i = 0; i < count; ++i) {
            const int n = int(saved.size());
            saved.append(savedSession((n * 7) % 13 * 30, QStringLiteral("会議%1").arg(n))); // many equal starts
            QVERIFY(SessionPersistence::save(saved.last()));
        }
    };
    save(int(SessionIndex::rowsPieceFiles));
    runOnce(rig);
    save(int(SessionIndex::rowsPieceFiles) + 8);

    QList<QUuid> expected; // the ids in the order one-by-one holding gives
    QObject::connect(&rig.history, &HistoryStore::listed, &rig.history, [&] {
        for (const SessionIndexRow &row : rig.history.sessions())
            expected.append(row.id);
    });
    QList<QList<QUuid>> orders; // the ids held at each arrival, and as expected
    QObject::connect(&rig.history, &HistoryStore::sessionsArrived, &rig.history, [&](const QList<QUuid> &ids) {
        if (!rig.history.isLoading())
            return;
        for (const QUuid &id : ids) {
            const SessionIndexRow *row = rig.history.session(id);
            const auto place = std::find_if(expected.begin(), expected.end(), [&](const QUuid &held) {
                const SessionIndexRow *other = rig.history.session(held);
                return other->startedAt < row->startedAt
                    || (other->startedAt == row->startedAt && other->fileName > row->fileName);
            });
            expected.insert(place, id);
        }
        QList<QUuid> held;
        for (const SessionIndexRow &row : rig.history.sessions())
            held.append(row.id);
        orders.append(held);
        orders.append(expected);
    });
    reload(rig);
    QVERIFY(orders.size() >= 2);
    QCOMPARE(orders[0].size(), 2 * SessionIndex::rowsPieceFiles); // the first piece at once
    for (qsizetype i = 0; i < orders.size(); i += 2)
        QCOMPARE(orders[i], orders[i + 1]);
    QCOMPARE(rig.history.sessions().size(), saved.size());
    QVERIFY(rig.history.sessions() == SessionIndex(SessionPersistence::directory()).sync().rows);
    for (const TranscriptSession &s : saved)
        QCOMPARE(rig.history.session(s.id)->title, s.title);
}

void TestHistoryStore::anEarlyListingIsTheFirstLoads()
{
    // The program has the index listed as it starts; the first load shows that listing and
    // compares the folder with it, so a change made after the listing still arrives.
    StoreRig rig;
    const QList<TranscriptSession> saved = saveMeetings(2);
    QVERIFY(!QTest::currentTestFailed());
    runOnce(rig);
    rig.history.listEarly();
    QVERIFY(rig.history.sessions().isEmpty()); // held only once a load takes it
    QVERIFY(spinUntil([] { return QThreadPool::globalInstance()->activeThreadCount() == 0; }));
    QVERIFY(
        SessionPersistence::updateSync(saved[0].id, [](TranscriptSession &r) { r.title = QStringLiteral("後で"); }));

    QStringList listed;
    QObject::connect(&rig.history, &HistoryStore::listed, &rig.history,
                     [&] { listed = titles(rig.history.sessions()); });
    reload(rig);
    QCOMPARE(listed, (QStringList{QStringLiteral("会議1"), QStringLiteral("会議0")}));
    QCOMPARE(titles(rig.history.sessions()), (QStringList{QStringLiteral("会議1"), QStringLiteral("後で")}));
    // Once a load has begun there is nothing to list early: a refresh compares the rows held.
    rig.history.listEarly();
    reload(rig);
    QCOMPARE(titles(rig.history.sessions()), (QStringList{QStringLiteral("会議1"), QStringLiteral("後で")}));
}

QTEST_GUILESS_MAIN(TestHistoryStore)
#include "tst_historystore.moc"
