#pragma once

#include "audiosourceobservation.h"
#include "calendarrecords.h"
#include "chatmessage.h"
#include "transcriptsegment.h"
#include "transcriptsession.h"
#include "websuggestion.h"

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

// Encoders throw EncodeError for a non-finite number.
QJsonObject encode(const TranscriptSegment &segment);
QJsonObject encode(const ChatMessage &message);
QJsonObject encode(const WebSuggestion::Item &item);
QJsonObject encode(const WebSuggestion &suggestion);
QJsonObject encode(const CalEvent &event);
QJsonObject encode(const CalendarInfo &calendar);
QJsonObject encode(const AudioSourceObservation &observation);
QJsonObject encode(const TranscriptSession &session);

bool decode(const QJsonValue &value, TranscriptSegment &out);
bool decode(const QJsonValue &value, ChatMessage &out);
bool decode(const QJsonValue &value, WebSuggestion::Item &out);
bool decode(const QJsonValue &value, WebSuggestion &out);
bool decode(const QJsonValue &value, CalEvent &out);
bool decode(const QJsonValue &value, CalendarInfo &out);
bool decode(const QJsonValue &value, AudioSourceObservation &out);
bool decode(const QJsonValue &value, TranscriptSession &out);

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
