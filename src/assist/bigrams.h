#pragma once

#include <QSet>
#include <QString>

namespace tovra {

// Character bigrams of a text: every two consecutive user-perceived characters; a
// one-character text gives itself, the empty text nothing. Two texts are compared by the size
// of the sets' intersection over the size of their union (Jaccard similarity); 0 when both are
// empty.
QSet<QString> characterBigrams(const QString &text);
double bigramSimilarity(const QSet<QString> &a, const QSet<QString> &b);

} // namespace tovra
