#include "core/records/recordjson.h"

#include "core/base/uuidtext.h"
#include "core/records/recordfields.h"
#include "core/text/isodate.h"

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
    return formatISODate(v);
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
template<class T>
    requires requires(const T &t)
    {
        encode(t);
    }
QJsonValue toValue(const T &record)
{
    return encode(record);
}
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

class Writer
{
public:
    template<class T>
    void put(QStringView key, const T &value)
    {
        try {
            m_object.insert(key, toValue(value));
        } catch (const EncodeError &e) {
            throw EncodeError(key.toString().toStdString() + ": " + e.what());
        }
    }
    template<class T>
    void put(QStringView key, const std::optional<T> &value)
    {
        if (value)
            put(key, *value);
    }
    template<class T>
    void operator()(QStringView key, const T &value)
    {
        put(key, value);
    }
    QJsonObject take() { return std::move(m_object); }

private:
    QJsonObject m_object;
};

// ---- Reading -------------------------------------------------------------------------------

bool fromValue(const QJsonValue &v, QString &out)
{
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
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return false;
    out = v.toInteger(static_cast<qint64>(d));
    return true;
}
bool fromValue(const QJsonValue &v, QDateTime &out)
{
    if (!v.isString())
        return false;
    const auto date = parseISODate(v.toString());
    if (!date)
        return false;
    out = *date;
    return true;
}
bool fromValue(const QJsonValue &v, QUuid &out)
{
    if (!v.isString())
        return false;
    const auto id = parseUUID(v.toString());
    if (!id)
        return false;
    out = *id;
    return true;
}
bool fromValue(const QJsonValue &v, ChatMessage::Role &out)
{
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
template<class T>
    requires requires(const QJsonValue &v, T &t)
    {
        decode(v, t);
    }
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
        if (!it.value().isString())
            return false;
        out.insert(it.key(), it.value().toString());
    }
    return true;
}

class Reader
{
public:
    explicit Reader(const QJsonValue &value)
        : m_ok(value.isObject())
        , m_object(value.toObject())
    {}

    template<class T>
    void required(QStringView key, T &out)
    {
        if (!m_ok)
            return;
        const QJsonValue v = m_object.value(key);
        if (v.isUndefined() || v.isNull() || !fromValue(v, out))
            m_ok = false;
    }

    template<class T>
    void optional(QStringView key, std::optional<T> &out)
    {
        out.reset();
        if (!m_ok)
            return;
        const QJsonValue v = m_object.value(key);
        if (v.isUndefined() || v.isNull())
            return;
        T value;
        if (!fromValue(v, value)) {
            m_ok = false;
            return;
        }
        out = std::move(value);
    }

    template<class T>
    void operator()(QStringView key, std::optional<T> &out)
    {
        optional(key, out);
    }
    template<class T>
    void operator()(QStringView key, T &out)
    {
        required(key, out);
    }

    bool ok() const { return m_ok; }

private:
    bool m_ok;
    QJsonObject m_object;
};

} // namespace

// ---- Records -------------------------------------------------------------------------------

template<fields::Record R>
QJsonObject encode(const R &record)
{
    Writer writer;
    fields::forEach(record, writer);
    return writer.take();
}

template<fields::Record R>
bool decode(const QJsonValue &value, R &record)
{
    Reader reader(value);
    fields::forEach(record, reader);
    return reader.ok();
}

template QJsonObject encode(const TranscriptSegment &);
template bool decode(const QJsonValue &, TranscriptSegment &);
template QJsonObject encode(const ChatMessage &);
template bool decode(const QJsonValue &, ChatMessage &);
template QJsonObject encode(const WebSuggestion::Item &);
template bool decode(const QJsonValue &, WebSuggestion::Item &);
template QJsonObject encode(const WebSuggestion &);
template bool decode(const QJsonValue &, WebSuggestion &);
template QJsonObject encode(const CalEvent &);
template bool decode(const QJsonValue &, CalEvent &);
template QJsonObject encode(const CalendarInfo &);
template bool decode(const QJsonValue &, CalendarInfo &);
template QJsonObject encode(const AudioSourceObservation &);
template bool decode(const QJsonValue &, AudioSourceObservation &);
template QJsonObject encode(const TranscriptSession &);
template bool decode(const QJsonValue &, TranscriptSession &);

// ---- Files ---------------------------------------------------------------------------------

std::optional<QByteArray> encodeSessionFile(const TranscriptSession &session, QString *error)
{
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
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return decodeAs<TranscriptSession>(document.object());
}

} // namespace tovra::json
