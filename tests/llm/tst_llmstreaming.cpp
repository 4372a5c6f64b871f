/*
 * Tests the streaming layer under the language-model code: cutting bytes into lines, the rule for
 * following redirections, reading data lines, and the lifetimes of text and reply streams. The
 * first three are table tests that need no network. The lifetime tests start coroutines with
 * startTask, share a Gate and a result struct with them, and wait with spinUntil. Their order
 * matters: the test waits until the coroutine is parked at a known point, then opens the gate,
 * cancels the task or deletes the network manager, and last compares what the coroutine has
 * recorded.
 */
#include "llm/hostedapi.h"
#include "llm/linesplitter.h"
#include "llm/llmerror.h"
#include "llm/replystream.h"
#include "llm/textstream.h"
#include "localhttpserver.h"
#include "testsupport.h"

#include <QNetworkAccessManager>
#include <QTest>

#include <stdexcept>

using namespace tovra;
using tovra::test::LocalHTTPServer;
using tovra::test::spinUntil;
using tovra::test::startTask;

namespace {

// A type of its own, so that holds<ProducerFailed> can tell the producer's failure from a
// cancellation or any other error that reaches the reader.
class ProducerFailed : public std::runtime_error
{
public:
    ProducerFailed()
        : std::runtime_error("producer failed")
    {}
};

// The producer's hold: opened by the test, so that nothing depends on timing.
class Gate : public QObject
{
    Q_OBJECT

public:
    void open()
    {
        // The flag is set before the signal goes out: a coroutine that looks at the gate later
        // finds it open and does not wait for a signal that has already passed.
        m_open = true;
        Q_EMIT opened();
    }
    bool isOpen() const { return m_open; }
    // Set by gatedProducer when its wait is cancelled. It is the test's evidence that a reader's
    // departure reached the producer.
    bool producerCancelled = false;

Q_SIGNALS:
    void opened();

private:
    bool m_open = false;
};

// Sends "a", waits until the gate opens, then sends "b" and fails when asked.
Task<void> gatedProducer(TextStream::Writer out, Gate *gate, bool fail)
{
    out.send(QStringLiteral("a"));
    try {
        // Without this check a gate opened before the producer gets here would leave it waiting
        // for good, because the signal is emitted once per open().
        if (!gate->isOpen())
            co_await nextSignal(gate, &Gate::opened);
    } catch (const CancellationError &) {
        gate->producerCancelled = true;
        // Thrown on after it is noted, so the producer still ends as a cancelled task and does not
        // go on to send "b".
        throw;
    }
    out.send(QStringLiteral("b"));
    if (fail)
        throw ProducerFailed();
}

struct Collected
{
    QStringList texts;
    // Stays null when the stream ends normally, so a null pointer here means that next() returned
    // an empty optional and nothing was thrown.
    std::exception_ptr error;
};

// Reads the stream to its end into `into`, where the test can watch the texts arrive.
Task<void> collect(TextStream stream, std::shared_ptr<Collected> into)
{
    // Errors, cancellation included, are caught here and stored. The task itself therefore
    // finishes without an error, and tests look at `into->error`, not at the probe's error.
    try {
        while (auto text = co_await stream.next())
            into->texts.append(*text);
    } catch (...) {
        into->error = std::current_exception();
    }
}

// Reads one text, then lets the stream go.
Task<QString> readOneAndLeave(TextStream stream)
{
    // The stream is a by-value parameter and so belongs to the coroutine. It goes away with the
    // coroutine after one text, while the producer is still waiting at the gate.
    const std::optional<QString> text = co_await stream.next();
    co_return text.value_or(QString());
}

// Tells whether the pointer holds an E or a type derived from it. A null pointer throws nothing
// and gives false, and so does an error of another type.
template<class E>
bool holds(const std::exception_ptr &error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const E &) {
        return true;
    } catch (...) {}
    return false;
}

// What a reader of one reply got before its manager went away.
struct ReadSoFar
{
    bool head = false;
    QByteArray body;
    bool bodyEnded = false;
    // Empty either because the reader failed before it asked, or because it asked and the stream
    // had no status to give.
    std::optional<int> statusAfter;
};

// Reads one answer of `network` to its end, then holds the stream until the gate opens and reads
// once more.
Task<void> readThenHold(QNetworkAccessManager *network, QUrl url, Gate *gate, std::shared_ptr<ReadSoFar> into)
{
    // `network` is used in this statement and nowhere later in the coroutine, so the test may
    // delete the manager while the coroutine is suspended further down.
    ReplyStream stream(network->get(QNetworkRequest(url)), HostedAPI::maxReplyBytes);
    co_await stream.waitForHead();
    into->head = true;
    while (true) {
        const QByteArray bytes = co_await stream.read();
        // An empty read marks the end of the body; a failure arrives as an exception instead and
        // leaves bodyEnded false.
        if (bytes.isEmpty())
            break;
        into->body += bytes;
    }
    into->bodyEnded = true;
    if (!gate->isOpen())
        co_await nextSignal(gate, &Gate::opened);
    into->statusAfter = stream.status();
    // Expected to raise once the manager is gone. That error leaves the coroutine uncaught and
    // ends up in the probe, where managerGoesFirst examines it.
    co_await stream.read();
}

} // namespace

class TestLLMStreaming : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void linesAtAnyCut_data();
    void linesAtAnyCut();
    void lineLimit_data();
    void lineLimit();
    void redirectionRule_data();
    void redirectionRule();
    void dataPayload_data();
    void dataPayload();
    void streamEnds_data();
    void streamEnds();
    void readerLeavingCancelsProducer_data();
    void readerLeavingCancelsProducer();
    void managerGoesFirst_data();
    void managerGoesFirst();
};

void TestLLMStreaming::linesAtAnyCut_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QList<int>>("cuts");
    QTest::addColumn<QList<QByteArray>>("lines");

    // "data: " takes bytes 0 to 5 and the first character bytes 6 to 8, so the cut at 7 leaves one
    // byte of that character in the first piece and two in the second.
    const QByteArray japanese = "data: 日本\r\ndata: x\r\n";
    QTest::newRow("inside a multi-byte character")
        << japanese << QList<int>{7} << QList<QByteArray>{"data: 日本", "data: x"};
    QTest::newRow("inside data:") << QByteArray("data: a\ndata: b\n") << QList<int>{10}
                                  << QList<QByteArray>{"data: a", "data: b"};
    // The pieces are "one\r" and "\ntwo\r\n". The line feed that opens the second piece belongs to
    // the carriage return before it and must not produce an empty line.
    QTest::newRow("between CR and LF") << QByteArray("one\r\ntwo\r\n") << QList<int>{4}
                                       << QList<QByteArray>{"one", "two"};
    QTest::newRow("blank line split in its CR LF")
        << QByteArray("a\r\n\r\nb\r\n") << QList<int>{4} << QList<QByteArray>{"a", "", "b"};
    QTest::newRow("LF, CR LF and CR") << QByteArray("a\nb\r\nc\rd\n") << QList<int>{}
                                      << QList<QByteArray>{"a", "b", "c", "d"};
    // Just a line feed may be swallowed after a carriage return. Here a second carriage return
    // follows, so it ends an empty line of its own, and "b" comes out of finish().
    QTest::newRow("CR then CR is two lines")
        << QByteArray("a\r\rb") << QList<int>{2} << QList<QByteArray>{"a", "", "b"};
    QTest::newRow("last line without terminator")
        << QByteArray("a\nlast") << QList<int>{3} << QList<QByteArray>{"a", "last"};
}

void TestLLMStreaming::linesAtAnyCut()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QList<int>, cuts);
    QFETCH(QList<QByteArray>, lines);

    // The listed cuts, and then every single-byte cut as well.
    for (const bool everyByte : {false, true}) {
        LineSplitter splitter;
        QList<QByteArray> got;
        int from = 0;
        QList<int> points = cuts;
        if (everyByte) {
            // Cuts at 1 to size - 1 make every piece one byte long. For "a\r\rb" the cuts are 1, 2
            // and 3, and the last byte goes in with the feed behind the loop.
            points.clear();
            for (int i = 1; i < bytes.size(); ++i)
                points << i;
        }
        for (const int cut : std::as_const(points)) {
            // sliced() demands a range inside the data, so the cuts of a row must rise and must
            // not exceed its length.
            got += splitter.feed(QByteArrayView(bytes).sliced(from, cut - from));
            from = cut;
        }
        got += splitter.feed(QByteArrayView(bytes).sliced(from));
        // Hands out a last line that has no terminator. Data that ends with a terminator must not
        // gain an empty line here.
        got += splitter.finish();
        QCOMPARE(got, lines);
    }
}

void TestLLMStreaming::lineLimit_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QList<int>>("cuts");
    QTest::addColumn<QList<QByteArray>>("lines");
    QTest::addColumn<bool>("overflowed");

    // The limit is 8 bytes.
    QTest::newRow("a line of the limit exactly")
        << QByteArray("12345678\r\nab\n") << QList<int>{4} << QList<QByteArray>{"12345678", "ab"} << false;
    // The eight digits arrive as "12" and "345678" and are returned by finish(). The limit applies
    // to a line's total, not to one piece, and exactly eight bytes still fit.
    QTest::newRow("the limit, unterminated, at the end")
        << QByteArray("ab\n12345678") << QList<int>{5} << QList<QByteArray>{"ab", "12345678"} << false;
    QTest::newRow("one beyond, terminated: the lines before it only")
        << QByteArray("ab\n123456789\ncd\n") << QList<int>{} << QList<QByteArray>{"ab"} << true;
    // The pieces are "ab\n1234" and "56789". The ninth byte is enough to overflow; no terminator
    // has to arrive first.
    QTest::newRow("one beyond, still unterminated")
        << QByteArray("ab\n123456789") << QList<int>{7} << QList<QByteArray>{"ab"} << true;
    // The cuts fall behind "1234567890\n" and behind "ab\n", so whole, short lines are fed after
    // the overflow. They are discarded too: an overflowed splitter gives nothing more.
    QTest::newRow("nothing after the overflow")
        << QByteArray("1234567890\nab\ncd") << QList<int>{11, 14} << QList<QByteArray>{} << true;
}

void TestLLMStreaming::lineLimit()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QList<int>, cuts);
    QFETCH(QList<QByteArray>, lines);
    QFETCH(bool, overflowed);

    for (const bool everyByte : {false, true}) {
        LineSplitter splitter(8);
        QList<QByteArray> got;
        QList<int> points = cuts;
        if (everyByte) {
            points.clear();
            for (int i = 1; i < bytes.size(); ++i)
                points << i;
        }
        int from = 0;
        // The end of the data is added as a last cut, so the loop also feeds the remainder and
        // needs no extra feed after it.
        points << int(bytes.size());
        for (const int cut : std::as_const(points)) {
            got += splitter.feed(QByteArrayView(bytes).sliced(from, cut - from));
            from = cut;
        }
        got += splitter.finish();
        QCOMPARE(got, lines);
        QCOMPARE(splitter.overflowed(), overflowed);
    }
}

void TestLLMStreaming::redirectionRule_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<int>("status");
    // True where the request has a body that would have to be sent again, false for a request
    // without one.
    QTest::addColumn<bool>("keepsBody");
    QTest::addColumn<bool>("follow");

    const QString api = QStringLiteral("https://api.example.com/v1/messages");
    const QString moved = QStringLiteral("https://api.example.com/v2/messages");
    QTest::newRow("POST, same origin, 307") << api << moved << 307 << true << true;
    QTest::newRow("POST, same origin, 308") << api << moved << 308 << true << true;
    // With these statuses a client may turn a POST into a GET and lose the body, so a request with
    // a body is not followed even to the same origin.
    for (const int status : {301, 302, 303})
        QTest::addRow("POST, same origin, %d would become a GET", status) << api << moved << status << true << false;
    QTest::newRow("GET, same origin, 302") << api << moved << 302 << false << true;
    QTest::newRow("another host") << api << QStringLiteral("https://evil.example.net/v1/messages") << 307 << true
                                  << false;
    QTest::newRow("a subdomain is another host")
        << api << QStringLiteral("https://x.api.example.com/v1/messages") << 308 << false << false;
    QTest::newRow("another port") << api << QStringLiteral("https://api.example.com:8443/v1/messages") << 307 << true
                                  << false;
    QTest::newRow("https to http") << api << QStringLiteral("http://api.example.com/v1/messages") << 307 << true
                                   << false;
    // The port number is the same on both sides; the differing scheme alone makes it another
    // origin, even in the direction of encryption.
    QTest::newRow("http to https is another origin too")
        << QStringLiteral("http://127.0.0.1:11434/api/pull") << QStringLiteral("https://127.0.0.1:11434/api/pull")
        << 308 << true << false;
    // 443 is the default port of https, so writing it out names the same origin as leaving it
    // away.
    QTest::newRow("default port written out")
        << api << QStringLiteral("https://api.example.com:443/v2") << 307 << true << true;
    QTest::newRow("host in capitals") << api << QStringLiteral("https://API.Example.COM/v2") << 307 << true << true;
    QTest::newRow("300 is no redirection to follow") << api << moved << 300 << false << false;
    // A bare path has neither scheme nor host to compare with, so it is refused. A target must be
    // made absolute before the rule is asked.
    QTest::newRow("relative target") << api << QStringLiteral("/v2/messages") << 307 << true << false;
}

void TestLLMStreaming::redirectionRule()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(int, status);
    QFETCH(bool, keepsBody);
    QFETCH(bool, follow);
    QCOMPARE(OwnedReply::mayFollow(QUrl(from), QUrl(to), status, keepsBody), follow);
}

void TestLLMStreaming::dataPayload_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("isData");
    QTest::addColumn<QString>("payload");

    QTest::newRow("space after colon") << QStringLiteral("data: {\"a\":1}") << true << QStringLiteral("{\"a\":1}");
    QTest::newRow("no space") << QStringLiteral("data:[DONE]") << true << QStringLiteral("[DONE]");
    // The payload is trimmed at both ends, and the ideographic space U+3000 counts as white space
    // there.
    QTest::newRow("tab and ideographic space trimmed")
        << QStringLiteral("data:\t\u3000[DONE]\u3000 ") << true << QStringLiteral("[DONE]");
    QTest::newRow("event line") << QStringLiteral("event: message_stop") << false << QString();
    QTest::newRow("comment") << QStringLiteral(": keep-alive") << false << QString();
    QTest::newRow("blank") << QString() << false << QString();
    QTest::newRow("leading space is no data line") << QStringLiteral(" data: x") << false << QString();
}

void TestLLMStreaming::dataPayload()
{
    QFETCH(QString, line);
    QFETCH(bool, isData);
    QFETCH(QString, payload);

    const std::optional<QString> got = HostedAPI::dataPayload(line);
    QCOMPARE(got.has_value(), isData);
    // QCOMPARE above has already left the function if the optional did not match, so it can be
    // dereferenced here.
    if (isData)
        QCOMPARE(*got, payload);
}

void TestLLMStreaming::streamEnds_data()
{
    QTest::addColumn<bool>("fail");
    QTest::newRow("normally") << false;
    QTest::newRow("with the producer's error, after its texts") << true;
}

void TestLLMStreaming::streamEnds()
{
    QFETCH(bool, fail);
    Gate gate;
    // The lambda is no coroutine itself. It passes the pointer and the flag as arguments, which
    // gatedProducer keeps in its own frame, so nothing hangs on the lambda's captures. The gate
    // must outlive the producer.
    TextStream stream =
        TextStream::start([&gate, fail](TextStream::Writer out) { return gatedProducer(std::move(out), &gate, fail); });
    auto got = std::make_shared<Collected>();
    auto probe = startTask(collect(std::move(stream), got));
    // The gate is still closed, so this also shows that a text reaches the reader while its
    // producer is unfinished.
    QVERIFY(spinUntil([&] { return got->texts.size() == 1; }));
    gate.open();
    QVERIFY(spinUntil([&] { return probe->done; }));
    QCOMPARE(got->texts, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    QCOMPARE(holds<ProducerFailed>(got->error), fail);
    // Together with the line above: on a normal end there is no error of any type, not merely no
    // ProducerFailed.
    QCOMPARE(bool(got->error), fail);
    QVERIFY(!gate.producerCancelled);
}

void TestLLMStreaming::readerLeavingCancelsProducer_data()
{
    QTest::addColumn<bool>("cancelReader");
    QTest::newRow("reading task cancelled while it waits") << true;
    QTest::newRow("stream let go") << false;
}

void TestLLMStreaming::readerLeavingCancelsProducer()
{
    QFETCH(bool, cancelReader);
    Gate gate;
    auto producer = [&gate](TextStream::Writer out) { return gatedProducer(std::move(out), &gate, false); };

    if (cancelReader) {
        auto got = std::make_shared<Collected>();
        auto probe = startTask(collect(TextStream::start(producer), got));
        QVERIFY(spinUntil([&] { return got->texts.size() == 1; }));
        probe->handle.cancel();
        // Both conditions are awaited because the test relies on no order between the reader's end
        // and the producer's cancellation.
        QVERIFY(spinUntil([&] { return probe->done && gate.producerCancelled; }));
        QCOMPARE(got->texts, QStringList{QStringLiteral("a")});
        QVERIFY(holds<CancellationError>(got->error));
    } else {
        auto probe = startTask(readOneAndLeave(TextStream::start(producer)));
        // The gate is never opened in this test, so the producer can leave its wait only by being
        // cancelled.
        QVERIFY(spinUntil([&] { return probe->done && gate.producerCancelled; }));
        QCOMPARE(*probe->value, QStringLiteral("a"));
    }
}

void TestLLMStreaming::managerGoesFirst_data()
{
    QTest::addColumn<bool>("holdHead");
    QTest::addColumn<bool>("holdBody");
    QTest::addColumn<QByteArray>("bodyBefore");
    QTest::newRow("waiting for the head") << true << false << QByteArray();
    QTest::newRow("in the middle of the body") << false << true << QByteArray("first");
    QTest::newRow("after the body, the stream still held") << false << false << QByteArray("firstsecond");
}

// The manager deletes its replies when it is destroyed first (as at the program's exit): the
// stream neither touches the gone reply nor hangs, and its next wait or read raises.
void TestLLMStreaming::managerGoesFirst()
{
    QFETCH(bool, holdHead);
    QFETCH(bool, holdBody);
    QFETCH(QByteArray, bodyBefore);
    LocalHTTPServer server;
    QVERIFY(server.listen());
    server.setHandler([&](const LocalHTTPServer::Request &) {
        LocalHTTPServer::Response response;
        response.status = 200;
        response.hold = holdHead;
        response.chunked = true;
        // The answer comes in two slices. With holdBody the second one is kept back, so the reader
        // has "first" and waits for more.
        response.slices = {{"first"}, {"second", holdBody}};
        return response;
    });
    // Created with new and without a parent, so that the test itself chooses the moment of its
    // destruction, in the middle of a reading.
    auto *network = new QNetworkAccessManager;
    Gate gate;
    auto got = std::make_shared<ReadSoFar>();
    auto probe =
        startTask(readThenHold(network, server.baseURL().resolved(QUrl(QStringLiteral("/answer"))), &gate, got));
    if (holdHead)
        QVERIFY(spinUntil([&] { return server.heldCount() == 1; }));
    else if (holdBody)
        QVERIFY(spinUntil([&] { return got->body == bodyBefore; }));
    else
        QVERIFY(spinUntil([&] { return got->bodyEnded; }));
    QVERIFY(!probe->done);

    delete network;
    // Opened after the deletion, so that in the last row status() and read() run against a reply
    // that is already gone. In the other two rows the reader has failed before it comes to the
    // gate.
    gate.open();
    QVERIFY(spinUntil([&] { return probe->done; }));
    QCOMPARE(got->body, bodyBefore);
    QCOMPARE(got->head, !holdHead);
    QVERIFY(!got->statusAfter.has_value());
    QVERIFY(holds<TransferError>(probe->error));
    try {
        std::rethrow_exception(probe->error);
    } catch (const TransferError &error) {
        // The loss of the manager is reported as a cancelled operation, not as a server or
        // connection error.
        QCOMPARE(error.code(), QNetworkReply::OperationCanceledError);
    }
}

// Runs with a core application: the event loop is there for sockets and signals, but no display is
// needed.
QTEST_GUILESS_MAIN(TestLLMStreaming)
#include "tst_llmstreaming.moc"
