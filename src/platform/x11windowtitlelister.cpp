#include "platform/x11windowtitlelister.h"

#include <QByteArray>

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tovra {

namespace {

struct FreeDeleter
{
    void operator()(void *p) const { std::free(p); }
};

// xcb hands out replies allocated with malloc.
template<class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// Lengths asked for, in 32-bit units: more clients than any desktop has, and titles far longer
// than any window shows.
constexpr uint32_t maxWindows = 1 << 16;
constexpr uint32_t maxTitleUnits = 1 << 12;

Reply<xcb_get_property_reply_t> takeProperty(xcb_connection_t *connection, xcb_get_property_cookie_t cookie)
{
    xcb_generic_error_t *error = nullptr;
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection, cookie, &error));
    // A window destroyed since the list was read answers with an error; it simply has nothing.
    std::free(error);
    return reply;
}

// The 32-bit items of a property of the expected type; empty for any other answer.
std::vector<uint32_t> cardinals(const xcb_get_property_reply_t *reply, xcb_atom_t type)
{
    if (!reply || reply->type != type || reply->format != 32)
        return {};
    const auto *values = static_cast<const uint32_t *>(xcb_get_property_value(reply));
    const int count = xcb_get_property_value_length(reply) / 4;
    return std::vector<uint32_t>(values, values + std::max(count, 0));
}

} // namespace

struct X11WindowTitleLister::Display
{
    xcb_connection_t *connection = nullptr;
    xcb_window_t root = XCB_WINDOW_NONE;
    xcb_atom_t clientListStacking = XCB_ATOM_NONE;
    xcb_atom_t clientList = XCB_ATOM_NONE;
    xcb_atom_t wmPID = XCB_ATOM_NONE;
    xcb_atom_t wmName = XCB_ATOM_NONE;
    xcb_atom_t utf8String = XCB_ATOM_NONE;

    Display() = default;
    Display(const Display &) = delete;
    Display &operator=(const Display &) = delete;
    ~Display()
    {
        // xcb_connect returns an object even for a failed connection; it is released the same way.
        if (connection)
            xcb_disconnect(connection);
    }

    bool broken() const { return xcb_connection_has_error(connection) != 0; }

    static std::unique_ptr<Display> open();
    std::vector<xcb_window_t> clientsFrontToBack() const;
    std::optional<QString> title(xcb_window_t window) const;
    std::optional<QString> text(const xcb_get_property_reply_t *reply) const;
};

std::unique_ptr<X11WindowTitleLister::Display> X11WindowTitleLister::Display::open()
{
    // Without DISPLAY libxcb would fail anyway; this keeps a desktop without X quiet and cheap.
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return nullptr;
    auto display = std::make_unique<Display>();
    int screenNumber = 0;
    display->connection = xcb_connect(nullptr, &screenNumber);
    if (!display->connection || display->broken())
        return nullptr;

    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(display->connection));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    if (screens.rem <= 0)
        return nullptr;
    display->root = screens.data->root;

    const std::array<const char *, 5> names{"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST", "_NET_WM_PID",
                                            "_NET_WM_NAME", "UTF8_STRING"};
    const std::array<xcb_atom_t *, 5> atoms{&display->clientListStacking, &display->clientList, &display->wmPID,
                                            &display->wmName, &display->utf8String};
    std::array<xcb_intern_atom_cookie_t, 5> cookies{};
    for (std::size_t i = 0; i < names.size(); ++i) {
        cookies[i] = xcb_intern_atom(display->connection, 0, static_cast<uint16_t>(strlen(names[i])), names[i]);
    }
    bool complete = true;
    for (std::size_t i = 0; i < names.size(); ++i) {
        xcb_generic_error_t *error = nullptr;
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(display->connection, cookies[i], &error));
        std::free(error);
        if (reply)
            *atoms[i] = reply->atom;
        else
            complete = false;
    }
    if (!complete || display->broken())
        return nullptr;
    return display;
}

std::vector<xcb_window_t> X11WindowTitleLister::Display::clientsFrontToBack() const
{
    // Both lists are kept by the window manager: the stacking one bottom to top, the other in
    // the order the windows were mapped, whose newest is the likeliest to be in front.
    for (const xcb_atom_t list : {clientListStacking, clientList}) {
        const auto cookie = xcb_get_property(connection, 0, root, list, XCB_ATOM_WINDOW, 0, maxWindows);
        const auto reply = takeProperty(connection, cookie);
        std::vector<uint32_t> windows = cardinals(reply.get(), XCB_ATOM_WINDOW);
        if (!windows.empty()) {
            std::reverse(windows.begin(), windows.end());
            return windows;
        }
    }
    return {};
}

std::optional<QString> X11WindowTitleLister::Display::text(const xcb_get_property_reply_t *reply) const
{
    if (!reply || reply->format != 8)
        return std::nullopt;
    QByteArray bytes(static_cast<const char *>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
    // Some clients count a terminating NUL into the property.
    while (bytes.endsWith('\0'))
        bytes.chop(1);
    if (bytes.isEmpty())
        return std::nullopt;
    // WM_NAME of type STRING is Latin-1 by definition; anything else is taken as UTF-8.
    return reply->type == XCB_ATOM_STRING ? QString::fromLatin1(bytes) : QString::fromUtf8(bytes);
}

std::optional<QString> X11WindowTitleLister::Display::title(xcb_window_t window) const
{
    const auto netCookie = xcb_get_property(connection, 0, window, wmName, utf8String, 0, maxTitleUnits);
    const auto oldCookie =
        xcb_get_property(connection, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, maxTitleUnits);
    const auto netReply = takeProperty(connection, netCookie);
    const auto oldReply = takeProperty(connection, oldCookie);
    if (auto title = text(netReply.get()))
        return title;
    return text(oldReply.get());
}

X11WindowTitleLister::X11WindowTitleLister() = default;

X11WindowTitleLister::~X11WindowTitleLister() = default;

std::optional<QString> X11WindowTitleLister::frontWindowTitle(const QList<qint64> &processIDs)
{
    if (processIDs.isEmpty())
        return std::nullopt;
    std::lock_guard lock(m_lock);
    // A server that has gone away only marks the connection as failed (libxcb writes without
    // raising SIGPIPE); it is dropped, and the next call connects again.
    if (m_display && m_display->broken())
        m_display.reset();
    if (!m_display)
        m_display = Display::open();
    if (!m_display)
        return std::nullopt;

    const Display &display = *m_display;
    const std::vector<xcb_window_t> windows = display.clientsFrontToBack();
    // All owners asked at once: one round trip for the whole list.
    std::vector<xcb_get_property_cookie_t> owners;
    owners.reserve(windows.size());
    for (const xcb_window_t window : windows)
        owners.push_back(xcb_get_property(display.connection, 0, window, display.wmPID, XCB_ATOM_CARDINAL, 0, 1));
    std::vector<xcb_window_t> theirs;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const auto reply = takeProperty(display.connection, owners[i]);
        const std::vector<uint32_t> pid = cardinals(reply.get(), XCB_ATOM_CARDINAL);
        if (!pid.empty() && processIDs.contains(qint64(pid.front())))
            theirs.push_back(windows[i]);
    }

    std::optional<QString> found;
    for (const xcb_window_t window : theirs) {
        found = display.title(window);
        if (found)
            break;
    }
    if (m_display->broken())
        m_display.reset(); // the next call connects again
    return found;
}

} // namespace tovra
