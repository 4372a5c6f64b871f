#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

namespace tovra {

// Splits a byte stream into lines as the bytes arrive, at LF, CR LF and CR, handing each line on
// without its terminator. Bytes may arrive cut anywhere: inside a line, inside a multi-byte UTF-8
// character (lines are split on bytes, which never occur inside one), or between the CR and the LF
// of one line break.
class LineSplitter
{
public:
    // The lines completed by these bytes.
    QList<QByteArray> feed(QByteArrayView bytes);
    // At the end of the stream: the last line when it had no terminator.
    QList<QByteArray> finish();

private:
    QByteArray m_partial;
    bool m_afterCarriageReturn = false;
};

} // namespace tovra
