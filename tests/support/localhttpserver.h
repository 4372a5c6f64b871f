#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QTcpServer>
#include <QUrl>

#include <functional>
#include <memory>

class QTcpSocket;

namespace tovra::test {

// A small HTTP/1.1 server on 127.0.0.1 for tests of the program's HTTP clients: it records every
// request (method, target, headers, body by Content-Length) and answers with what the handler
// returns, closing the connection after each answer.
//
// An answer may also be streamed: its body goes out slice by slice, each written only once the one
// before it has left the socket, with chunked transfer coding or without any length (the close then
// ends the body), or broken off before its end. A held slice waits until the test calls release(),
// so a test decides when the rest of a stream arrives without depending on timing. A client that closes the
// connection before a streamed answer has ended is counted (clientCloses()).
//
// It also plays the hostile server: a streamed answer may end with a reset (RST) instead of a close,
// or go on for ever (a generator of further slices), and gzip() makes a compressed body.
class LocalHTTPServer : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        QByteArray method;
        QByteArray target; // path and query as sent
        QMap<QByteArray, QByteArray> headers; // names in lower case, values trimmed
        QByteArray head; // the request line and header lines exactly as received
        QByteArray body;

        QUrl url() const { return QUrl(QString::fromUtf8(target)); }
    };
    struct Slice
    {
        QByteArray bytes;
        bool held = false; // sent only after one more release()
    };
    struct Response
    {
        int status = 204;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        // Leaves the request unanswered, its connection open, until releaseHeld().
        bool hold = false;
        // When not empty, the body is streamed from these slices instead of `body`.
        QList<Slice> slices;
        bool chunked = false; // streamed with "Transfer-Encoding: chunked"
        bool breakOff = false; // the connection is dropped after the slices, before the body's end
        bool reset = false; // the connection is reset (RST) after the slices, before the body's end
        // When set, called for one more slice each time the ones before have left, for as long as
        // it gives bytes (a body that never ends, until the client closes).
        std::function<QByteArray()> more;
    };
    using Handler = std::function<Response(const Request &)>;

    explicit LocalHTTPServer(QObject *parent = nullptr);

    // The bytes in the gzip format (RFC 1952), for a "Content-Encoding: gzip" answer.
    static QByteArray gzip(const QByteArray &bytes);
    ~LocalHTTPServer() override;

    // Listens on a free port of the loopback interface.
    bool listen();
    QUrl baseURL() const;
    void setHandler(Handler handler) { m_handler = std::move(handler); }

    const QList<Request> &requests() const { return m_requests; }
    void clearRequests() { m_requests.clear(); }
    // Runs the event loop until at least `count` requests arrived; false when the guard ran out.
    bool waitForRequests(qsizetype count, int guardMs = 10000);

    // Requests whose handler answered with hold and that are still waiting (a client that
    // gave up has closed its connection and is not counted).
    qsizetype heldCount() const;
    // Answers every held request with the response.
    void releaseHeld(const Response &response);
    // Lets every streamed answer go on past one more held slice (also answers still to come).
    void release();
    // Streamed answers whose connection the client closed before their end.
    int clientCloses() const { return m_clientCloses; }
    bool waitForClientCloses(int count, int guardMs = 10000);
    // Streamed answers that were sent to their end.
    int completedStreams() const { return m_completedStreams; }

Q_SIGNALS:
    void requestReceived();

private:
    struct Outgoing
    {
        QPointer<QTcpSocket> socket;
        QList<Slice> slices;
        bool chunked = false;
        bool breakOff = false;
        bool reset = false;
        std::function<QByteArray()> more;
        int heldPassed = 0;
        bool ended = false;
    };

    void serve(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const Response &response);
    void startStream(QTcpSocket *socket, const Response &response);
    void sendNext(const std::shared_ptr<Outgoing> &out);

    QTcpServer m_server;
    Handler m_handler;
    QList<Request> m_requests;
    QList<QPointer<QTcpSocket>> m_held;
    QList<std::shared_ptr<Outgoing>> m_streams;
    int m_releases = 0;
    int m_clientCloses = 0;
    int m_completedStreams = 0;
};

// A JSON answer: the body as given, "Content-Type: application/json".
LocalHTTPServer::Response json(const QByteArray &body, int status = 200);
// A streamed answer of one JSON object a line ("application/x-ndjson", chunked), as Ollama's
// "api/pull" gives; each slice is one line without its newline, a held one waits for release().
LocalHTTPServer::Response ndjson(const QList<LocalHTTPServer::Slice> &lines);

} // namespace tovra::test
