// The Whisper runtime over a Whisper server, against a local server that speaks the protocol (and
// checks every request as a server reads it) and plays the hostile one. The answers follow the
// documented forms of OpenAI's transcription API (verbose_json: segments with their measures,
// words beside them), of the faster-whisper servers (words inside each segment, with their leading
// blank) and of whisper.cpp's whisper-server (tokens as words, no compression ratio or no-speech
// probability, failures as {"error": …}, no model list).

#include "core/text/catalogue.h"
#include "fakewhisperserver.h"
#include "localhttpserver.h"
#include "platform/whisperserverruntime.h"
#include "testsupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

#include <cmath>

using namespace tovra;
using namespace tovra::test;

// Runs a WhisperServerRuntime against an in-process fake server and checks three things: the
// request that arrived, the WhisperResult that came back, and the wording of the error when a call
// fails. The usual path is runtimeFor, then load, which makes the runtime check the model, then
// transcribe, then spinning the event loop until the probe is done. A stored exception is read
// through messageOf. Each test run, data rows included, gets a new server from init, so request
// counts start at zero, while the network access manager is shared. The expected messages are
// Japanese, so the catalogue must be off English when a test starts.
Q_DECLARE_METATYPE(tovra::test::FakeWhisperServer::Shape)

namespace {

// The key runtimeFor sends unless told otherwise. It is distinctive enough to search for: tests
// expect it in the Authorization header, and expect it gone from an error message even when the
// server echoed it.
const QString kKey = QStringLiteral("sk-whisper-0123456789");

// Decodes the literals as UTF-8, which the Japanese rows need to compare equal to the text the
// runtime returns.
QStringList strings(std::initializer_list<const char *> texts)
{
    QStringList list;
    for (const char *text : texts)
        list << QString::fromUtf8(text);
    return list;
}

// Finishes at once with the given server. The parameter is taken by value so that the coroutine
// frame owns its copy; a reference could dangle if the task ran after the caller's object was
// gone.
Task<WhisperServerRuntime::Server> readyServer(WhisperServerRuntime::Server server)
{
    co_return server;
}

// A quiet sine at 16000 samples a second, with its peak at half of full scale, so nothing in it is
// clipped by itself. The length follows from the duration: tone(1.5) has 24000 samples, tone(2)
// has 32000.
std::vector<float> tone(double seconds)
{
    std::vector<float> samples(std::size_t(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.5f * float(std::sin(double(i) * 0.05));
    return samples;
}

// Short limits, so that a test of a silent server ends soon. With nothing added per second of
// audio, the limit is the same 3 seconds for any clip. The rows of hostileAnswers_data spell out
// that 3 in the expected messages, so the two have to change together.
WhisperServerRuntime::Limits quick()
{
    WhisperServerRuntime::Limits limits;
    limits.fixedSeconds = 3;
    limits.secondsPerAudioSecond = 0;
    limits.checkSeconds = 3;
    return limits;
}

std::shared_ptr<WhisperServerRuntime> runtimeFor(QNetworkAccessManager &network, const QString &address,
                                                 WhisperServerRuntime::Limits limits = quick(),
                                                 const QString &key = kKey)
{
    WhisperServerRuntime::Server server{address, key};
    // The lambda keeps its own copy of the address and key, so it can still be called after
    // runtimeFor has returned.
    auto source = [server] { return readyServer(server); };
    return std::make_shared<WhisperServerRuntime>(network, source, limits);
}

} // namespace

// Qt Test runs the private slots; the helpers in the plain private section are not picked up as
// tests. A new test therefore has to be declared among the slots, and its table in a slot of the
// same name ending in _data.
class TestWhisperServerRuntime : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void endpoints_data();
    void endpoints();
    void requestOnTheWire_data();
    void requestOnTheWire();
    void answers_data();
    void answers();
    void modelCheck_data();
    void modelCheck();
    void refusals_data();
    void refusals();
    void hostileAnswers_data();
    void hostileAnswers();
    void endlessAnswer();
    void redirects_data();
    void redirects();
    void overlappingCallsTakeTurns();
    void longAudioIsNotSent();
    void unreachableServer();

private:
    std::shared_ptr<WhisperTranscriber> load(WhisperServerRuntime &runtime,
                                             const QString &model = QStringLiteral("whisper-1"));
    std::shared_ptr<Probe<std::vector<WhisperResult>>> transcribe(WhisperTranscriber &transcriber,
                                                                  std::vector<float> samples, bool words,
                                                                  const QString &language = QStringLiteral("en"));
    std::exception_ptr loadError(WhisperServerRuntime &runtime, const QString &model);
    static QString messageOf(const std::exception_ptr &error);

    // Outlives the runtimes that refer to it, since those are locals of the test functions.
    QNetworkAccessManager m_network;
    // Replaced by init for each run. Checks such as "exactly one transcription" rely on its
    // records starting empty.
    std::unique_ptr<FakeWhisperServer> m_server;
};

void TestWhisperServerRuntime::init()
{
    QVERIFY(Catalogue::setEnglish(false));
    m_server = std::make_unique<FakeWhisperServer>();
    QVERIFY(m_server->listen());
}

void TestWhisperServerRuntime::cleanup()
{
    m_server.reset();
    // modelCheck switches to English, and a failed QVERIFY returns from a test at once, so the
    // language is put back here and not at the end of that test.
    QVERIFY(Catalogue::setEnglish(false));
}

// Turns a probe's stored exception into text to compare. With no exception the result is an empty
// string, so a test that expected a failure fails on its message check and does not crash. An
// exception of another type is labelled as such, which shows in the test output that the runtime
// let something else through.
QString TestWhisperServerRuntime::messageOf(const std::exception_ptr &error)
{
    try {
        // std::rethrow_exception must not be given a null pointer.
        if (error)
            std::rethrow_exception(error);
    } catch (const WhisperRuntimeError &failure) {
        return failure.message();
    } catch (const std::exception &other) {
        return QStringLiteral("not a WhisperRuntimeError: ") + QString::fromUtf8(other.what());
    }
    return {};
}

// Creates a transcriber and waits up to 20 seconds for the runtime's model check. A timeout, an
// error or a missing value all come back as null, so callers test the pointer before using it. The
// reason is not passed on; a test that needs it uses loadError.
std::shared_ptr<WhisperTranscriber> TestWhisperServerRuntime::load(WhisperServerRuntime &runtime, const QString &model)
{
    WhisperConfig config;
    config.model = model;
    const auto probe = startTask(runtime.createTranscriber(config));
    if (!spinUntil([&] { return probe->done; }, 20000) || probe->error || !probe->value)
        return nullptr;
    return *probe->value;
}

// The counterpart of load for rows in which creating the transcriber may fail: it returns the
// recorded exception, or null when none was recorded.
std::exception_ptr TestWhisperServerRuntime::loadError(WhisperServerRuntime &runtime, const QString &model)
{
    WhisperConfig config;
    config.model = model;
    const auto probe = startTask(runtime.createTranscriber(config));
    spinUntil([&] { return probe->done; }, 20000);
    return probe->error;
}

// Starts the call and returns without waiting. The caller spins until the probe is done, and keeps
// the transcriber alive until then, because only a reference to it is passed in. Starting without
// waiting is what lets overlappingCallsTakeTurns have two calls open at once.
std::shared_ptr<Probe<std::vector<WhisperResult>>> TestWhisperServerRuntime::transcribe(WhisperTranscriber &transcriber,
                                                                                        std::vector<float> samples,
                                                                                        bool words,
                                                                                        const QString &language)
{
    WhisperDecodingOptions options;
    options.language = language;
    options.wordTimestamps = words;
    return startTask(transcriber.transcribe(std::move(samples), options));
}

void TestWhisperServerRuntime::endpoints_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("transcriptions"); // empty: refused
    QTest::addColumn<QString>("models"); // empty: no list

    QTest::newRow("OpenAI-compatible base") << "http://127.0.0.1:8000/v1"
                                            << "http://127.0.0.1:8000/v1/audio/transcriptions"
                                            << "http://127.0.0.1:8000/v1/models";
    QTest::newRow("blanks and slashes") << "  https://api.openai.com/v1//  "
                                        << "https://api.openai.com/v1/audio/transcriptions"
                                        << "https://api.openai.com/v1/models";
    // An address ending in /inference is already the full endpoint, so nothing is appended and
    // there is no list to ask for.
    QTest::newRow("whisper.cpp's own endpoint") << "http://localhost:8080/inference"
                                                << "http://localhost:8080/inference"
                                                << "";
    QTest::newRow("empty") << "   "
                           << ""
                           << "";
    QTest::newRow("not http") << "ftp://127.0.0.1/v1"
                              << ""
                              << "";
    QTest::newRow("no host") << "http:///v1"
                             << ""
                             << "";
    // Refused, because a path added to the end of this address would land inside the query.
    QTest::newRow("a query") << "http://127.0.0.1:8000/v1?key=x"
                             << ""
                             << "";
}

void TestWhisperServerRuntime::endpoints()
{
    QFETCH(QString, address);
    QFETCH(QString, transcriptions);
    QFETCH(QString, models);
    const auto found = WhisperServerRuntime::endpoints(address);
    // The empty column stands for a refusal, so an address that should be refused but is accepted
    // fails here, as does the reverse.
    QCOMPARE(found.has_value(), !transcriptions.isEmpty());
    if (!found)
        return;
    QCOMPARE(found->transcriptions.toString(), transcriptions);
    // A missing model list is compared as a null string, which Qt treats as equal to the row's
    // empty one.
    QCOMPARE(found->models ? found->models->toString() : QString(), models);
}

void TestWhisperServerRuntime::requestOnTheWire_data()
{
    QTest::addColumn<bool>("words");
    QTest::addColumn<QString>("language");
    QTest::newRow("the live pass, English") << false << "en";
    QTest::newRow("the final pass, Japanese") << true << "ja";
}

// Sends one clip and compares the form the server parsed, field by field, with what was asked for.
// The fields are compared as lists, so a field sent twice fails as surely as a missing one.
void TestWhisperServerRuntime::requestOnTheWire()
{
    QFETCH(bool, words);
    QFETCH(QString, language);
    const auto runtime = runtimeFor(m_network, m_server->address());
    const auto transcriber = load(*runtime);
    QVERIFY(transcriber);

    std::vector<float> samples = tone(1.5);
    samples[10] = 2.0f; // clipped to full scale
    samples[11] = -2.0f;
    const auto probe = transcribe(*transcriber, samples, words, language);
    QVERIFY(spinUntil([&] { return probe->done; }));
    QVERIFY2(!probe->error, qPrintable(messageOf(probe->error)));

    // The server read the form strictly and found every field once, as sent.
    QCOMPARE(m_server->malformed(), 0);
    // Exactly one: the model check in load was settled by the server's list and added no silent
    // clip of its own.
    QCOMPARE(m_server->transcriptions().size(), 1);
    const TranscriptionRequest &sent = m_server->transcriptions().first();
    QCOMPARE(sent.fields.value("model"), QByteArrayList{"whisper-1"});
    QCOMPARE(sent.fields.value("language"), QByteArrayList{language.toUtf8()});
    QCOMPARE(sent.fields.value("temperature"), QByteArrayList{"0"});
    QCOMPARE(sent.fields.value("response_format"), QByteArrayList{"verbose_json"});
    // The order counts, since lists are compared element by element: "segment" comes first, and
    // "word" follows only when word times were asked for.
    QCOMPARE(sent.fields.value("timestamp_granularities[]"),
             words ? QByteArrayList({"segment", "word"}) : QByteArrayList{"segment"});
    QCOMPARE(sent.authorization, "Bearer " + kKey.toUtf8()); // this computer: the key goes
    QCOMPARE(sent.samples.size(), samples.size());
    // The margin is one and a half steps of 1/32768, about 0.000046. Sample 10 was 2.0 and is
    // expected at 1.0, yet a signed 16-bit value reaches only 32767/32768, one step short, and the
    // margin has to admit that.
    for (std::size_t i = 0; i < samples.size(); ++i)
        QVERIFY(std::abs(sent.samples[i] - std::clamp(samples[i], -1.0f, 1.0f)) <= 1.5f / 32768.0f);
    const LocalHTTPServer::Request &wire = m_server->http().requests().last();
    QVERIFY(wire.headers.value("content-type").startsWith("multipart/form-data; boundary="));
    // A missing header would read as 0 and fail against the non-empty body, so this also proves
    // that the length was declared.
    QCOMPARE(wire.headers.value("content-length").toLongLong(), wire.body.size());
}

// Canned answers and what the runtime must make of them. The measures column holds three numbers
// for each segment, so a row with two segments lists six and a row without segments lists none.
void TestWhisperServerRuntime::answers_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("texts"); // per segment
    QTest::addColumn<QList<float>>("measures"); // avg_logprob, compression_ratio, no_speech_prob per segment
    QTest::addColumn<QStringList>("words"); // "text@start-end", every segment's in order

    const QList<ClipWord> english{{QStringLiteral("go"), 0.5, 0.72}, {QStringLiteral("forward"), 0.78, 1.15}};
    const QList<ClipWord> japanese{{QStringLiteral("前へ"), 0.5, 0.72}, {QStringLiteral("進んで"), 0.78, 1.15}};
    using Shape = FakeWhisperServer::Shape;
    QTest::newRow("faster-whisper: words in the segment")
        << FakeWhisperServer::verboseJSON(english, true, Shape::SegmentWords) << strings({" go forward"})
        << QList<float>{-0.25f, 1.1f, 0.01f} << strings({"go@0.50-0.72", " forward@0.78-1.15"});
    // The words arrive without blanks, but the result must carry them as the segment's text does:
    // in " go forward" a blank stands before "forward", so the word becomes " forward". The first
    // word stays "go", although the text begins with a blank.
    QTest::newRow("OpenAI: words beside, without blanks")
        << FakeWhisperServer::verboseJSON(english, true, Shape::TopLevelWords) << strings({" go forward"})
        << QList<float>{-0.25f, 1.1f, 0.01f} << strings({"go@0.50-0.72", " forward@0.78-1.15"});
    // Guards against adding a blank before each later word: the segment's text has none between 前へ
    // and 進んで, so the words must stay as they came.
    QTest::newRow("OpenAI: Japanese words, no blanks")
        << FakeWhisperServer::verboseJSON(japanese, false, Shape::TopLevelWords) << strings({"前へ進んで"})
        << QList<float>{-0.25f, 1.1f, 0.01f} << strings({"前へ@0.50-0.72", "進んで@0.78-1.15"});
    // With no segments in the answer, the whole text becomes one segment with zero measures and no
    // words.
    QTest::newRow("only a text") << FakeWhisperServer::verboseJSON(english, true, Shape::TextOnly)
                                 << strings({" go forward"}) << QList<float>{0, 0, 0} << QStringList();
    // No segments are expected, but answers() still requires one WhisperResult, so silence is an
    // empty result and not an error.
    QTest::newRow("a blank text is no segment")
        << QByteArray(R"({"text":"  "})") << QStringList() << QList<float>() << QStringList();
    // whisper-server: tokens as words with their blanks, no compression ratio or no-speech
    // probability (the engine's rules for missing measures).
    QTest::newRow("whisper.cpp's verbose_json")
        << QByteArray(R"({"task":"transcribe","language":"english","duration":2.0,"text":" Go forward.",)"
                      R"("segments":[{"id":0,"text":" Go forward.","start":0.0,"end":1.2,"tokens":[1,2,3],)"
                      R"("words":[{"word":" Go","start":0.1,"end":0.3,"t_dtw":-1,"probability":0.9},)"
                      R"({"word":" forward","start":0.3,"end":0.9,"t_dtw":-1,"probability":0.8},)"
                      R"({"word":".","start":0.9,"end":1.0,"t_dtw":-1,"probability":0.9}],)"
                      R"("temperature":0.0,"avg_logprob":-0.3}]})")
        << strings({" Go forward."}) << QList<float>{-0.3f, 0, 0}
        << strings({" Go@0.10-0.30", " forward@0.30-0.90", ".@0.90-1.00"});
    // The word at 0.2 to 0.4 falls in the segment from 0 to 1, the one at 1.2 to 1.4 in the
    // segment from 1 to 2. The measures the answer leaves out are expected as 0.
    QTest::newRow("two segments share the words beside them by time")
        << QByteArray(R"({"text":"a b","segments":[{"start":0,"end":1,"text":" a","no_speech_prob":0.2},)"
                      R"({"start":1,"end":2,"text":" b","no_speech_prob":0.7}],)"
                      R"("words":[{"word":"a","start":0.2,"end":0.4},{"word":"b","start":1.2,"end":1.4}]})")
        << strings({" a", " b"}) << QList<float>{0, 0, 0.2f, 0, 0, 0.7f} << strings({"a@0.20-0.40", "b@1.20-1.40"});
}

// Flattens the result into three lists that match the columns of the table. The clip's content has
// no bearing, because the server gives the row's body whatever it receives.
void TestWhisperServerRuntime::answers()
{
    QFETCH(QByteArray, body);
    QFETCH(QStringList, texts);
    QFETCH(QList<float>, measures);
    QFETCH(QStringList, words);
    m_server->setAnswer([body](const TranscriptionRequest &) { return json(body); });
    const auto runtime = runtimeFor(m_network, m_server->address());
    const auto transcriber = load(*runtime);
    QVERIFY(transcriber);
    const auto probe = transcribe(*transcriber, tone(1.2), true);
    QVERIFY(spinUntil([&] { return probe->done; }));
    QVERIFY2(!probe->error, qPrintable(messageOf(probe->error)));
    QCOMPARE(probe->value->size(), std::size_t(1));
    const WhisperResult &result = probe->value->front();
    QStringList gotTexts;
    QList<float> gotMeasures;
    QStringList gotWords;
    for (const WhisperSegment &segment : result.segments) {
        gotTexts << segment.text;
        gotMeasures << segment.avgLogProb << segment.compressionRatio << segment.noSpeechProb;
        // Times are compared as text with two decimals, so that rounding in the last binary digits
        // cannot fail a row.
        for (const WhisperWord &word : segment.words)
            gotWords << QStringLiteral("%1@%2-%3")
                            .arg(word.text, QString::number(word.start, 'f', 2), QString::number(word.end, 'f', 2));
    }
    QCOMPARE(gotTexts, texts);
    QCOMPARE(gotMeasures, measures);
    QCOMPARE(gotWords, words);
}

void TestWhisperServerRuntime::modelCheck_data()
{
    QTest::addColumn<bool>("listsModels");
    QTest::addColumn<QString>("model");
    QTest::addColumn<bool>("inference"); // whisper.cpp's own endpoint as the address
    QTest::addColumn<bool>("loads");
    QTest::addColumn<int>("silentClips"); // transcriptions the check sent

    QTest::newRow("listed") << true << "whisper-1" << false << true << 0;
    QTest::newRow("a name with a slash") << true << "Systran/faster-whisper-small" << false << true << 0;
    // The list alone decides: the model is missing from it, so loading fails and no silent clip is
    // sent to try it.
    QTest::newRow("not listed") << true << "large-v9" << false << false << 0;
    QTest::newRow("no list: a silent clip answers") << false << "anything" << false << true << 1;
    // The fake server would list its models here, but an /inference address has no list endpoint,
    // so the silent clip decides. An empty model name is accepted.
    QTest::newRow("whisper.cpp's /inference") << true << "" << true << true << 1;
}

void TestWhisperServerRuntime::modelCheck()
{
    QFETCH(bool, listsModels);
    QFETCH(QString, model);
    QFETCH(bool, inference);
    QFETCH(bool, loads);
    QFETCH(int, silentClips);
    m_server->models = {QStringLiteral("whisper-1"), QStringLiteral("Systran/faster-whisper-small")};
    m_server->listsModels = listsModels;
    // An empty text is a valid answer to the silent clip; the check needs the server to reply in
    // the right form, not to hear anything.
    m_server->setAnswer([](const TranscriptionRequest &) { return json(R"({"text":""})"); });
    // The trailing slash is stripped first, or the address would contain "//inference".
    const QString address = inference
        ? m_server->http().baseURL().toString(QUrl::StripTrailingSlash) + QStringLiteral("/inference")
        : m_server->address();
    const auto runtime = runtimeFor(m_network, address);
    const std::exception_ptr error = loadError(*runtime, model);
    // Counted before the English part below loads a second time, so the number belongs to one
    // check.
    QCOMPARE(m_server->transcriptions().size(), silentClips);
    QCOMPARE(m_server->malformed(), 0);
    if (loads) {
        QVERIFY2(!error, qPrintable(messageOf(error)));
        return;
    }
    // The server, the model, what it has and the setting to change.
    const QString message = messageOf(error);
    // Only the row "not listed" gets this far, which is why the model's name is fixed in these
    // checks. The message names the transcription endpoint, although it was the list that settled
    // the matter.
    QVERIFY2(message.contains(m_server->address() + QStringLiteral("/audio/transcriptions")), qPrintable(message));
    QVERIFY2(message.contains(u"「large-v9」"), qPrintable(message));
    QVERIFY2(message.contains(u"whisper-1, Systran/faster-whisper-small"), qPrintable(message));
    QVERIFY2(message.contains(u"設定 → AI モデル → Whisper サーバー の「モデル」"), qPrintable(message));
    // The same runtime is asked again after the switch, so the wording has to be chosen when the
    // failure occurs and not when the runtime is built.
    QVERIFY(Catalogue::setEnglish(true));
    const QString english = messageOf(loadError(*runtime, model));
    QVERIFY2(english.contains(u"Settings → AI models → Whisper server"), qPrintable(english));
    QVERIFY2(english.contains(u"“large-v9”"), qPrintable(english));
}

void TestWhisperServerRuntime::refusals_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("quoted"); // the server's own message as the error quotes it
    QTest::addColumn<QString>("setting");

    // Only error.message is quoted, not the JSON around it.
    QTest::newRow("400, OpenAI's error") << 400 << QByteArray("application/json")
                                         << QByteArray(R"({"error":{"message":"Invalid language 'xx'.",)"
                                                       R"("type":"invalid_request_error"}})")
                                         << "Invalid language 'xx'."
                                         << "「アドレス」「モデル」「API キー」";
    // The server repeats the key in its message; the quote must show *** in its place.
    QTest::newRow("401, the key echoed") << 401 << QByteArray("application/json")
                                         << QByteArray(R"({"error":{"message":"Incorrect API key provided: )")
            + kKey.toUtf8() + R"("}})"
                                         << "Incorrect API key provided: ***"
                                         << "「API キー」";
    // The page is reduced to its readable text: tags and the content of the style element are
    // dropped, &quot; becomes a quotation mark, and the heading and the paragraph are parted by
    // one blank.
    QTest::newRow("404, a page") << 404 << QByteArray("text/html")
                                 << QByteArray("<html><head><style>p{}</style></head><body><h1>Not Found</h1>"
                                               "<p>The model &quot;x&quot; does not exist</p></body></html>")
                                 << "Not Found The model \"x\" does not exist"
                                 << "「アドレス」(多くのサーバーは末尾に /v1 が要ります)と「モデル」";
    QTest::newRow("413, plain text") << 413 << QByteArray("text/plain") << QByteArray("Payload Too Large")
                                     << "Payload Too Large"
                                     << "ストリーミング窓長";
    // Covers a second form, the message under "detail", and the cap on its length: 1000 characters
    // are cut to 299 and an ellipsis, 300 in all.
    QTest::newRow("500, a long message") << 500 << QByteArray("application/json")
                                         << QByteArray(R"({"detail":")") + QByteArray(1000, 'x') + R"("})"
                                         << QString(299, u'x') + u'…' << "「アドレス」「モデル」「API キー」";
    // With an empty body the message says so in words, so it does not end in an empty quote.
    QTest::newRow("500, nothing said") << 500 << QByteArray() << QByteArray() << "(サーバーからのメッセージなし)"
                                       << "「アドレス」「モデル」「API キー」";
}

void TestWhisperServerRuntime::refusals()
{
    QFETCH(int, status);
    QFETCH(QByteArray, type);
    QFETCH(QByteArray, body);
    QFETCH(QString, quoted);
    QFETCH(QString, setting);
    // Only transcriptions get this answer; the model list still works, so load succeeds and the
    // refusal meets the clip itself.
    m_server->setAnswer([=](const TranscriptionRequest &) { return LocalHTTPServer::answer(status, type, body); });
    const auto runtime = runtimeFor(m_network, m_server->address());
    const auto transcriber = load(*runtime);
    QVERIFY(transcriber);
    const auto probe = transcribe(*transcriber, tone(1), false);
    QVERIFY(spinUntil([&] { return probe->done; }));
    const QString message = messageOf(probe->error);
    const QString server = m_server->address() + QStringLiteral("/audio/transcriptions");
    // The blank after %3 matters: it fixes where the quote ends, so a quote that was not cut, or
    // that had more text behind it, would not match.
    QVERIFY2(message.startsWith(QStringLiteral("Whisper サーバー %1 が要求を断りました(HTTP %2): %3 ")
                                    .arg(server, QString::number(status), quoted)),
             qPrintable(message));
    QVERIFY2(message.contains(setting), qPrintable(message));
    QVERIFY(!message.contains(kKey));
}

void TestWhisperServerRuntime::hostileAnswers_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<bool>("atModels"); // the hostile answer comes to the model check
    QTest::addColumn<QString>("expected");

    QTest::newRow("a page for the list") << "html" << true << "の答えは Whisper サーバーのものではありません";
    QTest::newRow("a page for the transcription") << "html" << false << "の答えは Whisper サーバーのものではありません";
    QTest::newRow("another JSON") << "json" << false << "の答えは Whisper サーバーのものではありません";
    // The HTTP status reports success, so the failure has to be recognised from the body.
    QTest::newRow("whisper.cpp's failure with 200")
        << "error200" << false << "が文字起こしに失敗しました: failed to read WAV file";
    QTest::newRow("a cut list") << "cut" << true << "の答えが途中で切れました";
    QTest::newRow("a cut transcription") << "cut" << false << "の答えが途中で切れました";
    // Bytes keep coming, so a timer restarted by each one would not run out. At one byte every 300
    // ms about ten arrive in 3 seconds, which shows that the limit covers the whole answer.
    QTest::newRow("one byte a second") << "trickle" << false << "が 3 秒以内に答えませんでした";
    QTest::newRow("no answer at all") << "hold" << true << "が 3 秒以内に答えませんでした";
}

void TestWhisperServerRuntime::hostileAnswers()
{
    QFETCH(QString, what);
    QFETCH(bool, atModels);
    QFETCH(QString, expected);
    const QByteArray good = FakeWhisperServer::verboseJSON({{QStringLiteral("go"), 0.1, 0.3}}, true,
                                                           FakeWhisperServer::Shape::SegmentWords);
    auto hostile = [what, good]() {
        if (what == u"html")
            return html("<html><body><h1>Welcome to nginx!</h1></body></html>");
        if (what == u"json")
            return json(R"({"object":"list","models":[]})");
        if (what == u"error200")
            return json(R"({"error":"failed to read WAV file"})");
        LocalHTTPServer::Response response = json(good);
        if (what == u"cut") {
            // Declares 100 bytes more than the full answer has, then sends half of the answer and
            // breaks off, so the client knows that bytes are missing.
            response.headers.append({"Content-Length", QByteArray::number(good.size() + 100)});
            response.slices = {{good.left(good.size() / 2)}};
            response.breakOff = true;
            return response;
        }
        if (what == u"hold") {
            response.hold = true;
            return response;
        }
        // One byte at a time, each waiting for a release that comes every 300 ms.
        response.slices.clear();
        for (const char c : good)
            response.slices.append({QByteArray(1, c), true});
        // Chunked, so no length has to be declared for a body sent in pieces.
        response.chunked = true;
        return response;
    };
    FakeWhisperServer *server = m_server.get();
    // This handler takes over both paths, so the one that is not under test must be given a good
    // answer here too.
    server->http().setHandler([=](const LocalHTTPServer::Request &request) -> LocalHTTPServer::Response {
        const bool models = request.url().path() == u"/v1/models";
        // Picks the one request to spoil. With atModels true it is the model list; with atModels
        // false the list is good and the transcription is spoiled.
        if (models == atModels)
            return hostile();
        if (models)
            return json(R"({"object":"list","data":[{"id":"whisper-1","object":"model"}]})");
        return json(good);
    });
    // A local, so its ticks stop before cleanup destroys the server they use.
    QTimer trickle;
    connect(&trickle, &QTimer::timeout, this, [server] { server->http().release(); });
    trickle.start(300);

    const auto runtime = runtimeFor(m_network, m_server->address());
    QString message;
    // A spoiled list makes creating the transcriber fail; otherwise that step must succeed before
    // the transcription can meet the bad answer.
    if (atModels) {
        message = messageOf(loadError(*runtime, QStringLiteral("whisper-1")));
    } else {
        const auto transcriber = load(*runtime);
        QVERIFY(transcriber);
        const auto probe = transcribe(*transcriber, tone(1), true);
        QVERIFY(spinUntil([&] { return probe->done; }));
        message = messageOf(probe->error);
    }
    QVERIFY2(message.contains(expected), qPrintable(message));
    QVERIFY2(message.contains(m_server->address()), qPrintable(message));
    QVERIFY2(message.contains(u"設定 → AI モデル → Whisper サーバー の「"), qPrintable(message));
}

void TestWhisperServerRuntime::endlessAnswer()
{
    // A body that never ends, at full speed, for the model list: given up at the reply's cap with
    // the memory bounded.
    FloodServer flood(FloodServer::endless(R"({"object":"list","data":[{"id":")", QByteArray(64 * 1024, 'x'),
                                           {{"Content-Type", "application/json"}}));
    QVERIFY(flood.start());
    // Uses the default limits and not quick(), because a limit of 3 seconds could end the read
    // before the size cap does, and the message expected below is the cap's.
    const auto runtime =
        runtimeFor(m_network, flood.baseURL().toString(QUrl::StripTrailingSlash) + QStringLiteral("/v1"),
                   WhisperServerRuntime::Limits{});
    const MemoryGrowth growth;
    WhisperConfig config;
    config.model = QStringLiteral("whisper-1");
    const auto probe = startTask(runtime->createTranscriber(config));
    standStillWhileSending(flood);
    QVERIFY(spinUntil([&] { return probe->done; }, FloodServer::readGuardMs));
    QVERIFY2(growth.bytes() < MemoryGrowth::bound, growth.text());
    const QString message = messageOf(probe->error);
    QVERIFY2(message.contains(u"の答えが大きすぎます(上限 4 MiB)"), qPrintable(message));
    // The server must see the client close its connection; otherwise the body could go on arriving
    // behind a call that has already ended.
    QVERIFY(spinUntil([&] { return flood.clientCloses() == 1; }));
}

void TestWhisperServerRuntime::redirects_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("sameOrigin");
    QTest::addColumn<bool>("followed");
    // A 307 would keep the POST and its body, so following it is technically possible; the other
    // port alone makes it another origin and rules it out.
    QTest::newRow("307 to another port") << 307 << false << false;
    QTest::newRow("302 to another port") << 302 << false << false;
    QTest::newRow("308 within the origin") << 308 << true << true;
    QTest::newRow("303 within the origin, which would lose the POST") << 303 << true << false;
}

void TestWhisperServerRuntime::redirects()
{
    QFETCH(int, status);
    QFETCH(bool, sameOrigin);
    QFETCH(bool, followed);
    // The other server answers as a Whisper server would: a request that reached it would succeed.
    FakeWhisperServer other;
    QVERIFY(other.listen());
    // Within the origin the target is a path that the handler below answers; otherwise it is the
    // real transcription path of the second server.
    const QUrl target = sameOrigin ? m_server->http().baseURL().resolved(QUrl(QStringLiteral("/v1/moved")))
                                   : other.http().baseURL().resolved(QUrl(QStringLiteral("/v1/audio/transcriptions")));
    const QByteArray good = FakeWhisperServer::verboseJSON({{QStringLiteral("go"), 0.1, 0.3}}, true,
                                                           FakeWhisperServer::Shape::SegmentWords);
    m_server->http().setHandler([=](const LocalHTTPServer::Request &request) {
        if (request.url().path() == u"/v1/models")
            return json(R"({"object":"list","data":[{"id":"whisper-1","object":"model"}]})");
        // Answered before the redirect below, or a followed request would be redirected again.
        if (request.url().path() == u"/v1/moved")
            return json(good);
        LocalHTTPServer::Response redirect = LocalHTTPServer::answer(status, "text/plain", "moved");
        redirect.headers.append(qMakePair(QByteArray("Location"), target.toEncoded()));
        return redirect;
    });
    const auto runtime = runtimeFor(m_network, m_server->address());
    const auto transcriber = load(*runtime);
    QVERIFY(transcriber);
    const auto probe = transcribe(*transcriber, tone(1), true);
    QVERIFY(spinUntil([&] { return probe->done; }));
    // Checked ahead of the branch, so it holds for followed and refused redirects alike.
    QVERIFY(other.http().requests().isEmpty()); // neither the audio nor the key left the origin
    if (followed) {
        QVERIFY2(!probe->error, qPrintable(messageOf(probe->error)));
        const auto &requests = m_server->http().requests();
        // The last two requests are the original POST and its repeat at the new path. The whole
        // body must be sent again unchanged, and the key with it.
        QCOMPARE(requests.last().body, requests.at(requests.size() - 2).body);
        QCOMPARE(requests.last().headers.value("authorization"), "Bearer " + kKey.toUtf8());
        return;
    }
    const QString message = messageOf(probe->error);
    QVERIFY2(message.contains(QStringLiteral("別の場所へ転送しようとしたため(HTTP %1)").arg(status)),
             qPrintable(message));
}

void TestWhisperServerRuntime::overlappingCallsTakeTurns()
{
    // The server answers one request at a time and holds the first: the second waits its turn,
    // unsent, and the answers come back to their own calls in order.
    bool holding = true;
    FakeWhisperServer *server = m_server.get();
    server->setAnswer([&holding](const TranscriptionRequest &request) {
        const QString said = request.wordTimings() ? QStringLiteral("final") : QStringLiteral("live");
        LocalHTTPServer::Response response =
            json(FakeWhisperServer::verboseJSON({{said, 0.1, 0.3}}, true, FakeWhisperServer::Shape::SegmentWords));
        // std::exchange yields true once and leaves false behind, so the first request is held and
        // later ones are answered at once. The flag is captured by reference to last from one call
        // to the next.
        response.hold = std::exchange(holding, false);
        return response;
    });
    const auto runtime = runtimeFor(m_network, m_server->address());
    const auto transcriber = load(*runtime);
    QVERIFY(transcriber);
    const auto live = transcribe(*transcriber, tone(1), false);
    // Twice as long as the first clip, so that its 32000 samples identify it in the check on the
    // second request.
    const auto final = transcribe(*transcriber, tone(2), true);
    QVERIFY(spinUntil([&] { return server->http().heldCount() == 1; }));
    // That something was not sent cannot be waited for, so the event loop gets 300 ms in which a
    // second request would show up if the runtime did not queue it.
    QTest::qWait(300);
    QCOMPARE(server->transcriptions().size(), 1);
    QVERIFY(!live->done && !final->done);
    server->http().releaseHeld(json(FakeWhisperServer::verboseJSON({{QStringLiteral("live"), 0.1, 0.3}}, true,
                                                                   FakeWhisperServer::Shape::SegmentWords)));
    QVERIFY(spinUntil([&] { return live->done && final->done; }));
    QVERIFY2(!live->error && !final->error, qPrintable(messageOf(live->error) + messageOf(final->error)));
    QCOMPARE(server->transcriptions().size(), 2);
    QCOMPARE(server->transcriptions().at(1).samples.size(), std::size_t(32000));
    QCOMPARE(live->value->front().segments.front().text, QStringLiteral(" live"));
    QCOMPARE(final->value->front().segments.front().text, QStringLiteral(" final"));
}

void TestWhisperServerRuntime::longAudioIsNotSent()
{
    WhisperServerRuntime::Limits limits = quick();
    // At two bytes a sample this is 64000 bytes. The clip of 3 seconds needs 96000 for its samples
    // alone, so it is over the limit. The message shows the limit as 0 MiB, since 64000 bytes are
    // only about 0.06 MiB.
    limits.maxRequestBytes = 16000 * 2 * 2; // two seconds
    const auto runtime = runtimeFor(m_network, m_server->address(), limits);
    const auto transcriber = load(*runtime);
    QVERIFY(transcriber);
    const auto probe = transcribe(*transcriber, tone(3), true);
    QVERIFY(spinUntil([&] { return probe->done; }));
    const QString message = messageOf(probe->error);
    QVERIFY2(message.contains(u"音声が長すぎて Whisper サーバーに送れません(3.0 秒、上限 0 MiB)"), qPrintable(message));
    // The clip is refused before anything is sent, and load left nothing here either, as the model
    // list had settled its check.
    QVERIFY(m_server->transcriptions().isEmpty());
}

void TestWhisperServerRuntime::unreachableServer()
{
    // Listening and closing again yields a port number that was free a moment ago, so a connection
    // to it is refused.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    const QString address = QStringLiteral("http://127.0.0.1:%1/v1").arg(port);
    const auto runtime = runtimeFor(m_network, address);
    const QString message = messageOf(loadError(*runtime, QStringLiteral("whisper-1")));
    // The list is the first thing asked for, so /models is the address named. The comparison stops
    // at the bracket because the reason inside it is not fixed by the test.
    QVERIFY2(message.startsWith(QStringLiteral("Whisper サーバー %1/models に接続できません(").arg(address)),
             qPrintable(message));
    QVERIFY2(message.contains(u"「アドレス」を確認し、サーバーが起動しているか確かめてください"), qPrintable(message));
    // The settings' check says the same, and never that the server runs.
    const auto check = startTask(WhisperServerRuntime::check(&m_network, {address, QString()}, quick()));
    QVERIFY(spinUntil([&] { return check->done; }));
    QVERIFY(!check->value->running);
    QCOMPARE(check->value->problem, message);
}

// Runs without a GUI application; the event loop of the core application is enough for the network
// and the timers.
QTEST_GUILESS_MAIN(TestWhisperServerRuntime)
#include "tst_whisperserverruntime.moc"
