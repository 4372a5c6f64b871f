#pragma once

#include "core/records/sessionindex.h"
#include "core/records/sessionpersistence.h"
#include "core/records/transcriptsession.h"

#include <QList>

namespace tovra::test {

// The index rows of records, as the saved history holds them: what the related sessions, the
// merge target and the views choose from.
inline QList<SessionIndexRow> rowsOf(const QList<TranscriptSession> &sessions)
{
    QList<SessionIndexRow> rows;
    rows.reserve(sessions.size());
    for (const TranscriptSession &session : sessions)
        rows.append(SessionIndexRow::of(session, SessionPersistence::fileName(session.id), FileStamp{}));
    return rows;
}

} // namespace tovra::test
