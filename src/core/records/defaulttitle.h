#pragma once

#include <QString>

namespace tovra::DefaultTitle {

// Whether a title is the one a session gets when it has no title of its own: "セッション" and its
// start as "yyyy-MM-dd HH:mm", in the interface language it was recorded in ("Session …" under
// the English interface). Such a title names no meeting: it says only when the session began.
bool is(const QString &title);

// A default title without its date and time ("セッション"), for a row that shows the start beside
// it; any other title as it is.
QString withoutTime(const QString &title);

} // namespace tovra::DefaultTitle
