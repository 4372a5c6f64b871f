/*
 * Turns the stored records into JSON objects and back, field by field. An encode() hands its
 * fields to a Writer, which picks a toValue() overload by the field's type; lists and nested
 * records lead back into encode() from there. A decode() asks a Reader for the same keys, which
 * picks a fromValue() overload and remembers a failure until ok() is asked. The two functions of a
 * record must name the same keys, with optional() for the fields held in a std::optional. The
 * session file functions at the end add the step between objects and bytes.
 */
#include "recordjson.h"

#include "isodate.h"
#include "uuidtext.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>
#include <limits>

namespace tovra::json {

namespace {

// ---- Writing -------------------------------------------------------------------------------

QJsonValue toValue(const QString &v)
{
    return v;
}
// Flags need an overload of their own: written as a number, one would be refused by the bool
// fromValue(), which takes only true and false.
QJsonValue toValue(bool v)
{
    return v;
}
QJsonValue toValue(qint64 v)
{
    return v;
}
QJsonValue toValue(double v)
{
    // Qt would silently write null for these; a record with such a time cannot be stored.
    if (!std::isfinite(v))
        throw EncodeError("a number is not finite");
    return v;
}
QJsonValue toValue(const QDateTime &v)
{
    return formatIsoDate(v);
}
QJsonValue toValue(const QUuid &v)
{
    return uuidText(v);
}
QJsonValue toValue(ChatMessage::Role v)
{
    return roleText(v);
}
QJsonValue toValue(AudioSourceKind v)
{
    return audioSourceKindText(v);
}
// Chosen for types that have an encode(). Those overloads are found because recordjson.h declares
// them ahead of this template: the records live in namespace tovra, so lookup by argument type
// would not search tovra::json.
template<class T>
    requires requires(const T &t) { encode(t); }
QJsonValue toValue(const T &record)
{
    return encode(record);
}
// The overload for the element type must be declared above this one, or a type such as QString
// would not find it. An empty list becomes an empty array, which a required key can still be read
// from.
template<class T>
QJsonValue toValue(const QList<T> &list)
{
    QJsonArray array;
    for (const T &v : list)
        array.append(toValue(v));
    return array;
}
QJsonValue toValue(const QMap<QString, QString> &map)
{
    QJsonObject object;
    for (auto it = map.begin(); it != map.end(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

// Collects the fields of one record. Each encode() makes its own, so nested records never share an
// object.
class Writer
{
public:
    template<class T>
    void put(QStringView key, const T &value)
    {
        try {
            m_object.insert(key, toValue(value));
        } catch (const EncodeError &e) {
            // Each level puts its key in front as the exception passes outwards, so the message
            // ends up as a path: an infinite start in a session's segment gives "segments: start:
            // a number is not finite".
            throw EncodeError(key.toString().toStdString() + ": " + e.what());
        }
    }
    // Being more specialized, this overload is the one taken for a std::optional; without a value
    // it inserts no key at all.
    template<class T>
    void put(QStringView key, const std::optional<T> &value)
    {
        if (value)
            put(key, *value);
    }
    // Moves the object out, so this is the last call on a writer.
    QJsonObject take() { return std::move(m_object); }

private:
    QJsonObject m_object;
};

// ---- Reading -------------------------------------------------------------------------------

bool fromValue(const QJsonValue &v, QString &out)
{
    // Tested first because toString() gives an empty string for other types, which would pass off
    // a wrong type as a value.
    if (!v.isString())
        return false;
    out = v.toString();
    return true;
}
bool fromValue(const QJsonValue &v, bool &out)
{
    if (!v.isBool())
        return false;
    out = v.toBool();
    return true;
}
bool fromValue(const QJsonValue &v, double &out)
{
    // Whole numbers count as doubles here too, so a time written as 3 reads as 3.0.
    if (!v.isDouble())
        return false;
    out = v.toDouble();
    return true;
}
bool fromValue(const QJsonValue &v, qint64 &out)
{
    // Whole numbers only: 2 and 2.0 read as 2, 2.5 is not an integer.
    if (!v.isDouble())
        return false;
    const double d = v.toDouble();
    // The lower bound, -2^63, is itself a qint64, while the upper one, 2^63, is one past the
    // largest and so is shut out. The cast below is defined only within this range.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return false;
    // Taken from the JSON value again rather than from d, since a double holds whole numbers
    // exactly only up to 2^53: 9007199254740993 would become 9007199254740992. The cast value is
    // just the fallback.
    out = v.toInteger(static_cast<qint64>(d));
    return true;
}
bool fromValue(const QJsonValue &v, QDateTime &out)
{
    if (!v.isString())
        return false;
    const auto date = parseIsoDate(v.toString());
    if (!date)
        return false;
    out = *date;
    return true;
}
bool fromValue(const QJsonValue &v, QUuid &out)
{
    if (!v.isString())
        return false;
    const auto id = parseUuid(v.toString());
    if (!id)
        return false;
    out = *id;
    return true;
}
bool fromValue(const QJsonValue &v, ChatMessage::Role &out)
{
    // A value that is not a string compares unequal to both texts, so no type test is needed. The
    // texts must stay those that roleText() writes, in the same case.
    if (v == QJsonValue(QStringLiteral("user"))) {
        out = ChatMessage::Role::User;
        return true;
    }
    if (v == QJsonValue(QStringLiteral("assistant"))) {
        out = ChatMessage::Role::Assistant;
        return true;
    }
    return false;
}
bool fromValue(const QJsonValue &v, AudioSourceKind &out)
{
    if (!v.isString())
        return false;
    const auto kind = audioSourceKindFromText(v.toString());
    if (!kind)
        return false;
    out = *kind;
    return true;
}
// The counterpart of the constrained toValue(): nested records go through their own decode(),
// which is how a failure deep inside reaches the outermost record.
template<class T>
    requires requires(const QJsonValue &v, T &t) { decode(v, t); }
bool fromValue(const QJsonValue &v, T &out)
{
    return decode(v, out);
}
template<class T>
bool fromValue(const QJsonValue &v, QList<T> &out)
{
    if (!v.isArray())
        return false;
    const QJsonArray array = v.toArray();
    out.clear();
    out.reserve(array.size());
    for (const QJsonValue &element : array) {
        T item;
        // The list then keeps the elements read so far: with the second of three bad, it holds
        // one. Callers must drop the output when the result is false.
        if (!fromValue(element, item))
            return false;
        out.append(std::move(item));
    }
    return true;
}
bool fromValue(const QJsonValue &v, QMap<QString, QString> &out)
{
    if (!v.isObject())
        return false;
    const QJsonObject object = v.toObject();
    out.clear();
    for (auto it = object.begin(); it != object.end(); ++it) {
        // One value that is not a string refuses the whole map, rather than losing a single entry.
        if (!it.value().isString())
            return false;
        out.insert(it.key(), it.value().toString());
    }
    return true;
}

// Reads the fields of one record. The first failure clears m_ok for good and turns later calls
// into no-ops on the JSON, so a decode() can list its fields without tests between them and ask
// ok() once at the end.
class Reader
{
public:
    explicit Reader(const QJsonValue &value)
        : m_ok(value.isObject())
        , m_object(value.toObject())
    {
    }

    template<class T>
    void required(QStringView key, T &out)
    {
        if (!m_ok)
            return;
        const QJsonValue v = m_object.value(key);
        // A missing key comes back as undefined, which is distinct from a null written in the
        // file; both fail here.
        if (v.isUndefined() || v.isNull() || !fromValue(v, out))
            m_ok = false;
    }

    template<class T>
    void optional(QStringView key, std::optional<T> &out)
    {
        // Cleared before anything else, so a value the caller's record held earlier does not
        // survive a missing key or a failure.
        out.reset();
        if (!m_ok)
            return;
        const QJsonValue v = m_object.value(key);
        // Unlike in required(), null is accepted and means no value, although the writer leaves
        // such keys out.
        if (v.isUndefined() || v.isNull())
            return;
        // Read into a local first, so that a failed read leaves the output empty instead of half
        // filled.
        T value;
        if (!fromValue(v, value)) {
            m_ok = false;
            return;
        }
        out = std::move(value);
    }

    bool ok() const { return m_ok; }

private:
    bool m_ok;
    QJsonObject m_object;
};

} // namespace

// ---- Records -------------------------------------------------------------------------------

QJsonObject encode(const TranscriptSegment &s)
{
    Writer w;
    w.put(u"id", s.id);
    w.put(u"start", s.start);
    w.put(u"end", s.end);
    w.put(u"text", s.text);
    w.put(u"engine", s.engine);
    w.put(u"createdAt", s.createdAt);
    w.put(u"corrected", s.corrected);
    w.put(u"originalText", s.originalText);
    w.put(u"audioStart", s.audioStart);
    w.put(u"speakerID", s.speakerID);
    return w.take();
}

// When this gives false the record may be partly filled; decodeAs() discards it in that case.
bool decode(const QJsonValue &value, TranscriptSegment &s)
{
    Reader r(value);
    r.required(u"id", s.id);
    r.optional(u"start", s.start);
    r.optional(u"end", s.end);
    r.required(u"text", s.text);
    r.required(u"engine", s.engine);
    r.required(u"createdAt", s.createdAt);
    r.required(u"corrected", s.corrected);
    r.optional(u"originalText", s.originalText);
    r.optional(u"audioStart", s.audioStart);
    r.optional(u"speakerID", s.speakerID);
    return r.ok();
}

QJsonObject encode(const ChatMessage &m)
{
    Writer w;
    w.put(u"id", m.id);
    w.put(u"role", m.role);
    w.put(u"text", m.text);
    w.put(u"createdAt", m.createdAt);
    w.put(u"isStreaming", m.isStreaming);
    return w.take();
}

bool decode(const QJsonValue &value, ChatMessage &m)
{
    Reader r(value);
    r.required(u"id", m.id);
    r.required(u"role", m.role);
    r.required(u"text", m.text);
    r.required(u"createdAt", m.createdAt);
    r.required(u"isStreaming", m.isStreaming);
    return r.ok();
}

QJsonObject encode(const WebSuggestion::Item &item)
{
    Writer w;
    w.put(u"id", item.id);
    w.put(u"title", item.title);
    w.put(u"url", item.url);
    w.put(u"note", item.note);
    return w.take();
}

bool decode(const QJsonValue &value, WebSuggestion::Item &item)
{
    Reader r(value);
    r.required(u"id", item.id);
    r.required(u"title", item.title);
    r.required(u"url", item.url);
    r.required(u"note", item.note);
    return r.ok();
}

QJsonObject encode(const WebSuggestion &s)
{
    Writer w;
    w.put(u"id", s.id);
    w.put(u"topic", s.topic);
    // The list overload takes each item back through the encode() for items above.
    w.put(u"items", s.items);
    w.put(u"createdAt", s.createdAt);
    return w.take();
}

bool decode(const QJsonValue &value, WebSuggestion &s)
{
    Reader r(value);
    r.required(u"id", s.id);
    r.required(u"topic", s.topic);
    r.required(u"items", s.items);
    r.required(u"createdAt", s.createdAt);
    return r.ok();
}

QJsonObject encode(const CalEvent &e)
{
    Writer w;
    w.put(u"id", e.id);
    w.put(u"title", e.title);
    w.put(u"start", e.start);
    w.put(u"end", e.end);
    w.put(u"calendarId", e.calendarId);
    w.put(u"attendees", e.attendees);
    w.put(u"recurringEventId", e.recurringEventId);
    return w.take();
}

bool decode(const QJsonValue &value, CalEvent &e)
{
    Reader r(value);
    r.required(u"id", e.id);
    r.required(u"title", e.title);
    r.required(u"start", e.start);
    r.required(u"end", e.end);
    r.required(u"calendarId", e.calendarId);
    r.required(u"attendees", e.attendees);
    // Only this field may be absent; an event without an end or an attendee list is refused.
    r.optional(u"recurringEventId", e.recurringEventId);
    return r.ok();
}

QJsonObject encode(const CalendarInfo &c)
{
    Writer w;
    w.put(u"id", c.id);
    w.put(u"summary", c.summary);
    w.put(u"primary", c.primary);
    return w.take();
}

bool decode(const QJsonValue &value, CalendarInfo &c)
{
    Reader r(value);
    r.required(u"id", c.id);
    r.required(u"summary", c.summary);
    r.required(u"primary", c.primary);
    return r.ok();
}

QJsonObject encode(const AudioSourceObservation &o)
{
    Writer w;
    w.put(u"bundleID", o.bundleID);
    w.put(u"name", o.name);
    w.put(u"kind", o.kind);
    w.put(u"samples", o.samples);
    w.put(u"pageTitle", o.pageTitle);
    return w.take();
}

bool decode(const QJsonValue &value, AudioSourceObservation &o)
{
    Reader r(value);
    r.optional(u"bundleID", o.bundleID);
    r.optional(u"name", o.name);
    // A source may lack its name and identifier, but its kind must be one of the known texts, or
    // the enclosing session becomes unreadable too.
    r.required(u"kind", o.kind);
    r.required(u"samples", o.samples);
    r.optional(u"pageTitle", o.pageTitle);
    return r.ok();
}

QJsonObject encode(const TranscriptSession &s)
{
    Writer w;
    w.put(u"id", s.id);
    w.put(u"title", s.title);
    w.put(u"startedAt", s.startedAt);
    w.put(u"endedAt", s.endedAt);
    w.put(u"engine", s.engine);
    w.put(u"segments", s.segments);
    w.put(u"chat", s.chat);
    w.put(u"eventId", s.eventId);
    w.put(u"eventTitle", s.eventTitle);
    w.put(u"eventStart", s.eventStart);
    w.put(u"eventEnd", s.eventEnd);
    w.put(u"attendees", s.attendees);
    w.put(u"recurringEventId", s.recurringEventId);
    w.put(u"summary", s.summary);
    w.put(u"audioFileName", s.audioFileName);
    w.put(u"suggestions", s.suggestions);
    w.put(u"speakerNames", s.speakerNames);
    w.put(u"isWrapUp", s.isWrapUp);
    w.put(u"audioSources", s.audioSources);
    return w.take();
}

bool decode(const QJsonValue &value, TranscriptSession &s)
{
    Reader r(value);
    r.required(u"id", s.id);
    r.required(u"title", s.title);
    r.required(u"startedAt", s.startedAt);
    r.optional(u"endedAt", s.endedAt);
    r.required(u"engine", s.engine);
    // A session with no segments or chat must still carry empty arrays for them: leaving out
    // either key fails the read.
    r.required(u"segments", s.segments);
    r.required(u"chat", s.chat);
    r.optional(u"eventId", s.eventId);
    r.optional(u"eventTitle", s.eventTitle);
    r.optional(u"eventStart", s.eventStart);
    r.optional(u"eventEnd", s.eventEnd);
    // An empty list and no list stay apart through a round trip: [] reads as an empty list, a
    // missing key as no value.
    r.optional(u"attendees", s.attendees);
    r.optional(u"recurringEventId", s.recurringEventId);
    r.optional(u"summary", s.summary);
    r.optional(u"audioFileName", s.audioFileName);
    r.optional(u"suggestions", s.suggestions);
    r.optional(u"speakerNames", s.speakerNames);
    r.optional(u"isWrapUp", s.isWrapUp);
    r.optional(u"audioSources", s.audioSources);
    return r.ok();
}

// ---- Files ---------------------------------------------------------------------------------

std::optional<QByteArray> encodeSessionFile(const TranscriptSession &session, QString *error)
{
    // The encoders throw from any depth, and here the exception turns into an empty result and a
    // message.
    try {
        // QJsonObject keeps its keys sorted, so every object, nested ones included, is written
        // with sorted keys.
        return QJsonDocument(encode(session)).toJson(QJsonDocument::Indented);
    } catch (const EncodeError &e) {
        if (error)
            *error = QStringLiteral("JSON encoding failed: ") + QString::fromStdString(e.what());
        return std::nullopt;
    }
}

std::optional<TranscriptSession> decodeSessionFile(const QByteArray &bytes)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    // Valid JSON is not enough: a top-level array parses without error but is no record.
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return decodeAs<TranscriptSession>(document.object());
}

} // namespace tovra::json
