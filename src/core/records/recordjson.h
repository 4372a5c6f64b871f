#pragma once

#include "core/records/recordfields.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>
#include <stdexcept>

// JSON form of the stored records. The key of every field is its name; an optional field without
// a value is left out, never written as null.
//
// Reading is strict, because a record read with a silently defaulted field would later be
// written back wrong: a required key that is missing or null, a value of the wrong type (also
// for an optional key), a bad UUID, an unknown role or source kind make the record unreadable,
// and an unreadable nested record makes the enclosing one unreadable. Unknown keys are ignored.
namespace tovra::json {

// A value that JSON cannot hold: a number that is not finite.
class EncodeError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The JSON object of one record (TranscriptSegment, ChatMessage, WebSuggestion and its Item,
// CalEvent, CalendarInfo, AudioSourceObservation, TranscriptSession). Throws EncodeError for a
// non-finite number.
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

// A session file: pretty-printed UTF-8 with the keys of every object sorted. Gives nothing and
// sets *error when the record cannot be written as JSON.
std::optional<QByteArray> encodeSessionFile(const TranscriptSession &session, QString *error = nullptr);

// Reads a session file; nothing when it is not one readable record.
std::optional<TranscriptSession> decodeSessionFile(const QByteArray &bytes);

} // namespace tovra::json
