#include "core/base/atomicfile.h"
#include "core/records/historysearch.h"
#include "core/records/recordjson.h"
#include "core/records/sessionindex.h"
#include "core/records/sessionpersistence.h"
#include "foldingcases.h"
#include "indexedhistory.h"
#include "testsupport.h"

#include <sqlite3.h>

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

using namespace tovra;

namespace {

// A history of saved sessions in Japanese and English, in mixed case and with full-width letters,
// the folding cases' texts among their titles, lines, chat, summaries and attendees.
QList<TranscriptSession> makeHistory()
{
    const QStringList japanese{
        QStringLiteral("来期"),   QStringLiteral("予算"), QStringLiteral("計画"),        QStringLiteral("見直し"),
        QStringLiteral("営業部"), QStringLiteral("開発"), QStringLiteral("について"),    QStringLiteral("確認"),
        QStringLiteral("します"), QStringLiteral("資料"), QStringLiteral("共有"),        QStringLiteral("次回"),
        QStringLiteral("議題"),   QStringLiteral("調整"), QStringLiteral("顧客"),        QStringLiteral("対応"),
        QStringLiteral("移行"),   QStringLiteral("。"),   QStringLiteral("、"),          QStringLiteral("ｅｘｃｅｌ"),
        QStringLiteral("ＡＰＩ"), QStringLiteral("😀"),    QStringLiteral("スケジュール")};
    const QStringList english{QStringLiteral("Roadmap"),    QStringLiteral("deadline"),  QStringLiteral("SPRINT"),
                              QStringLiteral("release"),    QStringLiteral("Customer"),  QStringLiteral("feedback"),
                              QStringLiteral("kubernetes"), QStringLiteral("Terraform"), QStringLiteral("review"),
                              QStringLiteral("OKR"),        QStringLiteral("q3"),        QStringLiteral("\"quoted\""),
                              QStringLiteral("AND"),        QStringLiteral("near("),     QStringLiteral("x*"),
                              QStringLiteral("col:on")};
    QRandomGenerator random(20250601);
    const auto words = [&random](const QStringList &from, int count) {
        QString text;
        for (int i = 0; i < count; ++i)
            text += from.at(random.bounded(from.size()));
        return text;
    };
    const auto line = [&] {
        QString text;
        while (text.size() < 30)
            text += random.bounded(3) == 0 ? u' ' + words(english, 1) + u' ' : words(japanese, 1);
        return text;
    };
    const QList<test::FoldingCase> folding = test::foldingCases();
    QList<TranscriptSession> history;
    const QDateTime start(QDate(2025, 1, 6), QTime(9, 0), Qt::UTC);
    for (int i = 0; i < 48; ++i) {
        TranscriptSession s;
        s.id = QUuid::createUuid();
        s.title = i % 5 == 0 ? words(english, 2) + u' ' + words(japanese, 1) : QStringLiteral("週次定例 %1").arg(i);
        s.startedAt = start.addSecs(qint64(i) * 8 * 3600);
        s.engine = QStringLiteral("SpeechAnalyzer");
        if (i % 4 == 1)
            s.summary = line();
        if (i % 6 == 2) {
            s.eventTitle = words(english, 1) + QStringLiteral(" 定例");
            s.attendees = QList<QString>{QStringLiteral("Ａｌｉｃｅ"), QStringLiteral("佐藤 花子")};
        }
        if (i % 9 == 4)
            s.isWrapUp = true;
        const int lines = i % 7 == 6 ? 0 : 5 + random.bounded(20);
        for (int j = 0; j < lines; ++j) {
            QString text = line();
            if (j == 2 && i < 2 * folding.size())
                text += u' ' + folding.at(i % folding.size()).stored;
            s.segments.append(
                TranscriptSegment::make(text, s.engine, j * 3.0, j * 3.0 + 2.5, s.startedAt.addSecs(j * 3), j * 3.0));
        }
        for (int j = 0; j < i % 3; ++j)
            s.chat.append(ChatMessage::make(ChatMessage::Role::User, line(), s.startedAt));
        if (i % 11 == 5)
            s.chat.append(ChatMessage::make(ChatMessage::Role::Assistant,
                                            folding.at(i % folding.size()).stored + QStringLiteral(" の件"),
                                            s.startedAt));
        history.append(std::move(s));
    }
    return history;
}

// Sessions whose texts try the edges of what the index keeps: a message longer than a chunk of
// texts with the token at its end, line breaks and tabs, U+0000, a lone surrogate, emoji of
// several scalars, Hangul, one-character tokens repeated, text that reads as query syntax.
QList<TranscriptSession> oddSessions()
{
    const QDateTime start(QDate(2025, 3, 3), QTime(9, 0), Qt::UTC);
    const auto make = [&start](const QString &title, const QStringList &lines, const QStringList &chat) {
        TranscriptSession s;
        s.id = QUuid::createUuid();
        s.title = title;
        s.startedAt = start;
        s.engine = QStringLiteral("SpeechAnalyzer");
        for (const QString &line : lines)
            s.segments.append(TranscriptSegment::make(line, s.engine, 0.0, 1.0, s.startedAt, 0.0));
        for (const QString &text : chat)
            s.chat.append(ChatMessage::make(ChatMessage::Role::User, text, s.startedAt));
        return s;
    };
    QList<TranscriptSession> odd;
    odd.append(make(QStringLiteral("長い相談"), {QStringLiteral("はじめに")},
                    {QStringLiteral("あ").repeated(2500) + QStringLiteral(" 最後に予算"),
                     QStringLiteral("😀").repeated(700) + QStringLiteral(" 予算")}));
    odd.append(make(QStringLiteral("tabs\tand\nbreaks"),
                    {QStringLiteral("the\troadmap"), QStringLiteral("line one\nline two 予算"),
                     QStringLiteral("nul") + QChar(0) + QStringLiteral("inside"),
                     QStringLiteral("lone ") + QChar(0xD83D) + QStringLiteral(" half")},
                    {}));
    odd.append(
        make(QStringLiteral("絵文字"),
             {QStringLiteral("家族 👨‍👩‍👧 と 🇯🇵 の旗"), QStringLiteral("한국어 회의 예산"),
              QStringLiteral("ああああ"), QStringLiteral("\"quoted\" NEAR(x y) col:on ^ro* -x")},
             {QStringLiteral("ａｂｃ ＡＢＣ abc")}));
    return odd;
}

HistorySearch::IndexQuery queryOf(const std::optional<QUuid> &only)
{
    HistorySearch::IndexQuery how;
    if (only)
        how.sessions = QList<QUuid>{*only};
    return how;
}

// What a view shows of a result.
struct Shown
{
    QUuid id;
    qsizetype hitCount;
    QList<HistorySearch::Snippet> snippets;

    bool operator==(const Shown &) const = default;
};

QList<Shown> shown(const QList<HistorySearch::Result> &results)
{
    QList<Shown> out;
    for (const HistorySearch::Result &result : results)
        out.append({result.session.id, result.hitCount, result.snippets});
    return out;
}

} // namespace

// The index's candidates narrow the search without changing what it finds: today's matching over
// the candidates gives exactly today's results over every session.
class TestIndexSearch : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void candidatesKeepEveryResult_data();
    void candidatesKeepEveryResult();
    void indexAnswersAsTheRecords_data();
    void indexAnswersAsTheRecords();
    void chunksPackedWithADictionaryAnswerAsTheRecords_data();
    void chunksPackedWithADictionaryAnswerAsTheRecords();
    void oneSessionAlone();
    void resultsShownAfterTheirCounts_data();
    void resultsShownAfterTheirCounts();
    void withoutAnIndexTheFilesAnswer();
    void textsNotReadYetAreSaid();
    void editedSessionIsMatchedAgain();
    void staleRowsAreRepaired();
    void whatTheIndexLeavesToTheFilesIsFoundAsInTheRecords_data();
    void whatTheIndexLeavesToTheFilesIsFoundAsInTheRecords();
    void whatSearchesKeepFollowsEveryChange();
    void whatSearchesKeepOfALongHistoryFollowsEveryChange();

private:
    // Today's results over the records, and the index's in their order.
    QList<HistorySearch::Found> everywhere(const QString &query) const;
    QList<HistorySearch::Found> indexed(SessionIndex &index, const QString &query,
                                        const std::optional<QUuid> &only = std::nullopt) const;
    QList<HistorySearch::Found> indexed(SessionIndex &index, const QString &query,
                                        const HistorySearch::IndexQuery &how) const;

    QTemporaryDir m_home;
    QList<TranscriptSession> m_history;
    std::shared_ptr<SessionIndex> m_index;
    // The history with long sessions besides, in a folder of its own, indexed as a first build
    // indexes it (the rows, then the texts, whose first files train the chunks' dictionary).
    QTemporaryDir m_longFolder;
    QList<TranscriptSession> m_longHistory;
    std::unique_ptr<SessionIndex> m_longIndex;
};

void TestIndexSearch::initTestCase()
{
    QVERIFY(m_home.isValid());
    test::setEnv("XDG_DATA_HOME", m_home.path());
    m_history = makeHistory();
    for (const TranscriptSession &s : std::as_const(m_history))
        QVERIFY(SessionPersistence::save(s));
    // The records as the files give them back, in the list's order.
    m_history = SessionPersistence::loadAll();
    QCOMPARE(m_history.size(), 48);
    for (const TranscriptSession &s : oddSessions())
        QVERIFY(SessionPersistence::save(s));
    m_history = SessionPersistence::loadAll();
    m_index = std::make_shared<SessionIndex>(SessionPersistence::directory());
    QVERIFY(m_index->sync().stored);

    QVERIFY(m_longFolder.isValid());
    const QString from = SessionPersistence::directory();
    for (const QString &name : QDir(from).entryList({QStringLiteral("*.json")}, QDir::Files))
        QVERIFY(QFile::copy(from + u'/' + name, m_longFolder.filePath(name)));
    m_longHistory = m_history;
    const QStringList words{QStringLiteral("議事録"),    QStringLiteral("次回"),     QStringLiteral("資料を共有"),
                            QStringLiteral("deadline "), QStringLiteral("release "), QStringLiteral("の"),
                            QStringLiteral("確認"),      QStringLiteral("予算"),     QStringLiteral("、")};
    QRandomGenerator random(17);
    QByteArray buffer;
    for (int i = 0; i < 40; ++i) {
        TranscriptSession s;
        s.id = QUuid::createUuid();
        s.title = QStringLiteral("長い会議 %1").arg(i);
        s.startedAt = QDateTime(QDate(2024, 3, 1), QTime(9, 0), Qt::UTC).addDays(i);
        s.engine = QStringLiteral("SpeechAnalyzer");
        for (int j = 0; j < 400; ++j) {
            QString line;
            for (int w = 0; w < 12; ++w)
                line += words[int(random.bounded(quint32(words.size())))];
            s.segments.append(TranscriptSegment::make(line, s.engine, j, j + 1.0, s.startedAt, j));
        }
        const QString path = m_longFolder.filePath(SessionPersistence::fileName(s.id));
        QVERIFY(AtomicFile::write(path, *json::encodeSessionFile(s)));
        auto read = SessionPersistence::readStamped(path, buffer);
        QVERIFY(read);
        m_longHistory.append(read.value().session);
    }
    m_longIndex = std::make_unique<SessionIndex>(m_longFolder.path());
    QVERIFY(m_longIndex->sync({}, {}, SessionIndex::Texts::Later).stored);
    QCOMPARE(m_longIndex->indexTexts().indexed, m_longHistory.size());
    sqlite3 *db = nullptr;
    sqlite3_open_v2(QFile::encodeName(m_longFolder.filePath(SessionIndex::fileName())).constData(), &db,
                    SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *count = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM dictionaries", -1, &count, nullptr);
    const bool one = sqlite3_step(count) == SQLITE_ROW && sqlite3_column_int(count, 0) == 1;
    sqlite3_finalize(count);
    sqlite3_close_v2(db);
    QVERIFY(one);
}

void TestIndexSearch::candidatesKeepEveryResult_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>("narrows"); // fewer candidates than sessions

    for (const test::FoldingCase &c : test::foldingCases())
        QTest::addRow("folding: %s", c.name) << c.query << false;
    QTest::newRow("a rare word") << "terraform" << false;
    QTest::newRow("two words, other case") << "TERRAFORM 移行" << false;
    QTest::newRow("full-width space between") << "予算\u3000Roadmap" << false;
    QTest::newRow("full-width letters, other case") << "ＥＸＣＥＬ" << false;
    QTest::newRow("full-width letters in ASCII") << "excel" << true;
    QTest::newRow("one kanji") << "予" << false;
    QTest::newRow("two kana") << "ます" << false;
    QTest::newRow("two letters") << "Q3" << false;
    QTest::newRow("a short and a long token") << "q3 kubernetes" << false;
    QTest::newRow("an emoji") << "😀" << false;
    QTest::newRow("emoji and text") << "😀スケジュール" << false;
    QTest::newRow("title words") << "週次定例" << false;
    QTest::newRow("a title number") << "定例 17" << true;
    QTest::newRow("attendee") << "ａｌｉｃｅ" << true;
    QTest::newRow("attendee with a space inside") << "佐藤\u3000花子" << true;
    QTest::newRow("quotes") << "\"quoted\"" << false;
    QTest::newRow("query syntax as text") << "near( x* col:on AND" << false;
    QTest::newRow("a word nowhere") << "grafana" << true;
    QTest::newRow("across two lines") << "。 deadline release" << false;
    QTest::newRow("a long token") << "について確認します資料共有" << true;
}

void TestIndexSearch::candidatesKeepEveryResult()
{
    QFETCH(QString, query);
    QFETCH(bool, narrows);
    const QList<HistorySearch::Result> everywhere = HistorySearch::results(m_history, query);

    const std::optional<QList<QUuid>> candidates = m_index->candidates(query);
    QVERIFY(candidates);
    const QSet<QUuid> chosen(candidates->cbegin(), candidates->cend());
    QList<TranscriptSession> scanned;
    for (const TranscriptSession &s : std::as_const(m_history)) {
        if (chosen.contains(s.id))
            scanned.append(s);
    }
    const QList<HistorySearch::Result> narrowed = HistorySearch::results(scanned, query);
    QCOMPARE(narrowed.size(), everywhere.size());
    QVERIFY(shown(narrowed) == shown(everywhere));
    if (narrows)
        QVERIFY2(scanned.size() < m_history.size(), qPrintable(QString::number(scanned.size())));
    // Every candidate but a few holds the tokens somewhere in its text (not always within one
    // field, which the full match asks for).
    QVERIFY(scanned.size() >= everywhere.size());
}

QList<HistorySearch::Found> TestIndexSearch::everywhere(const QString &query) const
{
    return test::IndexedHistory::found(HistorySearch::results(m_history, query));
}

QList<HistorySearch::Found> TestIndexSearch::indexed(SessionIndex &index, const QString &query,
                                                     const std::optional<QUuid> &only) const
{
    return indexed(index, query, queryOf(only));
}

QList<HistorySearch::Found> TestIndexSearch::indexed(SessionIndex &index, const QString &query,
                                                     const HistorySearch::IndexQuery &how) const
{
    QList<HistorySearch::Found> found =
        HistorySearch::fromIndex(index, query, how).value_or(QList<HistorySearch::Found>{});
    QHash<QUuid, qsizetype> order;
    for (qsizetype i = 0; i < m_history.size(); ++i)
        order.insert(m_history[i].id, i);
    std::sort(found.begin(), found.end(), [&order](const HistorySearch::Found &a, const HistorySearch::Found &b) {
        return order.value(a.id) < order.value(b.id);
    });
    return found;
}

void TestIndexSearch::indexAnswersAsTheRecords_data()
{
    candidatesKeepEveryResult_data();
    QTest::newRow("two characters, every other session") << "予算" << false;
    QTest::newRow("a common two-word query") << "予算 review" << false;
    QTest::newRow("one character and a word") << "予 roadmap" << false;
    QTest::newRow("one character, repeated in a line") << "あ" << false;
    QTest::newRow("three characters") << "ああああ" << false;
    QTest::newRow("a token at the end of a long message") << "最後に予算" << false;
    QTest::newRow("after many emoji") << "😀 予算" << false;
    QTest::newRow("emoji of several scalars") << "👨‍👩‍👧" << false;
    QTest::newRow("a flag") << "🇯🇵" << false;
    QTest::newRow("Hangul") << "예산" << false;
    QTest::newRow("a tab inside a token") << "the\troadmap" << false;
    QTest::newRow("a line break inside a token") << "one\nline" << false;
    QTest::newRow("U+0000 inside a token") << QString(QStringLiteral("nul") + QChar(0) + QStringLiteral("in")) << false;
    QTest::newRow("a lone surrogate") << QString(QChar(0xD83D)) << false;
    QTest::newRow("a lone surrogate and a space") << QString(QChar(0xD83D) + QStringLiteral(" half")) << false;
    QTest::newRow("full-width and ASCII letters") << "ＡＢＣ" << false;
    QTest::newRow("a quote alone") << "\"" << false;
    QTest::newRow("a star") << "ro*" << false;
    QTest::newRow("a header word and a line word") << "週次定例 予算" << false;
    QTest::newRow("the same token twice") << "予算 予算" << false;
    // A long token after others, whose lines it shares, and before them.
    QTest::newRow("short tokens, then long ones") << "予算 開発 kubernetes スケジュール" << false;
    QTest::newRow("long tokens, then short ones") << "スケジュール kubernetes 開発 予算" << false;
    QTest::newRow("a long token, then one inside it") << "kubernetes ube" << false;
    QTest::newRow("a long token inside a header word") << "週次 次定例" << false;
}

void TestIndexSearch::chunksPackedWithADictionaryAnswerAsTheRecords_data()
{
    indexAnswersAsTheRecords_data();
}

void TestIndexSearch::chunksPackedWithADictionaryAnswerAsTheRecords()
{
    // Every result, its excerpts too, from an index whose chunks are packed with a dictionary
    // (those of the history and of the long sessions, which the search's helpers read at once) is
    // today's matching over the records.
    QFETCH(QString, query);
    const auto byId = [](QList<HistorySearch::Found> found) {
        std::sort(found.begin(), found.end(), [](const HistorySearch::Found &a, const HistorySearch::Found &b) {
            return a.id.toString() < b.id.toString();
        });
        return found;
    };
    const std::optional<QList<HistorySearch::Found>> found = HistorySearch::fromIndex(*m_longIndex, query);
    QVERIFY(found);
    QCOMPARE(byId(*found), byId(test::IndexedHistory::found(HistorySearch::results(m_longHistory, query))));
}

void TestIndexSearch::indexAnswersAsTheRecords()
{
    // What the main window shows of each result (its session, hits and excerpts) comes from the
    // index alone, and is exactly what today's matching gives over the records.
    QFETCH(QString, query);
    const std::optional<SessionIndex::Found> answer = m_index->search(HistorySearch::tokens(query));
    QVERIFY(answer);
    QVERIFY(answer->unknown.isEmpty());
    const QList<HistorySearch::Found> expected = everywhere(query);
    QCOMPARE(indexed(*m_index, query), expected);
    QCOMPARE(answer->hits.size(), expected.size());

    // Without the excerpts: the same sessions and hit counts.
    HistorySearch::IndexQuery counts;
    counts.snippets = false;
    QList<HistorySearch::Found> bare = expected;
    for (HistorySearch::Found &found : bare)
        found.snippets.clear();
    QCOMPARE(indexed(*m_index, query, counts), bare);
}

void TestIndexSearch::oneSessionAlone()
{
    for (const QString &query :
         {QStringLiteral("予算"), QStringLiteral("terraform 移行"), QStringLiteral("週次定例")}) {
        for (const TranscriptSession &s : std::as_const(m_history)) {
            QList<HistorySearch::Found> expected;
            if (const std::optional<HistorySearch::Result> one = HistorySearch::result(s, HistorySearch::tokens(query)))
                expected = test::IndexedHistory::found({*one});
            QCOMPARE(indexed(*m_index, query, s.id), expected);
        }
    }
    // A session the index does not hold: nothing.
    QVERIFY(indexed(*m_index, QStringLiteral("予算"), QUuid::createUuid()).isEmpty());
    // Several at once: those among today's results.
    HistorySearch::IndexQuery some;
    some.sessions = QList<QUuid>{};
    for (qsizetype i = 0; i < m_history.size(); i += 3)
        some.sessions->append(m_history[i].id);
    QList<HistorySearch::Found> expected = everywhere(QStringLiteral("予算"));
    expected.removeIf([&some](const HistorySearch::Found &found) { return !some.sessions->contains(found.id); });
    QCOMPARE(indexed(*m_index, QStringLiteral("予算"), some), expected);
}

void TestIndexSearch::resultsShownAfterTheirCounts_data()
{
    QTest::addColumn<QString>("changedBy");
    QTest::newRow("nothing changed") << QString();
    QTest::newRow("a change on the sessions queue") << QStringLiteral("queue");
    QTest::newRow("a change by another copy of the program") << QStringLiteral("other copy");
}

void TestIndexSearch::resultsShownAfterTheirCounts()
{
    // As the main window asks: every result's hit count first, then the excerpts of the results
    // it shows, a session or a few at a time. Those are today's results, also for a session
    // changed in between, here or by another copy of the program sharing the index.
    QFETCH(QString, changedBy);
    const QString query = QStringLiteral("予算 review");
    HistorySearch::IndexQuery counts;
    counts.snippets = false;
    QCOMPARE(indexed(*m_index, query, counts).size(), everywhere(query).size());

    const QUuid changed = m_history.at(3).id;
    const auto change = [](TranscriptSession &s) {
        s.segments.append(TranscriptSegment::make(QStringLiteral("予算の review をもう一度"), s.engine, 99.0, 99.5,
                                                  s.startedAt, 99.0));
        s.segments.first().text = QStringLiteral("review の前の予算");
    };
    if (changedBy == u"queue") {
        SessionPersistence::attachIndex(m_index);
        QVERIFY(SessionPersistence::updateSync(changed, change));
        SessionPersistence::attachIndex(nullptr);
    } else if (changedBy == u"other copy") {
        TranscriptSession record = *SessionPersistence::load(changed);
        change(record);
        QVERIFY(AtomicFile::write(SessionPersistence::directory() + u'/' + SessionPersistence::fileName(changed),
                                  *json::encodeSessionFile(record)));
        SessionIndex other(SessionPersistence::directory());
        QCOMPARE(other.sync().filesRead, 1);
    }
    m_history = SessionPersistence::loadAll();

    for (const TranscriptSession &s : std::as_const(m_history)) {
        QList<HistorySearch::Found> expected;
        if (const std::optional<HistorySearch::Result> one = HistorySearch::result(s, HistorySearch::tokens(query)))
            expected = test::IndexedHistory::found({*one});
        QCOMPARE(indexed(*m_index, query, s.id), expected);
    }
    QCOMPARE(indexed(*m_index, query, counts).size(), everywhere(query).size());
    HistorySearch::IndexQuery some;
    some.sessions = QList<QUuid>{};
    for (qsizetype i = 0; i < m_history.size(); i += 2)
        some.sessions->append(m_history[i].id);
    QList<HistorySearch::Found> expected = everywhere(query);
    expected.removeIf([&some](const HistorySearch::Found &found) { return !some.sessions->contains(found.id); });
    QCOMPARE(indexed(*m_index, query, some), expected);
    QCOMPARE(m_index->sync().filesRead, 0); // the index holds the change already
}

void TestIndexSearch::withoutAnIndexTheFilesAnswer()
{
    // An index not synced since it was opened cannot tell: the files are read, with the same
    // results; so is a folder whose index cannot be made at all.
    SessionIndex unsynced(SessionPersistence::directory());
    QVERIFY(!unsynced.search(HistorySearch::tokens(QStringLiteral("予算"))));
    for (const QString &query :
         {QStringLiteral("予算 review"), QStringLiteral("😀"), QStringLiteral("nothing-like-this")})
        QCOMPARE(indexed(unsynced, query), everywhere(query));
    // The files are read by the reader given (the saved history's in the program), each once.
    QStringList read;
    HistorySearch::IndexQuery through;
    through.read = [&read](const QString &name) -> std::optional<TranscriptSession> {
        read.append(name);
        QByteArray buffer;
        auto file = SessionPersistence::readStamped(SessionPersistence::directory() + u'/' + name, buffer);
        if (!file)
            return std::nullopt;
        return std::move(file).value().session;
    };
    QCOMPARE(indexed(unsynced, QStringLiteral("予算 review"), through), everywhere(QStringLiteral("予算 review")));
    QStringList files = QDir(SessionPersistence::directory()).entryList({QStringLiteral("*.json")}, QDir::Files);
    read.sort();
    files.sort();
    QCOMPARE(read, files);
    // Stopped: nothing.
    HistorySearch::IndexQuery stopped;
    stopped.stopped = [] { return true; };
    QVERIFY(!HistorySearch::fromIndex(unsynced, QStringLiteral("予算"), stopped));
    QVERIFY(!HistorySearch::fromIndex(*m_index, QStringLiteral("予算"), stopped));
}

void TestIndexSearch::textsNotReadYetAreSaid()
{
    // The history listed with its texts left for later (a first build): a search that asks
    // is told which sessions the index has not read and finds nothing of theirs; one that does
    // not ask has them read from their files; once the texts are read, the index answers as the
    // records do.
    QTemporaryDir copy;
    QVERIFY(copy.isValid());
    const QString from = SessionPersistence::directory();
    for (const QString &name : QDir(from).entryList({QStringLiteral("*.json")}, QDir::Files))
        QVERIFY(QFile::copy(from + u'/' + name, copy.filePath(name)));
    SessionIndex index(copy.path());
    QCOMPARE(index.sync({}, {}, SessionIndex::Texts::Later).textsPending, m_history.size());
    QSet<QUuid> all;
    for (const TranscriptSession &s : std::as_const(m_history))
        all.insert(s.id);

    for (const QString &query : {QStringLiteral("予算 review"), QStringLiteral("terraform")}) {
        QList<QUuid> unread;
        const std::optional<QList<HistorySearch::Found>> said =
            HistorySearch::fromIndex(index, query, HistorySearch::IndexQuery{}, &unread);
        QVERIFY(said);
        QVERIFY(said->isEmpty());
        QCOMPARE(QSet<QUuid>(unread.cbegin(), unread.cend()), all);
        QCOMPARE(indexed(index, query, HistorySearch::IndexQuery{}), everywhere(query));
    }
    const SessionIndex::TextSync texts = index.indexTexts();
    QCOMPARE(texts.indexed, m_history.size());
    QCOMPARE(texts.pending, 0);
    for (const QString &query : {QStringLiteral("予算 review"), QStringLiteral("terraform")}) {
        QList<QUuid> unread{QUuid::createUuid()};
        QVERIFY(HistorySearch::fromIndex(index, query, HistorySearch::IndexQuery{}, &unread));
        QVERIFY(unread.isEmpty());
        QCOMPARE(indexed(index, query, HistorySearch::IndexQuery{}), everywhere(query));
    }
}

void TestIndexSearch::editedSessionIsMatchedAgain()
{
    // Changes made through the sessions queue reach the index before the change returns: the
    // changed session searched alone, and the whole history, give today's results at once.
    SessionPersistence::attachIndex(m_index);
    const QString query = QStringLiteral("改訂版");
    const TranscriptSession &target = m_history.at(5);
    const QUuid id = target.id;
    const auto check = [&] {
        m_history = SessionPersistence::loadAll();
        const TranscriptSession *now = nullptr;
        for (const TranscriptSession &s : std::as_const(m_history)) {
            if (s.id == id)
                now = &s;
        }
        QList<HistorySearch::Found> alone;
        if (now) {
            if (auto one = HistorySearch::result(*now, HistorySearch::tokens(query)))
                alone = test::IndexedHistory::found({*one});
        }
        QCOMPARE(indexed(*m_index, query, id), alone);
        QCOMPARE(indexed(*m_index, query), everywhere(query));
    };
    QVERIFY(SessionPersistence::updateSync(
        id, [](TranscriptSession &s) { s.segments.first().text = QStringLiteral("予算の改訂版を共有します"); }));
    check();
    QCOMPARE(indexed(*m_index, query, id).value(0).hitCount, 1);
    QVERIFY(SessionPersistence::updateSync(id, [](TranscriptSession &s) {
        s.chat.append(
            ChatMessage::make(ChatMessage::Role::Assistant, QStringLiteral("改訂版の予算は承認"), s.startedAt));
        s.title = QStringLiteral("改訂版の会議");
    }));
    check();
    QCOMPARE(indexed(*m_index, query, id).value(0).hitCount, 2);
    QVERIFY(SessionPersistence::updateSync(id, [](TranscriptSession &s) {
        s.segments.first().text = QStringLiteral("別の話");
        s.chat.removeLast();
    }));
    check();
    QCOMPARE(indexed(*m_index, query, id).value(0).hitCount, 0); // the title alone
    SessionPersistence::remove(
        *std::find_if(m_history.cbegin(), m_history.cend(), [&id](const TranscriptSession &s) { return s.id == id; }));
    check();
    QVERIFY(indexed(*m_index, query, id).isEmpty());
    SessionPersistence::attachIndex(nullptr);
    QCOMPARE(m_index->sync().filesRead, 0);
}

void TestIndexSearch::staleRowsAreRepaired()
{
    // A file changed behind the index's back (another copy of the program, a crash between the
    // file's write and its row's) is answered for as it was until the next sync reads it again.
    const QString query = QStringLiteral("差し替え 予算");
    TranscriptSession changed = m_history.at(7);
    changed.segments.append(
        TranscriptSegment::make(QStringLiteral("差し替えた予算"), changed.engine, 9.0, 9.5, changed.startedAt, 9.0));
    QVERIFY(AtomicFile::write(SessionPersistence::directory() + u'/' + SessionPersistence::fileName(changed.id),
                              *json::encodeSessionFile(changed)));
    QVERIFY(indexed(*m_index, query).isEmpty());
    QCOMPARE(m_index->sync().filesRead, 1);
    m_history = SessionPersistence::loadAll();
    QCOMPARE(indexed(*m_index, query).size(), 1);
    QCOMPARE(indexed(*m_index, query), everywhere(query));

    // A change whose row could not be stored (another copy holds the index's write lock): the
    // index says it cannot tell of that session, whose file decides, until a sync stores it.
    SessionPersistence::attachIndex(m_index);
    {
        sqlite3 *other = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(m_index->path()).constData(), &other), SQLITE_OK);
        QCOMPARE(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        QVERIFY(SessionPersistence::updateSync(changed.id, [](TranscriptSession &s) {
            s.segments.last().text = QStringLiteral("もう一度差し替えた予算と予算");
        }));
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);
    }
    SessionPersistence::attachIndex(nullptr);
    m_history = SessionPersistence::loadAll();
    const std::optional<SessionIndex::Found> answer = m_index->search(HistorySearch::tokens(query));
    QVERIFY(answer);
    QCOMPARE(answer->unknown, QList<QUuid>{changed.id});
    QCOMPARE(indexed(*m_index, query), everywhere(query));
    QCOMPARE(m_index->sync().filesRead, 1);
    QVERIFY(m_index->search(HistorySearch::tokens(query))->unknown.isEmpty());
    QCOMPARE(indexed(*m_index, query), everywhere(query));
}

QTEST_GUILESS_MAIN(TestIndexSearch)
void TestIndexSearch::whatTheIndexLeavesToTheFilesIsFoundAsInTheRecords_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>("told"); // whether the index tells (else the files answer it all)
    QTest::newRow("a long token of common grams") << QStringLiteral("ka").repeated(100) << false;
    QTest::newRow("a long token no session holds") << QStringLiteral("ka").repeated(400) << false;
    QTest::newRow("many tokens, long in all") << QStringLiteral("kaka ").repeated(40) << false;
    QTest::newRow("a word of the session too long to keep") << QStringLiteral("needle") << true;
    QTest::newRow("a word of every session") << QStringLiteral("予算") << true;
}

void TestIndexSearch::whatTheIndexLeavesToTheFilesIsFoundAsInTheRecords()
{
    // A query too long to be matched from the grams, and a session too long for its text to be
    // kept, are answered from the files: the results are the records' all the same.
    QFETCH(QString, query);
    QFETCH(bool, told);
    const QDateTime start(QDate(2025, 5, 5), QTime(9, 0), Qt::UTC);
    QList<TranscriptSession> sessions;
    for (const QString &text :
         {QStringLiteral("kakapo ") + QStringLiteral("ka").repeated(300) + QStringLiteral(" 予算"),
          QStringLiteral("ab ").repeated(200000) + QStringLiteral("needle ") + QStringLiteral("ka").repeated(150)
              + QStringLiteral(" 予算"),
          QStringLiteral("予算 needle kaka")}) {
        TranscriptSession s;
        s.id = QUuid::createUuid();
        s.title = QStringLiteral("会議 %1").arg(sessions.size());
        s.startedAt = start.addSecs(3600 * sessions.size());
        s.engine = QStringLiteral("SpeechAnalyzer");
        s.segments.append(TranscriptSegment::make(text, s.engine, 0.0, 1.0, s.startedAt, 0.0));
        sessions.append(std::move(s));
    }
    test::IndexedHistory history(sessions);
    QVERIFY(history.isReady());
    const QList<HistorySearch::Found> expected = test::IndexedHistory::found(HistorySearch::results(sessions, query));
    QCOMPARE(history.results(query), expected);
    const std::optional<SessionIndex::Found> answer = history.index().search(HistorySearch::tokens(query));
    QCOMPARE(answer.has_value(), told);
    if (answer)
        QCOMPARE(answer->unknown, QList<QUuid>{sessions.at(1).id}); // the long one, left to its file
}

void TestIndexSearch::whatSearchesKeepFollowsEveryChange()
{
    // The searches keep what the index's data give every query alike (the sessions set aside,
    // the pre-filter's candidates, the rows of grams read): a change between two queries, made
    // here or by a sync, is in the answer to the second at once, for the whole history and for
    // the sessions shown.
    const QStringList queries{QStringLiteral("予算"), QStringLiteral("予算 review"), QStringLiteral("見直し 共有 開発"),
                              QStringLiteral("差し戻し")};
    const auto check = [&] {
        m_history = SessionPersistence::loadAll();
        // A copy's record is the session's (the same file's contents): the session once.
        QSet<QUuid> ids;
        m_history.removeIf([&ids](const TranscriptSession &s) {
            const bool again = ids.contains(s.id);
            ids.insert(s.id);
            return again;
        });
        for (const QString &query : queries) {
            const QList<HistorySearch::Found> expected = everywhere(query);
            QCOMPARE(indexed(*m_index, query), expected);
            HistorySearch::IndexQuery shownFirst;
            shownFirst.sessions = QList<QUuid>{};
            for (qsizetype i = 0; i < expected.size() && i < 4; ++i)
                shownFirst.sessions->append(expected[i].id);
            QCOMPARE(indexed(*m_index, query, shownFirst), expected.mid(0, 4));
        }
    };
    check();
    const QUuid edited = m_history.at(3).id;
    const QUuid removed = m_history.at(8).id;
    SessionPersistence::attachIndex(m_index);
    QVERIFY(SessionPersistence::updateSync(edited, [](TranscriptSession &s) {
        s.segments.append(TranscriptSegment::make(QStringLiteral("予算の見直しは差し戻し review 待ち"), s.engine, 90.0,
                                                  91.0, s.startedAt.addSecs(90), 90.0));
    }));
    check();
    QVERIFY(SessionPersistence::updateSync(edited, [](TranscriptSession &s) {
        for (TranscriptSegment &segment : s.segments)
            segment.text = QStringLiteral("別の話");
        s.chat.clear();
    }));
    check();
    SessionPersistence::remove(*std::find_if(m_history.cbegin(), m_history.cend(),
                                             [&removed](const TranscriptSession &s) { return s.id == removed; }));
    check();
    SessionPersistence::attachIndex(nullptr);
    // A copy of a session's file, which a sync finds: the session is matched once, in its own file.
    const QString own = SessionPersistence::directory() + u'/' + SessionPersistence::fileName(m_history.at(5).id);
    const QString copy = SessionPersistence::directory() + QStringLiteral("/copy of ")
        + SessionPersistence::fileName(m_history.at(5).id);
    QVERIFY(QFile::copy(own, copy));
    QCOMPARE(m_index->sync().filesRead, 1);
    check();
    QVERIFY(QFile::remove(copy));
    m_index->sync();
    check();
}

void TestIndexSearch::whatSearchesKeepOfALongHistoryFollowsEveryChange()
{
    // Past a few hundred candidates a search keeps every session's row for the next ones: a
    // session added, changed or removed by a sync is in the next answer at once.
    const QDateTime start(QDate(2025, 7, 7), QTime(9, 0), Qt::UTC);
    const auto make = [&start](int i, const QStringList &lines) {
        TranscriptSession s;
        s.id = QUuid::createUuid();
        s.title = QStringLiteral("定例 %1").arg(i);
        s.startedAt = start.addSecs(3600 * i);
        s.engine = QStringLiteral("SpeechAnalyzer");
        for (const QString &line : lines)
            s.segments.append(TranscriptSegment::make(line, s.engine, 0.0, 1.0, s.startedAt, 0.0));
        return s;
    };
    QList<TranscriptSession> sessions;
    for (int i = 0; i < 300; ++i)
        sessions.append(
            make(i, {QStringLiteral("予算の確認"), i % 3 == 0 ? QStringLiteral("review 待ち") : QString()}));
    test::IndexedHistory history(sessions);
    QVERIFY(history.isReady());
    const QString folder = history.index().folder();
    const QStringList queries{QStringLiteral("予算"), QStringLiteral("予算 review"), QStringLiteral("承認済み")};
    const auto check = [&] {
        QCOMPARE(history.index().sync().stored, true);
        for (const QString &query : queries) {
            QList<HistorySearch::Found> found = history.results(query);
            QList<HistorySearch::Found> expected = test::IndexedHistory::found(HistorySearch::results(sessions, query));
            const auto byId = [](const HistorySearch::Found &a, const HistorySearch::Found &b) {
                return a.id.toString() < b.id.toString();
            };
            std::sort(found.begin(), found.end(), byId);
            std::sort(expected.begin(), expected.end(), byId);
            QCOMPARE(found, expected);
            // As the window asks: every result's hit count, then the excerpts of some of them,
            // whose ids the kept rows turn into sessions.
            HistorySearch::IndexQuery counts;
            counts.snippets = false;
            const QList<HistorySearch::Found> counted =
                HistorySearch::fromIndex(history.index(), query, counts).value_or(QList<HistorySearch::Found>{});
            QCOMPARE(counted.size(), expected.size());
            HistorySearch::IndexQuery some;
            some.sessions = QList<QUuid>{};
            for (qsizetype i = 0; i < counted.size(); i += 7)
                some.sessions->append(counted[i].id);
            QList<HistorySearch::Found> shown =
                HistorySearch::fromIndex(history.index(), query, some).value_or(QList<HistorySearch::Found>{});
            QList<HistorySearch::Found> asked = expected;
            asked.removeIf([&some](const HistorySearch::Found &one) { return !some.sessions->contains(one.id); });
            std::sort(shown.begin(), shown.end(), byId);
            QCOMPARE(shown, asked);
        }
    };
    const auto write = [&folder](const TranscriptSession &s) {
        return bool(AtomicFile::write(folder + u'/' + SessionPersistence::fileName(s.id), *json::encodeSessionFile(s)));
    };
    check();
    sessions.append(make(300, QStringList(70, QStringLiteral("予算は承認済み review"))));
    QVERIFY(write(sessions.last()));
    check();
    sessions[4].segments.first().text = QStringLiteral("承認済みの予算 review");
    QVERIFY(write(sessions[4]));
    check();
    QVERIFY(QFile::remove(folder + u'/' + SessionPersistence::fileName(sessions.last().id)));
    sessions.removeLast();
    check();
}

#include "tst_indexsearch.moc"
