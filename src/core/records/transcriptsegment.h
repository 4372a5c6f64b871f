#pragma once

#include "core/records/unknownmembers.h"

#include <QDateTime>
#include <QString>
#include <QTypeInfo>
#include <QUuid>

#include <optional>
#include <type_traits>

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
    // Keys of the file this version does not know, written back as they were.
    UnknownMembers unknown;

    // A new segment: fresh random id, not corrected, no original text and no speaker.
    static TranscriptSegment make(QString text, QString engine, std::optional<double> start, std::optional<double> end,
                                  QDateTime createdAt, std::optional<double> audioStart);

    // Every field in order; a time that is not a number equals nothing.
    bool operator==(const TranscriptSegment &) const = default;
};

size_t qHash(const TranscriptSegment &segment, size_t seed = 0);

// A segment may be moved in memory as its bytes, so a growing list of a long session's lines
// reallocates its block instead of moving each line: no member points into the segment itself.
// The Qt members are relocatable by Qt's own declaration (the unknown members are one
// QSharedDataPointer); the optionals hold their value in place beside a flag (an optional string
// is relocatable as its string is).
static_assert(QTypeInfo<QUuid>::isRelocatable && QTypeInfo<QString>::isRelocatable
              && QTypeInfo<QDateTime>::isRelocatable && QTypeInfo<QSharedDataPointer<QSharedData>>::isRelocatable);
static_assert(
    std::is_trivially_copyable_v<std::optional<double>> && std::is_trivially_copyable_v<std::optional<qint64>>);

} // namespace tovra

Q_DECLARE_TYPEINFO(tovra::TranscriptSegment, Q_RELOCATABLE_TYPE);
