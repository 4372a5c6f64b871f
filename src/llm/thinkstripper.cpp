/*
 * Holds back the start of a streamed text until it is clear whether it opens with a reasoning
 * block. feed() collects chunks in a buffer and settles the question once; finish() handles an
 * output that ends while it is still open.
 */
#include "llm/thinkstripper.h"

#include "core/text/graphemes.h"

#include <QTextBoundaryFinder>

namespace tovra {

QString ThinkStripper::trimLeadingWS(const QString &text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (start < text.size()) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0)
            break;
        const QChar c = text.at(start);
        const bool blank = next - start == 1 && (c == u' ' || c == u'\n' || c == u'\r' || c == u'\t');
        if (!blank)
            break;
        start = next;
    }
    return text.mid(start);
}

QString ThinkStripper::feed(const QString &chunk)
{
    if (m_decided)
        return chunk;
    m_buffer += chunk;
    const QString trimmed = trimLeadingWS(m_buffer);
    const QString opening = open.toString();
    if (Graphemes::hasPrefix(trimmed, opening)) {
        // The whole buffer is searched, so a closing tag split over chunks, "</thi" then "nk>", is
        // found.
        const qsizetype end = m_buffer.indexOf(close);
        if (end < 0)
            return {};
        const QString rest = m_buffer.mid(end + close.size());
        m_buffer.clear();
        m_decided = true;
        return trimLeadingWS(rest);
    }
    // "<th" could still grow into the tag and is held; "<b" cannot, and is released with its
    // leading blanks.
    if (trimmed.isEmpty() || Graphemes::hasPrefix(opening, trimmed))
        return {};
    m_decided = true;
    return std::exchange(m_buffer, QString());
}

QString ThinkStripper::finish()
{
    if (m_decided || m_buffer.isEmpty())
        return {};
    if (Graphemes::hasPrefix(trimLeadingWS(m_buffer), open.toString()))
        return {};
    // An unfinished "<thi", or blanks alone, turn out to be plain text and are passed on.
    return std::exchange(m_buffer, QString());
}

} // namespace tovra
