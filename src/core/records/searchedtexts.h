#pragma once

#include "core/records/transcriptsession.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QUuid>

#include <vector>

namespace tovra {

// What the history search reads of a session file (json::decodePaddedSearchedTexts), as the index
// of saved sessions stores it (SearchPostings::store): the header's fields (HistorySearch::header),
// and each line's and chat message's id and text, the texts as the file holds them unescaped,
// UTF-8 without building a string of each. The UTF-8 is valid (a file whose texts are not is
// refused, and an escaped lone surrogate with it); an escaped U+0000 is a byte 0.
struct SearchedTexts
{
    // The texts and ids of one list (the lines, or the chat messages), in the file's order.
    struct List
    {
        QByteArray bytes; // the texts one after another
        struct Entry
        {
            qsizetype end = 0; // of its text in `bytes`
            QUuid id;
        };
        std::vector<Entry> entries;

        qsizetype count() const { return qsizetype(entries.size()); }
        // The UTF-16 units of its texts together: one for each sequence, two for one of four bytes
        // (beyond the BMP). Counted at each call; never more than its bytes.
        qsizetype units() const
        {
            qsizetype units = 0;
            for (const char byte : bytes)
                units += qsizetype((uchar(byte) & 0xC0) != 0x80) + qsizetype(uchar(byte) >= 0xF0);
            return units;
        }
        QByteArrayView text(qsizetype i) const
        {
            const qsizetype start = i == 0 ? 0 : entries[size_t(i - 1)].end;
            return QByteArrayView(bytes.constData() + start, entries[size_t(i)].end - start);
        }
        const QUuid &id(qsizetype i) const { return entries[size_t(i)].id; }
    };

    TranscriptSession session; // the title, event title, attendees and summary; no lines, no chat
    List lines;
    List messages;
};

} // namespace tovra
