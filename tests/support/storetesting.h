#pragma once

#include "session/transcriptstore.h"

#include <QStringList>

namespace tovra {

// The tests' door to the controller's own flags that only its operations set (a recording runs, a
// stop is saving, a permission is missing, the log panel as a whole), for the view tests that show
// a view over a given state and the controller tests that need a recording without running one.
// The parts' state is set through their own setters.
class TranscriptStoreTesting
{
public:
    explicit TranscriptStoreTesting(TranscriptStore &store)
        : m_store(store)
    {}
    void setIsRunning(bool v) { m_store.setIsRunning(v); }
    // A stop saving its session (true), or none (false).
    void setSavingSession(bool v) { m_store.setSavingStops(v ? 1 : 0); }
    void setNeedsPermission(bool v) { m_store.setNeedsPermission(v); }
    void setLogs(QStringList v) { m_store.setLogs(std::move(v)); }

private:
    TranscriptStore &m_store;
};

} // namespace tovra
