#pragma once

#include <QDateTime>
#include <QString>
#include <QUuid>

#include <optional>

namespace tovra {

// One finalized line of a transcript.
//
// `start` and `end` are seconds on the engine's input clock: audio that reached the engine, which
// excludes the silence the voice gate withheld, so they are not positions in the audio file.
// `audioStart` is the position in the session's audio file. `id` is never changed once built.
struct TranscriptSegment
{
    QUuid id;
    std::optional<double> start;
    std::optional<double> end;
    QString text;
    QString engine; // name of the engine that produced the text
    QDateTime createdAt;
    bool corrected = false; // a correction pass has processed it, changed or not
    std::optional<QString> originalText; // the recognized text, when a correction changed it
    std::optional<double> audioStart;
    std::optional<qint64> speakerID;

    // A new segment: fresh random id, not corrected, no original text and no speaker.
    static TranscriptSegment make(QString text, QString engine, std::optional<double> start, std::optional<double> end,
                                  QDateTime createdAt, std::optional<double> audioStart);

    // Every field in order; a time that is not a number equals nothing.
    bool operator==(const TranscriptSegment &) const = default;
};

size_t qHash(const TranscriptSegment &segment, size_t seed = 0);

} // namespace tovra
