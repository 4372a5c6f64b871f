/*
 * Folds a text into a new string of equal length, reading each scalar with scalarAt() and writing
 * its folded form at the same index.
 */
#include "core/text/casefold.h"

namespace tovra::CaseFold {

QString fold(QStringView text)
{
    QString folded(text.size(), Qt::Uninitialized);
    char16_t *out = reinterpret_cast<char16_t *>(folded.data());
    qsizetype units = 0;
    for (qsizetype i = 0; i < text.size(); i += units) {
        const char32_t c = scalar(scalarAt(text, i, units));
        // scalarAt() sets units, which also steps the loop; scalar() keeps the UTF-16 length, so a
        // pair stays a pair.
        if (units == 2) {
            out[i] = QChar::highSurrogate(c);
            out[i + 1] = QChar::lowSurrogate(c);
        } else {
            out[i] = char16_t(c);
        }
    }
    return folded;
}

} // namespace tovra::CaseFold
