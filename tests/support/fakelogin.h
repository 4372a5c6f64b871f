#pragma once

#include "platform/logindlock.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QStringList>
#include <QVariantList>

#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace tovra::test {

// logind as far as the layer uses it, on a bus of the test's own: it hands out a delay lock
// (the write end of a pipe; the lock is released when every copy of it is closed) and emits
// the manager's signals.
class FakeLogin : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

public:
    explicit FakeLogin(QDBusConnection bus)
        : m_bus(std::move(bus))
    {}
    ~FakeLogin() override
    {
        for (const int fd : m_lockReads)
            ::close(fd);
    }

    void emitSignal(const QString &name, const QVariantList &args)
    {
        QDBusMessage message =
            QDBusMessage::createSignal(QString::fromLatin1(Logind::path), QString::fromLatin1(Logind::manager), name);
        message.setArguments(args);
        m_bus.send(message);
    }
    // Whether every holder has closed the descriptor of the newest lock.
    bool lockReleased() const
    {
        pollfd p{m_lockReads.empty() ? -1 : m_lockReads.back(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
    }
    QStringList inhibitCalls;

public Q_SLOTS:
    QDBusUnixFileDescriptor Inhibit(const QString &what, const QString &who, const QString &why, const QString &mode)
    {
        inhibitCalls.append(QStringList{what, who, why, mode}.join(u'|'));
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return {};
        m_lockReads.push_back(fds[0]);
        QDBusUnixFileDescriptor lock(fds[1]); // duplicates
        ::close(fds[1]);
        return lock;
    }

private:
    QDBusConnection m_bus;
    std::vector<int> m_lockReads; // read ends of the locks handed out
};

} // namespace tovra::test
