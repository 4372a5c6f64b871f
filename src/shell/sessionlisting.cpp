#include "shell/sessionlisting.h"

#include "core/base/freedmemory.h"
#include "session/historystore.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace tovra {

SessionListing::SessionListing(const HistoryStore &history)
    : m_history(history)
    , m_sessions(history.sessions())
{}

QList<SharedSessionRow> SessionListing::rowsInOrder(qsizetype count) const
{
    // The others are made together, in one allocation that each of them keeps (a long history's
    // first list makes tens of thousands).
    QList<SharedSessionRow> rows;
    rows.reserve(count);
    qsizetype missing = 0;
    for (qsizetype i = 0; i < count; ++i) {
        SharedSessionRow &row = rows.emplace_back(m_groups.row(m_sessions.at(i).id));
        missing += row ? 0 : 1;
    }
    if (missing == 0)
        return rows;
    const auto made = std::make_shared<std::vector<SessionRow>>();
    made->reserve(size_t(missing)); // never moved: the rows point into it
    adviseHugePages(made->data(), size_t(missing) * sizeof(SessionRow));
    for (qsizetype i = 0; i < count; ++i) {
        if (rows.at(i))
            continue;
        const SessionRow &row = made->emplace_back(SessionRow::of(m_sessions.at(i)));
        rows[i] = SharedSessionRow(made, &row);
    }
    return rows;
}

QList<SharedSessionRow> SessionListing::reset()
{
    m_built = true;
    QList<SharedSessionRow> rows = rowsInOrder(m_sessions.size());
    m_groups.reset(rows);
    return rows;
}

bool SessionListing::resetNewestMonths(qsizetype least)
{
    qsizetype first = std::min(least, m_sessions.size());
    if (first > 0 && first < m_sessions.size()) {
        const QDateTime month = SessionGroups::monthStart(m_sessions.at(first - 1).startedAt);
        while (first < m_sessions.size() && SessionGroups::monthStart(m_sessions.at(first).startedAt) == month)
            ++first;
    }
    if (first >= m_sessions.size())
        return false;
    m_groups.reset(rowsInOrder(first));
    return true;
}

QStringList SessionListing::regroup(const QUuid &id)
{
    const SessionIndexRow *held = m_history.session(id);
    SharedSessionRow row = held ? sharedRowOf(*held) : nullptr;
    const SharedSessionRow before = m_groups.row(id);
    if (row && before && *row == *before)
        return {}; // nothing the list shows changed (a speaker's name, a suggestion): its row stays
    return row ? m_groups.put(row) : m_groups.remove(id);
}

} // namespace tovra
