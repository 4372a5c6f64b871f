#include "core/text/wellformedtext.h"

namespace tovra {

namespace {

// The position of the first lone surrogate at or after `from`, or the text's size.
qsizetype firstLoneSurrogate(QStringView text, qsizetype from)
{
    const qsizetype size = text.size();
    for (qsizetype i = from; i < size; ++i) {
        const char16_t unit = text[i].unicode();
        if (!QChar::isSurrogate(unit))
            continue;
        if (QChar::isHighSurrogate(unit) && i + 1 < size && QChar::isLowSurrogate(text[i + 1].unicode())) {
            ++i;
            continue;
        }
        return i;
    }
    return size;
}

} // namespace

bool isWellFormedText(QStringView text)
{
    return firstLoneSurrogate(text, 0) == text.size();
}

QString wellFormedText(QString text)
{
    qsizetype at = firstLoneSurrogate(text, 0);
    while (at < text.size()) {
        text[at] = QChar(QChar::ReplacementCharacter);
        at = firstLoneSurrogate(text, at + 1);
    }
    return text;
}

} // namespace tovra
