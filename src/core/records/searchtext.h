#pragma once

#include "core/records/transcriptsession.h"

#include <QString>
#include <QStringList>

namespace tovra::SearchText {

// What the history search reads of a session, and how a query becomes its tokens. The search
// (assist/historysearch.h) matches with these; the index of saved sessions stores the whole text
// of each session so that it can tell which sessions may hold a query.

// The header fields: the title, the event title, the attendees and the summary, joined by
// spaces.
QString header(const TranscriptSession &session);

// Every searched field (the header, then each line's text, then each chat message's text),
// case-folded (CaseFold), joined by spaces. A token never holds a space, so each of its
// occurrences in a field is an occurrence here.
QString of(const TranscriptSession &session);

// The query split at U+0020 and U+3000, empty ones dropped, each folded, in query order (repeats
// kept). Other blanks (a tab) stay inside a token.
QStringList tokens(const QString &query);

} // namespace tovra::SearchText
