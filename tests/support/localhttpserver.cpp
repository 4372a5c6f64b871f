#include "localhttpserver.h"

#include "testsupport.h"

#include <QTcpSocket>

#include <array>

#include <sys/socket.h>

namespace tovra::test {

namespace {

QByteArray reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

QByteArray statusAndHeaders(const LocalHTTPServer::Response &response)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status) + "\r\n";
    for (const auto &[name, value] : response.headers)
        head += name + ": " + value + "\r\n";
    return head;
}

std::uint32_t crc32(const QByteArray &bytes)
{
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char byte : bytes)
        crc = table[(crc ^ std::uint8_t(byte)) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

QByteArray littleEndian(std::uint32_t value)
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = char((value >> (8 * i)) & 0xFF);
    return bytes;
}

} // namespace

LocalHTTPServer::Response json(const QByteArray &body, int status)
{
    LocalHTTPServer::Response response;
    response.status = status;
    response.headers = {{"Content-Type", "application/json"}};
    response.body = body;
    return response;
}

LocalHTTPServer::Response ndjson(const QList<LocalHTTPServer::Slice> &lines)
{
    LocalHTTPServer::Response response;
    response.status = 200;
    response.headers = {{"Content-Type", "application/x-ndjson"}};
    response.chunked = true;
    for (const auto &line : lines)
        response.slices.append({line.bytes + '\n', line.held});
    return response;
}

QByteArray LocalHTTPServer::gzip(const QByteArray &bytes)
{
    // qCompress gives a 4-byte length, then the zlib form: a 2-byte header, the deflate data and
    // a 4-byte Adler-32. gzip wants its own header, the same deflate data, CRC-32 and length.
    const QByteArray zlib = qCompress(bytes, 9);
    const QByteArray deflate = zlib.mid(4 + 2, zlib.size() - 4 - 2 - 4);
    const QByteArray header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10);
    return header + deflate + littleEndian(crc32(bytes)) + littleEndian(std::uint32_t(bytes.size()));
}

LocalHTTPServer::LocalHTTPServer(QObject *parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection())
            serve(socket);
    });
}

LocalHTTPServer::~LocalHTTPServer()
{
    // Sockets still open belong to the server; end them without counting them as the client's.
    const auto streams = m_streams;
    for (const auto &out : streams) {
        out->ended = true;
        if (out->socket)
            out->socket->abort();
    }
}

bool LocalHTTPServer::listen()
{
    return m_server.listen(QHostAddress::LocalHost, 0);
}

QUrl LocalHTTPServer::baseURL() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()));
}

bool LocalHTTPServer::waitForRequests(qsizetype count, int guardMs)
{
    return spinUntil([this, count] { return m_requests.size() >= count; }, guardMs);
}

void LocalHTTPServer::release()
{
    ++m_releases;
    const auto streams = m_streams;
    for (const auto &out : streams)
        sendNext(out);
}

bool LocalHTTPServer::waitForClientCloses(int count, int guardMs)
{
    return spinUntil([this, count] { return m_clientCloses >= count; }, guardMs);
}

void LocalHTTPServer::serve(QTcpSocket *socket)
{
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
        buffer->append(socket->readAll());
        const qsizetype headerEnd = buffer->indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        Request request;
        request.head = buffer->left(headerEnd + 2);
        const QList<QByteArray> lines = buffer->left(headerEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon > 0)
                request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
        }
        const qsizetype length = request.headers.value("content-length", "0").toLongLong();
        if (buffer->size() < headerEnd + 4 + length)
            return; // the body is still arriving
        request.body = buffer->mid(headerEnd + 4, length);
        buffer->clear();

        const Response response = m_handler ? m_handler(request) : Response{};
        m_requests.append(request);
        if (response.hold)
            m_held.append(socket);
        else
            answer(socket, response);
        Q_EMIT requestReceived();
    });
}

void LocalHTTPServer::answer(QTcpSocket *socket, const Response &response)
{
    if (!response.slices.isEmpty() || response.more) {
        startStream(socket, response);
        return;
    }
    QByteArray bytes = statusAndHeaders(response);
    bytes += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\nConnection: close\r\n\r\n";
    bytes += response.body;
    socket->write(bytes);
    socket->disconnectFromHost();
}

qsizetype LocalHTTPServer::heldCount() const
{
    qsizetype count = 0;
    for (const auto &socket : m_held) {
        if (socket && socket->state() == QAbstractSocket::ConnectedState)
            ++count;
    }
    return count;
}

void LocalHTTPServer::releaseHeld(const Response &response)
{
    for (const auto &socket : std::exchange(m_held, {})) {
        if (socket && socket->state() == QAbstractSocket::ConnectedState)
            answer(socket, response);
    }
}

void LocalHTTPServer::startStream(QTcpSocket *socket, const Response &response)
{
    auto out = std::make_shared<Outgoing>();
    out->socket = socket;
    out->slices = response.slices;
    out->chunked = response.chunked;
    out->breakOff = response.breakOff;
    out->reset = response.reset;
    out->more = response.more;
    m_streams.append(out);

    QByteArray head = statusAndHeaders(response);
    if (response.chunked)
        head += "Transfer-Encoding: chunked\r\n";
    head += "Connection: close\r\n\r\n";
    socket->write(head);

    connect(socket, &QTcpSocket::bytesWritten, this, [this, out] { sendNext(out); });
    connect(socket, &QTcpSocket::disconnected, this, [this, out] {
        if (!out->ended) {
            out->ended = true;
            ++m_clientCloses;
        }
        m_streams.removeOne(out);
    });
}

void LocalHTTPServer::sendNext(const std::shared_ptr<Outgoing> &out)
{
    // One slice at a time, each once the socket has passed on everything before it, so that the
    // client receives the slices in separate reads as far as the network allows.
    QTcpSocket *socket = out->socket;
    if (out->ended || !socket || socket->bytesToWrite() > 0)
        return;
    if (out->slices.isEmpty() && out->more) {
        if (QByteArray bytes = out->more(); !bytes.isEmpty())
            out->slices.append({std::move(bytes)});
    }
    if (out->slices.isEmpty()) {
        out->ended = true;
        if (out->reset) {
            // A zero linger time makes the close a reset, as a crashed server's kernel sends.
            const linger now{1, 0};
            setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &now, sizeof now);
            socket->abort();
            return;
        }
        if (out->breakOff) {
            socket->disconnectFromHost(); // without the body's end
            return;
        }
        ++m_completedStreams;
        if (out->chunked)
            socket->write("0\r\n\r\n");
        socket->disconnectFromHost();
        return;
    }
    if (out->slices.first().held) {
        if (out->heldPassed >= m_releases)
            return;
        ++out->heldPassed;
    }
    const QByteArray bytes = out->slices.takeFirst().bytes;
    if (bytes.isEmpty()) {
        sendNext(out);
        return;
    }
    if (out->chunked)
        socket->write(QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n");
    else
        socket->write(bytes);
}

} // namespace tovra::test
