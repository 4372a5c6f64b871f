#include "silentsocket.h"

#include <QFile>

#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tovra::test {

SilentSocket::SilentSocket(const QString &path, bool listening)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (static_cast<size_t>(name.size()) >= sizeof address.sun_path)
        return;
    memcpy(address.sun_path, name.constData(), static_cast<size_t>(name.size()));
    m_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (m_fd < 0)
        return;
    m_ready = ::bind(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0
        && (!listening || ::listen(m_fd, 4) == 0);
}

SilentSocket::~SilentSocket()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

} // namespace tovra::test
