#include "core/base/atomicfile.h"
#include "core/base/uuidtext.h"
#include "core/records/historysearch.h"
#include "core/records/recordjson.h"
#include "core/records/searchpostings.h"
#include "core/records/sessionindex.h"
#include "core/records/sessionpersistence.h"
#include "core/records/sqlitewrites.h"
#include "fulldisk.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tovra;

Q_DECLARE_METATYPE(tovra::test::FullDisk::Kind)

namespace {

const QString kRebuilt = QStringLiteral("セッション索引を作り直します: ");
const QString kUnusable = QStringLiteral("セッション索引を使えません: ");

QString folder()
{
    return SessionPersistence::directory();
}

QString indexPath()
{
    return folder() + u'/' + SessionIndex::fileName();
}

QString pathOf(const TranscriptSession &session)
{
    return folder() + u'/' + SessionPersistence::fileName(session.id);
}

TranscriptSession makeSession(const QString &title, const QDateTime &startedAt, const QStringList &lines,
                              const QStringList &chat = {})
{
    TranscriptSession s;
    s.id = QUuid::createUuid();
    s.title = title;
    s.startedAt = startedAt;
    s.endedAt = startedAt.addSecs(1800);
    s.engine = QStringLiteral("SpeechAnalyzer");
    for (qsizetype i = 0; i < lines.size(); ++i)
        s.segments.append(
            TranscriptSegment::make(lines[i], s.engine, i * 2.0, i * 2.0 + 1.5, startedAt.addSecs(i * 2), i * 2.0));
    for (const QString &text : chat)
        s.chat.append(ChatMessage::make(ChatMessage::Role::User, text, startedAt));
    return s;
}

QDateTime day(int d, int hour = 9)
{
    return QDateTime(QDate(2025, 6, d), QTime(hour, 0), Qt::UTC);
}

// The rows the folder's session files give, read here without the index.
QHash<QString, SessionIndexRow> rowsOfTheFiles()
{
    QHash<QString, SessionIndexRow> rows;
    QByteArray buffer;
    for (const QFileInfo &entry : QDir(folder()).entryInfoList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (entry.suffix() != u"json")
            continue;
        auto read = SessionPersistence::readStamped(entry.filePath(), buffer);
        if (read)
            rows.insert(entry.fileName(),
                        SessionIndexRow::of(read.value().session, entry.fileName(), read.value().stamp));
    }
    return rows;
}

QHash<QString, SessionIndexRow> byFile(const QList<SessionIndexRow> &rows)
{
    QHash<QString, SessionIndexRow> found;
    for (const SessionIndexRow &row : rows)
        found.insert(row.fileName, row);
    return found;
}

// Each hit as its session, its count and its entries, ordered by session.
QStringList hitsById(QList<SessionIndex::Hit> hits)
{
    std::sort(hits.begin(), hits.end(), [](const auto &x, const auto &y) { return x.id.toString() < y.id.toString(); });
    QStringList said;
    for (const SessionIndex::Hit &hit : hits) {
        said.append(hit.id.toString() + u' ' + QString::number(hit.hitCount));
        for (const SessionIndex::Hit::Entry &entry : hit.entries)
            said.append(entry.entryID + u':' + entry.text);
    }
    return said;
}

QStringList fileNames(const QList<SessionIndexRow> &rows)
{
    QStringList names;
    for (const SessionIndexRow &row : rows)
        names.append(row.fileName);
    names.sort();
    return names;
}

// Every file of the folder but the index's own, with its bytes (a link as its target's name).
QMap<QString, QByteArray> folderContents()
{
    QMap<QString, QByteArray> contents;
    for (const QFileInfo &entry :
         QDir(folder()).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (entry.fileName().startsWith(SessionIndex::fileName()))
            continue;
        QFile file(entry.filePath());
        if (entry.isSymLink())
            contents.insert(entry.fileName(), "link to " + entry.symLinkTarget().toUtf8());
        else if (entry.isFile() && file.open(QIODevice::ReadOnly))
            contents.insert(entry.fileName(), file.readAll());
        else
            contents.insert(entry.fileName(), "other");
    }
    return contents;
}

// The rows are those of the files, latest start first.
void verifyRowsOfTheFiles(const SessionIndex::Sync &sync)
{
    const QHash<QString, SessionIndexRow> expected = rowsOfTheFiles();
    QStringList names = expected.keys();
    names.sort();
    QCOMPARE(fileNames(sync.rows), names);
    for (const SessionIndexRow &row : sync.rows)
        QVERIFY2(row == expected.value(row.fileName), qPrintable(row.fileName));
    for (qsizetype i = 1; i < sync.rows.size(); ++i)
        QVERIFY(sync.rows[i - 1].startedAt >= sync.rows[i].startedAt);
}

// The helpers' failures end the test case.
#define VERIFY_ROWS_OF_THE_FILES(sync)                                                                                 \
    do {                                                                                                               \
        verifyRowsOfTheFiles(sync);                                                                                    \
        if (QTest::currentTestFailed())                                                                                \
            return;                                                                                                    \
    } while (false)
#define WRITE_BYTES(path, bytes)                                                                                       \
    do {                                                                                                               \
        writeBytes(path, bytes);                                                                                       \
        if (QTest::currentTestFailed())                                                                                \
            return;                                                                                                    \
    } while (false)

// How many of the lines start with the prefix.
qsizetype counted(const QStringList &lines, const QString &prefix)
{
    return std::count_if(lines.cbegin(), lines.cend(),
                         [&prefix](const QString &line) { return line.startsWith(prefix); });
}

QSet<QUuid> idSet(const QList<QUuid> &ids)
{
    return QSet<QUuid>(ids.cbegin(), ids.cend());
}

void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// A connection of our own to the index's database, as another program would have.
class RawDatabase
{
public:
    explicit RawDatabase(const QString &path, int flags = SQLITE_OPEN_READWRITE)
    {
        sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db, flags, nullptr);
        sqlite3_busy_timeout(m_db, 5000);
    }
    ~RawDatabase() { sqlite3_close_v2(m_db); }
    RawDatabase(const RawDatabase &) = delete;
    RawDatabase &operator=(const RawDatabase &) = delete;

    int exec(const char *sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr); }
    QString text(const char *sql)
    {
        sqlite3_stmt *statement = nullptr;
        QString value;
        if (sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr) == SQLITE_OK
            && sqlite3_step(statement) == SQLITE_ROW)
            value = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
        sqlite3_finalize(statement);
        return value;
    }
    QList<QByteArray> blobs(const char *sql)
    {
        sqlite3_stmt *statement = nullptr;
        QList<QByteArray> values;
        if (sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW)
                values.append(QByteArray(static_cast<const char *>(sqlite3_column_blob(statement, 0)),
                                         sqlite3_column_bytes(statement, 0)));
        }
        sqlite3_finalize(statement);
        return values;
    }

private:
    sqlite3 *m_db = nullptr;
};

// What the index answers a query: each hit with its count and entries, in order, and how many
// sessions it leaves to their files or has not read yet.
QStringList answers(SessionIndex &index, const QString &query)
{
    const std::optional<SessionIndex::Found> found = index.search(HistorySearch::tokens(query));
    QStringList lines;
    if (!found)
        return QStringList{QStringLiteral("cannot tell")};
    for (const SessionIndex::Hit &hit : found->hits) {
        QString line = hit.id.toString() + u' ' + QString::number(hit.hitCount);
        for (const SessionIndex::Hit::Entry &entry : hit.entries)
            line += u' ' + entry.entryID + u':' + entry.text;
        lines.append(line);
    }
    lines.sort();
    lines.append(QString::number(found->unknown.size()) + u' ' + QString::number(found->unread.size()));
    return lines;
}

// Sessions of 200 lines of varied text each, titled `title` and their number from `first` on,
// saved (about 14 kilobytes of texts each).
void saveSessions(const QString &title, int first, int count)
{
    QRandomGenerator random(quint32(first) + 11);
    for (int i = first; i < first + count; ++i) {
        QStringList lines;
        for (int j = 0; j < 200; ++j)
            lines.append(QStringLiteral("第%1回 予算の見直し roadmap %2 について確認 %3")
                             .arg(i % 9)
                             .arg(random.bounded(1000))
                             .arg(j));
        QVERIFY(SessionPersistence::save(makeSession(title.arg(i), day(1 + i % 28).addSecs(i), lines,
                                                     {QStringLiteral("チャット %1 予算").arg(i % 4)})));
    }
}

// The dictionary the index's chunks of texts name: 0 for none; -1 when they name more than one.
qint64 dictionaryNamed(const QList<QByteArray> &chunks)
{
    QSet<quint32> named;
    for (const QByteArray &chunk : chunks)
        named.insert(SearchPostings::chunkDictionaryOf(chunk));
    named.remove(0);
    return named.size() > 1 ? -1 : named.isEmpty() ? 0 : qint64(*named.cbegin());
}

// A dictionary trained on a history's texts, as a first build trains it.
const SearchPostings::ChunkDictionary *testDictionary()
{
    static const std::shared_ptr<const SearchPostings::ChunkDictionary> trained = [] {
        std::vector<QByteArray> chunks;
        QRandomGenerator random(3);
        for (int s = 0; s < 60; ++s) {
            QStringList lines;
            for (int j = 0; j < 150; ++j)
                lines.append(QStringLiteral("%1 について review 予算 %2").arg(j).arg(random.generate() % 5000));
            for (const auto &chunk : SearchPostings::store(makeSession(QStringLiteral("t"), day(1), lines)).chunks)
                chunks.push_back(chunk.second);
        }
        const std::vector<QByteArrayView> views(chunks.begin(), chunks.end());
        return SearchPostings::ChunkDictionary::train(views);
    }();
    return trained.get();
}

// `count` session files of 400 lines each, "w<i>x " and 40 random characters (each pair of
// them a gram of its own): a text pass over them writes a log past its folding size.
void writeGramHeavyHistory(int count)
{
    QRandomGenerator random(11);
    for (int i = 0; i < count; ++i) {
        QStringList lines;
        for (int j = 0; j < 400; ++j) {
            QString line = QStringLiteral("w%1x ").arg(i);
            for (int k = 0; k < 40; ++k)
                line.append(QChar(char16_t(0x4E00 + random.bounded(0x5000))));
            lines.append(line);
        }
        const TranscriptSession session =
            makeSession(QStringLiteral("会議 %1").arg(i), day(1).addSecs(qint64(i) * 600), lines);
        WRITE_BYTES(pathOf(session), *json::encodeSessionFile(session));
    }
}

// A text pass of the index on a thread of its own, joined at the latest when it goes (a failed
// check of the test case ends it once the pass ended).
class BackgroundPass
{
public:
    explicit BackgroundPass(std::shared_ptr<SessionIndex> index)
        : m_thread([this, index = std::move(index)] {
            m_texts = index->indexTexts();
            done = true;
        })
    {}
    ~BackgroundPass()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    SessionIndex::TextSync join()
    {
        m_thread.join();
        return m_texts;
    }

    std::atomic<bool> done = false;

private:
    SessionIndex::TextSync m_texts;
    std::thread m_thread;
};

// What a reader of the index finds in one snapshot, as "<stored>|<lacking>": the sessions whose
// texts are stored, and how many of them lack their first chunk of texts (the same commit stores
// both).
constexpr const char *kStoredTexts =
    "SELECT count(*) || '|' || (SELECT count(*) FROM sessions s WHERE s.unsearched = 0 AND NOT EXISTS "
    "(SELECT 1 FROM heads h WHERE h.number = s.number)) FROM sessions WHERE unsearched = 0";
// The numbers of the sessions whose texts are stored.
constexpr const char *kStoredNumbers = "SELECT group_concat(number) FROM sessions WHERE unsearched = 0";

QSet<QString> numberSet(const QString &numbers)
{
    const QStringList listed = numbers.split(u',', Qt::SkipEmptyParts);
    return QSet<QString>(listed.cbegin(), listed.cend());
}

} // namespace

class TestSessionIndex : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void rowsHoldWhatTheListReads();
    void everyRowIsListedBeforeTheTextsAreRead();
    void firstBuildOverManyBlocksAnswersAsOneBuiltAtOnce();
    void searchedTextIsKeptUpToItsLimitInUnits_data();
    void searchedTextIsKeptUpToItsLimitInUnits();
    void textPassFoldsItsLogAsItWrites();
    void gatheredWritesMakeTheSameIndex();
    void readersDuringATextPassSeeWholeCommits();
    void copiesDuringATextPassHoldEveryCommit();
    void failedWriteOfATextPassIsItsError();
    void commitIsInTheLogWhenItReturns();
    void failedCommitOfATextPassIsItsError_data();
    void failedCommitOfATextPassIsItsError();
    void packedTextsReadBackAsWritten_data();
    void packedTextsReadBackAsWritten();
    void textsPackedWithADictionaryAnswerAsWithout();
    void chunksOfADictionaryGoneOrChangedAreDamage_data();
    void chunksOfADictionaryGoneOrChangedAreDamage();
    void changesWhileClosedArePickedUp_data();
    void changesWhileClosedArePickedUp();
    void unreadableFilesAreReportedAndLeftAlone();
    void refusedFileIsReadAgainOnceItChanges_data();
    void refusedFileIsReadAgainOnceItChanges();
    void refusalsAreRememberedWithoutAnIndex();
    void writesSetTheirRowsOnTheQueue();
    void listingBeforeTheFolder_data();
    void listingBeforeTheFolder();
    void listingShowsOnlyRowsOfTheFilesAsTheyAre_data();
    void listingShowsOnlyRowsOfTheFilesAsTheyAre();
    void indexOfTheVersionBeforeIsBroughtOver_data();
    void indexOfTheVersionBeforeIsBroughtOver();
    void searchedTextsOfAnEarlierVersionAreReadAgain();
    void copiesOfASessionFileAreSetAside_data();
    void copiesOfASessionFileAreSetAside();
    void longListingIsReadInParts();
    void damagedIndexIsRebuilt_data();
    void damagedIndexIsRebuilt();
    void fullDiskLeavesTheFilesAndStillLists_data();
    void fullDiskLeavesTheFilesAndStillLists();
    void busyIndexKeepsAChangedSessionAmongCandidates();
    void twoCopiesShareTheFolder();
    void candidatesNarrowWithoutLosingAMatch_data();
    void candidatesNarrowWithoutLosingAMatch();
    void candidatesCannotTell();

private:
    QTemporaryDir m_home;
    test::SystemLogCapture m_log;
};

void TestSessionIndex::initTestCase()
{
    QVERIFY(m_home.isValid());
    test::setEnv("XDG_DATA_HOME", m_home.path());
}

void TestSessionIndex::init()
{
    SessionPersistence::attachIndex(nullptr);
    QDir(SessionPersistence::rootDirectory()).removeRecursively();
    m_log.take();
}

void TestSessionIndex::cleanup()
{
    SessionPersistence::attachIndex(nullptr);
}

void TestSessionIndex::rowsHoldWhatTheListReads()
{
    TranscriptSession meeting =
        makeSession(QStringLiteral("週次定例"), day(2),
                    {QStringLiteral("一行目"), QStringLiteral("二行目"), QStringLiteral("三行目")},
                    {QStringLiteral("要点は?"), QStringLiteral("予算です")});
    meeting.eventId = QStringLiteral("evt-1");
    meeting.eventTitle = QStringLiteral("Weekly sync");
    meeting.recurringEventId = QStringLiteral("rec-7");
    meeting.attendees = QList<QString>{QStringLiteral("佐藤"), QStringLiteral("Alice \"Al\" Smith")};
    meeting.summary = QStringLiteral("来期の予算を確認した。");
    meeting.audioFileName = uuidText(meeting.id) + QStringLiteral(".m4a");
    meeting.isWrapUp = false;
    meeting.suggestions = QList<WebSuggestion>{WebSuggestion{QUuid::createUuid(), QStringLiteral("a"), {}, day(2)},
                                               WebSuggestion{QUuid::createUuid(), QStringLiteral("b"), {}, day(2)}};
    TranscriptSession wrapUp = makeSession(QStringLiteral("まとめ"), day(2, 23), {});
    wrapUp.endedAt.reset();
    wrapUp.isWrapUp = true;
    wrapUp.attendees = QList<QString>{};
    QVERIFY(SessionPersistence::save(meeting));
    QVERIFY(SessionPersistence::save(wrapUp));

    SessionIndex index(folder());
    const SessionIndex::Sync sync = index.sync();
    QVERIFY(sync.stored);
    QCOMPARE(sync.filesRead, 2);
    QVERIFY(sync.unreadable.isEmpty());
    QCOMPARE(sync.rows.size(), 2);
    QCOMPARE(sync.rows[0].id, wrapUp.id); // the later start first

    const SessionIndexRow &row = sync.rows[1];
    QCOMPARE(row.id, meeting.id);
    QCOMPARE(row.startedAt, meeting.startedAt);
    QCOMPARE(row.endedAt, meeting.endedAt);
    QCOMPARE(row.title, meeting.title);
    QCOMPARE(row.eventId, meeting.eventId);
    QCOMPARE(row.eventTitle, meeting.eventTitle);
    QCOMPARE(row.recurringEventId, meeting.recurringEventId);
    QCOMPARE(row.attendees, meeting.attendees);
    QCOMPARE(row.summary, meeting.summary);
    QCOMPARE(row.audioFileName, meeting.audioFileName);
    QCOMPARE(row.isWrapUp, std::optional<bool>(false));
    QCOMPARE(row.lineCount, 3);
    QCOMPARE(row.chatCount, 2);
    QCOMPARE(row.suggestionCount, 2);
    QCOMPARE(row.fileName, SessionPersistence::fileName(meeting.id));
    QCOMPARE(std::optional<FileStamp>(row.stamp), FileStamp::ofPath(pathOf(meeting)));

    const SessionIndexRow &empty = sync.rows[0];
    QCOMPARE(empty.isWrapUp, std::optional<bool>(true));
    QCOMPARE(empty.endedAt, std::optional<QDateTime>());
    QCOMPARE(empty.attendees, std::optional<QList<QString>>(QList<QString>{}));
    QCOMPARE(empty.eventTitle, std::optional<QString>());
    QCOMPARE(empty.summary, std::optional<QString>());
    QCOMPARE(empty.lineCount, 0);

    // What the database gives back is what the files gave, and nothing is read again.
    SessionIndex again(folder());
    const SessionIndex::Sync second = again.sync();
    QCOMPARE(second.filesRead, 0);
    QVERIFY(second.rows == sync.rows);
    // The index's files are no sessions to the listing.
    QCOMPARE(SessionPersistence::loadAll().size(), 2);
    QVERIFY(QFileInfo(indexPath()).isFile());
}

void TestSessionIndex::everyRowIsListedBeforeTheTextsAreRead()
{
    // A first build that leaves the texts for later: every row is there, as the whole files
    // give it, before a text is read; a search says which sessions it has not read and finds
    // nothing in them; once the texts are read it finds what a build of everything at once finds.
    TranscriptSession a =
        makeSession(QStringLiteral("朝会"), day(1), {QStringLiteral("予算 roadmap"), QStringLiteral("b")},
                    {QStringLiteral("予算の確認")});
    a.suggestions = QList<WebSuggestion>{WebSuggestion{QUuid::createUuid(), QStringLiteral("q"), {}, day(1)}};
    const TranscriptSession b = makeSession(QStringLiteral("定例"), day(2), {QStringLiteral("roadmap 予算 review")});
    const TranscriptSession c = makeSession(QStringLiteral("雑談"), day(3), {QStringLiteral("nothing here")});
    // A line without its text: the file's head is readable, the whole record is not.
    TranscriptSession faulty = makeSession(QStringLiteral("壊れた行"), day(4), {QStringLiteral("予算 broken")});
    for (const auto &s : {a, b, c, faulty})
        QVERIFY(SessionPersistence::save(s));
    {
        QByteArray bytes = *json::encodeSessionFile(faulty);
        const qsizetype at = bytes.indexOf("\"text\"");
        QVERIFY(at > 0);
        bytes.replace(at, 6, "\"txet\"");
        WRITE_BYTES(pathOf(faulty), bytes);
    }
    const QHash<QString, SessionIndexRow> whole = rowsOfTheFiles();
    QCOMPARE(whole.size(), 3);
    const QStringList tokens = HistorySearch::tokens(QStringLiteral("予算 roadmap"));

    auto index = std::make_shared<SessionIndex>(folder());
    const SessionIndex::Sync listed = index->sync({}, {}, SessionIndex::Texts::Later);
    QVERIFY(listed.stored);
    QCOMPARE(listed.rows.size(), 4);
    QCOMPARE(listed.textsPending, 4);
    QVERIFY(listed.unreadable.isEmpty());
    for (const SessionIndexRow &row : listed.rows) {
        if (row.id != faulty.id)
            QVERIFY2(row == whole.value(row.fileName), qPrintable(row.fileName));
    }
    QVERIFY(SessionIndex(folder()).list().rows() == listed.rows);

    const std::optional<SessionIndex::Found> before = index->search(tokens);
    QVERIFY(before);
    QVERIFY(before->hits.isEmpty());
    QVERIFY(before->unknown.isEmpty());
    QCOMPARE(QSet<QUuid>(before->unread.cbegin(), before->unread.cend()), (QSet<QUuid>{a.id, b.id, c.id, faulty.id}));
    // Those it has not read may match: none is left out of the candidates.
    QCOMPARE(index->candidates(QStringLiteral("予算 roadmap"))->size(), 4);

    const SessionIndex::TextSync texts = index->indexTexts();
    QVERIFY(texts.stored);
    QCOMPARE(texts.indexed, 3);
    QCOMPARE(texts.pending, 0);
    QCOMPARE(texts.unreadable, QStringList{SessionPersistence::fileName(faulty.id)});
    QCOMPARE(texts.removed, QList<QUuid>{faulty.id});

    const std::optional<SessionIndex::Found> after = index->search(tokens);
    QVERIFY(after);
    QVERIFY(after->unread.isEmpty());
    QCOMPARE(after->hits.size(), 2);
    // The refusal is remembered as a sync's: the file is not read again before it changes.
    const SessionIndex::Sync next = index->sync();
    QCOMPARE(next.filesRead, 0);
    QCOMPARE(next.unreadable, QStringList{SessionPersistence::fileName(faulty.id)});
    VERIFY_ROWS_OF_THE_FILES(next);

    // As an index built with the texts at once answers, file for file.
    index.reset();
    for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
        QFile::remove(indexPath() + suffix);
    SessionIndex atOnce(folder());
    const SessionIndex::Sync built = atOnce.sync();
    QCOMPARE(built.unreadable, QStringList{SessionPersistence::fileName(faulty.id)});
    QCOMPARE(built.textsPending, 0);
    const std::optional<SessionIndex::Found> expected = atOnce.search(tokens);
    QVERIFY(expected);
    QCOMPARE(hitsById(after->hits), hitsById(expected->hits));
}

void TestSessionIndex::firstBuildOverManyBlocksAnswersAsOneBuiltAtOnce()
{
    // A history of several blocks of sessions (SearchPostings::blockSessions), more than a sync
    // reads ahead, listed first and its texts read after, answers every search as an index built
    // with the texts at once: hit for hit, entry for entry. A file rewritten between the listing
    // and the texts is left to the next sync, which reads it again; one removed meanwhile is
    // dropped.
    const int count = 4 * SearchPostings::blockSessions + 9;
    QList<TranscriptSession> sessions;
    for (int i = 0; i < count; ++i) {
        sessions.append(
            makeSession(QStringLiteral("会議 %1").arg(i), day(1).addSecs(qint64(i) * 600),
                        {QStringLiteral("予算 review %1").arg(i), QStringLiteral("第%1回 roadmap").arg(i % 7),
                         QStringLiteral("kanban %1 ka").arg(i * 31)},
                        {QStringLiteral("chat %1 予算").arg(i % 5)}));
        WRITE_BYTES(pathOf(sessions.last()), *json::encodeSessionFile(sessions.last()));
    }
    auto index = std::make_shared<SessionIndex>(folder());
    const SessionIndex::Sync listed = index->sync({}, {}, SessionIndex::Texts::Later);
    QVERIFY(listed.stored);
    QCOMPARE(listed.textsPending, count);
    TranscriptSession &edited = sessions[count / 2];
    edited.segments[0].text = QStringLiteral("改訂 予算 review");
    WRITE_BYTES(pathOf(edited), *json::encodeSessionFile(edited));
    QVERIFY(QFile::remove(pathOf(sessions[3])));
    const SessionIndex::TextSync texts = index->indexTexts();
    QVERIFY(texts.stored);
    QCOMPARE(texts.indexed, count - 2);
    QCOMPARE(texts.pending, 2); // the one rewritten and the one removed, till the next sync
    const SessionIndex::Sync next = index->sync();
    QCOMPARE(next.filesRead, 1);
    QCOMPARE(next.textsPending, 0);
    VERIFY_ROWS_OF_THE_FILES(next);
    // Every session but the one removed holds "予算 review" in its first line.
    const std::optional<SessionIndex::Found> every =
        index->search(HistorySearch::tokens(QStringLiteral("予算 review")));
    QVERIFY(every);
    QCOMPARE(every->hits.size(), count - 1);

    QTemporaryDir other;
    QVERIFY(other.isValid());
    for (const QString &name : QDir(folder()).entryList({QStringLiteral("*.json")}, QDir::Files))
        QVERIFY(QFile::copy(folder() + u'/' + name, other.filePath(name)));
    SessionIndex atOnce(other.path());
    QVERIFY(atOnce.sync().stored);
    const auto said = answers;
    for (const QString &query : {QStringLiteral("予算 review"), QStringLiteral("改訂"), QStringLiteral("第3回"),
                                 QStringLiteral("kanban 31"), QStringLiteral("chat 4 予算"), QStringLiteral("ka")}) {
        const QStringList built = said(*index, query);
        QVERIFY2(built.size() > 1, qPrintable(query));
        QCOMPARE(built, said(atOnce, query));
    }
}

void TestSessionIndex::searchedTextIsKeptUpToItsLimitInUnits_data()
{
    QTest::addColumn<qsizetype>("beyond"); // UTF-16 units beyond the limit
    QTest::addColumn<bool>("firstBuild"); // its texts read after the rows, else with them
    for (const bool firstBuild : {true, false}) {
        const char *how = firstBuild ? "first build" : "sync";
        QTest::addRow("at the limit, %s", how) << qsizetype(0) << firstBuild;
        QTest::addRow("a unit beyond, %s", how) << qsizetype(1) << firstBuild;
    }
}

void TestSessionIndex::searchedTextIsKeptUpToItsLimitInUnits()
{
    // The index keeps a session's searched text of up to 2^19 UTF-16 units, counted as the
    // record holds them: a character beyond the BMP is two (four bytes of the file), one of the
    // BMP one (up to three bytes). A longer one is left to its file.
    QFETCH(qsizetype, beyond);
    QFETCH(bool, firstBuild);
    const qsizetype limit = qsizetype(1) << 19;
    const QString title = QStringLiteral("長");
    const QString message = QStringLiteral("予算 確認");
    const QString start = QStringLiteral("needle ");
    // The header is the title and a space (no event title).
    const qsizetype rest = limit + beyond - (title.size() + 1) - message.size() - start.size();
    const QString line = start + QStringLiteral("\U0001F600").repeated(rest / 2) + QString(rest % 2, u'é');
    const TranscriptSession session = makeSession(title, day(1), {line}, {message});
    QVERIFY(SessionPersistence::save(session));
    QVERIFY(QFileInfo(pathOf(session)).size() > limit);
    SessionIndex index(folder());
    if (firstBuild) {
        QVERIFY(index.sync({}, {}, SessionIndex::Texts::Later).stored);
        QCOMPARE(index.indexTexts().indexed, 1);
    } else {
        QVERIFY(index.sync().stored);
    }
    const std::optional<SessionIndex::Found> found = index.search(HistorySearch::tokens(QStringLiteral("needle")));
    QVERIFY(found);
    QVERIFY(found->unread.isEmpty());
    QCOMPARE(found->unknown, beyond > 0 ? QList<QUuid>{session.id} : QList<QUuid>{});
    QCOMPARE(found->hits.size(), beyond > 0 ? 0 : 1);
}

void TestSessionIndex::textPassFoldsItsLogAsItWrites()
{
    // A text pass whose log grows past the size at which it is folded into the database (texts
    // of random characters, each pair of them a gram of its own): by the end of the pass most of
    // what it wrote is in the database itself, as the folds of its commits put it there; every
    // text is stored, and another connection finds each session by its own word while the
    // pass's connection is still open.
    const int count = 96;
    writeGramHeavyHistory(count);
    auto index = std::make_shared<SessionIndex>(folder());
    QVERIFY(index->sync({}, {}, SessionIndex::Texts::Later).stored);
    const SessionIndex::TextSync texts = index->indexTexts();
    QVERIFY(texts.stored);
    QCOMPARE(texts.indexed, count);
    QCOMPARE(texts.pending, 0);
    const qint64 folded = QFileInfo(index->path()).size();
    QVERIFY2(folded > qint64(16) << 20, qPrintable(QString::number(folded)));

    SessionIndex other(folder());
    const SessionIndex::Sync synced = other.sync();
    QVERIFY(synced.stored);
    QCOMPARE(synced.filesRead, 0);
    QCOMPARE(synced.textsPending, 0);
    for (int i : {0, count / 2, count - 1}) {
        const std::optional<SessionIndex::Found> found =
            other.search(HistorySearch::tokens(QStringLiteral("w%1x").arg(i)));
        QVERIFY(found);
        QCOMPARE(found->hits.size(), 1);
        QVERIFY(found->unread.isEmpty());
    }
    index.reset();
    // Closed, the log folded whole: what was in the database before is most of it.
    const qint64 whole = QFileInfo(SessionIndex(folder()).path()).size();
    QVERIFY2(folded * 4 > whole * 3, qPrintable(QStringLiteral("%1 of %2").arg(folded).arg(whole)));
}

void TestSessionIndex::gatheredWritesMakeTheSameIndex()
{
    // The writing connections gather their sequential writes (sqlitewrites.h): an index built
    // so, its log folded as the pass goes, is byte for byte the one built over the same files
    // with every write made at once; and so is one whose commits' writes failed at their end
    // (where SQLite cannot be told) and were made by the calls after.
    writeGramHeavyHistory(96);
    const auto build = [] {
        {
            SessionIndex index(folder());
            if (!index.sync({}, {}, SessionIndex::Texts::Later).stored || !index.indexTexts().stored)
                return QByteArray();
        }
        QFile file(indexPath());
        const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        // Folded whole as the index closed.
        return QFile::exists(indexPath() + QStringLiteral("-wal")) || !QFile::remove(indexPath()) ? QByteArray()
                                                                                                  : bytes;
    };
    const QByteArray gathered = build();
    sqlite::setCommitHandOvers(false); // the commits' last runs wait for the barrier
    sqlite::failBarrierHandOvers(20);
    const QByteArray retried = build();
    sqlite::failBarrierHandOvers(0);
    sqlite::setCommitHandOvers(true);
    sqlite::setWriteGathering(false);
    const QByteArray written = build();
    sqlite::setWriteGathering(true);
    QVERIFY(gathered.size() > qint64(16) << 20);
    QVERIFY(gathered == written);
    QVERIFY(retried == written);
}

void TestSessionIndex::readersDuringATextPassSeeWholeCommits()
{
    // While a text pass writes (its log folded on a thread of its own as it grows), readers on
    // connections of their own, in this process and in another (the sqlite3 program), find in
    // each snapshot every session the pass stored whole: its first chunk of texts beside its
    // row, every page readable and sound.
    const int count = 96;
    writeGramHeavyHistory(count);
    auto index = std::make_shared<SessionIndex>(folder());
    QVERIFY(index->sync({}, {}, SessionIndex::Texts::Later).stored);

    QProcess program;
    program.start(QStringLiteral("sqlite3"),
                  {QStringLiteral("-bail"), QStringLiteral("-init"), QStringLiteral("/dev/null"),
                   QStringLiteral("-readonly"), indexPath()});
    QVERIFY2(program.waitForStarted(), "sqlite3 (Debian's sqlite3) is needed");
    program.write(".timeout 10000\n");
    RawDatabase here(indexPath(), SQLITE_OPEN_READONLY);
    BackgroundPass pass(index);
    bool between = false; // a snapshot of some stored sessions but not all
    while (!pass.done) {
        program.write(QByteArray("BEGIN; ") + kStoredTexts
                      + "; SELECT group_concat(quick_check) FROM "
                        "pragma_quick_check; COMMIT;\n");
        QByteArray answer;
        while (answer.count('\n') < 2 && program.waitForReadyRead(20000))
            answer += program.readAllStandardOutput();
        QVERIFY2(answer.count('\n') == 2, program.readAllStandardError().constData());
        const QList<QByteArray> lines = answer.trimmed().split('\n');
        QCOMPARE(lines.value(1), QByteArray("ok"));
        const QList<QByteArray> stored = lines.value(0).split('|');
        QCOMPARE(stored.value(1), QByteArray("0"));
        between = between || (stored.value(0).toInt() > 0 && stored.value(0).toInt() < count);

        QCOMPARE(here.exec("BEGIN"), SQLITE_OK);
        const QString own = here.text(kStoredTexts);
        QCOMPARE(here.text("SELECT group_concat(quick_check) FROM pragma_quick_check"), QStringLiteral("ok"));
        QCOMPARE(here.exec("COMMIT"), SQLITE_OK);
        QVERIFY2(own.endsWith(QStringLiteral("|0")), qPrintable(own));
    }
    const SessionIndex::TextSync texts = pass.join();
    program.closeWriteChannel();
    QVERIFY(program.waitForFinished(10000));
    QCOMPARE(program.exitCode(), 0);
    QVERIFY(texts.stored);
    QCOMPARE(texts.indexed, count);
    QVERIFY(between);
}

void TestSessionIndex::copiesDuringATextPassHoldEveryCommit()
{
    // The index's files as they are at random moments of a text pass (copied while another
    // connection holds a snapshot, so that no fold overwrites what the copy of the log still
    // needs) open as a sound index holding every session stored by then, whole.
    const int count = 96;
    writeGramHeavyHistory(count);
    auto index = std::make_shared<SessionIndex>(folder());
    QVERIFY(index->sync({}, {}, SessionIndex::Texts::Later).stored);
    BackgroundPass pass(index);
    QRandomGenerator random(5);
    int copies = 0;
    while (!pass.done) {
        QThread::msleep(random.bounded(60));
        QTemporaryDir copy;
        QVERIFY(copy.isValid());
        const QString copied = copy.filePath(SessionIndex::fileName());
        QString stored;
        {
            RawDatabase snapshot(indexPath(), SQLITE_OPEN_READONLY);
            QCOMPARE(snapshot.exec("BEGIN"), SQLITE_OK);
            stored = snapshot.text(kStoredNumbers);
            for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
                if (QFile::exists(indexPath() + suffix))
                    QVERIFY(QFile::copy(indexPath() + suffix, copied + suffix));
            QCOMPARE(snapshot.exec("COMMIT"), SQLITE_OK);
        }
        RawDatabase opened(copied);
        QCOMPARE(opened.text("PRAGMA integrity_check"), QStringLiteral("ok"));
        const QSet<QString> held = numberSet(opened.text(kStoredNumbers));
        QVERIFY2(held.contains(numberSet(stored)), qPrintable(stored));
        QCOMPARE(opened.text(kStoredTexts), QString::number(held.size()) + QStringLiteral("|0"));
        ++copies;
    }
    const SessionIndex::TextSync texts = pass.join();
    QVERIFY(texts.stored);
    QVERIFY(copies > 1);
}

void TestSessionIndex::failedWriteOfATextPassIsItsError()
{
    // A text pass whose log cannot grow (no file may pass a few megabytes) fails with the write's
    // error, none of its writes lost from view: the index left behind is sound, every session it
    // holds as stored is whole, and with room again the next pass stores the rest.
    const int count = 96;
    writeGramHeavyHistory(count);
    TOVRA_PREPARE_FULL_DISK(full, test::FullDisk::Kind::FileSizeLimit, SessionPersistence::rootDirectory());
    auto index = std::make_shared<SessionIndex>(folder());
    QVERIFY(index->sync({}, {}, SessionIndex::Texts::Later).stored);
    m_log.take();
    const qint64 logged =
        std::max(QFileInfo(indexPath()).size(), QFileInfo(indexPath() + QStringLiteral("-wal")).size());
    QVERIFY(full->fill(logged + (qint64(3) << 20)));
    const SessionIndex::TextSync texts = index->indexTexts();
    full->release();
    QVERIFY(!texts.stored);
    const QStringList unusable = m_log.takeDebugMessages(kUnusable);
    QVERIFY(!unusable.isEmpty());
    // SQLITE_IOERR_WRITE or SQLITE_FULL, as the real write said.
    QVERIFY2(unusable.first().contains(QStringLiteral("(778)")) || unusable.first().contains(QStringLiteral("(13)")),
             qPrintable(unusable.first()));
    index.reset();
    {
        RawDatabase left(indexPath());
        QCOMPARE(left.text("PRAGMA integrity_check"), QStringLiteral("ok"));
        QVERIFY(left.text(kStoredTexts).endsWith(QStringLiteral("|0")));
    }
    SessionIndex again(folder());
    QVERIFY(again.sync({}, {}, SessionIndex::Texts::Later).stored);
    const SessionIndex::TextSync rest = again.indexTexts();
    QVERIFY(rest.stored);
    QCOMPARE(rest.pending, 0);
    for (int i : {0, count / 2, count - 1}) {
        const std::optional<SessionIndex::Found> found =
            again.search(HistorySearch::tokens(QStringLiteral("w%1x").arg(i)));
        QVERIFY(found);
        QCOMPARE(found->hits.size(), 1);
    }
}

void TestSessionIndex::commitIsInTheLogWhenItReturns()
{
    // Commits of a connection of the writing VFS, of one frame, a few or more than a run holds,
    // while no file may grow past a few hundred kilobytes: each commit that returns is in the
    // log as any program reads the file then (the log ends with the commit's frame, which holds
    // the database's size in pages and the log's salts), and the first whose frames do not fit
    // fails, none of its rows seen; with room again the next commits are stored.
    const QByteArray path = QFile::encodeName(folder() + QStringLiteral("/commits.sqlite"));
    TOVRA_PREPARE_FULL_DISK(full, test::FullDisk::Kind::FileSizeLimit, folder());
    sqlite3 *db = nullptr;
    QCOMPARE(sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, sqlite::writingVfs()),
             SQLITE_OK);
    const auto closed = qScopeGuard([db] { sqlite3_close_v2(db); });
    QCOMPARE(sqlite3_exec(db,
                          "PRAGMA page_size = 1024; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                          "PRAGMA wal_autocheckpoint = 0; "
                          "CREATE TABLE t(x)",
                          nullptr, nullptr, nullptr),
             SQLITE_OK);
    const auto insert = [db](int rows) {
        const QByteArray sql = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
            + QByteArray::number(rows) + ") INSERT INTO t SELECT randomblob(300) FROM n";
        return sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr);
    };
    const auto verifyLogEndsWithItsCommit = [db, &path] {
        QByteArray log(1 << 20, '\0');
        const int fd = ::open((path + "-wal").constData(), O_RDONLY);
        QVERIFY(fd >= 0);
        const ssize_t read = ::read(fd, log.data(), size_t(log.size()));
        ::close(fd);
        QVERIFY(read > 32 + 1048 && read < log.size());
        log.truncate(qsizetype(read));
        QCOMPARE((log.size() - 32) % 1048, 0);
        sqlite3_stmt *statement = nullptr;
        QCOMPARE(sqlite3_prepare_v2(db, "PRAGMA page_count", -1, &statement, nullptr), SQLITE_OK);
        QCOMPARE(sqlite3_step(statement), SQLITE_ROW);
        const qint64 pages = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        const auto word = [&log](qsizetype at) {
            return (quint32(quint8(log[at])) << 24) | (quint32(quint8(log[at + 1])) << 16)
                | (quint32(quint8(log[at + 2])) << 8) | quint32(quint8(log[at + 3]));
        };
        const qsizetype last = log.size() - 1048;
        QCOMPARE(qint64(word(last + 4)), pages);
        QCOMPARE(log.mid(last + 8, 8), log.mid(16, 8));
    };
    QVERIFY(full->fill(320 << 10));
    int code = SQLITE_OK;
    int commits = 0;
    qint64 rowsStored = 0;
    for (; code == SQLITE_OK && commits < 1000; ++commits) {
        const int rows = commits == 0 ? 400 : commits % 2 == 0 ? 8 : 1; // more than a run, then few
        code = insert(rows);
        if (code != SQLITE_OK)
            break;
        rowsStored += rows;
        verifyLogEndsWithItsCommit();
        if (QTest::currentTestFailed())
            return;
    }
    full->release();
    QVERIFY2(code == SQLITE_FULL || code == SQLITE_IOERR, qPrintable(QString::number(code)));
    QVERIFY(commits > 3);
    for (int rows : {1, 400}) {
        QCOMPARE(insert(rows), SQLITE_OK);
        rowsStored += rows;
    }
    RawDatabase other(QFile::decodeName(path), SQLITE_OPEN_READONLY);
    QCOMPARE(other.text("SELECT count(*) FROM t"), QString::number(rowsStored));
    QCOMPARE(other.text("PRAGMA integrity_check"), QStringLiteral("ok"));
}

void TestSessionIndex::failedCommitOfATextPassIsItsError_data()
{
    QTest::addColumn<int>("passing");
    QTest::addColumn<int>("failing");
    QTest::newRow("every commit") << 0 << (1 << 20);
    QTest::newRow("a later commit") << 3 << 1;
}

void TestSessionIndex::failedCommitOfATextPassIsItsError()
{
    // A text pass one of whose commits cannot hand its last frames to the log (as on a full
    // disk) fails with that commit's error: another connection, open meanwhile, never sees that
    // commit (nor any after it) but those before, and finds a sound index whose stored sessions
    // are whole; the next pass stores every text.
    QFETCH(int, passing);
    QFETCH(int, failing);
    const int count = 96;
    writeGramHeavyHistory(count);
    auto index = std::make_shared<SessionIndex>(folder());
    QVERIFY(index->sync({}, {}, SessionIndex::Texts::Later).stored);
    RawDatabase other(indexPath(), SQLITE_OPEN_READONLY);
    QCOMPARE(other.text(kStoredTexts), QStringLiteral("0|0"));
    m_log.take();
    sqlite::failCommitHandOvers(failing, passing);
    const SessionIndex::TextSync texts = index->indexTexts();
    sqlite::failCommitHandOvers(0);
    QVERIFY(!texts.stored);
    const QStringList unusable = m_log.takeDebugMessages(kUnusable);
    QVERIFY(!unusable.isEmpty());
    QVERIFY2(unusable.first().contains(QStringLiteral("(13)")), qPrintable(unusable.first()));
    QCOMPARE(other.text("PRAGMA integrity_check"), QStringLiteral("ok"));
    const QStringList seen = other.text(kStoredTexts).split(u'|');
    QCOMPARE(seen.value(1), QStringLiteral("0"));
    QVERIFY2(passing > 0 ? seen.value(0).toInt() > 0 && seen.value(0).toInt() < count
                         : seen.value(0) == QStringLiteral("0"),
             qPrintable(seen.join(u'|')));
    index.reset();
    SessionIndex again(folder());
    QVERIFY(again.sync({}, {}, SessionIndex::Texts::Later).stored);
    const SessionIndex::TextSync rest = again.indexTexts();
    QVERIFY(rest.stored);
    QCOMPARE(rest.pending, 0);
    QCOMPARE(other.text(kStoredTexts), QString::number(count) + QStringLiteral("|0"));
    QCOMPARE(other.text("PRAGMA integrity_check"), QStringLiteral("ok"));
}

void TestSessionIndex::packedTextsReadBackAsWritten_data()
{
    QTest::addColumn<QStringList>("lines");
    QRandomGenerator random(5);
    QString noise; // nothing to compress
    for (int i = 0; i < 3000; ++i)
        noise.append(QChar(char16_t(0x4E00 + random.bounded(0x5000))));
    QTest::newRow("none") << QStringList{};
    QTest::newRow("empty lines") << QStringList{QString(), QString(), QString()};
    QTest::newRow("NUL, controls, line breaks") << QStringList{QStringLiteral("a") + QChar(0) + QStringLiteral("b"),
                                                               QStringLiteral("\t\r\n\x01"), QString(QChar(0))};
    QTest::newRow("lone surrogates") << QStringList{QString(QChar(0xD800)), QStringLiteral("x") + QChar(0xDFFF),
                                                    QString(QChar(0xDBFF)) + QChar(0xD800)};
    QTest::newRow("emoji sequences, combining marks") << QStringList{
        QStringLiteral("👨‍👩‍👧 🇯🇵 e\u0301 \uFEFF先頭"), QStringLiteral("\U0010FFFF")};
    // Bytes like zstd's frame magic at a text's start: "(" then "µ/" and U+FFFD.
    QTest::newRow("magic-like start") << QStringList{QStringLiteral("(\u00B5/\uFFFD"), QStringLiteral("(")};
    QTest::newRow("one long repeated line") << QStringList{QStringLiteral("予算 ").repeated(40000)};
    QTest::newRow("incompressible lines") << QStringList{noise, noise.left(100), noise.right(2500)};
    QStringList many;
    for (int i = 0; i < 700; ++i)
        many.append(QStringLiteral("%1 行目の発話 review %2").arg(i).arg(random.generate()));
    QTest::newRow("many lines over many chunks") << many;
}

void TestSessionIndex::packedTextsReadBackAsWritten()
{
    // Every chunk of texts, as the index stores it (packed), reads back as written: each entry's
    // text and id, in order; a chunk stored as it is (an index of an earlier version) reads the
    // same; a damaged frame is no chunk.
    QFETCH(QStringList, lines);
    TranscriptSession session =
        makeSession(QStringLiteral("t"), day(1), lines, {QStringLiteral("チャット"), QString()});
    const SearchPostings::Stored stored = SearchPostings::store(session);
    QList<SearchPostings::EntryText> plain;
    QList<SearchPostings::EntryText> unpacked;
    QByteArray room;
    for (const auto &[first, chunk] : stored.chunks) {
        const QByteArray packed = SearchPostings::packChunk(chunk);
        QVERIFY(packed.size() <= chunk.size());
        const std::optional<QByteArrayView> back = SearchPostings::unpackChunk(packed, room);
        QVERIFY(back);
        QCOMPARE(back->toByteArray(), chunk);
        const std::optional<QByteArrayView> asItIs = SearchPostings::unpackChunk(chunk, room);
        QVERIFY(asItIs);
        QCOMPARE(asItIs->toByteArray(), chunk);
        unpacked.append(SearchPostings::entriesIn(*back));
        plain.append(SearchPostings::entriesIn(chunk));
        // With a dictionary too: it reads back only with it.
        const QByteArray withDictionary = SearchPostings::packChunk(chunk, testDictionary());
        QVERIFY(withDictionary.size() <= chunk.size());
        const std::optional<QByteArrayView> again = SearchPostings::unpackChunk(withDictionary, room, testDictionary());
        QVERIFY(again);
        QCOMPARE(again->toByteArray(), chunk);
        if (SearchPostings::chunkDictionaryOf(withDictionary) != 0)
            QVERIFY(!SearchPostings::unpackChunk(withDictionary, room));
        if (packed != chunk) {
            QByteArray damaged = packed;
            damaged[damaged.size() / 2] = char(damaged[damaged.size() / 2] ^ 0x5A);
            damaged.chop(1);
            QVERIFY(!SearchPostings::unpackChunk(damaged, room));
        }
    }
    QStringList texts;
    QList<QUuid> ids;
    for (const TranscriptSegment &segment : std::as_const(session.segments)) {
        texts.append(segment.text);
        ids.append(segment.id);
    }
    for (const ChatMessage &message : std::as_const(session.chat)) {
        texts.append(message.text);
        ids.append(message.id);
    }
    QCOMPARE(unpacked.size(), texts.size());
    for (qsizetype i = 0; i < texts.size(); ++i) {
        QCOMPARE(unpacked[i].text, texts[i]);
        QCOMPARE(unpacked[i].id, ids[i]);
        QCOMPARE(plain[i].text, texts[i]);
    }
}

void TestSessionIndex::changesWhileClosedArePickedUp_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("filesRead");
    // A file written while no index was open is also one whose row a crash kept from being set.
    QTest::newRow("edited") << "edited" << 1;
    QTest::newRow("edited to the same size, replaced whole") << "same size" << 1;
    QTest::newRow("edited to the same size in place") << "in place" << 1;
    QTest::newRow("edited in place, its modification time put back") << "time put back" << 1;
    QTest::newRow("added") << "added" << 1;
    QTest::newRow("copied in by an import") << "imported" << 1;
    QTest::newRow("removed") << "removed" << 0;
    QTest::newRow("nothing") << "nothing" << 0;
}

void TestSessionIndex::changesWhileClosedArePickedUp()
{
    QFETCH(QString, change);
    QFETCH(int, filesRead);
    TranscriptSession a = makeSession(QStringLiteral("aaaa"), day(1), {QStringLiteral("朝会")});
    const TranscriptSession b = makeSession(QStringLiteral("bbbb"), day(2), {QStringLiteral("定例")});
    const TranscriptSession c = makeSession(QStringLiteral("cccc"), day(3), {QStringLiteral("振り返り")});
    for (const auto &s : {a, b, c})
        QVERIFY(SessionPersistence::save(s));
    {
        SessionIndex index(folder());
        QCOMPARE(index.sync().filesRead, 3);
    }

    QString expectTitle;
    if (change == u"edited") {
        QVERIFY(SessionPersistence::updateSync(a.id, [](TranscriptSession &s) { s.title = QStringLiteral("edited"); }));
        expectTitle = QStringLiteral("edited");
    } else if (change == u"same size") {
        const qint64 size = QFileInfo(pathOf(a)).size();
        QVERIFY(SessionPersistence::updateSync(a.id, [](TranscriptSession &s) { s.title = QStringLiteral("zzzz"); }));
        QCOMPARE(QFileInfo(pathOf(a)).size(), size);
        expectTitle = QStringLiteral("zzzz");
    } else if (change == u"in place") {
        // An editor that writes into the file itself: same size, same inode, a later time.
        QFile file(pathOf(a));
        QVERIFY(file.open(QIODevice::ReadWrite));
        QByteArray bytes = file.readAll();
        const qsizetype at = bytes.indexOf("\"aaaa\"");
        QVERIFY(at >= 0);
        bytes.replace(at, 6, "\"yyyy\"");
        QVERIFY(file.seek(0));
        QCOMPARE(file.write(bytes), bytes.size());
        file.close();
        const FileStamp before = *FileStamp::ofPath(pathOf(a));
        const timespec times[2] = {{0, UTIME_OMIT}, {before.modifiedNs / 1000000000 + 1, 0}};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(pathOf(a)).constData(), times, 0), 0);
        expectTitle = QStringLiteral("yyyy");
    } else if (change == u"time put back") {
        // Same size, same inode, and the modification time as it was (touch -r, rsync -t): only
        // the status change time tells.
        const FileStamp before = *FileStamp::ofPath(pathOf(a));
        QFile file(pathOf(a));
        QVERIFY(file.open(QIODevice::ReadWrite));
        QByteArray bytes = file.readAll();
        const qsizetype at = bytes.indexOf("\"aaaa\"");
        QVERIFY(at >= 0);
        bytes.replace(at, 6, "\"xxxx\"");
        QVERIFY(file.seek(0));
        QCOMPARE(file.write(bytes), bytes.size());
        file.close();
        const timespec times[2] = {{0, UTIME_OMIT},
                                   {before.modifiedNs / 1000000000, long(before.modifiedNs % 1000000000)}};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(pathOf(a)).constData(), times, 0), 0);
        const FileStamp after = *FileStamp::ofPath(pathOf(a));
        QCOMPARE(after.size, before.size);
        QCOMPARE(after.modifiedNs, before.modifiedNs);
        QCOMPARE(after.inode, before.inode);
        expectTitle = QStringLiteral("xxxx");
    } else if (change == u"added") {
        a = makeSession(QStringLiteral("new"), day(4), {QStringLiteral("追加")});
        QVERIFY(SessionPersistence::save(a));
        expectTitle = QStringLiteral("new");
    } else if (change == u"imported") {
        QTemporaryDir elsewhere;
        a = makeSession(QStringLiteral("imported"), day(5), {QStringLiteral("取り込み")});
        const QString source = elsewhere.filePath(QStringLiteral("x.json"));
        WRITE_BYTES(source, *json::encodeSessionFile(a));
        QVERIFY(AtomicFile::copyNew(source, pathOf(a)));
        expectTitle = QStringLiteral("imported");
    } else if (change == u"removed") {
        SessionPersistence::remove(a);
    }

    SessionIndex index(folder());
    const SessionIndex::Sync sync = index.sync();
    QVERIFY(sync.stored);
    QCOMPARE(sync.filesRead, filesRead);
    VERIFY_ROWS_OF_THE_FILES(sync);
    const QHash<QString, SessionIndexRow> rows = byFile(sync.rows);
    QCOMPARE(rows.contains(SessionPersistence::fileName(a.id)), change != u"removed");
    if (!expectTitle.isEmpty())
        QCOMPARE(rows.value(SessionPersistence::fileName(a.id)).title, expectTitle);
    // The index holds it now.
    QCOMPARE(SessionIndex(folder()).sync().filesRead, 0);
}

void TestSessionIndex::unreadableFilesAreReportedAndLeftAlone()
{
    const TranscriptSession good = makeSession(QStringLiteral("good"), day(1), {QStringLiteral("一")});
    QVERIFY(SessionPersistence::save(good));
    QTemporaryDir elsewhere;
    const QString target = elsewhere.filePath(QStringLiteral("target.json"));
    WRITE_BYTES(target, *json::encodeSessionFile(makeSession(QStringLiteral("linked"), day(2), {})));
    WRITE_BYTES(folder() + QStringLiteral("/broken.json"), "{\"id\": \"not a record\"");
    QVERIFY(QFile::link(target, folder() + QStringLiteral("/link.json")));
    QCOMPARE(::mkfifo(QFile::encodeName(folder() + QStringLiteral("/pipe.json")).constData(), 0600), 0);
    QVERIFY(QDir(folder()).mkdir(QStringLiteral("folder.json")));
    WRITE_BYTES(folder() + QStringLiteral("/notes.txt"), "not a session");
    const QMap<QString, QByteArray> before = folderContents();

    for (int round = 0; round < 2; ++round) {
        SessionIndex index(folder());
        const SessionIndex::Sync sync = index.sync();
        QVERIFY(sync.stored);
        QCOMPARE(fileNames(sync.rows), QStringList{SessionPersistence::fileName(good.id)});
        QCOMPARE(
            sync.unreadable,
            (QStringList{QStringLiteral("broken.json"), QStringLiteral("link.json"), QStringLiteral("pipe.json")}));
        // Read the first time, as loadAll() reads them: each says why once; after a restart too,
        // they are not read again while they stay as they were.
        QCOMPARE(m_log.takeDebugMessages(u"セッションファイルを読めません: ").size(), round == 0 ? 3 : 0);
        QCOMPARE(folderContents(), before);
    }

    // Once it is a record, it is read.
    const TranscriptSession fixed = makeSession(QStringLiteral("fixed"), day(3), {});
    QVERIFY(AtomicFile::write(folder() + QStringLiteral("/broken.json"), *json::encodeSessionFile(fixed)));
    SessionIndex index(folder());
    const SessionIndex::Sync sync = index.sync();
    QCOMPARE(byFile(sync.rows).value(QStringLiteral("broken.json")).id, fixed.id);
    QCOMPARE(sync.unreadable, (QStringList{QStringLiteral("link.json"), QStringLiteral("pipe.json")}));
}

void TestSessionIndex::refusedFileIsReadAgainOnceItChanges_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("rewritten in place") << QStringLiteral("rewritten");
    QTest::newRow("touched") << QStringLiteral("touched");
    QTest::newRow("replaced by a copy") << QStringLiteral("replaced");
    QTest::newRow("removed, then put back") << QStringLiteral("removed");
}

void TestSessionIndex::refusedFileIsReadAgainOnceItChanges()
{
    QFETCH(QString, change);
    QVERIFY(SessionPersistence::save(makeSession(QStringLiteral("good"), day(1), {QStringLiteral("一")})));
    const QString broken = folder() + QStringLiteral("/broken.json");
    const QByteArray bytes = "{\"id\": \"not a record\"";
    WRITE_BYTES(broken, bytes);
    // Each sync by an index of its own, as at each start: what one refused the next one knows.
    const auto reads = [this] {
        const SessionIndex::Sync sync = SessionIndex(folder()).sync();
        [&] { QVERIFY(sync.stored); }();
        return qMakePair(sync.unreadable, m_log.takeDebugMessages(u"セッションファイルを読めません: ").size());
    };
    const QStringList refused{QStringLiteral("broken.json")};
    QCOMPARE(reads(), qMakePair(refused, qsizetype(1)));
    QCOMPARE(reads(), qMakePair(refused, qsizetype(0)));

    if (change == u"rewritten") {
        WRITE_BYTES(broken, bytes + "  ");
    } else if (change == u"touched") {
        QFile file(broken);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600), QFileDevice::FileModificationTime));
    } else if (change == u"replaced") {
        QVERIFY(AtomicFile::write(broken, bytes));
    } else {
        QVERIFY(QFile::remove(broken));
        QCOMPARE(reads(), qMakePair(QStringList(), qsizetype(0)));
        WRITE_BYTES(broken, bytes);
    }
    // Changed: read again, and said again once.
    QCOMPARE(reads(), qMakePair(refused, qsizetype(1)));
    QCOMPARE(reads(), qMakePair(refused, qsizetype(0)));
}

void TestSessionIndex::refusalsAreRememberedWithoutAnIndex()
{
    // A folder with something in it at the index's place: no index can be opened.
    QVERIFY(QDir(folder()).mkpath(SessionIndex::fileName() + QStringLiteral("/kept")));
    WRITE_BYTES(folder() + QStringLiteral("/broken.json"), "[1, 2");
    SessionIndex index(folder());
    for (int round = 0; round < 2; ++round) {
        const SessionIndex::Sync sync = index.sync();
        QVERIFY(!sync.stored);
        QCOMPARE(sync.unreadable, QStringList{QStringLiteral("broken.json")});
        QCOMPARE(m_log.takeDebugMessages(u"セッションファイルを読めません: ").size(), round == 0 ? 1 : 0);
    }
}

void TestSessionIndex::writesSetTheirRowsOnTheQueue()
{
    auto index = std::make_shared<SessionIndex>(folder());
    QVERIFY(index->sync().stored);
    SessionPersistence::attachIndex(index);
    // Another connection sees each change without reading a file again.
    SessionIndex reader(folder());

    const TranscriptSession a = makeSession(QStringLiteral("週次定例"), day(1), {QStringLiteral("予算の確認")});
    QVERIFY(SessionPersistence::save(a));
    SessionIndex::Sync seen = reader.sync();
    QCOMPARE(seen.filesRead, 0);
    QCOMPARE(fileNames(seen.rows), QStringList{SessionPersistence::fileName(a.id)});
    QCOMPARE(index->candidates(QStringLiteral("予算")), std::optional<QList<QUuid>>(QList<QUuid>{a.id}));

    QVERIFY(
        SessionPersistence::updateSync(a.id, [](TranscriptSession &s) { s.title = QStringLiteral("Terraform 移行"); }));
    seen = reader.sync();
    QCOMPARE(seen.filesRead, 0);
    QCOMPARE(seen.rows.value(0).title, QStringLiteral("Terraform 移行"));
    VERIFY_ROWS_OF_THE_FILES(seen);
    QCOMPARE(index->candidates(QStringLiteral("TERRAFORM")), std::optional<QList<QUuid>>(QList<QUuid>{a.id}));
    QCOMPARE(index->candidates(QStringLiteral("週次定例")), std::optional<QList<QUuid>>(QList<QUuid>{}));

    SessionPersistence::remove(a);
    seen = reader.sync();
    QCOMPARE(seen.filesRead, 0);
    QVERIFY(seen.rows.isEmpty());
    QCOMPARE(index->candidates(QStringLiteral("terraform")), std::optional<QList<QUuid>>(QList<QUuid>{}));
    QVERIFY(m_log.takeDebugMessages(u"セッション索引").isEmpty());
}

void TestSessionIndex::listingBeforeTheFolder_data()
{
    QTest::addColumn<QString>("change"); // made after the listing, before the sync that compares with it
    QTest::newRow("nothing") << "nothing";
    QTest::newRow("a file edited by someone else") << "edited";
    QTest::newRow("a session written through the index") << "written";
    QTest::newRow("a file removed") << "removed";
    QTest::newRow("a file added") << "added";
}

void TestSessionIndex::listingBeforeTheFolder()
{
    // A start lists the rows the index holds and compares the folder with that listing later:
    // what changed in between is found, and a row set by a write in between is kept.
    QFETCH(QString, change);
    const TranscriptSession a = makeSession(QStringLiteral("aaaa"), day(1), {QStringLiteral("朝会")});
    const TranscriptSession b = makeSession(QStringLiteral("bbbb"), day(2), {QStringLiteral("定例")});
    const TranscriptSession c = makeSession(QStringLiteral("cccc"), day(2), {QStringLiteral("同時刻")});
    for (const auto &s : {a, b, c})
        QVERIFY(SessionPersistence::save(s));
    const QList<SessionIndexRow> built = SessionIndex(folder()).sync().rows;

    auto index = std::make_shared<SessionIndex>(folder());
    SessionIndex::Listing listing = index->list();
    QVERIFY(listing.rows() == built); // the order of a sync's rows, equal starts by file name
    const QList<SessionIndexRow> listed = listing.rows();
    if (change == u"edited") {
        QVERIFY(SessionPersistence::updateSync(a.id, [](TranscriptSession &s) { s.title = QStringLiteral("外で"); }));
    } else if (change == u"written") {
        SessionPersistence::attachIndex(index);
        QVERIFY(
            SessionPersistence::updateSync(b.id, [](TranscriptSession &s) { s.title = QStringLiteral("索引経由"); }));
        SessionPersistence::attachIndex(nullptr);
    } else if (change == u"removed") {
        SessionPersistence::remove(c);
    } else if (change == u"added") {
        QVERIFY(SessionPersistence::save(makeSession(QStringLiteral("dddd"), day(3), {QStringLiteral("追加")})));
    }

    const SessionIndex::Sync sync = index->sync({}, std::move(listing));
    QVERIFY(sync.stored);
    VERIFY_ROWS_OF_THE_FILES(sync);
    if (change == u"nothing")
        QVERIFY(sync.rows.isSharedWith(listed)); // the very list listed
    else
        QVERIFY(sync.rows != listed);
    // The index holds the folder as it is: the next start reads no file and lists the same.
    const SessionIndex::Sync next = SessionIndex(folder()).sync();
    QCOMPARE(next.filesRead, 0);
    QVERIFY(next.rows == sync.rows);
    QVERIFY(SessionIndex(folder()).list().rows() == sync.rows);
}

void TestSessionIndex::listingShowsOnlyRowsOfTheFilesAsTheyAre_data()
{
    QTest::addColumn<QString>("change"); // made while no index was open
    QTest::addColumn<QStringList>("listed"); // the titles listed before the sync
    const QStringList all{QStringLiteral("cccc"), QStringLiteral("bbbb"), QStringLiteral("aaaa")};
    QTest::newRow("nothing") << "nothing" << all;
    QTest::newRow("a file removed") << "removed" << QStringList{QStringLiteral("cccc"), QStringLiteral("aaaa")};
    QTest::newRow("a file edited by someone else")
        << "edited" << QStringList{QStringLiteral("cccc"), QStringLiteral("aaaa")};
    QTest::newRow("the folder restored from a copy") << "restored" << QStringList{};
}

void TestSessionIndex::listingShowsOnlyRowsOfTheFilesAsTheyAre()
{
    // The rows a start shows before the folder is compared with them are rows of files that are
    // as the rows say: a removed session is not offered, a changed one not shown as it was.
    QFETCH(QString, change);
    QFETCH(QStringList, listed);
    const TranscriptSession a = makeSession(QStringLiteral("aaaa"), day(1), {QStringLiteral("朝会")});
    const TranscriptSession b = makeSession(QStringLiteral("bbbb"), day(2), {QStringLiteral("定例")});
    const TranscriptSession c = makeSession(QStringLiteral("cccc"), day(3), {QStringLiteral("振り返り")});
    for (const auto &s : {a, b, c})
        QVERIFY(SessionPersistence::save(s));
    QVERIFY(SessionIndex(folder()).sync().stored);

    if (change == u"removed") {
        SessionPersistence::remove(b);
    } else if (change == u"edited") {
        QVERIFY(SessionPersistence::updateSync(b.id, [](TranscriptSession &s) { s.title = QStringLiteral("外で"); }));
    } else if (change == u"restored") {
        // Every file copied away and back (a backup restored): the same bytes, new inodes.
        QTemporaryDir elsewhere;
        for (const auto &s : {a, b, c}) {
            const QString away = elsewhere.filePath(SessionPersistence::fileName(s.id));
            QVERIFY(QFile::copy(pathOf(s), away));
            QVERIFY(QFile::remove(pathOf(s)));
            QVERIFY(QFile::copy(away, pathOf(s)));
        }
    }

    auto index = std::make_shared<SessionIndex>(folder());
    SessionIndex::Listing listing = index->list();
    QStringList titles;
    for (const SessionIndexRow &row : listing.rows())
        titles.append(row.title);
    QCOMPARE(titles, listed);
    // The sync compares the folder with every row held: those held back are read again or
    // dropped, and the rows end as the files'.
    const SessionIndex::Sync sync = index->sync({}, std::move(listing));
    QVERIFY(sync.stored);
    VERIFY_ROWS_OF_THE_FILES(sync);
    QVERIFY(SessionIndex(folder()).list().rows() == sync.rows);
}

void TestSessionIndex::indexOfTheVersionBeforeIsBroughtOver_data()
{
    // How the version's tables differ from this one's, and how many files are read again.
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<int>("filesRead");
    QTest::newRow("3") << QByteArray("DROP INDEX sessions_by_id; DROP INDEX sessions_unsearched; DROP INDEX "
                                     "sessions_unread; ALTER TABLE sessions DROP COLUMN changed; ALTER TABLE sessions "
                                     "DROP COLUMN unsearched; DROP TABLE refused; PRAGMA user_version = 3")
                       << 2;
    QTest::newRow("4") << QByteArray("DROP INDEX sessions_unread; DROP TABLE refused; PRAGMA user_version = 4") << 0;
    QTest::newRow("5") << QByteArray("DROP INDEX sessions_unread; PRAGMA user_version = 5") << 0;
    QTest::newRow("6") << QByteArray("PRAGMA user_version = 6") << 0;
    QTest::newRow("7") << QByteArray("PRAGMA user_version = 7") << 0;
}

void TestSessionIndex::indexOfTheVersionBeforeIsBroughtOver()
{
    // An index of a version before keeps its rows through the change (shown at the next start,
    // nothing rebuilt from nothing), and its files are read again once when it knows none of
    // their status change times (version 3).
    QFETCH(QByteArray, before);
    QFETCH(int, filesRead);
    const TranscriptSession a = makeSession(QStringLiteral("aaaa"), day(1), {QStringLiteral("朝会 roadmap")});
    const TranscriptSession b = makeSession(QStringLiteral("bbbb"), day(2), {QStringLiteral("定例 roadmap")});
    for (const auto &s : {a, b})
        QVERIFY(SessionPersistence::save(s));
    const QList<SessionIndexRow> built = SessionIndex(folder()).sync().rows;
    {
        RawDatabase db(indexPath());
        QCOMPARE(db.exec(before.constData()), SQLITE_OK);
    }
    m_log.takeDebugMessages();

    auto index = std::make_shared<SessionIndex>(folder());
    SessionIndex::Listing listing = index->list();
    QCOMPARE(fileNames(listing.rows()), fileNames(built));
    QCOMPARE(RawDatabase(indexPath()).text("PRAGMA user_version"), QString::number(SessionIndex::schemaVersion));
    const SessionIndex::Sync sync = index->sync({}, std::move(listing));
    QVERIFY(sync.stored);
    QCOMPARE(sync.filesRead, qsizetype(filesRead));
    VERIFY_ROWS_OF_THE_FILES(sync);
    QCOMPARE(counted(m_log.takeDebugMessages(), kRebuilt), 0);
    QCOMPARE(index->candidates(QStringLiteral("roadmap"))->size(), 2);
    QCOMPARE(SessionIndex(folder()).sync().filesRead, 0);
}

void TestSessionIndex::searchedTextsOfAnEarlierVersionAreReadAgain()
{
    // An index of the version before holds its searched texts in another coding and its pages at
    // another size. Opened, it keeps its rows, drops those texts (here taken away behind its back,
    // so that an index that kept them would find nothing) and reads them again from the files,
    // on pages of the new size: it answers as an index built now, and no session file changes.
    const TranscriptSession a = makeSession(QStringLiteral("aaaa"), day(1),
                                            {QStringLiteral("朝会 roadmap"), QStringLiteral("来期の予算 review")});
    const TranscriptSession b = makeSession(QStringLiteral("bbbb"), day(2), {QStringLiteral("予算 roadmap の確認")});
    const TranscriptSession c = makeSession(QStringLiteral("cccc"), day(3), {QStringLiteral("定例 deadline")});
    for (const auto &s : {a, b, c})
        QVERIFY(SessionPersistence::save(s));
    const QStringList tokens = HistorySearch::tokens(QStringLiteral("予算 roadmap"));
    QStringList expected;
    QList<SessionIndexRow> built;
    {
        SessionIndex fresh(folder());
        built = fresh.sync().rows;
        const std::optional<SessionIndex::Found> found = fresh.search(tokens);
        QVERIFY(found);
        QCOMPARE(found->hits.size(), 2);
        expected = hitsById(found->hits);
    }
    QHash<QString, QByteArray> files;
    for (const QString &name : QDir(folder()).entryList({QStringLiteral("*.json")}, QDir::Files)) {
        QFile file(folder() + u'/' + name);
        QVERIFY(file.open(QIODevice::ReadOnly));
        files.insert(name, file.readAll());
    }
    {
        RawDatabase db(indexPath());
        QCOMPARE(db.exec("PRAGMA journal_mode = DELETE; PRAGMA page_size = 32768; VACUUM; PRAGMA journal_mode = WAL; "
                         "DELETE FROM grams; DELETE FROM heads; DELETE FROM texts; PRAGMA user_version = 6"),
                 SQLITE_OK);
        QCOMPARE(db.text("PRAGMA page_size"), QStringLiteral("32768"));
    }
    m_log.takeDebugMessages();

    SessionIndex index(folder());
    SessionIndex::Listing listing = index.list();
    QCOMPARE(fileNames(listing.rows()), fileNames(built));
    {
        RawDatabase db(indexPath());
        QCOMPARE(db.text("PRAGMA user_version"), QString::number(SessionIndex::schemaVersion));
        QCOMPARE(db.text("PRAGMA page_size"), QStringLiteral("1024"));
        QCOMPARE(db.text("PRAGMA journal_mode"), QStringLiteral("wal"));
    }
    const SessionIndex::Sync sync = index.sync({}, std::move(listing));
    QVERIFY(sync.stored);
    QCOMPARE(sync.filesRead, 0);
    QCOMPARE(sync.textsPending, 0);
    VERIFY_ROWS_OF_THE_FILES(sync);
    const std::optional<SessionIndex::Found> found = index.search(tokens);
    QVERIFY(found);
    QVERIFY(found->unread.isEmpty());
    QCOMPARE(hitsById(found->hits), expected);
    QCOMPARE(counted(m_log.takeDebugMessages(), kRebuilt), 0);
    for (auto file = files.cbegin(); file != files.cend(); ++file) {
        QFile now(folder() + u'/' + file.key());
        QVERIFY(now.open(QIODevice::ReadOnly));
        QCOMPARE(now.readAll(), file.value());
    }
    QCOMPARE(QDir(folder()).entryList({QStringLiteral("*.json")}, QDir::Files).size(), files.size());
}

void TestSessionIndex::copiesOfASessionFileAreSetAside_data()
{
    QTest::addColumn<QString>("first"); // the names of two files of one session
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("kept"); // the session's file
    const QString own = QStringLiteral("OWN");
    // The copy's name sorts before the session's own file.
    QTest::newRow("a conflicted copy beside the session's file")
        << own << QStringLiteral("OWN (conflicted copy).json") << own;
    QTest::newRow("a restored backup beside the session's file") << QStringLiteral("backup.json") << own << own;
    QTest::newRow("two files of other names")
        << QStringLiteral("b.json") << QStringLiteral("a.json") << QStringLiteral("a.json");
}

void TestSessionIndex::copiesOfASessionFileAreSetAside()
{
    // Two files hold one session, each with a word of its own: the session's row is its own
    // file's alone, the copy's text is found nowhere, and the copy is said as one.
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, kept);
    const TranscriptSession other = makeSession(QStringLiteral("other"), day(1), {QStringLiteral("別 roadmap")});
    QVERIFY(SessionPersistence::save(other));
    TranscriptSession session = makeSession(QStringLiteral("one"), day(2), {QStringLiteral("共通 roadmap")});
    const QString own = SessionPersistence::fileName(session.id);
    const auto named = [&own](QString name) {
        return name == u"OWN" ? own : name.replace(QStringLiteral("OWN"), QFileInfo(own).completeBaseName());
    };
    const QString keptName = named(kept);
    const QString firstName = named(first);
    const QString secondName = named(second);
    const QString copyName = firstName == keptName ? secondName : firstName;
    TranscriptSession copy = session;
    session.segments.append(
        TranscriptSegment::make(QStringLiteral("本物 original"), session.engine, 9, 10, session.startedAt, 9));
    copy.segments.append(
        TranscriptSegment::make(QStringLiteral("写し duplicate"), session.engine, 9, 10, session.startedAt, 9));
    WRITE_BYTES(folder() + u'/' + keptName, *json::encodeSessionFile(session));
    WRITE_BYTES(folder() + u'/' + copyName, *json::encodeSessionFile(copy));

    for (int start = 0; start < 2; ++start) { // building the index, then from the index
        SessionIndex index(folder());
        const SessionIndex::Listing listing = index.list();
        const SessionIndex::Sync sync = index.sync();
        QVERIFY(sync.stored);
        QCOMPARE(sync.copies, QStringList{copyName});
        QStringList names{SessionPersistence::fileName(other.id), keptName};
        names.sort();
        QCOMPARE(fileNames(sync.rows), names);
        if (start == 1) {
            QCOMPARE(fileNames(listing.rows()), fileNames(sync.rows));
            QCOMPARE(listing.copies(), QStringList{copyName});
        }
        QCOMPARE(byFile(sync.rows).value(keptName).lineCount, 2);
        for (const auto &[word, hits] :
             {std::pair{QStringLiteral("original"), 1}, std::pair{QStringLiteral("duplicate"), 0},
              std::pair{QStringLiteral("roadmap"), 2}}) {
            const std::optional<SessionIndex::Found> found = index.search(HistorySearch::tokens(word));
            QVERIFY(found);
            QCOMPARE(found->hits.size(), hits);
            QVERIFY(found->unknown.isEmpty());
            for (const SessionIndex::Hit &hit : found->hits)
                QCOMPARE(hit.hitCount, 1);
            SessionIndex::SearchOptions one;
            one.sessions = QList<QUuid>{session.id};
            QCOMPARE(index.search(HistorySearch::tokens(word), one)->hits.size(), word == u"duplicate" ? 0 : 1);
        }
    }
}

void TestSessionIndex::longListingIsReadInParts()
{
    // A listing long enough to be read on several connections at once holds every row in the
    // order of a sync's rows (three sessions to each start: equal starts by file name, across the
    // parts' bounds too), and a sync compares the folder with it as with any listing.
    const int count = 8500;
    for (int i = 0; i < count; ++i) {
        QVERIFY(SessionPersistence::save(
            makeSession(QStringLiteral("会議 %1").arg(i), day(1).addSecs(qint64(i / 3) * 3600), {})));
    }
    const QList<SessionIndexRow> built = SessionIndex(folder()).sync().rows;
    QCOMPARE(built.size(), count);

    auto index = std::make_shared<SessionIndex>(folder());
    SessionIndex::Listing listing = index->list();
    QVERIFY(listing.rows() == built);
    const QList<SessionIndexRow> listed = listing.rows();
    const SessionIndex::Sync sync = index->sync({}, std::move(listing));
    QVERIFY(sync.stored);
    QCOMPARE(sync.filesRead, 0);
    QVERIFY(sync.rows.isSharedWith(listed));
}

void TestSessionIndex::textsPackedWithADictionaryAnswerAsWithout()
{
    // A text pass over a history large enough trains a dictionary for the chunks of texts and
    // keeps it in the index. The chunks stored before it (a sync that read the texts at once)
    // name none, those of the pass and of a later sync name it, and every search answers as an
    // index without one, hit for hit and entry for entry, there and once opened again.
    saveSessions(QStringLiteral("前 %1"), 0, 5);
    SessionIndex index(folder());
    QVERIFY(index.sync().stored);
    QCOMPARE(RawDatabase(indexPath()).text("SELECT count(*) FROM dictionaries"), QStringLiteral("0"));
    saveSessions(QStringLiteral("後 %1"), 5, 60);
    QCOMPARE(index.sync({}, {}, SessionIndex::Texts::Later).textsPending, 60);
    const SessionIndex::TextSync texts = index.indexTexts();
    QVERIFY(texts.stored);
    QCOMPARE(texts.indexed, 60);
    saveSessions(QStringLiteral("更に %1"), 65, 1);
    QCOMPARE(index.sync().filesRead, 1);
    {
        RawDatabase db(indexPath());
        QCOMPARE(db.text("SELECT count(*) FROM dictionaries"), QStringLiteral("1"));
        const qint64 id = db.text("SELECT id FROM dictionaries").toLongLong();
        QVERIFY(id > 0);
        const auto chunksOf = [&db](const char *title) {
            const QByteArray numbers = QByteArray("(SELECT number FROM sessions WHERE title LIKE '") + title + "%')";
            QList<QByteArray> chunks = db.blobs("SELECT data FROM heads WHERE number IN " + numbers);
            std::vector<std::pair<qsizetype, QByteArrayView>> ofRow;
            for (const QByteArray &row : db.blobs("SELECT data FROM texts WHERE key >> 24 IN " + numbers)) {
                if (!SearchPostings::chunksOfRow(row, ofRow))
                    return QList<QByteArray>{};
                for (const auto &chunk : ofRow)
                    chunks.append(chunk.second.toByteArray());
            }
            return chunks;
        };
        QVERIFY(chunksOf("前").size() >= 5 * 2); // a head and more chunks each
        QCOMPARE(dictionaryNamed(chunksOf("前")), 0);
        QCOMPARE(dictionaryNamed(chunksOf("後")), id);
        QCOMPARE(dictionaryNamed(chunksOf("更に")), id);
    }

    QTemporaryDir other;
    QVERIFY(other.isValid());
    for (const QString &name : QDir(folder()).entryList({QStringLiteral("*.json")}, QDir::Files))
        QVERIFY(QFile::copy(folder() + u'/' + name, other.filePath(name)));
    SessionIndex without(other.path());
    QVERIFY(without.sync().stored);
    QCOMPARE(RawDatabase(other.filePath(SessionIndex::fileName())).text("SELECT count(*) FROM dictionaries"),
             QStringLiteral("0"));
    SessionIndex again(folder());
    QCOMPARE(again.sync().filesRead, 0);
    for (const QString &query : {QStringLiteral("予算 roadmap"), QStringLiteral("第3回"), QStringLiteral("確認 199"),
                                 QStringLiteral("前 2"), QStringLiteral("チャット 1"), QStringLiteral("更に")}) {
        const QStringList expected = answers(without, query);
        QVERIFY2(expected.size() > 1, qPrintable(query));
        QCOMPARE(answers(index, query), expected);
        QCOMPARE(answers(again, query), expected);
    }
    QVERIFY(m_log.takeDebugMessages(u"セッション索引").isEmpty());
}

void TestSessionIndex::chunksOfADictionaryGoneOrChangedAreDamage_data()
{
    QTest::addColumn<QByteArray>("damage");
    QTest::addColumn<bool>("rebuilt"); // found as the index is opened, else by a search
    QTest::newRow("removed") << QByteArray("DELETE FROM dictionaries") << false;
    QTest::newRow("table dropped") << QByteArray("DROP TABLE dictionaries") << false;
    QTest::newRow("one byte changed") << QByteArray(
        "UPDATE dictionaries SET data = substr(data, 1, 99) || CASE WHEN substr(data, 100, 1) = "
        "X'5A' THEN X'A5' ELSE X'5A' END || substr(data, 101)")
                                      << true;
    QTest::newRow("cut short") << QByteArray("UPDATE dictionaries SET data = substr(data, 1, length(data) - 1)")
                               << true;
    QTest::newRow("too large") << QByteArray("UPDATE dictionaries SET data = zeroblob(4 << 20)") << true;
}

void TestSessionIndex::chunksOfADictionaryGoneOrChangedAreDamage()
{
    // Chunks that name a dictionary the index no longer holds, or holds changed, are damage: said
    // once, never a crash. A changed dictionary is found as the index is opened, which builds it
    // again; chunks of a dictionary gone leave their searches to the files, as a damaged chunk
    // does.
    QFETCH(QByteArray, damage);
    QFETCH(bool, rebuilt);
    saveSessions(QStringLiteral("会議 %1"), 0, 60);
    {
        SessionIndex index(folder());
        QVERIFY(index.sync({}, {}, SessionIndex::Texts::Later).stored);
        QCOMPARE(index.indexTexts().indexed, 60);
    }
    QCOMPARE(RawDatabase(indexPath()).text("SELECT count(*) FROM dictionaries"), QStringLiteral("1"));
    QCOMPARE(RawDatabase(indexPath()).exec(damage.constData()), SQLITE_OK);
    m_log.takeDebugMessages();

    SessionIndex index(folder());
    const SessionIndex::Sync sync = index.sync();
    QVERIFY(sync.stored);
    VERIFY_ROWS_OF_THE_FILES(sync);
    QCOMPARE(sync.filesRead, rebuilt ? 60 : 0);
    const QStringList answered = answers(index, QStringLiteral("予算 roadmap"));
    const QStringList debug = m_log.takeDebugMessages();
    QCOMPARE(counted(debug, kRebuilt), rebuilt ? 1 : 0);
    if (rebuilt) {
        QCOMPARE(counted(debug, kUnusable), 0);
        QCOMPARE(answered.size(), 60 + 1);
    } else {
        QCOMPARE(counted(debug, kUnusable), 1);
        QCOMPARE(answered, QStringList{QStringLiteral("cannot tell")});
    }
    QCOMPARE(RawDatabase(indexPath()).text("PRAGMA integrity_check"), QStringLiteral("ok"));
}

void TestSessionIndex::damagedIndexIsRebuilt_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<bool>("logged"); // one line says the index starts again
    QTest::newRow("garbage bytes") << "garbage" << true;
    QTest::newRow("truncated to half") << "half" << true;
    QTest::newRow("truncated to nothing") << "nothing" << false; // an empty file is a new database
    QTest::newRow("every page but the first overwritten") << "pages" << true;
    QTest::newRow("another schema version") << "version" << true;
    QTest::newRow("a database of something else") << "foreign" << true;
    QTest::newRow("garbage in the write-ahead log") << "wal" << false; // SQLite drops a log it cannot read
    QTest::newRow("an empty folder") << "folder" << true;
    QTest::newRow("a link to another file") << "link" << true;
    QTest::newRow("a dangling link") << "dangling" << true;
}

void TestSessionIndex::damagedIndexIsRebuilt()
{
    QFETCH(QString, damage);
    QFETCH(bool, logged);
    QRandomGenerator random(7);
    for (int i = 0; i < 20; ++i) {
        QStringList lines;
        for (int j = 0; j < 30; ++j)
            lines.append(QStringLiteral("行 %1 の内容 roadmap %2").arg(j).arg(random.generate()));
        QVERIFY(SessionPersistence::save(makeSession(QStringLiteral("会議 %1").arg(i), day(1 + i % 28), lines)));
    }
    {
        SessionIndex index(folder());
        QVERIFY(index.sync().stored);
    } // the last connection's close folds the log into the file
    QVERIFY(!QFileInfo::exists(indexPath() + QStringLiteral("-wal")));

    QTemporaryDir elsewhere;
    const QString other = elsewhere.filePath(QStringLiteral("other"));
    WRITE_BYTES(other, "the user's own file");
    const qint64 size = QFileInfo(indexPath()).size();
    const qint64 page = [] {
        QFile file(indexPath());
        const QByteArray header = file.open(QIODevice::ReadOnly) ? file.read(18) : QByteArray();
        return header.size() == 18 ? qint64(uchar(header[16])) << 8 | uchar(header[17]) : 0;
    }();
    QVERIFY(page >= 512);
    QVERIFY(size > 4 * page);
    if (damage == u"garbage" || damage == u"half" || damage == u"nothing" || damage == u"pages") {
        QFile file(indexPath());
        QVERIFY(file.open(QIODevice::ReadWrite));
        if (damage == u"garbage") {
            QByteArray bytes(64 * 1024, Qt::Uninitialized);
            random.fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
            QVERIFY(file.resize(0));
            file.write(bytes);
        } else if (damage == u"pages") {
            QVERIFY(file.seek(page));
            file.write(QByteArray(size - page, '\xA5'));
        } else {
            QVERIFY(file.resize(damage == u"half" ? size / 2 : 0));
        }
    } else if (damage == u"version") {
        RawDatabase(indexPath()).exec("PRAGMA user_version = 99");
    } else if (damage == u"foreign") {
        QVERIFY(QFile::remove(indexPath()));
        RawDatabase db(indexPath(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        QCOMPARE(db.exec("CREATE TABLE notes(text TEXT); INSERT INTO notes VALUES('x')"), SQLITE_OK);
    } else if (damage == u"wal") {
        QByteArray bytes(32 * 1024, '\x5A');
        WRITE_BYTES(indexPath() + QStringLiteral("-wal"), bytes);
    } else {
        QVERIFY(QFile::remove(indexPath()));
        if (damage == u"folder")
            QVERIFY(QDir().mkdir(indexPath()));
        else
            QVERIFY(QFile::link(damage == u"link" ? other : elsewhere.filePath(QStringLiteral("none")), indexPath()));
    }
    const QMap<QString, QByteArray> before = folderContents();

    SessionIndex index(folder());
    const SessionIndex::Sync sync = index.sync();
    QVERIFY(sync.stored);
    VERIFY_ROWS_OF_THE_FILES(sync);
    QCOMPARE(sync.rows.size(), 20);
    const QStringList debug = m_log.takeDebugMessages();
    QCOMPARE(counted(debug, kRebuilt), logged ? 1 : 0);
    QCOMPARE(counted(debug, kUnusable), 0);
    QCOMPARE(folderContents(), before);
    QVERIFY(QFileInfo(indexPath()).isFile() && !QFileInfo(indexPath()).isSymLink());
    QCOMPARE(QFile(other).size(), qint64(19)); // the link's target is left as it was
    QCOMPARE(index.candidates(QStringLiteral("roadmap"))->size(), 20);

    // Built again, it holds: the next start reads nothing.
    QCOMPARE(SessionIndex(folder()).sync().filesRead, 0);
    QCOMPARE(RawDatabase(indexPath()).text("PRAGMA integrity_check"), QStringLiteral("ok"));
}

void TestSessionIndex::fullDiskLeavesTheFilesAndStillLists_data()
{
    QTest::addColumn<test::FullDisk::Kind>("disk");
    QTest::addColumn<bool>("indexBefore");
    for (const auto disk : {test::FullDisk::Kind::FileSizeLimit, test::FullDisk::Kind::FullFileSystem}) {
        const QString name = test::FullDisk::name(disk);
        QTest::addRow("%s, no index yet", qPrintable(name)) << disk << false;
        QTest::addRow("%s, sessions added since the index was built", qPrintable(name)) << disk << true;
    }
}

void TestSessionIndex::fullDiskLeavesTheFilesAndStillLists()
{
    QFETCH(test::FullDisk::Kind, disk);
    QFETCH(bool, indexBefore);
    TOVRA_PREPARE_FULL_DISK(full, disk, SessionPersistence::rootDirectory());
    for (int i = 0; i < 3; ++i)
        QVERIFY(SessionPersistence::save(
            makeSession(QStringLiteral("会議 %1").arg(i), day(1 + i), {QStringLiteral("予算")})));
    if (indexBefore) {
        QVERIFY(SessionIndex(folder()).sync().stored);
        for (int i = 3; i < 5; ++i)
            QVERIFY(SessionPersistence::save(
                makeSession(QStringLiteral("会議 %1").arg(i), day(1 + i), {QStringLiteral("予算")})));
    }
    const QMap<QString, QByteArray> before = folderContents();

    QVERIFY(full->fill());
    SessionIndex::Sync sync;
    {
        SessionIndex index(folder());
        sync = index.sync();
    }
    full->release();

    QVERIFY(!sync.stored);
    QCOMPARE(sync.rows.size(), indexBefore ? 5 : 3);
    VERIFY_ROWS_OF_THE_FILES(sync);
    QCOMPARE(folderContents(), before);
    QVERIFY(m_log.takeDebugMessages(kUnusable).size() >= 1);

    // With room again, the index is complete at the next start.
    SessionIndex index(folder());
    const SessionIndex::Sync after = index.sync();
    QVERIFY(after.stored);
    VERIFY_ROWS_OF_THE_FILES(after);
    QCOMPARE(index.candidates(QStringLiteral("予算"))->size(), indexBefore ? 5 : 3);
    QCOMPARE(folderContents(), before);
}

void TestSessionIndex::busyIndexKeepsAChangedSessionAmongCandidates()
{
    const TranscriptSession a = makeSession(QStringLiteral("週次定例"), day(1), {QStringLiteral("予算の確認")});
    QVERIFY(SessionPersistence::save(a));
    auto index = std::make_shared<SessionIndex>(folder());
    QVERIFY(index->sync().stored);
    SessionPersistence::attachIndex(index);

    {
        // Another copy of the program holds the index's write lock for longer than a change waits.
        RawDatabase other(indexPath());
        QCOMPARE(other.exec("BEGIN IMMEDIATE"), SQLITE_OK);
        const auto written = SessionPersistence::updateSync(
            a.id, [](TranscriptSession &s) { s.title = QStringLiteral("Terraform 移行"); });
        QVERIFY(written);
        QCOMPARE(other.exec("ROLLBACK"), SQLITE_OK);
    }
    QCOMPARE(SessionPersistence::load(a.id)->title, QStringLiteral("Terraform 移行"));
    QCOMPARE(m_log.takeDebugMessages(kUnusable).size(), 1);
    // Its stored text is the old one, so it stays a candidate of whatever is asked.
    QCOMPARE(index->candidates(QStringLiteral("terraform")), std::optional<QList<QUuid>>(QList<QUuid>{a.id}));
    QCOMPARE(index->candidates(QStringLiteral("週次")), std::optional<QList<QUuid>>(QList<QUuid>{a.id}));

    // The next sync finds the stale row by its stamp and reads the file again.
    const SessionIndex::Sync sync = index->sync();
    QCOMPARE(sync.filesRead, 1);
    VERIFY_ROWS_OF_THE_FILES(sync);
    QCOMPARE(index->candidates(QStringLiteral("terraform")), std::optional<QList<QUuid>>(QList<QUuid>{a.id}));
    QCOMPARE(index->candidates(QStringLiteral("週次")), std::optional<QList<QUuid>>(QList<QUuid>{}));
}

void TestSessionIndex::twoCopiesShareTheFolder()
{
    // Two other copies of the program save, rename and sync at once, each through an index on
    // its sessions queue, while this one syncs over and over.
    constexpr int kEach = 40;
    const QStringList tags{QStringLiteral("alpha"), QStringLiteral("bravo")};
    std::vector<std::unique_ptr<QProcess>> peers;
    for (const QString &tag : tags) {
        auto peer = std::make_unique<QProcess>();
        peer->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        peer->start(test::builtPath(TOVRA_INDEX_PEER), {tag, QString::number(kEach)});
        QVERIFY2(peer->waitForStarted(), qPrintable(peer->errorString()));
        peers.push_back(std::move(peer));
    }
    SessionIndex mine(folder());
    int syncs = 0;
    const auto running = [&peers] {
        return std::any_of(peers.begin(), peers.end(),
                           [](const auto &peer) { return peer->state() != QProcess::NotRunning; });
    };
    while (running()) {
        const QStringList names = fileNames(mine.sync().rows);
        QCOMPARE(QSet<QString>(names.cbegin(), names.cend()).size(), names.size());
        ++syncs;
        for (auto &peer : peers)
            peer->waitForFinished(20);
    }
    for (auto &peer : peers) {
        QCOMPARE(peer->exitStatus(), QProcess::NormalExit);
        QCOMPARE(peer->exitCode(), 0);
        QCOMPARE(peer->readAllStandardOutput().trimmed(), QByteArray("ok"));
    }
    QVERIFY(syncs > 0);

    // No session is lost, and the index is whole: a sync puts right whatever a lost race left
    // stale, and the one after it reads nothing.
    QCOMPARE(SessionPersistence::loadAll().size(), 2 * kEach);
    const SessionIndex::Sync sync = mine.sync();
    QVERIFY(sync.stored);
    QCOMPARE(sync.rows.size(), 2 * kEach);
    VERIFY_ROWS_OF_THE_FILES(sync);
    QCOMPARE(SessionIndex(folder()).sync().filesRead, 0);
    {
        RawDatabase db(indexPath());
        QCOMPARE(db.text("PRAGMA integrity_check"), QStringLiteral("ok"));
        QCOMPARE(db.exec("INSERT INTO search(search) VALUES('integrity-check')"), SQLITE_OK);
    }
    for (const QString &tag : tags) {
        for (int i = 0; i < kEach; i += 13) {
            const std::optional<QList<QUuid>> found = mine.candidates(QStringLiteral("%1word%2x").arg(tag).arg(i));
            QVERIFY(found);
            QCOMPARE(found->size(), 1);
        }
    }
}

void TestSessionIndex::candidatesNarrowWithoutLosingAMatch_data()
{
    QTest::addColumn<QString>("query");
    QTest::newRow("a word of a line") << "kubernetes";
    QTest::newRow("two tokens, other case") << "KUBERNETES 移行";
    QTest::newRow("a full-width space between tokens") << "予算\u3000kubernetes";
    QTest::newRow("a two-character token alone") << "予算";
    QTest::newRow("a long and a short token") << "roadmap q3";
    QTest::newRow("one character") << "の";
    QTest::newRow("in the chat") << "共有して";
    QTest::newRow("in the summary, dotted capital I") << "İSTANBUL";
    QTest::newRow("in the attendees, full-width letters") << "ＡＬＩＣＥ";
    QTest::newRow("capital sharp s") << "straße";
    QTest::newRow("Greek final sigma") << "ΛΌΓΟΣ";
    QTest::newRow("two emoji, under three characters") << "😀🎉";
    QTest::newRow("emoji and kana") << "🎉 テスト";
    QTest::newRow("across two lines: no match") << "移行計画 資料";
    QTest::newRow("nowhere") << "terraform";
    QTest::newRow("double quotes") << "\"hi\"";
    QTest::newRow("a lone double quote") << "\"";
    QTest::newRow("query words") << "AND OR NOT";
    QTest::newRow("query syntax") << "NEAR(a b) title:design ^ro* -x (y)";
    QTest::newRow("a column filter") << "text:roadmap";
    QTest::newRow("a tab inside a token") << "the\troadmap";
}

void TestSessionIndex::candidatesNarrowWithoutLosingAMatch()
{
    QFETCH(QString, query);
    QList<TranscriptSession> sessions;
    sessions.append(makeSession(QStringLiteral("週次定例"), day(1),
                                {QStringLiteral("来期の予算を確認します"), QStringLiteral("Kubernetes の移行計画")},
                                {QStringLiteral("資料を共有してください")}));
    sessions.append(makeSession(QStringLiteral("Design review"), day(2),
                                {QStringLiteral("The ROADMAP for Q3"), QStringLiteral("he said \"hi\" AND OR NOT")}));
    sessions.last().attendees = QList<QString>{QStringLiteral("Ａｌｉｃｅ")};
    sessions.last().summary = QStringLiteral("İstanbul の支店");
    sessions.append(makeSession(QStringLiteral("顧客対応"), day(3),
                                {QStringLiteral("STRAẞE 5 の件"), QStringLiteral("ο λόγος του"),
                                 QStringLiteral("絵文字 😀🎉 テスト"), QStringLiteral("the\troadmap")}));
    sessions.append(makeSession(QStringLiteral("まとめ"), day(3, 23), {}));
    sessions.last().isWrapUp = true;
    sessions.last().summary = QStringLiteral("本日のまとめ: text:roadmap");
    for (const auto &s : sessions)
        QVERIFY(SessionPersistence::save(s));

    SessionIndex index(folder());
    QVERIFY(index.sync().stored);
    const std::optional<QList<QUuid>> found = index.candidates(query);
    QVERIFY(found);

    // The sessions whose searched text holds every token; the fixture has no text that holds
    // a token's trigrams without the token, so the candidates are exactly these.
    QSet<QUuid> expected;
    const QStringList tokens = HistorySearch::tokens(query);
    for (const auto &s : sessions) {
        const QString text = HistorySearch::prefilterText(s);
        if (std::all_of(tokens.cbegin(), tokens.cend(), [&text](const QString &t) { return text.contains(t); }))
            expected.insert(s.id);
    }
    QCOMPARE(idSet(*found), expected);
    QCOMPARE(found->size(), expected.size());
}

void TestSessionIndex::candidatesCannotTell()
{
    const TranscriptSession a = makeSession(QStringLiteral("週次定例"), day(1), {QStringLiteral("予算の確認")});
    QVERIFY(SessionPersistence::save(a));
    SessionIndex index(folder());
    // Before a sync the stored texts may be old ones.
    QCOMPARE(index.candidates(QStringLiteral("予算")), std::optional<QList<QUuid>>());
    QVERIFY(index.sync().stored);
    QCOMPARE(index.candidates(QStringLiteral("予算")), std::optional<QList<QUuid>>(QList<QUuid>{a.id}));
    // No token, or none that narrows.
    QCOMPARE(index.candidates(QString()), std::optional<QList<QUuid>>());
    QCOMPARE(index.candidates(QStringLiteral(" \u3000 ")), std::optional<QList<QUuid>>());
    QCOMPARE(index.candidates(QString(QChar(0))), std::optional<QList<QUuid>>());
    QCOMPARE(index.candidates(QString(QChar(0)) + QStringLiteral(" 予算")),
             std::optional<QList<QUuid>>(QList<QUuid>{a.id}));

    // No usable index: a folder with the user's things in it at its place is never removed.
    SessionIndex blocked(folder() + QStringLiteral("/blocked"));
    QVERIFY(QDir().mkpath(blocked.path()));
    WRITE_BYTES(blocked.path() + QStringLiteral("/keep"), "keep");
    const TranscriptSession b = makeSession(QStringLiteral("b"), day(2), {});
    QVERIFY(
        AtomicFile::write(blocked.folder() + u'/' + SessionPersistence::fileName(b.id), *json::encodeSessionFile(b)));
    const SessionIndex::Sync sync = blocked.sync();
    QVERIFY(!sync.stored);
    QCOMPARE(fileNames(sync.rows), QStringList{SessionPersistence::fileName(b.id)});
    QCOMPARE(blocked.candidates(QStringLiteral("予算")), std::optional<QList<QUuid>>());
    QVERIFY(QFileInfo::exists(blocked.path() + QStringLiteral("/keep")));
    const QStringList debug = m_log.takeDebugMessages();
    QCOMPARE(counted(debug, kRebuilt), 1);
    QCOMPARE(counted(debug, kUnusable), 1);
}

QTEST_GUILESS_MAIN(TestSessionIndex)
#include "tst_sessionindex.moc"
