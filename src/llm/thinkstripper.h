#pragma once

#include <QString>

namespace tovra {

// Removes a reasoning block ("<think>" … "</think>") that opens a model's output, while the
// output streams in chunks. Text is held only as long as the start of the output is, or could
// still become, such a block; once that is decided, either way, chunks pass through unchanged.
// A "<think>" later in the text is text. One per stream.
class ThinkStripper
{
public:
    static constexpr QStringView open = u"<think>";
    static constexpr QStringView close = u"</think>";

    // The text to pass on for this chunk, possibly empty.
    QString feed(const QString &chunk);
    // The text still to pass on when the output has ended, possibly empty. A block that never
    // closed is dropped with everything after it.
    QString finish();

    // The text without its leading spaces, line feeds, carriage returns and tabs, taken per
    // user-perceived character: a carriage return with a line feed is one character, not one of
    // those, and ends the trimming.
    static QString trimLeadingWS(const QString &text);

private:
    QString m_buffer;
    bool m_decided = false;
};

} // namespace tovra
