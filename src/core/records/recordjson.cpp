#include "core/records/recordjson.h"

#include "core/base/uuidtext.h"
#include "core/records/recordfields.h"
#include "core/records/unknownmembers.h"
#include "core/text/isodate.h"
#include "core/text/wellformedtext.h"

#include <QCborValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QVarLengthArray>

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tovra {

// What the file reader stores of a key it does not know: JSON text it has walked.
struct UnknownMembersReader
{
    static void set(UnknownMembers &unknown, QString key, QByteArray json)
    {
        unknown.set(std::move(key), std::move(json));
    }
};

namespace json {

namespace {

// ---- Writing -------------------------------------------------------------------------------

QJsonValue toValue(const QString &v)
{
    // Qt would write a lone surrogate as "\ud800", which no reader of JSON takes.
    return wellFormedText(v);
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
        object.insert(wellFormedText(it.key()), wellFormedText(it.value()));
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

// ---- Reading files -------------------------------------------------------------------------
//
// Session files are read with simdjson's on-demand parser: one pass over the text, each value
// converted where it stands, nothing built in between. The rules are those of Reader above, and
// where both could disagree on a value, the value is taken as Qt's reader holds it (numbers). A
// value is read or refused as soon as it is reached, so the first fault ends the file; a file
// that is read was walked to its end, so every byte of it, unknown keys included, is valid JSON.

namespace ondemand = simdjson::ondemand;
using simdjson::error_code;

template<class T>
struct IsOptional : std::false_type
{
};
template<class T>
struct IsOptional<std::optional<T>> : std::true_type
{
};

// The fields of a session that the history search reads (HistorySearch::header, and each line's
// and chat message's text and id): all that decodePaddedSessionTexts() keeps. Of every other record
// type, all (none of them is reached but through fields it does not keep).
template<fields::Record R>
bool searchedField(QStringView key)
{
    if constexpr (std::is_same_v<R, TranscriptSession>) {
        return key == u"title" || key == u"eventTitle" || key == u"attendees" || key == u"summary" || key == u"segments"
            || key == u"chat";
    } else if constexpr (std::is_same_v<R, TranscriptSegment> || std::is_same_v<R, ChatMessage>) {
        return key == u"id" || key == u"text";
    } else {
        return true;
    }
}

// Numbers the fields of all record types, for state a reader keeps per field.
std::atomic<int> g_fieldsNumbered{0};

// The keys of a record type from its field list: in declaration order, sorted for lookup, and
// which are required.
template<fields::Record R>
class FieldTable
{
public:
    static const FieldTable &get()
    {
        static const FieldTable table;
        return table;
    }

    // The declaration index of a key, or -1. Keys usually come sorted (our writer sorts them), so
    // the entries after the previous match are tried first, in order (an optional field that is
    // absent is passed over), on the key as it stands in the text (no key of ours needs
    // escaping, so a key that matches unescaped is that key); *cursor carries the entry after the
    // match from key to key. Anything else is looked up unescaped.
    int find(ondemand::field &field, std::size_t *cursor, std::string_view *unescaped) const
    {
        const ondemand::raw_json_string raw = field.key();
        for (std::size_t at = *cursor; at < m_sorted.size(); ++at) {
            if (m_expected[at].matches(raw)) {
                *cursor = at + 1;
                return m_sorted[at].second;
            }
        }
        std::string_view key;
        if (field.unescaped_key().get(key) != simdjson::SUCCESS)
            return kBadKey;
        *unescaped = key;
        const auto it = std::lower_bound(m_sorted.begin(), m_sorted.end(), key,
                                         [](const auto &entry, std::string_view k) { return entry.first < k; });
        if (it == m_sorted.end() || it->first != key)
            return kUnknown;
        *cursor = std::size_t(it - m_sorted.begin()) + 1;
        return it->second;
    }

    static constexpr int kUnknown = -1;
    static constexpr int kBadKey = -2; // a key that is not JSON text

    std::string_view key(int index) const { return m_keys[std::size_t(index)]; }
    quint32 required() const { return m_required; }
    // Whether the field is one the history search reads (searchedField()).
    bool searched(int index) const { return (m_searched >> index) & 1; }
    // A number for each field of every record type, for per-field state of a reader.
    int fieldNumber(int index) const { return m_firstNumber + index; }

private:
    FieldTable()
    {
        R probe{};
        fields::forEach(probe, [this](QStringView key, const auto &slot) {
            const int index = int(m_keys.size());
            m_keys.push_back(key.toUtf8().toStdString());
            if constexpr (!IsOptional<std::remove_cvref_t<decltype(slot)>>::value)
                m_required |= quint32(1) << index;
            if (searchedField<R>(key))
                m_searched |= quint32(1) << index;
        });
        if (m_keys.size() > 32)
            qFatal("a record of more than 32 fields does not fit the reader's field sets");
        for (std::size_t i = 0; i < m_keys.size(); ++i)
            m_sorted.emplace_back(m_keys[i], int(i));
        std::sort(m_sorted.begin(), m_sorted.end());
        for (const auto &[key, index] : m_sorted)
            m_expected.emplace_back(key);
        m_firstNumber = g_fieldsNumbered.fetch_add(int(m_keys.size()));
    }

    std::vector<std::string> m_keys;
    std::vector<std::pair<std::string, int>> m_sorted;

    // A key as it is compared with the key a file has where it is expected: as two words of the
    // text after the opening quote (the document's padding lets them be read anywhere in it),
    // where memcmp() would be a call for every key. A key of more than 16 bytes is compared as
    // text.
    class ExpectedKey
    {
    public:
        explicit ExpectedKey(const std::string &key)
            : m_key(key)
        {
            std::array<char, 16> bytes{};
            std::array<uchar, 16> mask{};
            std::memcpy(bytes.data(), key.data(), std::min(key.size(), bytes.size()));
            std::fill_n(mask.begin(), std::min(key.size(), mask.size()), uchar(0xFF));
            std::memcpy(m_words.data(), bytes.data(), bytes.size());
            std::memcpy(m_masks.data(), mask.data(), mask.size());
        }

        bool matches(ondemand::raw_json_string key) const
        {
            if (m_key.size() > 16)
                return key.unsafe_is_equal(m_key);
            const char *const text = key.raw();
            std::array<quint64, 2> words{};
            std::memcpy(words.data(), text, sizeof(words));
            return ((words[0] ^ m_words[0]) & m_masks[0]) == 0 && ((words[1] ^ m_words[1]) & m_masks[1]) == 0
                && text[m_key.size()] == '"';
        }

    private:
        std::string m_key;
        std::array<quint64, 2> m_words{};
        std::array<quint64, 2> m_masks{};
    };
    std::vector<ExpectedKey> m_expected; // m_sorted's keys
    quint32 m_required = 0;
    quint32 m_searched = 0;
    int m_firstNumber = 0;
};

// Qt's reader refuses documents nested deeper than this (the root object is level 1).
constexpr int kMaxNesting = 1024;

// ASCII text of a UUID or a date, handed to the parsers of those forms without building a
// QString; other text goes through one.
template<class Parse>
auto parseAscii(std::string_view text, Parse &&parse)
{
    std::array<char16_t, 64> wide{};
    if (text.size() <= wide.size()
        && std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::transform(text.begin(), text.end(), wide.begin(),
                       [](char c) { return char16_t(static_cast<unsigned char>(c)); });
        return parse(QStringView(wide.data(), qsizetype(text.size())));
    }
    return parse(QStringView(QString::fromUtf8(text.data(), qsizetype(text.size()))));
}

constexpr quint64 kHighBits = 0x8080808080808080ULL;

// How many bytes of a word have their high bit set in `flags` (only high bits set).
inline qsizetype flaggedBytes(quint64 flags)
{
    return qsizetype(((flags >> 7) * 0x0101010101010101ULL) >> 56);
}

// The UTF-16 units of valid UTF-8: one for each byte but the continuations (10xxxxxx), a second
// for the first byte of each four (11110xxx), beyond the BMP. Eight bytes at a time: the shifts
// bring each byte's lower bits to its high bit.
qsizetype utf16Units(const uchar *at, const uchar *end)
{
    qsizetype units = 0;
    for (; end - at >= 8; at += 8) {
        quint64 word = 0;
        std::memcpy(&word, at, 8);
        const quint64 continuations = word & ~(word << 1) & kHighBits;
        const quint64 fourFirsts = word & (word << 1) & (word << 2) & (word << 3) & kHighBits;
        units += 8 - flaggedBytes(continuations) + flaggedBytes(fourFirsts);
    }
    for (; at < end; ++at)
        units += qsizetype((*at & 0xC0) != 0x80) + qsizetype(*at >= 0xF0);
    return units;
}

// Valid UTF-8 into `out`, which has room for its units (utf16Units()). Runs of ASCII go eight bytes
// at a time.
void decodeValidUtf8(const uchar *at, const uchar *end, char16_t *out)
{
    while (at < end) {
        if (end - at >= 8) {
            quint64 word = 0;
            std::memcpy(&word, at, 8);
            if ((word & kHighBits) == 0) {
                for (int i = 0; i < 8; ++i)
                    out[i] = char16_t(at[i]);
                at += 8;
                out += 8;
                continue;
            }
        }
        const uchar first = *at;
        if (first < 0x80) {
            *out++ = char16_t(first);
            at += 1;
        } else if (first < 0xE0) {
            *out++ = char16_t((first & 0x1F) << 6 | (at[1] & 0x3F));
            at += 2;
        } else if (first < 0xF0) {
            *out++ = char16_t((first & 0x0F) << 12 | (at[1] & 0x3F) << 6 | (at[2] & 0x3F));
            at += 3;
        } else {
            const char32_t scalar = char32_t(first & 0x07) << 18 | char32_t(at[1] & 0x3F) << 12
                | char32_t(at[2] & 0x3F) << 6 | char32_t(at[3] & 0x3F);
            *out++ = QChar::highSurrogate(scalar);
            *out++ = QChar::lowSurrogate(scalar);
            at += 4;
        }
    }
}

// UTF-8 (valid: the parser checked every byte, and refuses an escape of a lone surrogate) as a
// QString of exactly its length. QString::fromUtf8 would keep room for one UTF-16 unit per byte,
// three times the text for Japanese, and a year of transcripts is half a million texts. Decoded
// here rather than by Qt's decoder, which checks every sequence again and takes its slow path for
// each character that is not ASCII; a character U+FEFF at the start of a text stays in it
// (Qt's parser drops it there).
QString toQString(std::string_view text)
{
    const auto *at = reinterpret_cast<const uchar *>(text.data());
    const auto *end = at + text.size();
    const qsizetype units = utf16Units(at, end);
    if (units == qsizetype(text.size()))
        return QString::fromLatin1(text.data(), units);
    QString out(units, Qt::Uninitialized);
    decodeValidUtf8(at, end, reinterpret_cast<char16_t *>(out.data()));
    return out;
}

class FileReader
{
public:
    FileReader(std::size_t textBytes, ondemand::document *document)
        : m_textBytes(textBytes)
        , m_document(document)
    {}

    // Reads the session's lines, messages and suggestion runs as their counts alone (into
    // *counts; their lists stay empty).
    void countListsInto(SessionHead *counts) { m_counts = counts; }
    // Keeps only the fields the history search reads (searchedField()): every other value is read
    // as strictly, into a record of its type that is thrown away. The session's lines and chat
    // messages are not kept in its lists: their ids and texts go to *texts, each text as the bytes
    // the parser unescaped.
    void keepSearchedOnly(SearchedTexts *texts)
    {
        m_searchedOnly = true;
        m_texts = texts;
    }

    // The root object; false with the reason kept when it is not a readable session.
    bool readRoot(ondemand::object root, TranscriptSession &session) { return readObject(root, session, 1); }

    // "path: reason", or the reason alone for the document itself.
    QString reason() const
    {
        QString path;
        for (auto it = m_path.rbegin(); it != m_path.rend(); ++it) {
            if (const auto *key = std::get_if<std::string>(&*it)) {
                if (!path.isEmpty())
                    path += u'.';
                path += toQString(*key);
            } else {
                path += u'[' + QString::number(std::get<qsizetype>(*it)) + u']';
            }
        }
        return path.isEmpty() ? m_why : path + QStringLiteral(": ") + m_why;
    }

    bool fail(const QString &why)
    {
        m_why = why;
        return false;
    }
    bool failJSON(error_code error)
    {
        return fail(QStringLiteral("JSON として読めません (") + QString::fromUtf8(simdjson::error_message(error))
                    + u')');
    }

private:
    // A value of the wrong kind, or text that is not JSON where the value should be: simdjson
    // says "wrong type" for both when the text does not start like the kind it was asked for.
    bool failType(ondemand::value &value, error_code error, ondemand::json_type expected, const QString &name)
    {
        if (error != simdjson::INCORRECT_TYPE)
            return failJSON(error);
        ondemand::json_type type{};
        if (const error_code notJSON = value.type().get(type))
            return failJSON(notJSON);
        if (type == expected) // starts like one, but is none (tru, nul)
            return failJSON(error);
        return fail(name + QStringLiteral("ではありません"));
    }

    // Unwinding: the key or index the fault was under.
    bool under(std::string_view key)
    {
        m_path.emplace_back(std::string(key));
        return false;
    }
    bool under(qsizetype index)
    {
        m_path.emplace_back(index);
        return false;
    }

    // ---- Records

    template<fields::Record R>
    bool read(ondemand::value &value, R &record, int depth)
    {
        ondemand::object object;
        if (const error_code error = value.get_object().get(object))
            return failType(value, error, ondemand::json_type::object, QStringLiteral("オブジェクト"));
        return readObject(object, record, depth);
    }

    template<fields::Record R>
    bool readObject(ondemand::object &object, R &record, int depth)
    {
        const FieldTable<R> &table = FieldTable<R>::get();
        quint32 seen = 0;
        std::size_t cursor = 0;
        for (auto member : object) {
            // Used where it stands: a copy of the field would cost a stall on every key.
            if (const error_code error = member.error())
                return failJSON(error);
            ondemand::field &field = member.value_unsafe();
            std::string_view key;
            const int index = table.find(field, &cursor, &key);
            if (index == table.kBadKey)
                return failJSON(simdjson::STRING_ERROR);
            if (index == table.kUnknown) {
                ondemand::value &value = field.value();
                if constexpr (requires { record.unknown; }) {
                    // Kept as its text, written back at the next save.
                    const std::string_view token = value.raw_json_token();
                    R &into = m_searchedOnly ? discarded(record) : record;
                    if (!skip(value, depth + 1) || !keep(into.unknown, key, token))
                        return under(key);
                } else if (!skip(value, depth + 1)) {
                    return under(key);
                }
                continue;
            }
            m_field = table.fieldNumber(index);
            const bool discarding = m_searchedOnly && !table.searched(index);
            R &into = discarding ? discarded(record) : record;
            m_discarding += int(discarding);
            const bool fieldRead = readField(field.value(), into, index, depth + 1);
            m_discarding -= int(discarding);
            if (!fieldRead)
                return under(table.key(index));
            seen |= quint32(1) << index;
        }
        // A fresh record comes in, so an optional field not in the file is already absent.
        if (const quint32 missing = table.required() & ~seen) {
            fail(QStringLiteral("キーがありません"));
            return under(table.key(std::countr_zero(missing)));
        }
        return true;
    }

    // Where a field that is not kept is read: a record of the type, reused from field to field.
    template<fields::Record R>
    R &discarded(R &record)
    {
        if constexpr (std::is_same_v<R, TranscriptSession>)
            return m_discardedSession;
        else if constexpr (std::is_same_v<R, TranscriptSegment>)
            return m_discardedLine;
        else if constexpr (std::is_same_v<R, ChatMessage>)
            return m_discardedMessage;
        else
            return record;
    }

    // The field at a declaration index: the field list is walked to it, so there is no second
    // list of fields to keep in step.
    template<fields::Record R>
    bool readField(ondemand::value &value, R &record, int index, int depth)
    {
        bool ok = false;
        int at = 0;
        fields::forEach(record, [&](QStringView, auto &slot) {
            if (at++ == index)
                ok = readSlot(value, slot, depth);
        });
        return ok;
    }

    template<class T>
    bool readSlot(ondemand::value &value, T &slot, int depth)
    {
        bool isNull = false;
        if (const error_code error = value.is_null().get(isNull))
            return failJSON(error);
        if (isNull)
            return fail(QStringLiteral("null は使えません"));
        return read(value, slot, depth);
    }

    template<class T>
    bool readSlot(ondemand::value &value, std::optional<T> &slot, int depth)
    {
        bool isNull = false;
        if (const error_code error = value.is_null().get(isNull))
            return failJSON(error);
        if (isNull) {
            slot.reset();
            return true;
        }
        return read(value, slot.emplace(), depth); // on a fault the record is dropped anyway
    }

    // ---- Lists and the name map

    template<class T>
    bool read(ondemand::value &value, QList<T> &out, int depth)
    {
        ondemand::array array;
        if (const error_code error = value.get_array().get(array))
            return failType(value, error, ondemand::json_type::array, QStringLiteral("配列"));
        out.clear();
        if constexpr (std::is_same_v<
                          T, TranscriptSegment> || std::is_same_v<T, ChatMessage> || std::is_same_v<T, WebSuggestion>) {
            if (m_counts && depth == 2) {
                // The session's own list, counted over its brackets and commas in one walk: each
                // element is passed over as the next is reached (count_elements() would walk the
                // list a second time, as it leaves it to be read again).
                std::size_t count = 0;
                for (auto element : array) {
                    if (const error_code error = element.error())
                        return failJSON(error);
                    ++count;
                }
                if constexpr (std::is_same_v<T, TranscriptSegment>)
                    m_counts->lines = qsizetype(count);
                else if constexpr (std::is_same_v<T, ChatMessage>)
                    m_counts->messages = qsizetype(count);
                else
                    m_counts->suggestionRuns = qsizetype(count);
                return true;
            }
        }
        if constexpr (std::is_same_v<T, TranscriptSegment>) {
            if (m_texts && depth == 2)
                return collect(array, m_texts->lines, m_discardedLine, depth);
        } else if constexpr (std::is_same_v<T, ChatMessage>) {
            if (m_texts && depth == 2)
                return collect(array, m_texts->messages, m_discardedMessage, depth);
        }
        // Counting first costs a walk over the array's brackets and commas, but saves the list's
        // growth: moving the records and touching fresh memory each time it doubles. Not for a
        // list that would take far more memory than its text: a file of "[{},{},…]" is refused
        // at its first element and must not cost gigabytes before that. Nor for a read of the
        // searched fields alone, whose lists live only until their texts are indexed: there the
        // walk costs more than the growth.
        std::size_t count = 0;
        if (!m_searchedOnly && array.count_elements().get(count) == simdjson::SUCCESS
            && count * sizeof(T) <= 2 * m_textBytes + 4096)
            out.reserve(qsizetype(count));
        qsizetype index = 0;
        for (auto element : array) {
            ondemand::value item;
            if (const error_code error = std::move(element).get(item))
                return failJSON(error);
            // Read in place; on a fault the whole list is dropped anyway.
            if (!read(item, out.emplaceBack(), depth + 1))
                return under(index);
            ++index;
        }
        return true;
    }

    // The session's lines or chat messages (keepSearchedOnly()): each read as strictly into
    // `element`, reused from one to the next, its text kept as it was read (m_capturedText) and
    // appended to `list` with its id. The list read last counts, as for a record's lists.
    template<class T>
    bool collect(ondemand::array &array, SearchedTexts::List &list, T &element, int depth)
    {
        list = SearchedTexts::List();
        // Room for as many elements as a file of this size usually holds, so that the list seldom
        // grows; it lives only until its texts are indexed.
        list.entries.reserve(m_textBytes / kElementBytes + 1);
        qsizetype index = 0;
        for (auto item : array) {
            if (const error_code error = item.error())
                return failJSON(error);
            ondemand::value &value = item.value_unsafe(); // used where it stands, as a field is
            m_capturing = true;
            const bool elementRead = read(value, element, depth + 1);
            m_capturing = false;
            if (!elementRead)
                return under(index);
            list.bytes.append(m_capturedText, qsizetype(m_capturedBytes));
            // Filled in place: an entry made whole and copied in would be loaded right after
            // its parts were stored, a stall on every element.
            SearchedTexts::List::Entry &entry = list.entries.emplace_back();
            entry.end = list.bytes.size();
            entry.id = element.id;
            ++index;
        }
        return true;
    }

    // The fewest bytes of file a line or chat message usually takes (a line as the writer writes
    // it takes more than 300).
    static constexpr std::size_t kElementBytes = 256;

    bool read(ondemand::value &value, QMap<QString, QString> &out, int)
    {
        ondemand::object object;
        if (const error_code error = value.get_object().get(object))
            return failType(value, error, ondemand::json_type::object, QStringLiteral("オブジェクト"));
        out.clear();
        for (auto member : object) {
            ondemand::field field;
            if (const error_code error = std::move(member).get(field))
                return failJSON(error);
            std::string_view key;
            if (const error_code error = field.unescaped_key().get(key))
                return failJSON(error);
            const QString name = m_discarding ? QString() : toQString(key);
            std::string_view text;
            if (!readText(field.value(), text))
                return under(key);
            if (!m_discarding)
                out.insert(name, toQString(text));
        }
        return true;
    }

    // ---- Scalars

    bool readText(ondemand::value &value, std::string_view &out)
    {
        if (const error_code error = value.get_string().get(out))
            return failType(value, error, ondemand::json_type::string, QStringLiteral("文字列"));
        return true;
    }

    // What a text with no escape in it holds, as the token the parser found: up to its closing
    // quote, the first after the opening one. Such a text is valid as it stands (the parser
    // checked its bytes when it found the document's tokens), so it needs no unescaping to be
    // checked or kept; nothing for any other token.
    static std::optional<std::string_view> plainText(std::string_view token)
    {
        if (token.size() < 2 || token.front() != '"')
            return std::nullopt;
        const char *const from = token.data() + 1;
        const auto *const quote = static_cast<const char *>(std::memchr(from, '"', token.size() - 1));
        if (!quote || std::memchr(from, '\\', std::size_t(quote - from)) != nullptr)
            return std::nullopt;
        return std::string_view(from, std::size_t(quote - from));
    }

    // Passes over a text whose token plainText() took, as reading it would.
    static bool passText(ondemand::value &value)
    {
        ondemand::raw_json_string raw;
        return value.get_raw_json_string().get(raw) == simdjson::SUCCESS;
    }

    bool read(ondemand::value &value, QString &out, int)
    {
        // A text that is thrown away cannot fail to convert: it is only checked, and one without
        // escapes needs no unescaping for that.
        if (m_discarding || m_capturing) {
            if (const std::optional<std::string_view> plain = plainText(value.raw_json_token())) {
                // The text of a line or message that collect() reads is taken as it stands.
                if (!m_discarding) {
                    m_capturedText = plain->data();
                    m_capturedBytes = plain->size();
                }
                return passText(value);
            }
        }
        std::string_view text;
        if (!readText(value, text))
            return false;
        // The text of a line or message that collect() reads is kept as it stands: the parser
        // keeps what it unescaped until the document is read.
        if (m_discarding)
            return true;
        if (m_capturing) {
            // Its two parts apart, for the same reason as the entries' (collect()).
            m_capturedText = text.data();
            m_capturedBytes = text.size();
        } else {
            out = sharedText(text);
        }
        return true;
    }

    // Texts that repeat from record to record (every segment names its engine) are shared, not
    // built again: each text field keeps the last short text it read. A field whose texts keep
    // changing stops comparing after a while.
    struct RecentText
    {
        std::string bytes;
        QString text;
        int misses = 0;
    };
    static constexpr std::size_t kShareUpTo = 64;
    static constexpr int kGiveUpAfter = 16;

    QString sharedText(std::string_view text)
    {
        if (text.size() > kShareUpTo)
            return toQString(text);
        if (std::size_t(m_field) >= m_recent.size())
            m_recent.resize(std::size_t(m_field) + 1);
        RecentText &recent = m_recent[std::size_t(m_field)];
        if (recent.misses >= kGiveUpAfter)
            return toQString(text);
        if (!recent.bytes.empty() && recent.bytes == text) {
            recent.misses = 0;
            return recent.text;
        }
        ++recent.misses;
        recent.bytes.assign(text);
        recent.text = toQString(text);
        return recent.text;
    }

    bool read(ondemand::value &value, bool &out, int)
    {
        if (const error_code error = value.get_bool().get(out))
            return failType(value, error, ondemand::json_type::boolean, QStringLiteral("真偽値"));
        return true;
    }

    // A number as Qt's reader holds it: an integer that fits in 64 bits exactly (beside its
    // nearest double), any other number as the nearest double.
    struct Number
    {
        double value = 0;
        std::optional<qint64> exact;
    };

    bool readNumber(ondemand::value &value, Number &out)
    {
        ondemand::number number;
        error_code error = value.get_number().get(number);
        if (error == simdjson::NUMBER_ERROR) {
            // An integer beyond 64 bits is no error to Qt: it holds the nearest double.
            error = value.get_double().get(out.value);
            if (error)
                return failType(value, error, ondemand::json_type::number, QStringLiteral("数値"));
            return checkNotLost(out.value, value);
        }
        if (error)
            return failType(value, error, ondemand::json_type::number, QStringLiteral("数値"));
        switch (number.get_number_type()) {
        case ondemand::number_type::signed_integer:
            out.exact = number.get_int64();
            out.value = double(*out.exact);
            return true;
        case ondemand::number_type::unsigned_integer:
            out.value = double(number.get_uint64());
            return true;
        case ondemand::number_type::floating_point_number:
            // Read again on its own: simdjson 3.0's get_number() gives 0 for a number of more
            // than 19 significant digits (1.000000000000000005), where get_double() is right.
            if (const error_code again = value.get_double().get(out.value))
                return failJSON(again);
            return checkNotLost(out.value, value);
        }
        return failJSON(simdjson::NUMBER_ERROR);
    }

    // Qt's reader refuses a number that is not zero but too small to be held (it would read as
    // zero); so does this one.
    bool checkNotLost(double number, ondemand::value &value)
    {
        if (number != 0)
            return true;
        for (const char c : value.raw_json_token()) {
            if (c == 'e' || c == 'E')
                break;
            if (c >= '1' && c <= '9')
                return fail(QStringLiteral("数値が小さすぎて読めません"));
        }
        return true;
    }

    // Whether a number's token is one every field of numbers takes as it stands: an optional minus,
    // 1 to 15 digits without a leading zero, unless `whole` a fraction of digits, at most 19 digits
    // in all, no exponent, nothing after it but white space. Such a number is valid JSON, fits a
    // 64-bit integer when whole, and is never too small to hold, so a number that is not kept
    // needs no converting when it is one; any other is read in full.
    static bool plainNumber(std::string_view token, bool whole)
    {
        const char *at = token.data();
        const char *const end = at + token.size();
        const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
        at += at != end && *at == '-';
        const char *const first = at;
        while (at != end && isDigit(*at))
            ++at;
        const std::ptrdiff_t integer = at - first;
        if (integer == 0 || integer > 15 || (integer > 1 && *first == '0'))
            return false;
        if (at != end && *at == '.') {
            if (whole)
                return false;
            const char *const fraction = ++at;
            while (at != end && isDigit(*at))
                ++at;
            if (at == fraction || integer + (at - fraction) > 19)
                return false;
        }
        for (; at != end; ++at) {
            if (*at != ' ' && *at != '\n' && *at != '\r' && *at != '\t')
                return false;
        }
        return true;
    }

    // A number left as its token stands is passed over by the walk to the next field, as a number
    // read is (one token).
    bool read(ondemand::value &value, double &out, int)
    {
        if (m_discarding && plainNumber(value.raw_json_token(), false))
            return true;
        Number number;
        if (!readNumber(value, number))
            return false;
        out = number.value;
        return true;
    }

    bool read(ondemand::value &value, qint64 &out, int)
    {
        // A whole number that fits, judged on its decimal text rather than on the nearest double:
        // 9223372036854775807 fits, -9223372036854775809 does not, 2.0 is 2 and 2.5 no integer.
        if (m_discarding && plainNumber(value.raw_json_token(), true))
            return true;
        Number number;
        if (!readNumber(value, number))
            return false;
        if (number.exact) {
            out = *number.exact;
            return true;
        }
        switch (wholeNumber(value.raw_json_token(), out)) {
        case Whole::Fits:
            return true;
        case Whole::TooLarge:
            return fail(QStringLiteral("64 ビットの整数に収まりません"));
        case Whole::NotWhole:
            break;
        }
        return fail(QStringLiteral("整数ではありません"));
    }

    enum class Whole { Fits, NotWhole, TooLarge };

    // The value of a JSON number's text (valid: the parser read it) as a 64-bit integer: its
    // digits without leading and trailing zeros, times a power of ten that must not be negative.
    static Whole wholeNumber(std::string_view text, qint64 &out)
    {
        std::size_t at = 0;
        const bool negative = at < text.size() && text[at] == '-';
        at += negative;
        std::string digits;
        qint64 scale = 0; // the power of ten the digits are multiplied by
        bool fraction = false;
        for (; at < text.size(); ++at) {
            const char c = text[at];
            if (c == '.') {
                fraction = true;
            } else if (c >= '0' && c <= '9') {
                if (digits.empty() && c == '0') {
                    scale -= fraction; // a leading zero: only its place counts
                    continue;
                }
                digits.push_back(c);
                scale -= fraction;
            } else {
                break;
            }
        }
        if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
            ++at;
            const bool down = at < text.size() && text[at] == '-';
            at += at < text.size() && (text[at] == '-' || text[at] == '+');
            qint64 exponent = 0;
            for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
                exponent = std::min<qint64>(exponent * 10 + (text[at] - '0'), qint64(1) << 40);
            scale += down ? -exponent : exponent;
        }
        while (!digits.empty() && digits.back() == '0') {
            digits.pop_back();
            ++scale;
        }
        if (digits.empty()) {
            out = 0;
            return Whole::Fits;
        }
        if (scale < 0)
            return Whole::NotWhole;
        if (qint64(digits.size()) + scale > 19)
            return Whole::TooLarge;
        digits.append(std::size_t(scale), '0');
        if (negative)
            digits.insert(digits.begin(), '-');
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
        return error == std::errc() && end == digits.data() + digits.size() ? Whole::Fits : Whole::TooLarge;
    }

    // Whether a date's text is of the form the writer writes (yyyy-MM-ddTHH:mm:ssZ) and a possible
    // date and time of a year from 1 (the proleptic Gregorian calendar's, as Qt's): parseISODate()
    // reads every such text. Any other text is judged by it.
    static bool writtenDate(std::string_view text)
    {
        static constexpr std::string_view kForm = "0000-00-00T00:00:00Z";
        if (text.size() != kForm.size())
            return false;
        bool matches = true;
        const auto number = [&](std::size_t at, std::size_t count) {
            int value = 0;
            for (std::size_t i = at; i < at + count; ++i) {
                const unsigned digit = unsigned(uchar(text[i])) - unsigned('0');
                matches &= digit <= 9;
                value = value * 10 + int(digit & 0xF);
            }
            return value;
        };
        for (const std::size_t at : {4, 7, 10, 13, 16, 19})
            matches &= text[at] == kForm[at];
        const int year = number(0, 4);
        const int month = number(5, 2);
        const int day = number(8, 2);
        const int hour = number(11, 2);
        const int minute = number(14, 2);
        const int second = number(17, 2);
        if (!matches || year < 1 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59)
            return false;
        static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
        return day <= kDays[std::size_t(month - 1)] + int(leap && month == 2);
    }

    bool read(ondemand::value &value, QDateTime &out, int)
    {
        if (m_discarding) {
            // The writer's form as the token stands, quotes around it (no escape in it).
            const std::optional<std::string_view> plain = plainText(value.raw_json_token());
            if (plain && writtenDate(*plain))
                return passText(value);
        }
        std::string_view text;
        if (!readText(value, text))
            return false;
        if (m_discarding) {
            if (!parseAscii(text, [](QStringView t) { return isISODate(t); }))
                return fail(QStringLiteral("ISO 8601 の日時ではありません"));
            return true;
        }
        auto date = parseAscii(text, [](QStringView t) { return parseISODate(t); });
        if (!date)
            return fail(QStringLiteral("ISO 8601 の日時ではありません"));
        out = std::move(*date);
        return true;
    }

    // The 36 bytes of a UUID in the form parseUUID() reads (hexadecimal digits of either case,
    // hyphens at their four places), as it reads them; false for any other bytes.
    static bool usualUUID(const char *text, QUuid &out)
    {
        // Gathered into two words rather than an array of bytes (bytes stored one by one and
        // loaded together would stall), each word on its own.
        static constexpr std::array<uchar, 16> kPairs{0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
        int invalid = 0;
        const auto word = [&](std::size_t from) {
            quint64 bytes = 0;
            for (std::size_t i = from; i < from + 8; ++i) {
                const int high = kHexDigitValues[uchar(text[kPairs[i]])];
                const int low = kHexDigitValues[uchar(text[kPairs[i] + 1])];
                invalid |= high | low; // negative when either is no digit
                bytes = bytes << 8 | quint64(uchar((high << 4) | (low & 0xF)));
            }
            return bytes;
        };
        const quint64 first = word(0);
        const quint64 last = word(8);
        if (invalid < 0 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
            return false;
        const auto byte = [last](int at) { return uchar(last >> (56 - 8 * at)); };
        out = QUuid(uint(first >> 32), ushort(first >> 16), ushort(first), byte(0), byte(1), byte(2), byte(3), byte(4),
                    byte(5), byte(6), byte(7));
        return true;
    }

    bool read(ondemand::value &value, QUuid &out, int)
    {
        // The usual form as the token stands, quotes around it: a UUID has no escape in it, so it
        // is read without unescaping.
        const std::optional<std::string_view> plain = plainText(value.raw_json_token());
        if (plain && plain->size() == 36 && usualUUID(plain->data(), out))
            return passText(value);
        std::string_view text;
        if (!readText(value, text))
            return false;
        // Read as its bytes: a byte of a sequence beyond ASCII is no digit nor hyphen, so a text
        // that is not ASCII is no UUID in either form.
        const auto id = parseUUID(QLatin1StringView(text.data(), qsizetype(text.size())));
        if (!id)
            return fail(QStringLiteral("UUID ではありません"));
        out = *id;
        return true;
    }

    bool read(ondemand::value &value, ChatMessage::Role &out, int)
    {
        std::string_view text;
        if (!readText(value, text))
            return false;
        if (text == "user") {
            out = ChatMessage::Role::User;
        } else if (text == "assistant") {
            out = ChatMessage::Role::Assistant;
        } else {
            return fail(QStringLiteral("未知の役割です"));
        }
        return true;
    }

    bool read(ondemand::value &value, AudioSourceKind &out, int)
    {
        std::string_view text;
        if (!readText(value, text))
            return false;
        const auto kind = audioSourceKindFromText(toQString(text));
        if (!kind)
            return fail(QStringLiteral("未知の種類です"));
        out = *kind;
        return true;
    }

    // ---- Values of unknown keys: walked, so that a file is only read when all of it is JSON, and
    // kept by the records that keep them.

    // The text of a value that was walked, from its first token: a scalar is that token, an array
    // or object runs to where the walk stopped (the comma or brace after it). White space after
    // it is not kept.
    bool keep(UnknownMembers &unknown, std::string_view key, std::string_view token)
    {
        const char *start = token.data();
        std::size_t length = token.size();
        if (length > 0 && (token.front() == '{' || token.front() == '[')) {
            const char *end = nullptr;
            if (const error_code error = m_document->current_location().get(end))
                return failJSON(error);
            if (end < start)
                return failJSON(simdjson::TAPE_ERROR);
            length = std::size_t(end - start);
        }
        while (length > 0
               && (start[length - 1] == ' ' || start[length - 1] == '\t' || start[length - 1] == '\n'
                   || start[length - 1] == '\r'))
            --length;
        // Of the searched fields alone no unknown key is kept: it is walked and checked only.
        if (!m_searchedOnly)
            UnknownMembersReader::set(unknown, toQString(key), QByteArray(start, qsizetype(length)));
        return true;
    }

    bool skip(ondemand::value &value, int depth)
    {
        ondemand::json_type type{};
        if (const error_code error = value.type().get(type))
            return failJSON(error);
        switch (type) {
        case ondemand::json_type::array: {
            if (depth > kMaxNesting)
                return fail(QStringLiteral("入れ子が深すぎます"));
            ondemand::array array;
            if (const error_code error = value.get_array().get(array))
                return failJSON(error);
            for (auto element : array) {
                ondemand::value item;
                if (const error_code error = std::move(element).get(item))
                    return failJSON(error);
                if (!skip(item, depth + 1))
                    return false;
            }
            return true;
        }
        case ondemand::json_type::object: {
            if (depth > kMaxNesting)
                return fail(QStringLiteral("入れ子が深すぎます"));
            ondemand::object object;
            if (const error_code error = value.get_object().get(object))
                return failJSON(error);
            for (auto member : object) {
                ondemand::field field;
                if (const error_code error = std::move(member).get(field))
                    return failJSON(error);
                std::string_view key;
                if (const error_code error = field.unescaped_key().get(key))
                    return failJSON(error);
                if (!skip(field.value(), depth + 1))
                    return false;
            }
            return true;
        }
        case ondemand::json_type::number: {
            Number number;
            return readNumber(value, number);
        }
        case ondemand::json_type::string: {
            std::string_view text;
            return readText(value, text);
        }
        case ondemand::json_type::boolean: {
            bool b = false;
            return read(value, b, depth);
        }
        case ondemand::json_type::null: {
            bool isNull = false;
            if (const error_code error = value.is_null().get(isNull))
                return failJSON(error);
            return isNull || failJSON(simdjson::N_ATOM_ERROR);
        }
        }
        return failJSON(simdjson::TAPE_ERROR);
    }

    SessionHead *m_counts = nullptr;
    bool m_searchedOnly = false;
    SearchedTexts *m_texts = nullptr;
    // While collect() reads an element, its text is kept here (as the parser unescaped it) instead
    // of being made a string.
    bool m_capturing = false;
    const char *m_capturedText = nullptr;
    std::size_t m_capturedBytes = 0;
    // Above 0 while a value that is not kept is read (keepSearchedOnly()): its texts and dates
    // are checked as strictly, but not made.
    int m_discarding = 0;
    TranscriptSession m_discardedSession;
    TranscriptSegment m_discardedLine;
    ChatMessage m_discardedMessage;
    std::size_t m_textBytes;
    ondemand::document *m_document; // where the walk stands
    QString m_why;
    std::vector<std::variant<std::string, qsizetype>> m_path; // innermost first
    int m_field = 0; // the field being read, for sharedText()
    std::vector<RecentText> m_recent; // by field number
};

// One parser per thread, kept for the next file; one that grew for a very large file is let go.
constexpr std::size_t kParserKeepBytes = std::size_t(16) << 20;

// The whole record; with `counts`, its head (FileReader::countListsInto); with `texts`, the fields
// the history search reads (FileReader::keepSearchedOnly), the lines' and messages' into *texts.
std::optional<TranscriptSession> decodePadded(const char *data, std::size_t size, std::size_t allocated, QString *why,
                                              SessionHead *counts = nullptr, SearchedTexts *texts = nullptr)
{
    static_assert(kSessionFilePadding >= qsizetype(simdjson::SIMDJSON_PADDING));
    const auto failed = [why](const QString &reason) {
        if (why)
            *why = reason;
        return std::optional<TranscriptSession>();
    };

    // A UTF-8 byte order mark, which some editors put first, is passed over, as Qt does.
    if (size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) {
        data += 3;
        size -= 3;
        allocated -= 3;
    }

    thread_local ondemand::parser parser;
    struct LetGo
    {
        ~LetGo()
        {
            if (parser.capacity() > kParserKeepBytes)
                parser = ondemand::parser();
        }
    } letGo;

    // The records' memory is the only thing that can run out; a file too big for it is one
    // more unreadable file, and the caller may be a thread that must not see an exception.
    try {
        ondemand::document document;
        FileReader reader(size, &document);
        reader.countListsInto(counts);
        if (texts)
            reader.keepSearchedOnly(texts);
        if (const error_code error = parser.iterate(data, size, allocated).get(document)) {
            reader.failJSON(error);
            return failed(reader.reason());
        }
        ondemand::object root;
        if (const error_code error = document.get_object().get(root)) {
            if (error == simdjson::INCORRECT_TYPE)
                return failed(QStringLiteral("オブジェクトではありません"));
            reader.failJSON(error);
            return failed(reader.reason());
        }
        TranscriptSession session;
        if (!reader.readRoot(root, session))
            return failed(reader.reason());
        if (document.current_location().error() != simdjson::OUT_OF_BOUNDS)
            return failed(QStringLiteral("JSON の後に余分なデータがあります"));
        return session;
    } catch (const std::bad_alloc &) {
        return failed(QStringLiteral("メモリが足りません"));
    }
}

} // namespace

// ---- Records -------------------------------------------------------------------------------

template<fields::Record R>
QJsonObject encode(const R &record)
{
    Writer writer;
    fields::forEach(record, writer);
    QJsonObject object = writer.take();
    if constexpr (requires { record.unknown; }) {
        for (const UnknownMembers::Member &member : record.unknown.members()) {
            const QJsonDocument wrapped = QJsonDocument::fromJson("[" + member.json + "]");
            object.insert(member.key, wrapped.array().at(0));
        }
    }
    return object;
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

// ---- Writing a session file as text -------------------------------------------------------

// The text QJsonDocument::toJson(QJsonDocument::Indented) makes of encode(session), byte for
// byte, written straight into one buffer: four spaces a level, the keys of every object sorted, a
// number as QJsonValue holds it (a whole number a 64-bit integer holds exactly as an integer, any
// other in its shortest form), texts escaped as Qt escapes them; a lone surrogate, which Qt would
// write as \uXXXX and no reader of JSON takes, is written as U+FFFD, as encode() has it.
// Building the QJsonObject tree first and letting Qt's writer append every piece through
// temporary arrays cost several times the writing itself for a session of thousands of lines.
namespace {
namespace text {

// The text is written through room made at its end: QByteArray's own appends of a C string or of
// repeated characters go through its general insert, and its numbers through a new array each.
void append(QByteArray &out, std::string_view bytes)
{
    const qsizetype at = out.size();
    out.resize(at + qsizetype(bytes.size()));
    std::memcpy(out.data() + at, bytes.data(), bytes.size());
}

void indent(QByteArray &out, int level)
{
    const qsizetype at = out.size();
    out.resize(at + qsizetype(4) * level);
    std::memset(out.data() + at, ' ', std::size_t(4) * std::size_t(level));
}

void appendInteger(QByteArray &out, qint64 v)
{
    std::array<char, 24> digits{};
    const std::to_chars_result end = std::to_chars(digits.data(), digits.data() + digits.size(), v);
    append(out, std::string_view(digits.data(), std::size_t(end.ptr - digits.data())));
}

char hexDigit(unsigned v)
{
    return char(v < 10 ? '0' + v : 'a' + v - 10);
}

void put(QByteArray &out, QStringView v, int)
{
    // Written through a pointer into room for the longest form (six bytes a unit), then cut to
    // what was written.
    const qsizetype at = out.size();
    out.resize(at + 2 + 6 * v.size());
    char *cursor = out.data() + at;
    *cursor++ = '"';
    const char16_t *unit = v.utf16();
    const char16_t *const end = unit + v.size();
    while (unit != end) {
        const char16_t u = *unit++;
        if (u < 0x80) {
            if (u >= 0x20 && u != u'"' && u != u'\\') {
                *cursor++ = char(u);
                continue;
            }
            *cursor++ = '\\';
            switch (u) {
            case u'"':
                *cursor++ = '"';
                break;
            case u'\\':
                *cursor++ = '\\';
                break;
            case u'\b':
                *cursor++ = 'b';
                break;
            case u'\f':
                *cursor++ = 'f';
                break;
            case u'\n':
                *cursor++ = 'n';
                break;
            case u'\r':
                *cursor++ = 'r';
                break;
            case u'\t':
                *cursor++ = 't';
                break;
            default:
                *cursor++ = 'u';
                *cursor++ = '0';
                *cursor++ = '0';
                *cursor++ = hexDigit(u >> 4);
                *cursor++ = hexDigit(u & 0xf);
            }
        } else if (u < 0x800) {
            *cursor++ = char(0xc0 | (u >> 6));
            *cursor++ = char(0x80 | (u & 0x3f));
        } else if (!QChar::isSurrogate(u)) {
            *cursor++ = char(0xe0 | (u >> 12));
            *cursor++ = char(0x80 | ((u >> 6) & 0x3f));
            *cursor++ = char(0x80 | (u & 0x3f));
        } else if (QChar::isHighSurrogate(u) && unit != end && QChar::isLowSurrogate(*unit)) {
            const char32_t c = QChar::surrogateToUcs4(u, *unit++);
            *cursor++ = char(0xf0 | (c >> 18));
            *cursor++ = char(0x80 | ((c >> 12) & 0x3f));
            *cursor++ = char(0x80 | ((c >> 6) & 0x3f));
            *cursor++ = char(0x80 | (c & 0x3f));
        } else {
            // A lone surrogate: U+FFFD in UTF-8.
            *cursor++ = char(0xef);
            *cursor++ = char(0xbf);
            *cursor++ = char(0xbd);
        }
    }
    *cursor++ = '"';
    out.resize(cursor - out.constData());
}
void put(QByteArray &out, const QString &v, int level)
{
    put(out, QStringView(v), level);
}
void put(QByteArray &out, bool v, int)
{
    append(out, v ? "true" : "false");
}
void put(QByteArray &out, qint64 v, int)
{
    appendInteger(out, v);
}
void put(QByteArray &out, double v, int)
{
    if (!std::isfinite(v))
        throw EncodeError("a number is not finite");
    const QCborValue held = QCborValue::fromJsonValue(QJsonValue(v));
    if (held.isInteger())
        appendInteger(out, held.toInteger());
    else
        out.append(QByteArray::number(v, 'g', QLocale::FloatingPointShortest));
}
void put(QByteArray &out, const QDateTime &v, int level)
{
    put(out, formatISODate(v), level);
}
void put(QByteArray &out, const QUuid &v, int level)
{
    put(out, uuidText(v), level);
}
void put(QByteArray &out, ChatMessage::Role v, int level)
{
    put(out, roleText(v), level);
}
void put(QByteArray &out, AudioSourceKind v, int level)
{
    put(out, audioSourceKindText(v), level);
}
void put(QByteArray &out, const QMap<QString, QString> &map, int level)
{
    // In the order QJsonObject keeps its keys.
    const QJsonObject object = toValue(map).toObject();
    append(out, "{\n");
    for (auto it = object.begin(); it != object.end(); ++it) {
        indent(out, level + 1);
        put(out, it.key(), level + 1);
        append(out, ": ");
        put(out, it.value().toString(), level + 1);
        append(out, std::next(it) == object.end() ? "\n" : ",\n");
    }
    indent(out, level);
    out.append('}');
}
struct KeptLines;
template<class T>
void put(QByteArray &out, const QList<T> &list, int level);
// `keptLines`, when given, writes the record's lines (a session's).
template<fields::Record R>
void put(QByteArray &out, const R &record, int level, KeptLines *keptLines = nullptr);

// An array, each element written by putElement(out, index, level).
template<class PutElement>
void putArray(QByteArray &out, qsizetype count, int level, PutElement &&putElement)
{
    append(out, "[\n");
    for (qsizetype i = 0; i < count; ++i) {
        indent(out, level + 1);
        putElement(out, i, level + 1);
        append(out, i + 1 == count ? "\n" : ",\n");
    }
    indent(out, level);
    out.append(']');
}

template<class T>
void put(QByteArray &out, const QList<T> &list, int level)
{
    putArray(out, list.size(), level,
             [&list](QByteArray &into, qsizetype i, int inner) { put(into, list.at(i), inner); });
}

// Whether a line is written as the same text as another: every field equal (equal numbers are
// written alike; 0 and -0 both as 0).
bool writtenAlike(const TranscriptSegment &a, const TranscriptSegment &b)
{
    return a == b;
}

// The lines of a session written through a writer's kept texts: the kept text of a line that is
// written alike, and a line made anew, then kept, for every other one.
struct KeptLines
{
    const QList<TranscriptSegment> *lines = nullptr;
    std::vector<SessionFileWriter::KeptLine> *kept = nullptr;
};

void putKeptLines(QByteArray &out, const void *value, int level)
{
    const KeptLines &from = *static_cast<const KeptLines *>(value);
    const QList<TranscriptSegment> &lines = *from.lines;
    std::vector<SessionFileWriter::KeptLine> &kept = *from.kept;
    putArray(out, lines.size(), level, [&](QByteArray &into, qsizetype i, int inner) {
        const TranscriptSegment &line = lines.at(i);
        const std::size_t at = std::size_t(i);
        if (at < kept.size() && writtenAlike(kept[at].line, line)) {
            append(into, std::string_view(kept[at].text.constData(), std::size_t(kept[at].text.size())));
            return;
        }
        const qsizetype start = into.size();
        put(into, line, inner);
        SessionFileWriter::KeptLine made{line, QByteArray(into.constData() + start, into.size() - start)};
        if (at < kept.size())
            kept[at] = std::move(made);
        else
            kept.push_back(std::move(made)); // the lines before it are kept already
    });
    if (kept.size() > std::size_t(lines.size()))
        kept.erase(kept.begin() + lines.size(), kept.end());
}

template<class T>
struct IsOptional : std::false_type
{
};
template<class T>
struct IsOptional<std::optional<T>> : std::true_type
{
};

// One member of an object: its key and how its value is written.
struct Member
{
    QStringView key;
    const void *value = nullptr;
    void (*write)(QByteArray &out, const void *value, int level) = nullptr;
};

template<class T>
void putErased(QByteArray &out, const void *value, int level)
{
    put(out, *static_cast<const T *>(value), level);
}

// The JSON text of an unknown key's value (valid: the reader walked it) in the layout of the rest:
// white space outside texts dropped, then laid out as Qt lays out what it writes.
void putJSONText(QByteArray &out, const void *value, int level)
{
    const QByteArray &json = *static_cast<const QByteArray *>(value);
    int depth = level;
    bool lineStart = false; // an element begins: its indentation first
    bool afterOpening = false; // an empty array or object closes on the next line
    bool inText = false;
    bool escaped = false;
    for (const char c : json) {
        if (inText) {
            out.append(c);
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inText = false;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
            continue;
        if (c == '}' || c == ']') {
            --depth;
            if (!afterOpening)
                out.append('\n');
            indent(out, depth);
            out.append(c);
            afterOpening = lineStart = false;
            continue;
        }
        if (lineStart) {
            indent(out, depth);
            lineStart = false;
        }
        afterOpening = false;
        if (c == '{' || c == '[') {
            out.append(c);
            out.append('\n');
            ++depth;
            lineStart = afterOpening = true;
        } else if (c == ',') {
            append(out, ",\n");
            lineStart = true;
        } else if (c == ':') {
            append(out, ": ");
        } else {
            inText = c == '"';
            out.append(c);
        }
    }
}

template<fields::Record R>
void put(QByteArray &out, const R &record, int level, KeptLines *keptLines)
{
    QVarLengthArray<Member, 32> members;
    fields::forEach(record, [&](QStringView key, const auto &field) {
        using Field = std::remove_cvref_t<decltype(field)>;
        if constexpr (std::is_same_v<Field, QList<TranscriptSegment>>) {
            if (keptLines) {
                keptLines->lines = &field;
                members.append(Member{key, keptLines, &putKeptLines});
                return;
            }
        }
        if constexpr (IsOptional<Field>::value) {
            if (field)
                members.append(Member{key, &*field, &putErased<typename Field::value_type>});
        } else {
            members.append(Member{key, &field, &putErased<Field>});
        }
    });
    QList<UnknownMembers::Member> unknown;
    if constexpr (requires { record.unknown; }) {
        unknown = record.unknown.members();
        for (const UnknownMembers::Member &member : std::as_const(unknown))
            members.append(Member{member.key, &member.json, &putJSONText});
    }
    const qsizetype count = members.size();
    std::sort(members.begin(), members.end(), [](const Member &a, const Member &b) { return a.key < b.key; });
    append(out, "{\n");
    for (qsizetype i = 0; i < count; ++i) {
        const Member &member = members[i];
        indent(out, level + 1);
        put(out, member.key, level + 1);
        append(out, ": ");
        try {
            member.write(out, member.value, level + 1);
        } catch (const EncodeError &e) {
            throw EncodeError(member.key.toString().toStdString() + ": " + e.what());
        }
        append(out, i + 1 == count ? "\n" : ",\n");
    }
    indent(out, level);
    out.append('}');
}

} // namespace text
} // namespace

// ---- Files ---------------------------------------------------------------------------------

namespace {

bool encodeSession(const TranscriptSession &session, QByteArray &out, QString *error, text::KeptLines *keptLines)
{
    out.resize(0);
    out.reserve(4096 + 512 * (session.segments.size() + session.chat.size()));
    try {
        text::put(out, session, 0, keptLines);
        out.append('\n');
        return true;
    } catch (const EncodeError &e) {
        out.resize(0);
        if (error)
            *error = QStringLiteral("JSON encoding failed: ") + QString::fromStdString(e.what());
        return false;
    }
}

} // namespace

bool encodeSessionFile(const TranscriptSession &session, QByteArray &out, QString *error)
{
    return encodeSession(session, out, error, nullptr);
}

bool SessionFileWriter::encode(const TranscriptSession &session, QByteArray &out, QString *error)
{
    text::KeptLines keptLines{nullptr, &m_lines};
    return encodeSession(session, out, error, &keptLines);
}

void SessionFileWriter::clear()
{
    m_lines = {};
}

std::optional<QByteArray> encodeSessionFile(const TranscriptSession &session, QString *error)
{
    QByteArray out;
    if (!encodeSessionFile(session, out, error))
        return std::nullopt;
    return out;
}

std::optional<TranscriptSession> decodeSessionFile(QByteArrayView bytes, QString *why)
{
    QByteArray padded(bytes.size() + kSessionFilePadding, Qt::Uninitialized);
    if (!bytes.isEmpty())
        std::memcpy(padded.data(), bytes.data(), std::size_t(bytes.size()));
    std::memset(padded.data() + bytes.size(), 0, std::size_t(kSessionFilePadding));
    return decodePaddedSessionFile(QByteArrayView(padded.constData(), bytes.size()), why);
}

std::optional<TranscriptSession> decodePaddedSessionFile(QByteArrayView bytes, QString *why)
{
    return decodePadded(bytes.data(), std::size_t(bytes.size()), std::size_t(bytes.size() + kSessionFilePadding), why);
}

std::optional<SearchedTexts> decodePaddedSearchedTexts(QByteArrayView bytes, QString *why)
{
    SearchedTexts texts;
    std::optional<TranscriptSession> session = decodePadded(
        bytes.data(), std::size_t(bytes.size()), std::size_t(bytes.size() + kSessionFilePadding), why, nullptr, &texts);
    if (!session)
        return std::nullopt;
    texts.session = std::move(*session);
    return texts;
}

std::optional<TranscriptSession> decodePaddedSessionTexts(QByteArrayView bytes, QString *why)
{
    std::optional<SearchedTexts> texts = decodePaddedSearchedTexts(bytes, why);
    if (!texts)
        return std::nullopt;
    TranscriptSession session = std::move(texts->session);
    const auto textOf = [](QByteArrayView text) {
        return toQString(std::string_view(text.data(), size_t(text.size())));
    };
    for (qsizetype i = 0; i < texts->lines.count(); ++i) {
        TranscriptSegment &line = session.segments.emplaceBack();
        line.id = texts->lines.id(i);
        line.text = textOf(texts->lines.text(i));
    }
    for (qsizetype i = 0; i < texts->messages.count(); ++i) {
        ChatMessage &message = session.chat.emplaceBack();
        message.id = texts->messages.id(i);
        message.text = textOf(texts->messages.text(i));
    }
    return session;
}

std::optional<SessionHead> decodePaddedSessionHead(QByteArrayView bytes, QString *why)
{
    SessionHead head;
    std::optional<TranscriptSession> session = decodePadded(
        bytes.data(), std::size_t(bytes.size()), std::size_t(bytes.size() + kSessionFilePadding), why, &head);
    if (!session)
        return std::nullopt;
    head.session = std::move(*session);
    return head;
}

} // namespace json
} // namespace tovra
