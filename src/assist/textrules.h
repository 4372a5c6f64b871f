#pragma once

#include <QString>
#include <QStringList>

#include <exception>

namespace tovra::TextRules {

// The two sets of blanks the assistance services trim, tested per Unicode scalar value.
// Blanks: every space separator (general category Zs, U+3000 among them) and the tab; no line
// break.
bool isBlank(char32_t c);
// Blanks and line breaks: every separator (Zs, Zl, Zp), U+0009 to U+000D and U+0085.
bool isBlankOrLineBreak(char32_t c);

// Whether the scalar is punctuation or a symbol (Unicode general categories P and S).
bool isPunctuationOrSymbol(char32_t c);

// The text without blanks at either end.
QString trimBlanks(const QString &text);
// The text without blanks and line breaks at either end.
QString trimBlanksAndLineBreaks(const QString &text);

// The lines of a text split at every line feed that is a character of its own: a carriage
// return followed by a line feed is one user-perceived character and does not end a line.
// Empty lines are dropped.
QStringList charactersLines(const QString &text);
// The lines of a reply split at line feeds, a carriage return before one belonging to the line
// break, not the line. Empty lines are dropped.
QStringList replyLines(const QString &text);

// Whether two texts are equal up to canonically equivalent forms (composed and decomposed).
bool canonicallyEqual(const QString &a, const QString &b);

} // namespace tovra::TextRules
