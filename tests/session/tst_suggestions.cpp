/*
 * Drives the live web suggestions end to end, with scripted model answers, a clock moved by hand
 * and a search page served locally. A test builds its own SuggestRig, queues the script's answers
 * or failure, and feeds in finalized text; once enough new text has gathered and no interval or
 * cooldown stands in the way, a run starts. finishRun must then let the run end before its cards,
 * topics, seen addresses or cooldown are checked. Answers are used up in the order they were
 * queued, so each scripted run has to match the run that consumes it.
 */
#include "assist/suggestionservice.h"
#include "assist/textrules.h"
#include "assistancerig.h"
#include "core/settings/applanguage.h"
#include "core/text/graphemes.h"
#include "localhttpserver.h"

#include <QSignalSpy>
#include <QTest>

#include <stdexcept>

using namespace tovra;
using namespace tovra::test;

namespace {

// A results page of the web search with `count` results at https://site<n>.example/.
QByteArray resultsPage(int count)
{
    QByteArray html = "<html><body>";
    for (int i = 1; i <= count; ++i) {
        const QByteArray n = QByteArray::number(i);
        html += "<div class=\"result\"><a rel=\"nofollow\" class=\"result__a\" "
                "href=\"//duckduckgo.com/l/?uddg=https%3A%2F%2Fsite"
            + n + ".example%2F&amp;rut=x\">Result " + n + "</a>\n<a class=\"result__snippet\" href=\"x\">About " + n
            + "</a></div>\n";
    }
    return html + "</body></html>";
}

// The curation answer naming these links ("title|url" each).
QString curation(const QStringList &links)
{
    QStringList objects;
    // Title and address go into the JSON unescaped, so they must hold no quotes or backslashes.
    // The first bar splits them, and later bars stay in the address. Passing both values to one
    // arg call fills the markers in a single pass, so a %2 inside a title is not replaced by the
    // address.
    for (const QString &link : links)
        objects << QStringLiteral("{\"title\": \"%1\", \"url\": \"%2\"}")
                       .arg(link.section(u'|', 0, 0), link.section(u'|', 1));
    return u'[' + objects.join(QStringLiteral(", ")) + u']';
}

// The live assistance over a web search served by a local server; correction is off.
struct SuggestRig
{
    AssistanceRig rig;
    LocalHTTPServer web;
    // Members initialise in declaration order, so the server is already listening when search
    // reads its baseURL below. Moving this line after search would break that.
    bool webUp = web.listen();
    DuckDuckGoSearch search{rig.network, web.baseURL()};
    LiveContent content;
    // Declared after search and content because it is given both; it is also destroyed before
    // them.
    LiveAssistance assistance{rig.services(&search), content};

    SuggestRig()
    {
        // Correction is turned off so that the scripted answers are left to the suggestion runs
        // alone.
        rig.settings.setCorrectionEnabled(false);
        web.setHandler([](const LocalHTTPServer::Request &) {
            return LocalHTTPServer::answer(200, "text/html; charset=utf-8", resultsPage(6));
        });
    }

    // One finalized line of `characters` user-perceived characters.
    void say(int characters, const QString &letter = QStringLiteral("あ"))
    {
        // A run that becomes due starts inside this call, so tests can check isSuggesting directly
        // after it.
        AssistanceRig::add(content, assistance, rig.line(letter.repeated(characters)));
    }
    // Lets a run that is out end.
    bool finishRun()
    {
        // Also fits when no run started, since isSuggesting is then already false. The result is
        // false if the run is still out when spinUntil gives up.
        rig.clock.settle();
        return spinUntil([this] {
            rig.clock.settle();
            return !assistance.isSuggesting();
        });
    }
    // Scripts one run that finds `topic` and these links.
    void scriptRun(const QString &topic, const QStringList &links, double delaySeconds = 0)
    {
        // An answered run makes two model calls: the first yields the topic, the second picks the
        // links. The delay applies to the first only, which leaves a window to act while the run
        // is out. A run scripted with fail ends after one call.
        rig.script->answer(topic, delaySeconds);
        rig.script->answer(curation(links));
    }
    // Addresses from all the cards, in the order of cards and of items within each, so duplicates
    // would show up.
    QStringList cardURLs() const
    {
        QStringList urls;
        for (const WebSuggestion &card : content.cards)
            for (const WebSuggestion::Item &item : card.items)
                urls << item.url;
        return urls;
    }
};

} // namespace

class TestSuggestions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void newText_data();
    void newText();
    void spacing_data();
    void spacing();
    void priorText_data();
    void priorText();
    void cards();
    void recentTopics();
    void subject_data();
    void subject();
    void runOutWhenTheSessionIsReplaced();
};

// The limit is 140 characters of uncovered text, and the line breaks between lines count too. In
// the last row three lines give 50 + 50 + 36 + 2 breaks = 138, which is too few; the fourth line
// adds 1 and another break, which makes exactly 140.
void TestSuggestions::newText_data()
{
    QTest::addColumn<QList<int>>("lines"); // characters per line
    QTest::addColumn<QList<bool>>("starts"); // whether a run starts after each line

    QTest::newRow("139 characters") << QList<int>{139} << QList<bool>{false};
    QTest::newRow("140 characters") << QList<int>{140} << QList<bool>{true};
    QTest::newRow("139, then one more line") << QList<int>{139, 1} << QList<bool>{false, true};
    QTest::newRow("short lines gather") << QList<int>{50, 50, 36, 1} << QList<bool>{false, false, false, true};
}

void TestSuggestions::newText()
{
    QFETCH(QList<int>, lines);
    QFETCH(QList<bool>, starts);
    SuggestRig s;
    QVERIFY(s.webUp);
    s.rig.script->fail(std::runtime_error("offline"));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        s.say(lines.at(i));
        QCOMPARE(s.assistance.isSuggesting(), starts.at(i));
        // The covered line count moves when the run starts, not when it succeeds: it is read here
        // before finishRun, and this run is going to fail.
        QCOMPARE(s.assistance.lastSuggestSegmentCount(), starts.at(i) ? int(i + 1) : 0);
    }
    QVERIFY(s.finishRun());
    if (!starts.last())
        return;
    // The run got every line not covered before, joined with line breaks.
    QCOMPARE(s.rig.script->calls.size(), 1);
    QStringList texts;
    for (int n : lines)
        texts << QStringLiteral("あ").repeated(n);
    QVERIFY(s.rig.script->calls.first().user.contains(texts.join(u'\n')));
    // No answer: a pause of 20 s.
    QCOMPARE(s.assistance.suggestCooldownUntil(), std::optional<QDateTime>(s.rig.clock.now().addSecs(20)));
}

// The rows sit on both sides of each limit, 1 ms before it and exactly on it, so waiting ends at
// the limit itself. Rows with a cooldown set the interval to 0, and rows with an interval add a
// card, which leaves no cooldown; each row thus tests one wait alone.
void TestSuggestions::spacing_data()
{
    QTest::addColumn<double>("interval");
    QTest::addColumn<bool>("answered"); // the first run adds a card (else: the 20 s cooldown)
    QTest::addColumn<double>("after"); // seconds after the first run's start
    QTest::addColumn<bool>("starts");

    QTest::newRow("59.999 s of a 60 s interval") << 60.0 << true << 59.999 << false;
    QTest::newRow("60 s of a 60 s interval") << 60.0 << true << 60.0 << true;
    QTest::newRow("cooldown, 19.999 s") << 0.0 << false << 19.999 << false;
    QTest::newRow("cooldown, 20 s") << 0.0 << false << 20.0 << true;
    QTest::newRow("no interval, no cooldown") << 0.0 << true << 0.0 << true;
}

void TestSuggestions::spacing()
{
    QFETCH(double, interval);
    QFETCH(bool, answered);
    QFETCH(double, after);
    QFETCH(bool, starts);
    SuggestRig s;
    s.rig.settings.setWebSuggestIntervalSeconds(interval);
    if (answered)
        s.scriptRun(QStringLiteral("量子誤り訂正"), {QStringLiteral("表面符号|https://site1.example/")});
    else
        s.rig.script->fail(std::runtime_error("offline"));
    // The first run of a session has no interval to wait for.
    s.say(140);
    QVERIFY(s.assistance.isSuggesting());
    const QDateTime first = s.rig.clock.now();
    QVERIFY(s.finishRun());
    QVERIFY2(s.content.cards.size() == (answered ? 1 : 0), qPrintable(s.rig.systemLog.takeDebugMessages().join(u'\n')));

    // The time the first run already used is subtracted, so the second line comes exactly `after`
    // seconds after that run started. If 10 ms had passed, 60 s would advance the clock by 59990
    // ms.
    s.rig.clock.advance(std::chrono::milliseconds(qint64(after * 1000) - first.msecsTo(s.rig.clock.now())));
    // 140 new characters are enough by themselves, so only the interval or the cooldown can hold
    // this run back.
    s.say(140, QStringLiteral("い"));
    QCOMPARE(s.assistance.isSuggesting(), starts);
    // The second run, if there is one, has already started but gets its outcome only in finishRun,
    // so queuing the failure here is early enough.
    s.rig.script->fail(std::runtime_error("offline"));
    QVERIFY(s.finishRun());
}

// Each row has at least 140 characters in total, so a single notification starts the run that
// covers them all. The rows vary what lies at the cut and at the end of the text, where a shortcut
// that doesn't join the whole session could differ from the plain result.
void TestSuggestions::priorText_data()
{
    QTest::addColumn<QStringList>("earlier"); // the lines a run covered before

    QStringList session;
    for (int i = 0; i < 400; ++i)
        session << QStringLiteral("議題%1について担当者から進捗の報告があり、次の期日を確認しました").arg(i);
    const QStringList lines = QStringList(20, QStringLiteral("ろ").repeated(40));
    const QString spaces = QStringLiteral("\u3000\u3000"); // white space to the trim, not a blank to the part
    // With the line break between them these come to 2 + 1000 + 1 + 497 = 1500 characters, the two
    // ideographic spaces first.
    const QStringList spacedPart{spaces + QStringLiteral("い").repeated(1000), QStringLiteral("う").repeated(497)};

    QTest::newRow("a long session") << session;
    QTest::newRow("shorter than the part") << QStringList(3, QStringLiteral("あ").repeated(60));
    QTest::newRow("one line longer than the part")
        << QStringList{QStringLiteral("前"), QStringLiteral("い").repeated(4000), QStringLiteral("後")};
    // Each か with its combining mark is two UTF-16 units but one user-perceived character, so a
    // line is 20 units and 10 characters. Cutting by units would take too little text or split a
    // pair.
    QTest::newRow("combining marks") << QStringList(300, QStringLiteral("か\u3099").repeated(10));
    QTest::newRow("blank lines at the end")
        << lines + QStringList{QStringLiteral("  "), QString(), QStringLiteral("\t")};
    QTest::newRow("white space where the part begins") << lines + spacedPart;
    QTest::newRow("blank lines before the part")
        << lines + QStringList{QString(), QStringLiteral("\u3000"), QStringLiteral(" ")} + spacedPart;
    // Joined with a line break, each carriage return forms a CR LF pair, which counts as one
    // user-perceived character, not two.
    QTest::newRow("lines ending in a carriage return") << QStringList(100, QStringLiteral("に").repeated(30) + u'\r');
}

// Checks the earlier text passed along with a new run. A first run covers the `earlier` lines and
// fails, then a second run over fresh text must receive the end of them as its prior part.
void TestSuggestions::priorText()
{
    QFETCH(QStringList, earlier);
    SuggestRig s;
    s.rig.defaults->setStringList(AppLanguage::languagesKey, {QStringLiteral("ja")});
    s.rig.settings.setWebSuggestIntervalSeconds(0);
    s.rig.script->fail(std::runtime_error("offline"));
    for (const QString &text : earlier)
        s.content.lines.append(s.rig.line(text));
    // The lines were appended straight to the content, so the assistance hears of them only here
    // and one run takes them all. Going through say would start runs midway.
    s.assistance.lineAdded();
    QVERIFY(s.finishRun());
    // A failed run still counts its lines as covered; they come back as prior text, not as new
    // text.
    QCOMPARE(s.assistance.lastSuggestSegmentCount(), int(earlier.size()));

    s.rig.clock.advanceSeconds(LiveAssistance::suggestCooldownSeconds);
    s.rig.script->fail(std::runtime_error("offline"));
    s.say(140, QStringLiteral("え"));
    QVERIFY(s.finishRun());
    // The next run reads the end of everything said before it, as that whole text ends.
    const QString whole = earlier.join(u'\n').trimmed();
    // The order matters: the whole text is trimmed before the cut, so blank lines at its end use
    // up none of the part, and the part is trimmed again because the cut can fall on a blank or a
    // line break.
    const QString part =
        TextRules::trimBlanksAndLineBreaks(Graphemes::trailing(whole, SuggestionService::priorPartCharacters));
    QCOMPARE(s.rig.script->calls.size(), 2);
    // The expected request is built with queryUser itself, so this compares the new text and the
    // prior part handed to it, not the wording around them.
    QCOMPARE(s.rig.script->calls.last().user,
             SuggestionService::queryUser(QStringLiteral("え").repeated(140), part, false));
}

void TestSuggestions::cards()
{
    SuggestRig s;
    s.rig.settings.setWebSuggestIntervalSeconds(0);
    // Two links share an address: only the first of them is shown.
    s.scriptRun(QStringLiteral("量子誤り訂正"),
                {QStringLiteral("表面符号|https://site1.example/"), QStringLiteral("同じ頁|https://site1.example/"),
                 QStringLiteral("閾値|https://site2.example/")});
    s.rig.systemLog.take();
    // Set beforehand to show that adding a card clears it.
    s.content.historized = true;
    s.say(140);
    QVERIFY(s.finishRun());
    QCOMPARE(s.content.cards.size(), 1);
    const WebSuggestion &card = s.content.cards.first();
    QCOMPARE(card.topic, QStringLiteral("量子誤り訂正"));
    QCOMPARE(s.cardURLs(),
             (QStringList{QStringLiteral("https://site1.example/"), QStringLiteral("https://site2.example/")}));
    QCOMPARE(card.items.first().title, QStringLiteral("表面符号"));
    QVERIFY(!s.content.historized);
    QCOMPARE(s.rig.eventsNamed(QStringLiteral("suggestion_added")).size(), 1);
    QCOMPARE(s.rig.eventsNamed(QStringLiteral("suggestion_added")).first().param(QStringLiteral("count")),
             QStringLiteral("2"));
    QCOMPARE(s.rig.systemLog.takeDebugMessages(u"サジェスト追加: "),
             QStringList{QStringLiteral("サジェスト追加: 量子誤り訂正(2件/全3)")});
    // A run that adds a card sets no cooldown, so with the interval at 0 the next line can start a
    // run without moving the clock.
    QVERIFY(!s.assistance.suggestCooldownUntil());

    // Links all shown before: no card, the topic is still remembered, and a pause of 20 s.
    s.scriptRun(QStringLiteral("表面符号の閾値 %2"), {QStringLiteral("閾値|https://site2.example/")});
    s.say(140, QStringLiteral("い"));
    QVERIFY(s.finishRun());
    QCOMPARE(s.content.cards.size(), 1);
    QCOMPARE(s.assistance.recentSuggestTopics(),
             (QStringList{QStringLiteral("量子誤り訂正"), QStringLiteral("表面符号の閾値 %2")}));
    QCOMPARE(s.assistance.seenSuggestURLs(),
             (QSet<QString>{QStringLiteral("https://site1.example/"), QStringLiteral("https://site2.example/")}));
    QCOMPARE(s.assistance.suggestCooldownUntil(), std::optional<QDateTime>(s.rig.clock.now().addSecs(20)));
    QCOMPARE(s.rig.eventsNamed(QStringLiteral("suggestion_added")).size(), 1);
}

// Only the last eight topics are kept, oldest first, and they go into the next run's system
// prompt. The served page lists six sites while the links run up to site10, yet ten cards are
// expected: a picked link need not be among the search results.
void TestSuggestions::recentTopics()
{
    SuggestRig s;
    s.rig.settings.setWebSuggestIntervalSeconds(0);
    const QStringList topics{QStringLiteral("量子計算"), QStringLiteral("気候変動"), QStringLiteral("半導体"),
                             QStringLiteral("宇宙開発"), QStringLiteral("医療画像"), QStringLiteral("風力発電"),
                             QStringLiteral("金融政策"), QStringLiteral("自動運転"), QStringLiteral("教育改革"),
                             QStringLiteral("農業技術")};
    const QStringList letters{QStringLiteral("あ"), QStringLiteral("い"), QStringLiteral("う"), QStringLiteral("え"),
                              QStringLiteral("お"), QStringLiteral("か"), QStringLiteral("き"), QStringLiteral("く"),
                              QStringLiteral("け"), QStringLiteral("こ")};
    for (int i = 0; i < 10; ++i) {
        s.scriptRun(topics.at(i), {QStringLiteral("頁|https://site%1.example/").arg(i + 1)});
        s.say(140, letters.at(i));
        QVERIFY(s.assistance.isSuggesting());
        QVERIFY(s.finishRun());
        if (i == 8)
            QCOMPARE(s.assistance.recentSuggestTopics(), topics.mid(1, 8)); // the ninth pushed out the first
    }
    // The tenth run was told the eight topics before it.
    const QString asked = s.rig.script->calls.at(18).system;
    for (int i = 1; i <= 8; ++i)
        QVERIFY2(asked.contains(topics.at(i)), qPrintable(topics.at(i)));
    QVERIFY(!asked.contains(topics.at(0)));
    QCOMPARE(s.assistance.recentSuggestTopics(), topics.mid(2, 8));
    QCOMPARE(s.content.cards.size(), 10);
}

// A bound event wins over one merely in progress, and just one title may reach the prompt. With no
// event the subject is empty, so both checks in the test expect their title to be absent.
void TestSuggestions::subject_data()
{
    QTest::addColumn<bool>("bound");
    QTest::addColumn<bool>("inProgress");
    QTest::addColumn<QString>("subject");

    QTest::newRow("bound event, another in progress") << true << true << QStringLiteral("週次定例");
    QTest::newRow("only an event in progress") << false << true << QStringLiteral("設計レビュー");
    QTest::newRow("no event") << false << false << QString();
}

void TestSuggestions::subject()
{
    QFETCH(bool, bound);
    QFETCH(bool, inProgress);
    QFETCH(QString, subject);
    SuggestRig s;
    const QDateTime now = s.rig.clock.now();
    if (bound)
        s.content.bound =
            CalEvent{QStringLiteral("e1"), QStringLiteral("週次定例"), now, now.addSecs(3600), {}, {}, std::nullopt};
    if (inProgress)
        s.content.current = CalEvent{
            QStringLiteral("e2"), QStringLiteral("設計レビュー"), now, now.addSecs(1800), {}, {}, std::nullopt};
    s.rig.script->fail(std::runtime_error("offline"));
    s.say(140);
    QVERIFY(s.finishRun());
    const QString system = s.rig.script->calls.first().system;
    QCOMPARE(system.contains(QStringLiteral("週次定例")), subject == QStringLiteral("週次定例"));
    QCOMPARE(system.contains(QStringLiteral("設計レビュー")), subject == QStringLiteral("設計レビュー"));
}

void TestSuggestions::runOutWhenTheSessionIsReplaced()
{
    SuggestRig s;
    s.scriptRun(QStringLiteral("量子誤り訂正"), {QStringLiteral("表面符号|https://site1.example/")}, 5);
    s.say(140);
    QVERIFY(s.assistance.isSuggesting());
    // Lets the run get as far as waiting for its delayed topic, so the session is replaced while
    // an answer is still due.
    s.rig.clock.settle();
    AssistanceRig::replaceSession(s.content, s.assistance);
    // The 5 s delay ends now, so the old run's answer arrives when the new session is already in
    // place.
    s.rig.clock.advanceSeconds(5);
    QVERIFY(s.finishRun());
    // The card of the old session never reaches the new one, nor do its topic and links.
    QVERIFY(s.content.cards.isEmpty());
    QVERIFY(s.assistance.recentSuggestTopics().isEmpty());
    QVERIFY(s.assistance.seenSuggestURLs().isEmpty());
    // The dropped run leaves no cooldown either, which would otherwise hold back the new session's
    // first run.
    QVERIFY(!s.assistance.suggestCooldownUntil());
    QVERIFY(s.rig.eventsNamed(QStringLiteral("suggestion_added")).isEmpty());
    // The next run of the new session may start at once.
    s.rig.script->fail(std::runtime_error("offline"));
    s.say(140, QStringLiteral("い"));
    QVERIFY(s.assistance.isSuggesting());
    QVERIFY(s.finishRun());
}

QTEST_GUILESS_MAIN(TestSuggestions)
#include "tst_suggestions.moc"
