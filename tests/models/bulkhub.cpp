#include "bulkhub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tovra::test {

namespace {

constexpr int kPollMs = 100;
constexpr qint64 kPatternBytes = 1 << 20;

// Sends everything unless the peer goes or the hub stops; false then.
bool sendAll(int fd, const char *data, qint64 size, const std::atomic<bool> &stopping,
             std::atomic<qint64> *counted = nullptr)
{
    while (size > 0 && !stopping.load()) {
        pollfd ready{fd, POLLOUT, 0};
        if (::poll(&ready, 1, kPollMs) <= 0)
            continue;
        const ssize_t sent = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        data += sent;
        size -= sent;
        if (counted)
            counted->fetch_add(sent);
    }
    return size == 0;
}

QByteArray head(int status, qint64 length, const QByteArray &type)
{
    QByteArray text = "HTTP/1.1 " + QByteArray::number(status) + (status == 200 ? " OK" : " Not Found")
        + "\r\nContent-Length: " + QByteArray::number(length) + "\r\nConnection: close\r\n";
    if (!type.isEmpty())
        text += "Content-Type: " + type + "\r\n";
    return text + "\r\n";
}

} // namespace

BulkHub::BulkHub(QByteArray repo, QByteArray file, qint64 size, bool listSize)
    : m_repo(std::move(repo))
    , m_file(std::move(file))
    , m_size(size)
    , m_listSize(listSize)
{}

BulkHub::~BulkHub()
{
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

char BulkHub::byteAt(qint64 offset)
{
    return char('a' + offset % 23);
}

bool BulkHub::start()
{
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (m_listener < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(m_listener, 16) != 0
        || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return false;
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { acceptLoop(); });
    return true;
}

QUrl BulkHub::baseURL() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_port));
}

QUrl BulkHub::fileURL() const
{
    return QUrl(baseURL().toString() + u'/' + QString::fromUtf8(m_repo) + QStringLiteral("/resolve/main/")
                + QString::fromUtf8(m_file));
}

void BulkHub::acceptLoop()
{
    while (!m_stopping.load()) {
        pollfd ready{m_listener, POLLIN, 0};
        if (::poll(&ready, 1, kPollMs) <= 0)
            continue;
        const int fd = ::accept(m_listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        const std::lock_guard lock(m_lock);
        m_connections.emplace_back([this, fd] { serve(fd); });
    }
}

void BulkHub::serve(int fd)
{
    QByteArray request;
    char chunk[4096];
    while (!request.contains("\r\n\r\n") && request.size() < 65536 && !m_stopping.load()) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, kPollMs) <= 0)
            continue;
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0)
            break;
        request.append(chunk, got);
    }
    const QList<QByteArray> line = request.left(request.indexOf("\r\n")).split(' ');
    const QByteArray target = line.value(1);

    if (target.startsWith("/api/models/" + m_repo)) {
        QByteArray listing = R"({"siblings":[{"rfilename":")" + m_file + '"';
        if (m_listSize)
            listing += R"(,"size":)" + QByteArray::number(m_size);
        listing += "}]}";
        const QByteArray answer = head(200, listing.size(), "application/json") + listing;
        sendAll(fd, answer.constData(), answer.size(), m_stopping);
    } else if (target == "/" + m_repo + "/resolve/main/" + m_file) {
        const QByteArray answer = head(200, m_size, "application/octet-stream");
        if (sendAll(fd, answer.constData(), answer.size(), m_stopping)) {
            // The pattern repeats with a period that divides the buffer's length, so every slice
            // of it continues where the one before ended.
            QByteArray pattern(kPatternBytes - kPatternBytes % 23, Qt::Uninitialized);
            for (qsizetype i = 0; i < pattern.size(); ++i)
                pattern[i] = byteAt(i);
            qint64 left = m_size;
            while (left > 0) {
                const qint64 slice = std::min<qint64>(left, pattern.size());
                if (!sendAll(fd, pattern.constData(), slice, m_stopping, &m_sent))
                    break;
                left -= slice;
            }
        }
    } else {
        const QByteArray answer = head(404, 0, {});
        sendAll(fd, answer.constData(), answer.size(), m_stopping);
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

} // namespace tovra::test
