#pragma once

#include <QUrl>

namespace tovra {

// Hands an address to the desktop: the browser for web pages (the calendar sign-in, links in
// replies and suggestion cards), the mail program for mailto. The platform layer implements it
// on the desktop's URL handlers (platform/desktopurlopener.h); tests hand in a fake that
// records what it was given.
class URLOpener
{
public:
    virtual ~URLOpener() = default;

    // Asks the desktop to open url; false when no handler took it. Called on the main thread.
    // Callers decide which addresses may be opened at all: the opener opens what it is given.
    virtual bool open(const QUrl &url) = 0;
};

} // namespace tovra
