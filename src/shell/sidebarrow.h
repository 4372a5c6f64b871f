#pragma once

#include "shell/sessionrow.h"

#include <QDateTime>
#include <QString>

namespace tovra {

// One row of the sidebar list.
struct SidebarRow
{
    enum class Kind {
        Live, // the live session
        Month, // a month bar
        Day, // a day header with its wrap-up button
        Session, // a saved session
        SearchSummary, // "N 件の発話が M 件の履歴に一致"
        SearchDay, // a day title of the search results
        Result, // a search result
        Snippet, // an excerpt of a result
        More, // "他 N 件"
        NoHit, // "「…」に一致する履歴はありません"
        SearchNote, // the results are of the sessions read so far: more may come
    };

    Kind kind = Kind::Live;
    QString key; // month or day key
    QDateTime day; // Month/Day: its first instant
    QString text; // the header, the summary or the no-hit text, the excerpt
    int count = 0; // Month/Day: records; Result: hit count; More: the rest
    bool expanded = true; // Month/Day
    SharedSessionRow session; // Session/Result/Snippet/More
    QString entryID; // Snippet

    bool operator==(const SidebarRow &) const = default; // the same session row, not an equal one
};

} // namespace tovra
