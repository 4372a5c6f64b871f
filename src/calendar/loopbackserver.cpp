/*
 * Receives the browser's redirect on a loopback port and hands its authorization code to the
 * waiting task. The port comes from starting the listener, and the wait must have begun before a
 * redirect or a cancel can count. Each connection is read up to its first non-empty line, answered
 * with a small page and closed. The outcome, a code or an exception, is stored in members and
 * announced by a signal that resumes the wait. Everything runs through Qt signals on one object,
 * without locks.
 */
#include "calendar/loopbackserver.h"

#include "calendar/autherror.h"
#include "calendar/googlehttp.h"

#include "core/text/catalogue.h"

#include <QHostAddress>
#include <QStringDecoder>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>

namespace tovra {

namespace {

// The bytes of a request read so far, kept on its socket.
const char *const kBufferProperty = "tovraRequest";

// A missing and an empty item are the same, so "code=" counts as no code. Of repeated items the
// first is taken.
std::optional<QString> firstValue(const QUrlQuery &query, const QString &name)
{
    if (!query.hasQueryItem(name))
        return std::nullopt;
    QString value = query.queryItemValue(name, QUrl::FullyDecoded);
    if (value.isEmpty())
        return std::nullopt;
    return value;
}

} // namespace

LoopbackServer::LoopbackServer(QObject *parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &LoopbackServer::accept);
}

LoopbackServer::~LoopbackServer()
{
    stop();
}

// Port 0 lets the system choose a free port. Calling this again while listening returns the same
// port.
quint16 LoopbackServer::start()
{
    if (!m_server.isListening() && !m_server.listen(QHostAddress::LocalHost, 0))
        throw AuthError::listenerFailed();
    const quint16 port = m_server.serverPort();
    if (port < 1) {
        m_server.close();
        throw AuthError::listenerFailed();
    }
    return port;
}

Task<QString> LoopbackServer::waitForCode(QString expectedState)
{
    // The old outcome is cleared before m_waiting is set, as finish() does nothing until then. A
    // cancel() that comes before this call is therefore lost.
    m_expectedState = std::move(expectedState);
    m_code.reset();
    m_error = nullptr;
    m_waiting = true;
    try {
        co_await nextSignal(this, &LoopbackServer::delivered);
    } catch (...) {
        // When the wait ends in another way, such as the task being cancelled, a late redirect
        // must not store an outcome any more.
        m_waiting = false;
        throw;
    }
    if (m_error)
        std::rethrow_exception(m_error);
    // m_code is set here, since finish() gets either a code or an error.
    co_return *m_code;
}

void LoopbackServer::cancel()
{
    finish(std::nullopt, std::make_exception_ptr(AuthError::userCancelled()));
}

void LoopbackServer::stop()
{
    m_server.close();
    // Connections that closed earlier have deleted themselves and are null here. Answered ones
    // have left the list, so their page is not cut off.
    for (const QPointer<QTcpSocket> &socket : std::exchange(m_connections, {})) {
        if (socket) {
            socket->abort();
            socket->deleteLater();
        }
    }
}

void LoopbackServer::accept()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        m_connections.append(socket);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
        // The socket is its own receiver here, so the later disconnect(this) stops the reading but
        // leaves this deletion in place.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // Bytes may have come before readyRead was connected, and no further signal is certain for
        // them.
        readFrom(socket);
    }
}

void LoopbackServer::readFrom(QTcpSocket *socket)
{
    // A request line may come in pieces, so what earlier calls left over is put in front.
    QByteArray buffer = socket->property(kBufferProperty).toByteArray() + socket->readAll();
    // The request line is what counts; lines may end in CR LF or a bare LF, and empty lines before
    // it are passed over.
    while (true) {
        const qsizetype end = buffer.indexOf('\n');
        if (end < 0)
            break;
        QByteArray line = buffer.left(end);
        buffer.remove(0, end + 1);
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty())
            continue;
        // The first non-empty line settles the request; headers arriving later must not start a
        // second reading.
        socket->disconnect(this);
        const std::optional<RedirectQuery> query = parseRequestLine(line);
        if (!query) {
            respond(socket, false);
            return;
        }
        // Only the redirect that carries this sign-in's state decides: any local page can send a
        // request here (a favicon, a guessed redirect), and none of them may end the wait.
        const bool ours = query->state && *query->state == m_expectedState;
        // The state read from a request is never empty, so an expected state that is still empty
        // matches nothing.
        if (ours && query->code) {
            // Answered before finish(), which may resume the waiting task at once and lead to
            // stop(): by then the socket must be out of m_connections.
            respond(socket, true);
            finish(*query->code, nullptr);
        } else if (ours) {
            respond(socket, false);
            // With the right state but no code, "error=access_denied" fails with that text, and a
            // redirect without an error counts as cancelled by the user.
            finish(std::nullopt,
                   std::make_exception_ptr(
                       query->error ? AuthError::tokenExchange(GoogleHTTP::readableText(query->error->toUtf8(), {}))
                                    : AuthError::userCancelled()));
        } else {
            respond(socket, false);
        }
        return;
    }
    // Reached only while no line is complete, so this bounds what a client that never sends a line
    // end can make us hold.
    if (buffer.size() > maxRequestLineBytes) {
        socket->disconnect(this);
        respond(socket, false);
        return;
    }
    socket->setProperty(kBufferProperty, buffer);
}

void LoopbackServer::respond(QTcpSocket *socket, bool ok)
{
    // An answered connection lives on its own until its page has left, even when the receiver
    // stops right after the code arrived; it deletes itself once closed.
    m_connections.removeAll(socket);
    // The socket is a child of the server and would be destroyed with it.
    socket->setParent(nullptr);
    socket->write(response(ok));
    // Closes only after the written bytes have gone out.
    socket->disconnectFromHost();
    // If the peer had already left, no disconnected signal will follow to delete the socket.
    if (socket->state() == QAbstractSocket::UnconnectedState)
        socket->deleteLater();
}

void LoopbackServer::finish(std::optional<QString> code, std::exception_ptr error)
{
    if (!m_waiting)
        return; // only the first outcome counts
    // Flag and outcome are set before the signal, because the waiting task may run inside the emit
    // and read them.
    m_waiting = false;
    m_code = std::move(code);
    m_error = std::move(error);
    Q_EMIT delivered();
}

// The target is the second word of a line such as "GET /?code=x&state=s HTTP/1.1"; method and
// version are not checked. A line that is not UTF-8 or has fewer than two words gives nullopt, an
// invalid target a result with no fields. Both end in the failure page.
std::optional<LoopbackServer::RedirectQuery> LoopbackServer::parseRequestLine(const QByteArray &line)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(line);
    if (decoder.hasError())
        return std::nullopt;
    const QStringList tokens = text.split(u' ', Qt::SkipEmptyParts);
    if (tokens.size() < 2)
        return std::nullopt;
    RedirectQuery redirect;
    // The host only completes the target into a URL that can be parsed; nothing is requested from
    // it.
    const QUrl url(QStringLiteral("http://127.0.0.1") + tokens.at(1), QUrl::StrictMode);
    if (!url.isValid())
        return redirect;
    const QUrlQuery query(url);
    redirect.code = firstValue(query, QStringLiteral("code"));
    redirect.state = firstValue(query, QStringLiteral("state"));
    redirect.error = firstValue(query, QStringLiteral("error"));
    return redirect;
}

QByteArray LoopbackServer::response(bool ok)
{
    // The pages hold only our own texts: nothing of the request is echoed.
    const QString page = ok
        ? QStringLiteral("<html><body style='font-family:sans-serif;text-align:center;padding-top:80px'><h2>")
            + Tr::tr("認証が完了しました") + QStringLiteral("</h2><p>")
            + Tr::tr("このタブを閉じて Tovra AI に戻ってください。") + QStringLiteral("</p></body></html>")
        : QStringLiteral("<html><body><h2>") + Tr::tr("認証に失敗しました") + QStringLiteral("</h2></body></html>");
    // Encoded before the head is built, because Content-Length counts bytes and a Japanese
    // character takes three in UTF-8.
    const QByteArray body = page.toUtf8();
    QByteArray head = "HTTP/1.1 200 OK\r\n"
                      "Content-Type: text/html; charset=utf-8\r\n"
                      "Content-Length: "
        + QByteArray::number(body.size())
        + "\r\n"
          "Connection: close\r\n"
          "\r\n";
    return head + body;
}

} // namespace tovra
