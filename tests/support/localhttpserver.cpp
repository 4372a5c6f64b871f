/*
 * Runs two HTTP servers that tests aim clients at, and measures how far the process's memory grows
 * meanwhile. LocalHTTPServer lives on the test's event loop: serve() collects a request and asks
 * the handler, answer() writes a whole body or hands slices to startStream(), and from there each
 * bytesWritten signal makes sendNext() push one more slice. FloodServer uses blocking loops on its
 * own threads, one accepting and one per connection, which share atomic counters and a stop flag.
 * Both build their heads with statusAndHeaders(), and both need listen() or start() before
 * baseURL() gives a usable port.
 */
#include "localhttpserver.h"

#include "testsupport.h"

#include <QFile>
#include <QTcpSocket>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#ifdef __SANITIZE_ADDRESS__
// The bytes held in live allocations, from AddressSanitizer's allocator (GCC ships no header
// that declares it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tovra::test {

namespace {

// A status outside the list still gets a non-empty phrase, so a test can answer with any number
// without extending the switch.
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

// Leaves out the blank line that ends a head, because each caller still has to add its own framing
// headers (Content-Length or Transfer-Encoding) and "Connection: close".
QByteArray statusAndHeaders(const LocalHTTPServer::Response &response)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status) + "\r\n";
    for (const auto &[name, value] : response.headers)
        head += name + ": " + value + "\r\n";
    return head;
}

// The checksum that gzip's trailer needs, computed byte by byte through a table. Empty input gives
// 0, since the start value and the final inversion cancel out.
std::uint32_t crc32(const QByteArray &bytes)
{
    // Built once, on the first call. Entry n is what eight single-bit steps make of the byte n, so
    // the loop below handles a whole byte with one lookup.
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

// Lowest byte first whatever the machine's own order: 300 (0x12C) becomes 2C 01 00 00.
QByteArray littleEndian(std::uint32_t value)
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = char((value >> (8 * i)) & 0xFF);
    return bytes;
}

} // namespace

// An empty type leaves the answer without a Content-Type header, for tests of clients that must
// cope with its absence.
LocalHTTPServer::Response LocalHTTPServer::answer(int status, const QByteArray &type, QByteArray body)
{
    Response response;
    response.status = status;
    if (!type.isEmpty())
        response.headers = {{"Content-Type", type}};
    response.body = std::move(body);
    return response;
}

LocalHTTPServer::Response json(const QByteArray &body, int status)
{
    return LocalHTTPServer::answer(status, "application/json", body);
}

LocalHTTPServer::Response html(const QByteArray &body, int status)
{
    return LocalHTTPServer::answer(status, "text/html; charset=utf-8", body);
}

// Puts the newline back on each line and keeps its held flag. An empty list leaves no slices, so
// answer() then sends an ordinary empty body with Content-Length and ignores `chunked`.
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
    // Skips 6 bytes in front and drops 4 at the end: of a 50-byte qCompress result, the 40 bytes
    // from offset 6 are kept.
    const QByteArray deflate = zlib.mid(4 + 2, zlib.size() - 4 - 2 - 4);
    // The length is passed explicitly because the header contains zero bytes, at which a plain C
    // string would end.
    const QByteArray header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10);
    return header + deflate + littleEndian(crc32(bytes)) + littleEndian(std::uint32_t(bytes.size()));
}

LocalHTTPServer::LocalHTTPServer(QObject *parent)
    : QObject(parent)
{
    // One newConnection signal may stand for several waiting connections, so the loop takes them
    // until none is left.
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection())
            serve(socket);
    });
}

LocalHTTPServer::~LocalHTTPServer()
{
    // Sockets still open belong to the server; end them without counting them as the client's.
    const auto streams = m_streams;
    // Works on a copy because abort() emits disconnected, whose handler in startStream() removes
    // the stream from m_streams. `ended` has to be set before abort(), or that handler would add
    // to m_clientCloses.
    for (const auto &out : streams) {
        out->ended = true;
        if (out->socket)
            out->socket->abort();
    }
}

// Port 0 lets the system choose a free port, so that tests running side by side do not collide;
// baseURL() reads the chosen one back.
bool LocalHTTPServer::listen()
{
    return m_server.listen(QHostAddress::LocalHost, 0);
}

QUrl LocalHTTPServer::baseURL() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()));
}

// Counts what m_requests holds now, so after clearRequests() the count starts again from zero.
bool LocalHTTPServer::waitForRequests(qsizetype count, int guardMs)
{
    return spinUntil([this, count] { return m_requests.size() >= count; }, guardMs);
}

void LocalHTTPServer::release()
{
    // The total only grows and each stream compares its own heldPassed with it, which is why a
    // release made before a stream starts still counts for that stream.
    ++m_releases;
    // A copy again: sendNext() may close a socket, and the disconnected handler then changes
    // m_streams during the loop.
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
    // Shared with the readyRead handler below, which runs once per arriving piece and has to keep
    // the earlier pieces between calls.
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
        buffer->append(socket->readAll());
        const qsizetype headerEnd = buffer->indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        Request request;
        // Keeps the line break of the last header line but not the blank line: headerEnd points at
        // the first of the four bytes, so 2 more are included.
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
        // A request without Content-Length counts as having no body. With the blank line found at
        // 100 and a length of 20, the request is complete at 124 bytes.
        const qsizetype length = request.headers.value("content-length", "0").toLongLong();
        if (buffer->size() < headerEnd + 4 + length)
            return; // the body is still arriving
        request.body = buffer->mid(headerEnd + 4, length);
        buffer->clear();

        // Without a handler the answer is the default Response, an empty 204. The handler runs
        // before the request is recorded, so requests() does not yet contain it there.
        const Response response = m_handler ? m_handler(request) : Response{};
        m_requests.append(request);
        // A held socket is kept as a QPointer, which turns null once the client's disconnect has
        // led to the socket's deletion; heldCount() and releaseHeld() check for that.
        if (response.hold)
            m_held.append(socket);
        else
            answer(socket, response);
        Q_EMIT requestReceived();
    });
}

// Slices take precedence over `body`. Used both directly from serve() and later from
// releaseHeld(), which may therefore release a request into a stream too.
void LocalHTTPServer::answer(QTcpSocket *socket, const Response &response)
{
    if (!response.slices.isEmpty()) {
        startStream(socket, response);
        return;
    }
    QByteArray bytes = statusAndHeaders(response);
    bytes += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\nConnection: close\r\n\r\n";
    bytes += response.body;
    socket->write(bytes);
    // Closes only after the pending bytes have been written, so the answer is not cut short.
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
    // The list is emptied before any answer goes out, so each held request is answered at most
    // once, and requests held later wait for the next call.
    for (const auto &socket : std::exchange(m_held, {})) {
        if (socket && socket->state() == QAbstractSocket::ConnectedState)
            answer(socket, response);
    }
}

// Writes only the head. The slices need no first push: the head's own bytesWritten signal calls
// sendNext().
void LocalHTTPServer::startStream(QTcpSocket *socket, const Response &response)
{
    auto out = std::make_shared<Outgoing>();
    out->socket = socket;
    out->slices = response.slices;
    out->chunked = response.chunked;
    out->breakOff = response.breakOff;
    out->reset = response.reset;
    m_streams.append(out);

    QByteArray head = statusAndHeaders(response);
    if (response.chunked)
        head += "Transfer-Encoding: chunked\r\n";
    head += "Connection: close\r\n\r\n";
    socket->write(head);

    connect(socket, &QTcpSocket::bytesWritten, this, [this, out] { sendNext(out); });
    // `ended` tells who finished first: sendNext() and the destructor set it before they close, so
    // finding it still false means that the connection went away before the stream's end.
    connect(socket, &QTcpSocket::disconnected, this, [this, out] {
        if (!out->ended) {
            out->ended = true;
            ++m_clientCloses;
        }
        m_streams.removeOne(out);
    });
}

// Called after each write by bytesWritten and by release(), so it must bear calls at any moment:
// it returns without effect when the stream has ended, the socket is gone or bytes are still
// queued.
void LocalHTTPServer::sendNext(const std::shared_ptr<Outgoing> &out)
{
    // One slice at a time, each once the socket has passed on everything before it, so that the
    // client receives the slices in separate reads as far as the network allows.
    QTcpSocket *socket = out->socket;
    if (out->ended || !socket || socket->bytesToWrite() > 0)
        return;
    if (out->slices.isEmpty()) {
        // Set before anything below writes or closes, as both can emit signals that lead back here
        // or to the disconnected handler.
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
        // Reset and broken-off streams have returned above, so they do not count as completed.
        ++m_completedStreams;
        if (out->chunked)
            socket->write("0\r\n\r\n");
        socket->disconnectFromHost();
        return;
    }
    // With one release() so far, a stream of two held slices passes the first (0 < 1), then stops
    // at the second (1 >= 1) until release() is called again.
    if (out->slices.first().held) {
        if (out->heldPassed >= m_releases)
            return;
        ++out->heldPassed;
    }
    const QByteArray bytes = out->slices.takeFirst().bytes;
    // Nothing written means no bytesWritten signal, so the next slice is started from here or the
    // stream would stall. In chunked coding an empty chunk would also mark the body's end.
    if (bytes.isEmpty()) {
        sendNext(out);
        return;
    }
    if (out->chunked)
        socket->write(QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n");
    else
        socket->write(bytes);
}

// ---- FloodServer ----

namespace {

// How long a thread may wait in one poll() before it looks at the stop flag again; it limits how
// long ~FloodServer() waits for idle threads.
constexpr int kPollMs = 100;
constexpr qint64 kSendBufferBytes = 1 << 20;

// Tells serve() why sending ended: only PeerGone counts as a close by the client.
enum class Sent { All, PeerGone, Stopping };

// Sends everything unless the peer goes or the server stops.
Sent sendAll(int fd, const char *data, qint64 size, const std::atomic<bool> &stopping,
             std::atomic<qint64> *counted = nullptr)
{
    while (size > 0) {
        if (stopping.load())
            return Sent::Stopping;
        pollfd ready{fd, POLLOUT, 0};
        // Covers both a timeout, when the client is not reading, and an interrupted call; either
        // way the stop flag is checked again.
        if (::poll(&ready, 1, kPollMs) <= 0)
            continue;
        // Sending to a closed connection would otherwise raise SIGPIPE and end the test process;
        // with MSG_NOSIGNAL it is an error return instead.
        const ssize_t sent = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return Sent::PeerGone;
        }
        data += sent;
        size -= sent;
        // Added after each partial send, so bytesSent() moves while a large block is still on its
        // way.
        if (counted)
            counted->fetch_add(sent);
    }
    return Sent::All;
}

// A length wins over `chunked`. With neither, the head names no framing and the body lasts as long
// as the connection.
QByteArray floodHead(const FloodServer::Answer &answer)
{
    QByteArray head = statusAndHeaders(LocalHTTPServer::Response{answer.status, answer.headers});
    if (answer.length >= 0)
        head += "Content-Length: " + QByteArray::number(answer.length) + "\r\n";
    else if (answer.chunked)
        head += "Transfer-Encoding: chunked\r\n";
    return head + "Connection: close\r\n\r\n";
}

// Only sets the option; the reset itself happens at the close() that follows, so call this before
// closing.
void resetConnection(int fd)
{
    // A zero linger time makes the close a reset.
    const linger now{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

} // namespace

FloodServer::Answer FloodServer::endless(QByteArray prefix, QByteArray pattern,
                                         QList<QPair<QByteArray, QByteArray>> headers, bool chunked)
{
    Answer answer;
    answer.headers = std::move(headers);
    answer.prefix = std::move(prefix);
    answer.pattern = std::move(pattern);
    answer.chunked = chunked;
    return answer;
}

FloodServer::FloodServer(Handler handler)
    : m_handler(std::move(handler))
{}

FloodServer::FloodServer(Answer answer)
    : m_handler([answer](const QByteArray &) { return answer; })
{}

FloodServer::~FloodServer()
{
    // The order matters: the acceptor is joined first so that no connection thread can be added
    // afterwards, then the connection threads, and the listener is closed last because the
    // acceptor polls it.
    m_stopping = true;
    if (m_acceptor.joinable())
        m_acceptor.join();
    std::vector<std::thread> connections;
    {
        const std::lock_guard lock(m_lock);
        connections.swap(m_connections);
    }
    for (std::thread &connection : connections)
        connection.join();
    if (m_listener >= 0)
        ::close(m_listener);
}

// Call it once per object: assigning a new thread to an m_acceptor that is still running would
// terminate the process. On failure no thread runs, and the destructor closes the listener if it
// was opened.
bool FloodServer::start()
{
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (m_listener < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    // getsockname() is needed because binding to port 0 leaves the choice of port to the system.
    if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(m_listener, 16) != 0
        || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return false;
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { acceptLoop(); });
    return true;
}

QUrl FloodServer::baseURL() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_port));
}

void FloodServer::acceptLoop()
{
    while (!m_stopping.load()) {
        pollfd ready{m_listener, POLLIN, 0};
        // Polls first because accept() alone would block and never see the stop flag.
        if (::poll(&ready, 1, kPollMs) <= 0)
            continue;
        const int fd = ::accept(m_listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        // The threads stay in the list after they finish; the destructor joins them all.
        const std::lock_guard lock(m_lock);
        m_connections.emplace_back([this, fd] { serve(fd); });
    }
}

void FloodServer::serve(int fd)
{
    // The head, then the body by Content-Length (or none), as LocalHTTPServer reads them.
    QByteArray request;
    char chunk[4096];
    // -1 means that the head is not complete yet; after that it is the size of head and body
    // together.
    qsizetype wanted = -1;
    while (!m_stopping.load() && request.size() < 65536 && (wanted < 0 || request.size() < wanted)) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, kPollMs) <= 0)
            continue;
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0)
            break;
        request.append(chunk, got);
        const qsizetype headEnd = request.indexOf("\r\n\r\n");
        if (wanted < 0 && headEnd >= 0) {
            wanted = headEnd + 4;
            for (const QByteArray &line : request.left(headEnd).split('\n')) {
                const qsizetype colon = line.indexOf(':');
                if (colon > 0 && line.left(colon).trimmed().toLower() == "content-length")
                    wanted += line.mid(colon + 1).trimmed().toLongLong();
            }
        }
    }
    m_requests.fetch_add(1);
    const Answer answer = m_handler(request.left(request.indexOf("\r\n")).split(' ').value(1));

    // The pattern repeated into one buffer of whole periods, so that every slice of it goes on
    // where the one before ended.
    const QByteArray pattern = answer.pattern.isEmpty() ? QByteArray(1, 'x') : answer.pattern;
    QByteArray buffer;
    buffer.reserve(kSendBufferBytes + pattern.size());
    // A 3-byte pattern gives 349525 copies, 1048575 bytes. A pattern larger than the buffer size
    // is taken exactly once.
    while (buffer.size() + pattern.size() <= std::max<qint64>(kSendBufferBytes, pattern.size()))
        buffer += pattern;

    const QByteArray head = floodHead(answer);
    Sent sent = sendAll(fd, head.constData(), head.size(), m_stopping);
    qint64 left = answer.length >= 0 ? answer.length : floodCeilingBytes;
    // Does nothing once a send has failed, so the first failure stays in `sent` for the code at
    // the end. Only body bytes go to m_sent, not the chunk framing.
    const auto body = [&](const char *data, qint64 size) {
        if (sent != Sent::All || size <= 0)
            return;
        if (answer.length < 0 && answer.chunked) {
            const QByteArray size16 = QByteArray::number(size, 16) + "\r\n";
            sent = sendAll(fd, size16.constData(), size16.size(), m_stopping);
            if (sent == Sent::All)
                sent = sendAll(fd, data, size, m_stopping, &m_sent);
            if (sent == Sent::All)
                sent = sendAll(fd, "\r\n", 2, m_stopping);
        } else {
            sent = sendAll(fd, data, size, m_stopping, &m_sent);
        }
        left -= size;
    };
    // With a length of 10 and a 4-byte prefix, 4 bytes go out here and 6 from the pattern; a
    // prefix longer than the length is cut to it.
    body(answer.prefix.constData(), std::min<qint64>(left, answer.prefix.size()));
    while (sent == Sent::All && left > 0)
        body(buffer.constData(), std::min<qint64>(left, buffer.size()));

    if (sent == Sent::PeerGone) {
        m_clientCloses.fetch_add(1);
    } else if (answer.length < 0) {
        resetConnection(fd); // the ceiling, or the server stops: never a clean end
    } else {
        ::shutdown(fd, SHUT_WR);
    }
    ::close(fd);
}

// Waits for body bytes, as the head is not counted in bytesSent(). The wait has to let the
// client's events run so that its request gets out; only the sleep after it blocks them.
void standStillWhileSending(const FloodServer &server, int ms)
{
    spinUntil([&] { return server.bytesSent() > 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ---- MemoryGrowth ----

#ifndef __SANITIZE_ADDRESS__
namespace {

// A "Name:   N kB" line of /proc/self/status, in bytes; 0 when it cannot be read.
qint64 statusBytes(const QByteArray &name)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    // "VmRSS:   2048 kB" yields 2048 * 1024 = 2097152. The colon in the comparison keeps a name
    // from matching a longer one that starts with it.
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(name + ':'))
            return line.mid(name.size() + 1).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return 0;
}

} // namespace
#endif

MemoryGrowth::MemoryGrowth()
{
#ifdef __SANITIZE_ADDRESS__
    m_before = qint64(__sanitizer_get_current_allocated_bytes());
    m_livePeak = m_before;
    m_sampler = std::jthread([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
            const auto live = qint64(__sanitizer_get_current_allocated_bytes());
            qint64 peak = m_livePeak.load();
            // Raises the peak and never lowers it; a failed exchange reloads `peak`, and the
            // comparison is made again.
            while (live > peak && !m_livePeak.compare_exchange_weak(peak, live)) {}
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
#else
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    m_peakReset = clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
    // QFile buffers the byte, so closing is what passes it to the kernel, before the baseline is
    // read.
    clear.close();
    m_before = statusBytes("VmRSS");
#endif
}

// The jthread asks its sampler to stop and joins it. It is declared after m_livePeak and so
// destroyed before it, which keeps the sampler from using a dead member.
MemoryGrowth::~MemoryGrowth() = default;

// Never negative: memory given back since the start reads as no growth.
qint64 MemoryGrowth::bytes() const
{
#ifdef __SANITIZE_ADDRESS__
    return std::max<qint64>(0, m_livePeak.load() - m_before);
#else
    return std::max<qint64>(0, statusBytes(m_peakReset ? "VmHWM" : "VmRSS") - m_before);
#endif
}

QByteArray MemoryGrowth::text() const
{
    // The shift rounds down, so 3000000 bytes show as "2 MiB"; compare bytes() with a bound, not
    // this text.
    return QByteArray::number(bytes() >> 20) + " MiB";
}

} // namespace tovra::test
