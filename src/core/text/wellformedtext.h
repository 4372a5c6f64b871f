#pragma once

#include <QString>
#include <QStringView>

namespace tovra {

// Text that a UTF-8 file can hold: no UTF-16 surrogate without its partner. Qt's JSON parser
// takes "\ud800" in a reply and gives a QString holding that lone surrogate, which no session
// file may hold (its reader refuses such a file), so outside text is made well-formed where it
// enters a record, and the session writer does the same as a last line of defence.

// Whether every surrogate of the text is one half of a pair in the right order.
bool isWellFormedText(QStringView text);
// The text with every lone surrogate replaced by U+FFFD; the same string, not copied, when it
// has none.
QString wellFormedText(QString text);

} // namespace tovra
