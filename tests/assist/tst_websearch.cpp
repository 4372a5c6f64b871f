/*
 * Checks a DuckDuckGo results reader from the inside out. The pure steps come first: turning a
 * link's href into a web address, and reading results out of page text, which is also compared
 * with a second reader built on regular expressions. Whole searches then run against a local HTTP
 * server whose handler plays good, failing, endless or slow answers. Tests of time limits start
 * the search on a virtual clock and move it by hand, so seconds on that clock cost almost no real
 * time. Failure shows as an empty list, so such tests also check that a request went out or that
 * the page served does hold results.
 */
#include "assist/duckduckgosearch.h"
#include "localhttpserver.h"
#include "testsupport.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QTest>

using namespace tovra;
using namespace tovra::test;

using Results = QList<DuckDuckGoSearch::Result>;

namespace {

// A fixture that can't be opened aborts the whole run. Returning empty bytes instead would let the
// tests that expect no results pass without having read a page.
QByteArray fixture(const char *name)
{
    QFile file(test::builtPath(TOVRA_ASSIST_FIXTURES) + QLatin1Char('/') + QString::fromLatin1(name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", name);
    return file.readAll();
}

DuckDuckGoSearch::Result result(const QString &title, const QString &url, const QString &snippet = {})
{
    return {title, url, snippet};
}

// Puts class before href on purpose: an href counts only when it follows the class, as the row
// "class after href does not count" shows.
QString link(const QString &href, const QString &inner)
{
    return QStringLiteral("<a rel=\"nofollow\" class=\"result__a\" href=\"") + href + QStringLiteral("\">") + inner
        + QStringLiteral("</a>\n");
}

// The href is filler; a snippet is recognised by its class and only its inner text is read.
QString snippet(const QString &inner)
{
    return QStringLiteral("<a class=\"result__snippet\" href=\"x\">") + inner + QStringLiteral("</a>\n");
}

// The results page read with the two regular expressions themselves (a backtracking engine),
// to hold the one-pass reading against.
Results parseWithExpressions(const QString &html, int limit)
{
    // Case is ignored so that <A CLASS=...> matches, and the dot takes in line breaks because a
    // title or snippet may run over several lines.
    const auto options = QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption;
    // The greedy [^>]* before class and before href makes the rightmost pair inside the tag win.
    // The href itself is matched by [^"]+, so it may contain a > but can't be empty. The title is
    // lazy and ends at the first </a>.
    const QRegularExpression links(QStringLiteral("<a[^>]*class=\"result__a\"[^>]*href=\"([^\"]+)\"[^>]*>(.*?)</a>"),
                                   options);
    const QRegularExpression snippets(QStringLiteral("<a[^>]*class=\"result__snippet\"[^>]*>(.*?)</a>"), options);
    QStringList snippetTexts;
    // The snippets of the whole page are gathered before any link is looked at, because a link
    // finds its snippet by counting from the top of the page.
    for (auto it = snippets.globalMatch(html); it.hasNext();)
        snippetTexts << DuckDuckGoSearch::stripHTML(it.next().captured(1));
    Results found;
    qsizetype i = 0;
    // The counter i moves on for every link matched, including those dropped below, while the
    // limit counts only results kept. Advancing i just for kept results would hand a skipped
    // link's snippet to the next one.
    for (auto it = links.globalMatch(html); it.hasNext() && found.size() < limit; ++i) {
        const QRegularExpressionMatch match = it.next();
        // Title cleaning and address reading are borrowed from the class under test, so this
        // comparison covers how anchors are found and paired. The cleaning and address rules are
        // pinned by the rows of parse and realURL.
        const QString title = DuckDuckGoSearch::stripHTML(match.captured(2));
        const std::optional<QString> url = DuckDuckGoSearch::realURL(match.captured(1));
        // value(i) yields an empty string past the end of the list, so a link with no snippet left
        // is still kept.
        if (url && !title.isEmpty())
            found.append({title, *url, snippetTexts.value(i)});
    }
    return found;
}

} // namespace

// QtTest runs the private slots as tests and feeds each one from the slot of the same name ending
// in _data, where there is one. The search helper is therefore declared apart from the slots.
class TestWebSearch : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void realURL_data();
    void realURL();
    void parse_data();
    void parse();
    void parseFixturePages();
    void readsAsTheExpressions_data();
    void readsAsTheExpressions();
    void hostilePageEnds();
    void request_data();
    void request();
    void blankQuerySendsNothing();
    void failedAnswers_data();
    void failedAnswers();
    void oversizedPageIsCutOff();
    void silentServerTimesOut();
    void limitIsOnSilence_data();
    void limitIsOnSilence();
    void wholeExchangeIsCapped();
    void redirectIsFollowed();

private:
    Results runSearch(const DuckDuckGoSearch &search, const QString &query, int limit = 6,
                      const QString &region = QStringLiteral("jp-jp"));
};

// Runs a search to its end without a virtual clock. A search that hangs or raises an error comes
// back as one result whose title says so, which makes tests expecting an empty list fail and keeps
// *probe->value from being read when there is none.
Results TestWebSearch::runSearch(const DuckDuckGoSearch &search, const QString &query, int limit, const QString &region)
{
    const auto probe = startTask(search.search(query, limit, region));
    if (!spinUntil([&] { return probe->done; }))
        return {result(QStringLiteral("the search never ended"), {})};
    if (probe->error)
        return {result(QStringLiteral("the search raised an error"), {})};
    return *probe->value;
}

// An empty expected string stands for "no address", since the test turns a missing value into an
// empty string before comparing.
void TestWebSearch::realURL_data()
{
    QTest::addColumn<QString>("href");
    QTest::addColumn<QString>("expected"); // empty: none

    // The value is cut at the first raw & and decoded afterwards. The %26 inside it therefore
    // becomes part of the target, giving x=1&y=2, while rut=abc is left out.
    QTest::newRow("redirect link with a further item")
        << QStringLiteral("//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com%2Fa%3Fx%3D1%26y%3D2&rut=abc")
        << QStringLiteral("https://example.com/a?x=1&y=2");
    // In href text the separator may be written as &amp;. The value must still end there, with no
    // trace of the entity in the address.
    QTest::newRow("entity after the value")
        << QStringLiteral("//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com%2F&amp;rut=abc")
        << QStringLiteral("https://example.com/");
    // Decoding is plain percent-decoding: %2B%2B comes out as ++ and not as two spaces.
    QTest::newRow("plus stays a plus") << QStringLiteral("//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com%2Fc%2B%2B")
                                       << QStringLiteral("https://example.com/c++");
    QTest::newRow("a non-ASCII target") << QStringLiteral(
        "//duckduckgo.com/l/?uddg=https%3A%2F%2Fja.wikipedia.org%2Fwiki%2F%E9%87%8F%E5%AD%90")
                                        << QStringLiteral("https://ja.wikipedia.org/wiki/量子");
    QTest::newRow("absolute link") << QStringLiteral("https://example.com/page")
                                   << QStringLiteral("https://example.com/page");
    QTest::newRow("plain http") << QStringLiteral("http://example.com/") << QStringLiteral("http://example.com/");
    QTest::newRow("relative link") << QStringLiteral("/l/?kh=-1") << QString();
    // A link beginning with // has no scheme of its own and is completed with https.
    QTest::newRow("protocol-relative link without uddg")
        << QStringLiteral("//example.com/x") << QStringLiteral("https://example.com/x");
    // Without an equals sign uddg names no target, so the link is treated like any other and
    // completed with https. Compare "empty value" below, where uddg= is present and the link is
    // refused.
    QTest::newRow("uddg without a value: the link itself")
        << QStringLiteral("//duckduckgo.com/l/?uddg&x=1") << QStringLiteral("https://duckduckgo.com/l/?uddg&x=1");
    // The first target is refused for its scheme, and the valid second one is not tried in its
    // place.
    QTest::newRow("only the first uddg decides")
        << QStringLiteral("//duckduckgo.com/l/?uddg=javascript%3Aalert(1)&uddg=https%3A%2F%2Fexample.com") << QString();
    // Targets that are no web address are refused.
    QTest::newRow("javascript target") << QStringLiteral("//duckduckgo.com/l/?uddg=javascript%3Aalert(document.cookie)")
                                       << QString();
    QTest::newRow("file target") << QStringLiteral("//duckduckgo.com/l/?uddg=file%3A%2F%2F%2Fetc%2Fpasswd")
                                 << QString();
    QTest::newRow("data target") << QStringLiteral("//duckduckgo.com/l/?uddg=data%3Atext%2Fhtml%2C%3Cscript%3E")
                                 << QString();
    QTest::newRow("custom scheme") << QStringLiteral("//duckduckgo.com/l/?uddg=tovra%3A%2F%2Fdelete-all") << QString();
    // The scheme has to match as a whole; a test for the prefix "http" would let httpx through.
    QTest::newRow("look-alike scheme") << QStringLiteral("//duckduckgo.com/l/?uddg=httpx%3A%2F%2Fexample.com")
                                       << QString();
    QTest::newRow("look-alike link") << QStringLiteral("http-evil://example.com/") << QString();
    QTest::newRow("no host") << QStringLiteral("//duckduckgo.com/l/?uddg=https%3A%2F%2F%2Fpath") << QString();
    QTest::newRow("empty value") << QStringLiteral("//duckduckgo.com/l/?uddg=&rut=1") << QString();
    QTest::newRow("javascript link") << QStringLiteral("javascript:alert(1)") << QString();
}

void TestWebSearch::realURL()
{
    QFETCH(QString, href);
    QFETCH(QString, expected);
    QCOMPARE(DuckDuckGoSearch::realURL(href).value_or(QString()), expected);
}

// Each row gives page text, a limit and the exact list expected, so order, titles, addresses and
// snippets are all compared.
void TestWebSearch::parse_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<int>("limit");
    QTest::addColumn<Results>("expected");

    const QString a = QStringLiteral("https://a.example/");
    const QString b = QStringLiteral("https://b.example/");
    const QString c = QStringLiteral("https://c.example/");
    const QString d = QStringLiteral("https://d.example/");
    QTest::newRow("title cleaned") << link(a, QStringLiteral("<b>Tea</b> &amp; cakes")) << 5
                                   << Results{result(QStringLiteral("Tea & cakes"), a)};
    // Tags go first, then each entity is replaced in one pass with &amp; ahead of &lt; and &gt;.
    // So &amp;lt;b&amp;gt; turns into &lt;b&gt; and then <b>, which stays because tags are no
    // longer being removed. &nbsp; is left as written, and the outer space and line break are
    // trimmed.
    QTest::newRow("entities once, in order")
        << link(a, QStringLiteral(" &amp;lt;b&amp;gt; &quot;q&quot; &#39;s&#x27; &nbsp;\n")) << 5
        << Results{result(QStringLiteral("<b> \"q\" 's' &nbsp;"), a)};
    // Once its tags are removed the first title is empty, so that link gives no result even though
    // its address is valid.
    QTest::newRow("a title of tags only is skipped") << link(a, QStringLiteral("<img src=\"x\"><span></span>"))
            + link(b, QStringLiteral("B")) << 5 << Results{result(QStringLiteral("B"), b)};
    // The five links hold positions 0 to 4 and the relative one, at position 1, is dropped. A
    // takes s1, s2 goes unused with the dropped link, B at position 2 takes s3, C takes s4, and D
    // at position 4 finds no snippet left.
    QTest::newRow("snippets pair by position, skipped links too")
        << link(a, QStringLiteral("A")) + link(QStringLiteral("/relative"), QStringLiteral("skipped"))
            + link(b, QStringLiteral("B")) + link(c, QStringLiteral("C")) + link(d, QStringLiteral("D"))
            + snippet(QStringLiteral("s1")) + snippet(QStringLiteral("s2")) + snippet(QStringLiteral("<b>s3</b>"))
            + snippet(QStringLiteral("s4"))
        << 10
        << Results{result(QStringLiteral("A"), a, QStringLiteral("s1")),
                   result(QStringLiteral("B"), b, QStringLiteral("s3")),
                   result(QStringLiteral("C"), c, QStringLiteral("s4")), result(QStringLiteral("D"), d)};
    QTest::newRow("limit") << link(a, QStringLiteral("A")) + link(b, QStringLiteral("B")) + link(c, QStringLiteral("C"))
            + link(d, QStringLiteral("D")) + link(a, QStringLiteral("E"))
                           << 2 << Results{result(QStringLiteral("A"), a), result(QStringLiteral("B"), b)};
    QTest::newRow("class after href does not count")
        << QStringLiteral("<a href=\"https://a.example/\" class=\"result__a\">A</a>") << 5 << Results();
    // Refused targets drop their links one by one; the good link after them is still read.
    QTest::newRow("the scheme refusals")
        << link(QStringLiteral("//duckduckgo.com/l/?uddg=javascript%3Aalert(1)"), QStringLiteral("Script"))
            + link(QStringLiteral("//duckduckgo.com/l/?uddg=file%3A%2F%2F%2Fetc%2Fpasswd"), QStringLiteral("File"))
            + link(QStringLiteral("//duckduckgo.com/l/?uddg=httpx%3A%2F%2Fx.example"), QStringLiteral("Look-alike"))
            + link(QStringLiteral("//duckduckgo.com/l/?uddg=https%3A%2F%2Fok.example%2F"), QStringLiteral("Fine"))
        << 5 << Results{result(QStringLiteral("Fine"), QStringLiteral("https://ok.example/"))};
    // Text with no anchors is an empty list, not an error.
    QTest::newRow("not a page") << QStringLiteral("{\"results\": []}") << 5 << Results();
}

void TestWebSearch::parse()
{
    QFETCH(QString, html);
    QFETCH(int, limit);
    QFETCH(Results, expected);
    QCOMPARE(DuckDuckGoSearch::parse(html, limit), expected);
}

// The limit of 20 lies above the number of results in these pages, so the sizes checked show what
// the reader finds and not where it was told to stop.
void TestWebSearch::parseFixturePages()
{
    const Results real = DuckDuckGoSearch::parse(QString::fromUtf8(fixture("results.html")), 20);
    QCOMPARE(real.size(), 8); // the ad, and seven results; the script link is skipped
    QCOMPARE(real.at(0).title, QStringLiteral("Buy Qubits Online - Fast Shipping"));
    // The ad's address is an ordinary https one, so it passes the same rules as a result and takes
    // position 0. The tests that look for the first real result therefore use position 1.
    QVERIFY(real.at(0).url.startsWith(QStringLiteral("https://duckduckgo.com/y.js?")));
    QCOMPARE(real.at(1),
             result(QStringLiteral("量子誤り訂正 - Wikipedia"),
                    QStringLiteral("https://ja.wikipedia.org/wiki/量子誤り訂正"),
                    QStringLiteral("量子誤り訂正は、量子コンピュータにおいてデコヒーレンスや量子ノイズによる誤りから"
                                   "量子情報を保護するための技術である。")));
    QCOMPARE(real.at(2),
             result(QStringLiteral("IBM Quantum & Error Correction Roadmap"),
                    QStringLiteral("https://www.ibm.com/quantum/blog/error-correction?lang=ja&ref=ddg"),
                    QStringLiteral("IBM's roadmap to fault-tolerant quantum computing with the error-correcting codes "
                                   "\"gross\" and qLDPC.")));
    // After the skipped script link, the next result still has its own snippet.
    QCOMPARE(real.at(4).url, QStringLiteral("https://www.nature.com/articles/s41586-022-05434-1"));
    QVERIFY(real.at(4).snippet.startsWith(QStringLiteral("Practical quantum computing")));
    // The angle brackets around the last words are text, not a tag, and must outlive the removal
    // of tags.
    QCOMPARE(real.at(5).snippet, QStringLiteral("表面符号(surface code)の仕組みを図解で解説します。<初心者向け>"));
    for (const auto &r : real)
        QVERIFY(!r.url.startsWith(QStringLiteral("javascript")));

    const Results capitals = DuckDuckGoSearch::parse(QString::fromUtf8(fixture("capitals.html")), 20);
    // Line breaks inside a title or snippet are kept as they are. The parentheses around the list
    // are needed because the preprocessor would otherwise split the macro's arguments at the
    // commas inside the braces.
    QCOMPARE(capitals,
             (Results{result(QStringLiteral("First\nResult"), QStringLiteral("https://example.org/one"),
                             QStringLiteral("Snippet\nacross lines")),
                      result(QStringLiteral("Second result"), QStringLiteral("https://example.org/two"),
                             QStringLiteral("Second snippet"))}));

    QVERIFY(DuckDuckGoSearch::parse(QString::fromUtf8(fixture("noresults.html")), 20).isEmpty());
}

// These rows carry no expected result: the test works it out with parseWithExpressions. Odd markup
// is thus settled by what the two patterns match, even where a browser would read it differently.
void TestWebSearch::readsAsTheExpressions_data()
{
    QTest::addColumn<QString>("html");

    QTest::newRow("results page") << QString::fromUtf8(fixture("results.html"));
    QTest::newRow("capitals page") << QString::fromUtf8(fixture("capitals.html"));
    QTest::newRow("no results page") << QString::fromUtf8(fixture("noresults.html"));
    QTest::newRow("href before class") << QStringLiteral("<a href=\"https://a.example/\" class=\"result__a\">A</a>");
    QTest::newRow("the rightmost class and href")
        << QStringLiteral("<a class=\"result__a\" href=\"https://x.example/\" class=\"result__a\" "
                          "href=\"https://y.example/\">T</a>");
    QTest::newRow("class between hrefs") << QStringLiteral(
        "<a href=\"https://x.example/\" class=\"result__a\" href=\"https://y.example/\">T</a>");
    // The first > is inside the quoted href. Taking it for the end of the tag would cut the
    // address short.
    QTest::newRow("a > inside the href") << QStringLiteral(
        "<a class=\"result__a\" href=\"https://x.example/?a>b\" data-x=\"1\">T</a> "
        "<a class=\"result__a\" href=\"https://z.example/\">U</a>");
    QTest::newRow("an empty href, then one")
        << QStringLiteral("<a class=\"result__a\" href=\"\" href=\"https://y.example/\">T</a>");
    // The first title runs on to the first </a> and swallows the second opening tag. After tags
    // are removed this gives "T1 T2" with the x address, then "T3" with the z address: two
    // results, not three.
    QTest::newRow("an unclosed anchor runs into the next") << QStringLiteral(
        "<a class=\"result__a\" href=\"https://x.example/\">T1 <a class=\"result__a\" "
        "href=\"https://y.example/\">T2</a><a class=\"result__a\" href=\"https://z.example/\">T3</a>");
    // The pattern asks for <a and then anything but >, with no word boundary, so <abbr also starts
    // a match.
    QTest::newRow("other tags beginning with a")
        << QStringLiteral("<abbr class=\"result__a\" href=\"https://x.example/\">T</abbr></a>");
    // [^>]* accepts a <, so the match begins at the first <a and the tag gives one result, not
    // two.
    QTest::newRow("two starts in one tag")
        << QStringLiteral("<a <a class=\"result__a\" href=\"https://x.example/\">T</a>");
    QTest::newRow("no end of the tag") << QStringLiteral("<a class=\"result__a\" href=\"https://x.example/\"");
    QTest::newRow("no closing anchor") << QStringLiteral("<a class=\"result__a\" href=\"https://x.example/\">T");
    QTest::newRow("a quote never closed") << QStringLiteral("<a class=\"result__a\" href=\"https://x.example/>T</a>");
    // One link meets two complete snippets. It sits at position 0 and takes "s"; "t" has no link,
    // and the last snippet never closes and so doesn't count.
    QTest::newRow("snippets without links, one unclosed")
        << QStringLiteral("<a class=\"result__snippet\"><b>s</b></a><A CLASS=\"RESULT__SNIPPET\" id=1>t\n</A>"
                          "<a class=\"result__a\" href=\"https://x.example/\">T</a><a class=\"result__snippet\">open");
    // </A > with a space doesn't end an anchor. The first title therefore runs on to the final
    // </A> and becomes "TU" with the x address, and the second link is swallowed.
    QTest::newRow("mixed case closing tags")
        << QStringLiteral("<A class=\"Result__A\" HREF=\"https://x.example/\">T</A ><a class=\"result__a\" "
                          "href=\"https://y.example/\">U</A>");
}

// The one-pass reading finds what the expressions find, on real and on tricky markup.
void TestWebSearch::readsAsTheExpressions()
{
    QFETCH(QString, html);
    QCOMPARE(DuckDuckGoSearch::parse(html, 100), parseWithExpressions(html, 100));
}

// Pages built to make the expressions backtrack still end, without results.
void TestWebSearch::hostilePageEnds()
{
    // Each opening tag is complete but no </a> ever follows. A reader that searches to the end of
    // the page from each start would go over about 470,000 characters on average, 20,000 times, or
    // some nine billion steps.
    const QString unclosed = QStringLiteral("<a class=\"result__a\" href=\"https://x.example/\">").repeated(20000);
    QVERIFY(DuckDuckGoSearch::parse(unclosed, 6).isEmpty());
    // Here the cost lies in the tag itself: 100,000 starts share a single > at the very end, so
    // scanning for it afresh from each start grows with the square of the length.
    const QString openTags = QStringLiteral("<a ").repeated(100000) + u'>';
    QVERIFY(DuckDuckGoSearch::parse(openTags, 6).isEmpty());
    // These tags are well formed and a closing anchor does exist, but no class matches, so each
    // start has to be given up cheaply.
    const QString otherAnchors =
        QStringLiteral("<a class=\"other\" title=\"x\">").repeated(50000) + QStringLiteral("</a>");
    QVERIFY(DuckDuckGoSearch::parse(otherAnchors, 6).isEmpty());
}

void TestWebSearch::request_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("region");
    QTest::addColumn<QByteArray>("target");

    // A raw & would end the q value early and a raw + may be read as a space, so both are
    // percent-encoded, and spaces go out as %20.
    QTest::newRow("one value for R&D + Q&A") << QStringLiteral("R&D + Q&A") << QStringLiteral("us-en")
                                             << QByteArray("/html/?q=R%26D%20%2B%20Q%26A&kl=us-en");
    // The query is sent as typed, not trimmed; only a query that is blank throughout is held back,
    // as blankQuerySendsNothing checks.
    QTest::newRow("a trailing space is sent")
        << QStringLiteral("tea ") << QStringLiteral("jp-jp") << QByteArray("/html/?q=tea%20&kl=jp-jp");
    QTest::newRow("UTF-8 bytes, = and # encoded") << QStringLiteral("量子 a=b#c") << QStringLiteral("jp-jp")
                                                  << QByteArray("/html/?q=%E9%87%8F%E5%AD%90%20a%3Db%23c&kl=jp-jp");
}

// The request as the results page expects it; the answer is read.
void TestWebSearch::request()
{
    QFETCH(QString, query);
    QFETCH(QString, region);
    QFETCH(QByteArray, target);

    LocalHTTPServer server;
    QVERIFY(server.listen());
    const QByteArray body = fixture("results.html");
    server.setHandler([&](const LocalHTTPServer::Request &) { return html(body); });
    QNetworkAccessManager network;
    const DuckDuckGoSearch search(network, server.baseURL());

    const Results found = runSearch(search, query, 6, region);
    // The page holds eight results, so six shows that the limit reaches the reader through a whole
    // search.
    QCOMPARE(found.size(), 6);
    QCOMPARE(found.at(1).url, QStringLiteral("https://ja.wikipedia.org/wiki/量子誤り訂正"));
    QCOMPARE(server.requests().size(), 1);
    const LocalHTTPServer::Request &request = server.requests().first();
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.target, target);
    QCOMPARE(request.headers.value("user-agent"), DuckDuckGoSearch::userAgent);
    // The language header is the same for the us-en and jp-jp rows: the region travels in the kl
    // parameter alone.
    QCOMPARE(request.headers.value("accept-language"), QByteArray("ja,en;q=0.8"));
    QVERIFY(!request.headers.contains("cookie"));
    QVERIFY(!request.headers.contains("authorization"));
}

void TestWebSearch::blankQuerySendsNothing()
{
    LocalHTTPServer server;
    QVERIFY(server.listen());
    // The server would answer with a page full of results, so an empty list can't come from a poor
    // answer.
    server.setHandler([](const LocalHTTPServer::Request &) { return html(fixture("results.html")); });
    QNetworkAccessManager network;
    const DuckDuckGoSearch search(network, server.baseURL());
    // The ideographic space U+3000 counts as blank too, next to the space and the tab.
    QVERIFY(runSearch(search, QStringLiteral(" \t\u3000 ")).isEmpty());
    QVERIFY(runSearch(search, QString()).isEmpty());
    QVERIFY(server.requests().isEmpty());
}

// Except for the redirect and the JSON, the rows are built from a page that reads well, so the
// empty list has to come from how the answer failed.
void TestWebSearch::failedAnswers_data()
{
    QTest::addColumn<LocalHTTPServer::Response>("response");

    const QByteArray good = fixture("results.html");
    LocalHTTPServer::Response refused = html(good);
    refused.status = 503;
    QTest::newRow("status 503 with a page") << refused;
    LocalHTTPServer::Response notOK = html(good);
    // 203 is in the success range, yet its page is not read either.
    notOK.status = 203;
    QTest::newRow("status 203 with a page") << notOK;
    // The bytes FF and FE never occur in UTF-8. One bad spot makes the whole page count as
    // unreadable, although the text before and after it is intact.
    QTest::newRow("not UTF-8") << html(good.left(4000) + QByteArray("\xff\xfe\x80") + good.mid(4000));
    LocalHTTPServer::Response cut;
    cut.status = 200;
    // The full length is announced but half of the page is sent, so the client can tell that it
    // was cut off. Results that may already have arrived are not returned.
    cut.headers = {{"Content-Type", "text/html"}, {"Content-Length", QByteArray::number(good.size())}};
    cut.slices = {{good.left(good.size() / 2)}};
    cut.breakOff = true;
    QTest::newRow("cut off before the end") << cut;
    LocalHTTPServer::Response loop;
    loop.status = 302;
    // The handler gives this same answer to each request, so following the Location leads straight
    // back to another 302 until the redirect limit stops it.
    loop.headers = {{"Location", "/html/?q=again&kl=jp-jp"}};
    QTest::newRow("endless redirects") << loop;
    QTest::newRow("JSON where the page belongs") << html(QByteArray("{\"error\":\"rate limited\"}"));
}

// Whatever goes wrong gives an empty list, never an error.
void TestWebSearch::failedAnswers()
{
    QFETCH(LocalHTTPServer::Response, response);
    LocalHTTPServer server;
    QVERIFY(server.listen());
    server.setHandler([&](const LocalHTTPServer::Request &) { return response; });
    QNetworkAccessManager network;
    const DuckDuckGoSearch search(network, server.baseURL());
    QVERIFY(runSearch(search, QStringLiteral("quantum")).isEmpty());
    // Without this check a search that never sent anything would pass as well. The upper bound
    // below allows the first request plus the permitted redirects.
    QVERIFY(!server.requests().isEmpty());
    QVERIFY(server.requests().size() <= 1 + DuckDuckGoSearch::maxRedirects);
}

// A page that does not end is cut off once it passes the limit, its connection closed.
void TestWebSearch::oversizedPageIsCutOff()
{
    LocalHTTPServer server;
    QVERIFY(server.listen());
    const QByteArray start = fixture("results.html");
    server.setHandler([&](const LocalHTTPServer::Request &) {
        LocalHTTPServer::Response response = html({});
        // The oversized page opens with a complete, readable results page. An empty list thus
        // shows that nothing is read from a page that was cut off, not merely that nothing was
        // found.
        response.slices.append({start});
        // Far more than the socket buffers hold once the client stops reading (one shared block).
        const QByteArray filler(64 * 1024, ' ');
        for (qint64 sent = 0; sent <= 16 * DuckDuckGoSearch::maxPageBytes; sent += filler.size())
            response.slices.append({filler});
        return response;
    });
    QNetworkAccessManager network;
    const DuckDuckGoSearch search(network, server.baseURL());
    QVERIFY(runSearch(search, QStringLiteral("quantum")).isEmpty());
    QVERIFY(server.waitForClientCloses(1));
    // No stream was sent to its end, so the client closed the connection while data was still
    // waiting, instead of receiving the whole page and then dropping it.
    QCOMPARE(server.completedStreams(), 0);
}

// A server that never answers costs the search twelve seconds on its clock.
void TestWebSearch::silentServerTimesOut()
{
    LocalHTTPServer server;
    QVERIFY(server.listen());
    server.setHandler([](const LocalHTTPServer::Request &) {
        LocalHTTPServer::Response response;
        response.hold = true;
        return response;
    });
    QNetworkAccessManager network;
    const DuckDuckGoSearch search(network, server.baseURL());
    // Time for this search moves only when the test advances the clock, so the limit can be
    // checked to a tenth of a second without waiting for it.
    VirtualClock clock;
    const auto probe = startTask(search.search(QStringLiteral("quantum"), 6, QStringLiteral("jp-jp")), clock);
    clock.settle();
    // The request has to be at the server before the clock moves; otherwise the test would not be
    // measuring a server that received it and kept silent.
    QVERIFY(spinUntil([&] { return server.heldCount() == 1; }));
    // The limit is pinned from both sides: still running at 11.9 seconds, finished at 12.0.
    clock.advanceSeconds(11.9);
    QVERIFY(!probe->done);
    clock.advanceSeconds(0.1);
    QVERIFY(spinUntil([&] { return probe->done; }));
    QVERIFY(!probe->error);
    QVERIFY(probe->value->isEmpty());
    QVERIFY(spinUntil([&] { return server.heldCount() == 0; })); // the client closed the connection
}

void TestWebSearch::limitIsOnSilence_data()
{
    QTest::addColumn<double>("gap"); // seconds between the page's slices on the search's clock
    QTest::addColumn<bool>("found");
    // Nine gaps of 2 seconds between ten slices make 18 seconds: longer than the 12 allowed for
    // silence, shorter than the 20 allowed for the whole exchange. A limit of 12 seconds on the
    // total would fail this row.
    QTest::newRow("a page trickling in over 18 s is read") << 2.0 << true;
    QTest::newRow("12 s of silence after the first slice ends it") << 12.0 << false;
}

void TestWebSearch::limitIsOnSilence()
{
    QFETCH(double, gap);
    QFETCH(bool, found);
    const QByteArray body = fixture("results.html");
    const Results expected = DuckDuckGoSearch::parse(QString::fromUtf8(body), 6);
    QVERIFY(!expected.isEmpty());
    constexpr int slices = 10;
    LocalHTTPServer server;
    QVERIFY(server.listen());
    server.setHandler([&](const LocalHTTPServer::Request &) {
        LocalHTTPServer::Response response = html({});
        // Adding one after the division keeps the count at ten slices or fewer: 1000 bytes give
        // steps of 101 and ten slices, where a bare division could leave an eleventh for the
        // remainder.
        const qsizetype step = body.size() / slices + 1;
        // The first slice goes out at once; the later ones are marked to wait for release(), which
        // ties their arrival to the virtual clock.
        for (qsizetype at = 0; at < body.size(); at += step)
            response.slices.append({body.mid(at, step), at > 0});
        return response;
    });
    QNetworkAccessManager network;
    const DuckDuckGoSearch search(network, server.baseURL());
    VirtualClock clock;
    const auto probe = startTask(search.search(QStringLiteral("quantum"), 6, QStringLiteral("jp-jp")), clock);
    QVERIFY(server.waitForRequests(1));
    // Counting starts at 1 because the first slice needs no release. In the 12-second row the
    // search ends during the first pass, which also ends the loop.
    for (int slice = 1; slice < slices && !probe->done; ++slice) {
        // The condition is never true, so this just runs the event loop for a short while. The
        // slice released last must reach the search before the clock moves, or its silence would
        // be counted from an earlier slice.
        spinUntil([] { return false; }, 5);
        // Stopping a tenth short of the gap shows that the search is still alive at 11.9 seconds
        // in the long row, and that the remaining tenth is what ends it.
        clock.advanceSeconds(gap - 0.1);
        QVERIFY(!probe->done);
        clock.advanceSeconds(0.1);
        server.release();
    }
    QVERIFY(spinUntil([&] { return probe->done; }));
    QVERIFY(!probe->error);
    QCOMPARE(*probe->value, found ? expected : Results());
}

// A server that sends a byte of its page every second is never silent for long, yet the search
// gives up twenty seconds after its request, and closes the connection.
void TestWebSearch::wholeExchangeIsCapped()
{
    const QByteArray body = fixture("results.html");
    // Makes sure the page does hold results, so that the empty list at the end can be put down to
    // the time limit.
    QVERIFY(!DuckDuckGoSearch::parse(QString::fromUtf8(body), 6).isEmpty());
    LocalHTTPServer server;
    QVERIFY(server.listen());
    server.setHandler([&](const LocalHTTPServer::Request &) {
        LocalHTTPServer::Response response = html({});
        for (qsizetype at = 0; at < body.size(); ++at)
            response.slices.append({body.mid(at, 1), at > 0});
        return response;
    });
    QNetworkAccessManager network;
    const DuckDuckGoSearch search(network, server.baseURL());
    VirtualClock clock;
    const auto probe = startTask(search.search(QStringLiteral("quantum"), 6, QStringLiteral("jp-jp")), clock);
    QVERIFY(server.waitForRequests(1));
    // Nineteen steps of one second, each followed by a new byte, keep the silence far below its
    // own limit. The 0.9 and 0.1 after the loop then bring the total to exactly 20, so only the
    // cap on the whole exchange can end the search.
    for (int second = 1; second < 20; ++second) {
        clock.advanceSeconds(1);
        server.release();
        spinUntil([] { return false; }, 5);
        QVERIFY(!probe->done);
    }
    clock.advanceSeconds(0.9);
    QVERIFY(!probe->done);
    clock.advanceSeconds(0.1);
    QVERIFY(spinUntil([&] { return probe->done; }));
    QVERIFY(!probe->error);
    QVERIFY(probe->value->isEmpty());
    QVERIFY(server.waitForClientCloses(1));
}

void TestWebSearch::redirectIsFollowed()
{
    LocalHTTPServer server;
    QVERIFY(server.listen());
    server.setHandler([](const LocalHTTPServer::Request &request) {
        if (request.target.startsWith("/html/")) {
            LocalHTTPServer::Response moved;
            moved.status = 301;
            // The new target begins with /moved, so the second request fails the test for /html/
            // and gets the page. Keeping the original target behind the prefix lets the last check
            // see that query and region survive the redirect.
            moved.headers = {{"Location", "/moved" + request.target}};
            return moved;
        }
        return html(fixture("capitals.html"));
    });
    QNetworkAccessManager network;
    const DuckDuckGoSearch search(network, server.baseURL());
    QCOMPARE(runSearch(search, QStringLiteral("example")).size(), 2);
    QCOMPARE(server.requests().size(), 2);
    QCOMPARE(server.requests().at(1).target, QByteArray("/moved/html/?q=example&kl=jp-jp"));
}

// Starts the tests with a core application and no GUI, which is enough for the event loop that the
// network code and spinUntil need. The moc file is included below because the class with Q_OBJECT
// is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestWebSearch)
#include "tst_websearch.moc"
