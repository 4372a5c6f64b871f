/*
 * Tests SessionTitleService at two levels: parse() gets reply texts directly, while evaluate()
 * runs as a task against a ServiceRig whose script stands in for the language model. A test queues
 * the scripted reply or failure first, then passes a transcript to the evaluate() helper, which
 * waits for the task and returns its result together with the log lines. Slots ending in _data
 * supply the rows for the slot of the same name. The log capture is shared by the whole class, so
 * init() empties it before each row. Two rules run through the expectations: an unreadable reply
 * does not count as "no content", and lengths are counted in user-perceived characters.
 */
#include "assist/sessiontitleservice.h"
#include "llm/apierror.h"
#include "servicerig.h"

#include <QTemporaryDir>
#include <QTest>

using namespace tovra;
using namespace tovra::test;

using TitleResult = SessionTitleService::Result;

namespace {

// "が" written as "か" and a combining sound mark: one character of two code units.
const QString decomposedGa = QStringLiteral("か\u3099");

} // namespace

class TestSessionTitleService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void parse_data();
    void parse();
    void shortTranscriptAsksNothing_data();
    void shortTranscriptAsksNothing();
    void sendsTheLastCharacters();
    void interfaceLanguageDecides_data();
    void interfaceLanguageDecides();
    void unclearAnswersKeepTheSession_data();
    void unclearAnswersKeepTheSession();

private:
    // What one evaluation left behind. It stays default-constructed if the task timed out or ended
    // in an error, and a warning in the test output marks that case.
    struct Outcome
    {
        TitleResult result;
        QStringList log;
    };
    Outcome evaluate(ServiceRig &rig, const QString &transcript);

    // Has to live as long as the test object, because XDG_RUNTIME_DIR keeps pointing at it. The
    // folder is deleted together with the object.
    QTemporaryDir m_runtime;
    SystemLogCapture m_log;
};

void TestSessionTitleService::initTestCase()
{
    // An invalid temporary directory would put a useless path in the environment. A failure in
    // initTestCase() keeps all the test slots from running.
    QVERIFY(m_runtime.isValid());
    qputenv("XDG_RUNTIME_DIR", m_runtime.path().toUtf8());
}

void TestSessionTitleService::init()
{
    // QtTest calls init() before each data row, not just once per slot, so messages left by one
    // row cannot appear in the log of the next.
    m_log.take();
}

TestSessionTitleService::Outcome TestSessionTitleService::evaluate(ServiceRig &rig, const QString &transcript)
{
    // The service is a temporary that is gone after this statement, while the task may still be
    // waiting. The rig is passed by reference and belongs to the caller, so it outlives the wait.
    const auto probe = startTask(SessionTitleService(rig.settings, rig.factory).evaluate(transcript));
    Outcome outcome;
    // The value may be read only once the task is done and has no error, so both conditions are
    // checked before the dereference below.
    if (!spinUntil([&] { return probe->done; }) || probe->error) {
        qWarning("the evaluation did not end normally");
        return outcome;
    }
    outcome.result = *probe->value;
    outcome.log = m_log.takeDebugMessages(u"件名生成");
    return outcome;
}

// When "readable" is false, parse() is expected to return nullopt and the test stops there, so the
// hasContent and title cells of those rows are mere fillers.
void TestSessionTitleService::parse_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("english");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<bool>("hasContent");
    QTest::addColumn<QString>("title"); // empty: no title

    // Shared by the first three rows, which therefore differ only in the text around the object.
    const QString object = QStringLiteral("{\"hasContent\": true, \"title\": \"予算の見直し\"}");
    QTest::newRow("a bare object") << object << false << true << true << QStringLiteral("予算の見直し");
    QTest::newRow("in a code fence") << QStringLiteral("```json\n") + object + QStringLiteral("\n```") << false << true
                                     << true << QStringLiteral("予算の見直し");
    QTest::newRow("a sentence around it") << QStringLiteral("Here it is: ") + object + QStringLiteral(" Hope it helps.")
                                          << false << true << true << QStringLiteral("予算の見直し");
    // A number is accepted as the flag: 1 counts as true and, in the next row, 0 as false. The
    // text "true" further down is not accepted.
    QTest::newRow("hasContent 1") << QStringLiteral("{\"hasContent\": 1, \"title\": \"定例\"}") << false << true << true
                                  << QStringLiteral("定例");
    QTest::newRow("hasContent 0") << QStringLiteral("{\"hasContent\": 0, \"title\": \"\"}") << false << true << false
                                  << QString();
    QTest::newRow("hasContent false") << QStringLiteral("{\"hasContent\": false, \"title\": \"\"}") << false << true
                                      << false << QString();
    // A reply that does not say "no content" in so many words must not cost the session its
    // transcript and audio.
    QTest::newRow("hasContent the text true")
        << QStringLiteral("{\"hasContent\": \"true\", \"title\": \"定例\"}") << false << false << false << QString();
    QTest::newRow("hasContent missing") << QStringLiteral("{\"title\": \"定例\"}") << false << false << false
                                        << QString();
    QTest::newRow("hasContent null") << QStringLiteral("{\"hasContent\": null, \"title\": \"定例\"}") << false << false
                                     << false << QString();
    QTest::newRow("Japanese title of 25 cut to 20")
        << QStringLiteral("{\"hasContent\": true, \"title\": \"%1\"}").arg(QStringLiteral("議").repeated(25)) << false
        << true << true << QStringLiteral("議").repeated(20);
    // 21 characters of two code units make 42 units, and 20 characters (40 units) must remain. A
    // cut at 20 code units would leave only 10 characters.
    QTest::newRow("the cut counts user-perceived characters")
        << QStringLiteral("{\"hasContent\": true, \"title\": \"%1\"}").arg(decomposedGa.repeated(21)) << false << true
        << true << decomposedGa.repeated(20);
    // The english flag selects the limit: 7 times 10 letters are cut to 60, where the Japanese
    // limit would leave 20.
    QTest::newRow("English title of 70 cut to 60")
        << QStringLiteral("{\"hasContent\": true, \"title\": \"%1\"}").arg(QStringLiteral("abcdefghij").repeated(7))
        << true << true << true << QStringLiteral("abcdefghij").repeated(6);
    // The \\n reaches the parser as a JSON escape and turns into a line break only on decoding, so
    // trimming has to work on the decoded title. The ideographic space U+3000 is trimmed too.
    QTest::newRow("title trimmed before the cut")
        << QStringLiteral("{\"hasContent\": true, \"title\": \"\u3000 予算 \\n\"}") << false << true << true
        << QStringLiteral("予算");
    QTest::newRow("lone surrogates made U+FFFD")
        << QStringLiteral("{\"hasContent\": true, \"title\": \"予\\ud800算\\udfff\"}") << false << true << true
        << QStringLiteral("予\uFFFD算\uFFFD");
    // Trimming leaves nothing, which means "no title". The session still has content, so the reply
    // remains readable.
    QTest::newRow("title of spaces") << QStringLiteral("{\"hasContent\": true, \"title\": \"   \"}") << false << true
                                     << true << QString();
    // A title of the wrong type costs only the title; a hasContent of the wrong type makes the
    // whole reply unreadable.
    QTest::newRow("title not a text") << QStringLiteral("{\"hasContent\": true, \"title\": 7}") << false << true << true
                                      << QString();
    QTest::newRow("an array") << QStringLiteral("[true, \"定例\"]") << false << false << false << QString();
    QTest::newRow("prose") << QStringLiteral("This transcript has content about budgets.") << false << false << false
                           << QString();
    // Here the last closing brace lies before the first opening one, so a span taken between them
    // would have a negative length.
    QTest::newRow("closing brace before the opening one")
        << QStringLiteral("} nothing here {") << false << false << false << QString();
    QTest::newRow("an opening brace alone")
        << QStringLiteral("{\"hasContent\": true") << false << false << false << QString();
    QTest::newRow("empty") << QString() << false << false << false << QString();
}

void TestSessionTitleService::parse()
{
    QFETCH(QString, reply);
    QFETCH(bool, english);
    QFETCH(bool, readable);
    QFETCH(bool, hasContent);
    QFETCH(QString, title);

    const std::optional<TitleResult> result = SessionTitleService::parse(reply, english);
    QCOMPARE(result.has_value(), readable);
    if (!readable)
        return;
    QCOMPARE(result->hasContent, hasContent);
    // value_or() makes a missing title compare equal to the empty cell. The next check then rules
    // out a title that is present but empty, so callers can rely on nullopt alone.
    QCOMPARE(result->title.value_or(QString()), title);
    QVERIFY(!result->title || !result->title->isEmpty());
}

void TestSessionTitleService::shortTranscriptAsksNothing_data()
{
    QTest::addColumn<QString>("transcript");
    QTest::addColumn<bool>("asked");

    // The text has 12 characters with its surrounding blanks and 7 without them, so it falls below
    // the minimum of 8 only if it is trimmed before counting.
    QTest::newRow("7 characters inside spaces and line breaks")
        << QStringLiteral(" \n\u3000はいはいはいは\n ") << false;
    // 14 code units but 7 characters; counting units would let this one through.
    QTest::newRow("7 characters of two code units each") << decomposedGa.repeated(7) << false;
    QTest::newRow("only spaces") << QStringLiteral("   \n\n ") << false;
    QTest::newRow("8 characters") << QStringLiteral(" \nはいはいはいはい\n") << true;
}

void TestSessionTitleService::shortTranscriptAsksNothing()
{
    QFETCH(QString, transcript);
    QFETCH(bool, asked);

    ServiceRig rig;
    // Queued for the rows that must not ask as well, so a call made by mistake would show up both
    // in the call count and in the title.
    rig.script->answer(QStringLiteral("{\"hasContent\": true, \"title\": \"相づち\"}"));
    const Outcome outcome = evaluate(rig, transcript);
    QCOMPARE(rig.script->calls.size(), asked ? 1 : 0);
    if (asked) {
        QCOMPARE(rig.script->calls.first().user, QStringLiteral("はいはいはいはい"));
        QCOMPARE(outcome.result, (TitleResult{true, QStringLiteral("相づち")}));
    } else {
        QCOMPARE(outcome.result, TitleResult());
    }
    QVERIFY(outcome.log.isEmpty());
}

// Of a long transcript only its newest 4,000 characters are sent, counted as characters.
void TestSessionTitleService::sendsTheLastCharacters()
{
    ServiceRig rig;
    rig.script->answer(QStringLiteral("{\"hasContent\": true, \"title\": \"長い会議\"}"));
    // 3,999 characters of two units plus one of a single unit: exactly 4,000 characters in 7,999
    // code units.
    const QString tail = decomposedGa.repeated(3999) + QStringLiteral("終");
    // The final line break must be trimmed before the cut. Otherwise it would take one of the
    // 4,000 places and the first character of the tail would be lost.
    const Outcome outcome = evaluate(rig, QStringLiteral("x").repeated(6000) + tail + QStringLiteral("\n"));
    QCOMPARE(rig.script->calls.size(), 1);
    QCOMPARE(rig.script->calls.first().user, tail);
    QCOMPARE(outcome.result, (TitleResult{true, QStringLiteral("長い会議")}));
}

void TestSessionTitleService::interfaceLanguageDecides_data()
{
    QTest::addColumn<bool>("english");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<int>("titleCharacters");

    // In both rows the interface and the recognition locale disagree, so a service that followed
    // the locale would fail on the prompt and on the title length.
    QTest::newRow("English interface, Japanese recognition") << true << QStringLiteral("ja-JP") << 60;
    QTest::newRow("Japanese interface, English recognition") << false << QStringLiteral("en-US") << 20;
}

void TestSessionTitleService::interfaceLanguageDecides()
{
    QFETCH(bool, english);
    QFETCH(QString, locale);
    QFETCH(int, titleCharacters);

    ServiceRig rig;
    rig.setInterfaceEnglish(english);
    rig.settings.setLocaleID(locale);
    // 70 letters exceed both limits, so the length of the result tells which one was applied. Each
    // letter is one code unit, which lets left() below count characters.
    const QString longTitle = QStringLiteral("t").repeated(70);
    rig.script->answer(QStringLiteral("{\"hasContent\": true, \"title\": \"%1\"}").arg(longTitle));
    const Outcome outcome = evaluate(rig, QStringLiteral("We agreed on the budget for next quarter."));
    QCOMPARE(rig.script->calls.size(), 1);
    QCOMPARE(rig.script->calls.first().system, SessionTitleService::systemText(english));
    QCOMPARE(outcome.result, (TitleResult{true, longTitle.left(titleCharacters)}));
}

void TestSessionTitleService::unclearAnswersKeepTheSession_data()
{
    QTest::addColumn<QString>("failure"); // "scripted", "not configured", or empty for a reply
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("logged");

    // Errors raised on the way to a reply are logged. The three rows with an actual reply, however
    // unclear, leave no log line.
    QTest::newRow("provider error") << QStringLiteral("scripted") << QString() << true;
    QTest::newRow("hosted backend without a key") << QStringLiteral("not configured") << QString() << true;
    QTest::newRow("reply without hasContent") << QString() << QStringLiteral("{\"title\": \"\"}") << false;
    QTest::newRow("reply of prose") << QString() << QStringLiteral("No content, I think.") << false;
    QTest::newRow("closing brace first") << QString() << QStringLiteral("}{") << false;
}

// Whatever goes wrong, the session is kept under its default name.
void TestSessionTitleService::unclearAnswersKeepTheSession()
{
    QFETCH(QString, failure);
    QFETCH(QString, reply);
    QFETCH(bool, logged);

    ServiceRig rig;
    QString description;
    if (failure == u"scripted") {
        const APIError error = APIError::http(APIError::Client::OpenAICompatible, 500, QStringLiteral("boom"));
        description = error.description();
        rig.script->fail(error);
    } else if (failure == u"not configured") {
        rig.settings.setConsultBackend(AIBackend::OpenAICompatible); // no server, no model
        description = APIError::notConfigured(APIError::Client::OpenAICompatible).description();
    } else {
        rig.script->answer(reply);
    }
    const Outcome outcome = evaluate(rig, QStringLiteral("来週のリリース日程を決めました。"));
    // hasContent has to be true here: false would say that there is nothing worth keeping. The
    // missing title is what leads to the default name.
    QCOMPARE(outcome.result, (TitleResult{true, std::nullopt}));
    if (logged)
        QCOMPARE(outcome.log, QStringList{QStringLiteral("件名生成エラー(既定名で履歴化): ") + description});
    else
        QVERIFY(outcome.log.isEmpty());
}

QTEST_GUILESS_MAIN(TestSessionTitleService)
#include "tst_sessiontitleservice.moc"
