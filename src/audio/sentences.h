#pragma once

#include "core/records/transcriptupdate.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace tovra {

// Splits a text into sentences (ICU's sentence boundaries through Qt): the text is trimmed,
// every sentence trimmed, empty ones dropped; a text without boundaries is one sentence; an empty
// text gives none.
QStringList splitSentences(const QString &text);

// The finalized lines of one final result. The text is trimmed (nothing for an empty one); with
// splitting on and more than one sentence, each sentence is a line whose times are apportioned
// by its characters: with D = end − start (0 when either is absent or it is negative) and T the
// characters of all sentences, sentence i spans start + D·C(i)/T to start + D·C(i+1)/T. Without a
// start no line has times; with a start but no end every line starts and ends at the start.
std::vector<TranscriptUpdate::Finalized> finalizedLines(const QString &text, std::optional<double> start,
                                                        std::optional<double> end, bool sentenceSplit);

} // namespace tovra
