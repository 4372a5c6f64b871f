#pragma once

#include "core/records/sessionindex.h"
#include "core/records/transcriptsession.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <memory>
#include <optional>

namespace tovra {

// One saved session as the sidebar lists it: what its row shows (the search reads the index, not
// the rows). The list and the search results are built from these alone, never from the whole
// record; SessionRow::of is the one place a row is taken from a record or from the session's
// index row (the list's rows are made from those).
struct SessionRow
{
    QUuid id;
    QDateTime startedAt;
    std::optional<QDateTime> endedAt;
    QString title;
    std::optional<QString> eventTitle;
    QStringList attendees; // the event's attendee names; empty when there are none
    qsizetype lineCount = 0;
    qsizetype chatCount = 0;
    bool isWrapUp = false;
    bool hasSummary = false;

    static SessionRow of(const TranscriptSession &session);
    static SessionRow of(const SessionIndexRow &session);

    bool operator==(const SessionRow &) const = default;
};

// Rows are shared between the list, its groups and the search results; a change makes a new one.
using SharedSessionRow = std::shared_ptr<const SessionRow>;

inline SharedSessionRow sharedRowOf(const TranscriptSession &session)
{
    return std::make_shared<const SessionRow>(SessionRow::of(session));
}

inline SharedSessionRow sharedRowOf(const SessionIndexRow &session)
{
    return std::make_shared<const SessionRow>(SessionRow::of(session));
}

} // namespace tovra
