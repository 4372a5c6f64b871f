#pragma once

#include "core/services/windowtitlelister.h"

#include <memory>
#include <mutex>

namespace tovra {

// Window titles from the X server (X11, or XWayland under a Wayland desktop), through the window
// manager's EWMH hints: the client list of the root window in stacking order
// (_NET_CLIENT_LIST_STACKING, else _NET_CLIENT_LIST), each window's owner (_NET_WM_PID) and title
// (_NET_WM_NAME in UTF-8, else WM_NAME).
//
// The connection is opened on first use from DISPLAY and kept; when the server goes away it is
// dropped and the next call connects again. Without a display (no DISPLAY, a server that cannot
// be reached, Wayland without XWayland) there is no title and nothing is reported. Any thread;
// calls are serialised.
class X11WindowTitleLister final : public WindowTitleLister
{
public:
    X11WindowTitleLister();
    ~X11WindowTitleLister() override;
    X11WindowTitleLister(const X11WindowTitleLister &) = delete;
    X11WindowTitleLister &operator=(const X11WindowTitleLister &) = delete;

    std::optional<QString> frontWindowTitle(const QList<qint64> &processIDs) override;

private:
    struct Display;

    std::mutex m_lock;
    std::unique_ptr<Display> m_display; // guarded by m_lock
};

} // namespace tovra
