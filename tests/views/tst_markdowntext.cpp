// The reduced Markdown of replies: blocks, inline markup with everything else escaped, the links
// that may be opened, and the view that draws it.

#include "core/settings/appsettings.h"
#include "core/settings/settingsstore.h"
#include "fakeurlopener.h"
#include "monospace.h"
#include "views/linkopening.h"
#include "views/markdowntext.h"
#include "viewshots.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QVBoxLayout>

using namespace tovra;
using Block = MarkdownBlock;
using Kind = MarkdownBlock::Kind;

// QTest::addColumn and QFETCH move their values through Qt's metatype system, so the list type is
// registered here for the "expected" column that blocks_data() fills and blocks() reads.
Q_DECLARE_METATYPE(QList<tovra::MarkdownBlock>)

namespace QTest {
// QCOMPARE calls this when two block lists differ. It has to be a specialisation inside namespace
// QTest, seen before the first comparison of this type, or a failure would not print the blocks. A
// level 2 heading "two" prints as its kind number, then "/2//[two]", with nothing between the last
// slashes because its marker is empty.
template<>
char *toString(const QList<tovra::MarkdownBlock> &blocks)
{
    QStringList parts;
    for (const Block &b : blocks)
        parts.append(QStringLiteral("%1/%2/%3/[%4]").arg(int(b.kind)).arg(b.level).arg(b.marker, b.text));
    // The UTF-8 bytes are a temporary that dies with this statement. qstrdup makes a copy on the
    // heap, which the test framework frees after printing it.
    return qstrdup(parts.join(QStringLiteral(" | ")).toUtf8().constData());
}
} // namespace QTest

namespace {

// The helpers from here to code() fill the block in the order kind, level, marker, text. Level
// stays 0 except for headings, and the marker stays empty except for numbered items.
Block paragraph(const QString &text)
{
    return {Kind::Paragraph, 0, {}, text};
}
Block heading(int level, const QString &text)
{
    return {Kind::Heading, level, {}, text};
}
Block bullet(const QString &text)
{
    // The marker is left empty: whichever of "-", "*", "+" or "•" was typed, the parsed block does
    // not tell them apart, and the view draws "•" for it.
    return {Kind::Bullet, 0, {}, text};
}
Block ordered(const QString &marker, const QString &text)
{
    // The marker is the number alone, without its delimiter: "1) x" and "1. x" both give marker
    // "1". The view adds the full stop when it draws the item.
    return {Kind::Ordered, 0, marker, text};
}
Block quote(const QString &text)
{
    return {Kind::Quote, 0, {}, text};
}
Block code(const QString &text)
{
    // The text is the lines between the fences joined by "\n", with their indentation kept and no
    // line break at the end.
    return {Kind::Code, 0, {}, text};
}

// The runs of a block's text in a short form: the styles (b strong, i emphasis, s struck, c code),
// "@" and the link when there is one, ":" and the text; runs apart by " | ".
QString runs(const QString &text)
{
    // The letters are added in a fixed order, b, i, s, c, so a run with several styles has just
    // one spelling: "***both***" gives "bi:both". A plain run begins with ":" and so cannot be
    // mistaken for a styled one. Text without runs gives an empty string.
    QStringList parts;
    for (const InlineRun &run : Markdown::inlineRuns(text)) {
        QString styles;
        if (run.styles & InlineRun::Strong)
            styles += u'b';
        if (run.styles & InlineRun::Emphasis)
            styles += u'i';
        if (run.styles & InlineRun::Strike)
            styles += u's';
        if (run.styles & InlineRun::Code)
            styles += u'c';
        if (!run.link.isEmpty())
            styles += u'@' + run.link;
        parts.append(styles + u':' + run.text);
    }
    return parts.join(QStringLiteral(" | "));
}

} // namespace

// Qt Test runs each private slot as a test, in the order declared. A slot whose name ends in
// "_data" is not a test itself: it supplies the rows for the slot of the same name, which then
// runs once per row. All tests share one object, and with it the settings below, so a test that
// changes a setting has to put it back.
class TestMarkdownText : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void blocks_data();
    void blocks();
    void inlineMarkup_data();
    void inlineMarkup();
    void linkSchemes_data();
    void linkSchemes();
    void viewRows();
    void viewOpensLinksThroughThePolicy();
    void selection();
    void linksByKeyboard();
    void streamingKeepsUnchangedRows();
    void shots();

private:
    // Declared before m_settings because members are built in this order and m_settings is given a
    // reference to the store. The reverse order of destruction also keeps the store alive until
    // the settings are gone.
    std::unique_ptr<SettingsStore> m_store = SettingsStore::inMemory();
    AppSettings m_settings{*m_store};
};

// Each row pairs a text with the complete list of blocks it must give, so an extra or lost block
// fails as well as a wrong one. The column names and types must match the QFETCH lines in
// blocks().
void TestMarkdownText::blocks_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QList<Block>>("expected");
    using L = QList<Block>;
    QTest::newRow("empty") << QString() << L{};
    // Blank covers the tab and the ideographic space U+3000 too, and a blank line gives no block
    // at all, not an empty paragraph.
    QTest::newRow("blank lines only") << QStringLiteral("\n  \n\t\n\u3000") << L{};
    // The word after the opening fence is dropped, while the code keeps its leading spaces and
    // tab. The line after the closing fence is parsed as usual again.
    QTest::newRow("fence with a language")
        << QStringLiteral("```swift\n  let a = 1\n\tb()\n```\nafter")
        << L{code(QStringLiteral("  let a = 1\n\tb()")), paragraph(QStringLiteral("after"))};
    // While a reply is still arriving its closing fence may be missing. Everything after the
    // opening one is then code, and the heading, bullet and number markers in it stay plain
    // characters.
    QTest::newRow("unclosed fence takes the rest")
        << QStringLiteral("x\n```\n# h\n- i\n1. j")
        << L{paragraph(QStringLiteral("x")), code(QStringLiteral("# h\n- i\n1. j"))};
    QTest::newRow("fence on the last line")
        << QStringLiteral("a\n```") << L{paragraph(QStringLiteral("a")), code(QString())};
    // A fence may have spaces after it, be indented, and close with more backticks than it opened
    // with. No lines in between still gives one code block with empty text.
    QTest::newRow("fence closed at once") << QStringLiteral("``` \n  ````") << L{code(QString())};
    QTest::newRow("heading levels") << QStringLiteral("# one\n## two\n### three\n#### four")
                                    << L{heading(1, QStringLiteral("one")), heading(2, QStringLiteral("two")),
                                         heading(3, QStringLiteral("three")), heading(4, QStringLiteral("four"))};
    QTest::newRow("indented heading") << QStringLiteral("   ## Title") << L{heading(2, QStringLiteral("Title"))};
    // A heading needs one to four "#" and then a space. "#x" lacks the space and "##### five" has
    // one "#" too many, so both remain paragraphs with their "#" kept.
    QTest::newRow("#x") << QStringLiteral("#x") << L{paragraph(QStringLiteral("#x"))};
    QTest::newRow("#####") << QStringLiteral("##### five") << L{paragraph(QStringLiteral("##### five"))};
    QTest::newRow("lone #") << QStringLiteral("#") << L{paragraph(QStringLiteral("#"))};
    QTest::newRow("closing # stay") << QStringLiteral("# Title #") << L{heading(1, QStringLiteral("Title #"))};
    // Just one space belongs to the marker. The second one stays in the text, and the same holds
    // for bullets and numbered items below.
    QTest::newRow("spaces after the marker stay")
        << QStringLiteral("##  spaced") << L{heading(2, QStringLiteral(" spaced"))};
    // The parser works line by line: "===" and "---" do not turn the line above into a heading,
    // nor do they draw a rule.
    QTest::newRow("no underline headings") << QStringLiteral("Title\n===\nSub\n---")
                                           << L{paragraph(QStringLiteral("Title")), paragraph(QStringLiteral("===")),
                                                paragraph(QStringLiteral("Sub")), paragraph(QStringLiteral("---"))};
    // A ">" alone is an empty quote, whereas a lone "#", "-" or "1." is a paragraph. A ">"
    // followed directly by another character is no quote.
    QTest::newRow("lone >") << QStringLiteral(">") << L{quote(QString())};
    QTest::newRow(">x") << QStringLiteral(">x") << L{paragraph(QStringLiteral(">x"))};
    QTest::newRow(">>") << QStringLiteral(">>") << L{paragraph(QStringLiteral(">>"))};
    // One marker is taken off and the rest is not parsed again, so quotes do not nest and the
    // inner "> " is shown as text.
    QTest::newRow("> > nested") << QStringLiteral("> > nested") << L{quote(QStringLiteral("> nested"))};
    // A quote's text is trimmed at both ends, unlike headings and items, which keep their further
    // spaces.
    QTest::newRow("quote trimmed") << QStringLiteral(">   said  ") << L{quote(QStringLiteral("said"))};
    QTest::newRow("bullets") << QStringLiteral("- a\n* b\n+ c\n• d")
                             << L{bullet(QStringLiteral("a")), bullet(QStringLiteral("b")), bullet(QStringLiteral("c")),
                                  bullet(QStringLiteral("d"))};
    QTest::newRow("bullet keeps one space") << QStringLiteral("-  x") << L{bullet(QStringLiteral(" x"))};
    // Indentation carries no meaning outside a fence: four spaces make neither a nested list nor a
    // code block, as they could in standard Markdown.
    QTest::newRow("indented bullet is flat") << QStringLiteral("    - deep") << L{bullet(QStringLiteral("deep"))};
    QTest::newRow("lone -, ---, *x") << QStringLiteral("-\n---\n*x")
                                     << L{paragraph(QStringLiteral("-")), paragraph(QStringLiteral("---")),
                                          paragraph(QStringLiteral("*x"))};
    QTest::newRow("1) x drawn as 1.") << QStringLiteral("1) x") << L{ordered(QStringLiteral("1"), QStringLiteral("x"))};
    QTest::newRow("12. twelve") << QStringLiteral("12. twelve")
                                << L{ordered(QStringLiteral("12"), QStringLiteral("twelve"))};
    QTest::newRow("item keeps further spaces")
        << QStringLiteral("2.  two") << L{ordered(QStringLiteral("2"), QStringLiteral(" two"))};
    // The character after the delimiter has to be a space. In "3.14" it is "1", so a sentence that
    // starts with a decimal number is not made into a list item.
    QTest::newRow("3.14") << QStringLiteral("3.14 is pi") << L{paragraph(QStringLiteral("3.14 is pi"))};
    QTest::newRow("number and . at the end") << QStringLiteral("1.") << L{paragraph(QStringLiteral("1."))};
    QTest::newRow("letters before .") << QStringLiteral("a. x") << L{paragraph(QStringLiteral("a. x"))};
    QTest::newRow("lone .") << QStringLiteral(".") << L{paragraph(QStringLiteral("."))};
    // The first "." or ")" ends the candidate number. Here that leaves "1x", which is not all
    // digits, so the line is a paragraph.
    QTest::newRow("first delimiter decides") << QStringLiteral("1x. y") << L{paragraph(QStringLiteral("1x. y"))};
    // Digits outside ASCII count as well, and the marker keeps them as typed instead of converting
    // them to "1".
    QTest::newRow("full-width digits") << QStringLiteral("１. x")
                                       << L{ordered(QStringLiteral("１"), QStringLiteral("x"))};
    // Standard Markdown would join these two lines into one paragraph. Here each line break in a
    // reply is kept as a break between blocks.
    QTest::newRow("two plain lines, two paragraphs")
        << QStringLiteral("first line\nsecond line")
        << L{paragraph(QStringLiteral("first line")), paragraph(QStringLiteral("second line"))};
    // The carriage return must not end up in any text, the code included, and a line holding
    // nothing but a carriage return counts as blank.
    QTest::newRow("CRLF lines") << QStringLiteral("# h\r\nline\r\n\r\n```\r\ncode\r\n```\r\n- i\r\n")
                                << L{heading(1, QStringLiteral("h")), paragraph(QStringLiteral("line")),
                                     code(QStringLiteral("code")), bullet(QStringLiteral("i"))};
    QTest::newRow("ideographic space trimmed")
        << QStringLiteral("\u3000- 項目\u3000") << L{bullet(QStringLiteral("項目"))};
    // Blocks are not merged or dropped for being equal. A list compared by content alone has to
    // keep both.
    QTest::newRow("equal blocks stay two")
        << QStringLiteral("same\nsame") << L{paragraph(QStringLiteral("same")), paragraph(QStringLiteral("same"))};
}

void TestMarkdownText::blocks()
{
    QFETCH(QString, text);
    QFETCH(QList<Block>, expected);
    QCOMPARE(Markdown::parse(text), expected);
}

// The second column is written in the short form that runs() builds, so spaces next to ":" and " |
// " are part of the text: "a **bold** b" has the runs "a ", "bold" and " b".
void TestMarkdownText::inlineMarkup_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("runs");
    QTest::newRow("plain") << QStringLiteral("plain text") << QStringLiteral(":plain text");
    QTest::newRow("strong") << QStringLiteral("a **bold** b") << QStringLiteral(":a  | b:bold | : b");
    QTest::newRow("emphasis") << QStringLiteral("*em* and _em_") << QStringLiteral("i:em | : and  | i:em");
    QTest::newRow("both") << QStringLiteral("***both***") << QStringLiteral("bi:both");
    // Two asterisks open but one closes. The closing one pairs with the inner opening one, and the
    // outer one is left as a literal "*" in a run of its own.
    QTest::newRow("left over delimiter") << QStringLiteral("**a*") << QStringLiteral(":* | i:a");
    QTest::newRow("strikethrough") << QStringLiteral("~~gone~~") << QStringLiteral("s:gone");
    QTest::newRow("code span") << QStringLiteral("use `a <b> & c`") << QStringLiteral(":use  | c:a <b> & c");
    QTest::newRow("markup inside code is literal") << QStringLiteral("`**x**`") << QStringLiteral("c:**x**");
    QTest::newRow("html tags are text") << QStringLiteral("<b>x</b>") << QStringLiteral(":<b>x</b>");
    QTest::newRow("img is text") << QStringLiteral("<img src=x onerror=alert(1)>")
                                 << QStringLiteral(":<img src=x onerror=alert(1)>");
    // Entities are not decoded. The reader sees the characters the reply contains, so "&#x41;"
    // does not turn into "A".
    QTest::newRow("entities are text") << QStringLiteral("&amp; &lt; &#x41;") << QStringLiteral(":&amp; &lt; &#x41;");
    // A backslash before punctuation disappears and makes that character literal. Before a letter
    // it is ordinary text, so "\\q" keeps both characters. Escapes do not split the text: the
    // result is one run.
    QTest::newRow("backslash escapes") << QStringLiteral("a\\*b\\* \\< \\q") << QStringLiteral(":a*b* < \\q");
    QTest::newRow("intraword underscores") << QStringLiteral("snake_case_name") << QStringLiteral(":snake_case_name");
    QTest::newRow("unclosed strong") << QStringLiteral("**unclosed") << QStringLiteral(":**unclosed");
    QTest::newRow("unclosed code") << QStringLiteral("`unclosed") << QStringLiteral(":`unclosed");
    // Markers of blocks mean nothing at this level. They are handled by Markdown::parse, which
    // sees whole lines, while inlineRuns sees the text of one block.
    QTest::newRow("block markers are literal") << QStringLiteral("- # > 1.") << QStringLiteral(":- # > 1.");
    QTest::newRow("white space kept") << QStringLiteral(" a  b\t") << QStringLiteral(": a  b\t");
    QTest::newRow("link") << QStringLiteral("see [site](https://example.com/a?b=1&c=2)")
                          << QStringLiteral(":see  | @https://example.com/a?b=1&c=2:site");
    // The title in quotes is parsed, so that it does not spoil the address, and then dropped.
    QTest::newRow("link with a title") << QStringLiteral("[a](https://e.com \"title\")")
                                       << QStringLiteral("@https://e.com:a");
    QTest::newRow("styled link text") << QStringLiteral("[**bold** link](http://x.org)")
                                      << QStringLiteral("b@http://x.org:bold | @http://x.org: link");
    QTest::newRow("mailto link") << QStringLiteral("[mail](mailto:a@example.com)")
                                 << QStringLiteral("@mailto:a@example.com:mail");
    // A link whose address is refused loses the address but keeps its label, as a plain run. The
    // reader still gets the words, and there is nothing to click or to reach by keyboard.
    QTest::newRow("javascript link is its text") << QStringLiteral("[x](javascript:alert(1))") << QStringLiteral(":x");
    QTest::newRow("file link is its text") << QStringLiteral("[f](file:///etc/passwd)") << QStringLiteral(":f");
    QTest::newRow("data link is its text") << QStringLiteral("[d](data:text/html,<b>x</b>)") << QStringLiteral(":d");
    QTest::newRow("relative link is its text") << QStringLiteral("[rel](page.html)") << QStringLiteral(":rel");
    QTest::newRow("quote in a destination: no link")
        << QStringLiteral("[q](https://e.com/\"onmouseover=x)") << QStringLiteral(":q");
    // The characters outside ASCII become the percent-encoded bytes of their UTF-8 form, three
    // bytes for each of the two here. The label is left as written.
    QTest::newRow("non-ASCII address encoded") << QStringLiteral("[検索](https://example.jp/検索)")
                                               << QStringLiteral("@https://example.jp/%E6%A4%9C%E7%B4%A2:検索");
    QTest::newRow("autolink") << QStringLiteral("<https://example.com/x>")
                              << QStringLiteral("@https://example.com/x:https://example.com/x");
    // The address gains "mailto:" so that it can be opened, while the visible text stays the bare
    // address.
    QTest::newRow("email autolink") << QStringLiteral("<a@example.com>")
                                    << QStringLiteral("@mailto:a@example.com:a@example.com");
    // It has the form of an autolink, so its angle brackets are removed even though the address is
    // refused. "<b>" above is not an autolink and keeps them.
    QTest::newRow("javascript autolink is text")
        << QStringLiteral("<javascript:alert(1)>") << QStringLiteral(":javascript:alert(1)");
    QTest::newRow("not a link") << QStringLiteral("[a] (b)") << QStringLiteral(":[a] (b)");
}

void TestMarkdownText::inlineMarkup()
{
    QFETCH(QString, text);
    QFETCH(QString, runs);
    // The local variable from QFETCH hides the function of the same name, hence the "::" in front
    // of the call.
    QCOMPARE(::runs(text), runs);
}

// Besides the scheme, the policy looks at what follows it: a web address needs a host and a mail
// address needs a recipient. The scheme must match as a whole, without regard to case, so "httpx"
// does not pass for "http".
void TestMarkdownText::linkSchemes_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("opened");
    QTest::newRow("https") << QStringLiteral("https://example.com/p?q=1") << true;
    QTest::newRow("http") << QStringLiteral("http://example.com") << true;
    QTest::newRow("upper case") << QStringLiteral("HTTPS://EXAMPLE.COM") << true;
    QTest::newRow("mailto") << QStringLiteral("mailto:someone@example.com") << true;
    QTest::newRow("mailto without address") << QStringLiteral("mailto:") << false;
    QTest::newRow("https without host") << QStringLiteral("https:///path") << false;
    QTest::newRow("javascript") << QStringLiteral("javascript:alert(1)") << false;
    QTest::newRow("file") << QStringLiteral("file:///etc/passwd") << false;
    QTest::newRow("data") << QStringLiteral("data:text/html,x") << false;
    QTest::newRow("ftp") << QStringLiteral("ftp://example.com") << false;
    QTest::newRow("custom scheme") << QStringLiteral("tovra-test://x") << false;
    QTest::newRow("look-alike") << QStringLiteral("httpx://example.com") << false;
    QTest::newRow("empty") << QString() << false;
}

void TestMarkdownText::linkSchemes()
{
    QFETCH(QString, url);
    QFETCH(bool, opened);
    test::FakeURLOpener opener;
    LinkOpening links(opener);
    QCOMPARE(links.openReplyLink(QUrl(url)), opened);
    // The return value alone would not show that a refused address went nowhere, so the fake is
    // asked too. It is new for every row, so its count starts at 0.
    QCOMPARE(opener.opened.size(), opened ? 1 : 0);
}

void TestMarkdownText::viewRows()
{
    test::FakeURLOpener opener;
    LinkOpening links(opener);
    MarkdownText view(m_settings, links);
    // One line of each kind, giving the rows 0 heading, 1 paragraph, 2 bullet, 3 numbered item, 4
    // quote and 5 code. The indices below rely on this order.
    view.setText(QStringLiteral("# H\npara\n- item\n1) one\n> q\n```\ncode <b>\n```"));
    QCOMPARE(view.rowCount(), 6);
    // Paragraphs and code can be selected; headings, items and quotes cannot.
    const QList<bool> selectable{false, true, false, false, false, true};
    for (int i = 0; i < view.rowCount(); ++i)
        QCOMPARE(view.isSelectable(i), selectable[i]);
    QCOMPARE(view.rowMarker(2), QStringLiteral("•"));
    // The numbered item is drawn with a full stop whatever its delimiter.
    QCOMPARE(view.rowMarker(3), QStringLiteral("1."));
    // Code is its text as written.
    QCOMPARE(view.rowDocument(5)->toPlainText(), QStringLiteral("code <b>"));
    // Compared by the widths of the characters, not by a font name, which differs between systems.
    QVERIFY(test::hasEqualAdvances(view.rowDocument(5)->defaultFont()));
    // Sizes follow the setting; a heading is bold.
    QVERIFY(qFuzzyCompare(view.rowDocument(1)->defaultFont().pointSizeF(), 15 * 1.2 * 0.75));
    QCOMPARE(view.rowDocument(0)->defaultFont().weight(), QFont::Bold);
    QVERIFY(qFuzzyCompare(view.rowDocument(0)->defaultFont().pointSizeF(), 17 * 1.2 * 0.75));
    // The text is not set again: the existing view has to take up the new scale by itself, 15 *
    // 0.75 = 11.25 points. Large is restored afterwards because the following tests use the same
    // settings.
    m_settings.setTextScale(TextScale::Standard);
    QVERIFY(qFuzzyCompare(view.rowDocument(1)->defaultFont().pointSizeF(), 15 * 0.75));
    m_settings.setTextScale(TextScale::Large);
    // Rows are 5 px apart and fill the width.
    view.resize(500, view.heightForWidth(500));
    // These are QRectF values, whose bottom() is top plus height. With the integer QRect it would
    // be one less and the gap would not come out as 5.
    QCOMPARE(view.rowTextRect(1).top(), view.rowTextRect(0).bottom() + 5);
    QCOMPARE(view.rowTextRect(1).width(), 500.0);
    QCOMPARE(view.rowTextRect(4).left(), 10.0); // the quote's indent
    // The last row is code, whose text ends 8 px above the bottom of the view. The sum is rounded
    // up, since a widget's height is whole and a cut fraction would clip the last line.
    QCOMPARE(view.height(), int(std::ceil(view.rowTextRect(5).bottom() + 8)));
}

void TestMarkdownText::viewOpensLinksThroughThePolicy()
{
    test::FakeURLOpener opener;
    LinkOpening links(opener);
    MarkdownText view(m_settings, links);
    view.setText(QStringLiteral("go to [the site](https://example.com/x) or [run](javascript:alert(1))"));
    // The view gets its size before any click, because the positions below are read from the
    // laid-out lines.
    view.resize(600, view.heightForWidth(600));
    view.show();
    // A click in the middle of each link's text.
    auto clickAt = [&view](const QString &word) {
        const QTextDocument *document = view.rowDocument(0);
        // Two characters in puts the point inside the word. The plain text here is "go to the site
        // or run", so "the site" starts at 6 and the click lands at position 8; "run" starts at 18
        // and gives 20.
        const int position = int(document->toPlainText().indexOf(word)) + 2;
        // The document holds a single paragraph, so a position in its plain text is also a
        // position in its first block. The line's own offset is then added to the corner of the
        // row to get view coordinates.
        const QTextLine line = document->begin().layout()->lineForTextPosition(position);
        const QPointF point =
            view.rowTextRect(0).topLeft() + QPointF(line.cursorToX(position), line.y() + line.height() / 2);
        QTest::mouseClick(&view, Qt::LeftButton, {}, point.toPoint());
    };
    clickAt(QStringLiteral("the site"));
    clickAt(QStringLiteral("run"));
    // Both words were clicked, but only the first still carries a link; the second became plain
    // text when the reply was parsed.
    QCOMPARE(opener.opened, QList<QUrl>{QUrl(QStringLiteral("https://example.com/x"))});
}

void TestMarkdownText::linksByKeyboard()
{
    test::FakeURLOpener opener;
    LinkOpening links(opener);
    // Declared after opener and links, so the window is destroyed first, together with the widgets
    // that use them. The widgets made by new belong to the window once the layout has taken them
    // in.
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *before = new QPushButton(QStringLiteral("before"));
    auto *plain = new MarkdownText(m_settings, links);
    plain->setText(QStringLiteral("no links here"));
    auto *view = new MarkdownText(m_settings, links);
    // The two openable links lie in different rows, so Tab has to move from row to row inside one
    // widget. The refused link between them must not become a stop.
    view->setText(QStringLiteral("[one](https://one.example) and [bad](javascript:x)\n- <https://two.example/>"));
    auto *after = new QPushButton(QStringLiteral("after"));
    // The casts give the list one element type. Without them the loop could not deduce a type from
    // buttons and views mixed together.
    for (QWidget *w : {static_cast<QWidget *>(before), static_cast<QWidget *>(plain), static_cast<QWidget *>(view),
                       static_cast<QWidget *>(after)})
        layout->addWidget(w);
    window.show();
    // Key focus exists only in the active window, and a test run cannot rely on the window system
    // to activate it.
    QApplication::setActiveWindow(&window);
    before->setFocus();
    // A view without links is passed over; each openable link is one stop; then the next control.
    QTest::keyClick(before, Qt::Key_Tab);
    QVERIFY(view->hasFocus());
    QCOMPARE(view->focusedLink(), QStringLiteral("https://one.example"));
    // Return opens the link and leaves the focus on it, so the Tab that follows moves on from
    // there. Space further down does the same for the second link.
    QTest::keyClick(view, Qt::Key_Return);
    QTest::keyClick(view, Qt::Key_Tab);
    QCOMPARE(view->focusedLink(), QStringLiteral("https://two.example/"));
    QTest::keyClick(view, Qt::Key_Space);
    QTest::keyClick(view, Qt::Key_Tab);
    QVERIFY(after->hasFocus());
    // Coming back from the next control enters at the last link, not the first, so the order
    // backwards mirrors the order forwards.
    QTest::keyClick(after, Qt::Key_Backtab);
    QCOMPARE(view->focusedLink(), QStringLiteral("https://two.example/"));
    // Each link appears once and in the order of the key presses, which also shows that moving the
    // focus onto a link does not open it.
    QCOMPARE(opener.opened,
             (QList<QUrl>{QUrl(QStringLiteral("https://one.example")), QUrl(QStringLiteral("https://two.example/"))}));
    QVERIFY(test::saveShots(window, QStringLiteral("markdown-focused-link")));
}

void TestMarkdownText::selection()
{
    test::FakeURLOpener opener;
    LinkOpening links(opener);
    MarkdownText view(m_settings, links);
    view.setText(QStringLiteral("# Heading\nselect this line"));
    view.resize(600, view.heightForWidth(600));
    view.show();
    const QRectF paragraph = view.rowTextRect(1);
    // Both ends lie one pixel inside the row at half its height. A drag between them covers the
    // whole line, even though the text is shorter than the row.
    const QPoint from = (paragraph.topLeft() + QPointF(1, paragraph.height() / 2)).toPoint();
    const QPoint to = (paragraph.topLeft() + QPointF(paragraph.width() - 1, paragraph.height() / 2)).toPoint();
    QTest::mousePress(&view, Qt::LeftButton, {}, from);
    // Built by hand so that it looks like a drag: the move names no button as its cause but
    // reports the left one as held. It lives on the stack, so it is sent directly; postEvent would
    // take ownership of it.
    QMouseEvent move(QEvent::MouseMove, to, view.mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&view, &move);
    QTest::mouseRelease(&view, Qt::LeftButton, {}, to);
    QCOMPARE(view.selectedText(), QStringLiteral("select this line"));
    // A heading cannot be selected.
    const QRectF heading = view.rowTextRect(0);
    QTest::mousePress(&view, Qt::LeftButton, {}, (heading.topLeft() + QPointF(1, 5)).toPoint());
    QTest::mouseRelease(&view, Qt::LeftButton, {}, (heading.topRight() + QPointF(-1, 5)).toPoint());
    // The paragraph was still selected before this press, so an empty result also shows that
    // pressing on a heading drops the earlier selection.
    QVERIFY(view.selectedText().isEmpty());
}

void TestMarkdownText::streamingKeepsUnchangedRows()
{
    test::FakeURLOpener opener;
    LinkOpening links(opener);
    MarkdownText view(m_settings, links);
    view.setText(QStringLiteral("# Title\nfirst"));
    // The documents are identified by address. An unchanged block has to keep its document when
    // setText() is called with a longer reply, so that only the rows that changed are built again.
    const QTextDocument *title = view.rowDocument(0);
    const QTextDocument *first = view.rowDocument(1);
    view.setText(QStringLiteral("# Title\nfirst line\n- more"));
    QCOMPARE(view.rowCount(), 3);
    QCOMPARE(view.rowDocument(0), title);
    // "first" became "first line", so this row gets another document, although it stands at the
    // same place.
    QVERIFY(view.rowDocument(1) != first);
    QCOMPARE(view.rowDocument(1)->toPlainText(), QStringLiteral("first line"));
    // Laid out again row by row as it grows and shrinks, the view stands as one built at once.
    view.resize(400, view.heightForWidth(400));
    // The three texts add a row with an open fence, then make a row in the middle taller while the
    // fence closes, then remove two rows. Each starts from the state the one before left behind,
    // which is where stale positions would show.
    for (const QString &text : {QStringLiteral("# Title\nfirst line\n- more\n```\ncode"),
                                QStringLiteral("# Title\nfirst line, longer now and wrapping across the width of "
                                               "the view at least once\n- more\n```\ncode\n```"),
                                QStringLiteral("# Title\nfirst line")}) {
        view.setText(text);
        view.resize(400, view.heightForWidth(400));
        MarkdownText fresh(m_settings, links);
        fresh.setText(text);
        fresh.resize(400, fresh.heightForWidth(400));
        QCOMPARE(view.height(), fresh.height());
        // The place of the last row depends on the height of every row above it, so comparing this
        // one rectangle checks the whole stack.
        QCOMPARE(view.rowTextRect(view.rowCount() - 1), fresh.rowTextRect(fresh.rowCount() - 1));
    }
    view.setText(QStringLiteral("# Title"));
    QCOMPARE(view.rowCount(), 1);
    // A single row has no gap added: the 5 px stand between rows, not above or below them.
    QCOMPARE(view.heightForWidth(400), int(std::ceil(view.rowTextRect(0).height())));
    // Row 0 was the same heading in every text so far, so its document has survived all the
    // growing and shrinking.
    QCOMPARE(view.rowDocument(0), title);
    view.setText(QString());
    QCOMPARE(view.rowCount(), 0);
    QCOMPARE(view.heightForWidth(300), 0);
}

void TestMarkdownText::shots()
{
    test::FakeURLOpener opener;
    LinkOpening links(opener);
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *view = new MarkdownText(m_settings, links);
    // Gathers the cases that are easiest to judge by eye: Japanese text with styles, a kept extra
    // space, full-width digits, an empty quote, markup shown as text, and a fence opened on the
    // last line, which gives an empty code block.
    view->setText(QStringLiteral("# 会議のまとめ\n"
                                 "## Decisions\n"
                                 "今日は **予算** と *日程* について話しました。`v2.1` を出す予定です。\n"
                                 "- 佐藤さん: [資料](https://example.com/docs) を共有\n"
                                 "-  indented text keeps one space\n"
                                 "1) 見積もりを更新する\n"
                                 "１. 全角の番号\n"
                                 "> 引用: 「来週までに確認します」\n"
                                 ">\n"
                                 "```cpp\n"
                                 "int main() { return 0; }\n"
                                 "  // indented\n"
                                 "```\n"
                                 "<b>not bold</b> &amp; ~~struck~~\n"
                                 "```"));
    layout->addWidget(view);
    // The stretch takes up the height left over in the window, so the view is not pulled taller
    // than its text.
    layout->addStretch();
    window.resize(600, 560);
    QVERIFY(test::saveShots(window, QStringLiteral("markdown-text")));
}

int main(int argc, char **argv)
{
    // The application object has to exist before any widget is made, and it outlives the test
    // object. The value returned by qExec becomes the exit code, which is 0 only when no test
    // failed.
    QApplication app(argc, argv);
    TestMarkdownText test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_markdowntext.moc"
