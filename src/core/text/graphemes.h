#pragma once

#include <QList>
#include <QString>

namespace tovra::Graphemes {

// Texts measured in user-perceived characters (extended grapheme clusters), as lengths, limits
// and cut positions are counted everywhere in the program.

// The number of user-perceived characters of the text.
qsizetype count(const QString &text);
// The first `characters` user-perceived characters (all of the text when it has fewer).
QString leading(const QString &text, qsizetype characters);
// The last `characters` user-perceived characters (all of the text when it has fewer).
QString trailing(const QString &text, qsizetype characters);
// The code-unit positions between user-perceived characters, from 0 to the text's size (a list
// of one 0 for the empty text); character i runs from entry i to entry i + 1.
QList<qsizetype> boundaries(const QString &text);
// Whether the code-unit position lies between two user-perceived characters (0 and the end do).
bool isBoundary(const QString &text, qsizetype position);
// Whether the text begins with the prefix as a whole number of user-perceived characters: "é"
// written as "e" and a combining accent does not begin with "e".
bool hasPrefix(const QString &text, const QString &prefix);

} // namespace tovra::Graphemes
