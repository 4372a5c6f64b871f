/*
 * Cuts a text into sentences and shares its one time range among them by their length in
 * graphemes. finalizedLines() takes the cut from splitSentences() and makes one line of each
 * piece, each starting where the previous one ends.
 */
#include "audio/sentences.h"

#include "core/text/graphemes.h"

#include <QTextBoundaryFinder>

namespace tovra {

QStringList splitSentences(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return {};
    QStringList sentences;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Sentence, trimmed);
    qsizetype from = 0;
    // A piece runs from the last boundary to this one and can carry the white space between
    // sentences, hence the trim and the skip of empty pieces.
    while (finder.toNextBoundary() != -1) {
        const qsizetype to = finder.position();
        const QString sentence = trimmed.mid(from, to - from).trimmed();
        if (!sentence.isEmpty())
            sentences.append(sentence);
        from = to;
    }
    if (sentences.isEmpty())
        sentences.append(trimmed);
    return sentences;
}

std::vector<TranscriptUpdate::Finalized> finalizedLines(const QString &text, std::optional<double> start,
                                                        std::optional<double> end, bool sentenceSplit)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return {};
    const QStringList sentences = sentenceSplit ? splitSentences(trimmed) : QStringList{};
    // An unsplit text keeps its times as given, even an end without a start.
    if (sentences.size() <= 1)
        return {TranscriptUpdate::Finalized{trimmed, start, end}};

    // Stays 0 when the end lies before the start, which puts every line at the start.
    double span = 0;
    if (start && end && *end - *start >= 0)
        span = *end - *start;
    std::vector<qsizetype> counts;
    qsizetype total = 0;
    for (const QString &sentence : sentences) {
        counts.push_back(Graphemes::count(sentence));
        total += counts.back();
    }
    const double t = total > 0 ? double(total) : 1.0;

    std::vector<TranscriptUpdate::Finalized> lines;
    qsizetype before = 0;
    for (qsizetype i = 0; i < sentences.size(); ++i) {
        TranscriptUpdate::Finalized line{sentences[i], std::nullopt, std::nullopt};
        const qsizetype through = before + counts[std::size_t(i)];
        // Sentences of 6 and 4 graphemes over 10 to 15 s get 10 to 13 and 13 to 15. With only an
        // end, the lines have no times.
        if (start && end) {
            line.start = (double(before) / t) * span + *start;
            line.end = (double(through) / t) * span + *start;
        } else if (start) {
            line.start = start;
            line.end = start;
        }
        lines.push_back(std::move(line));
        before = through;
    }
    return lines;
}

} // namespace tovra
