#pragma once

#include "core/records/sessionindex.h"
#include "shell/sessiongroups.h"
#include "shell/sessionrow.h"

#include <QList>
#include <QStringList>
#include <QUuid>

namespace tovra {

class HistoryStore;

// The saved sessions as the sidebar lists them: the history's rows in its order, grouped by
// month and day, and kept one session at a time as the history changes. The rows the groups hold
// already are kept, so that the list's rows stay the same objects. Main thread.
class SessionListing
{
public:
    explicit SessionListing(const HistoryStore &history);

    // The first count rows of the history as the list's rows (those the groups hold kept).
    QList<SharedSessionRow> rowsInOrder(qsizetype count) const;
    // The groups of every row of the history, anew; its rows.
    QList<SharedSessionRow> reset();
    // The groups of only the newest months of a long history, at least `least` rows of them
    // (whole months), to be shown while the others are built. False, and nothing changed, when
    // those would be every row.
    bool resetNewestMonths(qsizetype least);
    // The session's row put into the groups as the history holds it now (or taken out when it
    // holds none); the keys of the months it changed, none when nothing the list shows changed.
    QStringList regroup(const QUuid &id);

    const SessionGroups::Grouping &groups() const { return m_groups; }
    // Whether the groups were built from every row of the history (reset()).
    bool isBuilt() const { return m_built; }

private:
    const HistoryStore &m_history;
    const QList<SessionIndexRow> &m_sessions; // the history's
    SessionGroups::Grouping m_groups;
    bool m_built = false;
};

} // namespace tovra
