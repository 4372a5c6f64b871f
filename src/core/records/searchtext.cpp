/*
 * Builds a session's searchable text and splits queries into tokens; of() and tokens() both fold
 * case, so their results compare directly, while header() stays unfolded.
 */
#include "core/records/searchtext.h"

#include "core/text/casefold.h"

namespace tovra::SearchText {

QString header(const TranscriptSession &session)
{
    // A missing event title still adds an empty part, so title "A" and summary "B" alone are
    // joined with two spaces.
    QStringList parts{session.title, session.eventTitle.value_or(QString())};
    if (session.attendees)
        parts.append(*session.attendees);
    if (session.summary)
        parts.append(*session.summary);
    return parts.join(u' ');
}

QString of(const TranscriptSession &session)
{
    QStringList parts{header(session)};
    parts.reserve(1 + session.segments.size() + session.chat.size());
    for (const TranscriptSegment &segment : session.segments)
        parts.append(segment.text);
    for (const ChatMessage &message : session.chat)
        parts.append(message.text);
    return CaseFold::fold(parts.join(u' '));
}

QStringList tokens(const QString &query)
{
    QStringList found;
    const QString folded = CaseFold::fold(query);
    qsizetype start = 0;
    // Goes one step past the end to close the last token: folded "ab c" yields "ab" at i = 2 and
    // "c" at i = 4.
    for (qsizetype i = 0; i <= folded.size(); ++i) {
        if (i < folded.size() && folded.at(i) != u' ' && folded.at(i) != u'\u3000')
            continue;
        if (i > start)
            found.append(folded.mid(start, i - start));
        start = i + 1;
    }
    return found;
}

} // namespace tovra::SearchText
