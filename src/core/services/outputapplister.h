#pragma once

#include "core/base/result.h"

#include <QList>
#include <QString>

#include <optional>

namespace tovra {

// One application that is playing sound right now, as the sound server describes it.
struct OutputApp
{
    qint64 pid = -1; // the playing process; -1 when the server does not know it
    // The processes whose windows belong to the application: pid first, then the processes above
    // it that run the same program (Chromium-based browsers play sound from a child of the
    // process that owns the windows). Empty when pid is unknown.
    QList<qint64> processIDs;
    std::optional<QString> appID; // the application's own identifier: its Flatpak id, else the
                                  // one the stream gives (application.id)
    std::optional<QString> name; // its name for people (application.name)
    std::optional<QString> binary; // the program's file name (application.process.binary)

    bool operator==(const OutputApp &) const = default;
};

// Lists the other applications playing sound (not this program's own streams). The program uses
// the sound server's lister of the platform layer; tests hand in fakes. Blocking (it asks the
// server and waits, for a short time at most): callers keep it off the main thread. Calls come
// one at a time, from any thread.
class OutputAppLister
{
public:
    virtual ~OutputAppLister() = default;
    virtual Result<QList<OutputApp>> currentOutputApps() = 0;
};

} // namespace tovra
