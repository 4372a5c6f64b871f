#pragma once

#include "core/records/transcriptsegment.h"

#include <QDateTime>

#include <optional>

namespace tovra {

// The time of each line of a session from the session's own start, for the timeline and the
// export. Fed the lines in their stored order. A line's position in the session's recording is
// its time: it runs on across the recordings of a continued session. A line without one (nothing
// was recorded) has only its engine time, which starts again at zero with each recording: it is
// moved on by the start of its recording, found where the engine time runs backwards, at the
// wall-clock time the line was written less its engine time (never before the line shown last).
class SessionTime
{
public:
    explicit SessionTime(QDateTime sessionStart);

    // The time of the next line in seconds; nothing for a line without an engine time or a
    // position in the recording; an engine time that is not a number as it is.
    std::optional<double> next(const TranscriptSegment &segment);

private:
    QDateTime m_sessionStart;
    double m_offset = 0; // added to the engine times of the current recording
    std::optional<double> m_lastEngine;
    double m_lastShown = 0;
};

} // namespace tovra
