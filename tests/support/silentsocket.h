#pragma once

#include <QString>

namespace tovra::test {

// A Unix socket at a path that either refuses connections (bound, not listening) or takes
// them into its backlog and never answers (listening, never accepting): a sound server that is
// not there, or one that hangs.
class SilentSocket
{
public:
    SilentSocket(const QString &path, bool listening);
    SilentSocket(const SilentSocket &) = delete;
    SilentSocket &operator=(const SilentSocket &) = delete;
    ~SilentSocket();

    bool isReady() const { return m_ready; }

private:
    int m_fd = -1;
    bool m_ready = false;
};

} // namespace tovra::test
