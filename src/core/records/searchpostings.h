#pragma once

#include "core/records/searchedtexts.h"
#include "core/records/transcriptsession.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace tovra::SearchPostings {

// What the index of saved sessions keeps of each session's searched text, so that a search is
// answered from it with the history search's own rules (HistorySearch::tokens, CaseFold): which
// entries hold a token, how many entries are hits, and the text of the first few, without
// reading a session file.
//
// A session's searched text is a list of entries: 0 is the header (HistorySearch::header), then
// each line's text, then each chat message's text. Each entry is read as its folded scalars
// (CaseFold::scalar on each scalar, a lone surrogate standing for itself, so that a position is
// one scalar); every pair of neighbouring scalars is a gram, kept with the entries that hold it
// and its positions (scalar offsets) in each, and every scalar is kept with the entries that
// hold it, as the gram (scalar, `anyScalar`). That makes every answer exact:
//
// - a token of one scalar is in the entries of its (scalar, anyScalar);
// - a token of two scalars is its gram;
// - a longer token t0…tk-1 is in an entry when the grams (t_o, t_o+1) that cover it (o = 0, 2,
//   4, …, and k-2) are at positions p+o of that entry for one p.
//
// The grams of one session are spread over `buckets` parts by a hash of the gram, so that a
// query reads the few parts its grams are in; the parts of the sessions of one block of
// `blockSessions` session numbers are kept together in one row per bucket (blockRow), so that a
// query reads a row per bucket and block, and a change of one session rewrites only its block.
// The texts of the entries (as written, for excerpts) are kept in chunks of a few kilobytes, the
// first of each session (its head) apart and smaller.
//
// Pure functions; any thread.

constexpr int bucketBits = 8;
constexpr int buckets = 1 << bucketBits;
constexpr int blockBits = 6;
constexpr int blockSessions = 1 << blockBits;
// Beyond every scalar (at most U+10FFFF, a lone surrogate included): the second of the gram that
// stands for a scalar alone.
constexpr char32_t anyScalar = 0x110000;
// The entries of a session are numbered below this (a chunk's key holds its first entry).
constexpr qsizetype maxEntries = qsizetype(1) << 24;

// The bucket of a gram.
int bucketOf(char32_t first, char32_t second);

// ---- Scalars as bytes ----
// Every scalar and anyScalar as one self-delimiting sequence of 1 to 4 bytes: UTF-8's patterns,
// also for lone surrogates, with U+0000 as C0 80, so that no byte is 0 and no sequence is a
// prefix of another. The grams handed to the full-text pre-filter and the stored texts use it.
void appendScalar(QByteArray &out, char32_t scalar);
// The scalar at `at`, which moves past it; at the end or on a broken sequence, U+FFFD and the
// rest of the sequence skipped.
char32_t readScalar(const char *&at, const char *end);
QByteArray encode(QStringView text);
QString decode(QByteArrayView bytes);

// ---- Writing ----

// A session as the index stores it.
struct Stored
{
    // The session's part of each bucket (empty when it has no gram there).
    std::array<QByteArray, buckets> parts;
    // Its distinct grams (gramList): what the pre-filter indexes.
    QByteArray grams;
    // The texts of its entries from 1 on, in chunks: (first entry, data); the first one, when
    // there is one, is the head.
    QList<std::pair<qsizetype, QByteArray>> chunks;
    // The number of entries (the header included).
    qsizetype entries = 0;
};
Stored store(const TranscriptSession &session);
// The same of a session file's searched texts (json::decodePaddedSearchedTexts): the bytes that
// store() makes of the record the file holds, read from the file's UTF-8 as it stands.
Stored store(const SearchedTexts &texts);

// The slot of a session in its block, and the block.
inline qint64 blockOf(qint64 number)
{
    return number >> blockBits;
}
inline int slotOf(qint64 number)
{
    return int(number & (blockSessions - 1));
}

// A block's row of one bucket with the session's part replaced (an empty part removes it). The
// part it held is appended to *old when given.
QByteArray withPart(QByteArrayView row, int slot, QByteArrayView part, QByteArray *old = nullptr);
// The part of the session in a block's row; empty when it has none.
QByteArrayView partOf(QByteArrayView row, int slot);
// Every session's part of a block's row, by slot.
void partsOf(QByteArrayView row, std::array<QByteArrayView, blockSessions> &parts);
// The block's row of those parts (empty ones left out): partsOf() the other way, in one pass,
// where withPart() for each changed slot would copy the row once per change.
QByteArray rowOf(const std::array<QByteArrayView, blockSessions> &parts);
// The grams a part lists, appended.
void appendGrams(QByteArrayView part, std::vector<std::pair<char32_t, char32_t>> &grams);
// Distinct grams as one text: each gram's two scalars encoded, sorted, each once.
QByteArray gramList(std::vector<std::pair<char32_t, char32_t>> grams);

// ---- Reading ----

// A query: its tokens as scalars, the grams a match reads and the pre-filter's expression.
class Plan
{
public:
    explicit Plan(const QStringList &tokens);

    bool isEmpty() const { return m_tokens.empty(); }
    qsizetype tokenCount() const { return qsizetype(m_tokens.size()); }
    // The FTS5 expression of the pre-filter: every token's grams (a one-scalar token's gram of the
    // scalar alone) ANDed, each a quoted string, so that no text of a query is read as query
    // syntax.
    const QByteArray &match() const { return m_match; }
    // The buckets whose parts a match reads, ascending.
    const QList<int> &buckets() const { return m_buckets; }

    // What one session's parts (those of buckets(), in that order) say: nothing when a token is
    // in no entry; otherwise the number of entries from 1 on that hold a token, and the
    // first `first` of them, each with the first token (in query order) it holds.
    struct Hit
    {
        qsizetype entry = 0;
        qsizetype token = 0;
    };
    struct Outcome
    {
        qsizetype hitCount = 0;
        QList<Hit> first;
    };
    // One gram of a part: its scalars, then its entries and positions as stored.
    struct Gram
    {
        char32_t first = 0;
        char32_t second = 0;
        QByteArrayView entries;
        QByteArrayView positions;
    };
    // What match() works in, kept from one session to the next.
    class Scratch
    {
    public:
        Scratch();
        ~Scratch();
        Scratch(const Scratch &) = delete;
        Scratch &operator=(const Scratch &) = delete;

    private:
        friend class Plan;
        class Positions;
        std::vector<std::vector<quint64>> sets; // each token's entries, as bits
        std::vector<quint64> other;
        std::vector<quint64> earlier; // the entries of the tokens matched before, as bits
        std::vector<quint64> kept;
        std::vector<std::vector<quint64>> candidates; // each placed token's entries of every gram
        std::vector<std::vector<Gram>> tokenGrams; // and those grams
        std::vector<Gram> grams;
        std::vector<Positions> positions;
        std::vector<quint32> starts;
        std::vector<quint32> others;
    };
    // False when a token is in no entry; else `outcome` (whose room is kept from one session to
    // the next) holds the session's.
    bool match(const std::vector<QByteArrayView> &parts, qsizetype entries, qsizetype first, Scratch &scratch,
               Outcome &outcome) const;

private:
    struct Token
    {
        std::vector<char32_t> scalars;
        // The grams whose positions decide (offsets into the token); one for a token of two
        // scalars; none for one scalar.
        std::vector<qsizetype> cover;
    };
    // The part of a bucket among those handed to match().
    QByteArrayView partOf(const std::vector<QByteArrayView> &parts, char32_t first, char32_t second) const;
    // The entries that hold each gram that covers a token of three scalars or more, into `set`
    // (scratch.grams holds those grams); false when an entry holds none.
    bool coveredEntries(const Token &token, const std::vector<QByteArrayView> &parts, size_t words, Scratch &scratch,
                        std::vector<quint64> &set) const;
    // Of the entries in `set`, those in which the covering grams follow one another at their
    // offsets (scratch.grams, their positions read from the start); but the entries that another
    // token holds (scratch.earlier) are hits whatever this token says: they are asked only while
    // no other entry holds this token, up to the first that does. The set is empty when no entry
    // holds the token.
    void keepPlaced(const Token &token, Scratch &scratch, std::vector<quint64> &set) const;
    // Of the entries of `set` (those among `among` or not among `outside`, when given), those that
    // hold the token stay and the others leave; with `firstOnly`, the first that holds it alone
    // stays of those. Whether one does.
    bool placed(const Token &token, Scratch &scratch, std::vector<quint64> &set, const std::vector<quint64> *among,
                const std::vector<quint64> *outside, bool firstOnly) const;
    // Whether the entry holds the token (the t-th), one that keepPlaced() did not ask.
    bool holdsPlaced(size_t t, quint64 entry, Scratch &scratch) const;
    // The first token (in query order) that the entry (a hit) holds.
    qsizetype firstTokenOf(quint64 entry, Scratch &scratch) const;
    // Whether the entry keepPlaced() looks at holds the token at any start, from every position
    // of its covering grams.
    bool anyStart(const Token &token, Scratch &scratch) const;
    // The outcome of the tokens' sets of entries (scratch.sets).
    void countHits(qsizetype first, Scratch &scratch, Outcome &outcome) const;

    std::vector<Token> m_tokens;
    QByteArray m_match;
    QList<int> m_buckets;
    std::array<qint16, SearchPostings::buckets> m_bucketIndex{}; // into m_buckets, -1 for none
};

// ---- Stored texts ----
// A dictionary of zstd trained on the texts of chunks (their entries' texts, without their ids),
// with which the chunks of an index pack about a sixth smaller: chunks are a few kilobytes each,
// too small to learn the words and the scalars' statistics that every session shares. The index
// keeps it in a table of its own (SessionIndex); the frame of a chunk packed with it names its
// id. Immutable once made: shared by every thread that packs or unpacks with it.
class ChunkDictionary
{
public:
    // The largest dictionary an index may hold: one of more bytes is damage.
    static constexpr qsizetype maxBytes = qsizetype(1) << 20;
    // What train() makes, and what it reads at most and at least of the chunks' texts.
    static constexpr qsizetype trainedBytes = qsizetype(32) << 10;
    static constexpr qsizetype maxTrainingBytes = qsizetype(1) << 20;
    static constexpr qsizetype minTrainingBytes = qsizetype(256) << 10;

    ~ChunkDictionary();
    ChunkDictionary(const ChunkDictionary &) = delete;
    ChunkDictionary &operator=(const ChunkDictionary &) = delete;

    // The dictionary of these bytes (as bytes() gave them); nothing when they are none, or not as
    // bytes() gave them (damage).
    static std::shared_ptr<const ChunkDictionary> make(QByteArrayView stored);
    // A dictionary trained on the texts of these chunks (unpacked, as store() makes them): those
    // of the first chunks up to maxTrainingBytes; nothing when they hold less than
    // minTrainingBytes or the training fails.
    static std::shared_ptr<const ChunkDictionary> train(const std::vector<QByteArrayView> &chunks);

    // The id its frames name (never 0).
    quint32 id() const { return m_id; }
    // As the index stores it: zstd's dictionary, then its digest (a dictionary changed in any
    // byte is no dictionary).
    const QByteArray &bytes() const { return m_bytes; }
    // The library's forms of it, to compress and to decompress with (searchpostings.cpp).
    struct Tables;
    const Tables &tables() const { return *m_tables; }

private:
    ChunkDictionary(QByteArray bytes, quint32 id, std::unique_ptr<Tables> tables);

    QByteArray m_bytes;
    quint32 m_id = 0;
    std::unique_ptr<Tables> m_tables; // the library's compression and decompression forms
};

// A chunk of texts as the index stores it: compressed (zstd, level chunkLevel), or as it is when
// that saves nothing. A stored chunk that begins with zstd's frame magic is compressed; no chunk
// as store() writes it begins so (a chunk starts with a length, then an encoded scalar, and
// 0xB5 starts none), so the chunks of an index of an earlier version, kept as they were, read the
// same. With a dictionary, the chunk is packed as two streams in a block each (its entries'
// lengths and texts, then their ids, which are random and would only spoil the texts'
// statistics; ids that look random are in their block as they are, as zstd would store them)
// in a frame that names the dictionary; a frame that names none holds the chunk whole, as before.
constexpr int chunkLevel = 3;
QByteArray packChunk(QByteArrayView chunk, const ChunkDictionary *dictionary = nullptr);
// The dictionary a stored chunk's frame names; 0 for none (a chunk packed without one, or not
// packed).
quint32 chunkDictionaryOf(QByteArrayView stored);
// The chunk packChunk() stored: the stored bytes themselves when they are not compressed, else
// the chunk unpacked into `room` (whose room is kept from one to the next); nothing when the
// bytes are no such chunk (damage), among them a frame that names a dictionary other than
// `dictionary`.
std::optional<QByteArrayView> unpackChunk(QByteArrayView stored, QByteArray &room,
                                          const ChunkDictionary *dictionary = nullptr);

// A block's row of one bucket as the index stores it: compressed behind a byte that begins no
// plain row (a slot number, below blockSessions), or as it is when that saves nothing. It is
// packed as its streams of like bytes (its frame and directories, the grams' entries, their single
// positions, the escaped positions), each in a block of one zstd frame (level rowLevel: the
// streams are mostly numbers that higher levels pack no smaller, nor does a dictionary), and put
// back together byte for byte when read, so that what a match reads is the row rowOf() made; a
// row packed whole (by an earlier version) reads the same.
constexpr int rowLevel = 1;
QByteArray packRow(QByteArrayView row);
// packRow(rowOf(parts)), without the row made first.
QByteArray packRow(const std::array<QByteArrayView, blockSessions> &parts);
// The row packRow() stored: the stored bytes themselves, or the row unpacked into `room`;
// nothing when the bytes are no such row (damage).
std::optional<QByteArrayView> unpackRow(QByteArrayView stored, QByteArray &room);

// The text and id of an entry in a chunk whose first entry is `firstEntry`; nothing when the
// chunk does not hold it.
struct EntryText
{
    QString text;
    QUuid id;
};
std::optional<EntryText> entryIn(QByteArrayView chunk, qsizetype firstEntry, qsizetype entry);
// Every entry of a chunk, in order.
QList<EntryText> entriesIn(QByteArrayView chunk);

// A session's stored chunks after its head (packChunk()'s) as the one row the index keeps of
// them: their number, each one's first entry and size, then the chunks one after another. One row
// a session rather than one a chunk: a packed chunk of a few kilobytes left most of a leaf page
// of its own empty.
QByteArray textsRow(const QList<std::pair<qsizetype, QByteArray>> &chunks);
// The chunks of such a row in order, as (first entry, stored chunk) views into it; false when
// the bytes are no such row (damage).
bool chunksOfRow(QByteArrayView row, std::vector<std::pair<qsizetype, QByteArrayView>> &chunks);

} // namespace tovra::SearchPostings
