/*
 * Reduces a text to the set of its neighbouring character pairs and scores two such sets, so order
 * and repetition do not count.
 */
#include "assist/bigrams.h"

#include "core/text/graphemes.h"

namespace tovra {

QSet<QString> characterBigrams(const QString &text)
{
    QSet<QString> bigrams;
    const QList<qsizetype> bounds = Graphemes::boundaries(text);
    const qsizetype characters = bounds.size() - 1;
    if (characters == 1)
        bigrams.insert(text);
    for (qsizetype i = 0; i + 2 < bounds.size(); ++i)
        bigrams.insert(text.mid(bounds.at(i), bounds.at(i + 2) - bounds.at(i)));
    return bigrams;
}

double bigramSimilarity(const QSet<QString> &a, const QSet<QString> &b)
{
    qsizetype shared = 0;
    for (const QString &bigram : a)
        shared += b.contains(bigram) ? 1 : 0;
    // Shared pairs are in both sizes and come off once: sizes 3 and 4 with 2 shared give 2 / 5.
    const qsizetype all = a.size() + b.size() - shared;
    return all == 0 ? 0.0 : double(shared) / double(all);
}

} // namespace tovra
