#pragma once

#include <QChar>
#include <QString>
#include <QStringView>

namespace tovra::CaseFold {

// Texts compared ignoring case, as the history search and the index of saved sessions compare
// them: Unicode simple case folding, scalar by scalar, kept only where the folded scalar has the
// UTF-16 length of the original, so that a position in folded text is a position in the
// original. CJK symbols, kana and ideographs have no case and stay as they are.

// One scalar folded.
inline char32_t scalar(char32_t c)
{
    if (c < 0x80)
        return (c >= U'A' && c <= U'Z') ? c + 0x20 : c;
    if (c >= 0x3000 && c < 0xA000)
        return c;
    const char32_t folded = QChar::toCaseFolded(c);
    return (folded > 0xFFFF) == (c > 0xFFFF) ? folded : c;
}

// The scalar at `i` and its length in code units (a lone surrogate stands for itself).
inline char32_t scalarAt(QStringView text, qsizetype i, qsizetype &units)
{
    const char16_t unit = text[i].unicode();
    if (QChar::isHighSurrogate(unit) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode())) {
        units = 2;
        return QChar::surrogateToUcs4(unit, text[i + 1].unicode());
    }
    units = 1;
    return unit;
}

// The text folded, of the same length.
QString fold(QStringView text);

} // namespace tovra::CaseFold
