/*
 * Drives a LoopbackServer over real TCP connections and checks which requests end its wait for a
 * sign-in code. Most tests take one path: start() gives the port, startTask() runs
 * waitForCode("S") and hands back a probe, and exchange() plays the browser. The probe's done,
 * value and error then tell how the wait ended, while the page sent back is compared by body with
 * LoopbackServer::response(). Tests that need a server build their own, so no outcome carries over
 * from one to the next.
 */
#include "calendar/autherror.h"
#include "calendar/loopbackserver.h"

#include "testsupport.h"

#include <QNetworkInterface>
#include <QTcpSocket>
#include <QTest>

using namespace tovra;
using namespace tovra::test;

namespace {

// Sends the parts one after the other (each once the one before has left) and returns the whole
// answer, read until the server closes.
QByteArray exchange(quint16 port, const QList<QByteArray> &parts)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return "not connected";
    for (const QByteArray &part : parts) {
        socket.write(part);
        // Zero bytes to write means Qt has passed them to the system, not that the server has read
        // them, hence the pause below.
        spinUntil([&] { return socket.bytesToWrite() == 0; });
        QTest::qWait(1); // let the server read this part before the next arrives
    }
    QByteArray answer;
    spinUntil([&] {
        answer += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    });
    // A QTcpSocket keeps unread bytes after the peer has closed, so this last read still gets
    // them.
    return answer + socket.readAll();
}

// Expects a whole answer. Without the blank line indexOf gives -1 and the cut falls at byte 3, so
// "not connected" becomes " connected", which then fails the comparison with a page.
QByteArray bodyOf(const QByteArray &answer)
{
    return answer.mid(answer.indexOf("\r\n\r\n") + 4);
}

} // namespace

class TestLoopbackServer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void listensOnLoopbackOnly();
    void redirectOutcome_data();
    void redirectOutcome();
    void otherRequestsKeepWaiting_data();
    void otherRequestsKeepWaiting();
    void onlyTheFirstOutcomeCounts();
    void requestLineInPieces();
    void pagesCountUTF8Bytes();
    void cancelAndStop();
};

void TestLoopbackServer::listensOnLoopbackOnly()
{
    LoopbackServer server;
    const quint16 port = server.start();
    // A port of 0 would mean that no port was bound; the upper end is already held by quint16.
    QVERIFY(port >= 1);
    QTcpSocket local;
    local.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(local.waitForConnected(5000));
    // The machine's other addresses do not reach it.
    for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
        // Loopback addresses are meant to connect, and IPv6 ones are left out. A machine with no
        // other IPv4 address checks nothing in this loop.
        if (address.isLoopback() || address.protocol() != QAbstractSocket::IPv4Protocol)
            continue;
        QTcpSocket outside;
        outside.connectToHost(address, port);
        QVERIFY2(!outside.waitForConnected(2000), qPrintable(address.toString()));
    }
    server.stop();
    QVERIFY(!server.isListening());
    // A new socket is needed: the one connected before stop() could not tell whether the port
    // still accepts connections.
    QTcpSocket after;
    after.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(!after.waitForConnected(2000));
}

void TestLoopbackServer::redirectOutcome_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("code"); // empty: the wait ends with an error
    QTest::addColumn<int>("errorKind");
    QTest::addColumn<QString>("detail");

    // redirectOutcome() takes a negative number as "no error expected", so this must differ from
    // the error kinds below.
    const int none = -1;
    const int cancelled = int(AuthError::Kind::UserCancelled);
    const int refused = int(AuthError::Kind::TokenExchange);
    // The code arrives percent-decoded: "4%2F0Ab" becomes "4/0Ab".
    QTest::newRow("code and state") << QByteArray("GET /?code=4%2F0Ab&state=S HTTP/1.1\r\nHost: x\r\n\r\n") << true
                                    << "4/0Ab" << none << "";
    // Form decoding would turn the plus into a space and give "a b", which is another code.
    QTest::newRow("plus stays plus") << QByteArray("GET /?state=S&code=a+b HTTP/1.1\r\n\r\n") << true << "a+b" << none
                                     << "";
    // With the right state, a code that is present wins over an error in the same query.
    QTest::newRow("error beside a good code")
        << QByteArray("GET /?code=c&state=S&error=x HTTP/1.1\r\n\r\n") << true << "c" << none << "";
    QTest::newRow("bare LF") << QByteArray("GET /?code=c&state=S HTTP/1.1\nHost: x\n\n") << true << "c" << none << "";
    QTest::newRow("empty lines first") << QByteArray("\r\n\r\nGET /?code=c&state=S HTTP/1.1\r\n\r\n") << true << "c"
                                       << none << "";
    QTest::newRow("error only") << QByteArray("GET /?error=access_denied&state=S HTTP/1.1\r\n\r\n") << false << ""
                                << refused << "access_denied";
    // No code and no error text counts as the user's cancelling, whereas a named error is a
    // refused exchange with that name as detail.
    QTest::newRow("empty code") << QByteArray("GET /?code=&state=S HTTP/1.1\r\n\r\n") << false << "" << cancelled << "";
    // The decoded text has to reach the error's detail, but must not appear in the page.
    QTest::newRow("hostile target is not echoed")
        << QByteArray("GET /?state=S&error=%3Cscript%3Ealert(1)%3C/script%3E HTTP/1.1\r\n\r\n") << false << ""
        << refused << "<script>alert(1)</script>";
}

void TestLoopbackServer::redirectOutcome()
{
    QFETCH(QByteArray, request);
    QFETCH(bool, ok);
    QFETCH(QString, code);
    QFETCH(int, errorKind);
    QFETCH(QString, detail);

    LoopbackServer server;
    const quint16 port = server.start();
    const auto probe = startTask(server.waitForCode(QStringLiteral("S")));
    spinUntil([] { return true; }, 1);

    const QByteArray answer = exchange(port, {request});
    QVERIFY(spinUntil([&] { return probe->done; }));
    // Success and failure both answer 200; only the page differs.
    QCOMPARE(answer.startsWith("HTTP/1.1 200 OK\r\n"), true);
    QCOMPARE(bodyOf(answer), bodyOf(LoopbackServer::response(ok)));
    // Looks at the whole answer, headers included, and for every row, so the pages themselves may
    // not use the word either.
    QVERIFY(!answer.contains("script"));
    if (errorKind < 0) {
        // A missing value turns into an empty string. No success row expects an empty code, so a
        // wait that gave nothing still fails here.
        QCOMPARE(probe->value.value_or(QString()), code);
    } else {
        // Must come before the rethrow: rethrow_exception needs a real exception, and the catch
        // below takes only an AuthError.
        QVERIFY(probe->failedWith<AuthError>());
        try {
            std::rethrow_exception(probe->error);
        } catch (const AuthError &error) {
            QCOMPARE(int(error.kind()), errorKind);
            QCOMPARE(error.detail(), detail);
        }
    }
}

void TestLoopbackServer::otherRequestsKeepWaiting_data()
{
    // Requests that any local page (or the browser itself) may send to the port: none of them
    // carries the sign-in's state, so none of them decides.
    QTest::addColumn<QByteArrayList>("requests");
    QTest::newRow("one token") << QByteArrayList{"GET\r\n\r\n"};
    // The state is right, but 0xff and 0xfe cannot occur in UTF-8, so the request still must not
    // decide. The "&" also ends the hex escape; a letter from a to f there would be read as part
    // of it.
    QTest::newRow("not UTF-8") << QByteArrayList{"GET /?code=\xff\xfe&state=S HTTP/1.1\r\n\r\n"};
    // Ten bytes over the cap and no line end: the server has to answer without waiting for the
    // rest.
    QTest::newRow("no line end within the cap")
        << QByteArrayList{QByteArray(LoopbackServer::maxRequestLineBytes + 10, 'a')};
    QTest::newRow("favicon") << QByteArrayList{"GET /favicon.ico HTTP/1.1\r\n\r\n"};
    // A small "s" against "S": the state is compared with regard to case.
    QTest::newRow("state differs") << QByteArrayList{"GET /?code=c&state=s HTTP/1.1\r\n\r\n"};
    QTest::newRow("an error without the state") << QByteArrayList{"GET /?error=access_denied HTTP/1.1\r\n\r\n"};
    QTest::newRow("no query") << QByteArrayList{"GET / HTTP/1.1\r\n\r\n"};
    // Three connections in a row against one wait. The last state, "SS", merely begins with the
    // right one.
    QTest::newRow("one after the other") << QByteArrayList{"GET /favicon.ico HTTP/1.1\r\n\r\n",
                                                           "GET /?code=forged&state=T HTTP/1.1\r\n\r\n",
                                                           "GET /?error=x&state=SS HTTP/1.1\r\n\r\n"};
}

void TestLoopbackServer::otherRequestsKeepWaiting()
{
    QFETCH(QByteArrayList, requests);
    LoopbackServer server;
    const quint16 port = server.start();
    const auto probe = startTask(server.waitForCode(QStringLiteral("S")));

    for (const QByteArray &request : requests) {
        const QByteArray answer = exchange(port, {request});
        QCOMPARE(bodyOf(answer), bodyOf(LoopbackServer::response(false)));
    }
    // Gives a wait that was wrongly ended time to show it; checked at once, done could still be
    // false by chance.
    QTest::qWait(20);
    QVERIFY(!probe->done);
    QVERIFY(server.isListening());
    // A reload of the redirect is read again.
    exchange(port, {"GET /?code=c&state=S HTTP/1.1\r\n\r\n"});
    QVERIFY(spinUntil([&] { return probe->done; }));
    QCOMPARE(probe->value.value_or(QString()), QStringLiteral("c"));
}

void TestLoopbackServer::onlyTheFirstOutcomeCounts()
{
    LoopbackServer server;
    const quint16 port = server.start();
    const auto probe = startTask(server.waitForCode(QStringLiteral("S")));
    exchange(port, {"GET /?code=first&state=S HTTP/1.1\r\n\r\n"});
    QVERIFY(spinUntil([&] { return probe->done; }));
    // The server still answers after the outcome, now with the failure page for a request that
    // carries no state.
    const QByteArray icon = exchange(port, {"GET /favicon.ico HTTP/1.1\r\n\r\n"});
    QCOMPARE(bodyOf(icon), bodyOf(LoopbackServer::response(false)));
    // Right state, different code: the probe must go on holding "first".
    exchange(port, {"GET /?code=second&state=S HTTP/1.1\r\n\r\n"});
    QCOMPARE(probe->value.value_or(QString()), QStringLiteral("first"));
}

void TestLoopbackServer::requestLineInPieces()
{
    LoopbackServer server;
    const quint16 port = server.start();
    const auto probe = startTask(server.waitForCode(QStringLiteral("S")));
    // The cuts fall inside the name "code", its value and the version, and between CR and LF.
    // Joined, the line reads "GET /?code=pieces&state=S HTTP/1.1".
    const QByteArray answer =
        exchange(port, {"GET /?co", "de=piece", "s&state=S HT", "TP/1.1\r", "\nHost: 127.0.0.1\r\n\r\n"});
    QVERIFY(spinUntil([&] { return probe->done; }));
    QCOMPARE(probe->value.value_or(QString()), QStringLiteral("pieces"));
    QCOMPARE(bodyOf(answer), bodyOf(LoopbackServer::response(true)));
}

void TestLoopbackServer::pagesCountUTF8Bytes()
{
    for (const bool ok : {true, false}) {
        const QByteArray answer = LoopbackServer::response(ok);
        const QByteArray body = bodyOf(answer);
        QVERIFY(answer.contains("\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n"));
        // QByteArray counts bytes and QString UTF-16 units: three such characters are 9 against 3.
        // If the two sizes were equal, the length check above could not tell them apart.
        QVERIFY(body.size() > QString::fromUtf8(body).size()); // the Japanese texts take three bytes each
        QVERIFY(answer.contains("\r\nContent-Type: text/html; charset=utf-8\r\n"));
        // The blank line right after it makes this the last header.
        QVERIFY(answer.contains("\r\nConnection: close\r\n\r\n"));
    }
}

void TestLoopbackServer::cancelAndStop()
{
    LoopbackServer server;
    const quint16 port = server.start();
    const auto probe = startTask(server.waitForCode(QStringLiteral("S")));
    // A connection that never finishes its request line is closed by stop().
    QTcpSocket idle;
    idle.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(idle.waitForConnected(5000));
    idle.write("GET /?code=");
    spinUntil([&] { return idle.bytesToWrite() == 0; });
    // Lets the server take in the half line, so that stop() meets a connection with a request
    // under way.
    QTest::qWait(10);
    // cancel() ends the wait with an AuthError; closing the idle connection is left to stop()
    // below.
    server.cancel();
    QVERIFY(spinUntil([&] { return probe->done; }));
    QVERIFY(probe->failedWith<AuthError>());
    server.stop();
    QVERIFY(spinUntil([&] { return idle.state() == QAbstractSocket::UnconnectedState; }));
}

QTEST_GUILESS_MAIN(TestLoopbackServer)
#include "tst_loopbackserver.moc"
