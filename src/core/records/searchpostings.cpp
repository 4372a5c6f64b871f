#include "core/records/searchpostings.h"

#include "core/records/historysearch.h"
#include "core/text/casefold.h"

#include <QCryptographicHash>
#include <QtEndian>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>
#include <tuple>
#include <utility>

// For one training of fixed parameters (ChunkDictionary::train), where the plain entry point
// tries several of them, each over a 4 MB table.
#define ZDICT_STATIC_LINKING_ONLY
#include <zdict.h>
// For the stable buffers of packLaid(), asked for only of the libzstd built against.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace tovra::SearchPostings {

namespace {

// A chunk of texts stops growing past this many bytes (an entry longer than that is a chunk of
// its own): an excerpt reads one, unpacks it (packChunk: a larger chunk packs smaller) and decodes
// it up to its entry. The first chunk of a session, its head, stays smaller: the first hits of a
// query every session matches are in it, and the heads of all sessions fill few pages.
constexpr qsizetype kChunkBytes = 8192;
constexpr qsizetype kHeadBytes = 2048;
// A long token narrows the pre-filter by at most this many of its grams, spread over it.
constexpr qsizetype kMaxFilterGrams = 16;

// The set bits of a word. The build targets the x86-64 baseline, without the instruction, where
// std::popcount is a library call: this is inlined.
inline int bitCount(quint64 x)
{
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return int((x * 0x0101010101010101ULL) >> 56);
}

// ---- Varints: 7 bits a byte, low bits first ----

qsizetype varintSize(quint64 value)
{
    qsizetype size = 1;
    while (value >>= 7)
        ++size;
    return size;
}

// A varint takes at most this many bytes.
constexpr size_t kMaxVarintBytes = 10;

// A varint's size, counted at once for the most common (a byte).
inline size_t varintBytes(quint64 value)
{
    return value < 0x80 ? 1 : size_t(varintSize(value));
}

// The varint written at `at`, where room was made for it; past it.
inline char *writeVarint(char *at, quint64 value)
{
    while (value >= 0x80) {
        *at++ = char((value & 0x7F) | 0x80);
        value >>= 7;
    }
    *at++ = char(value);
    return at;
}

// The size of a scalar as appendScalar() writes it.
inline size_t scalarBytes(char32_t c)
{
    return c == 0 ? 2 : c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// The scalar written at `at` as appendScalar() writes it, where room was made for it; past it.
inline char *writeScalar(char *at, char32_t c)
{
    if (c < 0x80 && c != 0) {
        *at = char(c);
        return at + 1;
    }
    if (c < 0x800) {
        at[0] = char(0xC0 | (c >> 6));
        at[1] = char(0x80 | (c & 0x3F));
        return at + 2;
    }
    if (c < 0x10000) {
        at[0] = char(0xE0 | (c >> 12));
        at[1] = char(0x80 | ((c >> 6) & 0x3F));
        at[2] = char(0x80 | (c & 0x3F));
        return at + 3;
    }
    at[0] = char(0xF0 | (c >> 18));
    at[1] = char(0x80 | ((c >> 12) & 0x3F));
    at[2] = char(0x80 | ((c >> 6) & 0x3F));
    at[3] = char(0x80 | (c & 0x3F));
    return at + 4;
}

void appendVarint(QByteArray &out, quint64 value)
{
    char bytes[kMaxVarintBytes];
    out.append(bytes, writeVarint(bytes, value) - bytes);
}

// Reads a varint at `at` (moved past it); 0 when the bytes end first.
inline quint64 readVarint(const uchar *&at, const uchar *end)
{
    quint64 value = 0;
    int shift = 0;
    while (at < end && shift < 64) {
        const uchar byte = *at++;
        value |= quint64(byte & 0x7F) << shift;
        if (!(byte & 0x80))
            return value;
        shift += 7;
    }
    return value;
}

const uchar *bytes(QByteArrayView view)
{
    return reinterpret_cast<const uchar *>(view.data());
}

// A gram's entries as a list of gaps or as a bitmap, whichever is shorter; a leading byte says
// which.
enum : char { kGaps = 0, kBitmap = 1 };
// Its positions: a byte per entry (in the entries' order) with the entry's one position, or this
// for an entry with more than one or one from here on; then, for those entries in order, a varint
// count and the positions (the first, then gaps).
constexpr quint32 kEscape = 255;

// The grams of a part, read through its directory (sorted by first, then second scalar).
class Directory
{
public:
    using Gram = Plan::Gram;

    explicit Directory(QByteArrayView part)
        : m_at(bytes(part))
        , m_end(bytes(part) + part.size())
    {
        m_left = readVarint(m_at, m_end);
        const auto size = qsizetype(readVarint(m_at, m_end));
        m_directoryEnd = m_at + std::min<qsizetype>(size, m_end - m_at);
        m_data = m_directoryEnd;
    }

    bool next(Gram &gram)
    {
        if (m_left == 0 || m_at >= m_directoryEnd)
            return false;
        --m_left;
        const char32_t firstGap = char32_t(readVarint(m_at, m_directoryEnd));
        m_first += firstGap;
        m_second = firstGap ? char32_t(readVarint(m_at, m_directoryEnd))
                            : m_second + char32_t(readVarint(m_at, m_directoryEnd));
        const auto entryBytes = qsizetype(readVarint(m_at, m_directoryEnd));
        const auto positionBytes = qsizetype(readVarint(m_at, m_directoryEnd));
        const qsizetype room = m_end - m_data;
        const qsizetype e = std::min(entryBytes, room);
        const qsizetype p = std::min(positionBytes, room - e);
        gram.first = m_first;
        gram.second = m_second;
        gram.entries = QByteArrayView(reinterpret_cast<const char *>(m_data), e);
        gram.positions = QByteArrayView(reinterpret_cast<const char *>(m_data + e), p);
        m_data += e + p;
        return true;
    }

    bool find(char32_t first, char32_t second, Gram &gram)
    {
        while (next(gram)) {
            if (gram.first == first && gram.second == second)
                return true;
            if (gram.first > first || (gram.first == first && gram.second > second))
                return false;
        }
        return false;
    }

private:
    const uchar *m_at;
    const uchar *m_end;
    const uchar *m_directoryEnd = nullptr;
    const uchar *m_data = nullptr;
    quint64 m_left = 0;
    char32_t m_first = 0;
    char32_t m_second = 0;
};

// Calls f(entry) for each entry of a gram's entries block, ascending.
template<class F>
void forEachEntry(QByteArrayView block, F &&f)
{
    const uchar *at = bytes(block);
    const uchar *end = at + block.size();
    if (at == end)
        return;
    if (*at++ == kBitmap) {
        for (qsizetype i = 0; at + i < end; ++i) {
            for (uint bits = at[i]; bits; bits &= bits - 1)
                f(quint64(i) * 8 + quint64(std::countr_zero(bits)));
        }
        return;
    }
    quint64 entry = readVarint(at, end);
    f(entry);
    while (at < end) {
        entry += readVarint(at, end);
        f(entry);
    }
}

void setBit(std::vector<quint64> &words, quint64 entry)
{
    const size_t word = size_t(entry / 64);
    if (word >= words.size())
        words.resize(word + 1, 0);
    words[word] |= quint64(1) << (entry % 64);
}

bool hasBit(const std::vector<quint64> &words, quint64 entry)
{
    const size_t word = size_t(entry / 64);
    return word < words.size() && (words[word] >> (entry % 64) & 1);
}

// The entries of a gram added to a set of entries as bits.
void addEntries(QByteArrayView block, std::vector<quint64> &words)
{
    const uchar *at = bytes(block);
    const uchar *end = at + block.size();
    if (at != end && *at == kBitmap) {
        ++at;
        const auto count = size_t(end - at);
        if ((count + 7) / 8 > words.size())
            words.resize((count + 7) / 8, 0);
        for (size_t w = 0; w * 8 < count; ++w) {
            quint64 word = 0;
            std::memcpy(&word, at + w * 8, std::min<size_t>(8, count - w * 8));
            words[w] |= qFromLittleEndian(word);
        }
        return;
    }
    forEachEntry(block, [&words](quint64 entry) { setBit(words, entry); });
}

bool anyBit(const std::vector<quint64> &words)
{
    return std::any_of(words.cbegin(), words.cend(), [](quint64 w) { return w != 0; });
}

// The positions of a gram by entry, found without reading those of the other entries.
class PositionsOf
{
public:
    void reset(const Plan::Gram &gram)
    {
        m_bytes = bytes(gram.positions);
        m_end = m_bytes + gram.positions.size();
        m_bitmap = false;
        m_words.clear();
        m_rank.clear();
        m_list.clear();
        m_listAt = 0;
        m_escapedAt = nullptr;
        m_escapeRank = 0;
        const uchar *at = bytes(gram.entries);
        const uchar *end = at + gram.entries.size();
        quint32 count = 0;
        if (at != end && *at == kBitmap) {
            m_bitmap = true;
            ++at;
            const auto size = size_t(end - at);
            m_words.assign((size + 7) / 8, 0);
            std::memcpy(m_words.data(), at, size);
            m_rank.resize(m_words.size());
            for (size_t w = 0; w < m_words.size(); ++w) {
                m_rank[w] = count;
                count += quint32(bitCount(m_words[w]));
            }
        } else if (at != end) {
            forEachEntry(gram.entries, [this](quint64 entry) { m_list.push_back(entry); });
            count = quint32(m_list.size());
        }
        m_escaped = m_bytes + std::min<qsizetype>(count, m_end - m_bytes);
    }

    // The one position of `entry` (which the gram's entries hold), or kEscape when it has more
    // than one or a far one (positions() gives them). Entries are asked for in ascending order.
    quint32 single(quint64 entry)
    {
        m_lastRank = rankOf(entry);
        return m_bytes + m_lastRank < m_escaped ? m_bytes[m_lastRank] : kEscape;
    }

    // What single() reads of the entries of one word of a bitmap (entries 64 w to 64 w + 63), so
    // that the entries of a word are looked at without going through the gram each time: the
    // word's bits, and the single positions from its first entry on. False for a list of gaps.
    struct Word
    {
        quint64 bits = 0;
        const uchar *singles = nullptr;
        qsizetype held = 0; // single positions from `singles` on
    };
    bool wordOf(size_t w, Word &word) const
    {
        if (!m_bitmap || w >= m_words.size())
            return false;
        word.bits = m_words[w];
        word.singles = m_bytes + m_rank[w];
        word.held = m_escaped - word.singles;
        return true;
    }

    // Every position of the entry asked for last, appended to `out`.
    void positions(std::vector<quint32> &out)
    {
        forEachPosition([&out](quint32 position) {
            out.push_back(position);
            return true;
        });
    }

    // Whether the entry asked for last holds the gram at `position`.
    bool holds(quint32 position)
    {
        bool held = false;
        forEachPosition([&held, position](quint32 at) {
            held = at == position;
            return at < position; // ascending: past it, no other is
        });
        return held;
    }

private:
    quint32 rankOf(quint64 entry)
    {
        if (m_bitmap) {
            const size_t word = size_t(entry / 64);
            if (word >= m_words.size())
                return quint32(m_escaped - m_bytes);
            return m_rank[word] + quint32(bitCount(m_words[word] & ((quint64(1) << (entry % 64)) - 1)));
        }
        while (m_listAt < m_list.size() && m_list[m_listAt] < entry)
            ++m_listAt;
        return quint32(m_listAt);
    }

    // Calls f(position) for the positions of the entry asked for last, ascending, while it says true.
    template<class F>
    void forEachPosition(F &&f)
    {
        const quint32 rank = m_lastRank;
        if (m_bytes + rank >= m_escaped)
            return;
        if (m_bytes[rank] != kEscape) {
            f(quint32(m_bytes[rank]));
            return;
        }
        // The escaped entries before this one are skipped once, in order.
        if (!m_escapedAt)
            m_escapedAt = m_escaped;
        while (m_escapeRank < rank) {
            const void *next = std::memchr(m_bytes + m_escapeRank, int(kEscape), rank - m_escapeRank);
            if (!next) {
                m_escapeRank = rank;
                break;
            }
            skipEscaped();
            m_escapeRank = quint32(static_cast<const uchar *>(next) - m_bytes) + 1;
        }
        const uchar *at = m_escapedAt;
        const quint64 count = readVarint(at, m_end);
        quint64 position = 0;
        for (quint64 i = 0; i < count && at < m_end; ++i) {
            position = i == 0 ? readVarint(at, m_end) : position + readVarint(at, m_end);
            if (!f(quint32(position)))
                return;
        }
    }

    // Past one escaped entry's count and positions: as many varints as the count says, each
    // ending at its first byte below 0x80.
    void skipEscaped()
    {
        quint64 count = readVarint(m_escapedAt, m_end);
        while (count > 0 && m_escapedAt < m_end)
            count -= *m_escapedAt++ < 0x80 ? 1 : 0;
    }

    const uchar *m_bytes = nullptr;
    const uchar *m_end = nullptr;
    const uchar *m_escaped = nullptr;
    bool m_bitmap = false;
    std::vector<quint64> m_words;
    std::vector<quint32> m_rank;
    std::vector<quint64> m_list;
    size_t m_listAt = 0;
    quint32 m_lastRank = 0;
    const uchar *m_escapedAt = nullptr;
    quint32 m_escapeRank = 0;
};

QByteArray quotedScalars(const std::vector<char32_t> &scalars, size_t from, size_t count)
{
    QByteArray out;
    out.append('"');
    for (size_t i = from; i < from + count; ++i) {
        const qsizetype at = out.size();
        appendScalar(out, scalars[i]);
        if (out.size() == at + 1 && out.back() == '"')
            out.append('"');
    }
    out.append('"');
    return out;
}

} // namespace

class Plan::Scratch::Positions : public PositionsOf
{
};

Plan::Scratch::Scratch() = default;
Plan::Scratch::~Scratch() = default;

int bucketOf(char32_t first, char32_t second)
{
    const quint64 gram = quint64(first) << 21 | second;
    return int((gram * 0x9E3779B97F4A7C15ULL) >> (64 - bucketBits));
}

// ---- Scalars as bytes ----

void appendScalar(QByteArray &out, char32_t c)
{
    char bytes[4];
    out.append(bytes, writeScalar(bytes, c) - bytes);
}

char32_t readScalar(const char *&at, const char *end)
{
    const auto lead = uchar(*at++);
    if (lead < 0x80)
        return lead;
    int more = 0;
    char32_t c = 0;
    if (lead >= 0xC0 && lead < 0xE0) {
        more = 1;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead < 0xF0) {
        more = 2;
        c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead < 0xF8) {
        more = 3;
        c = lead & 0x07;
    } else {
        return 0xFFFD;
    }
    for (int i = 0; i < more; ++i) {
        if (at >= end || (uchar(*at) & 0xC0) != 0x80)
            return 0xFFFD;
        c = (c << 6) | (uchar(*at++) & 0x3F);
    }
    return c;
}

QByteArray encode(QStringView text)
{
    QByteArray out;
    out.reserve(text.size() * 3 / 2 + 4);
    qsizetype units = 0;
    for (qsizetype i = 0; i < text.size(); i += units)
        appendScalar(out, CaseFold::scalarAt(text, i, units));
    return out;
}

QString decode(QByteArrayView bytes)
{
    // Without U+0000 and lone surrogates (C0 80, ED A0-BF), the bytes are UTF-8.
    const char *scan = bytes.data();
    const char *stop = scan + bytes.size();
    bool plain = true;
    for (; scan < stop && plain; ++scan) {
        const auto byte = uchar(*scan);
        plain = byte != 0xC0 && !(byte == 0xED && scan + 1 < stop && uchar(scan[1]) >= 0xA0);
    }
    if (plain)
        return QString::fromUtf8(bytes);
    QString out;
    out.reserve(bytes.size());
    const char *at = bytes.data();
    const char *end = at + bytes.size();
    while (at < end) {
        const char32_t c = readScalar(at, end);
        if (c < 0x10000) {
            out.append(QChar(char16_t(c)));
        } else if (c <= 0x10FFFF) {
            out.append(QChar(QChar::highSurrogate(c)));
            out.append(QChar(QChar::lowSurrogate(c)));
        } else {
            out.append(QChar(char16_t(0xFFFD)));
        }
    }
    return out;
}

// ---- Writing ----

namespace {

// Bytes written in place: room is made before each write, and kept from one session to the next.
class Bytes
{
public:
    void clear() { m_size = 0; }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    const char *data() const { return m_data.data(); }
    char *data() { return m_data.data(); }
    QByteArray toByteArray() const { return QByteArray(m_data.data(), qsizetype(m_size)); }

    // The end, with room for `more` bytes past it; what is written there is kept by setEnd().
    char *end(size_t more)
    {
        if (m_size + more > m_data.size())
            m_data.resize(std::max(m_data.size() * 2, std::max<size_t>(m_size + more, 256)));
        return m_data.data() + m_size;
    }
    void setEnd(const char *end) { m_size = size_t(end - m_data.data()); }
    // Lets go of the room when it grew past `keep` bytes.
    void trim(size_t keep)
    {
        if (m_data.size() > keep)
            std::vector<char>().swap(m_data);
        m_size = 0;
    }

private:
    std::vector<char> m_data;
    size_t m_size = 0;
};

// A gram as one number: its first scalar above its second (both below 2^21).
constexpr int kScalarBits = 21;
constexpr quint64 kScalarMask = (quint64(1) << kScalarBits) - 1;
constexpr int kGramBits = 2 * kScalarBits;
constexpr quint64 kGramMask = (quint64(1) << kGramBits) - 1;
// A scalar below this is numbered alone through a table by scalar; one beyond, through the table
// of pairs.
constexpr char32_t kTabled = 0x10000;
// Room kept for the next session on a thread, past which it is let go.
constexpr size_t kKeptOccurrences = size_t(1) << 18;

// A pair of one entry, in the order found: its gram by its number (GramNumbers), and its
// position.
struct Occurrence
{
    quint32 gram;
    quint32 position;
};

// Where a pair's occurrence is, once placed among those of its gram.
struct Place
{
    quint32 entry;
    quint32 position;
};

// What is counted of a gram as it is found. Of a pair: its occurrences (`count`), the last entry
// that held it (`word`, that entry + 1), and in `bits` the number of entries that hold it, with
// bit 32 on when it is at a far position (kEscape on). Of a scalar alone, which entries hold it,
// as bits, 64 entries to a word, the word being filled here (`bits`, `word`) and `count` those
// before it put aside (EntryWord).
struct alignas(16) Tally
{
    quint32 count = 0;
    quint32 word = 0;
    quint64 bits = 0;

    static constexpr quint64 kFar = quint64(1) << 32;
    size_t held() const { return size_t(quint32(bits)); }
    // Whether an entry holds the pair more than once or at a far position.
    bool escapes() const { return held() != count || (bits & kFar) != 0; }
};

// A word of the entries that hold a scalar alone: entries 64 `word` to 64 `word` + 63 as bits.
struct EntryWord
{
    quint32 gram;
    quint32 word;
    quint64 bits;
};

// The distinct grams of a session, numbered in the order found, each with its tally. A pair (and
// a scalar beyond the BMP alone) is found through an open-addressing table of grams, a scalar of
// the BMP alone through a table by scalar; what either holds is stamped with its session, so
// that a session starts without clearing them. The table of pairs holds the number of each
// pair's second scalar alone too: a scalar after the first of an entry is numbered alone by the
// look-up of its pair.
class GramNumbers
{
public:
    // Forgets the grams of the session before.
    void start()
    {
        retire();
        if (m_alone.empty() || m_base > kMaxBase) {
            m_alone.assign(kTabled, 0);
            m_base = 1;
        }
        m_stamp += quint64(1) << kGramBits;
        if (m_slots.empty() || m_stamp == 0) {
            m_slots.assign(size_t(1) << m_bits, Slot{});
            m_stamp = quint64(1) << kGramBits;
        }
        m_pairs = 0;
    }

private:
    static constexpr quint64 kGolden = 0x9E3779B97F4A7C15ULL;
    // A slot of the table of pairs: the session's stamp above the gram, its number and that of
    // its second scalar alone (of a scalar alone, the gram's number again).
    struct Slot
    {
        quint64 key = 0;
        quint32 number = 0;
        quint32 second = 0;
    };

public:
    // The numbers of a pair's gram and of its second scalar's alone.
    struct Pair
    {
        quint32 number;
        quint32 second;
    };
    // The look-ups of one entry's scalars, asked for each scalar: what they read of the tables is
    // held here (in registers, where the compiler would otherwise read it again after each
    // write of a tally), and read again when a gram is added.
    class Finder
    {
    public:
        explicit Finder(GramNumbers &numbers)
            : m_numbers(numbers)
        {
            refresh();
        }
        Q_ALWAYS_INLINE Pair pair(char32_t first, char32_t second)
        {
            const quint64 gram = quint64(first) << kScalarBits | second;
            const quint64 stamped = m_stamp | gram;
            for (size_t at = size_t((gram * kGolden) >> m_shift);; at = (at + 1) & m_mask) {
                const Slot &slot = m_slots[at];
                if (slot.key == stamped)
                    return {slot.number, slot.second};
                if ((slot.key & ~kGramMask) != m_stamp) { // free in this session
                    const Pair added = m_numbers.insert(at, gram, second);
                    refresh();
                    return added;
                }
            }
        }
        Q_ALWAYS_INLINE quint32 alone(char32_t c)
        {
            if (c >= kTabled)
                return pair(c, anyScalar).number;
            const quint32 held = m_alone[c];
            if (held >= m_base) [[likely]]
                return held - m_base;
            const quint32 added = m_numbers.addAlone(c);
            refresh();
            return added;
        }
        Q_ALWAYS_INLINE Tally &tally(quint32 number) const { return m_tallies[number]; }

    private:
        Q_ALWAYS_INLINE void refresh()
        {
            m_slots = m_numbers.m_slots.data();
            m_mask = m_numbers.m_slots.size() - 1;
            m_shift = 64 - m_numbers.m_bits;
            m_stamp = m_numbers.m_stamp;
            m_alone = m_numbers.m_alone.data();
            m_base = m_numbers.m_base;
            m_tallies = m_numbers.m_tallies.data();
        }

        GramNumbers &m_numbers;
        const Slot *m_slots = nullptr;
        size_t m_mask = 0;
        int m_shift = 0;
        quint64 m_stamp = 0;
        const quint32 *m_alone = nullptr;
        quint32 m_base = 0;
        Tally *m_tallies = nullptr;
    };

    Tally &tally(quint32 number) { return m_tallies[number]; }
    // By number.
    const std::vector<quint64> &grams() const { return m_grams; }
    const std::vector<Tally> &tallies() const { return m_tallies; }

    void trim(size_t keep)
    {
        retire();
        if (m_slots.size() > keep) {
            std::vector<Slot>().swap(m_slots);
            m_bits = kMinBits;
        }
        if (m_grams.capacity() > keep / 2) {
            std::vector<quint64>().swap(m_grams);
            std::vector<Tally>().swap(m_tallies);
        }
    }

private:
    static constexpr int kMinBits = 12;
    static constexpr quint32 kMaxBase = quint32(1) << 31;

    // The numbers held by scalar are m_base + number: past this, those of the session's are
    // below it.
    void retire()
    {
        m_base += quint32(m_grams.size());
        m_grams.clear();
        m_tallies.clear();
    }
    Q_NEVER_INLINE quint32 addAlone(char32_t c)
    {
        const quint32 number = add(quint64(c) << kScalarBits | anyScalar);
        m_alone[c] = m_base + number;
        return number;
    }
    Q_NEVER_INLINE Pair insert(size_t at, quint64 gram, char32_t second)
    {
        quint32 alone = 0;
        if (second != anyScalar) {
            alone = Finder(*this).alone(second);
            // A scalar beyond the BMP alone is in this table: it may have taken the slot, or
            // grown the table.
            if (second >= kTabled)
                at = freeSlot(gram);
        }
        const quint32 number = add(gram);
        if (second == anyScalar)
            alone = number;
        m_slots[at] = {m_stamp | gram, number, alone};
        if (++m_pairs * 2 > m_slots.size())
            grow();
        return {number, alone};
    }
    Q_NEVER_INLINE quint32 add(quint64 gram)
    {
        const auto number = quint32(m_grams.size());
        m_grams.push_back(gram);
        m_tallies.emplace_back();
        return number;
    }
    size_t slotOf(quint64 gram) const { return size_t((gram * kGolden) >> (64 - m_bits)); }
    size_t freeSlot(quint64 gram) const
    {
        const size_t mask = m_slots.size() - 1;
        size_t at = slotOf(gram);
        while ((m_slots[at].key & ~kGramMask) == m_stamp)
            at = (at + 1) & mask;
        return at;
    }
    void grow()
    {
        std::vector<Slot> slots(m_slots.size() * 2, Slot{});
        ++m_bits;
        const size_t mask = slots.size() - 1;
        for (const Slot &slot : m_slots) {
            if ((slot.key & ~kGramMask) != m_stamp)
                continue;
            size_t at = slotOf(slot.key & kGramMask);
            while (slots[at].key != 0)
                at = (at + 1) & mask;
            slots[at] = slot;
        }
        m_slots.swap(slots);
    }

    std::vector<Slot> m_slots; // by slot
    int m_bits = kMinBits;
    size_t m_pairs = 0;
    quint64 m_stamp = 0;
    std::vector<quint32> m_alone; // by scalar: m_base + its number alone
    quint32 m_base = 1;
    std::vector<quint64> m_grams; // by number
    std::vector<Tally> m_tallies; // by number
};

// A distinct gram and its number.
struct Numbered
{
    quint64 gram;
    quint32 number;
};

// What store() works in, kept from one session to the next on each thread.
struct StoreScratch
{
    GramNumbers numbers;
    std::vector<Occurrence> found; // by the room it has; `foundCount` of them are the session's
    size_t foundCount = 0;
    std::vector<size_t> entryEnds; // by entry: the end of its occurrences in `found`
    std::vector<Numbered> sorted; // the distinct grams, ascending
    std::vector<Numbered> order; // and by bucket, each bucket's ascending
    std::array<quint32, buckets + 1> bucketStarts{}; // into `order`
    std::vector<quint32> ends; // by number: the end of its occurrences in `placed`
    std::vector<Place> placed; // the occurrences by gram in `order`, each gram's in the order found
    std::vector<EntryWord> words; // of the scalars alone, in the order put aside
    std::vector<EntryWord> placedWords; // and by gram in `order`, each gram's ascending
    std::vector<quint32> escapedStarts; // room for writePositions()
    Bytes directory, data, chunk;

    // The word a scalar alone was filling put aside, if it holds an entry.
    void putAside(quint32 number, Tally &tally)
    {
        if (tally.bits == 0)
            return;
        words.push_back({number, tally.word, tally.bits});
        ++tally.count;
        tally.bits = 0;
    }

    void trim()
    {
        if (found.size() > kKeptOccurrences) {
            std::vector<Occurrence>().swap(found);
            std::vector<Place>().swap(placed);
        }
        if (words.capacity() > kKeptOccurrences / 4) {
            std::vector<EntryWord>().swap(words);
            std::vector<EntryWord>().swap(placedWords);
        }
        if (sorted.capacity() > kKeptOccurrences / 4) {
            std::vector<Numbered>().swap(sorted);
            std::vector<Numbered>().swap(order);
            std::vector<quint32>().swap(ends);
        }
        if (entryEnds.capacity() > kKeptOccurrences / 4) {
            std::vector<size_t>().swap(entryEnds);
            std::vector<quint32>().swap(escapedStarts);
        }
        numbers.trim(kKeptOccurrences / 2);
        const size_t keep = kKeptOccurrences * 4;
        for (Bytes *bytes : {&directory, &data, &chunk})
            bytes->trim(keep);
    }
};

// The entries of a session: 0 is its header, then its lines' and its chat messages' texts, each
// with its id.
class Entries
{
public:
    explicit Entries(const TranscriptSession &session)
        : m_session(session)
        , m_header(HistorySearch::header(session))
        , m_count(std::min(1 + session.segments.size() + session.chat.size(), maxEntries))
    {}
    qsizetype count() const { return m_count; }
    QStringView header() const { return m_header; }
    // Of entries from 1 on, as is the id.
    QStringView text(qsizetype e) const
    {
        const qsizetype lines = m_session.segments.size();
        return e <= lines ? QStringView(m_session.segments[e - 1].text)
                          : QStringView(m_session.chat[e - 1 - lines].text);
    }
    const QUuid &id(qsizetype e) const
    {
        const qsizetype lines = m_session.segments.size();
        return e <= lines ? m_session.segments[e - 1].id : m_session.chat[e - 1 - lines].id;
    }

private:
    const TranscriptSession &m_session;
    QString m_header;
    qsizetype m_count;
};

// The same of a session file's texts (SearchedTexts): those after the header as the file's UTF-8.
class FileEntries
{
public:
    explicit FileEntries(const SearchedTexts &texts)
        : m_texts(texts)
        , m_header(HistorySearch::header(texts.session))
        , m_count(std::min(1 + texts.lines.count() + texts.messages.count(), maxEntries))
    {}
    qsizetype count() const { return m_count; }
    QStringView header() const { return m_header; }
    QByteArrayView text(qsizetype e) const
    {
        const qsizetype lines = m_texts.lines.count();
        return e <= lines ? m_texts.lines.text(e - 1) : m_texts.messages.text(e - 1 - lines);
    }
    const QUuid &id(qsizetype e) const
    {
        const qsizetype lines = m_texts.lines.count();
        return e <= lines ? m_texts.lines.id(e - 1) : m_texts.messages.id(e - 1 - lines);
    }

private:
    const SearchedTexts &m_texts;
    QString m_header;
    qsizetype m_count;
};

// The scalars of UTF-16, a lone surrogate standing for itself.
class Utf16Scalars
{
public:
    explicit Utf16Scalars(QStringView text)
        : m_at(text.utf16())
        , m_end(m_at + text.size())
    {}
    // At least as many as it holds.
    size_t most() const { return size_t(m_end - m_at); }
    bool more() const { return m_at < m_end; }
    Q_ALWAYS_INLINE char32_t next()
    {
        char32_t c = *m_at++;
        if (QChar::isHighSurrogate(c) && m_at < m_end && QChar::isLowSurrogate(*m_at))
            c = QChar::surrogateToUcs4(char16_t(c), *m_at++);
        return c;
    }

private:
    const char16_t *m_at;
    const char16_t *m_end;
};

// The scalars of valid UTF-8 (the parser checked every sequence), a byte 0 being U+0000.
class Utf8Scalars
{
public:
    explicit Utf8Scalars(QByteArrayView text)
        : m_at(reinterpret_cast<const uchar *>(text.data()))
        , m_end(m_at + text.size())
    {}
    size_t most() const { return size_t(m_end - m_at); }
    bool more() const { return m_at < m_end; }
    Q_ALWAYS_INLINE char32_t next()
    {
        const uchar first = *m_at;
        if (first < 0x80) {
            ++m_at;
            return first;
        }
        char32_t c = 0;
        if (first < 0xE0) {
            c = char32_t(first & 0x1F) << 6 | (m_at[1] & 0x3F);
            m_at += 2;
        } else if (first < 0xF0) {
            c = char32_t(first & 0x0F) << 12 | char32_t(m_at[1] & 0x3F) << 6 | (m_at[2] & 0x3F);
            m_at += 3;
        } else {
            c = char32_t(first & 0x07) << 18 | char32_t(m_at[1] & 0x3F) << 12 | char32_t(m_at[2] & 0x3F) << 6
                | (m_at[3] & 0x3F);
            m_at += 4;
        }
        return c;
    }

private:
    const uchar *m_at;
    const uchar *m_end;
};

// CaseFold::scalar() of every scalar of the BMP, as a table made at its first use: the scripts
// of a text (ASCII, kana, ideographs, ...) mixed would each take a branch of its own.
class FoldedBmp
{
public:
    static const FoldedBmp &table()
    {
        static const FoldedBmp folded;
        return folded;
    }
    Q_ALWAYS_INLINE char32_t scalar(char32_t c) const
    {
        if (c < kTabled) [[likely]]
            return m_folded[c];
        return CaseFold::scalar(c);
    }

private:
    FoldedBmp()
    {
        for (char32_t c = 0; c < kTabled; ++c)
            m_folded[c] = char16_t(CaseFold::scalar(c));
    }

    std::array<char16_t, kTabled> m_folded{};
};

// The grams of entry `e`: every pair of neighbouring folded scalars, at the position of its
// first, appended to s.found and tallied, and each scalar alone marked in its tally's bits. With
// `written`, the text as written is put there too (room made for 3 bytes a code unit), and the
// end returned.
template<bool kWritten, class Scalars>
char *findGrams(Scalars scalars, quint32 e, StoreScratch &s, char *written)
{
    // Each scalar after the first writes an occurrence of its pair with the one before.
    const size_t most = s.foundCount + scalars.most();
    if (most > s.found.size())
        s.found.resize(std::max(most, s.found.size() * 2));
    Occurrence *out = s.found.data() + s.foundCount;
    GramNumbers::Finder numbers(s.numbers);
    const quint32 word = e / 64;
    const quint64 bit = quint64(1) << (e % 64);
    // The entry's bit in the tally of a scalar alone, set as often as the entry holds it.
    const auto mark = [&s, &numbers, word, bit](quint32 number) {
        Tally &tally = numbers.tally(number);
        if (tally.word != word) [[unlikely]] {
            s.putAside(number, tally);
            tally.word = word;
        }
        tally.bits |= bit;
    };
    if (!scalars.more())
        return written;
    char32_t c = scalars.next();
    if constexpr (kWritten)
        written = writeScalar(written, c);
    const FoldedBmp &fold = FoldedBmp::table();
    char32_t previous = fold.scalar(c);
    mark(numbers.alone(previous));
    const quint32 entry = e + 1;
    for (quint32 position = 0; scalars.more(); ++position) {
        c = scalars.next();
        if constexpr (kWritten)
            written = writeScalar(written, c);
        c = fold.scalar(c);
        const GramNumbers::Pair pair = numbers.pair(previous, c);
        Tally &tally = numbers.tally(pair.number);
        tally.bits += quint64(tally.word != entry);
        tally.word = entry;
        ++tally.count;
        if (position >= kEscape) [[unlikely]]
            tally.bits |= Tally::kFar;
        *out++ = {pair.number, position};
        mark(pair.second);
        previous = c;
    }
    s.foundCount = size_t(out - s.found.data());
    return written;
}

// An id's 16 bytes written at `at`; past them.
char *writeId(char *at, const QUuid &id)
{
    qToBigEndian(id.data1, at);
    qToBigEndian(id.data2, at + 4);
    qToBigEndian(id.data3, at + 6);
    std::memcpy(at + 8, id.data4, 8);
    return at + 16;
}

// The chunks of entries' texts as they are written: each entry's length, then its text and its
// id; a chunk ends before the entry that would take it past its limit (kHeadBytes for the first).
struct ChunkWriter
{
    QList<std::pair<qsizetype, QByteArray>> &chunks;
    Bytes &chunk;
    qsizetype first = 1;

    // Whether entry `e`, of `textBytes` bytes, starts the next chunk; the chunk before it is put
    // aside then, its first `kept` bytes (what was written before the entry).
    bool startsChunk(qsizetype e, size_t kept, size_t textBytes)
    {
        const size_t limit = size_t(chunks.isEmpty() ? kHeadBytes : kChunkBytes);
        if (kept == 0 || kept + textBytes + 20 <= limit)
            return false;
        chunks.append({first, QByteArray(chunk.data(), qsizetype(kept))});
        first = e;
        chunk.clear();
        return true;
    }
    void finish()
    {
        if (!chunk.empty())
            chunks.append({first, chunk.toByteArray()});
    }
};

// Entry `e` of UTF-16: its grams found and its text written, scalar by scalar (room made for 3
// bytes a code unit); written where a length below 128 leaves it, and moved for a longer one.
void readEntry(QStringView text, const QUuid &id, qsizetype e, ChunkWriter &writer, StoreScratch &s)
{
    Bytes &chunk = writer.chunk;
    const size_t before = chunk.size();
    char *start = chunk.end(kMaxVarintBytes + 3 * size_t(text.size()) + 16);
    char *written = start + 1;
    const auto textBytes = size_t(findGrams<true>(Utf16Scalars(text), quint32(e), s, written) - written);
    s.entryEnds[size_t(e)] = s.foundCount;
    if (writer.startsChunk(e, before, textBytes)) {
        start = chunk.end(0);
        std::memmove(start + 1, written, textBytes);
    }
    const size_t lengthBytes = varintBytes(textBytes);
    if (lengthBytes > 1)
        std::memmove(start + lengthBytes, start + 1, textBytes);
    writeVarint(start, textBytes);
    chunk.setEnd(writeId(start + lengthBytes + textBytes, id));
}

// The first byte 0 of [from, end); nothing when there is none.
inline const char *zeroIn(const char *from, const char *end)
{
    return static_cast<const char *>(std::memchr(from, 0, size_t(end - from)));
}

// Entry `e` of a file's UTF-8: its grams found, and its bytes written as they are but for U+0000
// (a byte 0), which is written C0 80, as every scalar's sequence is (appendScalar()).
void readEntry(QByteArrayView text, const QUuid &id, qsizetype e, ChunkWriter &writer, StoreScratch &s)
{
    findGrams<false>(Utf8Scalars(text), quint32(e), s, nullptr);
    s.entryEnds[size_t(e)] = s.foundCount;
    const char *from = text.data();
    const char *const end = from + text.size();
    const char *const firstZero = zeroIn(from, end);
    auto textBytes = size_t(text.size());
    for (const char *zero = firstZero; zero; zero = zeroIn(zero + 1, end))
        ++textBytes;
    Bytes &chunk = writer.chunk;
    writer.startsChunk(e, chunk.size(), textBytes);
    char *at = writeVarint(chunk.end(kMaxVarintBytes + textBytes + 16), textBytes);
    for (const char *zero = firstZero; zero; zero = zeroIn(zero + 1, end)) {
        std::memcpy(at, from, size_t(zero - from));
        at += zero - from;
        *at++ = char(0xC0);
        *at++ = char(0x80);
        from = zero + 1;
    }
    std::memcpy(at, from, size_t(end - from));
    chunk.setEnd(writeId(at + (end - from), id));
}

// Every entry read once: its grams found (findGrams(), s.entryEnds), and the texts of entries
// from 1 on, as written, in chunks.
template<class Source>
void readEntries(const Source &entries, QList<std::pair<qsizetype, QByteArray>> &chunks, StoreScratch &s)
{
    s.numbers.start();
    s.foundCount = 0;
    s.words.clear();
    s.entryEnds.resize(size_t(entries.count()));
    if (entries.count() == 0)
        return;
    findGrams<false>(Utf16Scalars(entries.header()), 0, s, nullptr);
    s.entryEnds[0] = s.foundCount;
    s.chunk.clear();
    ChunkWriter writer{chunks, s.chunk};
    for (qsizetype e = 1; e < entries.count(); ++e)
        readEntry(entries.text(e), entries.id(e), e, writer, s);
    writer.finish();
}

// The grams ascending, `room` the room it works in: a radix sort of the grams' bits a byte at a
// time (the bytes that every gram shares left out), where a sort by comparisons would
// mispredict about one branch in two.
void sortGrams(std::vector<Numbered> &grams, std::vector<Numbered> &room)
{
    constexpr size_t kFewGrams = 64;
    constexpr int kDigits = (kGramBits + 7) / 8;
    if (grams.size() < kFewGrams) {
        std::sort(grams.begin(), grams.end(), [](const Numbered &a, const Numbered &b) { return a.gram < b.gram; });
        return;
    }
    std::array<std::array<quint32, 256>, kDigits> counts{};
    for (const Numbered &gram : grams) {
        for (int d = 0; d < kDigits; ++d)
            ++counts[size_t(d)][(gram.gram >> (8 * d)) & 0xFF];
    }
    room.resize(grams.size());
    for (int d = 0; d < kDigits; ++d) {
        std::array<quint32, 256> &next = counts[size_t(d)];
        const quint64 digit = (grams.front().gram >> (8 * d)) & 0xFF;
        if (next[digit] == grams.size())
            continue;
        quint32 start = 0;
        for (quint32 &count : next)
            start += std::exchange(count, start);
        for (const Numbered &gram : grams)
            room[next[(gram.gram >> (8 * d)) & 0xFF]++] = gram;
        grams.swap(room);
    }
}

// The distinct grams in order (s.sorted) and in the parts' order (s.order, s.bucketStarts), and
// the occurrences of pairs and the words of scalars alone placed by gram in that order (s.placed,
// s.placedWords, s.ends), each gram's in the order found.
void orderGrams(StoreScratch &s)
{
    const std::vector<quint64> &grams = s.numbers.grams();
    const size_t distinct = grams.size();
    for (size_t n = 0; n < distinct; ++n) {
        if ((grams[n] & kScalarMask) == anyScalar)
            s.putAside(quint32(n), s.numbers.tally(quint32(n)));
    }
    const std::vector<Tally> &tallies = s.numbers.tallies();
    s.sorted.resize(distinct);
    for (size_t n = 0; n < distinct; ++n)
        s.sorted[n] = {grams[n], quint32(n)};
    sortGrams(s.sorted, s.order);
    // A stable count of the grams into their buckets keeps each bucket's in order.
    std::array<quint32, buckets + 1> &starts = s.bucketStarts;
    starts.fill(0);
    for (const Numbered &gram : s.sorted)
        ++starts[size_t(bucketOf(char32_t(gram.gram >> kScalarBits), char32_t(gram.gram & kScalarMask))) + 1];
    for (size_t b = 0; b < size_t(buckets); ++b)
        starts[b + 1] += starts[b];
    std::array<quint32, buckets> next{};
    std::copy(starts.begin(), starts.end() - 1, next.begin());
    s.order.resize(distinct);
    for (const Numbered &gram : s.sorted)
        s.order[next[size_t(bucketOf(char32_t(gram.gram >> kScalarBits), char32_t(gram.gram & kScalarMask)))]++] = gram;
    // Each gram's start in `placed` (a scalar's alone in `placedWords`) until its occurrences
    // (its words) are placed.
    s.ends.resize(distinct);
    // One an entry, and the one writePositions() writes past the last.
    if (s.escapedStarts.size() < s.entryEnds.size() + 1)
        s.escapedStarts.resize(s.entryEnds.size() + 1);
    quint32 start = 0;
    quint32 wordStart = 0;
    for (const Numbered &gram : s.order) {
        const Tally &tally = tallies[gram.number];
        if ((gram.gram & kScalarMask) == anyScalar) {
            s.ends[gram.number] = wordStart;
            wordStart += tally.count;
        } else {
            s.ends[gram.number] = start;
            start += tally.count;
        }
    }
    s.placedWords.resize(s.words.size());
    for (const EntryWord &word : s.words)
        s.placedWords[s.ends[word.gram]++] = word;
    if (s.placed.size() < s.foundCount)
        s.placed.resize(s.found.size());
    const Occurrence *found = s.found.data();
    Place *placed = s.placed.data();
    quint32 *ends = s.ends.data();
    size_t o = 0;
    for (size_t e = 0; e < s.entryEnds.size(); ++e) {
        for (const size_t end = s.entryEnds[e]; o < end; ++o)
            placed[ends[found[o].gram]++] = {quint32(e), found[o].position};
    }
}

// The occurrences of one entry among a gram's placed ones from `at` on: past them.
inline const Place *pastEntry(const Place *at, const Place *end)
{
    const Place *next = at + 1;
    while (next < end && next->entry == at->entry)
        ++next;
    return next;
}

// Room writeBitmap() may write past the bitmap (with zeros).
constexpr size_t kBitmapSlack = 8;

// The entries of occurrences [from, to) (ascending, an entry perhaps more than once) as a bitmap
// of `bytes` bytes at `out`. The word of each entry is written whole at each, without a branch on
// whether the entry starts the next word: where entries are few to a word that branch would be
// mispredicted at about every other entry.
void writeBitmap(const Place *from, const Place *to, char *out, size_t bytes)
{
    std::memset(out, 0, bytes);
    size_t word = from->entry / 64;
    quint64 bits = 0;
    for (const Place *at = from; at < to; ++at) {
        const size_t next = at->entry / 64;
        bits = (next == word ? bits : 0) | quint64(1) << (at->entry % 64);
        word = next;
        const quint64 stored = qToLittleEndian(bits);
        std::memcpy(out + next * 8, &stored, 8);
    }
}

// The entries of occurrences [from, to) as gaps at `out`, each entry once; past them.
char *writeGaps(const Place *from, const Place *to, char *out)
{
    quint32 previous = 0;
    for (const Place *at = from; at < to; ++at) {
        if (at->entry != previous || at == from)
            out = writeVarint(out, at->entry - previous);
        previous = at->entry;
    }
    return out;
}

// The positions of occurrences [from, to) at `out`: a byte per entry, its one position or
// kEscape for an entry with more than one or a far one, whose count and positions (the first,
// then gaps) follow all those bytes. Past them. The bytes are written first, at each occurrence,
// without a branch on whether its entry holds the gram once (which one entry in a few does not,
// at random), and the escaped entries listed in `starts` (room for one an entry and one more:
// each occurrence writes the next).
char *writePositions(const Place *from, const Place *to, char *out, quint32 *starts)
{
    const auto count = size_t(to - from);
    size_t escapedEntries = 0;
    quint32 previous = ~quint32(0); // no entry
    for (size_t i = 0; i < count; ++i) {
        const Place &at = from[i];
        const quint32 next = i + 1 < count ? from[i + 1].entry : ~quint32(0);
        const bool first = at.entry != previous;
        const bool last = at.entry != next;
        const bool once = first & last & (at.position < kEscape);
        *out = once ? char(at.position) : char(kEscape);
        out += last;
        starts[escapedEntries] = quint32(i);
        escapedEntries += size_t(first & !once);
        previous = at.entry;
    }
    char *escaped = out;
    for (size_t e = 0; e < escapedEntries; ++e) {
        const Place *at = from + starts[e];
        const Place *next = pastEntry(at, to);
        escaped = writeVarint(escaped, quint64(next - at));
        quint32 position = 0;
        for (; at < next; ++at) {
            escaped = writeVarint(escaped, at->position - position);
            position = at->position;
        }
    }
    return escaped;
}

// The entries as gaps or as a bitmap, whichever is shorter, behind a byte that says which: that
// byte and their size. A gap takes a byte at least, so that a bitmap shorter than the count of
// entries is shorter than their gaps, which are counted only when it is not.
template<class Gaps>
std::pair<char, size_t> entriesCoding(size_t held, quint32 last, Gaps &&gapBytes)
{
    const size_t bitmapBytes = last / 8 + 1;
    if (bitmapBytes < held)
        return {kBitmap, 1 + bitmapBytes};
    const size_t gaps = gapBytes();
    return bitmapBytes < gaps ? std::pair{kBitmap, 1 + bitmapBytes} : std::pair{kGaps, 1 + gaps};
}

// A pair's occurrences [from, to) appended to `data`: its entries (entriesCoding()), then its
// positions (writePositions()). Returns the sizes of the two.
std::pair<size_t, size_t> putPair(const Place *from, const Place *to, const Tally &tally, Bytes &data, quint32 *starts)
{
    const auto [coding, entryBytes] = entriesCoding(tally.held(), (to - 1)->entry, [from, to] {
        size_t bytes = 0;
        quint32 previous = 0;
        for (const Place *at = from; at < to; ++at) {
            if (at->entry != previous || at == from)
                bytes += varintBytes(at->entry - previous);
            previous = at->entry;
        }
        return bytes;
    });
    // An escaped position takes at most a varint, and so does each escaped entry's count.
    const auto count = size_t(to - from);
    char *const out =
        data.end(entryBytes + tally.held() + (tally.escapes() ? 2 * kMaxVarintBytes * count : 0) + kBitmapSlack);
    *out = coding;
    if (coding == kBitmap)
        writeBitmap(from, to, out + 1, entryBytes - 1);
    else
        writeGaps(from, to, out + 1);
    char *end = out + entryBytes;
    if (!tally.escapes()) {
        for (const Place *at = from; at < to; ++at)
            *end++ = char(at->position);
    } else {
        end = writePositions(from, to, end, starts);
    }
    data.setEnd(end);
    return {entryBytes, size_t(end - out) - entryBytes};
}

// Calls f(entry) for each entry of words [from, to), ascending.
template<class F>
void forEachEntry(const EntryWord *from, const EntryWord *to, F &&f)
{
    for (const EntryWord *word = from; word < to; ++word) {
        for (quint64 bits = word->bits; bits; bits &= bits - 1)
            f(quint32(word->word * 64 + quint32(std::countr_zero(bits))));
    }
}

// The entries of a scalar alone, its words [from, to), appended to `data` (entriesCoding()); it
// has no positions. Returns the size of its entries.
size_t putAlone(const EntryWord *from, const EntryWord *to, Bytes &data)
{
    const quint32 last = (to - 1)->word * 64 + 63 - quint32(std::countl_zero((to - 1)->bits));
    size_t held = 0;
    for (const EntryWord *word = from; word < to; ++word)
        held += size_t(bitCount(word->bits));
    const auto [coding, entryBytes] = entriesCoding(held, last, [from, to] {
        size_t bytes = 0;
        quint32 previous = 0;
        forEachEntry(from, to, [&bytes, &previous](quint32 entry) {
            bytes += varintBytes(entry - previous);
            previous = entry;
        });
        return bytes;
    });
    char *const out = data.end(entryBytes);
    *out = coding;
    if (coding == kBitmap) {
        const size_t bitmapBytes = entryBytes - 1;
        std::memset(out + 1, 0, bitmapBytes);
        for (const EntryWord *word = from; word < to; ++word) {
            const quint64 bits = qToLittleEndian(word->bits);
            const size_t at = size_t(word->word) * 8;
            std::memcpy(out + 1 + at, &bits, std::min<size_t>(8, bitmapBytes - at));
        }
    } else {
        char *gaps = out + 1;
        quint32 previous = 0;
        forEachEntry(from, to, [&gaps, &previous](quint32 entry) {
            gaps = writeVarint(gaps, entry - previous);
            previous = entry;
        });
    }
    data.setEnd(out + entryBytes);
    return entryBytes;
}

// A bucket's part, of the grams s.order[from, to): their count, their directory (each gram's
// first scalar as a gap from the one before, its second as a gap too when the first is the same,
// else as it is, the sizes of its entries and its positions), then the grams' data in the same
// order.
QByteArray partOfBucket(size_t from, size_t to, StoreScratch &s)
{
    const Place *placed = s.placed.data();
    const std::vector<Tally> &tallies = s.numbers.tallies();
    s.directory.clear();
    s.data.clear();
    char *directory = s.directory.end((to - from) * 4 * kMaxVarintBytes);
    char32_t previousFirst = 0;
    char32_t previousSecond = 0;
    for (size_t k = from; k < to; ++k) {
        const Numbered &gram = s.order[k];
        const auto first = char32_t(gram.gram >> kScalarBits);
        const auto second = char32_t(gram.gram & kScalarMask);
        const Tally &tally = tallies[gram.number];
        size_t entryBytes = 0;
        size_t positionBytes = 0;
        if (second == anyScalar) {
            const EntryWord *end = s.placedWords.data() + s.ends[gram.number];
            entryBytes = putAlone(end - tally.count, end, s.data);
        } else {
            const Place *end = placed + s.ends[gram.number];
            std::tie(entryBytes, positionBytes) =
                putPair(end - tally.count, end, tally, s.data, s.escapedStarts.data());
        }
        const quint64 firstGap = first - previousFirst;
        directory = writeVarint(directory, firstGap);
        directory = writeVarint(directory, firstGap || k == from ? second : second - previousSecond);
        directory = writeVarint(directory, entryBytes);
        directory = writeVarint(directory, positionBytes);
        previousFirst = first;
        previousSecond = second;
    }
    s.directory.setEnd(directory);
    const size_t directoryBytes = s.directory.size();
    QByteArray part(qsizetype(varintBytes(to - from) + varintBytes(directoryBytes) + directoryBytes + s.data.size()),
                    Qt::Uninitialized);
    char *out = part.data();
    out = writeVarint(out, to - from);
    out = writeVarint(out, directoryBytes);
    std::memcpy(out, s.directory.data(), directoryBytes);
    std::memcpy(out + directoryBytes, s.data.data(), s.data.size());
    return part;
}

// The distinct grams as gramList() writes them.
QByteArray listOfGrams(const StoreScratch &s)
{
    size_t size = 0;
    for (const Numbered &gram : s.sorted)
        size += scalarBytes(char32_t(gram.gram >> kScalarBits)) + scalarBytes(char32_t(gram.gram & kScalarMask));
    QByteArray out(qsizetype(size), Qt::Uninitialized);
    char *at = out.data();
    for (const Numbered &gram : s.sorted) {
        at = writeScalar(at, char32_t(gram.gram >> kScalarBits));
        at = writeScalar(at, char32_t(gram.gram & kScalarMask));
    }
    return out;
}

} // namespace

namespace {

// What store() makes of the entries, whichever form their texts have.
template<class Source>
Stored storeEntries(const Source &entries)
{
    // Reached through a pointer, once: the compiler would otherwise look up the thread's copy at
    // each use.
    thread_local const std::unique_ptr<StoreScratch> scratchOfThread = std::make_unique<StoreScratch>();
    StoreScratch &scratch = *scratchOfThread;
    Stored stored;
    stored.entries = entries.count();
    readEntries(entries, stored.chunks, scratch);
    orderGrams(scratch);
    for (size_t b = 0; b < size_t(buckets); ++b) {
        if (scratch.bucketStarts[b] < scratch.bucketStarts[b + 1])
            stored.parts[b] = partOfBucket(scratch.bucketStarts[b], scratch.bucketStarts[b + 1], scratch);
    }
    stored.grams = listOfGrams(scratch);
    scratch.trim();
    return stored;
}

} // namespace

Stored store(const TranscriptSession &session)
{
    return storeEntries(Entries(session));
}

Stored store(const SearchedTexts &texts)
{
    return storeEntries(FileEntries(texts));
}

QByteArray withPart(QByteArrayView row, int slot, QByteArrayView part, QByteArray *old)
{
    QByteArray out;
    out.reserve(row.size() + part.size() + 6);
    const auto put = [&out](int s, QByteArrayView p) {
        out.append(char(s));
        appendVarint(out, quint64(p.size()));
        out.append(p);
    };
    bool placed = part.isEmpty();
    const uchar *at = bytes(row);
    const uchar *end = at + row.size();
    while (at < end) {
        const int s = *at++;
        const auto size = qsizetype(readVarint(at, end));
        const QByteArrayView held(reinterpret_cast<const char *>(at), std::min<qsizetype>(size, end - at));
        at += held.size();
        if (!placed && s > slot) {
            put(slot, part);
            placed = true;
        }
        if (s == slot) {
            if (old)
                old->append(held);
            continue;
        }
        put(s, held);
    }
    if (!placed)
        put(slot, part);
    return out;
}

QByteArrayView partOf(QByteArrayView row, int slot)
{
    const uchar *at = bytes(row);
    const uchar *end = at + row.size();
    while (at < end) {
        const int s = *at++;
        const auto size = qsizetype(readVarint(at, end));
        const qsizetype held = std::min<qsizetype>(size, end - at);
        if (s == slot)
            return QByteArrayView(reinterpret_cast<const char *>(at), held);
        if (s > slot)
            break;
        at += held;
    }
    return {};
}

void appendGrams(QByteArrayView part, std::vector<std::pair<char32_t, char32_t>> &grams)
{
    Directory directory(part);
    Plan::Gram gram;
    while (directory.next(gram))
        grams.emplace_back(gram.first, gram.second);
}

QByteArray gramList(std::vector<std::pair<char32_t, char32_t>> grams)
{
    std::sort(grams.begin(), grams.end());
    grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
    QByteArray out;
    out.reserve(qsizetype(grams.size()) * 5);
    for (const auto &[first, second] : grams) {
        appendScalar(out, first);
        appendScalar(out, second);
    }
    return out;
}

// ---- Reading ----

Plan::Plan(const QStringList &tokens)
{
    QByteArrayList terms;
    for (const QString &text : tokens) {
        Token token;
        // The query's tokens are folded already (HistorySearch::tokens), as the matcher takes them.
        qsizetype units = 0;
        for (qsizetype i = 0; i < text.size(); i += units)
            token.scalars.push_back(CaseFold::scalarAt(text, i, units));
        const size_t k = token.scalars.size();
        if (k == 0)
            continue;
        if (k == 1) {
            m_buckets.append(bucketOf(token.scalars[0], anyScalar));
            token.scalars.push_back(anyScalar);
            terms.append(quotedScalars(token.scalars, 0, 2));
            token.scalars.pop_back();
        } else {
            for (size_t o = 0; o + 2 <= k; o += 2)
                token.cover.push_back(qsizetype(o));
            if (k % 2)
                token.cover.push_back(qsizetype(k - 2));
            for (const qsizetype o : token.cover)
                m_buckets.append(bucketOf(token.scalars[size_t(o)], token.scalars[size_t(o) + 1]));
            const size_t grams = k - 1;
            const size_t taken = std::min<size_t>(grams, kMaxFilterGrams);
            for (size_t g = 0; g < taken; ++g) {
                const size_t at = taken == 1 ? 0 : g * (grams - 1) / (taken - 1);
                terms.append(quotedScalars(token.scalars, at, 2));
            }
        }
        m_tokens.push_back(std::move(token));
    }
    std::sort(m_buckets.begin(), m_buckets.end());
    m_buckets.erase(std::unique(m_buckets.begin(), m_buckets.end()), m_buckets.end());
    m_bucketIndex.fill(-1);
    for (qsizetype i = 0; i < m_buckets.size(); ++i)
        m_bucketIndex[size_t(m_buckets[i])] = qint16(i);
    QByteArrayList distinctTerms;
    for (const QByteArray &term : std::as_const(terms)) {
        if (!distinctTerms.contains(term))
            distinctTerms.append(term);
    }
    m_match = distinctTerms.join(" AND ");
}

QByteArrayView Plan::partOf(const std::vector<QByteArrayView> &parts, char32_t first, char32_t second) const
{
    const qint16 at = m_bucketIndex[size_t(bucketOf(first, second))];
    return at >= 0 && size_t(at) < parts.size() ? parts[size_t(at)] : QByteArrayView();
}

bool Plan::coveredEntries(const Token &token, const std::vector<QByteArrayView> &parts, size_t words, Scratch &scratch,
                          std::vector<quint64> &set) const
{
    const size_t count = token.cover.size();
    if (scratch.grams.size() < count)
        scratch.grams.resize(count);
    for (size_t c = 0; c < count; ++c) {
        const auto o = size_t(token.cover[c]);
        Directory directory(partOf(parts, token.scalars[o], token.scalars[o + 1]));
        if (!directory.find(token.scalars[o], token.scalars[o + 1], scratch.grams[c]))
            return false;
        std::vector<quint64> &bits = c == 0 ? set : scratch.other;
        if (c > 0)
            bits.assign(words, 0);
        addEntries(scratch.grams[c].entries, bits);
        if (c > 0) {
            for (size_t w = 0; w < set.size(); ++w)
                set[w] &= w < bits.size() ? bits[w] : 0;
            // No entry holds them all: the other grams are not looked for.
            if (!anyBit(set))
                return false;
        }
    }
    return anyBit(set);
}

// A version for processors with the population count instruction, which the build's baseline
// lacks (the compiler turns bitCount into it): the positions of a gram are found by counting
// the bits of its entries before the one looked at.
__attribute__((target_clones("popcnt", "default"))) bool
Plan::placed(const Token &token, Scratch &scratch, std::vector<quint64> &set, const std::vector<quint64> *among,
             const std::vector<quint64> *outside, bool firstOnly) const
{
    // In each entry that holds every covering gram, a position of the first gram from which the
    // others follow at their offsets.
    const size_t count = token.cover.size();
    const auto wordOf = [](const std::vector<quint64> *bits, size_t w) { return w < bits->size() ? (*bits)[w] : 0; };
    bool any = false;
    // While every gram's entries are a bitmap, each gram's word is read once for its entries.
    constexpr size_t kWordGrams = 16;
    std::array<PositionsOf::Word, kWordGrams> words;
    for (size_t w = 0; w < set.size(); ++w) {
        quint64 bits =
            set[w] & (among ? wordOf(among, w) : ~quint64(0)) & (outside ? ~wordOf(outside, w) : ~quint64(0));
        set[w] &= ~bits;
        if (firstOnly && any)
            continue; // past the first that holds it, the others leave
        bool whole = bits != 0 && count <= kWordGrams;
        for (size_t c = 0; c < count && whole; ++c)
            whole = scratch.positions[c].wordOf(w, words[c]);
        for (; bits && !(firstOnly && any); bits &= bits - 1) {
            const int bit = std::countr_zero(bits);
            const quint64 entry = quint64(w) * 64 + quint64(bit);
            const quint64 below = (quint64(1) << bit) - 1;
            // Mostly each gram is once in the entry: the one position of a gram gives where the
            // token starts, which the others' positions follow.
            bool found = true;
            bool escaped = false;
            bool known = false;
            quint32 start = 0;
            // Past a gram out of place the entry holds no such start: the others are not asked.
            for (size_t c = 0; c < count && found; ++c) {
                quint32 at = kEscape;
                if (whole) {
                    const qsizetype rank = bitCount(words[c].bits & below);
                    at = rank < words[c].held ? words[c].singles[rank] : kEscape;
                } else {
                    at = scratch.positions[c].single(entry);
                }
                const auto offset = quint32(token.cover[c]);
                if (at == kEscape) {
                    escaped = true;
                } else if (at < offset || (known && at - offset != start)) {
                    found = false;
                } else if (!known) {
                    known = true;
                    start = at - offset;
                }
            }
            if (found && escaped && whole) {
                // The gram's own reading of the entry's positions starts from its rank.
                for (size_t c = 0; c < count; ++c)
                    scratch.positions[c].single(entry);
            }
            if (found && escaped && known) {
                for (size_t c = 0; c < count && found; ++c)
                    found = scratch.positions[c].holds(start + quint32(token.cover[c]));
            } else if (found && escaped) {
                found = anyStart(token, scratch);
            }
            if (found) {
                set[w] |= quint64(1) << bit;
                any = true;
            }
        }
    }
    return any;
}

void Plan::keepPlaced(const Token &token, Scratch &scratch, std::vector<quint64> &set) const
{
    const size_t count = token.cover.size();
    if (scratch.positions.size() < count)
        scratch.positions.resize(count);
    for (size_t c = 0; c < count; ++c)
        scratch.positions[c].reset(scratch.grams[c]);
    scratch.kept = set;
    if (placed(token, scratch, set, nullptr, &scratch.earlier, false)) {
        for (size_t w = 0; w < set.size() && w < scratch.earlier.size(); ++w)
            set[w] &= ~scratch.earlier[w];
        return;
    }
    // No other entry holds it: one of the other tokens' entries must (the positions read from
    // their start again).
    for (size_t c = 0; c < count; ++c)
        scratch.positions[c].reset(scratch.grams[c]);
    set = scratch.kept;
    for (size_t w = 0; w < set.size(); ++w)
        set[w] &= w < scratch.earlier.size() ? scratch.earlier[w] : 0;
    if (!placed(token, scratch, set, &scratch.earlier, nullptr, true))
        std::fill(set.begin(), set.end(), 0);
}

bool Plan::holdsPlaced(size_t t, quint64 entry, Scratch &scratch) const
{
    const Token &token = m_tokens[t];
    const std::vector<Gram> &grams = scratch.tokenGrams[t];
    for (size_t c = 0; c < grams.size(); ++c)
        scratch.positions[c].reset(grams[c]);
    std::vector<quint64> &one = scratch.kept;
    one.assign(size_t(entry / 64) + 1, 0);
    setBit(one, entry);
    return placed(token, scratch, one, nullptr, nullptr, true);
}

qsizetype Plan::firstTokenOf(quint64 entry, Scratch &scratch) const
{
    for (size_t t = 0; t < m_tokens.size(); ++t) {
        if (hasBit(scratch.sets[t], entry))
            return qsizetype(t);
        // A placed token's entry that another token holds was not asked.
        if (m_tokens[t].scalars.size() > 2 && hasBit(scratch.candidates[t], entry) && holdsPlaced(t, entry, scratch))
            return qsizetype(t);
    }
    return 0;
}

bool Plan::anyStart(const Token &token, Scratch &scratch) const
{
    // No gram is once in the entry: every start of the first that the others follow.
    const size_t count = token.cover.size();
    scratch.starts.clear();
    scratch.positions[0].positions(scratch.starts);
    for (size_t c = 1; c < count && !scratch.starts.empty(); ++c) {
        scratch.others.clear();
        scratch.positions[c].positions(scratch.others);
        const auto offset = quint32(token.cover[c]);
        // Both ascending: one pass over each.
        size_t kept = 0;
        size_t other = 0;
        for (const quint32 s : scratch.starts) {
            while (other < scratch.others.size() && scratch.others[other] < s + offset)
                ++other;
            if (other < scratch.others.size() && scratch.others[other] == s + offset)
                scratch.starts[kept++] = s;
        }
        scratch.starts.resize(kept);
    }
    return !scratch.starts.empty();
}

// As keepPlaced(): the hit count is a count of bits.
__attribute__((target_clones("popcnt", "default"))) void Plan::countHits(qsizetype first, Scratch &scratch,
                                                                         Outcome &outcome) const
{
    outcome.hitCount = 0;
    outcome.first.clear();
    size_t longest = 0;
    for (size_t t = 0; t < m_tokens.size(); ++t)
        longest = std::max(longest, scratch.sets[t].size());
    for (size_t w = 0; w < longest; ++w) {
        quint64 any = 0;
        for (size_t t = 0; t < m_tokens.size(); ++t) {
            const std::vector<quint64> &bits = scratch.sets[t];
            if (w < bits.size())
                any |= bits[w];
        }
        if (w == 0)
            any &= ~quint64(1); // the header counts no hit
        outcome.hitCount += bitCount(any);
        while (any && outcome.first.size() < first) {
            const quint64 entry = quint64(w) * 64 + quint64(std::countr_zero(any));
            any &= any - 1;
            outcome.first.append({qsizetype(entry), firstTokenOf(entry, scratch)});
        }
    }
}

bool Plan::match(const std::vector<QByteArrayView> &parts, qsizetype entries, qsizetype first, Scratch &scratch,
                 Outcome &outcome) const
{
    if (m_tokens.empty())
        return false;
    const size_t words = size_t((entries + 63) / 64);
    if (scratch.sets.size() < m_tokens.size()) {
        scratch.sets.resize(m_tokens.size());
        scratch.candidates.resize(m_tokens.size());
        scratch.tokenGrams.resize(m_tokens.size());
    }
    scratch.earlier.assign(words, 0);
    // The tokens whose grams' entries say it all first, then those whose positions are checked:
    // these are checked only in the entries no other token holds (keepPlaced).
    for (size_t at = 0; at < 2 * m_tokens.size(); ++at) {
        const size_t t = at % m_tokens.size();
        const Token &token = m_tokens[t];
        if ((token.scalars.size() > 2) != (at >= m_tokens.size()))
            continue;
        std::vector<quint64> &set = scratch.sets[t];
        scratch.candidates[t].clear();
        set.assign(words, 0);
        Plan::Gram gram;
        if (token.cover.empty()) {
            const char32_t a = token.scalars[0];
            Directory directory(partOf(parts, a, anyScalar));
            if (directory.find(a, anyScalar, gram))
                addEntries(gram.entries, set);
        } else if (token.scalars.size() == 2) {
            Directory directory(partOf(parts, token.scalars[0], token.scalars[1]));
            if (directory.find(token.scalars[0], token.scalars[1], gram))
                addEntries(gram.entries, set);
        } else if (coveredEntries(token, parts, words, scratch, set)) {
            scratch.candidates[t] = set;
            scratch.tokenGrams[t].assign(scratch.grams.begin(), scratch.grams.begin() + qsizetype(token.cover.size()));
            keepPlaced(token, scratch, set);
        } else {
            std::fill(set.begin(), set.end(), 0);
        }
        if (!anyBit(set))
            return false;
        for (size_t w = 0; w < words && w < set.size(); ++w)
            scratch.earlier[w] |= set[w];
    }
    countHits(first, scratch, outcome);
    return true;
}

void partsOf(QByteArrayView row, std::array<QByteArrayView, blockSessions> &parts)
{
    parts.fill(QByteArrayView());
    const uchar *at = bytes(row);
    const uchar *end = at + row.size();
    while (at < end) {
        const int slot = *at++;
        const auto size = qsizetype(readVarint(at, end));
        const qsizetype held = std::min<qsizetype>(size, end - at);
        if (slot < blockSessions)
            parts[size_t(slot)] = QByteArrayView(reinterpret_cast<const char *>(at), held);
        at += held;
    }
}

namespace {

// The size of rowOf(parts).
size_t rowSize(const std::array<QByteArrayView, blockSessions> &parts)
{
    size_t size = 0;
    for (const QByteArrayView part : parts)
        size += part.isEmpty() ? 0 : 1 + varintBytes(quint64(part.size())) + size_t(part.size());
    return size;
}

} // namespace

QByteArray rowOf(const std::array<QByteArrayView, blockSessions> &parts)
{
    QByteArray out(qsizetype(rowSize(parts)), Qt::Uninitialized);
    char *at = out.data();
    for (size_t s = 0; s < parts.size(); ++s) {
        const QByteArrayView part = parts[s];
        if (part.isEmpty())
            continue;
        *at++ = char(s);
        at = writeVarint(at, quint64(part.size()));
        std::memcpy(at, part.data(), size_t(part.size()));
        at += part.size();
    }
    return out;
}

namespace {

// zstd's frame magic, little-endian, as a compressed chunk begins.
constexpr std::array<char, 4> kZstdMagic{'\x28', '\xB5', '\x2F', '\xFD'};
// No chunk is longer than a session's searched text may be (a few hundred thousand UTF-16
// units, at most 4 bytes a scalar, with the ids): a frame that says more is damage.
constexpr unsigned long long kMaxChunkBytes = 64ull << 20;

struct CompressionContext
{
    void operator()(ZSTD_CCtx *context) const { ZSTD_freeCCtx(context); }
    void operator()(ZSTD_DCtx *context) const { ZSTD_freeDCtx(context); }
};

// Whether zstd's stable buffers may be asked for: they are among its experimental parameters,
// whose numbers are as the headers built against say only in a libzstd of that version.
bool stableBuffers()
{
    static const bool same = ZSTD_versionNumber() == ZSTD_VERSION_NUMBER;
    return same;
}

// What the format puts before a block's bytes: 3 bytes, little-endian, of its size (from bit 3),
// its type (bits 1 and 2: 0, its bytes as they are) and whether it ends the frame (bit 0).
constexpr size_t kBlockHeaderBytes = 3;
constexpr quint32 kLastBlock = 1;

// The bytes of `laid` as one frame at the level, with the dictionary when given, in blocks that
// end at `ends` (the last at its end), so that each is coded with its own statistics. zstd reads
// them where they are, and writes the frame where it goes: its stable buffers, which spare it
// the copies into its own (with a library of another version it copies them, to the same
// frame). When `storeLast`, the last block (of two or more, and no larger than a block may be)
// holds its bytes as they are, written here (the frame ends with it: it carries no checksum):
// zstd would spend as long on bytes that do not shrink as on the others, to store them so in the
// end. The frame follows `lead` bytes left for the caller. Empty when the library fails.
QByteArray packLaid(ZSTD_CCtx *context, QByteArrayView laid, std::span<const size_t> ends, int level,
                    const ZSTD_CDict *dictionary, qsizetype lead = 0, bool storeLast = false)
{
    const auto total = size_t(laid.size());
    // Where the stored block begins (after a block zstd codes, which begins the frame).
    size_t storedFrom = storeLast && ends.size() >= 2 ? std::min(ends[ends.size() - 2], total) : total;
    if (storedFrom == 0 || total - storedFrom > ZSTD_BLOCKSIZE_MAX)
        storedFrom = total;
    const bool stores = storedFrom < total;
    ZSTD_CCtx_reset(context, ZSTD_reset_session_and_parameters);
    if (ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level))
        || (dictionary && ZSTD_isError(ZSTD_CCtx_refCDict(context, dictionary)))
        || ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(context, total)))
        return QByteArray();
    if (stableBuffers()
        && (ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_stableInBuffer, 1))
            || ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_stableOutBuffer, 1))))
        return QByteArray();
    QByteArray packed(lead + qsizetype(ZSTD_compressBound(total) + 64), Qt::Uninitialized);
    ZSTD_outBuffer out{packed.data() + lead, size_t(packed.size() - lead), 0};
    ZSTD_inBuffer in{laid.data(), 0, 0};
    // The blocks zstd codes, the last of them ending the frame unless one follows.
    const size_t coded = stores ? ends.size() - 1 : ends.size();
    for (size_t e = 0; e < coded; ++e) {
        const bool endsFrame = !stores && e + 1 == coded;
        const ZSTD_EndDirective mode = endsFrame ? ZSTD_e_end : ZSTD_e_flush;
        in.size = endsFrame ? total : std::min(ends[e], storedFrom);
        // Until the block is taken in and out of the compressor.
        for (;;) {
            const size_t left = ZSTD_compressStream2(context, &out, &in, mode);
            if (ZSTD_isError(left))
                return QByteArray();
            if (in.pos == in.size && left == 0)
                break;
            if (out.pos == out.size)
                return QByteArray();
        }
    }
    if (stores) {
        const size_t size = total - storedFrom;
        if (out.size - out.pos < kBlockHeaderBytes + size)
            return QByteArray();
        const quint32 header = kLastBlock | quint32(size) << 3;
        char *const at = packed.data() + lead + qsizetype(out.pos);
        for (size_t b = 0; b < kBlockHeaderBytes; ++b)
            at[b] = char(header >> (8 * b) & 0xFFu);
        std::memcpy(at + kBlockHeaderBytes, laid.data() + storedFrom, size);
        out.pos += kBlockHeaderBytes + size;
    }
    packed.truncate(lead + qsizetype(out.pos));
    return packed;
}

} // namespace

struct ChunkDictionary::Tables
{
    ZSTD_CDict *compress = nullptr;
    ZSTD_DDict *decompress = nullptr;
    ~Tables()
    {
        ZSTD_freeCDict(compress);
        ZSTD_freeDDict(decompress);
    }
};

ChunkDictionary::ChunkDictionary(QByteArray bytes, quint32 id, std::unique_ptr<Tables> tables)
    : m_bytes(std::move(bytes))
    , m_id(id)
    , m_tables(std::move(tables))
{}

ChunkDictionary::~ChunkDictionary() = default;

namespace {

// What follows a dictionary as the index stores it: its digest, so that a dictionary changed in
// any byte is damage rather than a source of chunks that unpack into other texts.
constexpr auto kDictionaryDigest = QCryptographicHash::Sha256;
constexpr qsizetype kDictionaryDigestBytes = 32;

} // namespace

std::shared_ptr<const ChunkDictionary> ChunkDictionary::make(QByteArrayView stored)
{
    if (stored.size() <= kDictionaryDigestBytes || stored.size() > maxBytes)
        return nullptr;
    const QByteArrayView bytes = stored.chopped(kDictionaryDigestBytes);
    if (QCryptographicHash::hash(bytes, kDictionaryDigest) != stored.last(kDictionaryDigestBytes))
        return nullptr;
    // A dictionary of raw content names no id: only one that zstd's trainer made (its magic, its
    // id and its tables) is taken.
    const unsigned id = ZDICT_getDictID(bytes.data(), size_t(bytes.size()));
    if (id == 0)
        return nullptr;
    auto tables = std::make_unique<Tables>();
    tables->compress = ZSTD_createCDict(bytes.data(), size_t(bytes.size()), chunkLevel);
    tables->decompress = ZSTD_createDDict(bytes.data(), size_t(bytes.size()));
    if (!tables->compress || !tables->decompress || ZSTD_getDictID_fromDDict(tables->decompress) != id)
        return nullptr;
    return std::shared_ptr<const ChunkDictionary>(new ChunkDictionary(stored.toByteArray(), id, std::move(tables)));
}

namespace {

// Calls f(text, id) for each entry of a chunk: its length and text as the chunk holds them, then
// its id (16 bytes); false when the chunk is not as store() writes it.
template<class F>
bool forEachStoredEntry(QByteArrayView chunk, F &&f)
{
    const uchar *at = bytes(chunk);
    const uchar *end = at + chunk.size();
    while (at < end) {
        const uchar *entry = at;
        const quint64 size = readVarint(at, end);
        if (size > quint64(end - at) || quint64(end - at) - size < 16)
            return false;
        at += size;
        f(QByteArrayView(reinterpret_cast<const char *>(entry), at - entry), reinterpret_cast<const char *>(at));
        at += 16;
    }
    return true;
}

// A chunk taken apart into its entries' lengths and texts (as the chunk holds them, without the
// ids) and their ids; false when the chunk is not as store() writes it.
bool splitChunk(QByteArrayView chunk, QByteArray &texts, QByteArray &ids)
{
    texts.resize(0);
    ids.resize(0);
    return forEachStoredEntry(chunk, [&](QByteArrayView text, const char *id) {
        texts.append(text);
        ids.append(id, 16);
    });
}

// The ids the program makes are random (version 4, RFC 4122's variant), which fixes 6 of their
// 128 bits: the high half of byte 6 and the two high bits of byte 8. Ids that all are so are kept
// as their other 14 bytes each, then the 10 bits left of bytes 6 and 8 of each, packed.
constexpr qsizetype kIdBytes = 16;
constexpr qsizetype kSqueezedIdBytes = 14;
bool allRandom(QByteArrayView ids)
{
    for (qsizetype at = 0; at + kIdBytes <= ids.size(); at += kIdBytes) {
        if ((uchar(ids[at + 6]) & 0xF0) != 0x40 || (uchar(ids[at + 8]) & 0xC0) != 0x80)
            return false;
    }
    return true;
}
qsizetype squeezedSize(qsizetype count)
{
    return count * kSqueezedIdBytes + (count * 10 + 7) / 8;
}
// Into `out`, squeezedSize() bytes.
void squeezeIds(QByteArrayView ids, char *out)
{
    const qsizetype count = ids.size() / kIdBytes;
    if (count <= 0)
        return;
    std::memset(out, 0, size_t(squeezedSize(count)));
    char *bytes = out;
    char *bits = bytes + count * kSqueezedIdBytes;
    for (qsizetype e = 0; e < count; ++e) {
        const char *id = ids.data() + e * kIdBytes;
        std::memcpy(bytes, id, 6);
        bytes[6] = id[7];
        std::memcpy(bytes + 7, id + 9, 7);
        bytes += kSqueezedIdBytes;
        // At an even bit of its first byte: within two bytes.
        const unsigned rest = ((uchar(id[6]) & 0x0Fu) | (uchar(id[8]) & 0x3Fu) << 4) << (e * 10 % 8);
        char *at = bits + e * 10 / 8;
        at[0] = char(uchar(at[0]) | (rest & 0xFFu));
        at[1] = char(uchar(at[1]) | rest >> 8);
    }
}
// The ids squeezeIds() kept of `count` entries; false when the bytes are not theirs.
bool expandIds(QByteArrayView squeezed, qsizetype count, QByteArray &ids)
{
    if (squeezed.size() != squeezedSize(count))
        return false;
    ids.resize(count * kIdBytes);
    const char *bytes = squeezed.data();
    const char *bits = bytes + count * kSqueezedIdBytes;
    char *id = ids.data();
    for (qsizetype e = 0; e < count; ++e, bytes += kSqueezedIdBytes, id += kIdBytes) {
        const uchar *at = reinterpret_cast<const uchar *>(bits) + e * 10 / 8;
        const unsigned rest = (unsigned(at[0]) | unsigned(at[1]) << 8) >> (e * 10 % 8) & 0x3FFu;
        std::memcpy(id, bytes, 6);
        id[6] = char(0x40 | (rest & 0x0F));
        id[7] = bytes[6];
        id[8] = char(0x80 | (rest >> 4));
        std::memcpy(id + 9, bytes + 7, 7);
    }
    return true;
}

// The entries a chunk's stream of lengths and texts holds; nothing when it is no such stream.
std::optional<qsizetype> entryCount(QByteArrayView texts)
{
    qsizetype count = 0;
    const uchar *at = bytes(texts);
    const uchar *end = at + texts.size();
    while (at < end) {
        const quint64 size = readVarint(at, end);
        if (size > quint64(end - at))
            return std::nullopt;
        at += size;
        ++count;
    }
    return count;
}

// The chunk of its two streams (splitChunk()) into `room`; false when they do not fit together.
// Room past the end of the buffers a chunk is joined from and into, for copies of whole blocks.
constexpr qsizetype kCopySlack = 16;
bool joinChunk(QByteArrayView texts, QByteArrayView ids, QByteArray &room)
{
    room.resize(texts.size() + ids.size() + kCopySlack);
    char *out = room.data();
    const uchar *at = bytes(texts);
    const uchar *end = at + texts.size();
    const char *id = ids.data();
    const char *idsEnd = id + ids.size();
    while (at < end) {
        const uchar *entry = at;
        const quint64 size = readVarint(at, end);
        if (size > quint64(end - at) || idsEnd - id < 16)
            return false;
        at += size;
        // An entry's text is mostly short: copied in blocks (as far as 15 bytes past it, which
        // its id then covers) rather than in a call of the library's each.
        const size_t length = size_t(at - entry);
        if (length <= 128) {
            for (size_t done = 0; done < length; done += 16)
                std::memcpy(out + done, entry + done, 16);
        } else {
            std::memcpy(out, entry, length);
        }
        out += length;
        std::memcpy(out, id, 16);
        out += 16;
        id += 16;
    }
    return id == idsEnd;
}

// Whether bytes are as random as the ids the program makes, squeezed: no byte much more common
// than the others, and about as many of the 256 values seen as random bytes show. Of such bytes
// zstd shrinks none (it codes them, to store them as they are); ids of another making may shrink.
bool looksRandom(QByteArrayView bytes)
{
    std::array<quint32, 256> counts{};
    for (const char c : bytes)
        ++counts[uchar(c)];
    quint32 most = 0;
    int seen = 0;
    for (const quint32 count : counts) {
        most = std::max(most, count);
        seen += count != 0 ? 1 : 0;
    }
    // Of n random bytes a value is seen m = n / 256 times, give or take a few square roots of m
    // (at most 2m + 12 here), and 256 (1 - e^(-m)) values are seen, give or take about 5.
    const auto size = quint64(bytes.size());
    const double values = 256 * (1 - std::exp(-double(size) / 256));
    return quint64(most) * 256 <= 2 * size + 12 * 256 && seen + 24 >= values;
}

// A chunk laid out in one buffer as its frame with a dictionary holds it: the size of its first
// stream (its entries' lengths and texts) and whether its ids are squeezed, that stream, then its
// ids, squeezed when all of them are random; the first block ends with the texts. Squeezed ids
// that look random are the frame's last block as they are (packLaid()'s storeLast).
struct LaidChunk
{
    QByteArray room; // kept from chunk to chunk
    QByteArrayView laid;
    size_t textsEnd = 0;
    bool storeIds = false;
};

// False when the chunk is not as store() writes it.
bool layChunk(QByteArrayView chunk, LaidChunk &into)
{
    // The texts from just past room for the head on, the ids past room for all of the chunk.
    const qsizetype size = chunk.size();
    into.room.resize(qsizetype(kMaxVarintBytes) + 2 * size);
    char *const texts = into.room.data() + kMaxVarintBytes;
    char *const ids = texts + size;
    char *text = texts;
    char *id = ids;
    const bool split = forEachStoredEntry(chunk, [&text, &id](QByteArrayView entry, const char *entryId) {
        std::memcpy(text, entry.data(), size_t(entry.size()));
        text += entry.size();
        std::memcpy(id, entryId, 16);
        id += 16;
    });
    if (!split)
        return false;
    const QByteArrayView allIds(ids, id - ids);
    const bool random = allRandom(allIds);
    char *end = text;
    into.storeIds = false;
    if (random) {
        squeezeIds(allIds, text);
        end += squeezedSize(allIds.size() / kIdBytes);
        into.storeIds = looksRandom(QByteArrayView(text, end - text));
    } else {
        std::memmove(text, ids, size_t(allIds.size()));
        end += allIds.size();
    }
    char head[kMaxVarintBytes];
    const auto headBytes = size_t(writeVarint(head, quint64(text - texts) << 1 | quint64(random)) - head);
    char *const start = texts - headBytes;
    std::memcpy(start, head, headBytes);
    into.laid = QByteArrayView(start, end - start);
    into.textsEnd = size_t(text - start);
    return true;
}

} // namespace

std::shared_ptr<const ChunkDictionary> ChunkDictionary::train(const std::vector<QByteArrayView> &chunks)
{
    QByteArray samples;
    std::vector<size_t> sizes;
    QByteArray texts;
    QByteArray ids;
    for (const QByteArrayView chunk : chunks) {
        if (samples.size() >= maxTrainingBytes)
            break;
        if (!splitChunk(chunk, texts, ids) || texts.isEmpty())
            continue;
        samples.append(texts);
        sizes.push_back(size_t(texts.size()));
    }
    if (samples.size() < minTrainingBytes)
        return nullptr;
    // One pass of zstd's fast trainer over tables of 2^16 (6 * 2^16 bytes: 384 KB): a few
    // milliseconds a megabyte, where its defaults (2^20, four passes) take ten times as long and
    // 12 MB more, for a dictionary that packs the same chunks no smaller (0.05 %).
    ZDICT_fastCover_params_t params{};
    params.k = 1000; // segment size
    params.d = 8; // dmer size
    params.f = 16; // log2 of the frequency table
    params.accel = 1;
    params.nbThreads = 1;
    params.zParams.compressionLevel = chunkLevel;
    QByteArray trained(trainedBytes, Qt::Uninitialized);
    // The fast trainer's parameters are laid out as the headers built against say; a libzstd of
    // another version (an upgrade since) gets the stable trainer instead.
    const size_t size = ZSTD_versionNumber() == ZSTD_VERSION_NUMBER
        ? ZDICT_trainFromBuffer_fastCover(trained.data(), size_t(trained.size()), samples.constData(), sizes.data(),
                                          unsigned(sizes.size()), params)
        : ZDICT_trainFromBuffer(trained.data(), size_t(trained.size()), samples.constData(), sizes.data(),
                                unsigned(sizes.size()));
    if (ZDICT_isError(size))
        return nullptr;
    trained.truncate(qsizetype(size));
    trained.append(QCryptographicHash::hash(trained, kDictionaryDigest));
    return make(trained);
}

QByteArray packChunk(QByteArrayView chunk, const ChunkDictionary *dictionary)
{
    if (dictionary) {
        // A context of its own for the dictionary's frames, so that the plain ones stay as they
        // were; one per thread, as below.
        thread_local std::unique_ptr<ZSTD_CCtx, CompressionContext> context(ZSTD_createCCtx());
        thread_local LaidChunk laid;
        if (context && layChunk(chunk, laid)) {
            const std::array<size_t, 2> ends{laid.textsEnd, size_t(laid.laid.size())};
            QByteArray packed =
                packLaid(context.get(), laid.laid, ends, chunkLevel, dictionary->tables().compress, 0, laid.storeIds);
            if (!packed.isEmpty() && packed.size() < chunk.size())
                return packed;
        }
    }
    // One context per thread: a sync packs on each of its reading threads.
    thread_local std::unique_ptr<ZSTD_CCtx, CompressionContext> context(ZSTD_createCCtx());
    const size_t bound = ZSTD_compressBound(size_t(chunk.size()));
    QByteArray packed(qsizetype(bound), Qt::Uninitialized);
    const size_t size = context
        ? ZSTD_compressCCtx(context.get(), packed.data(), bound, chunk.data(), size_t(chunk.size()), chunkLevel)
        : 0;
    if (!context || ZSTD_isError(size) || qsizetype(size) >= chunk.size())
        return chunk.toByteArray();
    packed.truncate(qsizetype(size));
    return packed;
}

namespace {

bool isFrame(QByteArrayView stored)
{
    return stored.size() >= qsizetype(kZstdMagic.size())
        && std::memcmp(stored.data(), kZstdMagic.data(), kZstdMagic.size()) == 0;
}

} // namespace

quint32 chunkDictionaryOf(QByteArrayView stored)
{
    return isFrame(stored) ? quint32(ZSTD_getDictID_fromFrame(stored.data(), size_t(stored.size()))) : 0;
}

std::optional<QByteArrayView> unpackChunk(QByteArrayView stored, QByteArray &room, const ChunkDictionary *dictionary)
{
    if (!isFrame(stored))
        return stored;
    const unsigned long long size = ZSTD_getFrameContentSize(stored.data(), size_t(stored.size()));
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR || size > kMaxChunkBytes)
        return std::nullopt;
    thread_local std::unique_ptr<ZSTD_DCtx, CompressionContext> context(ZSTD_createDCtx());
    if (!context)
        return std::nullopt;
    const quint32 named = chunkDictionaryOf(stored);
    if (named == 0) {
        room.resize(qsizetype(size));
        const size_t made =
            ZSTD_decompressDCtx(context.get(), room.data(), size_t(size), stored.data(), size_t(stored.size()));
        if (ZSTD_isError(made) || made != size)
            return std::nullopt;
        return QByteArrayView(room);
    }
    // A frame that names a dictionary holds the chunk's two streams.
    if (!dictionary || dictionary->id() != named)
        return std::nullopt;
    thread_local QByteArray unpacked;
    unpacked.resize(qsizetype(size) + kCopySlack);
    const size_t made = ZSTD_decompress_usingDDict(context.get(), unpacked.data(), size_t(size), stored.data(),
                                                   size_t(stored.size()), dictionary->tables().decompress);
    if (ZSTD_isError(made) || made != size)
        return std::nullopt;
    const uchar *at = bytes(unpacked);
    const uchar *end = at + size;
    const quint64 head = readVarint(at, end);
    const quint64 textBytes = head >> 1;
    if (textBytes > quint64(end - at))
        return std::nullopt;
    const auto texts = QByteArrayView(reinterpret_cast<const char *>(at), qsizetype(textBytes));
    QByteArrayView ids(reinterpret_cast<const char *>(at + textBytes), end - at - qsizetype(textBytes));
    thread_local QByteArray expanded;
    if (head & 1) {
        const std::optional<qsizetype> count = entryCount(texts);
        if (!count || !expandIds(ids, *count, expanded))
            return std::nullopt;
        ids = expanded;
    }
    if (!joinChunk(texts, ids, room))
        return std::nullopt;
    return QByteArrayView(room).chopped(kCopySlack);
}

namespace {

// What a packed row begins with: no slot is this large. A row of the versions before packed
// whole; one of this version packed as its streams (RowStreams).
constexpr char kPackedRow = '\xFF';
constexpr char kStreamedRow = '\xFE';
static_assert(blockSessions < 0xFE);

// A block's row of one bucket taken apart into four streams of like bytes, packed as one zstd
// frame of a block each (so that each has its own statistics): the row's frame (slots, parts'
// sizes and heads, directories), the grams' entries, their single positions (a byte each, mostly
// small), and the positions of the escaped entries. Apart, each with its own statistics, they
// pack about 8 % smaller than the row whole (zstd codes a block's literals with one table). The
// streams are put back together from the frame, which says how long each gram's entries and
// positions are: the row comes back byte for byte.
struct RowStreams
{
    enum Stream { Frame, Entries, Singles, Escaped, Count };
    std::array<QByteArray, Count> streams;

    // A gram's directory item read past its scalars: the sizes of its entries and its positions.
    static std::pair<quint64, quint64> dataSizes(const uchar *&directory, const uchar *directoryEnd)
    {
        readVarint(directory, directoryEnd);
        readVarint(directory, directoryEnd);
        const quint64 entryBytes = readVarint(directory, directoryEnd);
        return {entryBytes, readVarint(directory, directoryEnd)};
    }

    // The entries a gram's entries block lists (a bitmap's bits, or its gaps).
    static quint64 entryCount(const uchar *at, const uchar *end)
    {
        if (at == end)
            return 0;
        quint64 count = 0;
        if (*at++ == kBitmap) {
            for (; end - at >= 8; at += 8) {
                quint64 word = 0;
                std::memcpy(&word, at, 8);
                count += quint64(bitCount(word));
            }
            for (; at < end; ++at)
                count += quint64(bitCount(*at));
            return count;
        }
        // A gap ends at each byte without the high bit.
        for (; at < end; ++at)
            count += quint64(!(*at & 0x80));
        return count;
    }

    // The row of the streams; false when they do not fit together (damage).
    bool join(QByteArray &row) const
    {
        qsizetype total = 0;
        for (const QByteArray &stream : streams)
            total += stream.size();
        row.resize(total);
        char *const start = row.data();
        char *out = start;
        char *const outEnd = start + total;
        const uchar *frame = bytes(streams[Frame]);
        const uchar *frameEnd = frame + streams[Frame].size();
        std::array<const uchar *, Count> at{};
        std::array<const uchar *, Count> end{};
        for (int s = Entries; s < Count; ++s) {
            at[s] = bytes(streams[s]);
            end[s] = at[s] + streams[s].size();
        }
        const auto take = [&out, outEnd](const uchar *&from, const uchar *to, quint64 size) {
            if (size > quint64(to - from) || size > quint64(outEnd - out))
                return false;
            if (size != 0)
                std::memcpy(out, from, size_t(size));
            out += size;
            from += size;
            return true;
        };
        while (frame < frameEnd) {
            const uchar *head = frame++;
            const quint64 size = readVarint(frame, frameEnd);
            const uchar *directory = frame;
            const quint64 count = readVarint(directory, frameEnd);
            const quint64 directorySize = readVarint(directory, frameEnd);
            if (directorySize > quint64(frameEnd - directory))
                return false;
            const uchar *directoryEnd = directory + directorySize;
            char *const part = out + (frame - head);
            if (!take(head, directoryEnd, quint64(directoryEnd - head)))
                return false;
            for (quint64 g = 0; g < count; ++g) {
                if (directory >= directoryEnd)
                    return false;
                const auto [entryBytes, positionBytes] = dataSizes(directory, directoryEnd);
                const uchar *entries = at[Entries];
                if (!take(at[Entries], end[Entries], entryBytes))
                    return false;
                const quint64 singles = std::min(entryCount(entries, at[Entries]), positionBytes);
                if (!take(at[Singles], end[Singles], singles)
                    || !take(at[Escaped], end[Escaped], positionBytes - singles))
                    return false;
            }
            if (directory != directoryEnd || quint64(out - part) != size)
                return false;
            frame = directoryEnd;
        }
        return out == outEnd && at[Entries] == end[Entries] && at[Singles] == end[Singles]
            && at[Escaped] == end[Escaped];
    }
};

// A row's streams laid out in one buffer as its frame holds them: the sizes of the first three,
// then the four one after another, each ending a block but the frame's, whose block the sizes
// share.
class LaidRow
{
public:
    // False when the row is not as rowOf() writes it (left packed whole).
    bool lay(QByteArrayView row)
    {
        begin(size_t(row.size()));
        const uchar *at = bytes(row);
        const uchar *end = at + row.size();
        while (at < end) {
            const uchar *slot = at++;
            const auto partSize = readVarint(at, end);
            if (partSize > quint64(end - at))
                return false;
            put(RowStreams::Frame, slot, at, end);
            if (!layPart(at, at + partSize))
                return false;
            at += partSize;
        }
        finish();
        return true;
    }
    // The row of the parts (rowOf()'s), laid out without it; false when a part is not as
    // store() writes it.
    bool lay(const std::array<QByteArrayView, blockSessions> &parts)
    {
        begin(rowSize(parts));
        for (size_t s = 0; s < parts.size(); ++s) {
            const QByteArrayView part = parts[s];
            if (part.isEmpty())
                continue;
            // The slot and the part's size, as rowOf() writes them.
            char *&frame = m_out[RowStreams::Frame];
            *frame++ = char(s);
            frame = writeVarint(frame, quint64(part.size()));
            if (!layPart(bytes(part), bytes(part) + part.size()))
                return false;
        }
        finish();
        return true;
    }

    QByteArrayView laid() const { return m_laid; }
    // Where each stream ends in laid().
    std::span<const size_t> ends() const { return m_ends; }

private:
    static constexpr size_t kSizesRoom = (RowStreams::Escaped - RowStreams::Frame) * kMaxVarintBytes;
    static constexpr size_t kBlockCopy = 16;

    // Each stream is written from its own start, a row's size apart (none is longer) and the
    // slack of put(), past room for the sizes; finish() moves them together.
    void begin(size_t size)
    {
        m_stride = size + kBlockCopy;
        m_room.resize(qsizetype(kSizesRoom + RowStreams::Count * m_stride));
        for (size_t s = 0; s < m_out.size(); ++s)
            m_out[s] = streamStart(s);
    }
    char *streamStart(size_t stream) { return m_room.data() + kSizesRoom + stream * m_stride; }

    void finish()
    {
        std::array<size_t, RowStreams::Count> sizes{};
        char *const first = streamStart(0);
        char *to = first;
        for (size_t s = 0; s < sizes.size(); ++s) {
            sizes[s] = size_t(m_out[s] - streamStart(s));
            if (s > 0)
                std::memmove(to, streamStart(s), sizes[s]);
            to += sizes[s];
        }
        char head[kSizesRoom];
        char *headEnd = head;
        for (size_t s = RowStreams::Frame; s < RowStreams::Escaped; ++s)
            headEnd = writeVarint(headEnd, quint64(sizes[s]));
        const auto headBytes = size_t(headEnd - head);
        char *const start = first - headBytes;
        std::memcpy(start, head, headBytes);
        m_laid = QByteArrayView(start, to - start);
        size_t blockEnd = headBytes;
        for (size_t s = 0; s < sizes.size(); ++s) {
            blockEnd += sizes[s];
            m_ends[s] = blockEnd;
        }
    }

    // The bytes from `from` to `to` onto the stream; `readable` is where those that may be read
    // end.
    void put(int stream, const uchar *from, const uchar *to, const uchar *readable)
    {
        const auto size = size_t(to - from);
        char *&out = m_out[size_t(stream)];
        // Most are a few bytes: copied as one block of kBlockCopy (past them into the stream's
        // slack) rather than in a call of the library's each.
        if (size <= kBlockCopy && readable - from >= qsizetype(kBlockCopy))
            std::memcpy(out, from, kBlockCopy);
        else
            std::memcpy(out, from, size);
        out += size;
    }

    bool layPart(const uchar *at, const uchar *end)
    {
        const uchar *head = at;
        const quint64 count = readVarint(at, end);
        const quint64 directorySize = readVarint(at, end);
        if (directorySize > quint64(end - at))
            return false;
        const uchar *directory = at;
        const uchar *directoryEnd = at + directorySize;
        put(RowStreams::Frame, head, directoryEnd, end);
        const uchar *data = directoryEnd;
        for (quint64 g = 0; g < count; ++g) {
            if (directory >= directoryEnd)
                return false;
            const auto [entryBytes, positionBytes] = RowStreams::dataSizes(directory, directoryEnd);
            if (entryBytes > quint64(end - data) || positionBytes > quint64(end - data) - entryBytes)
                return false;
            const quint64 singles = std::min(RowStreams::entryCount(data, data + entryBytes), positionBytes);
            put(RowStreams::Entries, data, data + entryBytes, end);
            data += entryBytes;
            put(RowStreams::Singles, data, data + singles, end);
            put(RowStreams::Escaped, data + singles, data + positionBytes, end);
            data += positionBytes;
        }
        return directory == directoryEnd && data == end;
    }

    QByteArray m_room; // kept from row to row
    size_t m_stride = 0;
    std::array<char *, RowStreams::Count> m_out{};
    QByteArrayView m_laid;
    std::array<size_t, RowStreams::Count> m_ends{};
};

} // namespace

namespace {

// The streams of the row laid out, packed behind their mark; empty when the library fails.
QByteArray packLaidRow(const LaidRow &laid)
{
    thread_local std::unique_ptr<ZSTD_CCtx, CompressionContext> context(ZSTD_createCCtx());
    if (!context)
        return QByteArray();
    QByteArray packed = packLaid(context.get(), laid.laid(), laid.ends(), rowLevel, nullptr, 1);
    if (!packed.isEmpty())
        packed[0] = kStreamedRow;
    return packed;
}

// The row as packRow() stores it, given what packLaidRow() made of it.
QByteArray packedRow(QByteArrayView row, QByteArray packed)
{
    if (packed.isEmpty()) {
        const QByteArray whole = packChunk(row);
        packed.reserve(whole.size() + 1);
        packed.append(kPackedRow);
        packed.append(whole);
    }
    if (packed.size() >= row.size())
        return row.toByteArray();
    return packed;
}

} // namespace

QByteArray packRow(QByteArrayView row)
{
    if (row.isEmpty())
        return QByteArray();
    thread_local LaidRow laid;
    return packedRow(row, laid.lay(row) ? packLaidRow(laid) : QByteArray());
}

QByteArray packRow(const std::array<QByteArrayView, blockSessions> &parts)
{
    const size_t size = rowSize(parts);
    if (size == 0)
        return QByteArray();
    thread_local LaidRow laid;
    // The row itself only when its streams could not be packed, or packed no smaller.
    if (laid.lay(parts)) {
        QByteArray packed = packLaidRow(laid);
        if (!packed.isEmpty() && size_t(packed.size()) < size)
            return packed;
    }
    return packRow(rowOf(parts));
}

std::optional<QByteArrayView> unpackRow(QByteArrayView stored, QByteArray &room)
{
    if (stored.isEmpty() || (stored.front() != kPackedRow && stored.front() != kStreamedRow))
        return stored;
    const QByteArrayView frame = stored.sliced(1);
    // Only a frame follows the mark (a chunk that packChunk() left as it is would not).
    if (frame.size() < qsizetype(kZstdMagic.size())
        || std::memcmp(frame.data(), kZstdMagic.data(), kZstdMagic.size()) != 0)
        return std::nullopt;
    if (stored.front() == kPackedRow)
        return unpackChunk(frame, room);
    thread_local QByteArray unpacked;
    thread_local RowStreams streams;
    const std::optional<QByteArrayView> whole = unpackChunk(frame, unpacked);
    if (!whole)
        return std::nullopt;
    const uchar *at = bytes(*whole);
    const uchar *end = at + whole->size();
    std::array<quint64, RowStreams::Count> sizes{};
    for (int s = RowStreams::Frame; s < RowStreams::Escaped; ++s)
        sizes[size_t(s)] = readVarint(at, end);
    for (int s = RowStreams::Frame; s < RowStreams::Count; ++s) {
        const quint64 size = s == RowStreams::Escaped ? quint64(end - at) : sizes[size_t(s)];
        if (size > quint64(end - at))
            return std::nullopt;
        streams.streams[size_t(s)] = QByteArray::fromRawData(reinterpret_cast<const char *>(at), qsizetype(size));
        at += size;
    }
    const bool joined = streams.join(room);
    for (QByteArray &stream : streams.streams)
        stream.clear();
    if (!joined)
        return std::nullopt;
    return QByteArrayView(room);
}

std::optional<EntryText> entryIn(QByteArrayView chunk, qsizetype firstEntry, qsizetype entry)
{
    const uchar *at = bytes(chunk);
    const uchar *end = at + chunk.size();
    for (qsizetype e = firstEntry; at < end; ++e) {
        const auto size = qsizetype(readVarint(at, end));
        if (end - at < size + 16)
            return std::nullopt;
        if (e == entry) {
            EntryText found;
            found.text = decode(QByteArrayView(reinterpret_cast<const char *>(at), size));
            found.id = QUuid::fromRfc4122(QByteArrayView(reinterpret_cast<const char *>(at + size), 16));
            return found;
        }
        at += size + 16;
    }
    return std::nullopt;
}

QList<EntryText> entriesIn(QByteArrayView chunk)
{
    QList<EntryText> found;
    const uchar *at = bytes(chunk);
    const uchar *end = at + chunk.size();
    while (at < end) {
        const auto size = qsizetype(readVarint(at, end));
        if (end - at < size + 16)
            break;
        found.append({decode(QByteArrayView(reinterpret_cast<const char *>(at), size)),
                      QUuid::fromRfc4122(QByteArrayView(reinterpret_cast<const char *>(at + size), 16))});
        at += size + 16;
    }
    return found;
}

QByteArray textsRow(const QList<std::pair<qsizetype, QByteArray>> &chunks)
{
    size_t size = varintBytes(quint64(chunks.size()));
    for (const auto &[first, data] : chunks)
        size += varintBytes(quint64(first)) + varintBytes(quint64(data.size())) + size_t(data.size());
    QByteArray row(qsizetype(size), Qt::Uninitialized);
    char *at = writeVarint(row.data(), quint64(chunks.size()));
    for (const auto &[first, data] : chunks) {
        at = writeVarint(at, quint64(first));
        at = writeVarint(at, quint64(data.size()));
    }
    for (const auto &chunk : chunks) {
        std::memcpy(at, chunk.second.data(), size_t(chunk.second.size()));
        at += chunk.second.size();
    }
    return row;
}

bool chunksOfRow(QByteArrayView row, std::vector<std::pair<qsizetype, QByteArrayView>> &chunks)
{
    chunks.clear();
    const uchar *at = bytes(row);
    const uchar *end = at + row.size();
    if (at == end)
        return false;
    // A chunk's first entry and size take two bytes at least, and it holds one byte or more.
    const quint64 count = readVarint(at, end);
    if (count == 0 || count > quint64(end - at) / 3)
        return false;
    // The directory read twice: for the chunks' total size, then for where each one is.
    const uchar *const directory = at;
    quint64 total = 0;
    quint64 last = 0;
    for (quint64 c = 0; c < count; ++c) {
        if (at == end)
            return false;
        const quint64 first = readVarint(at, end);
        if (at == end)
            return false;
        const quint64 size = readVarint(at, end);
        // The chunks' first entries rise from 1 (entry 0, the header, is in none).
        if (first <= last || first >= quint64(maxEntries) || size == 0 || size > quint64(row.size()))
            return false;
        last = first;
        total += size;
    }
    if (total != quint64(end - at))
        return false;
    const uchar *chunk = at;
    at = directory;
    chunks.reserve(size_t(count));
    for (quint64 c = 0; c < count; ++c) {
        const auto first = qsizetype(readVarint(at, end));
        const auto size = qsizetype(readVarint(at, end));
        chunks.emplace_back(first, QByteArrayView(reinterpret_cast<const char *>(chunk), size));
        chunk += size;
    }
    return true;
}

} // namespace tovra::SearchPostings
