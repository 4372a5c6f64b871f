#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QTcpServer>
#include <QUrl>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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
// and gzip() makes a compressed body. A body that never ends, at full speed, comes from
// FloodServer below.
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

// A server on threads of its own for bodies larger than any memory: each request gets a head and
// a body made up as it is sent (a prefix, then a pattern repeated), at the full speed of the
// loopback interface. Because it does not run on the test's event loop, it goes on sending while
// the test's thread is busy or stands still, so a test sees how much a client lets arrive before
// it reads. Every answer is on a connection of its own, closed after it.
//
// A body without a length never ends: it is sent until the client closes, or, as a safety for
// the machine, until floodCeilingBytes have left, when the connection is reset (a client without
// any bound then fails its memory check instead of filling the memory).
class FloodServer
{
public:
    static constexpr qint64 floodCeilingBytes = qint64(512) << 20;
    // How long a test waits for its client to read a flood up to the largest cap of a reply (a
    // stream's 256 MiB): room for the sanitizers on a busy machine. It guards against a client that
    // never stops reading; how fast one reads is the benchmarks' business.
    static constexpr int readGuardMs = 60000;

    struct Answer
    {
        int status = 200;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray prefix;
        QByteArray pattern = QByteArray(1, 'x'); // repeated after the prefix
        qint64 length = -1; // the whole body (prefix included), sent with Content-Length; -1: endless
        bool chunked = false; // an endless body in chunks (a chunked stream that never ends)
    };
    // Called on the server's threads with the request's target: it must not touch the test's
    // objects.
    using Handler = std::function<Answer(const QByteArray &target)>;

    // An endless body after `prefix`, made of `pattern`.
    static Answer endless(QByteArray prefix, QByteArray pattern, QList<QPair<QByteArray, QByteArray>> headers = {},
                          bool chunked = false);

    explicit FloodServer(Handler handler);
    explicit FloodServer(Answer answer);
    ~FloodServer();
    FloodServer(const FloodServer &) = delete;
    FloodServer &operator=(const FloodServer &) = delete;

    // Listens on a free port of 127.0.0.1 and starts accepting.
    bool start();
    QUrl baseURL() const;
    // Body bytes that left, over every connection so far.
    qint64 bytesSent() const { return m_sent.load(); }
    // Requests read so far.
    int requests() const { return m_requests.load(); }
    // Connections that the client closed before their body's end.
    int clientCloses() const { return m_clientCloses.load(); }

private:
    void acceptLoop();
    void serve(int fd);

    Handler m_handler;
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<qint64> m_sent{0};
    std::atomic<int> m_requests{0};
    std::atomic<int> m_clientCloses{0};
    std::thread m_acceptor;
    std::mutex m_lock;
    std::vector<std::thread> m_connections; // guarded by m_lock
};

// Once the server has begun sending, keeps the calling thread from handling any event (so
// nothing is read there) for `ms`, as a main thread busy with other work would: what a client
// lets wait unread meanwhile is all that its bounds allow.
void standStillWhileSending(const FloodServer &server, int ms = 250);

// The growth of the process's memory over a stretch of a test. Read from /proc/self/status: from
// the resident size when it is made to the peak since (VmHWM, after the peak was reset through
// /proc/self/clear_refs), or, where the peak cannot be reset, to the resident size when asked.
// Under AddressSanitizer, whose quarantine keeps freed memory resident by the hundred megabytes,
// it is the peak of the bytes held in live allocations instead, sampled every millisecond.
class MemoryGrowth
{
public:
    // What one answer, however hostile, may add to the process's memory.
    static constexpr qint64 bound = qint64(64) << 20;

    MemoryGrowth();
    ~MemoryGrowth();
    MemoryGrowth(const MemoryGrowth &) = delete;
    MemoryGrowth &operator=(const MemoryGrowth &) = delete;
    qint64 bytes() const;
    // "N MiB", for messages.
    QByteArray text() const;

private:
    qint64 m_before = 0;
    bool m_peakReset = false;
    std::atomic<qint64> m_livePeak{0};
    std::jthread m_sampler;
};

// A JSON answer: the body as given, "Content-Type: application/json".
LocalHTTPServer::Response json(const QByteArray &body, int status = 200);
// A streamed answer of one JSON object a line ("application/x-ndjson", chunked), as Ollama's
// "api/pull" gives; each slice is one line without its newline, a held one waits for release().
LocalHTTPServer::Response ndjson(const QList<LocalHTTPServer::Slice> &lines);

} // namespace tovra::test
