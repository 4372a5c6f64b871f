/*
 * Checks a correction run from the numbered items sent to a model to the map of corrected texts by
 * item id. Some tests call parse() directly; the others start correct() as a task and spin the
 * event loop, or advance a virtual clock, until it is done. The rig's scripted provider records
 * the prompts it gets, and two tests go through a real HTTP client to a local server instead. One
 * rule runs through the failure cases: a reply without a usable item ends in an error, not in an
 * empty map.
 */
#include "assist/correctionservice.h"
#include "core/async/timeout.h"
#include "core/settings/backendtable.h"
#include "llm/apierror.h"
#include "providertesting.h"
#include "servicerig.h"

#include <QTest>

using namespace tovra;
using namespace tovra::test;

using Corrections = CorrectionService::Corrections;
using Items = QList<CorrectionService::Item>;

namespace {

// Ids are new on each call, so a result has to be compared with the very list that was sent.
Items makeItems(const QStringList &texts)
{
    Items items;
    for (const QString &text : texts)
        items.append({QUuid::createUuid(), text});
    return items;
}

// The map as texts by item number (1-based), for readable comparisons.
QMap<int, QString> byNumber(const Corrections &corrections, const Items &items)
{
    QMap<int, QString> numbered;
    for (qsizetype i = 0; i < items.size(); ++i) {
        // Items without a correction leave a gap: corrections for the first and third of three
        // items give the keys 1 and 3.
        if (corrections.contains(items.at(i).id))
            numbered.insert(int(i + 1), corrections.value(items.at(i).id));
    }
    return numbered;
}

// Takes its arguments by value because a coroutine keeps them in its frame; references to the
// caller's temporaries would dangle once it suspends. The frame also keeps the service alive while
// correct() runs.
Task<Corrections> correctWithin(double seconds, CorrectionService service, Items items, QStringList context)
{
    co_return co_await withTimeout(seconds, service.correct(std::move(items), std::move(context)));
}

} // namespace

using Numbered = QMap<int, QString>;

class TestCorrectionService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parse_data();
    void parse();
    void request_data();
    void request();
    void noItemsAsksNothing();
    void unreadableReplyIsAFailure_data();
    void unreadableReplyIsAFailure();
    void providerErrorPassesUnchanged();
    void callerTimeLimitCancelsTheRequest();
    void hostedClient();
    void hostedClientFailures_data();
    void hostedClientFailures();
};

void TestCorrectionService::parse_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<int>("items");
    QTest::addColumn<Numbered>("expected");

    // With three items, [4] is out of range, [2] has no text and [ 2] has a space before the
    // digit, so 1 and 3 remain. The spaces around [3] and its text are trimmed.
    QTest::newRow("the sample reply") << QStringLiteral("[1] A\n\n  [3]  C  \n[4] D\n[2]\n[ 2] B") << 3
                                      << Numbered{{1, QStringLiteral("A")}, {3, QStringLiteral("C")}};
    QTest::newRow("a later line wins") << QStringLiteral("[2] first\n[2] second") << 2
                                       << Numbered{{2, QStringLiteral("second")}};
    // A plus sign is accepted, so [+2] is item 2; 0 and -1 fall outside the range 1 to 2.
    QTest::newRow("signs") << QStringLiteral("[+2] text\n[0] zero\n[-1] minus") << 2
                           << Numbered{{2, QStringLiteral("text")}};
    // The first closing bracket ends the number; later brackets belong to the text.
    QTest::newRow("brackets inside the text")
        << QStringLiteral("[2] text [with] brackets") << 2 << Numbered{{2, QStringLiteral("text [with] brackets")}};
    QTest::newRow("ideographic spaces and tabs trimmed")
        << QStringLiteral("\u3000[1]\t会議室\u3000") << 1 << Numbered{{1, QStringLiteral("会議室")}};
    // None of these is a whole number between brackets at the start of the line: a letter, a digit
    // followed by a letter, nothing, a trailing space, and a missing opening bracket.
    QTest::newRow("not a number") << QStringLiteral("[a] x\n[1a] y\n[] z\n[1 ] w\n1] v") << 1 << Numbered();
    // Too large for an integer type, so the line is skipped and does not wrap round to a valid
    // number.
    QTest::newRow("a huge number") << QStringLiteral("[99999999999999999999999] x") << 3 << Numbered();
    QTest::newRow("prose") << QStringLiteral("Here are the corrections:\n1. A\n- B") << 2 << Numbered();
    // A reply that ends its lines with CR LF: the carriage return belongs to the line break.
    QTest::newRow("CR LF lines") << QStringLiteral("[1] A\r\n[2] B\r\n") << 2
                                 << Numbered{{1, QStringLiteral("A")}, {2, QStringLiteral("B")}};
}

void TestCorrectionService::parse()
{
    QFETCH(QString, reply);
    QFETCH(int, items);
    QFETCH(Numbered, expected);
    QStringList texts;
    for (int i = 0; i < items; ++i)
        texts << QStringLiteral("line %1").arg(i + 1);
    const Items list = makeItems(texts);
    QCOMPARE(byNumber(CorrectionService::parse(reply, list), list), expected);
}

void TestCorrectionService::request_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("glossary");
    QTest::addColumn<QStringList>("context");
    QTest::addColumn<bool>("english");
    QTest::addColumn<QString>("expectedUser");

    // Item 2 holds a line break, and the prompt carries it as it is; the reply is still matched by
    // number, not by line position.
    const QString jaItems = QStringLiteral("【補正対象】各行を同じ番号で、補正後テキストだけを返してください。\n"
                                           "[1] こんにちわ\n[2] 二行\nの文\n\n"
                                           "出力形式(これ以外は書かない): 各行 \"[n] 補正後テキスト\"");
    const QString enItems =
        QStringLiteral("[Items] For each line, return only the corrected text with the same number.\n"
                       "[1] こんにちわ\n[2] 二行\nの文\n\n"
                       "Output format (nothing else): each line \"[n] corrected text\"");
    QTest::newRow("Japanese, nothing but the items")
        << QStringLiteral("ja-JP") << QString() << QStringList() << false << jaItems;
    // The glossary here is whitespace with an ideographic space, which counts as none: no glossary
    // heading is sent.
    QTest::newRow("empty locale is Japanese")
        << QString() << QStringLiteral(" \n\u3000\n") << QStringList() << false << jaItems;
    // The glossary's own line breaks stay. Its leading one leaves an empty line under the heading,
    // and its trailing one adds to the two that end the section, which makes three in a row.
    QTest::newRow("glossary sent as it is, context joined")
        << QStringLiteral("ja-JP") << QStringLiteral("\n東京 → 東京都\n")
        << QStringList{QStringLiteral("前1"), QStringLiteral("前2")} << false
        << QStringLiteral("【用語集・事前知識】\n\n東京 → 東京都\n\n\n【直前の文脈(補正不要・参考)】\n前1\n前2\n\n")
            + jaItems;
    // The locale is read without regard to case, so EN-us picks the English headings although the
    // items are Japanese.
    QTest::newRow("EN-us is English") << QStringLiteral("EN-us") << QStringLiteral("Kubernetes")
                                      << QStringList{QStringLiteral("before")} << true
                                      << QStringLiteral(
                                             "[Glossary / prior knowledge]\nKubernetes\n\n"
                                             "[Preceding context (do not correct; reference only)]\nbefore\n\n")
            + enItems;
}

void TestCorrectionService::request()
{
    QFETCH(QString, locale);
    QFETCH(QString, glossary);
    QFETCH(QStringList, context);
    QFETCH(bool, english);
    QFETCH(QString, expectedUser);

    ServiceRig rig;
    rig.settings.setLocaleID(locale);
    const Items items = makeItems({QStringLiteral("こんにちわ"), QStringLiteral("二行\nの文")});
    rig.script->answer(QStringLiteral("[1] こんにちは\n[2] 二行の文"));
    const auto probe = startTask(CorrectionService(rig.settings, rig.factory, glossary).correct(items, context));
    QVERIFY(spinUntil([&] { return probe->done; }));
    QVERIFY(!probe->error);
    QCOMPARE(byNumber(*probe->value, items),
             (Numbered{{1, QStringLiteral("こんにちは")}, {2, QStringLiteral("二行の文")}}));

    QCOMPARE(rig.script->calls.size(), 1);
    QCOMPARE(rig.script->calls.first().user, expectedUser);
    QCOMPARE(rig.script->calls.first().system, CorrectionService::systemText(english));
    // The comparison with systemText(english) would hold even if the two languages were swapped
    // inside it; the opening words pin the right one.
    QVERIFY(rig.script->calls.first().system.startsWith(
        english ? QStringLiteral("You are a proofreader") : QStringLiteral("あなたは日本語音声認識の校正者です。")));
}

void TestCorrectionService::noItemsAsksNothing()
{
    ServiceRig rig;
    const auto probe = startTask(
        CorrectionService(rig.settings, rig.factory, QStringLiteral("用語")).correct({}, {QStringLiteral("x")}));
    QVERIFY(spinUntil([&] { return probe->done; }));
    QVERIFY(!probe->error);
    // Nothing to correct is a success with an empty map, reached without asking the model even
    // though context was given.
    QVERIFY(probe->value->isEmpty());
    QVERIFY(rig.script->calls.isEmpty());
}

// parse() finds no usable item in these replies; with the two items sent, [3] and [0] are both out
// of range.
void TestCorrectionService::unreadableReplyIsAFailure_data()
{
    QTest::addColumn<QString>("reply");
    QTest::newRow("prose") << QStringLiteral("Sure! The corrected lines are: hello, world.");
    QTest::newRow("numbered without brackets") << QStringLiteral("1. hello\n2. world");
    QTest::newRow("numbers out of range") << QStringLiteral("[3] hello\n[0] world");
    QTest::newRow("empty") << QString();
}

void TestCorrectionService::unreadableReplyIsAFailure()
{
    QFETCH(QString, reply);
    ServiceRig rig;
    rig.script->answer(reply);
    const Items items = makeItems({QStringLiteral("helo"), QStringLiteral("wrld")});
    const auto probe = startTask(CorrectionService(rig.settings, rig.factory, {}).correct(items, {}));
    QVERIFY(spinUntil([&] { return probe->done; }));
    // A reply that yields no item becomes an error, so the caller can tell it from a run that had
    // nothing to change.
    QVERIFY(probe->failedWith<CorrectionReplyError>());
    QVERIFY(!errorAs<CorrectionReplyError>(probe->error)->message().isEmpty());
}

void TestCorrectionService::providerErrorPassesUnchanged()
{
    ServiceRig rig;
    rig.script->fail(APIError::http(APIError::Client::Anthropic, 529, QStringLiteral("overloaded")));
    const auto probe =
        startTask(CorrectionService(rig.settings, rig.factory, {}).correct(makeItems({QStringLiteral("a")}), {}));
    QVERIFY(spinUntil([&] { return probe->done; }));
    // The provider's own error type comes through with status and text, not wrapped in a
    // CorrectionReplyError, so a caller can act on the status.
    const std::optional<APIError> error = errorAs<APIError>(probe->error);
    QVERIFY(error);
    QCOMPARE(error->status(), 529);
    QCOMPARE(error->text(), QStringLiteral("overloaded"));
}

// The caller's limit of a minute ends a model that takes two, in virtual time.
void TestCorrectionService::callerTimeLimitCancelsTheRequest()
{
    ServiceRig rig;
    VirtualClock clock;
    // The model would answer after 120 s of virtual time, twice the limit.
    rig.script->answer(QStringLiteral("[1] late"), 120);
    const auto probe = startTask(
        correctWithin(60, CorrectionService(rig.settings, rig.factory, {}), makeItems({QStringLiteral("a")}), {}),
        clock);
    // Lets the request reach the provider before time moves, so that the limit ends a request in
    // progress.
    clock.settle();
    QCOMPARE(rig.script->calls.size(), 1);
    // 59.9 s is still within the limit and 0.1 s more reaches 60 s; testing both sides shows that
    // it ends neither early nor late.
    clock.advanceSeconds(59.9);
    QVERIFY(!probe->done);
    clock.advanceSeconds(0.1);
    QVERIFY(probe->done);
    QVERIFY(probe->failedWith<TimeoutError>());
}

// One run through the real OpenAI-compatible client: the role's backend and model reach the
// server, the glossary and the lines travel in the request, and the answer is read.
void TestCorrectionService::hostedClient()
{
    LocalHTTPServer server;
    QVERIFY(server.listen());
    server.setHandler([](const LocalHTTPServer::Request &) {
        return json(chatCompletion(QStringLiteral("[1] 議事録を共有します\n[2] 来週の定例で")));
    });

    ServiceRig rig;
    rig.settings.setLocaleID(QStringLiteral("ja-JP"));
    rig.settings.setCorrectionBackend(AIBackend::OpenAICompatible);
    rig.settings.setCorrectionModel(QStringLiteral("proofreader-1"));
    rig.settings.setAPIBaseURL(server.baseURL().toString() + QStringLiteral("/v1"));
    // Stored under the account name that the backend table gives for this backend; the client
    // looks it up there, as the bearer header further down shows.
    rig.secrets.set(QStringLiteral("sk-local"),
                    QString::fromLatin1(BackendTable::of(AIBackend::OpenAICompatible).account));

    const Items items = makeItems({QStringLiteral("技術録を共有します"), QStringLiteral("来週の提例で")});
    const auto probe = startTask(CorrectionService(rig.settings, rig.factory, QStringLiteral("議事録"))
                                     .correct(items, {QStringLiteral("前置き")}));
    QVERIFY(spinUntil([&] { return probe->done; }));
    QVERIFY(!probe->error);
    QCOMPARE(byNumber(*probe->value, items),
             (Numbered{{1, QStringLiteral("議事録を共有します")}, {2, QStringLiteral("来週の定例で")}}));

    QCOMPARE(server.requests().size(), 1);
    const LocalHTTPServer::Request &request = server.requests().first();
    QCOMPARE(request.target, QByteArray("/v1/chat/completions"));
    QCOMPARE(request.headers.value("authorization"), QByteArray("Bearer sk-local"));
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    QCOMPARE(body.value(u"model").toString(), QStringLiteral("proofreader-1"));
    // The default of true makes a missing stream field fail as well: the request has to say false.
    QCOMPARE(body.value(u"stream").toBool(true), false);
    const auto [system, user] = chatMessages(request);
    QCOMPARE(system, CorrectionService::systemText(false));
    QCOMPARE(user, CorrectionService::userText(QStringLiteral("議事録"), {QStringLiteral("前置き")}, items, false));
    // The scripted provider stays unused, so the answer came through the HTTP client.
    QVERIFY(rig.script->calls.isEmpty());
}

void TestCorrectionService::hostedClientFailures_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("unreadable"); // else an APIError with the status

    QTest::newRow("an HTML page where JSON belongs")
        << 200 << QByteArray("text/html") << QByteArray("<html><body><h1>Welcome to nginx!</h1></body></html>") << true;
    QTest::newRow("JSON of another shape")
        << 200 << QByteArray("application/json") << QByteArray("{\"ok\":true}") << true;
    // A well-formed completion whose text has no numbered line, so it passes the client and fails
    // in the service.
    QTest::newRow("a prose answer") << 200 << QByteArray("application/json")
                                    << chatCompletion(QStringLiteral("I fixed everything for you.")) << true;
    // Here the status has to survive: the caller gets an APIError with 503.
    QTest::newRow("a refused request") << 503 << QByteArray("text/plain") << QByteArray("busy") << false;
}

// A failed or unreadable run is never a run that changed nothing.
void TestCorrectionService::hostedClientFailures()
{
    QFETCH(int, status);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(bool, unreadable);

    LocalHTTPServer server;
    QVERIFY(server.listen());
    server.setHandler(
        [&](const LocalHTTPServer::Request &) { return LocalHTTPServer::answer(status, contentType, body); });
    ServiceRig rig;
    rig.settings.setCorrectionBackend(AIBackend::OpenAICompatible);
    rig.settings.setAPIModel(QStringLiteral("m"));
    rig.settings.setAPIBaseURL(server.baseURL().toString() + QStringLiteral("/v1"));

    const auto probe =
        startTask(CorrectionService(rig.settings, rig.factory, {}).correct(makeItems({QStringLiteral("a")}), {}));
    QVERIFY(spinUntil([&] { return probe->done; }));
    QVERIFY(!probe->value);
    if (unreadable) {
        // The client itself refuses a body that is not its JSON; a reply of the right shape
        // without items is refused by the service.
        QVERIFY(probe->failedWith<CorrectionReplyError>() || probe->failedWith<LLMError>());
    } else {
        const std::optional<APIError> error = errorAs<APIError>(probe->error);
        QVERIFY(error);
        QCOMPARE(error->status(), status);
    }
}

QTEST_GUILESS_MAIN(TestCorrectionService)
#include "tst_correctionservice.moc"
