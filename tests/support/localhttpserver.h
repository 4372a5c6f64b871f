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

namespace tovra::test {

// A small HTTP/1.1 server on 127.0.0.1 for tests of the program's HTTP clients: it records every
// request (method, target, headers, body by Content-Length) and answers with what the handler
// returns, closing the connection after each answer.
class LocalHttpServer : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        QByteArray method;
        QByteArray target; // path and query as sent
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;

        QUrl url() const { return QUrl(QString::fromUtf8(target)); }
    };
    struct Response
    {
        int status = 204;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        // Leaves the request unanswered, its connection open, until releaseHeld().
        bool hold = false;
    };
    using Handler = std::function<Response(const Request &)>;

    explicit LocalHttpServer(QObject *parent = nullptr);

    // Listens on a free port of the loopback interface.
    bool listen();
    QUrl baseUrl() const;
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

Q_SIGNALS:
    void requestReceived();

private:
    void serve(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const Response &response);

    QTcpServer m_server;
    Handler m_handler;
    QList<Request> m_requests;
    QList<QPointer<QTcpSocket>> m_held;
};

} // namespace tovra::test
