/*
 * Checks that searching only the sessions an index proposes gives the same results as searching
 * them all. makeHistory() builds 48 varied sessions from a fixed random seed; initTestCase() saves
 * them, reads them back and then builds the index from that directory, an order the test depends
 * on. Each query is run over the full history and over the candidates, and the two result lists
 * are compared by session, hit count, snippets and order.
 */
#include "assist/historysearch.h"
#include "core/records/sessionindex.h"
#include "core/records/sessionpersistence.h"
#include "foldingcases.h"
#include "testsupport.h"

#include <QDir>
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
    // The last few words look like operators of a search query. They are stored as plain text so
    // that a query containing them has something to find.
    const QStringList english{QStringLiteral("Roadmap"),    QStringLiteral("deadline"),  QStringLiteral("SPRINT"),
                              QStringLiteral("release"),    QStringLiteral("Customer"),  QStringLiteral("feedback"),
                              QStringLiteral("kubernetes"), QStringLiteral("Terraform"), QStringLiteral("review"),
                              QStringLiteral("OKR"),        QStringLiteral("q3"),        QStringLiteral("\"quoted\""),
                              QStringLiteral("AND"),        QStringLiteral("near("),     QStringLiteral("x*"),
                              QStringLiteral("col:on")};
    // The fixed seed gives the same texts on each run. Adding, removing or moving a draw changes
    // all the text after it, and with it which sessions a query matches.
    QRandomGenerator random(20250601);
    // Words are joined without a separator, so Japanese text has no breaks at which an index could
    // split it.
    const auto words = [&random](const QStringList &from, int count) {
        QString text;
        for (int i = 0; i < count; ++i)
            text += from.at(random.bounded(from.size()));
        return text;
    };
    // Adds words until there are at least 30 UTF-16 units, about one in three English and set
    // between blanks. The last word is kept whole, so a line can run over.
    const auto line = [&] {
        QString text;
        while (text.size() < 30)
            text += random.bounded(3) == 0 ? u' ' + words(english, 1) + u' ' : words(japanese, 1);
        return text;
    };
    const QList<test::FoldingCase> folding = test::foldingCases();
    QList<TranscriptSession> history;
    const QDateTime start(QDate(2025, 1, 6), QTime(9, 0), Qt::UTC);
    // Sessions start eight hours apart, so no two share a start time and the history spans 16
    // days. The remainders below spread the optional parts unevenly: session 6, for example, has
    // nothing but its title.
    for (int i = 0; i < 48; ++i) {
        TranscriptSession s;
        s.id = QUuid::createUuid();
        // Titles are random for every fifth session and numbered for the rest, so "週次定例 17"
        // belongs to one session.
        s.title = i % 5 == 0 ? words(english, 2) + u' ' + words(japanese, 1) : QStringLiteral("週次定例 %1").arg(i);
        s.startedAt = start.addSecs(qint64(i) * 8 * 3600);
        s.engine = QStringLiteral("SpeechAnalyzer");
        if (i % 4 == 1)
            s.summary = line();
        // Eight sessions, 2, 8 and so on up to 44, have attendees, which is why the attendee
        // queries can be expected to narrow the search.
        if (i % 6 == 2) {
            s.eventTitle = words(english, 1) + QStringLiteral(" 定例");
            s.attendees = QList<QString>{QStringLiteral("Ａｌｉｃｅ"), QStringLiteral("佐藤 花子")};
        }
        if (i % 9 == 4)
            s.isWrapUp = true;
        // Sessions 6, 13, 20 and so on have no lines; the others have 5 to 24, so the third line
        // used below exists whenever there are lines at all.
        const int lines = i % 7 == 6 ? 0 : 5 + random.bounded(20);
        for (int j = 0; j < lines; ++j) {
            QString text = line();
            // The first sessions go through the folding cases twice, with session i taking case i
            // modulo their number. A turn that falls on a session without lines is skipped.
            if (j == 2 && i < 2 * folding.size())
                text += u' ' + folding.at(i % folding.size()).stored;
            s.segments.append(
                TranscriptSegment::make(text, s.engine, j * 3.0, j * 3.0 + 2.5, s.startedAt.addSecs(j * 3), j * 3.0));
        }
        for (int j = 0; j < i % 3; ++j)
            s.chat.append(ChatMessage::make(ChatMessage::Role::User, line(), s.startedAt));
        // Puts folding texts in the chat as well, in sessions 5, 16, 27 and 38. Session 27 has no
        // lines, so there the chat has to be searched.
        if (i % 11 == 5)
            s.chat.append(ChatMessage::make(ChatMessage::Role::Assistant,
                                            folding.at(i % folding.size()).stored + QStringLiteral(" の件"),
                                            s.startedAt));
        history.append(std::move(s));
    }
    return history;
}

// What a view shows of a result.
struct Shown
{
    QUuid id;
    qsizetype hitCount;
    QList<HistorySearch::Snippet> snippets;

    // Compares the snippets along with the id and count, so a result found for a different reason
    // counts as different.
    bool operator==(const Shown &) const = default;
};

// Keeps the order of the results, so comparing two of these lists also compares their ranking.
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

private:
    QTemporaryDir m_home;
    QList<TranscriptSession> m_history;
    // Declared last and so destroyed first, before the temporary directory its records live in is
    // removed.
    std::unique_ptr<SessionIndex> m_index;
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
    // Guards against records lost on the way through the files, which would shrink both sides of
    // the later comparison unnoticed.
    QCOMPARE(m_history.size(), 48);
    // The index is built from the saved files, so it has to be synced after the last save.
    m_index = std::make_unique<SessionIndex>(SessionPersistence::directory());
    QVERIFY(m_index->sync().stored);
}

void TestIndexSearch::candidatesKeepEveryResult_data()
{
    QTest::addColumn<QString>("query");
    // True demands fewer than 48 candidates. False demands nothing: such a query may narrow the
    // search or not.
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
    // The number makes this selective, since "定例" alone is in most titles.
    QTest::newRow("a title number") << "定例 17" << true;
    QTest::newRow("attendee") << "ａｌｉｃｅ" << true;
    QTest::newRow("attendee with a space inside") << "佐藤\u3000花子" << true;
    QTest::newRow("quotes") << "\"quoted\"" << false;
    QTest::newRow("query syntax as text") << "near( x* col:on AND" << false;
    // Appears in none of the word lists, so both searches should come back empty while the
    // candidates must still be fewer than all.
    QTest::newRow("a word nowhere") << "grafana" << true;
    QTest::newRow("across two lines") << "。 deadline release" << false;
    // Matches only where five words of the Japanese list happen to follow each other without a
    // blank, which is rare enough to expect narrowing.
    QTest::newRow("a long token") << "について確認します資料共有" << true;
}

void TestIndexSearch::candidatesKeepEveryResult()
{
    QFETCH(QString, query);
    QFETCH(bool, narrows);
    const QList<HistorySearch::Result> everywhere = HistorySearch::results(m_history, query);

    // An empty optional would mean no answer from the index, which is not the same as an empty
    // list of candidates, and fails the test.
    const std::optional<QList<QUuid>> candidates = m_index->candidates(query);
    QVERIFY(candidates);
    const QSet<QUuid> chosen(candidates->cbegin(), candidates->cend());
    QList<TranscriptSession> scanned;
    // Walks the history and not the candidates, so the sessions keep the list's order and a
    // difference in the results cannot come from the order of the input.
    for (const TranscriptSession &s : std::as_const(m_history)) {
        if (chosen.contains(s.id))
            scanned.append(s);
    }
    const QList<HistorySearch::Result> narrowed = HistorySearch::results(scanned, query);
    // Compared first because a failure here prints both sizes, while the full comparison below
    // just reports false.
    QCOMPARE(narrowed.size(), everywhere.size());
    QVERIFY(shown(narrowed) == shown(everywhere));
    if (narrows)
        QVERIFY2(scanned.size() < m_history.size(), qPrintable(QString::number(scanned.size())));
    // Every candidate but a few holds the tokens somewhere in its text (not always within one
    // field, which the full match asks for).
    QVERIFY(scanned.size() >= everywhere.size());
}

QTEST_GUILESS_MAIN(TestIndexSearch)
#include "tst_indexsearch.moc"
