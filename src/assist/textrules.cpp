/*
 * Tests Unicode scalars by general category and uses those tests to trim texts, next to helpers
 * that split and compare them. Both trimming functions share one routine that walks inward from
 * each end and decodes surrogate pairs, so a character outside the BMP is judged whole. The two
 * line splitters treat a carriage return before a line feed differently and are not
 * interchangeable.
 */
#include "assist/textrules.h"

#include "llm/llmerror.h"

#include "core/async/cancellation.h"
#include "core/base/messageerror.h"
#include "core/text/catalogue.h"

#include <QChar>

namespace tovra::TextRules {

namespace {

using Test = bool (*)(char32_t);

// The scalar that begins at `position` and its length in code units.
char32_t scalarAt(const QString &text, qsizetype position, qsizetype &units)
{
    // A surrogate without its partner comes back as its own value with one unit, so the caller
    // still advances. The position must lie inside the text.
    const char16_t unit = text.at(position).unicode();
    if (QChar::isHighSurrogate(unit) && position + 1 < text.size() && text.at(position + 1).isLowSurrogate()) {
        units = 2;
        return QChar::surrogateToUcs4(unit, text.at(position + 1).unicode());
    }
    units = 1;
    return unit;
}

// The scalar that ends at `end` and its length in code units.
char32_t scalarBefore(const QString &text, qsizetype end, qsizetype &units)
{
    const char16_t unit = text.at(end - 1).unicode();
    if (QChar::isLowSurrogate(unit) && end >= 2 && text.at(end - 2).isHighSurrogate()) {
        units = 2;
        return QChar::surrogateToUcs4(text.at(end - 2).unicode(), unit);
    }
    units = 1;
    return unit;
}

// The bound is tested before a scalar is read, which keeps both reads inside the text. In a text
// of blanks alone start reaches end, the second loop does not run and the result is empty.
QString trim(const QString &text, Test test)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    qsizetype units = 0;
    while (start < end && test(scalarAt(text, start, units)))
        start += units;
    while (end > start && test(scalarBefore(text, end, units)))
        end -= units;
    return text.mid(start, end - start);
}

} // namespace

bool isBlank(char32_t c)
{
    return c == U'\t' || QChar::category(c) == QChar::Separator_Space;
}

bool isBlankOrLineBreak(char32_t c)
{
    // These are control characters by category, so the switch below would not recognise them.
    if ((c >= U'\t' && c <= U'\r') || c == U'\u0085')
        return true;
    switch (QChar::category(c)) {
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

bool isPunctuationOrSymbol(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Punctuation_Connector:
    case QChar::Punctuation_Dash:
    case QChar::Punctuation_Open:
    case QChar::Punctuation_Close:
    case QChar::Punctuation_InitialQuote:
    case QChar::Punctuation_FinalQuote:
    case QChar::Punctuation_Other:
    case QChar::Symbol_Math:
    case QChar::Symbol_Currency:
    case QChar::Symbol_Modifier:
    case QChar::Symbol_Other:
        return true;
    default:
        return false;
    }
}

QString trimBlanks(const QString &text)
{
    return trim(text, isBlank);
}

QString trimBlanksAndLineBreaks(const QString &text)
{
    return trim(text, isBlankOrLineBreak);
}

QStringList charactersLines(const QString &text)
{
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // For a, CR, LF, b, LF, c the first line feed is passed over, giving the two lines "a CR
        // LF b" and "c".
        if (text.at(i) != u'\n' || (i > 0 && text.at(i - 1) == u'\r'))
            continue;
        if (i > start)
            lines.append(text.mid(start, i - start));
        start = i + 1;
    }
    if (start < text.size())
        lines.append(text.mid(start));
    return lines;
}

QStringList replyLines(const QString &text)
{
    QStringList lines;
    for (QString line : text.split(u'\n')) {
        // Chopped before the emptiness test, so a line holding just a carriage return is dropped
        // too.
        if (line.endsWith(u'\r'))
            line.chop(1);
        if (!line.isEmpty())
            lines.append(line);
    }
    return lines;
}

bool canonicallyEqual(const QString &a, const QString &b)
{
    // Identical texts skip the normalisation. が as one code point and as か plus U+3099 match in
    // the second comparison.
    return a == b || a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

} // namespace tovra::TextRules
