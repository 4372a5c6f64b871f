/*
 * Turns a session's lines, fed one at a time in stored order, into seconds from its start. State
 * carries over between calls: a line with a recording position sets the offset that later lines
 * with only an engine time are moved by.
 */
#include "core/records/sessiontime.h"

#include <algorithm>
#include <cmath>

namespace tovra {

namespace {

// An engine time this much earlier than the line before it belongs to a new recording (lines
// finalized together may overlap by a little).
constexpr double newRecordingStep = 0.5;

} // namespace

SessionTime::SessionTime(QDateTime sessionStart)
    : m_sessionStart(std::move(sessionStart))
{}

std::optional<double> SessionTime::next(const TranscriptSegment &segment)
{
    const std::optional<double> engine =
        segment.start && std::isfinite(*segment.start) ? segment.start : std::optional<double>();
    if (segment.audioStart && std::isfinite(*segment.audioStart)) {
        const double shown = *segment.audioStart;
        if (engine) {
            m_offset = shown - *engine;
            m_lastEngine = engine;
        }
        m_lastShown = std::max(m_lastShown, shown);
        return shown;
    }
    if (!segment.start)
        return std::nullopt;
    // Returned before any state changes, so a NaN never becomes the time later lines are compared
    // with.
    if (!engine)
        return segment.start;
    if (m_lastEngine && *engine < *m_lastEngine - newRecordingStep) {
        // With 60 s shown last, an engine time falling from 60 to 2 gives 58; if the line ends at
        // 5 and was written at 100 s, 95 wins and it shows at 97.
        double recordingStart = m_lastShown - *engine;
        if (m_sessionStart.isValid() && segment.createdAt.isValid()) {
            const double written = double(m_sessionStart.msecsTo(segment.createdAt)) / 1000.0;
            const double lineEnd =
                segment.end && std::isfinite(*segment.end) ? std::max(*segment.end, *engine) : *engine;
            recordingStart = std::max(recordingStart, written - lineEnd);
        }
        m_offset = recordingStart;
    }
    m_lastEngine = engine;
    const double shown = std::max(*engine + m_offset, 0.0);
    m_lastShown = std::max(m_lastShown, shown);
    return shown;
}

} // namespace tovra
