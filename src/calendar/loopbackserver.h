#pragma once

#include "core/async/task.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>

#include <exception>
#include <optional>

class QTcpSocket;

namespace tovra {

// The one-shot receiver of the browser's redirect at the end of the consent page: listens on
// 127.0.0.1 on a port the system picks, answers every request with a small page and hands the
// outcome of the first redirect that carries the sign-in's state to the waiting sign-in. Any
// other request (a favicon, a wrong or missing state) gets the failure page and the wait goes on,
// so that no other local page can end a sign-in. Main thread.
class LoopbackServer : public QObject
{
    Q_OBJECT

public:
    // A request whose first line has not ended within this many bytes gets the failure page.
    static constexpr qsizetype maxRequestLineBytes = 64 * 1024;

    // What a redirect's target carries; an item without a value counts as absent.
    struct RedirectQuery
    {
        std::optional<QString> code;
        std::optional<QString> state;
        std::optional<QString> error;
    };

    explicit LoopbackServer(QObject *parent = nullptr);
    ~LoopbackServer() override;

    // Starts listening; the port, or AuthError listenerFailed.
    quint16 start();
    // The code of the first redirect whose state equals expectedState; such a redirect without a
    // code ends the wait with AuthError tokenExchange (its "error" value) or userCancelled, and
    // so does cancel(). Every other request, readable or not, gets the failure page and the wait
    // goes on.
    Task<QString> waitForCode(QString expectedState);
    // Ends a wait under way with userCancelled.
    void cancel();
    // Closes the listener and every connection still being read; answers under way are sent.
    void stop();
    bool isListening() const { return m_server.isListening(); }

    // The request line's target read as a redirect; nothing when the line cannot be read (not
    // UTF-8, fewer than two tokens).
    static std::optional<RedirectQuery> parseRequestLine(const QByteArray &line);
    // The whole answer, head and page.
    static QByteArray response(bool ok);

Q_SIGNALS:
    void delivered();

private:
    void accept();
    void readFrom(QTcpSocket *socket);
    void respond(QTcpSocket *socket, bool ok);
    void finish(std::optional<QString> code, std::exception_ptr error);

    QTcpServer m_server;
    QList<QPointer<QTcpSocket>> m_connections;
    QString m_expectedState;
    bool m_waiting = false;
    std::optional<QString> m_code;
    std::exception_ptr m_error;
};

} // namespace tovra
