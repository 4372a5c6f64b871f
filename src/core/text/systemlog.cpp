/*
 * Sends messages to syslog, or to a test sink while one is installed. write() tries the sink
 * first, under its mutex, then asks a SocketWatch whether the daemon's socket takes connections
 * and drops the message if it does not. The watch keeps the result of its last probe for ten
 * seconds here, so a burst of messages within that time shares one probe.
 */
#include "core/text/systemlog.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace tovra::SystemLog {

namespace {

std::mutex &sinkMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::function<void(Level, const QString &)> &sink()
{
    static std::function<void(Level, const QString &)> instance;
    return instance;
}

// Whether a connection of that kind to the local socket at path is taken; errno says why not.
bool connects(const QByteArray &path, int type)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The bound leaves room for the terminating zero, which the zeroed address supplies: where
    // sun_path has 108 bytes, as on Linux, the longest path taken is 107.
    if (size_t(path.size()) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    // close() may change errno, and listening() decides by the value connect() left whether to try
    // a stream socket.
    const int error = errno;
    ::close(fd);
    errno = error;
    return connected;
}

} // namespace

namespace detail {

SocketWatch::SocketWatch(QByteArray path, Clock::duration retry)
    : m_path(std::move(path))
    , m_retry(retry)
{}

bool SocketWatch::listening(Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    // m_looked forces the first look: with m_lookedAt still at zero, a clock reading of 5 s would
    // pass for a look younger than 10 s.
    if (m_looked && now - m_lookedAt < m_retry)
        return m_listening;
    m_looked = true;
    m_lookedAt = now;
    m_listening = connects(m_path, SOCK_DGRAM) || (errno == EPROTOTYPE && connects(m_path, SOCK_STREAM));
    return m_listening;
}

} // namespace detail

void write(Level level, const QString &message)
{
    {
        // The sink runs with this mutex held, so it must not call write() or setSinkForTesting()
        // itself.
        std::lock_guard lock(sinkMutex());
        if (sink()) {
            sink()(level, message);
            return;
        }
    }
    // Never destroyed: messages may still come while static objects are torn down.
    static detail::SocketWatch *const daemon = new detail::SocketWatch(_PATH_LOG, std::chrono::seconds(10));
    if (!daemon->listening(detail::SocketWatch::Clock::now()))
        return;
    static std::once_flag opened;
    std::call_once(opened, [] { openlog("tovra", LOG_PID, LOG_USER); });
    const int priority = level == Level::Error ? LOG_ERR : LOG_INFO;
    syslog(priority, "%s", message.toUtf8().constData());
}

void setSinkForTesting(std::function<void(Level, const QString &)> sinkFunction)
{
    std::lock_guard lock(sinkMutex());
    sink() = std::move(sinkFunction);
}

} // namespace tovra::SystemLog
