#pragma once

#include "core/records/transcriptsegment.h"

#include <QString>

#include <optional>
#include <variant>

namespace tovra {

// One item of a transcription engine's update stream. Never stored.
struct TranscriptUpdate
{
    // The current provisional hypothesis; each replaces the previous one.
    struct Volatile
    {
        QString text;
        std::optional<double> start;
    };
    // A final text for a span of speech; becomes one segment.
    struct Finalized
    {
        QString text;
        std::optional<double> start;
        std::optional<double> end;
    };
    // The speaker of the span finalized earlier with exactly these times.
    struct Speaker
    {
        double start = 0;
        double end = 0;
        qint64 speaker = 0;

        // Only a segment whose start and end are both present and exactly equal matches.
        bool matches(const TranscriptSegment &segment) const
        {
            return segment.start && segment.end && *segment.start == start && *segment.end == end;
        }
    };
    // A user-visible status text of the engine.
    struct Status
    {
        QString text;
    };
    // A readable error text; it does not end the stream by itself.
    struct Failure
    {
        QString text;
    };

    std::variant<Volatile, Finalized, Speaker, Status, Failure> value;
};

} // namespace tovra
