/*
 * Copies what the list shows out of a full record or an index row, turning absent attendees into
 * an empty list and an absent wrap-up flag into false, while the end time and event title stay
 * optional.
 */
#include "shell/sessionrow.h"

namespace tovra {

SessionRow SessionRow::of(const TranscriptSession &session)
{
    SessionRow row;
    row.id = session.id;
    row.startedAt = session.startedAt;
    row.endedAt = session.endedAt;
    row.title = session.title;
    row.eventTitle = session.eventTitle;
    row.attendees = session.attendees.value_or(QStringList{});
    row.lineCount = session.segments.size();
    row.chatCount = session.chat.size();
    row.isWrapUp = session.isWrapUp.value_or(false);
    row.hasSummary = session.summary.has_value() && !session.summary->isEmpty();
    return row;
}

// The counts come ready from the index, not from segments and chat. A summary that is present but
// empty counts as none, as in the other overload.
SessionRow SessionRow::of(const SessionIndexRow &session)
{
    SessionRow row;
    row.id = session.id;
    row.startedAt = session.startedAt;
    row.endedAt = session.endedAt;
    row.title = session.title;
    row.eventTitle = session.eventTitle;
    row.attendees = session.attendees.value_or(QStringList{});
    row.lineCount = session.lineCount;
    row.chatCount = session.chatCount;
    row.isWrapUp = session.isWrapUp.value_or(false);
    row.hasSummary = session.summary.has_value() && !session.summary->isEmpty();
    return row;
}

} // namespace tovra
