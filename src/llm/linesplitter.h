#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

namespace tovra {

// Splits a byte stream into lines as the bytes arrive, at LF, CR LF and CR, handing each line on
// without its terminator. Bytes may arrive cut anywhere: inside a line, inside a multi-byte UTF-8
// character (lines are split on bytes, which never occur inside one), or between the CR and the LF
// of one line break.
//
// The bytes of an unfinished line wait in one buffer; each read is appended to it and only the new
// bytes are searched, so a long line costs its own size once more when it is handed on, however it
// was cut. A line longer than the limit stops the splitter: the lines before it are handed on,
// the buffer is dropped and every later call gives nothing.
class LineSplitter
{
public:
    // The longest line a server may send (1 MiB): more than any event of a language model's
    // stream, little enough that a server which never ends its line cannot fill the memory.
    static constexpr qsizetype defaultMaxLineBytes = 1024 * 1024;

    explicit LineSplitter(qsizetype maxLineBytes = defaultMaxLineBytes);

    // The lines completed by these bytes.
    QList<QByteArray> feed(QByteArrayView bytes);
    // At the end of the stream: the last line when it had no terminator.
    QList<QByteArray> finish();

    // Whether a line went beyond the limit.
    bool overflowed() const { return m_overflowed; }
    qsizetype maxLineBytes() const { return m_maxLineBytes; }

private:
    void overflow();

    qsizetype m_maxLineBytes;
    QByteArray m_partial; // the unfinished line, without any terminator
    bool m_afterCarriageReturn = false; // the last terminator handed on was a CR
    bool m_overflowed = false;
};

} // namespace tovra
