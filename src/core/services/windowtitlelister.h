#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace tovra {

// Finds the title of an application's front-most window, for telling a meeting in a browser
// tab from a video. The program uses the X11 lister of the platform layer; tests hand in fakes.
// Blocking (it asks the display server): callers keep it off the main thread. Calls come one at
// a time, from any thread.
class WindowTitleLister
{
public:
    virtual ~WindowTitleLister() = default;
    // The title of the front-most window owned by one of the processes; none without a display,
    // without such a window, or when its title is empty.
    virtual std::optional<QString> frontWindowTitle(const QList<qint64> &processIDs) = 0;
};

} // namespace tovra
