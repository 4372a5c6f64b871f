/*
 * Cuts incoming bytes into lines ended by LF, CR or CRLF, keeping the unfinished tail between
 * calls. feed() takes each read and finish() gives the last unended line. A line over the limit
 * drops the tail and silences both from then on.
 */
#include "llm/linesplitter.h"

namespace tovra {

LineSplitter::LineSplitter(qsizetype maxLineBytes)
    : m_maxLineBytes(maxLineBytes)
{}

QList<QByteArray> LineSplitter::feed(QByteArrayView bytes)
{
    QList<QByteArray> lines;
    if (m_overflowed || bytes.isEmpty())
        return lines;
    // The kept tail holds no line end, so the scan starts at the new bytes.
    const qsizetype scanned = m_partial.size();
    m_partial.append(bytes);
    const char *data = m_partial.constData();
    const qsizetype size = m_partial.size();
    qsizetype start = 0; // where the line being read begins
    for (qsizetype i = scanned; i < size; ++i) {
        const char c = data[i];
        if (c != '\n' && c != '\r')
            continue;
        // The LF right after a CR (in this read or the one before) ends nothing more.
        if (c == '\n' && i == start && m_afterCarriageReturn) {
            m_afterCarriageReturn = false;
            start = i + 1;
            continue;
        }
        if (i - start > m_maxLineBytes) {
            overflow();
            return lines;
        }
        lines.append(m_partial.mid(start, i - start));
        // Remembered across reads: "ab\r" then "\ncd" gives "ab" once, with no empty line for the
        // LF.
        m_afterCarriageReturn = c == '\r';
        start = i + 1;
    }
    m_partial.remove(0, start);
    // The tail is limited too, so a line that never ends cannot grow without bound.
    if (m_partial.size() > m_maxLineBytes)
        overflow();
    return lines;
}

QList<QByteArray> LineSplitter::finish()
{
    m_afterCarriageReturn = false;
    if (m_overflowed || m_partial.isEmpty())
        return {};
    return {std::exchange(m_partial, {})};
}

void LineSplitter::overflow()
{
    m_overflowed = true;
    m_partial = QByteArray();
}

} // namespace tovra
