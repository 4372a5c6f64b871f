/*
 * Runs table-driven checks on text helpers that split a text into chunks, drop repeated entries,
 * clip to a length and parse a glossary. Qt Test calls the _data method first to fill the rows,
 * then the test of the same name once for each row, which fetches its columns by name, calls one
 * helper and compares the whole result. The test class keeps no state, so a new case needs only a
 * new row. Lengths are counted in characters as a reader sees them, not in QChar units, hence the
 * rows with emoji and CR LF.
 */
#include "assist/wrapupchunk.h"

#include <QTest>

using namespace tovra;
using WrapUpChunk::Glossary;

using Pairs = QList<QPair<QString, QString>>;

class TestWrapUpChunk : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void chunks_data();
    void chunks();
    void dedupe_data();
    void dedupe();
    void clip_data();
    void clip();
    void glossary_data();
    void glossary();
};

void TestWrapUpChunk::chunks_data()
{
    // Qt Test checks the type of each streamed value against its column, so the limits are written
    // as qsizetype(10): where qsizetype is not int, a bare 10 stops the run with a type mismatch.
    QTest::addColumn<QString>("text");
    QTest::addColumn<qsizetype>("limit");
    QTest::addColumn<QStringList>("expected");

    const QString longLine(3000, u'x');
    QTest::newRow("empty") << QString() << qsizetype(10) << QStringList();
    QTest::newRow("only line feeds") << QStringLiteral("\n\n\n") << qsizetype(10) << QStringList();
    // The joining line feed counts too: "aaaa\nbbbb" is 9 characters, and adding "\ncc" would make
    // 12, so "cc" starts a new chunk.
    QTest::newRow("joined up to the limit") << QStringLiteral("aaaa\nbbbb\ncc") << qsizetype(10)
                                            << QStringList{QStringLiteral("aaaa\nbbbb"), QStringLiteral("cc")};
    QTest::newRow("exactly the limit") << QStringLiteral("aaaa\nbbbbb") << qsizetype(10)
                                       << QStringList{QStringLiteral("aaaa\nbbbbb")};
    QTest::newRow("a long line is never cut") << longLine << qsizetype(1500) << QStringList{longLine};
    // The long line closes the chunk before it and takes nothing after it, as joining either
    // neighbour would go even further past 1500.
    QTest::newRow("a long line between short ones")
        << QStringLiteral("a\n") + longLine + QStringLiteral("\nb") << qsizetype(1500)
        << QStringList{QStringLiteral("a"), longLine, QStringLiteral("b")};
    // No line fits a limit of 0, so each is treated as too long and stands alone; the empty one
    // still gives no chunk.
    QTest::newRow("limit 0: one chunk per line")
        << QStringLiteral("a\nb\n\nc") << qsizetype(0)
        << QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
    QTest::newRow("blank lines kept, empty lines dropped")
        << QStringLiteral("p1\n\n   \n\np2") << qsizetype(100) << QStringList{QStringLiteral("p1\n   \np2")};
    // Characters, not code units: nine emoji of two code points each are nine characters.
    QTest::newRow("counted in characters")
        << QStringLiteral("😀😀😀😀\n😀😀😀😀😀") << qsizetype(10) << QStringList{QStringLiteral("😀😀😀😀\n😀😀😀😀😀")};
    // A carriage return before a line feed is one character with it: no line ends there, and it
    // counts once.
    QTest::newRow("CR LF does not end a line") << QStringLiteral("aaaa\r\nbbbb\ncc") << qsizetype(10)
                                               << QStringList{QStringLiteral("aaaa\r\nbbbb"), QStringLiteral("cc")};
    // The first line is "ab\r\n", 3 characters, and the lone line feed after it is the real break.
    // With that line feed and "cd" the sum is 3 + 1 + 2 = 6, just within the limit; counting CR LF
    // as two would split it.
    QTest::newRow("CR LF then LF ends the line")
        << QStringLiteral("ab\r\n\ncd") << qsizetype(6) << QStringList{QStringLiteral("ab\r\n\ncd")};
}

void TestWrapUpChunk::chunks()
{
    QFETCH(QString, text);
    QFETCH(qsizetype, limit);
    QFETCH(QStringList, expected);
    QCOMPARE(WrapUpChunk::chunks(text, limit), expected);
}

void TestWrapUpChunk::dedupe_data()
{
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QStringList>("expected");

    // Entries that are empty after trimming are dropped, not kept as one empty entry.
    QTest::newRow("trimmed, first kept, case kept")
        << QStringList{QStringLiteral("  a "), QStringLiteral("a"), QString(), QStringLiteral(" "), QStringLiteral("A")}
        << QStringList{QStringLiteral("a"), QStringLiteral("A")};
    QTest::newRow("line breaks and ideographic spaces trimmed")
        << QStringList{QStringLiteral("\u3000議事録\n"), QStringLiteral("議事録"), QStringLiteral("\r\n\t")}
        << QStringList{QStringLiteral("議事録")};
    // The two spellings differ in code units, and QCOMPARE would notice, so this also pins that
    // the first spelling is returned unchanged.
    QTest::newRow("canonically equivalent forms are one")
        << QStringList{QStringLiteral("Caf\u00e9"), QStringLiteral("Cafe\u0301")}
        << QStringList{QStringLiteral("Caf\u00e9")};
    QTest::newRow("inner spaces count") << QStringList{QStringLiteral("a b"), QStringLiteral("a  b")}
                                        << QStringList{QStringLiteral("a b"), QStringLiteral("a  b")};
}

void TestWrapUpChunk::dedupe()
{
    QFETCH(QStringList, texts);
    QFETCH(QStringList, expected);
    QCOMPARE(WrapUpChunk::dedupe(texts), expected);
}

void TestWrapUpChunk::clip_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qsizetype>("limit");
    QTest::addColumn<QString>("expected");

    // The tail makes the texts 65 and 66 characters or longer, so that each one really has to be
    // cut at 50.
    const QString x24(24, u'x');
    const QString x25(25, u'x');
    const QString tail(40, u'y');
    QTest::newRow("short enough") << QStringLiteral("abc") << qsizetype(3) << QStringLiteral("abc");
    // The ellipsis comes on top of the limit: a limit of 3 gives 4 characters.
    QTest::newRow("one over") << QStringLiteral("abcd") << qsizetype(3) << QStringLiteral("abc…");
    QTest::newRow("one character") << QStringLiteral("ab") << qsizetype(1) << QStringLiteral("a…");
    QTest::newRow("a leading full stop past half of 1")
        << QStringLiteral("。b") << qsizetype(1) << QStringLiteral("。");
    // With 50, a "。" as the 25th character is not past half; as the 26th it is.
    QTest::newRow("full stop at exactly half")
        << x24 + u'。' + tail << qsizetype(50) << (x24 + u'。' + tail).left(50) + u'…';
    // The cut goes back to the stop at character 26, since 26 is more than 25, and a text ending
    // in a full stop gets no ellipsis.
    QTest::newRow("full stop one past half") << x25 + u'。' + tail << qsizetype(50) << x25 + u'。';
    QTest::newRow("the last full stop wins")
        << x25 + QStringLiteral("。ab。") + tail << qsizetype(50) << x25 + QStringLiteral("。ab。");
    QTest::newRow("other stops do not count")
        << x25 + QStringLiteral(".!") + tail << qsizetype(50) << (x25 + QStringLiteral(".!") + tail).left(50) + u'…';
    // Each thumb with its skin tone is two code points and four QChar units, yet counts as one and
    // is not cut apart.
    QTest::newRow("counted in characters")
        << QStringLiteral("👍🏽👍🏽👍🏽") << qsizetype(2) << QStringLiteral("👍🏽👍🏽…");
    QTest::newRow("CR LF is one character") << QStringLiteral("a\r\nb") << qsizetype(3) << QStringLiteral("a\r\nb");
    QTest::newRow("CR LF never split") << QStringLiteral("a\r\nbc") << qsizetype(2) << QStringLiteral("a\r\n…");
}

void TestWrapUpChunk::clip()
{
    QFETCH(QString, text);
    QFETCH(qsizetype, limit);
    QFETCH(QString, expected);
    QCOMPARE(WrapUpChunk::clip(text, limit), expected);
}

void TestWrapUpChunk::glossary_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<Pairs>("pairs");
    QTest::addColumn<QStringList>("terms");

    const auto pair = [](const char *from, const char *to) {
        return QPair<QString, QString>(QString::fromUtf8(from), QString::fromUtf8(to));
    };
    QTest::newRow("arrow") << QStringLiteral("A → B") << Pairs{pair("A", "B")} << QStringList();
    QTest::newRow("fat arrow") << QStringLiteral("A=>B") << Pairs{pair("A", "B")} << QStringList();
    QTest::newRow("thin arrow") << QStringLiteral("A->B") << Pairs{pair("A", "B")} << QStringList();
    QTest::newRow("equal sides are a term")
        << QStringLiteral("A -> A") << Pairs() << QStringList{QStringLiteral("A -> A")};
    QTest::newRow("empty side is a term") << QStringLiteral("→ B") << Pairs() << QStringList{QStringLiteral("→ B")};
    QTest::newRow("no separator") << QStringLiteral("  Kubernetes  ") << Pairs()
                                  << QStringList{QStringLiteral("Kubernetes")};
    QTest::newRow("first occurrence of the separator")
        << QStringLiteral("A → B → C") << Pairs{pair("A", "B → C")} << QStringList();
    // "=>" is looked for before "->", even though "->" stands first in the text; the other order
    // would give "a" and "b=>c".
    QTest::newRow("separators tried in order")
        << QStringLiteral("a->b=>c") << Pairs{pair("a->b", "c")} << QStringList();
    QTest::newRow("sides trimmed of blanks only") << QStringLiteral("\tくばねてす\u3000=>\u3000Kubernetes ")
                                                  << Pairs{pair("くばねてす", "Kubernetes")} << QStringList();
    // Unlike dedupe(), parsing keeps repeats, both of pairs and of terms.
    QTest::newRow("order, blanks and duplicates")
        << QStringLiteral("x→y\n\n   \nterm\nx→y\nterm\n") << Pairs{pair("x", "y"), pair("x", "y")}
        << QStringList{QStringLiteral("term"), QStringLiteral("term")};
    // The sides count as equal although their code units differ, and the term keeps the line's own
    // spelling.
    QTest::newRow("canonically equal sides") << QStringLiteral("Caf\u00e9 -> Cafe\u0301") << Pairs()
                                             << QStringList{QStringLiteral("Caf\u00e9 -> Cafe\u0301")};
    // Lines ending in CR LF are not lines of their own: the whole glossary is one line.
    QTest::newRow("CR LF lines are one line")
        << QStringLiteral("a → b\r\nc → d\r\n") << Pairs{pair("a", "b\r\nc → d")} << QStringList();
}

void TestWrapUpChunk::glossary()
{
    QFETCH(QString, text);
    // The alias matters here: QFETCH is a macro, and the comma in QPair<QString, QString> would
    // split its argument in two.
    QFETCH(Pairs, pairs);
    QFETCH(QStringList, terms);
    const Glossary parsed = WrapUpChunk::parseGlossary(text);
    QCOMPARE(parsed.pairs, pairs);
    QCOMPARE(parsed.terms, terms);
}

QTEST_GUILESS_MAIN(TestWrapUpChunk)
#include "tst_wrapupchunk.moc"
