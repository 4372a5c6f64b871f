#pragma once

#include "core/records/recordfields.h"
#include "core/records/searchedtexts.h"
#include "core/records/sessionhead.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>
#include <stdexcept>
#include <vector>

// JSON form of the stored records. The key of every field is its name; an optional field without
// a value is left out, never written as null.
//
// Reading is strict, because a record read with a silently defaulted field would later be
// written back wrong: a required key that is missing or null, a value of the wrong type (also
// for an optional key), a bad UUID, an unknown role or source kind make the record unreadable,
// and an unreadable nested record makes the enclosing one unreadable. Unknown keys are walked
// (a file is read only when all of it is JSON) and kept by the records that have room for them
// (`unknown`: a session, its lines, chat messages, suggestions and their links, audio sources),
// which are written with them again; decode() below ignores them.
namespace tovra::json {

// A value that JSON cannot hold: a number that is not finite.
class EncodeError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The JSON object of one record (TranscriptSegment, ChatMessage, WebSuggestion and its Item,
// CalEvent, CalendarInfo, AudioSourceObservation, TranscriptSession). Throws EncodeError for a
// non-finite number. A lone surrogate of a text becomes U+FFFD, as in the file.
template<fields::Record R>
QJsonObject encode(const R &record);

// Reads one record; false when the value is not a readable record of that type.
template<fields::Record R>
bool decode(const QJsonValue &value, R &record);

template<class T>
std::optional<T> decodeAs(const QJsonValue &value)
{
    T out;
    if (!decode(value, out))
        return std::nullopt;
    return std::optional<T>(std::move(out));
}

// A session file: pretty-printed UTF-8 with the keys of every object sorted; a lone surrogate of
// a text is written as U+FFFD, so that every file written reads back. Gives nothing and sets
// *error when the record cannot be written as JSON.
std::optional<QByteArray> encodeSessionFile(const TranscriptSession &session, QString *error = nullptr);
// The same into `out`, whose content it replaces and whose room it keeps (a writer that writes
// the same file again and again fills memory it has touched before); false, and `out` empty,
// when the record cannot be written as JSON.
bool encodeSessionFile(const TranscriptSession &session, QByteArray &out, QString *error = nullptr);

// Writes the file of one session again and again, as the autosave does after every change: the
// text of each line is made once and kept beside a copy of the line, and made again only when the
// line differs from its copy (a line is final once it is in the list; a correction or a speaker's
// label changes it). The bytes are those encodeSessionFile() writes of the same record; what is
// not a line is written anew each time. One writer for one thread's writes (it is not locked).
class SessionFileWriter
{
public:
    // The file of `session` into `out`, as encodeSessionFile(session, out, error) writes it.
    bool encode(const TranscriptSession &session, QByteArray &out, QString *error = nullptr);
    // Lets go of every kept line (the session's file went away).
    void clear();

    // One line and its text, as written at a line's place in a session file.
    struct KeptLine
    {
        TranscriptSegment line;
        QByteArray text;
    };

private:
    std::vector<KeptLine> m_lines; // by position in the last session written
};

// Reads a session file (simdjson): nothing when it is not one readable record, and then *why says
// where and why, as "segments[3].corrected: <reason>". The rules are those of decode() above;
// besides, the whole text must be JSON (RFC 8259) and nothing but white space may follow the
// object; a UTF-8 byte order mark before it is passed over. Where Qt's parser is laxer than JSON
// (raw control characters in strings, unpaired surrogates, unknown escapes, a number without
// digits before or after its point) the file is unreadable; a key given twice must be readable
// both times, the last counts; a text may begin with U+FEFF (Qt's parser drops that character).
std::optional<TranscriptSession> decodeSessionFile(QByteArrayView bytes, QString *why = nullptr);

// How many bytes after the end of a file's bytes the reader may look at (never change).
inline constexpr qsizetype kSessionFilePadding = 64;

// decodeSessionFile() over bytes followed by at least kSessionFilePadding more bytes of the same
// allocation, read in place; decodeSessionFile() copies the bytes first.
std::optional<TranscriptSession> decodePaddedSessionFile(QByteArrayView bytes, QString *why = nullptr);

// A session file's head (SessionHead): the record without its lines, chat messages and
// suggestion runs, their counts instead (each list walked over its brackets only), in a fraction
// of the time the whole record takes. The rules are decodePaddedSessionFile()'s for everything
// but those lists' elements, so a file read here may still be refused whole.
std::optional<SessionHead> decodePaddedSessionHead(QByteArrayView bytes, QString *why = nullptr);

// What the history search reads of a session file (HistorySearch::header: the title, the event
// title, the attendees and the summary; each line's and chat message's id and text), for the
// index of saved sessions: the header's fields in a record, the lines' and messages' ids and texts
// as the file holds them (SearchedTexts), nothing else built. The rules are
// decodePaddedSessionFile()'s for every value, kept or not: a file is refused here exactly when it
// is refused there, with the same reason.
std::optional<SearchedTexts> decodePaddedSearchedTexts(QByteArrayView bytes, QString *why = nullptr);

// The same as a record: the rest of it left as a new record has it (the lists keep one element
// for each of the file's, holding those two fields alone).
std::optional<TranscriptSession> decodePaddedSessionTexts(QByteArrayView bytes, QString *why = nullptr);

} // namespace tovra::json
