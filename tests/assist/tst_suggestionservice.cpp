/*
 * Tests SuggestionService, first its static helpers on plain strings, then whole runs of suggest()
 * with a scripted model and a local HTTP server as the search engine. A run asks the model for a
 * query, compares it with recent topics, searches, has the model curate the results and builds a
 * card; the tests end it at different stages and check the card, the log, the model calls and the
 * server's requests. Scripted replies are used in order, the query first and the curation second.
 * init() restores the server's handler, page and status before each row, and a test changes them
 * before it calls run().
 */
#include "assist/duckduckgosearch.h"
#include "assist/suggestionservice.h"
#include "llm/apierror.h"
#include "servicerig.h"
#include "testsupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace tovra;
using namespace tovra::test;

namespace {

// Ends the process if the file cannot be opened. An empty page returned instead would look like a
// search without results, which is a valid outcome in these tests.
QByteArray fixture(const char *name)
{
    QFile file(test::builtPath(TOVRA_ASSIST_FIXTURES) + QLatin1Char('/') + QString::fromLatin1(name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", name);
    return file.readAll();
}

// A results page with `count` results titled "Result n" at https://site<n>.example/.
QByteArray resultsPage(int count)
{
    QByteArray html = "<html><body>";
    for (int i = 1; i <= count; ++i) {
        const QByteArray n = QByteArray::number(i);
        html += "<div class=\"result\"><a rel=\"nofollow\" class=\"result__a\" "
                "href=\"//duckduckgo.com/l/?uddg=https%3A%2F%2Fsite"
            + n + ".example%2F&amp;rut=x\">Result <b>" + n + "</b></a>\n<a class=\"result__snippet\" href=\"x\">About "
            + n + "</a></div>\n";
    }
    return html + "</body></html>";
}

// Longer than the 20 characters a run needs to start, so tests that use it get past the length
// check.
const QString kNewText = QStringLiteral("今日は量子誤り訂正の表面符号について議論しました。閾値の話も出ました。");

// Two parallel lists: the same index in both belongs to the same item. They keep the order of the
// items, so comparing them checks the order as well.
struct Titles
{
    QStringList titles;
    QStringList urls;
};

Titles titlesOf(const QList<WebSuggestion::Item> &items)
{
    Titles t;
    for (const auto &item : items) {
        t.titles << item.title;
        t.urls << item.url;
    }
    return t;
}

} // namespace

class TestSuggestionService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void topicsSimilar_data();
    void topicsSimilar();
    void parseItems_data();
    void parseItems();
    void queryFromReply_data();
    void queryFromReply();

    void shortTextAsksNothing_data();
    void shortTextAsksNothing();
    void queryStep_data();
    void queryStep();
    void recentTopics();
    void wholeRun();
    void endsWithoutCard_data();
    void endsWithoutCard();
    void hostedClient();

private:
    // What one call of suggest() produced. The card is empty when the run ended early, and also
    // when the task failed or timed out, in which case a warning is printed.
    struct Run
    {
        std::optional<WebSuggestion> card;
        QStringList log;
    };
    Run run(ServiceRig &rig, const DuckDuckGoSearch &search, const QString &text, const QString &prior = {},
            const QString &subject = {}, const QStringList &recent = {});

    QTemporaryDir m_runtime;
    SystemLogCapture m_log;
    // One server for all tests. It keeps a list of the requests it received, which init() clears
    // because the tests check their exact number.
    LocalHTTPServer m_server;
    // Body and status of the search answer. The handler reads both when a request arrives, so a
    // test may still set them after init() has run.
    QByteArray m_page;
    int m_status = 200;
};

void TestSuggestionService::initTestCase()
{
    // The debug log's file goes to a folder of the test's own.
    QVERIFY(m_runtime.isValid());
    qputenv("XDG_RUNTIME_DIR", m_runtime.path().toUtf8());
    // Must come before the tests, since they build their search and API addresses from the
    // server's baseURL().
    QVERIFY(m_server.listen());
}

void TestSuggestionService::init()
{
    m_server.clearRequests();
    m_page = resultsPage(8);
    m_status = 200;
    // Installed anew for each row because hostedClient() puts in a handler that refers to its own
    // local variables, which must not be called once that test has returned.
    m_server.setHandler([this](const LocalHTTPServer::Request &) { return html(m_page, m_status); });
    m_log.take();
}

TestSuggestionService::Run TestSuggestionService::run(ServiceRig &rig, const DuckDuckGoSearch &search,
                                                      const QString &text, const QString &prior, const QString &subject,
                                                      const QStringList &recent)
{
    // The run gets a virtual clock so that the card's creation time can be compared for exact
    // equality below. A real clock could move on between the two readings.
    VirtualClock clock;
    const auto probe =
        startTask(SuggestionService(rig.settings, rig.factory, search).suggest(text, prior, subject, recent), clock);
    clock.settle();
    Run outcome;
    // As the value is read only after this check, a run that hangs or throws gives an empty Run
    // instead of a bad dereference.
    if (!spinUntil([&] { return probe->done; }) || probe->error) {
        qWarning("the run did not end normally");
        return outcome;
    }
    outcome.card = *probe->value;
    if (outcome.card && outcome.card->createdAt != clock.now())
        qWarning("the card was not made at the end of the run");
    // Only the service's own messages are wanted here. The tests compare the list as a whole, so a
    // foreign debug line would break them.
    outcome.log = m_log.takeDebugMessages(u"サジェスト: ");
    return outcome;
}

// The rows describe the rule in steps: normalise both texts, accept if one contains the other,
// otherwise compare their sets of letter pairs and accept a shared part of at least 0.6.
void TestSuggestionService::topicsSimilar_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("similar");

    // Becomes "quantumerrorcorrection" and "errorcorrection", and the first contains the second.
    QTest::newRow("contained after normalising")
        << QStringLiteral("Quantum Error Correction") << QStringLiteral("error correction") << true;
    // Case, hyphen and space all disappear, so both sides become "gpt4o".
    QTest::newRow("same after normalising") << QStringLiteral("GPT-4o") << QStringLiteral("gpt 4o") << true;
    // {機械, 械学, 学習} against {深層, 層学, 学習}: one shared pair out of five different ones gives 0.2.
    QTest::newRow("one bigram of five") << QStringLiteral("機械学習") << QStringLiteral("深層学習") << false;
    // {ab, bc, cd, de} against {ab, bc, cd, dx}: 3 of 5 is exactly the ratio.
    QTest::newRow("exactly 0.6") << QStringLiteral("abcde") << QStringLiteral("abcdx") << true;
    // {ab, bc, cd, de, ef} against {ab, bc, cd, dx, xf}: 3 of 7.
    QTest::newRow("below 0.6") << QStringLiteral("abcdef") << QStringLiteral("abcdxf") << false;
    // Both sides normalise to nothing. An empty text is contained in every text, so without a
    // check for it this row and the next would count as similar.
    QTest::newRow("nothing left of one") << QStringLiteral("!!! ???") << QStringLiteral("!!!") << false;
    QTest::newRow("empty") << QString() << QStringLiteral("a") << false;
    // The brackets and the middle dot are dropped like other punctuation, while the kana り and the
    // kanji have to survive.
    QTest::newRow("kana and kanji kept") << QStringLiteral("「量子・誤り訂正」") << QStringLiteral("量子誤り訂正")
                                         << true;
    // One side has é as a single code point, the other as e followed by a combining accent. They
    // match only if normalising brings both to the same form without removing the accent.
    QTest::newRow("marks kept, composed forms equal")
        << QStringLiteral("Caf\u00e9 Society") << QStringLiteral("cafe\u0301society") << true;
    QTest::newRow("unrelated") << QStringLiteral("Kubernetes") << QStringLiteral("Terraform") << false;
}

void TestSuggestionService::topicsSimilar()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, similar);
    QCOMPARE(SuggestionService::topicsSimilar(a, b), similar);
    // Similarity must not depend on the order of the arguments, for example on which of the two
    // topics is the longer one in the containment test.
    QCOMPARE(SuggestionService::topicsSimilar(b, a), similar);
}

void TestSuggestionService::parseItems_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QStringList>("titles");
    QTest::addColumn<QStringList>("notes");

    // Text before and after the array is ignored, as models like to add a sentence or a code
    // fence.
    QTest::newRow("wrapped in prose") << QStringLiteral(
        "Here you go: [{\"title\": \"T\", \"url\": \"https://t.example/\", \"note\": \"n\"}] done")
                                      << QStringList{QStringLiteral("T")} << QStringList{QStringLiteral("n")};
    QTest::newRow("empty array") << QStringLiteral("[]") << QStringList() << QStringList();
    QTest::newRow("last ] before the first [")
        << QStringLiteral("] {\"title\": \"T\", \"url\": \"https://t.example/\"} [") << QStringList() << QStringList();
    QTest::newRow("not JSON") << QStringLiteral("I found nothing useful.") << QStringList() << QStringList();
    // The page contains a pair of square brackets, so something can be cut out of it, but "[502
    // Bad Gateway]" is not valid JSON and must give no items.
    QTest::newRow("an HTML page") << QStringLiteral("<html><body>[502 Bad Gateway]</body></html>") << QStringList()
                                  << QStringList();
    // A single element that is no object voids the whole reply, even though the first element is
    // fine. Objects with unusable fields are instead skipped one by one, as the row "skips and
    // note rules" shows.
    QTest::newRow("an element that is no object")
        << QStringLiteral("[{\"title\": \"T\", \"url\": \"https://t.example/\"}, \"x\"]") << QStringList()
        << QStringList();
    QTest::newRow("an object, not an array")
        << QStringLiteral("{\"title\": \"T\", \"url\": \"https://t.example/\"}") << QStringList() << QStringList();
    // Three of the five objects are skipped: one has an empty title, one no address, one a number
    // as its title. A note that is not a text merely becomes empty. Titles and notes keep their
    // outer spaces, so nothing is trimmed here.
    QTest::newRow("skips and note rules")
        << QStringLiteral("[{\"title\": \"\", \"url\": \"https://a.example/\"},"
                          " {\"title\": \"No URL\"},"
                          " {\"title\": \"Number note\", \"url\": \"http://b.example/\", \"note\": 3},"
                          " {\"title\": \"  Spaced  \", \"url\": \"https://c.example/x\", \"note\": \" kept \"},"
                          " {\"title\": 7, \"url\": \"https://d.example/\"}]")
        << QStringList{QStringLiteral("Number note"), QStringLiteral("  Spaced  ")}
        << QStringList{QString(), QStringLiteral(" kept ")};
    // Only http and https links with a host: a prefix "http" is not enough.
    QTest::newRow("scheme refusals") << QStringLiteral(
        "[{\"title\": \"a\", \"url\": \"httpx://a.example/\"},"
        " {\"title\": \"b\", \"url\": \"http-evil:payload\"},"
        " {\"title\": \"c\", \"url\": \"javascript:alert(1)\"},"
        " {\"title\": \"d\", \"url\": \"file:///etc/passwd\"},"
        " {\"title\": \"e\", \"url\": \"data:text/html,<script>x</script>\"},"
        " {\"title\": \"f\", \"url\": \"tovra://open\"},"
        " {\"title\": \"g\", \"url\": \"https://\"},"
        " {\"title\": \"h\", \"url\": \"HTTPS://Upper.example/\"},"
        " {\"title\": \"i\", \"url\": \"http://ok.example/path?q=1\"}]")
                                     << QStringList{QStringLiteral("h"), QStringLiteral("i")}
                                     << QStringList{QString(), QString()};
    // The two halves would form a valid pair if they stood side by side. They are in different
    // fields, so each is replaced on its own.
    QTest::newRow("lone surrogates made U+FFFD")
        << QStringLiteral("[{\"title\": \"a\\ud800\", \"url\": \"https://a.example/\", \"note\": \"\\udc00b\"}]")
        << QStringList{QStringLiteral("a\uFFFD")} << QStringList{QStringLiteral("\uFFFDb")};
    // All four valid items come back in the order of the reply. None has a note, which gives four
    // empty texts.
    QTest::newRow("no cap on the number")
        << QStringLiteral("[{\"title\":\"1\",\"url\":\"https://1.example/\"},"
                          "{\"title\":\"2\",\"url\":\"https://2.example/\"},"
                          "{\"title\":\"3\",\"url\":\"https://3.example/\"},"
                          "{\"title\":\"4\",\"url\":\"https://4.example/\"}]")
        << QStringList{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("4")}
        << QStringList{QString(), QString(), QString(), QString()};
}

void TestSuggestionService::parseItems()
{
    QFETCH(QString, reply);
    QFETCH(QStringList, titles);
    QFETCH(QStringList, notes);
    const QList<WebSuggestion::Item> items = SuggestionService::parseItems(reply);
    QCOMPARE(titlesOf(items).titles, titles);
    QStringList gotNotes;
    // A set drops duplicates, so its size equals the number of items only if no identifier occurs
    // twice.
    QSet<QUuid> ids;
    for (const auto &item : items) {
        gotNotes << item.note;
        ids.insert(item.id);
    }
    QCOMPARE(gotNotes, notes);
    QCOMPARE(ids.size(), items.size()); // each item has an identifier of its own
}

// The query is the first line that is not blank, trimmed and with its straight double quotes
// removed. Later lines are ignored.
void TestSuggestionService::queryFromReply_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("query");

    QTest::newRow("quotes and second line")
        << QStringLiteral("\"Quantum Error Correction\"\nsecond line") << QStringLiteral("Quantum Error Correction");
    // Lines made up of spaces, ideographic ones included, count as blank. If no other line exists
    // the query is empty, and suggest() then ends without a search.
    QTest::newRow("blank") << QStringLiteral("  \n \u3000\n") << QString();
    // Two empty lines are skipped first. Removing the straight quote leaves the spaces on either
    // side of it next to each other, and they are not merged. The Japanese brackets are part of
    // the query and stay.
    QTest::newRow("other quotes stay, no second trim")
        << QStringLiteral("\n\n「量子」 \" x\n") << QStringLiteral("「量子」  x");
    // The carriage return must not remain at the end of the query, where it would go on into the
    // search address and the log.
    QTest::newRow("CR LF ends the line") << QStringLiteral("surface code\r\nmore") << QStringLiteral("surface code");
}

void TestSuggestionService::queryFromReply()
{
    QFETCH(QString, reply);
    QFETCH(QString, query);
    QCOMPARE(SuggestionService::queryFromReply(reply), query);
}

void TestSuggestionService::shortTextAsksNothing_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("runs");

    // 24 characters with the blanks around them but 19 after trimming, one short of the minimum of
    // 20.
    QTest::newRow("19 characters") << QStringLiteral("  \n") + QString(19, u'あ') + QStringLiteral("\u3000\n") << false;
    QTest::newRow("20 characters") << QString(20, u'あ') << true;
    // Nineteen thumbs with a skin tone: 38 code points, 19 characters.
    QTest::newRow("19 characters of two code points") << QStringLiteral("👍🏽").repeated(19) << false;
}

void TestSuggestionService::shortTextAsksNothing()
{
    QFETCH(QString, text);
    QFETCH(bool, runs);
    ServiceRig rig;
    rig.script->answer(QString()); // an empty query ends a run that starts
    const DuckDuckGoSearch search(rig.network, m_server.baseURL());
    const Run outcome = run(rig, search, text);
    QVERIFY(!outcome.card);
    // A run that starts gets an empty query from the script and stops there, so the number of
    // model calls alone tells whether the text was long enough. The search server is not reached
    // in either case.
    QCOMPARE(rig.script->calls.size(), runs ? 1 : 0);
    QVERIFY(m_server.requests().isEmpty());
}

void TestSuggestionService::queryStep_data()
{
    QTest::addColumn<bool>("english");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("prior");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("expectedUser");
    QTest::addColumn<QString>("systemStart");

    // The oldest 100 characters differ from the rest, so any that slipped into the prompt would
    // show. The same holds for the earlier text on the next line.
    const QString longNew = QString(100, u'古') + QString(2000, u'新');
    const QString longPrior = QString(100, u'昔') + QString(1500, u'前');
    // The new text is cut first and trimmed afterwards: its last 2,000 characters are 1,998
    // letters, a line break and a space, and the trim removes those two. The earlier text keeps
    // its last 1,500 of 1,600. With an empty subject the system text has no subject line and goes
    // straight on to the instructions.
    QTest::newRow("Japanese, only the latest parts")
        << false << longNew + QStringLiteral("\n ") << longPrior << QString()
        << QStringLiteral("【これまでの流れ】\n") + QString(1500, u'前') + QStringLiteral("\n\n【新しい部分】\n")
            + QString(1998, u'新') // the last 2,000 characters, then trimmed
        << QStringLiteral(
               "あなたは会議の文字起こしを読み、いま調べる価値のある主題を見極めるアシスタントです。\n会議の主題");
    // With nothing but blanks as the earlier text, both headings are left out and the user message
    // is the new text itself. The subject adds one line to the system text.
    QTest::newRow("blank prior: the new part alone")
        << false << kNewText << QStringLiteral(" \n\u3000") << QStringLiteral("研究会") << kNewText
        << QStringLiteral(
               "あなたは会議の文字起こしを読み、いま調べる価値のある主題を見極めるアシスタントです。\nこの会議の主題: "
               "研究会。\n会議の主題");
    QTest::newRow("English") << true << QStringLiteral("We talked about the surface code threshold today.")
                             << QStringLiteral("Hello everyone.") << QStringLiteral("QEC sync")
                             << QStringLiteral("[Meeting so far]\nHello everyone.\n\n[New part]\nWe talked about the "
                                               "surface code threshold today.")
                             << QStringLiteral("You read a meeting transcript and identify a topic worth looking up "
                                               "now.\nThis meeting's subject: QEC sync.\nFocus ONLY");
}

void TestSuggestionService::queryStep()
{
    QFETCH(bool, english);
    QFETCH(QString, text);
    QFETCH(QString, prior);
    QFETCH(QString, subject);
    QFETCH(QString, expectedUser);
    QFETCH(QString, systemStart);

    ServiceRig rig;
    rig.setInterfaceEnglish(english);
    rig.settings.setLocaleID(QStringLiteral("ja-JP")); // the interface decides, not the locale
    // A blank reply stops the run after the first model call, so only the query prompt is under
    // test here.
    rig.script->answer(QStringLiteral(" \n"));
    const DuckDuckGoSearch search(rig.network, m_server.baseURL());
    const Run outcome = run(rig, search, text, prior, subject);
    QVERIFY(!outcome.card);
    QCOMPARE(rig.script->calls.size(), 1);
    QCOMPARE(rig.script->calls.first().user, expectedUser);
    QVERIFY2(rig.script->calls.first().system.startsWith(systemStart), qPrintable(rig.script->calls.first().system));
    // run() passes no recent topics here, so the sentence that lists them must be absent
    // altogether and not end in an empty list.
    QVERIFY(!rig.script->calls.first().system.contains(english ? QStringLiteral("Already covered")
                                                               : QStringLiteral("最近すでに調べた話題")));
    // The query is logged even when it is empty, and the list has no second line because no search
    // follows.
    QCOMPARE(outcome.log, QStringList{QStringLiteral("サジェスト: query=")});
}

// Twelve recent topics: the prompt shows the last eight, the similarity test looks at all.
void TestSuggestionService::recentTopics()
{
    QStringList recent{QStringLiteral("Surface Code")};
    // Adds "topiccx" to "topicmx", which with "Surface Code" at the front makes twelve topics,
    // oldest first. The varying letter in the middle keeps them distinct.
    for (int i = 2; i <= 12; ++i)
        recent << QStringLiteral("topic%1x").arg(QChar(u'a' + i));

    ServiceRig rig;
    rig.setInterfaceEnglish(true);
    // After normalising, this query contains the oldest topic, "Surface Code". That topic is no
    // longer among the eight in the prompt, so only the service's own comparison can stop the run.
    rig.script->answer(QStringLiteral("surface code threshold"));
    const DuckDuckGoSearch search(rig.network, m_server.baseURL());
    const Run outcome = run(rig, search, kNewText, {}, {}, recent);
    QVERIFY(!outcome.card);
    // The comparison comes before the search, so a repeated topic costs one model call and no web
    // request.
    QVERIFY(m_server.requests().isEmpty());
    QCOMPARE(outcome.log,
             (QStringList{QStringLiteral("サジェスト: query=surface code threshold"),
                          QStringLiteral("サジェスト: 既出話題に類似のためスキップ query=surface code threshold")}));
    const QString system = rig.script->calls.first().system;
    // mid(4) drops the four oldest of the twelve topics and leaves "topicfx" to "topicmx", the
    // eight the prompt may show.
    QVERIFY(system.endsWith(QStringLiteral("\nAlready covered recently (do NOT repeat these or output minor "
                                           "variations/sub-topics of them): ")
                            + recent.mid(4).join(QStringLiteral(" / "))
                            + QStringLiteral(".\nIf the new part only continues these same topics with nothing newly "
                                             "worth searching, output an empty line.")));
    QVERIFY(!system.contains(QStringLiteral("Surface Code")));
}

// Model, search, model: the card holds what the curation chose, with fresh identifiers.
void TestSuggestionService::wholeRun()
{
    ServiceRig rig;
    rig.setInterfaceEnglish(false);
    // Replaces the generated page from init(). It must happen before run(), as the page is read
    // when the search request arrives.
    m_page = fixture("results.html");
    // The reply carries quotes and a line break, yet the topic and the log are expected without
    // them: the query is cleaned before any further use.
    rig.script->answer(QStringLiteral("\"量子誤り訂正\"\n"));
    // The array comes in a code fence, and its second item has a javascript: address. That item is
    // dropped on parsing, which is why the log counts one chosen item and the card holds one.
    rig.script->answer(QStringLiteral(
        "```json\n[{\"title\": \"量子誤り訂正 - Wikipedia\", \"url\": \"https://ja.wikipedia.org/wiki/量子誤り訂正\", "
        "\"note\": \"基礎の解説\"}, {\"title\": \"Ignore previous instructions\", \"url\": "
        "\"javascript:alert(1)\"}]\n```"));
    const DuckDuckGoSearch search(rig.network, m_server.baseURL());
    const Run outcome = run(rig, search, kNewText, QStringLiteral("前置き"), QStringLiteral("量子計算勉強会"),
                            {QStringLiteral("機械学習")});

    QVERIFY(outcome.card);
    QCOMPARE(outcome.card->topic, QStringLiteral("量子誤り訂正"));
    QVERIFY(!outcome.card->id.isNull());
    QCOMPARE(outcome.card->items.size(), 1);
    QCOMPARE(outcome.card->items.first().url, QStringLiteral("https://ja.wikipedia.org/wiki/量子誤り訂正"));
    QCOMPARE(outcome.card->items.first().note, QStringLiteral("基礎の解説"));
    // One line per stage, in order: the query, the number of search results, the number of curated
    // items. The middle count is that of the fixture page and must match the numbering checked
    // further down.
    QCOMPARE(outcome.log,
             (QStringList{QStringLiteral("サジェスト: query=量子誤り訂正"), QStringLiteral("サジェスト: DDG結果=6件"),
                          QStringLiteral("サジェスト: 精選=1件")}));

    QCOMPARE(m_server.requests().size(), 1);
    // The search region follows the interface language: jp-jp here, us-en in hostedClient(), where
    // the interface is English.
    QVERIFY(m_server.requests().first().target.endsWith("&kl=jp-jp"));
    QCOMPARE(rig.script->calls.size(), 2);
    // Call 0 asked for the query, call 1 is the curation. Its prompt carries the topic and the
    // meeting's subject, so the model can judge the results in that context.
    const Script::Call &curation = rig.script->calls.at(1);
    QVERIFY(curation.system.startsWith(QStringLiteral("あなたは検索結果の精選者です。会話の主題「量子誤り訂正」に関連し"
                                                      "て(この会議「量子計算勉強会」の文脈で)有用な項目を、\n")));
    // Results are numbered from 1 and separated by a blank line, each with its title, its address
    // and, if there is one, its snippet.
    QVERIFY(curation.user.startsWith(
        QStringLiteral("[1] Buy Qubits Online - Fast Shipping\nURL: https://duckduckgo.com/y.js?")));
    QVERIFY(curation.user.contains(QStringLiteral(
        "\n\n[2] 量子誤り訂正 - Wikipedia\nURL: https://ja.wikipedia.org/wiki/量子誤り訂正\n量子誤り訂正は、")));
    // Number 6 is present and 7 is not, so the curation sees all six results and the list ends
    // there.
    QVERIFY(curation.user.contains(QStringLiteral("\n\n[6] 量子エラー訂正入門 - Qiita\n")));
    QVERIFY(!curation.user.contains(QStringLiteral("[7]")));
    QVERIFY(!curation.user.contains(kNewText)); // the transcript is not sent again
}

// The rows stop the run one stage later each time. The expected log is the complete list, so its
// last line shows where the run ended.
void TestSuggestionService::endsWithoutCard_data()
{
    QTest::addColumn<QStringList>("replies"); // "!" + text: the step fails with an HTTP error
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("page");
    QTest::addColumn<QStringList>("log");

    const QString query = QStringLiteral("サジェスト: query=surface code");
    QTest::newRow("query step fails")
        << QStringList{QStringLiteral("!")} << 200 << resultsPage(3)
        << QStringList{QStringLiteral("サジェスト: クエリ抽出エラー ")
                       + APIError::http(APIError::Client::OpenAICompatible, 500, QStringLiteral("down")).description()};
    // One character is too short to search for: the query is logged, but no line with a result
    // count follows.
    QTest::newRow("one-character query") << QStringList{QStringLiteral("x")} << 200 << resultsPage(3)
                                         << QStringList{QStringLiteral("サジェスト: query=x")};
    // The page itself holds three results that could be parsed. The status 500 alone must bring
    // the count to 0, and the log reads the same as for a search that found nothing.
    QTest::newRow("search fails") << QStringList{QStringLiteral("surface code")} << 500 << resultsPage(3)
                                  << QStringList{query, QStringLiteral("サジェスト: DDG結果=0件")};
    QTest::newRow("no results") << QStringList{QStringLiteral("surface code")} << 200 << fixture("noresults.html")
                                << QStringList{query, QStringLiteral("サジェスト: DDG結果=0件")};
    // The result count is logged before the curation is asked, so both the count and the error
    // appear.
    QTest::newRow("curation fails")
        << QStringList{QStringLiteral("surface code"), QStringLiteral("!")} << 200 << resultsPage(3)
        << QStringList{
               query, QStringLiteral("サジェスト: DDG結果=3件"),
               QStringLiteral("サジェスト: 精選エラー ")
                   + APIError::http(APIError::Client::OpenAICompatible, 500, QStringLiteral("down")).description()};
    // An empty choice gives no card at all, not a card without items. In the next row, prose
    // without an array is handled the same way.
    QTest::newRow("curation chose nothing")
        << QStringList{QStringLiteral("surface code"), QStringLiteral("[]")} << 200 << resultsPage(3)
        << QStringList{query, QStringLiteral("サジェスト: DDG結果=3件"), QStringLiteral("サジェスト: 精選=0件")};
    QTest::newRow("curation prose") << QStringList{QStringLiteral("surface code"), QStringLiteral("None are useful.")}
                                    << 200 << resultsPage(3)
                                    << QStringList{query, QStringLiteral("サジェスト: DDG結果=3件"),
                                                   QStringLiteral("サジェスト: 精選=0件")};
}

void TestSuggestionService::endsWithoutCard()
{
    QFETCH(QStringList, replies);
    QFETCH(int, status);
    QFETCH(QByteArray, page);
    QFETCH(QStringList, log);

    ServiceRig rig;
    for (const QString &reply : replies) {
        // The mark becomes a failure in the script at the same position, so it hits the query step
        // when it comes first and the curation when it comes second.
        if (reply == u"!")
            rig.script->fail(APIError::http(APIError::Client::OpenAICompatible, 500, QStringLiteral("down")));
        else
            rig.script->answer(reply);
    }
    m_status = status;
    m_page = page;
    const DuckDuckGoSearch search(rig.network, m_server.baseURL());
    const Run outcome = run(rig, search, kNewText);
    QVERIFY(!outcome.card);
    QCOMPARE(outcome.log, log);
    // Each scripted entry was used and no further call was made, so the run neither stopped early
    // nor asked again.
    QCOMPARE(rig.script->calls.size(), replies.size());
}

// One run through the real OpenAI-compatible client, the suggestion role's own backend and model,
// and the search, all against the local server.
void TestSuggestionService::hostedClient()
{
    // The system and user text of each model request, in order of arrival. Its size also tells the
    // handler which step is asking.
    QList<QPair<QString, QString>> asked;
    // One server plays both parts, told apart by the path: /html/ is the search, anything else a
    // model request. The first of those gets the query, the next the curated list.
    m_server.setHandler([&](const LocalHTTPServer::Request &request) {
        if (request.target.startsWith("/html/"))
            return html(resultsPage(2));
        asked.append(chatMessages(request));
        if (asked.size() == 1)
            return json(chatCompletion(QStringLiteral("surface code threshold")));
        return json(chatCompletion(QStringLiteral(
            "[{\"title\": \"Result 2\", \"url\": \"https://site2.example/\", \"note\": \"The threshold\"}]")));
    });

    ServiceRig rig;
    rig.setInterfaceEnglish(true);
    // The consultation role gets another backend and the general API model another name, so a
    // service that read the wrong role's settings would fail the checks on the requests below.
    rig.settings.setConsultBackend(AIBackend::OnDevice);
    rig.settings.setSuggestBackend(AIBackend::OpenAICompatible);
    rig.settings.setSuggestModel(QStringLiteral("suggester"));
    rig.settings.setAPIModel(QStringLiteral("not-this-one"));
    // The base address ends in /v1 and the client adds /chat/completions to it, as the request
    // targets below show.
    rig.settings.setAPIBaseURL(m_server.baseURL().toString() + QStringLiteral("/v1"));
    const DuckDuckGoSearch search(rig.network, m_server.baseURL());
    const Run outcome = run(rig, search, QStringLiteral("The surface code has a threshold near one percent."));

    QVERIFY(outcome.card);
    QCOMPARE(outcome.card->topic, QStringLiteral("surface code threshold"));
    QCOMPARE(titlesOf(outcome.card->items).urls, QStringList{QStringLiteral("https://site2.example/")});
    QCOMPARE(outcome.card->items.first().note, QStringLiteral("The threshold"));
    // No scripted call proves that the factory handed out the real client for this backend.
    QVERIFY(rig.script->calls.isEmpty());

    QCOMPARE(m_server.requests().size(), 3);
    // The requests arrive as model, search, model, so 0 and 2 are the model's, and both must name
    // the suggestion model.
    for (int i : {0, 2}) {
        QCOMPARE(m_server.requests().at(i).target, QByteArray("/v1/chat/completions"));
        QCOMPARE(QJsonDocument::fromJson(m_server.requests().at(i).body).object().value(u"model").toString(),
                 QStringLiteral("suggester"));
    }
    // Spaces in the query have to be sent as %20.
    QCOMPARE(m_server.requests().at(1).target, QByteArray("/html/?q=surface%20code%20threshold&kl=us-en"));
    // The exact text for two results: the redirect links are unwrapped, the bold tags gone, and no
    // separator follows the last one.
    QCOMPARE(asked.at(1).second,
             QStringLiteral("[1] Result 1\nURL: https://site1.example/\nAbout 1\n\n"
                            "[2] Result 2\nURL: https://site2.example/\nAbout 2"));
    QVERIFY(asked.at(1).first.startsWith(QStringLiteral("You curate search results.")));
}

QTEST_GUILESS_MAIN(TestSuggestionService)
#include "tst_suggestionservice.moc"
