/*
 * Checks counting and cutting text by user-perceived characters. Each data row gives one text, and
 * the comparison test takes tails of growing length from it and holds them against a tail found by
 * walking QTextBoundaryFinder back over the whole text. A last test pins the results for one small
 * mixed string to literals.
 */
#include "core/text/graphemes.h"

#include <QTest>
#include <QTextBoundaryFinder>

using namespace tovra;

class TestGraphemes : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void trailingMatchesTheWholeText_data();
    void trailingMatchesTheWholeText();
    void countsAndCuts();
};

namespace {

// The tail as a boundary finder over the whole text gives it.
QString referenceTrailing(const QString &text, qsizetype characters)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.toEnd();
    qsizetype start = text.size();
    for (qsizetype i = 0; i < characters; ++i) {
        const qsizetype previous = finder.toPreviousBoundary();
        // The finder gives -1 once it stands at the start, so asking for more characters than
        // exist returns the whole text.
        if (previous < 0)
            break;
        start = previous;
    }
    return text.mid(start);
}

QString repeated(const QString &piece, int times)
{
    QString text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

} // namespace

void TestGraphemes::trailingMatchesTheWholeText_data()
{
    QTest::addColumn<QString>("text");
    // Long texts, so that the tail is found in a window at the end, each with clusters that span
    // several code units and could be cut wrongly by a window that starts inside them.
    QTest::newRow("Japanese lines") << repeated(QStringLiteral("今日の議題は予算です。\n"), 800);
    QTest::newRow("combining accents") << repeated(QStringLiteral("cafe\u0301 e\u0301\u0302\u0303 "), 700);
    QTest::newRow("line ends CR LF") << repeated(QStringLiteral("line\r\n\r\n"), 900);
    QTest::newRow("family emoji joined by ZWJ")
        << repeated(QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467 and "), 500);
    // One piece is "a", 37 accents and a joiner: 39 code units that form a single character.
    QTest::newRow("long runs of marks") << repeated(
        QStringLiteral("a") + repeated(QStringLiteral("\u0301"), 37) + QStringLiteral("\u200D"), 300);
    // Regional indicators pair up from the start of their run, so a window that begins at an odd
    // one would join halves of two neighbouring flags.
    QTest::newRow("flags, paired from the start of their run")
        << QStringLiteral("x") + repeated(QStringLiteral("\U0001F1EF\U0001F1F5"), 900);
    QTest::newRow("a flag far before the tail")
        << QStringLiteral("\U0001F1EF\U0001F1F5") + repeated(QStringLiteral("議事録 "), 900);
    QTest::newRow("Hangul jamo") << repeated(QStringLiteral("\u1100\u1161\u11A8 "), 900);
    QTest::newRow("short text") << QStringLiteral("e\u0301tait");
}

void TestGraphemes::trailingMatchesTheWholeText()
{
    QFETCH(QString, text);
    // Zero must give an empty tail, and 100000 exceeds the length of every row.
    for (const qsizetype characters : {0, 1, 2, 5, 17, 100, 333, 1000, 1500, 5000, 100000}) {
        const QString expected = referenceTrailing(text, characters);
        QCOMPARE(Graphemes::trailing(text, characters), expected);
    }
}

void TestGraphemes::countsAndCuts()
{
    // Four characters in nine code units: accented e, CR LF, a flag and あ.
    const QString text = QStringLiteral("e\u0301\r\n\U0001F1EF\U0001F1F5あ");
    QCOMPARE(Graphemes::count(text), 4);
    QCOMPARE(Graphemes::leading(text, 2), QStringLiteral("e\u0301\r\n"));
    QCOMPARE(Graphemes::trailing(text, 2), QStringLiteral("\U0001F1EF\U0001F1F5あ"));
    QCOMPARE(Graphemes::trailing(text, -1), QString());
    QCOMPARE(Graphemes::trailing(QString(), 3), QString());
}

QTEST_GUILESS_MAIN(TestGraphemes)
#include "tst_graphemes.moc"
