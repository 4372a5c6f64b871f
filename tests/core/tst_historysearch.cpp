/*
 * Checks the search over saved sessions: how a query becomes folded tokens, which sessions match,
 * how hits are counted, where excerpts are cut and which ranges are marked. Sessions are built in
 * memory and searched directly. Many tests then pass the same sessions and query to
 * verifyIndexAgrees, which requires the indexed search to give the same answer. Tests with a _data
 * slot run once for each row that slot adds.
 */
#include "core/base/uuidtext.h"
#include "core/records/historysearch.h"
#include "foldingcases.h"
#include "indexedhistory.h"

#include <QTest>

using namespace tovra;
using namespace tovra::HistorySearch;

using Marks = QList<Mark>;

namespace {

// Every call draws a new random id, so two sessions with the same texts stay distinct and tests
// compare ids taken from the session itself. The start time is fixed and in UTC, so it does not
// depend on the machine's clock or time zone.
TranscriptSession session(const QString &title, const QStringList &segments, const QStringList &chat = {})
{
    TranscriptSession s;
    s.id = QUuid::createUuid();
    s.title = title;
    s.startedAt = QDateTime(QDate(2026, 3, 2), QTime(10, 0), Qt::UTC);
    for (const QString &text : segments)
        s.segments.append(TranscriptSegment::make(text, QStringLiteral("SpeechAnalyzer"), 0, 1, s.startedAt, 0));
    for (const QString &text : chat)
        s.chat.append(ChatMessage::make(ChatMessage::Role::User, text, s.startedAt));
    return s;
}

// The entry ID a snippet carries for a transcript line: "s-" and the segment's id. Chat messages
// use "m-" instead, as matchRules checks. The index must be within the session's segments.
QString segmentID(const TranscriptSession &s, int i)
{
    return QStringLiteral("s-") + uuidText(s.segments.at(i).id);
}

// The sessions saved with their index give what the search over their records gives.
void verifyIndexAgrees(const QList<TranscriptSession> &sessions, const QString &query)
{
    test::IndexedHistory indexed(sessions);
    // A failed check returns from this helper only. The test is marked as failed, but the calling
    // slot goes on with its next statement.
    QVERIFY(indexed.isReady());
    QCOMPARE(indexed.results(query), test::IndexedHistory::found(results(sessions, query)));
}

} // namespace

class TestHistorySearch : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void tokens_data();
    void tokens();
    void matchRules();
    void hitsAndSnippets();
    void headerOnlyMatch();
    void prefilter();
    void snippet_data();
    void snippet();
    void highlighted_data();
    void highlighted();
    void caseFolding_data();
    void caseFolding();
};

void TestHistorySearch::tokens_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QStringList>("expected");

    // These rows fix the separators. The plain space and U+3000 split a query, and runs of them
    // leave no empty tokens, while a tab or a no-break space stays inside its token.
    QTest::newRow("only spaces") << QStringLiteral("  \u3000 \u3000") << QStringList();
    QTest::newRow("ideographic space splits")
        << QStringLiteral("Budget\u3000Q3") << QStringList{QStringLiteral("budget"), QStringLiteral("q3")};
    QTest::newRow("a tab does not") << QStringLiteral("Budget\tQ3") << QStringList{QStringLiteral("budget\tq3")};
    // Tokens keep the order of the query and repeats are not removed. The order matters later,
    // because an excerpt is placed by the first token that its line holds.
    QTest::newRow("order and repeats") << QStringLiteral(" b  A b ")
                                       << QStringList{QStringLiteral("b"), QStringLiteral("a"), QStringLiteral("b")};
    QTest::newRow("other spaces stay") << QStringLiteral("a\u00a0b") << QStringList{QStringLiteral("a\u00a0b")};
}

void TestHistorySearch::tokens()
{
    QFETCH(QString, query);
    QFETCH(QStringList, expected);
    QCOMPARE(HistorySearch::tokens(query), expected);
}

void TestHistorySearch::matchRules()
{
    // Tokens may be spread over a session: here "budget" stands only in the title and "q3" only in
    // the second line.
    const TranscriptSession titleAndLine =
        session(QStringLiteral("Budget review"), {QStringLiteral("hello"), QStringLiteral("numbers for Q3 look fine")});
    const TranscriptSession bothInOne =
        session(QStringLiteral("Weekly"), {QStringLiteral("the budget for q3"), QStringLiteral("bye")});
    const TranscriptSession chatOnly =
        session(QStringLiteral("Weekly"), {QStringLiteral("budget")}, {QStringLiteral("What about Q3?")});
    // Holds "budget" but no "q3" anywhere, so it must be left out: a session needs every token to
    // match.
    const TranscriptSession missing = session(QStringLiteral("Budget"), {QStringLiteral("nothing else")});
    const QList<TranscriptSession> all{titleAndLine, bothInOne, chatOnly, missing};

    // A query without tokens finds nothing, rather than matching every session.
    QVERIFY(results(all, QStringLiteral(" \u3000 ")).isEmpty());
    QVERIFY(results({}, QStringLiteral("budget")).isEmpty());

    const QList<Result> found = results(all, QStringLiteral("BUDGET\u3000q3"));
    QCOMPARE(found.size(), 3); // in input order
    QCOMPARE(found.at(0).session.id, titleAndLine.id);
    // Only the line with Q3 counts. The title helps the session to match but is not a hit.
    QCOMPARE(found.at(0).hitCount, 1);
    QCOMPARE(found.at(0).snippets,
             (QList<Snippet>{{segmentID(titleAndLine, 1), QStringLiteral("numbers for Q3 look fine")}}));
    QCOMPARE(found.at(1).hitCount, 1); // one line holding both tokens counts once
    QCOMPARE(found.at(1).snippets.first().entryID, segmentID(bothInOne, 0));
    QCOMPARE(found.at(2).session.id, chatOnly.id);
    // One token in a line and the other in a message make two hits, since an entry needs only one
    // of the tokens to count.
    QCOMPARE(found.at(2).hitCount, 2);
    QCOMPARE(found.at(2).snippets.at(1),
             (Snippet{QStringLiteral("m-") + uuidText(chatOnly.chat.first().id), QStringLiteral("What about Q3?")}));
    // The three queries cover no tokens, two tokens, and a single letter that matches inside a
    // word, as the q of Q3.
    for (const QString &query : {QStringLiteral(" \u3000 "), QStringLiteral("BUDGET\u3000q3"), QStringLiteral("q")})
        verifyIndexAgrees(all, query);

    // Header fields: event title, attendees and summary are searched too.
    TranscriptSession header = session(QStringLiteral("Weekly"), {QStringLiteral("q3")});
    // Each query below pairs "q3" from the line with a word found in just one of these fields, so
    // it fails if that field is not searched.
    header.eventTitle = QStringLiteral("Planning");
    header.attendees = QStringList{QStringLiteral("Aiko Tanaka")};
    header.summary = QStringLiteral("予算の見直し");
    for (const QString &query :
         {QStringLiteral("planning q3"), QStringLiteral("tanaka q3"), QStringLiteral("予算 q3")}) {
        QCOMPARE(results({header}, query).size(), 1);
        verifyIndexAgrees({header}, query);
    }
}

void TestHistorySearch::hitsAndSnippets()
{
    // Five matching lines and two matching messages: seven hits, three excerpts from the lines.
    const TranscriptSession s =
        session(QStringLiteral("定例"),
                {QStringLiteral("予算の話"), QStringLiteral("関係なし"), QStringLiteral("予算案"),
                 QStringLiteral("予算1"), QStringLiteral("予算2"), QStringLiteral("予算3")},
                {QStringLiteral("予算は?"), QStringLiteral("いいえ"), QStringLiteral("予算\n確定")});
    // Unlike results, result takes one session and tokens that are already split and folded, and
    // gives an empty optional when the session does not match.
    const std::optional<Result> found = result(s, HistorySearch::tokens(QStringLiteral("予算")));
    QVERIFY(found);
    QCOMPARE(found->hitCount, 7);
    QCOMPARE(found->snippets,
             (QList<Snippet>{{segmentID(s, 0), QStringLiteral("予算の話")},
                             {segmentID(s, 2), QStringLiteral("予算案")},
                             {segmentID(s, 3), QStringLiteral("予算1")}}));
    verifyIndexAgrees({s}, QStringLiteral("予算"));

    // The excerpt follows the first token of the query that the line holds; a message's line
    // break becomes a space.
    const TranscriptSession t =
        session(QStringLiteral("x"), {QStringLiteral("alpha ") + QString(30, u'.') + QStringLiteral(" beta")},
                {QStringLiteral("gamma\ndelta")});
    const std::optional<Result> two = result(t, HistorySearch::tokens(QStringLiteral("beta alpha gamma")));
    QVERIFY(two);
    // "beta" comes first in the query, so the excerpt is placed around it although "alpha" stands
    // earlier in the line. It starts at index 37, and the 24 characters before it are 23 dots and
    // a space. Nothing follows it, so there is no closing "…".
    QCOMPARE(two->snippets.at(0).text, QStringLiteral("…") + QString(23, u'.') + QStringLiteral(" beta"));
    QCOMPARE(two->snippets.at(1).text, QStringLiteral("gamma delta"));
    // The first session holds none of these tokens, so both searches must leave it out and return
    // only the second.
    verifyIndexAgrees({s, t}, QStringLiteral("beta alpha gamma"));
}

void TestHistorySearch::headerOnlyMatch()
{
    const TranscriptSession s = session(QStringLiteral("Budget Q3 review"), {QStringLiteral("nothing here")});
    const std::optional<Result> found = result(s, HistorySearch::tokens(QStringLiteral("budget q3")));
    QVERIFY(found);
    // A session found by its title alone is still a result, with no hits and no excerpts.
    QCOMPARE(found->hitCount, 0);
    QVERIFY(found->snippets.isEmpty());
    verifyIndexAgrees({s}, QStringLiteral("budget q3"));
}

void TestHistorySearch::prefilter()
{
    // The first two sessions have the same texts, so below only the prefilter entry can make their
    // outcomes differ.
    const TranscriptSession a = session(QStringLiteral("Budget"), {QStringLiteral("Q3 numbers")});
    const TranscriptSession b = session(QStringLiteral("Budget"), {QStringLiteral("Q3 numbers")});
    const TranscriptSession c =
        session(QStringLiteral("Ｑ３ Ｂｕｄｇｅｔ"), {QStringLiteral("ＫＥＬＶＩＮ"), QStringLiteral("ſtraße")});

    // An entry that lacks a token drops its session; a session without an entry is matched in full.
    QHash<QUuid, QString> stale{{a.id, QStringLiteral("budget only")}};
    // The records of the first session do hold "q3", but its entry does not, and the entry
    // decides. An entry that no longer fits its session therefore hides it.
    QList<Result> found = results({a, b}, QStringLiteral("budget q3"), stale);
    QCOMPARE(found.size(), 1);
    QCOMPARE(found.first().session.id, b.id);

    // Built by prefilterText, the prefilter keeps whatever the full match keeps, folded forms
    // included.
    const QHash<QUuid, QString> built{{a.id, prefilterText(a)}, {b.id, prefilterText(b)}, {c.id, prefilterText(c)}};
    for (const QString &query : {QStringLiteral("budget q3"), QStringLiteral("ｑ３ ｂｕｄｇｅｔ"),
                                 QStringLiteral("ｋｅｌｖｉｎ"), QStringLiteral("numbers"), QStringLiteral("Straße")}) {
        const QList<Result> full = results({a, b, c}, query);
        const QList<Result> filtered = results({a, b, c}, query, built);
        QCOMPARE(filtered.size(), full.size());
        // Without this check, a query that matched nothing would let two empty lists pass as
        // agreement.
        QVERIFY(!full.isEmpty());
    }
    QCOMPARE(results({a, b, c}, QStringLiteral("ｋｅｌｖｉｎ"), built).first().hitCount, 1);
}

void TestHistorySearch::snippet_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("expected");

    // 100 characters, the token at characters 50 and 51: characters 26 to 75 with "…" both ends.
    QString line(100, u'x');
    // Index 49 is the 50th character. With 24 characters on each side, the excerpt covers 24 + 2 +
    // 24 = 50, from index 25 up to 75.
    line.replace(49, 2, QStringLiteral("ab"));
    QTest::newRow("middle") << line << QStringLiteral("ab") << u'…' + line.mid(25, 50) + u'…';
    QString early(100, u'x');
    early.replace(9, 2, QStringLiteral("ab"));
    // Only nine characters precede the token, so the excerpt starts at the beginning without "…"
    // and ends at 11 + 24 = 35.
    QTest::newRow("near the start") << early << QStringLiteral("ab") << early.left(35) + u'…';
    // The token starts at index 30, so six characters are cut in front and 24 stay. It ends the
    // text, so no "…" follows.
    QTest::newRow("near the end") << QString(30, u'x') + QStringLiteral("ab") << QStringLiteral("ab")
                                  << u'…' + QString(24, u'x') + QStringLiteral("ab");
    // When the token is absent, the first 48 characters are given, twice the 24 asked for, with no
    // "…" although the text goes on.
    QTest::newRow("not found") << QString(60, u'y') << QStringLiteral("zz") << QString(48, u'y');
    QTest::newRow("line breaks as spaces")
        << QStringLiteral("first\nsecond") << QStringLiteral("second") << QStringLiteral("first second");
    QTest::newRow("case ignored, text kept")
        << QStringLiteral("The BUDGET is set") << QStringLiteral("budget") << QStringLiteral("The BUDGET is set");
    // Each thumb with a skin tone is one character of two scalars.
    QTest::newRow("counted in characters")
        << QStringLiteral("👍🏽").repeated(30) + QStringLiteral("ab") + QStringLiteral("👍🏽").repeated(30)
        << QStringLiteral("ab")
        << u'…' + QStringLiteral("👍🏽").repeated(24) + QStringLiteral("ab")
            + QStringLiteral("👍🏽").repeated(24) + u'…';
    // "İ" lower-cases to two scalars; positions come from the original text, not that copy.
    QTest::newRow("lower-casing that changes lengths")
        << QStringLiteral("İ").repeated(30) + QStringLiteral("Budget") + QString(30, u'z') << QStringLiteral("budget")
        << u'…' + QStringLiteral("İ").repeated(24) + QStringLiteral("Budget") + QString(24, u'z') + u'…';
    // Three characters stand before the token and 21 after it, both under 24, so the sentence
    // comes back whole.
    QTest::newRow("Japanese") << QStringLiteral("来期の予算について、営業部と開発部で調整が必要です。")
                              << QStringLiteral("予算")
                              << QStringLiteral("来期の予算について、営業部と開発部で調整が必要です。");
}

void TestHistorySearch::snippet()
{
    QFETCH(QString, text);
    QFETCH(QString, token);
    QFETCH(QString, expected);
    // The expected texts in the rows are worked out for 24 characters on each side, so changing
    // this number means changing them too.
    QCOMPARE(HistorySearch::snippet(text, token, 24), expected);
}

void TestHistorySearch::highlighted_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("query");
    QTest::addColumn<Marks>("expected");

    // A mark is a start and a length in UTF-16 code units. The search for a token goes on after
    // the end of its last match, so "aa" is found at 0 and 2 but not at 1.
    QTest::newRow("no overlap within a token")
        << QStringLiteral("aaaa") << QStringLiteral("aa") << Marks{{0, 2}, {2, 2}};
    QTest::newRow("three a in four") << QStringLiteral("aaaa") << QStringLiteral("aaa") << Marks{{0, 3}};
    QTest::newRow("case ignored") << QStringLiteral("TOKYO tokyo") << QStringLiteral("Tokyo") << Marks{{0, 5}, {6, 5}};
    // Each token is searched for on its own, so marks of different tokens may share characters:
    // here both cover the b.
    QTest::newRow("tokens may overlap") << QStringLiteral("abc") << QStringLiteral("ab bc") << Marks{{0, 2}, {1, 2}};
    QTest::newRow("no tokens") << QStringLiteral("abc") << QStringLiteral(" \u3000") << Marks();
    // Lower-casing turns each İ into two code units, so a position taken from a lower-cased copy
    // would be 5 instead of 3.
    QTest::newRow("positions in the original")
        << QStringLiteral("İİ budget") << QStringLiteral("BUDGET") << Marks{{3, 6}};
    // A match inside a user-perceived character, which the search counts, marks the whole
    // character.
    QTest::newRow("the e of a decomposed é: the é")
        << QStringLiteral("cafe\u0301 cafe") << QStringLiteral("cafe") << Marks{{0, 5}, {6, 4}};
    QTest::newRow("the accent alone: the é")
        << QStringLiteral("cafe\u0301") << QStringLiteral("\u0301") << Marks{{3, 2}};
    // The composed が at index 2 is not marked, as the query is か alone. The mark starts at 3 and
    // takes in the combining sound mark.
    QTest::newRow("か of a decomposed が: the が")
        << QStringLiteral("会議が\u304b\u3099ある") << QStringLiteral("\u304b") << Marks{{3, 2}};
    // Two code units for the woman, one for the joiner and two for the laptop make the length of
    // 5.
    QTest::newRow("one person of 👩‍💻: the whole sequence")
        << QStringLiteral("x👩\u200d💻y") << QStringLiteral("👩") << Marks{{1, 5}};
    // Both accents match, and each match widens to the same character of three code units, so the
    // equal marks become one.
    QTest::newRow("two matches in one character: one mark")
        << QStringLiteral("e\u0301\u0301e") << QStringLiteral("\u0301") << Marks{{0, 3}};
    QTest::newRow("surrogate pairs") << QStringLiteral("𝐀x𝐀") << QStringLiteral("𝐀") << Marks{{0, 2}, {3, 2}};
}

void TestHistorySearch::highlighted()
{
    QFETCH(QString, text);
    QFETCH(QString, query);
    QFETCH(Marks, expected);
    QCOMPARE(HistorySearch::highlighted(text, query), expected);
}

void TestHistorySearch::caseFolding_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("query");
    QTest::addColumn<qsizetype>("at");
    QTest::addColumn<qsizetype>("length");
    for (const test::FoldingCase &c : test::foldingCases())
        QTest::newRow(c.name) << c.stored << c.query << c.at << c.length;
}

void TestHistorySearch::caseFolding()
{
    QFETCH(QString, stored);
    QFETCH(QString, query);
    QFETCH(qsizetype, at);
    QFETCH(qsizetype, length);
    // A row with a negative position says that the query must not be found in the stored text.
    const bool found = at >= 0;
    // Tokens and texts take one folding: the query folded is a token as it is, and folding again
    // changes nothing.
    const QStringList tokens = HistorySearch::tokens(query);
    // This holds only while no query in the shared cases contains a space or U+3000, which would
    // split it into several tokens.
    QCOMPARE(tokens, QStringList{HistorySearch::fold(query)});
    QCOMPARE(HistorySearch::fold(tokens.first()), tokens.first());
    QCOMPARE(HistorySearch::containsAnyToken(stored, tokens), found);

    // Lines, messages and titles, with and without the prefilter; the marks in the original.
    const TranscriptSession inLine = session(QStringLiteral("定例"), {stored});
    // The filler texts 定例 and "x" must not match a query in the table, or sessions would be found
    // without the stored text and the counts below would prove nothing.
    const TranscriptSession inChat = session(QStringLiteral("定例"), {QStringLiteral("x")}, {stored});
    const TranscriptSession inTitle = session(stored, {QStringLiteral("x")});
    const QList<TranscriptSession> all{inLine, inChat, inTitle};
    const QHash<QUuid, QString> prefilter{
        {inLine.id, prefilterText(inLine)}, {inChat.id, prefilterText(inChat)}, {inTitle.id, prefilterText(inTitle)}};
    QCOMPARE(results(all, query).size(), found ? 3 : 0);
    QCOMPARE(results(all, query, prefilter).size(), found ? 3 : 0);
    verifyIndexAgrees(all, query);
    if (found) {
        // Results keep the input order, so the first one is the session with the stored text in
        // its only line.
        QCOMPARE(results(all, query).first().snippets.first().entryID, segmentID(inLine, 0));
        QCOMPARE(HistorySearch::highlighted(stored, query), (Marks{{at, length}}));
    } else {
        QVERIFY(HistorySearch::highlighted(stored, query).isEmpty());
    }
}

// The macro starts the tests without a GUI application. The moc output included below is needed
// because the class with Q_OBJECT is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestHistorySearch)
#include "tst_historysearch.moc"
