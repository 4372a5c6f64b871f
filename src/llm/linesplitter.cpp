#include "llm/linesplitter.h"

namespace tovra {

QList<QByteArray> LineSplitter::feed(QByteArrayView bytes)
{
    QList<QByteArray> lines;
    for (const char c : bytes) {
        const bool lineFeed = c == '\n';
        // The LF of a CR LF that was cut between two reads ends nothing more.
        if (std::exchange(m_afterCarriageReturn, false) && lineFeed)
            continue;
        if (lineFeed || c == '\r') {
            lines.append(std::exchange(m_partial, {}));
            m_afterCarriageReturn = c == '\r';
        } else {
            m_partial.append(c);
        }
    }
    return lines;
}

QList<QByteArray> LineSplitter::finish()
{
    m_afterCarriageReturn = false;
    if (m_partial.isEmpty())
        return {};
    return {std::exchange(m_partial, {})};
}

} // namespace tovra
