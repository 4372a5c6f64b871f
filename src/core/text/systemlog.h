#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <mutex>

namespace tovra {

// The system log (syslog(3); the journal on most systems). Messages are always passed as the
// argument of a fixed format, never as the format itself. Without a logging daemon (no socket at
// _PATH_LOG, as in many containers) messages are dropped, as syslog(3) drops them, without trying
// to connect for each one: the socket is looked at again every ten seconds.
namespace SystemLog {

enum class Level { Error = 1, Info };

void write(Level level, const QString &message);

// Tests install a sink that receives every message in place of syslog; an empty function
// restores syslog.
void setSinkForTesting(std::function<void(Level, const QString &)> sink);

namespace detail {

// Whether the local socket at a path takes connections, as a connection to it finds (a datagram
// socket, else a stream one, as syslog(3) connects), looked at again only once `retry` has passed
// since the last look. Callable from any thread.
class SocketWatch
{
public:
    using Clock = std::chrono::steady_clock;

    SocketWatch(QByteArray path, Clock::duration retry);

    // Whether messages go to the socket at `now`: what the last look found while it is younger
    // than `retry`, else what a new look finds.
    bool listening(Clock::time_point now);

private:
    const QByteArray m_path;
    const Clock::duration m_retry;
    std::mutex m_mutex;
    bool m_looked = false; // guarded by m_mutex, as the two below
    Clock::time_point m_lookedAt;
    bool m_listening = false;
};

} // namespace detail

} // namespace SystemLog

} // namespace tovra
