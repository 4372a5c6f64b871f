/*
 * Drives OllamaService's one-shot queries and OllamaPullState's streamed model download against
 * loopback servers whose answers each test scripts. Query tests start a task, spin the event loop
 * until it is done, then compare its value and the requests the server recorded. Pull tests also
 * watch the state object's status, progress, error and signals, using slices that wait for
 * release() to freeze a download midway. Timeout tests pass a virtual clock and step it by hand,
 * and endless bodies come from a separate flood server while memory growth is measured. The
 * scripted server is replaced around each data row, whereas the network manager lives as long as
 * the test object.
 */
#include "llm/ollamapullstate.h"
#include "llm/ollamaservice.h"
#include "localhttpserver.h"
#include "testsupport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

using namespace tovra;
using namespace tovra::test;

namespace {

// Shared model list with one case per naming rule: a name with a tag, an entry that has no "name"
// key and must be skipped, a name with a dot before its tag, and a name with no tag. The expected
// lists and the isInstalled rows depend on exactly these entries and their order.
const QByteArray kTags =
    R"({"models":[{"name":"qwen3:4b"},{"model":"no-name"},{"name":"llama3.2:latest"},{"name":"mistral"}]})";

} // namespace

class TestOllama : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void nativeBase_data();
    void nativeBase();
    void isRunning_data();
    void isRunning();
    void installedModels_data();
    void installedModels();
    void isInstalled_data();
    void isInstalled();
    void hostileTagAnswers_data();
    void hostileTagAnswers();
    void listedModels_data();
    void listedModels();
    void listedModelsWithinTheirLimits_data();
    void listedModelsWithinTheirLimits();
    void pullFollowsProgress();
    void pullEndings_data();
    void pullEndings();
    void ensure_data();
    void ensure();
    void ensureWhilePullingReturnsAtOnce();
    void pullEndsWithItsState_data();
    void pullEndsWithItsState();

private:
    std::unique_ptr<LocalHTTPServer> m_server;
    QNetworkAccessManager m_network;
};

// QtTest runs this before each data row, not just once per test function, so recorded requests
// start from zero and requests().first() is the row's own. If listening fails here, the row's test
// body is not run.
void TestOllama::init()
{
    m_server = std::make_unique<LocalHTTPServer>();
    QVERIFY(m_server->listen());
}

// Dropping the server also drops its handler, whose captures may refer to locals of the test that
// has just returned.
void TestOllama::cleanup()
{
    m_server.reset();
}

void TestOllama::nativeBase_data()
{
    QTest::addColumn<QString>("apiBase");
    QTest::addColumn<QString>("root"); // empty: none

    QTest::newRow("local server") << QStringLiteral("http://localhost:11434/v1")
                                  << QStringLiteral("http://localhost:11434");
    QTest::newRow("trailing slash") << QStringLiteral("http://localhost:11434/v1/")
                                    << QStringLiteral("http://localhost:11434");
    QTest::newRow("blanks around") << QStringLiteral("\u3000 http://127.0.0.1:11434/v1\t")
                                   << QStringLiteral("http://127.0.0.1:11434");
    QTest::newRow("v1 twice drops the last")
        << QStringLiteral("http://h:11434/v1/v1") << QStringLiteral("http://h:11434/v1");
    QTest::newRow("no v1") << QStringLiteral("http://h:11434/ollama") << QStringLiteral("http://h:11434/ollama");
    QTest::newRow("spaces only") << QStringLiteral("   ") << QString();
    QTest::newRow("no URL") << QStringLiteral("http://bad host/v1") << QString();
}

// An empty root column stands for nullopt, so the presence check comes first and the text is
// compared only when there is a URL to compare.
void TestOllama::nativeBase()
{
    QFETCH(QString, apiBase);
    QFETCH(QString, root);
    const std::optional<QUrl> got = OllamaService::nativeBase(apiBase);
    QCOMPARE(got.has_value(), !root.isEmpty());
    if (got)
        QCOMPARE(got->toString(), root);
}

// A 200 status alone is not enough; the body has to look like Ollama's. An object with "error"
// counts as running, while HTML, an empty body, a list cut in half and the "object"/"data" shape
// of another API do not. The 404 row sends a valid list to show that the status matters too.
void TestOllama::isRunning_data()
{
    QTest::addColumn<int>("status"); // 0: nothing listens
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("running");
    QTest::newRow("200") << 200 << kTags << true;
    QTest::newRow("200, Ollama's error") << 200 << QByteArray(R"({"error":"busy"})") << true;
    QTest::newRow("404") << 404 << kTags << false;
    QTest::newRow("no server") << 0 << kTags << false;
    QTest::newRow("200, a web page") << 200 << QByteArray("<!DOCTYPE html><html><body>It works!</body></html>")
                                     << false;
    QTest::newRow("200, another API's JSON") << 200 << QByteArray(R"({"object":"list","data":[]})") << false;
    QTest::newRow("200, a cut list") << 200 << kTags.left(kTags.size() / 2) << false;
    QTest::newRow("200, empty") << 200 << QByteArray() << false;
}

void TestOllama::isRunning()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, running);
    QUrl base = m_server->baseURL();
    // Listening briefly yields a port number that was free a moment ago. The server object dies at
    // the end of this block, which closes the port again before the probe starts, so the
    // connection is refused.
    if (status == 0) {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        base.setPort(closed.serverPort());
    }
    m_server->setHandler(
        [status, body](const LocalHTTPServer::Request &) { return LocalHTTPServer::answer(status, {}, body); });
    auto probe = startTask(OllamaService::isRunning(&m_network, base));
    QVERIFY(spinUntil([&] { return probe->done; }));
    QCOMPARE(*probe->value, running);
    // With status 0 the base points at the closed port, so m_server has recorded nothing and
    // first() would have no element to return.
    if (status != 0) {
        QCOMPARE(m_server->requests().first().method, QByteArray("GET"));
        QCOMPARE(m_server->requests().first().target, QByteArray("/api/tags"));
    }
}

// Unlike isRunning, this query reads the list whatever the HTTP status is: the 500 row still
// yields "a". Unusable JSON and a missing "models" member both give an empty list, so a caller
// cannot tell "no server answer" from "no models" here; listedModels makes that distinction.
void TestOllama::installedModels_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("names");

    QTest::newRow("names in order, entries without one passed over")
        << 200 << kTags
        << QStringList{QStringLiteral("qwen3:4b"), QStringLiteral("llama3.2:latest"), QStringLiteral("mistral")};
    QTest::newRow("status not looked at")
        << 500 << QByteArray(R"({"models":[{"name":"a"}]})") << QStringList{QStringLiteral("a")};
    QTest::newRow("not JSON") << 200 << QByteArray("<html>") << QStringList();
    QTest::newRow("no models") << 200 << QByteArray(R"({"error":"x"})") << QStringList();
}

void TestOllama::installedModels()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QStringList, names);
    m_server->setHandler([=](const LocalHTTPServer::Request &) { return LocalHTTPServer::answer(status, {}, body); });
    auto probe = startTask(OllamaService::installedModels(&m_network, m_server->baseURL()));
    QVERIFY(spinUntil([&] { return probe->done; }));
    QVERIFY(!probe->error);
    QCOMPARE(*probe->value, names);
}

// A model given without a tag matches an installed name that is equal or that continues with a
// colon: "qwen3" matches "qwen3:4b". "llama3" does not match "llama3.2:latest", because a dot
// follows the shared part. A model given with a tag needs the exact name, so "qwen3:8b" fails
// beside "qwen3:4b".
void TestOllama::isInstalled_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<bool>("installed");
    QTest::newRow("without tag matches any tag") << QStringLiteral("qwen3") << true;
    QTest::newRow("exact name with tag") << QStringLiteral("qwen3:4b") << true;
    QTest::newRow("exact name without tag") << QStringLiteral("mistral") << true;
    QTest::newRow("other tag") << QStringLiteral("qwen3:8b") << false;
    QTest::newRow("longer name without colon does not count") << QStringLiteral("llama3") << false;
}

void TestOllama::isInstalled()
{
    QFETCH(QString, model);
    QFETCH(bool, installed);
    m_server->setHandler([](const LocalHTTPServer::Request &) { return LocalHTTPServer::answer(200, {}, kTags); });
    auto probe = startTask(OllamaService::isInstalled(&m_network, model, m_server->baseURL()));
    QVERIFY(spinUntil([&] { return probe->done; }));
    QCOMPARE(*probe->value, installed);
}

// The second column picks which of the two queries is judged and whose time limit steers the
// clock. Both are started in each row, so the other one has to end as well, though its value is
// not compared.
void TestOllama::hostileTagAnswers_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("probe"); // isRunning, else installedModels
    QTest::newRow("list: a body that never ends, at full speed") << QStringLiteral("endless") << false;
    QTest::newRow("list: one byte a second") << QStringLiteral("trickle") << false;
    QTest::newRow("probe: no head at all") << QStringLiteral("silent") << true;
}

namespace {

// A tag list whose one model name never ends, at full speed.
FloodServer::Answer endlessTagList()
{
    // The opening text leaves a JSON string unclosed and the 64 KiB chunks of 'x' never close it.
    // No complete document can ever be parsed, so a reader that waits for one must stop at a size
    // limit of its own.
    return FloodServer::endless(R"({"models":[{"name":")", QByteArray(64 * 1024, 'x'),
                                {{"Content-Type", "application/json"}});
}

// A whole tag list, one byte at a time; "silent": the server then holds the connection open.
LocalHTTPServer::Handler tagListAnsweredSlowly(const QString &how)
{
    return [how](const LocalHTTPServer::Request &) {
        LocalHTTPServer::Response response = LocalHTTPServer::answer(200, {}, {});
        response.hold = how == u"silent";
        // Each byte is a slice of its own that waits for release(), so the test decides when the
        // next one goes out. The list is 29 bytes long and therefore needs 29 releases. A list
        // limit raised to about that many seconds would let it arrive whole, and the "trickle"
        // rows would no longer reach their timeout.
        for (const char byte : QByteArray(R"({"models":[{"name":"qwen3"}]})"))
            response.slices.append({QByteArray(1, byte), true});
        return response;
    };
}

} // namespace

void TestOllama::hostileTagAnswers()
{
    // Every way ends with "not running" or no models, in bounded memory and within the stated
    // limit of the whole exchange on the caller's clock.
    QFETCH(QString, how);
    QFETCH(bool, probe);
    FloodServer flood(endlessTagList());
    QVERIFY(flood.start());
    m_server->setHandler(tagListAnsweredSlowly(how));
    const QUrl base = how == u"endless" ? flood.baseURL() : m_server->baseURL();
    const double limit = probe ? OllamaService::probeTimeoutSeconds : OllamaService::listTimeoutSeconds;

    // The tasks measure their limits on this clock, which moves only through advanceSeconds().
    // Limits of many seconds are thus tested in a fraction of that time, and a slow machine cannot
    // trigger them early.
    VirtualClock clock;
    const MemoryGrowth growth;
    auto running = startTask(OllamaService::isRunning(&m_network, base), clock);
    auto models = startTask(OllamaService::installedModels(&m_network, base), clock);
    const auto ended = [&] { return probe ? running->done : models->done; };
    // The clock is not advanced on this path, so the list request has to end because of the amount
    // of data and not because its time ran out.
    if (how == u"endless")
        standStillWhileSending(flood);
    if (how != u"endless") {
        // Both tasks ask the same server. Waiting for both requests keeps the clock from running
        // before the exchanges are under way.
        QVERIFY(m_server->waitForRequests(2));
        // One more byte every second: the limit is on the whole exchange, not on silence.
        for (int second = 0; second <= limit && !ended(); ++second) {
            m_server->release();
            // The predicate never holds, so this simply runs the event loop until the short
            // timeout, letting the released byte reach the client before the clock moves on.
            spinUntil([] { return false; }, 5);
            clock.advanceSeconds(1);
        }
        QVERIFY(spinUntil(ended, 500));
        clock.advanceSeconds(OllamaService::listTimeoutSeconds); // the other request's limit
    }
    // Both tasks must finish before the function returns, since they use the local clock.
    QVERIFY(spinUntil([&] { return running->done && models->done; }));
    QVERIFY2(growth.bytes() < MemoryGrowth::bound, growth.text());
    if (probe)
        QCOMPARE(running->value, std::optional<bool>(false));
    else
        QCOMPARE(models->value, std::optional<QStringList>(QStringList()));
}

// The optional carries two answers at once. Nullopt means no Ollama was found there; an empty list
// means Ollama answered but named no models, as with the "error" object. Here a 404 does matter,
// in contrast to installedModels, even when its body is a perfectly good list.
void TestOllama::listedModels_data()
{
    QTest::addColumn<int>("status"); // 0: nothing listens
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<std::optional<QStringList>>("listed");

    QTest::newRow("names in order, entries without one passed over")
        << 200 << kTags
        << std::optional(
               QStringList{QStringLiteral("qwen3:4b"), QStringLiteral("llama3.2:latest"), QStringLiteral("mistral")});
    QTest::newRow("not 200: no Ollama") << 404 << kTags << std::optional<QStringList>();
    QTest::newRow("no server: no Ollama") << 0 << QByteArray() << std::optional<QStringList>();
    QTest::newRow("HTML where the list belongs: no Ollama")
        << 200 << QByteArray("<html>") << std::optional<QStringList>();
    QTest::newRow("another API's JSON: no Ollama")
        << 200 << QByteArray(R"({"object":"list","data":[]})") << std::optional<QStringList>();
    QTest::newRow("no models member") << 200 << QByteArray(R"({"error":"x"})") << std::optional(QStringList());
}

void TestOllama::listedModels()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(std::optional<QStringList>, listed);
    QUrl base = m_server->baseURL();
    QTcpServer closed;
    if (status == 0) {
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        base.setPort(closed.serverPort());
    }
    m_server->setHandler([=](const LocalHTTPServer::Request &) { return LocalHTTPServer::answer(status, {}, body); });
    auto probe = startTask(OllamaService::listedModels(&m_network, base));
    QVERIFY(spinUntil([&] { return probe->done; }));
    QVERIFY(!probe->error);
    QCOMPARE(*probe->value, listed);
    // A single request settles both whether Ollama is there and what it lists. A second request
    // for the list would show up here as 2.
    QCOMPARE(m_server->requests().size(), status == 0 ? 0 : 1);
    // Runs the name matching on the expected list without the network. Only the row with status
    // 200 and the full list contains a "qwen3" entry; nullopt is treated as an empty list and so
    // matches nothing.
    QCOMPARE(OllamaService::lists(listed.value_or(QStringList()), QStringLiteral("qwen3")),
             status == 200 && body == kTags);
}

// What has arrived by the time of the cut decides the result. Without a response head there is no
// sign of Ollama, hence nullopt. Once the head is in, a body that is too slow or too large gives
// an empty list instead.
void TestOllama::listedModelsWithinTheirLimits_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<std::optional<QStringList>>("listed");
    QTest::newRow("no head at all: no Ollama, at the probe's limit")
        << QStringLiteral("silent") << std::optional<QStringList>();
    QTest::newRow("list one byte a second: none listed, at the list's limit")
        << QStringLiteral("trickle") << std::optional(QStringList());
    QTest::newRow("a list that never ends, at full speed: none listed")
        << QStringLiteral("endless") << std::optional(QStringList());
}

void TestOllama::listedModelsWithinTheirLimits()
{
    // The head within the probe's limit, the whole exchange within the list's, on the caller's
    // clock, in bounded memory.
    QFETCH(QString, how);
    QFETCH(std::optional<QStringList>, listed);
    FloodServer flood(endlessTagList());
    QVERIFY(flood.start());
    m_server->setHandler(tagListAnsweredSlowly(how));
    const QUrl base = how == u"endless" ? flood.baseURL() : m_server->baseURL();
    const double limit = how == u"silent" ? OllamaService::probeTimeoutSeconds : OllamaService::listTimeoutSeconds;

    VirtualClock clock;
    const MemoryGrowth growth;
    auto probe = startTask(OllamaService::listedModels(&m_network, base), clock);
    if (how == u"endless") {
        standStillWhileSending(flood);
    } else {
        QVERIFY(m_server->waitForRequests(1));
        // The task must still be running at each whole second below the limit, and the last step
        // reaches it. With a limit of 3, for example, it is checked at 0, 1 and 2 seconds and may
        // end at 3. This catches a timeout that fires too soon as well as one that never fires.
        for (int second = 0; second < limit; ++second) {
            m_server->release();
            spinUntil([] { return false; }, 5);
            QVERIFY(!probe->done);
            clock.advanceSeconds(1);
        }
    }
    QVERIFY(spinUntil([&] { return probe->done; }));
    QVERIFY(!probe->error);
    QVERIFY2(growth.bytes() < MemoryGrowth::bound, growth.text());
    QCOMPARE(*probe->value, listed);
}

// Follows one download from start to finish, stopping it midway to look at the state. Progress is
// completed divided by total: 100 of 400 gives 0.25, 200 of 400 gives 0.5. Lines without a total
// leave it alone, a line that is not JSON is skipped, and "success" sets it to 1.
void TestOllama::pullFollowsProgress()
{
    m_server->setHandler([](const LocalHTTPServer::Request &) {
        return ndjson({{R"({"status":"pulling manifest"})"},
                       {R"({"status":"pulling 6a0746a1ec1a","digest":"sha256:6a07","total":400,"completed":100})"},
                       {R"({"status":"pulling 6a0746a1ec1a","total":400,"completed":200})", true},
                       {R"({"status":"pulling 6a0746a1ec1a","total":400,"completed":200})"},
                       {R"({"status":"pulling 3f8eb4da87fa","total":0,"completed":5})"},
                       {"not json"},
                       {R"({"status":"verifying sha256 digest"})"},
                       {R"({"status":"success"})"}});
    });
    OllamaPullState state(m_network);
    QSignalSpy pulling(&state, &OllamaPullState::isPullingChanged);
    QSignalSpy progress(&state, &OllamaPullState::progressChanged);

    auto probe = startTask(state.pull(QStringLiteral("qwen3"), m_server->baseURL()));
    // Comparing doubles with == works here because 0.25 is exactly representable in binary.
    QVERIFY(spinUntil([&] { return state.progress() == 0.25; }));
    QVERIFY(state.isPulling());
    QCOMPARE(state.model(), QStringLiteral("qwen3"));
    QCOMPARE(state.status(), QStringLiteral("pulling 6a0746a1ec1a"));
    QVERIFY(!state.error());

    m_server->release();
    QVERIFY(spinUntil([&] { return probe->done; }));
    QVERIFY(!probe->error);
    QVERIFY(!state.isPulling());
    QCOMPARE(state.status(), QStringLiteral("完了"));
    QCOMPARE(state.progress(), 1.0);
    QVERIFY(!state.error());
    // One change when the pull starts and one when it ends; progress lines in between must not
    // emit it again.
    QCOMPARE(pulling.size(), 2);
    QCOMPARE(progress.size(), 3); // 0.25, 0.5 (once, though sent twice; total 0 changes nothing), 1

    const auto &request = m_server->requests().first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.target, QByteArray("/api/pull"));
    QCOMPARE(request.headers.value("content-type"), QByteArray("application/json"));
    // Compares parsed objects and not bytes, so key order and spacing are free, but an extra or
    // missing member fails.
    QCOMPARE(QJsonDocument::fromJson(request.body).object(),
             (QJsonObject{{QStringLiteral("name"), QStringLiteral("qwen3")}, {QStringLiteral("stream"), true}}));
}

// Each row gives the state a pull must leave behind. A failure keeps the last status and progress
// reached, so 3 of 10 followed by an error stays at 0.3. Rows that fail before any usable line
// keep the starting status and 0.0. The pull task itself does not throw; failures are reported
// through error().
void TestOllama::pullEndings_data()
{
    // "lines", "refused", "no server", "html", "endless", "silent", "redirect"
    QTest::addColumn<QString>("how");
    QTest::addColumn<QList<QByteArray>>("lines");
    QTest::addColumn<QString>("status");
    QTest::addColumn<double>("progress");
    QTest::addColumn<QString>("error"); // "*": some description

    const QByteArray success = R"({"status":"success"})";
    QTest::newRow("last line carries an error")
        << QStringLiteral("lines")
        << QList<QByteArray>{R"({"status":"pulling manifest"})", R"({"status":"pulling 1","total":10,"completed":3})",
                             R"({"error":"pull model manifest: file does not exist"})"}
        << QStringLiteral("pulling 1") << 0.3 << QStringLiteral("pull model manifest: file does not exist");
    QTest::newRow("error given as an object")
        << QStringLiteral("lines")
        << QList<QByteArray>{R"({"status":"pulling manifest"})", R"({"error":{"message":"registry unreachable"}})"}
        << QStringLiteral("pulling manifest") << 0.0 << QStringLiteral("registry unreachable");
    QTest::newRow("model already present")
        << QStringLiteral("lines") << QList<QByteArray>{R"({"status":"pulling manifest"})", success}
        << QStringLiteral("完了") << 1.0 << QString();
    QTest::newRow("completed beyond total is capped")
        << QStringLiteral("lines") << QList<QByteArray>{R"({"total":10,"completed":12})", success}
        << QStringLiteral("完了") << 1.0 << QString();
    // Progress may move backwards: 4 of 10 gives 0.4, then -5 is taken as 0 and brings it down to
    // 0.0, where the error leaves it.
    QTest::newRow("completed below zero counts as none")
        << QStringLiteral("lines")
        << QList<QByteArray>{R"({"status":"pulling 1","total":10,"completed":4})",
                             R"({"status":"pulling 1","total":10,"completed":-5})", R"({"error":"disk full"})"}
        << QStringLiteral("pulling 1") << 0.0 << QStringLiteral("disk full");
    // The stream closes normally but without a "success" line, which must count as a failure.
    // Otherwise a partial download would pass for a complete one.
    QTest::newRow("cut off before success")
        << QStringLiteral("lines")
        << QList<QByteArray>{R"({"status":"pulling manifest"})", R"({"status":"pulling 1","total":10,"completed":4})"}
        << QStringLiteral("pulling 1") << 0.4 << QStringLiteral("サーバーの応答が途中で終わりました。");
    QTest::newRow("HTML page with status 200")
        << QStringLiteral("html") << QList<QByteArray>{} << QStringLiteral("開始中…") << 0.0
        << QStringLiteral("サーバーの応答を読み取れません(想定した形式ではありません)。");
    QTest::newRow("a line that never ends, at full speed")
        << QStringLiteral("endless") << QList<QByteArray>{} << QStringLiteral("開始中…") << 0.0
        << QStringLiteral("サーバーの応答の 1 行が長すぎます(上限 1 MiB)。");
    // Each line is about 4 KB, far below the 1 MiB line limit, so only the limit on the whole
    // answer can stop it, after roughly 66,000 lines. In the row above, one line made of 64 KiB
    // chunks reaches the line limit after 16 of them.
    QTest::newRow("progress lines that never end, at full speed")
        << QStringLiteral("endless lines") << QList<QByteArray>{} << QStringLiteral("pulling 1") << 0.5
        << QStringLiteral("サーバーの応答が大きすぎます(上限 256 MiB)。");
    QTest::newRow("server falls silent") << QStringLiteral("silent")
                                         << QList<QByteArray>{R"({"status":"pulling manifest"})"}
                                         << QStringLiteral("pulling manifest") << 0.0
                                         << QStringLiteral("サーバーから 0.05 秒間データがありません");
    QTest::newRow("redirect to another server")
        << QStringLiteral("redirect") << QList<QByteArray>{} << QStringLiteral("開始中…") << 0.0
        << QStringLiteral("サーバーが別の場所への転送(307)を求めました。キーと内容を守るため従いません。");
    // BASE is replaced in the test by the server's real address, since its port is known only at
    // run time. The text in brackets combines the HTTP status with the message from the JSON
    // "error" member.
    QTest::newRow("request refused") << QStringLiteral("refused") << QList<QByteArray>{} << QStringLiteral("開始中…")
                                     << 0.0
                                     << QStringLiteral(
                                            "モデル「qwen3」を BASE の Ollama から取得できませんでした(HTTP 500: "
                                            "boom)。Ollama が動いているか、モデル名と、「設定 > AI モデル」の"
                                            "「OpenAI 互換 API / ローカル」の接続先を確認してください。");
    // This description is not fixed by the test, so it is only required to be present and not
    // empty.
    QTest::newRow("no server") << QStringLiteral("no server") << QList<QByteArray>{} << QStringLiteral("開始中…") << 0.0
                               << QStringLiteral("*");
}

void TestOllama::pullEndings()
{
    QFETCH(QString, how);
    QFETCH(QList<QByteArray>, lines);
    QFETCH(QString, status);
    QFETCH(double, progress);
    QFETCH(QString, error);

    // An endless body from a server on threads of its own, as fast as the loopback interface goes.
    const QByteArray padding(4000, 'p');
    // Constructed in each row but started only for the endless ones. The choice between the two
    // bodies is made here: many complete lines, or one line whose string never closes.
    FloodServer flood(how == u"endless lines" ? FloodServer::endless(
                          {}, R"({"status":"pulling 1","total":2,"completed":1,"pad":")" + padding + "\"}\n")
                                              : FloodServer::endless(R"({"status":")", QByteArray(64 * 1024, 'x')));
    QUrl base = m_server->baseURL();
    if (how == u"no server") {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        base.setPort(closed.serverPort());
    }
    if (how.startsWith(u"endless")) {
        QVERIFY(flood.start());
        base = flood.baseURL();
    }
    // A second server that would pull happily: it must never be asked.
    LocalHTTPServer other;
    QVERIFY(other.listen());
    other.setHandler([](const LocalHTTPServer::Request &) { return ndjson({{R"({"status":"success"})"}}); });
    m_server->setHandler([&other, how, lines](const LocalHTTPServer::Request &) {
        if (how == u"refused")
            return LocalHTTPServer::answer(500, {}, R"({"error":"boom"})");
        if (how == u"html")
            return LocalHTTPServer::answer(200, {}, "<html><body>Ollama is running</body></html>\n");
        // A 307 keeps the method and body, so a client that followed it would repeat the POST at
        // the other server. That server would answer "success", which makes a followed redirect
        // visible both in the final state and in its request list.
        if (how == u"redirect") {
            LocalHTTPServer::Response moved = LocalHTTPServer::answer(307, {}, {});
            moved.headers = {{"Location", other.baseURL().resolved(QUrl(QStringLiteral("/api/pull"))).toEncoded()}};
            return moved;
        }
        QList<LocalHTTPServer::Slice> slices;
        for (const QByteArray &line : lines)
            slices.append({line});
        if (how == u"silent")
            slices.append({R"({"status":"success"})", true}); // never released
        return ndjson(slices);
    });
    OllamaPullState state(m_network);
    // Runs on real time, as no virtual clock is passed to this pull. The 50 ms also appear in the
    // expected message as 0.05 seconds, so the two have to change together.
    if (how == u"silent")
        state.setIdleTimeout(std::chrono::milliseconds(50));
    const MemoryGrowth growth;
    auto probe = startTask(state.pull(QStringLiteral("qwen3"), base));
    if (how.startsWith(u"endless"))
        standStillWhileSending(flood);
    QVERIFY(spinUntil([&] { return probe->done; }, FloodServer::readGuardMs));
    QVERIFY(!probe->error);
    QVERIFY2(growth.bytes() < MemoryGrowth::bound, growth.text());
    QVERIFY(!state.isPulling());
    QCOMPARE(state.status(), status);
    QCOMPARE(state.progress(), progress);
    if (error.isEmpty())
        QVERIFY(!state.error());
    else if (error == u"*")
        QVERIFY(state.error() && !state.error()->isEmpty());
    else
        QCOMPARE(state.error().value_or(QString()),
                 QString(error).replace(QStringLiteral("BASE"), base.toDisplayString()));
    QVERIFY(other.requests().isEmpty());
}

// The expected targets spell out the order: the list is asked first, and a pull follows only if
// Ollama answered and the model is not in the list. A 404 therefore ends after /api/tags, and an
// empty model name sends nothing at all.
void TestOllama::ensure_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<int>("status"); // of the model list
    QTest::addColumn<QByteArrayList>("targets");
    QTest::newRow("installed: no pull") << QStringLiteral("qwen3") << 200 << QByteArrayList{"/api/tags"};
    QTest::newRow("missing: pulled") << QStringLiteral("gemma3") << 200 << QByteArrayList{"/api/tags", "/api/pull"};
    QTest::newRow("empty model: nothing asked") << QString() << 200 << QByteArrayList{};
    QTest::newRow("no Ollama there: no pull") << QStringLiteral("gemma3") << 404 << QByteArrayList{"/api/tags"};
}

void TestOllama::ensure()
{
    QFETCH(QString, model);
    QFETCH(int, status);
    QFETCH(QByteArrayList, targets);
    m_server->setHandler([status](const LocalHTTPServer::Request &request) {
        if (request.target == "/api/tags")
            return LocalHTTPServer::answer(status, {}, kTags);
        return ndjson({{R"({"status":"success"})"}});
    });
    OllamaPullState state(m_network);
    auto probe = startTask(state.ensure(model, m_server->baseURL()));
    QVERIFY(spinUntil([&] { return probe->done; }));
    QVERIFY(!probe->error);
    QByteArrayList got;
    for (const auto &request : m_server->requests())
        got << request.target;
    QCOMPARE(got, targets);
    // The status stays empty unless a pull was started, so it confirms that merely checking the
    // list leaves the state untouched.
    QCOMPARE(state.status(), targets.contains("/api/pull") ? QStringLiteral("完了") : QString());
}

// A state object runs one pull at a time. While "qwen3" is held midway, both ensure() and a second
// pull() for another model must finish without sending a request and without replacing the model
// on display.
void TestOllama::ensureWhilePullingReturnsAtOnce()
{
    m_server->setHandler([](const LocalHTTPServer::Request &) {
        return ndjson({{R"({"status":"pulling manifest"})"}, {R"({"status":"success"})", true}});
    });
    OllamaPullState state(m_network);
    auto pull = startTask(state.pull(QStringLiteral("qwen3"), m_server->baseURL()));
    // Waiting for the first line proves the pull is under way before the other two calls are made.
    QVERIFY(spinUntil([&] { return state.status() == u"pulling manifest"; }));

    auto ensure = startTask(state.ensure(QStringLiteral("gemma3"), m_server->baseURL()));
    auto second = startTask(state.pull(QStringLiteral("gemma3"), m_server->baseURL()));
    QVERIFY(spinUntil([&] { return ensure->done && second->done; }));
    QVERIFY(!pull->done);
    // Had ensure() asked for the model list, or had the second pull gone out, this count would be
    // above 1.
    QCOMPARE(m_server->requests().size(), 1);
    QCOMPARE(state.model(), QStringLiteral("qwen3"));

    m_server->release();
    QVERIFY(spinUntil([&] { return pull->done; }));
    QCOMPARE(state.status(), QStringLiteral("完了"));
}

void TestOllama::pullEndsWithItsState_data()
{
    QTest::addColumn<bool>("answered"); // whether the server sent its head and a line first
    QTest::newRow("before the answer") << false;
    QTest::newRow("between progress lines") << true;
}

// Destroys the state object while its pull is suspended. The server holds back the rest and is
// never released, so the task can finish only because the destruction ended it. Both waiting
// points are covered: before the response head and between two progress lines.
void TestOllama::pullEndsWithItsState()
{
    QFETCH(bool, answered);
    m_server->setHandler([answered](const LocalHTTPServer::Request &) {
        if (!answered) {
            LocalHTTPServer::Response held;
            held.hold = true;
            return held;
        }
        return ndjson({{R"({"status":"pulling manifest"})"},
                       {R"({"status":"pulling 6a07","total":400,"completed":100})", true},
                       {R"({"status":"success"})"}});
    });
    auto state = std::make_unique<OllamaPullState>(m_network);
    auto probe = startTask(state->pull(QStringLiteral("qwen3"), m_server->baseURL()));
    QVERIFY(spinUntil(
        [&] { return answered ? state->status() == u"pulling manifest" : m_server->requests().size() == 1; }));

    state.reset(); // while the pull waits for the server
    // The pull ends without waiting for the rest, and leaves no request behind.
    QVERIFY(spinUntil([&] { return probe->done; }));
    QVERIFY(!probe->error);
    // The server has to see the client close the connection, which shows that the transfer was
    // aborted and not left open in the shared network manager.
    if (answered)
        QVERIFY(spinUntil([&] { return m_server->clientCloses() == 1; }));
}

// Uses a QCoreApplication: the tests need an event loop for the network but no display. Since the
// Q_OBJECT class is defined in this .cpp, the moc output has to be included after it.
QTEST_GUILESS_MAIN(TestOllama)
#include "tst_ollama.moc"
