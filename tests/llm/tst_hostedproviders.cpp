/*
 * Tests three hosted language model clients (OpenAI-compatible, Anthropic and Gemini) against
 * small HTTP servers on this machine. A test's `_data` function lists its rows. The test body
 * usually gives the server a handler that builds the vendor's answer, makes a provider pointed at
 * that server, runs a streamed or a whole-reply call while the event loop spins, and then checks
 * the texts, the error and what the server received. The helpers at the top write each vendor's
 * wire format, so a test states only texts and faults. A handler must be set before the call
 * starts, and a held slice goes out only after release().
 */
#include "core/text/catalogue.h"
#include "core/text/wellformedtext.h"
#include "llm/anthropicprovider.h"
#include "llm/geminiprovider.h"
#include "llm/linesplitter.h"
#include "llm/openaicompatibleprovider.h"
#include "localhttpserver.h"
#include "providertesting.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTest>

using namespace tovra;
using namespace tovra::test;

// The vendor column of nearly all the tables. QtTest stores a column's value in a QVariant, so the
// type must be declared as a metatype before addColumn<Vendor>() and QFETCH can use it; the same
// holds for the list of slices below.
enum class Vendor { OpenAI, Anthropic, Gemini };
Q_DECLARE_METATYPE(Vendor)
Q_DECLARE_METATYPE(QList<tovra::test::LocalHTTPServer::Slice>)

using HeaderLines = QList<QByteArray>;

namespace {

// The key most tests configure. Checks that a URL, a body or an error text does not contain it
// search for this exact string, so it must not turn up by chance in a fixture.
const QString kKey = QStringLiteral("sk-test-0123456789");

// Builds the vendor's provider so that its requests go to `server`. Each constructor takes the
// address in a different form: the OpenAI one a base to which it adds its own path, the Anthropic
// one the full endpoint, the Gemini one a prefix that the model name and the method are appended
// to. The paths requestOnTheWire expects follow from the suffixes given here.
std::unique_ptr<HostedProvider> makeProvider(Vendor vendor, QNetworkAccessManager &network, const QUrl &server,
                                             const QString &key = kKey, const QString &model = QStringLiteral("m-1"),
                                             std::chrono::milliseconds idle = HostedAPI::idleTimeout)
{
    const QString host = server.toString();
    // The switch has no default, so a compiler that warns about unhandled enumerators points here
    // when a vendor is added. The return after it serves only a value outside the enumeration.
    switch (vendor) {
    case Vendor::OpenAI:
        return std::make_unique<OpenAICompatibleProvider>(network, host + QStringLiteral("/v1"), key, model, idle);
    case Vendor::Anthropic:
        return std::make_unique<AnthropicProvider>(network, key, model, QUrl(host + QStringLiteral("/v1/messages")),
                                                   idle);
    case Vendor::Gemini:
        return std::make_unique<GeminiProvider>(network, key, model, host + QStringLiteral("/v1beta/models/"), idle);
    }
    return nullptr;
}

// Vendor and name for building rows in a loop. The names are plain C strings because they go to
// the "%s" of QTest::addRow.
const std::pair<Vendor, const char *> kVendors[] = {
    {Vendor::OpenAI, "OpenAI"}, {Vendor::Anthropic, "Anthropic"}, {Vendor::Gemini, "Gemini"}};

// The client an APIError must name when this vendor's provider raised it. It decides which product
// and settings page the description speaks of, so refusedAnswers and notConfiguredSendsNothing
// check it apart from the text.
APIError::Client clientOf(Vendor vendor)
{
    switch (vendor) {
    case Vendor::OpenAI:
        return APIError::Client::OpenAICompatible;
    case Vendor::Anthropic:
        return APIError::Client::Anthropic;
    case Vendor::Gemini:
        return APIError::Client::Gemini;
    }
    return APIError::Client::OpenAICompatible;
}

// Compact output has no line breaks, which lets an object stand on one "data:" line; a break
// inside a text comes out as an escape. The indented format would spread one event over lines that
// lack the "data:" prefix.
QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// One OpenAI stream chunk with a single choice. The caller supplies the whole delta, so the same
// helper makes role-only, empty and text deltas.
QByteArray openAIDelta(const QJsonObject &delta)
{
    return json({{QStringLiteral("choices"), QJsonArray{QJsonObject{{QStringLiteral("delta"), delta}}}}});
}

// An Anthropic event names its type twice, on the "event:" line and inside the JSON. The type is
// inserted after `fields` is copied, so it replaces any top-level "type" the caller passed. The
// line break in the result is a bare LF, which eventStream later turns into the line ending under
// test.
QByteArray anthropicEvent(const QByteArray &type, const QJsonObject &fields = {})
{
    QJsonObject event = fields;
    event.insert(QStringLiteral("type"), QString::fromUtf8(type));
    return "event: " + type + "\ndata: " + json(event);
}

// The one kind of Anthropic event that carries reply text: a content_block_delta whose delta is a
// text_delta. Both type names have to match; eventRules has a delta of another kind that must give
// no text.
QByteArray anthropicText(const QString &text)
{
    return anthropicEvent(
        "content_block_delta",
        {{QStringLiteral("index"), 0},
         {QStringLiteral("delta"),
          QJsonObject{{QStringLiteral("type"), QStringLiteral("text_delta")}, {QStringLiteral("text"), text}}}});
}

// Makes one part for each text, all in a single candidate. eventStream passes a text and an empty
// one, so each of its chunks also tests that an empty part is passed over.
QByteArray geminiChunk(const QStringList &texts)
{
    QJsonArray parts;
    for (const QString &text : texts)
        parts.append(QJsonObject{{QStringLiteral("text"), text}});
    return json(
        {{QStringLiteral("candidates"),
          QJsonArray{QJsonObject{{QStringLiteral("content"), QJsonObject{{QStringLiteral("parts"), parts}}}}}}});
}

// Gemini's last chunk: an empty text, the finish reason and the usage figures.
QByteArray geminiLastChunk()
{
    // By the rules in eventRules a finish reason sets `finished` and not `end`: the text beside it
    // still counts, and the stream is complete once the body closes. Without this chunk a Gemini
    // body that closes has ended too early, which is what brokenStreams relies on.
    return json({{QStringLiteral("candidates"),
                  QJsonArray{QJsonObject{{QStringLiteral("content"),
                                          QJsonObject{{QStringLiteral("parts"),
                                                       QJsonArray{QJsonObject{{QStringLiteral("text"), QString()}}}}}},
                                         {QStringLiteral("finishReason"), QStringLiteral("STOP")}}}},
                 {QStringLiteral("usageMetadata"), QJsonObject()}});
}

// A whole event stream of the vendor carrying the texts, with what each vendor sends besides
// (role-only and empty deltas, pings, comments) and, after the end marker, an event that must
// not be read (Gemini's end is its last chunk, with the finish reason). Lines end with `eol`;
// events are separated by a blank line.
QByteArray eventStream(Vendor vendor, const QStringList &texts, const QByteArray &eol)
{
    // The comment line comes first and, like the events after it, is followed by a blank line, so
    // a reader meets an event without any data before the first real one.
    QList<QByteArray> events{": keep-alive"};
    switch (vendor) {
    case Vendor::OpenAI:
        events << "data: " + openAIDelta({{QStringLiteral("role"), QStringLiteral("assistant")}});
        for (const QString &text : texts)
            events << "data: " + openAIDelta({{QStringLiteral("content"), text}});
        // The empty delta must give no text. "data:[DONE]" is written without a blank after the
        // colon while the other lines have one, so both spellings are read in each OpenAI stream.
        // The delta behind it would show up as an extra text if reading went on past the end
        // marker.
        events << "data: " + openAIDelta({{QStringLiteral("content"), QString()}}) << "data:[DONE]"
               << "data: " + openAIDelta({{QStringLiteral("content"), QStringLiteral("after the end")}});
        break;
    case Vendor::Anthropic:
        events << anthropicEvent("message_start") << anthropicEvent("ping");
        for (const QString &text : texts)
            events << anthropicText(text);
        // A delta of another type carries a fragment of JSON that must not reach the texts.
        // message_stop is the end marker, and the text event after it must stay unread.
        events << anthropicEvent("content_block_delta",
                                 {{QStringLiteral("delta"),
                                   QJsonObject{{QStringLiteral("type"), QStringLiteral("input_json_delta")},
                                               {QStringLiteral("partial_json"), QStringLiteral("{")}}}})
               << anthropicEvent("content_block_stop") << anthropicEvent("message_stop")
               << anthropicText(QStringLiteral("after the end"));
        break;
    case Vendor::Gemini:
        // The second, empty part of each chunk must not become a text of its own; otherwise the
        // comparisons of whole text lists would find twice as many entries.
        for (const QString &text : texts)
            events << "data: " + geminiChunk({text, QString()});
        events << "data: " + geminiLastChunk();
        break;
    }
    QByteArray body;
    // Each event is copied because replace() edits it in place. The replacement comes before the
    // two line ends are added, so breaks inside an Anthropic event change as well: with CR LF,
    // "event: ping", LF, "data: {…}" becomes "event: ping", CR LF, "data: {…}", CR LF, CR LF.
    // Adding the ends first would double the CR of every CR LF.
    for (QByteArray event : std::as_const(events))
        body += event.replace("\n", eol) + eol + eol;
    return body;
}

// Cuts the bytes at the given offsets, so n cuts give n + 1 slices. For "abcdef" and the cuts 4
// and 2 the result is "ab", "cd", "ef". Offsets must lie within the bytes; a repeated offset gives
// an empty slice.
QList<LocalHTTPServer::Slice> splitAt(const QByteArray &bytes, QList<qsizetype> cuts)
{
    QList<LocalHTTPServer::Slice> slices;
    qsizetype from = 0;
    // Callers pass offsets in the order they found them. Unsorted, `cut - from` could be negative,
    // which mid() takes as "up to the end", and bytes would be sent twice. Only this function's
    // own copy of the list is sorted.
    std::sort(cuts.begin(), cuts.end());
    for (const qsizetype cut : cuts) {
        slices.append({bytes.mid(from, cut - from)});
        from = cut;
    }
    slices.append({bytes.mid(from)});
    return slices;
}

// A 200 answer with the event stream type, sent slice by slice. A slice whose second member is
// true waits for the server's release(). With `chunked` false the body has neither chunks nor a
// length unless the caller sets one, so its end is the closing of the connection; with `chunked`
// true a body that breaks off can be told from one that ended.
LocalHTTPServer::Response streamed(QList<LocalHTTPServer::Slice> slices, bool chunked = false)
{
    LocalHTTPServer::Response response;
    response.status = 200;
    response.headers = {{"Content-Type", "text/event-stream"}};
    response.slices = std::move(slices);
    response.chunked = chunked;
    return response;
}

// A whole reply of the vendor whose text is `text`.
QByteArray wholeBody(Vendor vendor, const QString &text)
{
    // Puts the text where each vendor's whole reply carries it: the first choice's message, a
    // content block of type "text", or a candidate's part. Gemini's whole reply has the same shape
    // as one of its stream chunks, so that case reuses geminiChunk.
    switch (vendor) {
    case Vendor::OpenAI:
        return json(
            {{QStringLiteral("choices"),
              QJsonArray{QJsonObject{{QStringLiteral("message"), QJsonObject{{QStringLiteral("content"), text}}}}}}});
    case Vendor::Anthropic:
        return json({{QStringLiteral("content"),
                      QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                             {QStringLiteral("text"), text}}}}});
    case Vendor::Gemini:
        return geminiChunk({text});
    }
    return {};
}

// The answer a working server gives to a stream or a whole reply: the text "ok".
LocalHTTPServer::Response goodAnswer(Vendor vendor, bool stream)
{
    // The stream brings two texts, "ok" and "!", and the whole reply one, "ok!". Tests that run
    // both calls therefore compare the joined texts, which are "ok!" either way.
    if (stream)
        return streamed({{eventStream(vendor, {QStringLiteral("ok"), QStringLiteral("!")}, "\n")}});
    return LocalHTTPServer::answer(200, "application/json", wholeBody(vendor, QStringLiteral("ok!")));
}

// Runs one call to its end: a stream's texts, or a whole reply as the one text.
struct Ended
{
    // Takes spinUntil's result, so it is false when the guard time ran out first. Check it before
    // the other members: until the call is over they say nothing final.
    bool done = false;
    // Empty for a whole reply that failed, but holding one empty string for a reply that succeeded
    // with no text. isEmpty() therefore tells a failure from an empty answer.
    QStringList texts;
    // Null when the call succeeded; errorAs<> turns it into the expected error type or nothing.
    std::exception_ptr error;
};

// `meanwhile` runs once the call has started.
Ended callToEnd(const LLMProvider &provider, bool stream, const std::function<void()> &meanwhile = {},
                int guardMs = 10000)
{
    // Lets a test state its expectations once for both kinds of call. The two branches differ in
    // where the results gather: a stream's texts and error are in Collected, a whole reply's value
    // and error in the probe. In both, `meanwhile` runs after the start and before the event loop
    // is spun for the result, so it can act while the transfer is under way.
    Ended ended;
    if (stream) {
        auto got = std::make_shared<Collected>();
        auto probe = startCollecting(provider.stream(QStringLiteral("s"), QStringLiteral("u")), got);
        if (meanwhile)
            meanwhile();
        ended.done = spinUntil([&] { return probe->done; }, guardMs);
        ended.texts = got->texts;
        ended.error = got->error;
    } else {
        auto probe = startTask(provider.complete(QStringLiteral("s"), QStringLiteral("u")));
        if (meanwhile)
            meanwhile();
        ended.done = spinUntil([&] { return probe->done; }, guardMs);
        // A failed call leaves no value, and the list then stays empty instead of holding an empty
        // text.
        if (probe->value)
            ended.texts = QStringList{*probe->value};
        ended.error = probe->error;
    }
    return ended;
}

// Every vendor with both calls, as rows named "<vendor> <call>: <what>".
template<class AddColumns>
void vendorsAndCalls(const char *what, AddColumns columns)
{
    // Adds six rows, three vendors times two calls. The vendor and the call are streamed in first,
    // so a table using this must declare the columns `vendor` and `stream` before its own, and
    // `columns` must append the others in the order of their declaration. The row name is
    // formatted at once, so `what` need only live until this returns.
    for (const auto &[vendor, name] : kVendors) {
        for (const bool stream : {true, false})
            columns(QTest::addRow("%s %s: %s", name, stream ? "stream" : "whole reply", what) << vendor << stream);
    }
}

} // namespace

// Each row runs against a server of its own, so counts of requests, finished streams and closed
// connections start from zero and tests can compare them with exact numbers. The network access
// manager is shared by all rows.
class TestHostedProviders : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QtTest calls this before each row of each test and cleanup() after it, also when the row
    // failed. If the server can't listen, the QVERIFY here fails and the row's test is not run.
    void init();
    void cleanup();

    void openAIEndpoint_data();
    void openAIEndpoint();
    void geminiURL_data();
    void geminiURL();
    void keyOnlyOverHTTPSOrLoopback_data();
    void keyOnlyOverHTTPSOrLoopback();
    void requestOnTheWire_data();
    void requestOnTheWire();
    void wholeReply_data();
    void wholeReply();
    void eventRules_data();
    void eventRules();
    void streamAtAwkwardBoundaries_data();
    void streamAtAwkwardBoundaries();
    void streamIsReadAsItArrives_data();
    void streamIsReadAsItArrives();
    void loneSurrogatesBecomeReplacementCharacters_data();
    void loneSurrogatesBecomeReplacementCharacters();
    void eventDataOverSeveralLines_data();
    void eventDataOverSeveralLines();
    void refusedAnswers_data();
    void refusedAnswers();
    void notConfiguredSendsNothing_data();
    void notConfiguredSendsNothing();
    void keyNeverInErrorTexts_data();
    void keyNeverInErrorTexts();
    void errorEventFailsTheStream_data();
    void errorEventFailsTheStream();
    void transferFailures_data();
    void transferFailures();
    void stoppingAbortsTheRequest_data();
    void stoppingAbortsTheRequest();
    void unusableWholeReplies_data();
    void unusableWholeReplies();
    void brokenStreams_data();
    void brokenStreams();
    void damagedBodies_data();
    void damagedBodies();
    void endlessAnswers_data();
    void endlessAnswers();
    void idleTimeout_data();
    void idleTimeout();
    void redirects_data();
    void redirects();

private:
    // Held by pointer so that init() can replace it for every row. A second server, where a test
    // needs one, is a local of that test.
    std::unique_ptr<LocalHTTPServer> m_server;
    // Outlives the providers, which are locals of the tests. Connections it keeps can't confuse
    // one row with the next, since each row has a new server object to count requests.
    QNetworkAccessManager m_network;
};

void TestHostedProviders::init()
{
    m_server = std::make_unique<LocalHTTPServer>();
    QVERIFY(m_server->listen());
}

void TestHostedProviders::cleanup()
{
    m_server.reset();
    // The language is a global setting. Several tests switch it to English, idleTimeout as its
    // very last step, while others compare Japanese texts without setting it, so it has to be put
    // back here, where a failed check can't skip it.
    Catalogue::setEnglish(false);
}

void TestHostedProviders::openAIEndpoint_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("endpoint"); // empty: none

    QTest::newRow("plain") << QStringLiteral("https://api.example.com/v1") << QStringLiteral("gpt")
                           << QStringLiteral("https://api.example.com/v1/chat/completions");
    // Blanks around the base go, the ideographic space U+3000 among them, as a Japanese input
    // method easily leaves one. Then one trailing slash is dropped so that adding the path does
    // not give two.
    QTest::newRow("blanks around and one trailing slash")
        << QStringLiteral(" \t\u3000http://127.0.0.1:11434/v1/ ") << QStringLiteral("qwen3")
        << QStringLiteral("http://127.0.0.1:11434/v1/chat/completions");
    // Only one slash is taken off: "v1//" becomes "v1/", and adding "/chat/completions" gives
    // "v1//chat/completions". An address typed with a double slash is kept as typed and not
    // tidied.
    QTest::newRow("two trailing slashes lose one")
        << QStringLiteral("http://h/v1//") << QStringLiteral("m") << QStringLiteral("http://h/v1//chat/completions");
    // In these three rows there is no endpoint: no model, a base with nothing left after trimming,
    // and a blank within the host name. The empty expected string stands for std::nullopt.
    QTest::newRow("empty model") << QStringLiteral("http://h/v1") << QString() << QString();
    QTest::newRow("blank base") << QStringLiteral(" \u3000 ") << QStringLiteral("m") << QString();
    QTest::newRow("no URL") << QStringLiteral("http://exa mple/v1") << QStringLiteral("m") << QString();
}

void TestHostedProviders::openAIEndpoint()
{
    QFETCH(QString, base);
    QFETCH(QString, model);
    QFETCH(QString, endpoint);
    const OpenAICompatibleProvider provider(m_network, base, kKey, model);
    const std::optional<QUrl> got = provider.endpoint();
    // Whether there is an endpoint is compared first, so the text is looked at only where both
    // sides have one and the optional is not dereferenced empty.
    QCOMPARE(got.has_value(), !endpoint.isEmpty());
    if (got)
        QCOMPARE(got->toString(), endpoint);
}

// The key may go over HTTPS to any host but over plain HTTP only to this machine. The LAN row
// shows that a private address does not count as this machine.
void TestHostedProviders::keyOnlyOverHTTPSOrLoopback_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<bool>("sendsKey");

    QTest::newRow("https remote") << QStringLiteral("https://api.example.com/v1") << true;
    QTest::newRow("http remote") << QStringLiteral("http://api.example.com/v1") << false;
    QTest::newRow("http LAN address") << QStringLiteral("http://192.168.1.20:11434/v1") << false;
    QTest::newRow("http 127.0.0.1") << QStringLiteral("http://127.0.0.1:11434/v1") << true;
    // The whole 127 block is loopback, so an address other than the usual one must pass too.
    QTest::newRow("http 127.8.9.10") << QStringLiteral("http://127.8.9.10/v1") << true;
    // Host names are compared without regard to case, hence the mixed spelling.
    QTest::newRow("http localhost") << QStringLiteral("http://LocalHost:11434/v1") << true;
    QTest::newRow("http ::1") << QStringLiteral("http://[::1]:11434/v1") << true;
    // This row and the next begin like a loopback host but are ordinary names that anyone could
    // own. A check that only looked at how the host starts would send the key to them in the
    // clear.
    QTest::newRow("http localhost look-alike") << QStringLiteral("http://localhost.example.com/v1") << false;
    QTest::newRow("http 127 as a name part") << QStringLiteral("http://127.0.0.1.example.com/v1") << false;
}

void TestHostedProviders::keyOnlyOverHTTPSOrLoopback()
{
    QFETCH(QString, base);
    QFETCH(bool, sendsKey);
    const OpenAICompatibleProvider provider(m_network, base, kKey, QStringLiteral("m"));
    // Builds the request without sending it, so remote hosts can be tested with no network. The
    // header and keyMayTravel() are both checked, as the rule is of use only if the request
    // follows it. Where the key stays out of the header it must not move into the body either.
    const APIRequest request = provider.request(false, QStringLiteral("s"), QStringLiteral("u"));
    QCOMPARE(request.request.hasRawHeader("Authorization"), sendsKey);
    QCOMPARE(OpenAICompatibleProvider::keyMayTravel(*provider.endpoint()), sendsKey);
    if (!sendsKey)
        QVERIFY(!request.body.contains(kKey.toUtf8()));
}

void TestHostedProviders::geminiURL_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("model");
    QTest::addColumn<bool>("stream");
    QTest::addColumn<QString>("url"); // empty: none

    const QString base = QStringLiteral("https://g.example/v1beta/models/");
    // The method follows the model name after a colon, and the stream adds "alt=sse" to be
    // answered with events. The base is the same in all rows, and the test body repeats it when it
    // makes the provider.
    QTest::newRow("whole reply") << kKey << QStringLiteral("gemini-2.5-flash") << false
                                 << base + QStringLiteral("gemini-2.5-flash:generateContent");
    QTest::newRow("stream") << kKey << QStringLiteral("gemini-2.5-flash") << true
                            << base + QStringLiteral("gemini-2.5-flash:streamGenerateContent?alt=sse");
    // An empty key alone is enough for there to be no URL, though the key is not part of it; a
    // call without one is treated as not configured. The other two rows lack a usable model.
    QTest::newRow("empty key") << QString() << QStringLiteral("gemini-2.5-flash") << false << QString();
    QTest::newRow("empty model") << kKey << QString() << true << QString();
    QTest::newRow("model that forms no URL") << kKey << QStringLiteral("bad model") << false << QString();
}

void TestHostedProviders::geminiURL()
{
    QFETCH(QString, key);
    QFETCH(QString, model);
    QFETCH(bool, stream);
    QFETCH(QString, url);
    const GeminiProvider provider(m_network, key, model, QStringLiteral("https://g.example/v1beta/models/"));
    const std::optional<QUrl> got = provider.url(stream);
    QCOMPARE(got.has_value(), !url.isEmpty());
    if (got) {
        QCOMPARE(got->toString(), url);
        // The key travels in a header. A URL would carry it into logs and error texts that name
        // the address.
        QVERIFY(!got->toString().contains(kKey));
    }
}

void TestHostedProviders::requestOnTheWire_data()
{
    QTest::addColumn<Vendor>("vendor");
    QTest::addColumn<bool>("stream");
    QTest::addColumn<QString>("system");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<HeaderLines>("present");
    QTest::addColumn<HeaderLines>("absent"); // lower-case names

    const QString user = QStringLiteral("ユーザー \"text\"");
    // The system message is sent even when it is empty, unlike in the two builders below, and the
    // row with an empty system text checks that. The three builders write the expected body
    // independently of the providers.
    auto openAIBody = [&user](bool stream, const QString &system) {
        return json(
            {{QStringLiteral("model"), QStringLiteral("m-1")},
             {QStringLiteral("stream"), stream},
             {QStringLiteral("messages"),
              QJsonArray{
                  QJsonObject{{QStringLiteral("role"), QStringLiteral("system")}, {QStringLiteral("content"), system}},
                  QJsonObject{{QStringLiteral("role"), QStringLiteral("user")}, {QStringLiteral("content"), user}}}}});
    };
    auto anthropicBody = [&user](bool stream, const QString &system) {
        QJsonObject body{{QStringLiteral("model"), QStringLiteral("m-1")},
                         {QStringLiteral("max_tokens"), 4096},
                         {QStringLiteral("stream"), stream},
                         {QStringLiteral("messages"),
                          QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                                                 {QStringLiteral("content"), user}}}}};
        // Tests for empty, not for blank: the row whose system text is a single space expects that
        // space to be sent.
        if (!system.isEmpty())
            body.insert(QStringLiteral("system"), system);
        return json(body);
    };
    // There is no stream argument because Gemini's body is the same for both calls; which one is
    // meant shows in the request target.
    auto geminiBody = [&user](const QString &system) {
        QJsonObject body{{QStringLiteral("contents"),
                          QJsonArray{QJsonObject{
                              {QStringLiteral("role"), QStringLiteral("user")},
                              {QStringLiteral("parts"), QJsonArray{QJsonObject{{QStringLiteral("text"), user}}}}}}}};
        if (!system.isEmpty())
            body.insert(
                QStringLiteral("systemInstruction"),
                QJsonObject{{QStringLiteral("parts"), QJsonArray{QJsonObject{{QStringLiteral("text"), system}}}}});
        return json(body);
    };
    // From here to the end of the function `json` means this header line and no longer the helper
    // function. The lambdas above still call the function, since they were written before this
    // declaration, so a new body builder has to go above it as well.
    const HeaderLines json{"Content-Type: application/json"};

    // The header has two blanks after "Bearer", one of the scheme and one from the stored key, and
    // the key's trailing blank as well. The key must be sent exactly as stored, without trimming.
    QTest::newRow("OpenAI whole reply, key with blanks sent as stored")
        << Vendor::OpenAI << false << QStringLiteral("sys") << QStringLiteral(" sk-1 ")
        << QByteArray("/v1/chat/completions") << openAIBody(false, QStringLiteral("sys"))
        << (json + HeaderLines{"Authorization: Bearer  sk-1 "}) << HeaderLines{};
    // No key is a valid setup here, as for a local server, and must give no Authorization header
    // at all instead of one with an empty token.
    QTest::newRow("OpenAI stream, empty system still sent, no key no Authorization")
        << Vendor::OpenAI << true << QString() << QString() << QByteArray("/v1/chat/completions")
        << openAIBody(true, QString()) << json << HeaderLines{"authorization"};
    QTest::newRow("Anthropic whole reply with system")
        << Vendor::Anthropic << false << QStringLiteral(" ") << kKey << QByteArray("/v1/messages")
        << anthropicBody(false, QStringLiteral(" "))
        << (json + HeaderLines{"x-api-key: " + kKey.toUtf8(), "anthropic-version: 2023-06-01"})
        << HeaderLines{"authorization"};
    QTest::newRow("Anthropic stream without system")
        << Vendor::Anthropic << true << QString() << kKey << QByteArray("/v1/messages")
        << anthropicBody(true, QString())
        << (json + HeaderLines{"x-api-key: " + kKey.toUtf8(), "anthropic-version: 2023-06-01"}) << HeaderLines{};
    QTest::newRow("Gemini whole reply, key in the header only")
        << Vendor::Gemini << false << QStringLiteral("sys") << kKey << QByteArray("/v1beta/models/m-1:generateContent")
        << geminiBody(QStringLiteral("sys")) << (json + HeaderLines{"x-goog-api-key: " + kKey.toUtf8()})
        << HeaderLines{"authorization"};
    QTest::newRow("Gemini stream without system")
        << Vendor::Gemini << true << QString() << kKey << QByteArray("/v1beta/models/m-1:streamGenerateContent?alt=sse")
        << geminiBody(QString()) << (json + HeaderLines{"x-goog-api-key: " + kKey.toUtf8()}) << HeaderLines{};
}

void TestHostedProviders::requestOnTheWire()
{
    QFETCH(Vendor, vendor);
    QFETCH(bool, stream);
    QFETCH(QString, system);
    QFETCH(QString, key);
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, body);
    QFETCH(HeaderLines, present);
    QFETCH(HeaderLines, absent);

    // Captures by value: the handler is run by the server while the event loop spins, and copies
    // do not depend on the order in which the locals go away.
    m_server->setHandler([=](const LocalHTTPServer::Request &) { return goodAnswer(vendor, stream); });
    const auto provider = makeProvider(vendor, m_network, m_server->baseURL(), key);
    const QString user = QStringLiteral("ユーザー \"text\"");
    if (stream) {
        auto got = std::make_shared<Collected>();
        auto probe = startCollecting(provider->stream(system, user), got);
        QVERIFY(spinUntil([&] { return probe->done; }));
        QVERIFY(!got->error);
    } else {
        auto probe = startTask(provider->complete(system, user));
        QVERIFY(spinUntil([&] { return probe->done; }));
        QVERIFY(!probe->error);
    }
    QCOMPARE(m_server->requests().size(), 1);
    const auto &request = m_server->requests().first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.target, target);
    QVERIFY(!request.target.contains(kKey.toUtf8()));
    // Compares parsed objects, so the order of members and the spacing are free while names,
    // values and types must agree.
    QCOMPARE(QJsonDocument::fromJson(request.body).object(), QJsonDocument::fromJson(body).object());
    // Searches the raw head with the line breaks on both sides, so a match is the complete header
    // line with its blanks, not the beginning of a longer one. The names that must be absent are
    // looked up in the parsed headers instead, which are keyed in lower case.
    for (const QByteArray &line : present)
        QVERIFY2(request.head.contains("\r\n" + line + "\r\n"), line.constData());
    for (const QByteArray &name : absent)
        QVERIFY2(!request.headers.contains(name), name.constData());
}

void TestHostedProviders::wholeReply_data()
{
    QTest::addColumn<Vendor>("vendor");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("reply");

    // Two rules in one row: the text keeps its leading blanks and its final line break, and only
    // the first choice is used, so "second" must not appear.
    QTest::newRow("OpenAI content unchanged")
        << Vendor::OpenAI
        << QByteArray(
               R"({"choices":[{"message":{"role":"assistant","content":"  答え\n"}},{"message":{"content":"second"}}]})")
        << QStringLiteral("  答え\n");
    // A well-formed reply without text is an empty answer and not an error, here and in the null
    // and content-less rows below. Replies of the wrong shape are the subject of
    // unusableWholeReplies.
    QTest::newRow("OpenAI empty choices") << Vendor::OpenAI << QByteArray(R"({"choices":[]})") << QString();
    QTest::newRow("OpenAI null content") << Vendor::OpenAI
                                         << QByteArray(R"({"choices":[{"message":{"content":null}}]})") << QString();
    QTest::newRow("Anthropic text blocks joined around another block")
        << Vendor::Anthropic
        << QByteArray(
               R"({"content":[{"type":"text","text":"Hel"},{"type":"tool_use","id":"t"},{"type":"text","text":"lo"}]})")
        << QStringLiteral("Hello");
    QTest::newRow("Anthropic without content") << Vendor::Anthropic << QByteArray(R"({"id":"msg"})") << QString();
    // Unlike OpenAI's choices, the texts of both candidates are joined: "a" and "b" from the
    // first, where the part without a text is skipped, and "c" from the second.
    QTest::newRow("Gemini two candidates, part without text passed over")
        << Vendor::Gemini
        << QByteArray(R"({"candidates":[{"content":{"parts":[{"text":"a"},{"inlineData":{}},{"text":"b"}]}},)"
                      R"({"content":{"parts":[{"text":"c"}]}}]})")
        << QStringLiteral("abc");
}

void TestHostedProviders::wholeReply()
{
    QFETCH(Vendor, vendor);
    QFETCH(QByteArray, body);
    QFETCH(QString, reply);
    m_server->setHandler(
        [body](const LocalHTTPServer::Request &) { return LocalHTTPServer::answer(200, "application/json", body); });
    const auto provider = makeProvider(vendor, m_network, m_server->baseURL());
    auto probe = startTask(provider->complete(QStringLiteral("s"), QStringLiteral("u")));
    QVERIFY(spinUntil([&] { return probe->done; }));
    QVERIFY(!probe->error);
    QCOMPARE(*probe->value, reply);
}

// Checks one event's payload at a time, with no server. `finished` says the event brought a finish
// reason, `end` that it was the vendor's end marker, and `fails` that it must throw. No row has
// both `finished` and `end` set.
void TestHostedProviders::eventRules_data()
{
    QTest::addColumn<Vendor>("vendor");
    QTest::addColumn<QString>("payload");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<bool>("finished");
    QTest::addColumn<bool>("end");
    QTest::addColumn<bool>("fails");

    const auto row = [](const char *name, Vendor vendor, const char *payload, const QStringList &texts, bool finished,
                        bool end, bool fails = false) {
        QTest::newRow(name) << vendor << QString::fromUtf8(payload) << texts << finished << end << fails;
    };
    const QStringList none;
    row("OpenAI [DONE]", Vendor::OpenAI, "[DONE]", none, false, true);
    row("OpenAI role only", Vendor::OpenAI, R"({"choices":[{"delta":{"role":"assistant"}}]})", none, false, false);
    row("OpenAI empty content", Vendor::OpenAI, R"({"choices":[{"delta":{"content":""}}]})", none, false, false);
    row("OpenAI content", Vendor::OpenAI, R"({"choices":[{"delta":{"content":" x "}}]})", {QStringLiteral(" x ")},
        false, false);
    // The text that comes with the finish reason must not be lost, so both are expected from the
    // one event.
    row("OpenAI last content with its finish reason", Vendor::OpenAI,
        R"({"choices":[{"delta":{"content":"."},"finish_reason":"stop"}]})", {QStringLiteral(".")}, true, false);
    // A finish reason that is present but null means the reply goes on; testing only for the
    // member's presence would mark each such chunk as the last.
    row("OpenAI null finish reason", Vendor::OpenAI, R"({"choices":[{"delta":{"content":"a"},"finish_reason":null}]})",
        {QStringLiteral("a")}, false, false);
    // Payloads that are no object or do not parse are passed over without an error and without a
    // text. The row after this one is such an object cut short.
    row("OpenAI not an object", Vendor::OpenAI, "[1]", none, false, false);
    row("OpenAI does not parse", Vendor::OpenAI, R"({"choices":)", none, false, false);
    row("OpenAI error object", Vendor::OpenAI, R"({"error":{"message":"overloaded","type":"server_error"}})", none,
        false, false, true);
    // The error member may be a plain string and not an object with a message; both forms have to
    // fail the stream.
    row("OpenAI error text", Vendor::OpenAI, R"({"error":"model not found"})", none, false, false, true);
    row("Anthropic text delta", Vendor::Anthropic,
        R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"t"}})", {QStringLiteral("t")}, false,
        false);
    row("Anthropic other delta", Vendor::Anthropic,
        R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{"}})", none, false, false);
    row("Anthropic ping", Vendor::Anthropic, R"({"type":"ping"})", none, false, false);
    row("Anthropic message_stop", Vendor::Anthropic, R"({"type":"message_stop"})", none, false, true);
    row("Anthropic error", Vendor::Anthropic,
        R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", none, false, false, true);
    row("Gemini texts, empty one passed over", Vendor::Gemini,
        R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":""},{"text":"b"}]}}]})",
        {QStringLiteral("a"), QStringLiteral("b")}, false, false);
    row("Gemini last candidate with its finish reason", Vendor::Gemini,
        R"({"candidates":[{"content":{"parts":[{"text":"z"}]},"finishReason":"STOP"}]})", {QStringLiteral("z")}, true,
        false);
    row("Gemini without candidates", Vendor::Gemini, R"({"promptFeedback":{}})", none, false, false);
    row("Gemini error", Vendor::Gemini, R"({"error":{"code":503,"message":"overloaded","status":"UNAVAILABLE"}})", none,
        false, false, true);
}

void TestHostedProviders::eventRules()
{
    QFETCH(Vendor, vendor);
    QFETCH(QString, payload);
    QFETCH(QStringList, texts);
    QFETCH(bool, finished);
    QFETCH(bool, end);
    QFETCH(bool, fails);

    // If streamEvent throws, the assignment never happens and the step keeps its initial state.
    // The failing rows expect exactly that: no texts, not finished, no end.
    HostedAPI::EventStep step;
    bool failed = false;
    try {
        switch (vendor) {
        case Vendor::OpenAI:
            step = OpenAICompatibleProvider::streamEvent(payload);
            break;
        case Vendor::Anthropic:
            step = AnthropicProvider::streamEvent(payload);
            break;
        case Vendor::Gemini:
            step = GeminiProvider::streamEvent(payload);
            break;
        }
    } catch (const APIError &error) {
        failed = true;
        // An error event arrives inside an answer whose HTTP status was already 200, so that is
        // the status the error carries, whatever code the event itself mentions; the Gemini row
        // names 503.
        QCOMPARE(error.kind(), APIError::Kind::HTTP);
        QCOMPARE(error.status(), 200);
        QVERIFY(!error.text().isEmpty());
    }
    QCOMPARE(failed, fails);
    QCOMPARE(step.texts, texts);
    QCOMPARE(step.finished, finished);
    QCOMPARE(step.end, end);
}

void TestHostedProviders::streamAtAwkwardBoundaries_data()
{
    QTest::addColumn<Vendor>("vendor");
    QTest::addColumn<QByteArray>("eol");
    QTest::addColumn<bool>("everyByte"); // else: cut inside a character, inside "data:", between CR and LF
    QTest::addColumn<bool>("chunked");

    // Four rows for each vendor. The awkward cuts are used only with CR LF, because one of them is
    // placed between those two characters. The rows with one byte to a slice cover the other two
    // line endings, LF and a bare CR.
    for (const auto &[vendor, name] : kVendors) {
        QTest::addRow("%s: awkward cuts, CR LF, no length", name) << vendor << QByteArray("\r\n") << false << false;
        QTest::addRow("%s: awkward cuts, CR LF, chunked", name) << vendor << QByteArray("\r\n") << false << true;
        QTest::addRow("%s: a byte a slice, LF, chunked", name) << vendor << QByteArray("\n") << true << true;
        QTest::addRow("%s: a byte a slice, CR, no length", name) << vendor << QByteArray("\r") << true << false;
    }
}

void TestHostedProviders::streamAtAwkwardBoundaries()
{
    QFETCH(Vendor, vendor);
    QFETCH(QByteArray, eol);
    QFETCH(bool, everyByte);
    QFETCH(bool, chunked);

    // The texts hold characters of two, three and four bytes in UTF-8, and one has blanks at both
    // ends that must survive.
    const QStringList texts{QStringLiteral("Hel"), QStringLiteral("lo, 世界"), QStringLiteral(" 🎉 "),
                            QStringLiteral("é")};
    const QByteArray body = eventStream(vendor, texts, eol);
    QList<qsizetype> cuts;
    if (everyByte) {
        // Cuts at 1 up to size - 1, which gives as many slices as there are bytes; a body of three
        // bytes is cut at 1 and 2.
        for (qsizetype i = 1; i < body.size(); ++i)
            cuts << i;
    } else {
        // The JSON writer leaves these characters as UTF-8, so they can be found in the body. The
        // cuts fall after the first of three bytes, after the second of four, after the "da" of
        // the second "data:", and between the first CR and its LF. They are not in ascending
        // order, which is why splitAt sorts them.
        cuts << body.indexOf("世") + 1 << body.indexOf("🎉") + 2 << body.indexOf("data:", body.indexOf("data:") + 1) + 2
             << body.indexOf("\r\n") + 1;
    }
    m_server->setHandler([=](const LocalHTTPServer::Request &) { return streamed(splitAt(body, cuts), chunked); });

    const auto provider = makeProvider(vendor, m_network, m_server->baseURL());
    auto got = std::make_shared<Collected>();
    auto probe = startCollecting(provider->stream(QStringLiteral("s"), QStringLiteral("u")), got);
    QVERIFY(spinUntil([&] { return probe->done; }));
    QVERIFY(!got->error);
    // Compares the list and not the joined text: each event must give its own text, with none
    // split, merged or empty, and nothing from behind the end marker.
    QCOMPARE(got->texts, texts);
}

void TestHostedProviders::streamIsReadAsItArrives_data()
{
    QTest::addColumn<Vendor>("vendor");
    QTest::newRow("OpenAI") << Vendor::OpenAI;
    QTest::newRow("Anthropic") << Vendor::Anthropic;
    QTest::newRow("Gemini") << Vendor::Gemini;
}

void TestHostedProviders::streamIsReadAsItArrives()
{
    QFETCH(Vendor, vendor);
    const QByteArray body = eventStream(vendor, {QStringLiteral("first"), QStringLiteral("second")}, "\n");
    // The first slice ends inside the second event, just before its text. It contains the complete
    // first event, which must be delivered although more of the body is still to come.
    const qsizetype cut = body.indexOf("second");
    m_server->setHandler([=](const LocalHTTPServer::Request &) {
        return streamed({{body.left(cut)}, {body.mid(cut), true}});
    });
    const auto provider = makeProvider(vendor, m_network, m_server->baseURL());

    // The request goes out when the stream is made, before anyone reads it.
    TextStream stream = provider->stream(QStringLiteral("s"), QStringLiteral("u"));
    // No one has asked the stream for a text yet, so a request that arrives now was sent by
    // stream() itself.
    QVERIFY(m_server->waitForRequests(1));

    auto got = std::make_shared<Collected>();
    auto probe = startCollecting(std::move(stream), got);
    QVERIFY(spinUntil([&] { return got->texts.size() == 1; }));
    QCOMPARE(got->texts.first(), QStringLiteral("first"));
    // The held slice keeps the body open, so the first text can only have come from reading during
    // the transfer. A client that gathered the body before parsing it would never get past the
    // wait above.
    QVERIFY(!probe->done);
    QCOMPARE(m_server->completedStreams(), 0);

    m_server->release();
    QVERIFY(spinUntil([&] { return probe->done; }));
    QVERIFY(!got->error);
    QCOMPARE(got->texts, (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
}

void TestHostedProviders::loneSurrogatesBecomeReplacementCharacters_data()
{
    // The server's JSON escapes a surrogate without its partner ("\ud800"), which Qt's parser
    // takes; the texts become records' texts, which a file must be able to hold.
    QTest::addColumn<Vendor>("vendor");
    QTest::addColumn<bool>("stream");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QString>("reply");

    const QChar high(0xD83D);
    const QChar low(0xDE00);
    const QChar replacement(QChar::ReplacementCharacter);
    // Each call adds six rows, so the five cases below make thirty. `texts` is what the server
    // sends and `reply` the joined text the caller should get.
    const auto rows = [&](const char *what, const QStringList &texts, const QString &reply) {
        vendorsAndCalls(what, [&](QTestData &row) { row << texts << reply; });
    };
    rows("a lone high one", {QStringLiteral("a") + high + QStringLiteral("b")},
         QStringLiteral("a") + replacement + QStringLiteral("b"));
    rows("a lone low one first", {low + QStringLiteral("a")}, replacement + QStringLiteral("a"));
    rows("a pair in the wrong order", {QString(low) + high}, QString(replacement) + replacement);
    // The two halves of one character arrive in separate events. Replacing each half on its own
    // would give two replacement characters, so a high half at the end of a text has to be kept
    // until the next text shows whether its partner follows.
    rows("a pair over two texts", {QStringLiteral("x") + high, low + QStringLiteral("y")}, QStringLiteral("x😀y"));
    // Here nothing follows the high half, and the end of the stream must still bring it out as a
    // replacement character and not drop it.
    rows("a high one last", {QStringLiteral("a"), QString(high)}, QStringLiteral("a") + replacement);
}

void TestHostedProviders::loneSurrogatesBecomeReplacementCharacters()
{
    QFETCH(Vendor, vendor);
    QFETCH(bool, stream);
    QFETCH(QStringList, texts);
    QFETCH(QString, reply);
    m_server->setHandler([=](const LocalHTTPServer::Request &) {
        // The whole reply carries the texts joined, so the pair split over two texts becomes an
        // ordinary pair there; that case is a real test only for the stream.
        return stream ? streamed({{eventStream(vendor, texts, "\n")}})
                      : LocalHTTPServer::answer(200, "application/json", wholeBody(vendor, texts.join(QString())));
    });
    const auto provider = makeProvider(vendor, m_network, m_server->baseURL());
    const Ended ended = callToEnd(*provider, stream);
    QVERIFY(ended.done);
    QVERIFY(!ended.error);
    // Each text must be well formed by itself, since a caller may store or show it before the next
    // comes. Where exactly a split character ends up is left open: only the joined text is
    // compared.
    for (const QString &text : ended.texts)
        QVERIFY(isWellFormedText(text));
    QCOMPARE(ended.texts.join(QString()), reply);
}

void TestHostedProviders::eventDataOverSeveralLines_data()
{
    QTest::addColumn<Vendor>("vendor");
    QTest::addColumn<QByteArray>("eol");
    for (const auto &[vendor, name] : kVendors) {
        QTest::addRow("%s, LF", name) << vendor << QByteArray("\n");
        QTest::addRow("%s, CR LF", name) << vendor << QByteArray("\r\n");
    }
}

// An event's data may come over several "data:" lines, joined with line breaks until the blank
// line that ends the event; "id:" and "retry:" lines beside them are no data.
void TestHostedProviders::eventDataOverSeveralLines()
{
    QFETCH(Vendor, vendor);
    QFETCH(QByteArray, eol);

    const QStringList texts{QStringLiteral("Hel"), QStringLiteral("lo, 世界")};
    QByteArray body;
    // Takes an ordinary stream apart at LF and rebuilds it with the line ending under test. Lines
    // that are not "data:" with an object, among them the blank ones and OpenAI's end marker, are
    // copied as they are.
    for (const QByteArray &line : eventStream(vendor, texts, "\n").split('\n')) {
        if (!line.startsWith("data: {")) {
            body += line + eol;
            continue;
        }
        // Each JSON object split after its first "{" and before its first ":".
        const qsizetype colon = line.indexOf(':', 7);
        // Seven is the length of "data: {". For `data: {"type":"ping"}` the data lines become
        // `data: {`, `data:"type"` and `data:   :"ping"}`, with the other fields between. Joined
        // with line breaks they are the same JSON, since blanks and breaks between its tokens mean
        // nothing. A reader that parsed each data line alone would find no valid object and give
        // no texts.
        body += "data: {" + eol + "id: 7" + eol + "data:" + line.mid(7, colon - 7) + eol + "retry: 10" + eol
            + "data:   " + line.mid(colon) + eol;
    }
    m_server->setHandler([=](const LocalHTTPServer::Request &) { return streamed({{body}}); });

    const auto provider = makeProvider(vendor, m_network, m_server->baseURL());
    auto got = std::make_shared<Collected>();
    auto probe = startCollecting(provider->stream(QStringLiteral("s"), QStringLiteral("u")), got);
    QVERIFY(spinUntil([&] { return probe->done; }));
    QVERIFY(!got->error);
    QCOMPARE(got->texts, texts);
}

void TestHostedProviders::refusedAnswers_data()
{
    QTest::addColumn<Vendor>("vendor");
    QTest::addColumn<bool>("stream");
    QTest::addColumn<int>("status");
    QTest::addColumn<QList<LocalHTTPServer::Slice>>("body"); // a held slice never comes
    QTest::addColumn<bool>("breakOff"); // the connection drops before the body's end
    QTest::addColumn<bool>("english");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("description"); // "%server" stands for the URL the request went to

    using Slices = QList<LocalHTTPServer::Slice>;
    // Each body words its refusal differently: an object with a message, a plain string, a type
    // beside the error, an object inside an array, and a web page. The message has to be found in
    // each of them.
    const QByteArray openAI = R"({"error":{"message":"Incorrect API key","type":"invalid_request_error"}})";
    const QByteArray ollama = R"({"error":"model \"m-1\" not found, try pulling it first"})";
    const QByteArray anthropic =
        R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})";
    const QByteArray gemini =
        R"([{"error":{"code":400,"message":"API key not valid. Please pass a valid API key.","status":"INVALID_ARGUMENT"}}])";
    // Holds what must not show in the message: style, script and a comment, the script with a tag
    // inside a string. The rest is to become plain text with entities decoded and runs of blanks
    // reduced to one.
    const QByteArray page = "<!DOCTYPE html><html><head><title>404</title><style>h1 { color: red }</style>"
                            "<script>var a = '<b>';</script></head>\n<body><h1>Not   Found</h1>"
                            "<!-- hidden --><p>The page &amp; its &lt;parts&gt; are gone</p></body></html>";
    const QString compatible = QStringLiteral("OpenAI 互換 API / ローカル");
    // The hint after the message depends on the status: 401 points at the key, 404 at the address
    // and the model, and the others used with it here at all the settings. The last form is for
    // Anthropic and Gemini, which have no base URL to check.
    const QString keyHint =
        QStringLiteral(" 設定 → AI モデル → %1 の「API キー」を確認してください(前後の空白や改行も)。");
    const QString addressHint = QStringLiteral(" 設定 → AI モデル → %1 の「base URL」(多くのサーバーは末尾に /v1 が"
                                               "要ります)と「モデル」を確認してください。");
    const QString everyHint =
        QStringLiteral(" 設定 → AI モデル → %1 の「base URL」「モデル」「API キー」を確認してください。");
    const QString vendorHint = QStringLiteral(" 設定 → AI モデル → %1 の「モデル」と「API キー」を確認してください。");
    // "%server" passes through arg() untouched, because only a percent sign with a digit is a
    // place marker. The test body fills it in later, as the server's port is not known when the
    // rows are made.
    const QString refused = QStringLiteral("%1 のサーバー %server が要求を断りました(HTTP %2): %3");
    const QString englishRefused = QStringLiteral("The %1 server %server refused the request (HTTP %2): %3");

    QTest::newRow("OpenAI 401 whole reply: the error's message")
        << Vendor::OpenAI << false << 401 << Slices{{openAI}} << false << false << QStringLiteral("Incorrect API key")
        << refused.arg(compatible, QStringLiteral("401"), QStringLiteral("Incorrect API key"))
            + keyHint.arg(compatible);
    QTest::newRow("OpenAI 404 stream: Ollama's message, English")
        << Vendor::OpenAI << true << 404 << Slices{{ollama}} << false << true
        << QStringLiteral("model \"m-1\" not found, try pulling it first")
        << englishRefused.arg(QStringLiteral("OpenAI-compatible API / local"), QStringLiteral("404"),
                              QStringLiteral("model \"m-1\" not found, try pulling it first"))
            + QStringLiteral(" Check the “base URL” (most servers need /v1 at its end) and the “Model” in "
                             "Settings → AI models → OpenAI-compatible API / local.");
    QTest::newRow("OpenAI 404 stream: an HTML page as its text")
        << Vendor::OpenAI << true << 404 << Slices{{page}} << false << false
        << QStringLiteral("404 Not Found The page & its <parts> are gone")
        << refused.arg(compatible, QStringLiteral("404"),
                       QStringLiteral("404 Not Found The page & its <parts> are gone"))
            + addressHint.arg(compatible);
    // The limit counts the ellipsis: 299 letters and "…" make 300 characters out of a body of
    // 5000.
    QTest::newRow("OpenAI 502 stream: a long text cut to 300 characters")
        << Vendor::OpenAI << true << 502 << Slices{{QByteArray(5000, 'x')}} << false << false
        << QString(299, u'x') + u'…'
        << refused.arg(compatible, QStringLiteral("502"), QString(299, u'x') + u'…') + everyHint.arg(compatible);
    // The connection drops inside the JSON. The status is already known, so this is still a
    // refusal and not a transfer error, and the part that came is shown as it stands because it
    // does not parse.
    QTest::newRow("OpenAI 400 stream: a body cut off")
        << Vendor::OpenAI << true << 400 << Slices{{R"({"error":{"message":"par)"}} << true << false
        << QStringLiteral(R"({"error":{"message":"par)")
        << refused.arg(compatible, QStringLiteral("400"), QStringLiteral(R"({"error":{"message":"par)"))
            + everyHint.arg(compatible);
    // The second slice is held and this test never releases it, so the error must be raised with
    // what has come so far. The run of blanks and the line break at the end show that plain text
    // is tidied too.
    QTest::newRow("OpenAI 503 stream: a body that stalls")
        << Vendor::OpenAI << true << 503 << Slices{{"Service   busy\r\n"}, {"never", true}} << false << false
        << QStringLiteral("Service busy")
        << refused.arg(compatible, QStringLiteral("503"), QStringLiteral("Service busy")) + everyHint.arg(compatible);
    // A status of success other than 200 is treated like a refusal, even though its body is valid
    // JSON.
    QTest::newRow("OpenAI 201 is no answer")
        << Vendor::OpenAI << false << 201 << Slices{{"{}"}} << false << false << QStringLiteral("{}")
        << refused.arg(compatible, QStringLiteral("201"), QStringLiteral("{}")) + everyHint.arg(compatible);
    // The bytes are not valid UTF-8, so there is no text to show. text() is then empty, and the
    // description says that the server sent no message.
    QTest::newRow("Anthropic 429, body not UTF-8")
        << Vendor::Anthropic << false << 429 << Slices{{"\xff\xfe busy"}} << false << false << QString()
        << refused.arg(QStringLiteral("Anthropic API(Claude)"), QStringLiteral("429"),
                       QStringLiteral("(サーバーからのメッセージなし)"))
            + vendorHint.arg(QStringLiteral("Anthropic API(Claude)"));
    QTest::newRow("Anthropic 401 stream") << Vendor::Anthropic << true << 401 << Slices{{anthropic}} << false << false
                                          << QStringLiteral("invalid x-api-key")
                                          << refused.arg(QStringLiteral("Anthropic API(Claude)"), QStringLiteral("401"),
                                                         QStringLiteral("invalid x-api-key"))
            + keyHint.arg(QStringLiteral("Anthropic API(Claude)"));
    // Reuses the body of the 401 row with another status. The hint now names the model and not the
    // key, which shows that it follows the status and not the server's words.
    QTest::newRow("Anthropic 404 stream, English")
        << Vendor::Anthropic << true << 404 << Slices{{anthropic}} << false << true
        << QStringLiteral("invalid x-api-key")
        << englishRefused.arg(QStringLiteral("Anthropic API (Claude)"), QStringLiteral("404"),
                              QStringLiteral("invalid x-api-key"))
            + QStringLiteral(" Check the “Model” in Settings → AI models → Anthropic API (Claude).");
    QTest::newRow("Gemini 500 whole reply")
        << Vendor::Gemini << false << 500 << Slices{{"boom"}} << false << false << QStringLiteral("boom")
        << refused.arg(QStringLiteral("Google Gemini API"), QStringLiteral("500"), QStringLiteral("boom"))
            + vendorHint.arg(QStringLiteral("Google Gemini API"));
    QTest::newRow("Gemini 400 stream: the message of an array, English")
        << Vendor::Gemini << true << 400 << Slices{{gemini}} << false << true
        << QStringLiteral("API key not valid. Please pass a valid API key.")
        << englishRefused.arg(QStringLiteral("Google Gemini API"), QStringLiteral("400"),
                              QStringLiteral("API key not valid. Please pass a valid API key."))
            + QStringLiteral(" Check the “Model” and the “API key” in Settings → AI models → Google Gemini API.");
    QTest::newRow("Gemini 403 whole reply, English")
        << Vendor::Gemini << false << 403 << Slices{{gemini}} << false << true
        << QStringLiteral("API key not valid. Please pass a valid API key.")
        << englishRefused.arg(QStringLiteral("Google Gemini API"), QStringLiteral("403"),
                              QStringLiteral("API key not valid. Please pass a valid API key."))
            + QStringLiteral(" Check the “API key” in Settings → AI models → Google Gemini API (also for spaces "
                             "or line breaks around it).");
}

void TestHostedProviders::refusedAnswers()
{
    QFETCH(Vendor, vendor);
    QFETCH(bool, stream);
    QFETCH(int, status);
    QFETCH(QList<LocalHTTPServer::Slice>, body);
    QFETCH(bool, breakOff);
    QFETCH(bool, english);
    QFETCH(QString, text);
    QFETCH(QString, description);

    // Set before the call and undone by cleanup(), so a row that fails does not leave the
    // following tests in English.
    QVERIFY(Catalogue::setEnglish(english));
    m_server->setHandler([=](const LocalHTTPServer::Request &) {
        LocalHTTPServer::Response response;
        response.status = status;
        // The type is JSON in every row, also for the web page and the plain texts, so the message
        // has to be worked out from the body and not from this header.
        response.headers = {{"Content-Type", "application/json"}};
        response.slices = body;
        response.breakOff = breakOff;
        return response;
    });
    const auto provider = makeProvider(vendor, m_network, m_server->baseURL());
    std::exception_ptr error;
    if (stream) {
        auto got = std::make_shared<Collected>();
        auto probe = startCollecting(provider->stream(QStringLiteral("s"), QStringLiteral("u")), got);
        QVERIFY(spinUntil([&] { return probe->done; }));
        QVERIFY(got->texts.isEmpty());
        error = got->error;
    } else {
        auto probe = startTask(provider->complete(QStringLiteral("s"), QStringLiteral("u")));
        QVERIFY(spinUntil([&] { return probe->done; }));
        error = probe->error;
    }
    const std::optional<APIError> apiError = errorAs<APIError>(error);
    QVERIFY(apiError);
    QCOMPARE(apiError->client(), clientOf(vendor));
    QCOMPARE(apiError->kind(), APIError::Kind::HTTP);
    QCOMPARE(apiError->status(), status);
    QCOMPARE(apiError->text(), text);
    // The server as the request went to it: its address and path, never the query.
    QCOMPARE(m_server->requests().size(), 1);
    QUrl sent = m_server->baseURL();
    // The path comes from the request the server saw, so the expected address has the right port
    // and no query; a Gemini stream's request does have one.
    sent.setPath(m_server->requests().first().url().path());
    QCOMPARE(apiError->server(), sent.toDisplayString());
    QCOMPARE(apiError->description(), QString(description).replace(QStringLiteral("%server"), sent.toDisplayString()));
}

// One setting is left empty in each row. There is none for an empty OpenAI key, because that
// provider works without one, as a row of requestOnTheWire shows.
void TestHostedProviders::notConfiguredSendsNothing_data()
{
    QTest::addColumn<Vendor>("vendor");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("description");

    const QString openAI = QStringLiteral("OpenAI 互換 API の base URL / モデルが未設定です(設定 > AI)。");
    const QString anthropic = QStringLiteral("Anthropic API キー/モデルが未設定です(設定 > AI)。");
    const QString gemini = QStringLiteral("Gemini API キー/モデルが未設定です(設定 > AI)。");
    QTest::newRow("OpenAI empty model") << Vendor::OpenAI << kKey << QString() << openAI;
    QTest::newRow("Anthropic empty key") << Vendor::Anthropic << QString() << QStringLiteral("m") << anthropic;
    QTest::newRow("Anthropic empty model") << Vendor::Anthropic << kKey << QString() << anthropic;
    QTest::newRow("Gemini empty key") << Vendor::Gemini << QString() << QStringLiteral("m") << gemini;
    QTest::newRow("Gemini empty model") << Vendor::Gemini << kKey << QString() << gemini;
}

void TestHostedProviders::notConfiguredSendsNothing()
{
    QFETCH(Vendor, vendor);
    QFETCH(QString, key);
    QFETCH(QString, model);
    QFETCH(QString, description);

    const auto provider = makeProvider(vendor, m_network, m_server->baseURL(), key, model);
    // Both calls run side by side against the same provider. `streamed` names the probe here and
    // hides the helper function of that name for the rest of the test.
    auto whole = startTask(provider->complete(QStringLiteral("s"), QStringLiteral("u")));
    auto got = std::make_shared<Collected>();
    auto streamed = startCollecting(provider->stream(QStringLiteral("s"), QStringLiteral("u")), got);
    QVERIFY(spinUntil([&] { return whole->done && streamed->done; }));

    for (const std::exception_ptr &error : {whole->error, got->error}) {
        const std::optional<APIError> apiError = errorAs<APIError>(error);
        QVERIFY(apiError);
        QCOMPARE(apiError->kind(), APIError::Kind::NotConfigured);
        QCOMPARE(apiError->client(), clientOf(vendor));
        QCOMPARE(apiError->description(), description);
    }
    QVERIFY(got->texts.isEmpty());
    // The error must come before anything is sent: an attempt that failed later would have left a
    // request at the server.
    QVERIFY(m_server->requests().isEmpty());
}

void TestHostedProviders::keyNeverInErrorTexts_data()
{
    QTest::addColumn<Vendor>("vendor");
    QTest::addColumn<int>("status");
    for (const auto &[vendor, name] : kVendors) {
        QTest::addRow("%s: refusal quoting the key", name) << vendor << 401;
        QTest::addRow("%s: error member of a 200 reply quoting the key", name) << vendor << 200;
    }
}

void TestHostedProviders::keyNeverInErrorTexts()
{
    QFETCH(Vendor, vendor);
    QFETCH(int, status);
    // A server that quotes the key it was sent, with the blanks the key was stored with.
    const QString storedKey = QStringLiteral(" ") + kKey;
    // With 200 the key is quoted in the error member of a JSON reply, with 401 in plain text. The
    // key was stored with a blank in front, but the server quotes it without one, so a search for
    // the stored string alone would miss it. Either way "***" must stand in its place.
    const QByteArray body = status == 200 ? R"({"error":{"message":"invalid key ')" + kKey.toUtf8() + R"('"}})"
                                          : "invalid key '" + kKey.toUtf8() + "'";
    m_server->setHandler(
        [=](const LocalHTTPServer::Request &) { return LocalHTTPServer::answer(status, "application/json", body); });
    const auto provider = makeProvider(vendor, m_network, m_server->baseURL(), storedKey);
    auto probe = startTask(provider->complete(QStringLiteral("s"), QStringLiteral("u")));
    QVERIFY(spinUntil([&] { return probe->done; }));
    const std::optional<APIError> apiError = errorAs<APIError>(probe->error);
    QVERIFY(apiError);
    QCOMPARE(apiError->status(), status);
    QCOMPARE(apiError->text(), QStringLiteral("invalid key '***'"));
    QVERIFY(!apiError->description().contains(kKey));
}

void TestHostedProviders::errorEventFailsTheStream_data()
{
    QTest::addColumn<Vendor>("vendor");
    QTest::addColumn<QByteArray>("event");
    QTest::addColumn<QString>("description");

    // The message repeats the key, so each row also checks that an error raised in the middle of a
    // stream has it masked, as keyNeverInErrorTexts does for whole replies.
    const QByteArray quoted = "Overloaded " + kKey.toUtf8();
    QTest::newRow("OpenAI") << Vendor::OpenAI
                            << "data: {\"error\":{\"message\":\"" + quoted + "\",\"type\":\"server_error\"}}"
                            << QStringLiteral("API エラー(200): Overloaded ***");
    QTest::newRow("Anthropic") << Vendor::Anthropic
                               << "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\","
                                  "\"message\":\""
            + quoted + "\"}}" << QStringLiteral("Anthropic API エラー(200): Overloaded ***");
    // The event speaks of 503, but the description must show 200, the status of the HTTP answer
    // that carried it.
    QTest::newRow("Gemini") << Vendor::Gemini
                            << "data: {\"error\":{\"code\":503,\"message\":\"" + quoted
            + "\",\"status\":\"UNAVAILABLE\"}}"
                            << QStringLiteral("Gemini API エラー(200): Overloaded ***");
}

void TestHostedProviders::errorEventFailsTheStream()
{
    QFETCH(Vendor, vendor);
    QFETCH(QByteArray, event);
    QFETCH(QString, description);

    // The server's own end follows the error, so only the error event can fail the stream.
    const QByteArray whole = eventStream(vendor, {QStringLiteral("Hel")}, "\n");
    const qsizetype first = whole.indexOf("Hel");
    // The end of the event holding "Hel": the first blank line after the text, plus its two line
    // breaks. The error event then stands between two complete events and does not damage either.
    const qsizetype cut = whole.indexOf("\n\n", first) + 2;
    const QByteArray body = whole.left(cut) + event + "\n\n" + whole.mid(cut);
    m_server->setHandler([=](const LocalHTTPServer::Request &) { return streamed({{body}}); });
    const auto provider = makeProvider(vendor, m_network, m_server->baseURL());
    const Ended ended = callToEnd(*provider, true);
    QVERIFY(ended.done);

    // The text read before the error stays with the caller; the failure comes in addition to it.
    QCOMPARE(ended.texts, QStringList{QStringLiteral("Hel")});
    const std::optional<APIError> apiError = errorAs<APIError>(ended.error);
    QVERIFY(apiError);
    QCOMPARE(apiError->kind(), APIError::Kind::HTTP);
    QCOMPARE(apiError->status(), 200);
    QCOMPARE(apiError->text(), QStringLiteral("Overloaded ***"));
    QCOMPARE(apiError->description(), description);
}

void TestHostedProviders::transferFailures_data()
{
    QTest::addColumn<Vendor>("vendor");
    QTest::addColumn<bool>("stream");
    QTest::addColumn<bool>("brokenOff"); // else: nothing listens

    QTest::newRow("OpenAI whole reply, no server") << Vendor::OpenAI << false << false;
    QTest::newRow("Gemini stream, no server") << Vendor::Gemini << true << false;
    QTest::newRow("Anthropic stream broken off after a text") << Vendor::Anthropic << true << true;
    QTest::newRow("OpenAI stream broken off after a text") << Vendor::OpenAI << true << true;
    QTest::newRow("Gemini whole reply broken off") << Vendor::Gemini << false << true;
}

void TestHostedProviders::transferFailures()
{
    QFETCH(Vendor, vendor);
    QFETCH(bool, stream);
    QFETCH(bool, brokenOff);

    QUrl server = m_server->baseURL();
    // The first event arrives whole; once the reader has it, the rest breaks off mid-event.
    const QByteArray body = eventStream(vendor, {QStringLiteral("kept"), QStringLiteral("lost")}, "\n");
    const qsizetype cut = body.indexOf("lost");
    if (brokenOff) {
        m_server->setHandler([=](const LocalHTTPServer::Request &) {
            // The chunked form is what makes this a transfer error: the final chunk never comes,
            // so the break can be noticed. The same cut in a body without length or chunks looks
            // like a normal end and is tested in brokenStreams. The held slice brings three more
            // bytes, "los", before the connection drops.
            auto response = streamed({{body.left(cut)}, {body.mid(cut, 3), true}}, true);
            response.breakOff = true;
            return response;
        });
    } else {
        // Lets the system choose a free port and gives it up at the end of this block, so the
        // connection is refused at once and the test need not wait for a timeout.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        server.setPort(closed.serverPort());
    } // the port is free again: nothing listens there

    const auto provider = makeProvider(vendor, m_network, server);
    std::exception_ptr error;
    if (stream) {
        auto got = std::make_shared<Collected>();
        auto probe = startCollecting(provider->stream(QStringLiteral("s"), QStringLiteral("u")), got);
        if (brokenOff) {
            // Waits for the first text before the break is let through. Otherwise the failure
            // could reach the client together with that text, and the check that it was kept would
            // depend on timing.
            QVERIFY(spinUntil([&] { return got->texts.size() == 1; }));
            m_server->release();
        }
        QVERIFY(spinUntil([&] { return probe->done; }));
        QCOMPARE(got->texts, brokenOff ? QStringList{QStringLiteral("kept")} : QStringList());
        error = got->error;
    } else {
        auto probe = startTask(provider->complete(QStringLiteral("s"), QStringLiteral("u")));
        if (brokenOff) {
            // A whole reply shows nothing until it is complete, so the arrival of the request is
            // the only sign that the call is under way.
            QVERIFY(m_server->waitForRequests(1));
            m_server->release();
        }
        QVERIFY(spinUntil([&] { return probe->done; }));
        error = probe->error;
    }
    const std::optional<TransferError> failure = errorAs<TransferError>(error);
    QVERIFY(failure);
    QVERIFY(!failure->description().isEmpty());
    QVERIFY(!failure->description().contains(kKey));
    // The exact code is compared only for the refused connection. For a body that broke off any
    // TransferError with a description will do.
    if (!brokenOff)
        QCOMPARE(failure->code(), QNetworkReply::ConnectionRefusedError);
}

void TestHostedProviders::stoppingAbortsTheRequest_data()
{
    QTest::addColumn<Vendor>("vendor");
    QTest::addColumn<QString>("how");

    for (const auto &[vendor, name] : kVendors) {
        QTest::addRow("%s: reading task cancelled", name) << vendor << QStringLiteral("cancel reader");
        QTest::addRow("%s: stream let go", name) << vendor << QStringLiteral("drop stream");
        QTest::addRow("%s: whole reply cancelled", name) << vendor << QStringLiteral("cancel reply");
    }
}

void TestHostedProviders::stoppingAbortsTheRequest()
{
    QFETCH(Vendor, vendor);
    QFETCH(QString, how);

    const QByteArray body = eventStream(vendor, {QStringLiteral("first"), QStringLiteral("never")}, "\n");
    const qsizetype cut = body.indexOf("never");
    // The second slice is held and never released, so the request can end only because the client
    // stops it.
    m_server->setHandler([=](const LocalHTTPServer::Request &) {
        return streamed({{body.left(cut)}, {body.mid(cut), true}}, true);
    });
    const auto provider = makeProvider(vendor, m_network, m_server->baseURL());

    if (how == u"cancel reply") {
        auto probe = startTask(provider->complete(QStringLiteral("s"), QStringLiteral("u")));
        QVERIFY(m_server->waitForRequests(1));
        // The body is an event stream and no usable whole reply, which does not matter here: the
        // call is cancelled while the rest is held and must end with the cancellation, not with a
        // complaint about the content.
        probe->handle.cancel();
        QVERIFY(spinUntil([&] { return probe->done; }));
        QVERIFY(probe->failedWith<CancellationError>());
    } else if (how == u"cancel reader") {
        auto got = std::make_shared<Collected>();
        auto probe = startCollecting(provider->stream(QStringLiteral("s"), QStringLiteral("u")), got);
        QVERIFY(spinUntil([&] { return got->texts.size() == 1; }));
        probe->handle.cancel();
        QVERIFY(spinUntil([&] { return probe->done; }));
        QVERIFY(errorAs<CancellationError>(got->error));
    } else {
        // Held by pointer so that the stream can be destroyed at a chosen moment, after the
        // request is out and without anyone having read from it. Letting go of it must be enough
        // to end the transfer.
        auto stream = std::make_unique<TextStream>(provider->stream(QStringLiteral("s"), QStringLiteral("u")));
        QVERIFY(m_server->waitForRequests(1));
        stream.reset();
    }
    // Checked from the server's side: the connection was closed by the client and the body never
    // finished. A client that only stopped listening would pass the checks above and leave the
    // download running.
    QVERIFY(m_server->waitForClientCloses(1));
    QCOMPARE(m_server->completedStreams(), 0);
}

void TestHostedProviders::unusableWholeReplies_data()
{
    QTest::addColumn<Vendor>("vendor");
    QTest::addColumn<QString>("how");

    for (const auto &[vendor, name] : kVendors) {
        QTest::addRow("%s: HTML page", name) << vendor << QStringLiteral("html");
        QTest::addRow("%s: empty body", name) << vendor << QStringLiteral("empty");
        QTest::addRow("%s: JSON array", name) << vendor << QStringLiteral("array");
        QTest::addRow("%s: connection reset inside the JSON", name) << vendor << QStringLiteral("reset");
    }
}

void TestHostedProviders::unusableWholeReplies()
{
    QFETCH(Vendor, vendor);
    QFETCH(QString, how);

    // A proper reply for the vendor, so the array and reset cases differ from a good answer only
    // in the one thing they test.
    const QByteArray body = wholeBody(vendor, QStringLiteral("cut"));
    m_server->setHandler([=](const LocalHTTPServer::Request &) {
        if (how == u"html") {
            auto page = LocalHTTPServer::answer(
                200, "application/json", "<!DOCTYPE html><html><body>Welcome to the captive portal</body></html>");
            page.headers = {{"Content-Type", "text/html"}};
            return page;
        }
        if (how == u"empty")
            return LocalHTTPServer::answer(200, "application/json", {});
        // The reply is complete inside the brackets, but the top level must be an object, so this
        // is unreadable and not a reply with a text.
        if (how == u"array")
            return LocalHTTPServer::answer(200, "application/json", "[" + body + "]");
        // Half the JSON, then a reset, with a length that promised all of it.
        auto response = streamed({{body.left(body.size() / 2)}});
        // Replaces the headers that streamed() set. The length of the whole body makes the half
        // that is sent recognisably incomplete.
        response.headers = {{"Content-Type", "application/json"}, {"Content-Length", QByteArray::number(body.size())}};
        response.reset = true;
        return response;
    });
    const auto provider = makeProvider(vendor, m_network, m_server->baseURL());
    const Ended ended = callToEnd(*provider, false);
    QVERIFY(ended.done);
    // A failed whole reply must give no value; an empty string in the list would mean that the
    // fault was taken for an empty answer.
    QVERIFY(ended.texts.isEmpty());
    // Qt takes some resets for a normal end and reports others: either way it is no answer.
    const std::optional<ReplyError> error = errorAs<ReplyError>(ended.error);
    if (how == u"reset" && !error) {
        QVERIFY(errorAs<TransferError>(ended.error));
        return;
    }
    QVERIFY(error);
    QCOMPARE(error->kind(), ReplyError::Kind::Unreadable);
    QCOMPARE(error->description(), QStringLiteral("サーバーの応答を読み取れません(想定した形式ではありません)。"));
}

void TestHostedProviders::brokenStreams_data()
{
    QTest::addColumn<Vendor>("vendor");
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("english");
    QTest::addColumn<QString>("description");

    const QString incomplete = QStringLiteral("サーバーの応答が途中で終わりました。");
    const QString unreadable = QStringLiteral("サーバーの応答を読み取れません(想定した形式ではありません)。");
    for (const auto &[vendor, name] : kVendors) {
        // Without a length or chunks, closing the connection is how the body ends, so HTTP itself
        // reports nothing wrong. Only the vendor's end marker or finish reason that never came
        // shows that the answer is incomplete.
        QTest::addRow("%s: body without length closed before the end", name)
            << vendor << QStringLiteral("close") << false << incomplete;
        QTest::addRow("%s: chunked body reset midway", name)
            << vendor << QStringLiteral("reset") << false << incomplete;
        QTest::addRow("%s: HTML page with status 200", name) << vendor << QStringLiteral("html") << false << unreadable;
    }
    QTest::newRow("Anthropic: closed before the end, English")
        << Vendor::Anthropic << QStringLiteral("close") << true
        << QStringLiteral("The server's answer ended before it was complete.");
}

void TestHostedProviders::brokenStreams()
{
    QFETCH(Vendor, vendor);
    QFETCH(QString, how);
    QFETCH(bool, english);
    QFETCH(QString, description);

    QVERIFY(Catalogue::setEnglish(english));
    // The first text arrives whole; once the reader has it, the rest of the body never comes.
    const QByteArray body = eventStream(vendor, {QStringLiteral("kept"), QStringLiteral("lost")}, "\n");
    const qsizetype cut = body.indexOf("lost");
    m_server->setHandler([=](const LocalHTTPServer::Request &) {
        if (how == u"html") {
            // The page mentions "data", but its line does not begin with it, so no event is found.
            // A body that holds no event at all is to be reported as unreadable and not as one
            // that ended early.
            auto page = LocalHTTPServer::answer(200, "application/json",
                                                "<html><body><p>data is on its way</p></body></html>\n");
            page.headers = {{"Content-Type", "text/html"}};
            return page;
        }
        auto response = streamed({{body.left(cut)}, {body.mid(cut, 3), true}}, how == u"reset");
        response.reset = how == u"reset";
        return response;
    });
    const auto provider = makeProvider(vendor, m_network, m_server->baseURL());
    auto got = std::make_shared<Collected>();
    auto probe = startCollecting(provider->stream(QStringLiteral("s"), QStringLiteral("u")), got);
    if (how != u"html") {
        // The first text has to be read before the connection goes, for the same reason as in
        // transferFailures. The page gives no text, so waiting for one would run into the guard
        // time.
        QVERIFY(spinUntil([&] { return got->texts.size() == 1; }));
        m_server->release();
    }
    QVERIFY(spinUntil([&] { return probe->done; }));
    QCOMPARE(got->texts, how == u"html" ? QStringList() : QStringList{QStringLiteral("kept")});
    const std::optional<ReplyError> error = errorAs<ReplyError>(got->error);
    if (how == u"reset" && !error) {
        QVERIFY(errorAs<TransferError>(got->error)); // a reset Qt did notice
        return;
    }
    QVERIFY(error);
    QCOMPARE(error->description(), description);
}

void TestHostedProviders::damagedBodies_data()
{
    QTest::addColumn<Vendor>("vendor");
    QTest::addColumn<bool>("stream");
    QTest::addColumn<QString>("how");

    // Three kinds of body for each vendor and call, eighteen rows. The good one shows that
    // compressed answers are read at all; without it, a client that refused every gzip body would
    // pass the other two.
    for (const char *how : {"good gzip", "corrupt gzip", "gzip bomb"}) {
        vendorsAndCalls(how, [how](QTestData &row) { row << QString::fromLatin1(how); });
    }
}

void TestHostedProviders::damagedBodies()
{
    QFETCH(Vendor, vendor);
    QFETCH(bool, stream);
    QFETCH(QString, how);

    LocalHTTPServer::Response response = goodAnswer(vendor, stream);
    // A stream keeps its bytes in the single slice goodAnswer made and a whole reply in `body`.
    // The compressed form goes back into the same place below.
    const QByteArray plain = stream ? response.slices.first().bytes : response.body;
    // The corrupt form keeps the first ten bytes, the length of a plain gzip header, so the format
    // is recognised and decoding fails only at the data. The low three bits of the byte after it
    // are all set: a last block of type 3, which deflate does not define.
    QByteArray encoded;
    if (how == u"good gzip")
        encoded = LocalHTTPServer::gzip(plain);
    else if (how == u"corrupt gzip")
        encoded = LocalHTTPServer::gzip(plain).left(10) + '\x07' + QByteArray(64, '\x5a'); // a reserved block type
    else {
        // 16 MiB of blanks in some 16 KiB: beyond Qt's ratio check, which begins at 10 MiB.
        // Taken in whole, it would be no event stream and too large a reply.
        static const QByteArray bomb = LocalHTTPServer::gzip(QByteArray(16 * 1024 * 1024, ' '));
        // The static array is compressed once and shared by the rows that use it.
        encoded = bomb;
    }
    response.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
    if (stream)
        response.slices = {{encoded}};
    else
        response.body = encoded;
    m_server->setHandler([=](const LocalHTTPServer::Request &) { return response; });

    const auto provider = makeProvider(vendor, m_network, m_server->baseURL());
    const Ended ended = callToEnd(*provider, stream);
    QVERIFY(ended.done);
    if (how == u"good gzip") {
        QVERIFY(!ended.error);
        QCOMPARE(ended.texts.join(QString()), QStringLiteral("ok!"));
        return;
    }
    const std::optional<ReplyError> error = errorAs<ReplyError>(ended.error);
    QVERIFY(error);
    // Damage must be told apart from an unreadable or too large reply. Only the start of the
    // description is compared, as what follows it is the detail of the particular fault.
    QCOMPARE(error->kind(), ReplyError::Kind::Damaged);
    QVERIFY(error->description().startsWith(QStringLiteral("サーバーの応答が壊れています: ")));
}

void TestHostedProviders::endlessAnswers_data()
{
    QTest::addColumn<Vendor>("vendor");
    QTest::addColumn<bool>("stream");
    QTest::addColumn<bool>("lines"); // a stream of short lines, else one line (or one JSON text)
    vendorsAndCalls("one line that never ends", [](QTestData &row) { row << false; });
    for (const auto &[vendor, name] : kVendors)
        QTest::addRow("%s stream: lines that never end", name) << vendor << true << true;
}

void TestHostedProviders::endlessAnswers()
{
    QFETCH(Vendor, vendor);
    QFETCH(bool, stream);
    QFETCH(bool, lines);

    // From a server on threads of its own, at full speed: a stream's one data line, a whole
    // reply's one JSON string, or comment lines that an event stream may carry, for ever.
    const QByteArray start = stream ? "data: {\"text\":\"" : "{\"text\":\"";
    // In the form with lines each block is 2 + 4093 + 1 = 4096 bytes and ends its line, far below
    // the 1 MiB limit for a line, so only the 256 MiB limit for a stream can stop it, after about
    // 65,536 blocks. In the other form no line break ever comes: sixteen blocks of 64 KiB and the
    // opening bytes pass the line limit, and a whole reply passes its 8 MiB after 128 blocks.
    FloodServer flood(
        lines ? FloodServer::endless(": ", ": " + QByteArray(4093, 'x') + '\n', {{"Content-Type", "text/event-stream"}})
              : FloodServer::endless(start, QByteArray(64 * 1024, 'x'), {{"Content-Type", "text/event-stream"}}));
    QVERIFY(flood.start());
    const auto provider = makeProvider(vendor, m_network, flood.baseURL());
    // Made before the call, so that bytes() covers what the call added. The answer must be bounded
    // while it is being received: a client that checked the size only afterwards would fail here
    // even with the right error.
    const MemoryGrowth growth;
    // The callback acts while the server is already sending, so data can pile up that the client
    // has not yet read. The guard time is longer than the usual one's role requires for short
    // answers, because up to 256 MiB have to go through.
    const Ended ended = callToEnd(
        *provider, stream, [&] { standStillWhileSending(flood); }, FloodServer::readGuardMs);
    QVERIFY(ended.done);
    QVERIFY2(growth.bytes() < MemoryGrowth::bound, growth.text());
    const std::optional<ReplyError> error = errorAs<ReplyError>(ended.error);
    QVERIFY(error);
    // Which limit is met depends on the row: the line limit for a stream without line breaks, the
    // stream limit for endless short lines, and the reply limit for a whole reply, where lines
    // play no part. limit() must return the same figure the description shows.
    if (stream && !lines) {
        QCOMPARE(error->kind(), ReplyError::Kind::LineTooLong);
        QCOMPARE(error->limit(), LineSplitter::defaultMaxLineBytes);
        QCOMPARE(error->description(), QStringLiteral("サーバーの応答の 1 行が長すぎます(上限 1 MiB)。"));
    } else if (stream) {
        QCOMPARE(error->kind(), ReplyError::Kind::TooLarge);
        QCOMPARE(error->limit(), HostedAPI::maxStreamBytes);
        QCOMPARE(error->description(), QStringLiteral("サーバーの応答が大きすぎます(上限 256 MiB)。"));
    } else {
        QCOMPARE(error->kind(), ReplyError::Kind::TooLarge);
        QCOMPARE(error->limit(), HostedAPI::maxReplyBytes);
        QCOMPARE(error->description(), QStringLiteral("サーバーの応答が大きすぎます(上限 8 MiB)。"));
    }
    // The server would go on for ever, so the client has to close the connection itself once it
    // has given up.
    QVERIFY(spinUntil([&] { return flood.clientCloses() == 1; }));
}

void TestHostedProviders::idleTimeout_data()
{
    QTest::addColumn<Vendor>("vendor");
    QTest::addColumn<bool>("stream");
    QTest::addColumn<bool>("afterHead"); // else: the request is never answered
    QTest::addColumn<int>("limitMs"); // long enough, after the head, for the first text to come in time
    // Nothing is ever sent in these rows, so the limit can be very short. The second group needs
    // time for the head and the first text to arrive before the silence begins.
    vendorsAndCalls("silent before the head", [](QTestData &row) { row << false << 50; });
    vendorsAndCalls("silent after the first text", [](QTestData &row) { row << true << 250; });
}

void TestHostedProviders::idleTimeout()
{
    QFETCH(Vendor, vendor);
    QFETCH(bool, stream);
    QFETCH(bool, afterHead);
    QFETCH(int, limitMs);

    // What the user reads with the real limit.
    QCOMPARE(makeProvider(vendor, m_network, m_server->baseURL())->idleTimeout(), std::chrono::seconds(60));
    QCOMPARE(TransferError::idle(HostedAPI::idleTimeout).description(),
             QStringLiteral("サーバーから 60 秒間データがありません"));

    const QByteArray body = eventStream(vendor, {QStringLiteral("first"), QStringLiteral("never")}, "\n");
    const qsizetype cut = body.indexOf("never");
    m_server->setHandler([=](const LocalHTTPServer::Request &) {
        if (!afterHead) {
            // The server takes the request and does not even send a status line, so the limit must
            // already run while the client waits for the head.
            LocalHTTPServer::Response held;
            held.hold = true;
            return held;
        }
        return streamed({{body.left(cut)}, {body.mid(cut), true}}, true);
    });
    const std::chrono::milliseconds limit(limitMs);
    const auto provider = makeProvider(vendor, m_network, m_server->baseURL(), kKey, QStringLiteral("m-1"), limit);
    const Ended ended = callToEnd(*provider, stream);
    QVERIFY(ended.done);
    // Only a stream can have delivered the first text before the silence; a whole reply has
    // nothing to give until it is complete.
    QCOMPARE(ended.texts, afterHead && stream ? QStringList{QStringLiteral("first")} : QStringList());
    const std::optional<TransferError> error = errorAs<TransferError>(ended.error);
    QVERIFY(error);
    QCOMPARE(error->code(), QNetworkReply::TimeoutError);
    // The expected figure in seconds, with decimals: 50 ms reads "0.05" and 250 ms reads "0.25".
    // Whole seconds would show both as zero.
    const QString seconds = QString::number(double(limitMs) / 1000.0);
    QCOMPARE(error->description(), QStringLiteral("サーバーから %1 秒間データがありません").arg(seconds));
    // Switches the language after the error was made: the same object must now describe itself in
    // English, so the text is put together when it is asked for and not when the error is raised.
    QVERIFY(Catalogue::setEnglish(true));
    QCOMPARE(error->description(), QStringLiteral("No data from the server for %1 s").arg(seconds));
}

void TestHostedProviders::redirects_data()
{
    QTest::addColumn<Vendor>("vendor");
    QTest::addColumn<bool>("stream");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("sameOrigin"); // else: to a second server on another port
    QTest::addColumn<bool>("followed");

    // Thirty rows here and twelve in each of the two loops below. Another port on the same host is
    // already another origin, so no status may lead there.
    for (const int status : {301, 302, 303, 307, 308}) {
        const QByteArray what = "to another port with " + QByteArray::number(status);
        vendorsAndCalls(what.constData(), [status](QTestData &row) { row << status << false << false; });
    }
    // With 307 and 308 the method and the body stay the same, so a POST can be repeated at the new
    // address. With 301 and 303 it would usually turn into a GET without the prompt, so those are
    // refused even within the origin.
    for (const int status : {307, 308}) {
        const QByteArray what = "within the origin with " + QByteArray::number(status);
        vendorsAndCalls(what.constData(), [status](QTestData &row) { row << status << true << true; });
    }
    for (const int status : {301, 303}) {
        const QByteArray what = "within the origin with " + QByteArray::number(status) + ", which would lose the POST";
        vendorsAndCalls(what.constData(), [status](QTestData &row) { row << status << true << false; });
    }
}

void TestHostedProviders::redirects()
{
    QFETCH(Vendor, vendor);
    QFETCH(bool, stream);
    QFETCH(int, status);
    QFETCH(bool, sameOrigin);
    QFETCH(bool, followed);

    // The second server answers as the vendor would, so a request that reached it would succeed.
    LocalHTTPServer other;
    QVERIFY(other.listen());
    other.setHandler([=](const LocalHTTPServer::Request &) { return goodAnswer(vendor, stream); });
    // Both targets are resolved against a running server. Following the redirect would therefore
    // succeed, and a refusal can't be confused with a failed connection.
    const QUrl target = sameOrigin ? m_server->baseURL().resolved(QUrl(QStringLiteral("/moved")))
                                   : other.baseURL().resolved(QUrl(QStringLiteral("/v1/anything")));
    m_server->setHandler([=](const LocalHTTPServer::Request &request) {
        // Only the new address gets the real answer, and all other targets are redirected. A
        // followed redirect hence makes exactly two requests at this server.
        if (request.target == "/moved")
            return goodAnswer(vendor, stream);
        LocalHTTPServer::Response redirect = LocalHTTPServer::answer(status, "application/json", "moved");
        redirect.headers.append(qMakePair(QByteArray("Location"), target.toEncoded()));
        return redirect;
    });

    const auto provider = makeProvider(vendor, m_network, m_server->baseURL());
    const Ended ended = callToEnd(*provider, stream);
    QVERIFY(ended.done);
    // Checked for all rows and before the outcome: neither the key nor the prompt may reach the
    // second server, even if the call is reported as failed afterwards.
    QVERIFY(other.requests().isEmpty());
    if (followed) {
        QVERIFY(!ended.error);
        QCOMPARE(ended.texts.join(QString()), QStringLiteral("ok!"));
        QCOMPARE(m_server->requests().size(), 2);
        const auto &first = m_server->requests().at(0);
        const auto &again = m_server->requests().at(1);
        QCOMPARE(again.method, QByteArray("POST"));
        QCOMPARE(again.body, first.body);
        // Compares all three key headers whichever vendor is tested. For those it does not use,
        // both sides are empty and agree; for the one it does use, the key must have gone along to
        // the new address.
        for (const QByteArray name : {"authorization", "x-api-key", "x-goog-api-key"})
            QCOMPARE(again.headers.value(name), first.headers.value(name));
        return;
    }
    QCOMPARE(m_server->requests().size(), 1);
    QVERIFY(ended.texts.isEmpty());
    const std::optional<ReplyError> error = errorAs<ReplyError>(ended.error);
    QVERIFY(error);
    // The refusal is an error of its own kind and carries the status, so it is not read as the
    // server refusing the request, which would be an APIError.
    QCOMPARE(error->kind(), ReplyError::Kind::RedirectRefused);
    QCOMPARE(error->status(), status);
    QVERIFY(error->description().contains(QString::number(status)));
}

// The network classes need an application object and an event loop but no window, so the main
// without a GUI is enough.
QTEST_GUILESS_MAIN(TestHostedProviders)
#include "tst_hostedproviders.moc"
