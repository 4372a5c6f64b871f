#pragma once

// What the files of the index of saved sessions (SessionIndex) share of its search: the keys of
// the rows of grams and texts, and the matches a search of every candidate remembers.

#include "core/records/searchpostings.h"
#include "core/records/sessionindex.h"

#include <QStringList>
#include <QUuid>

#include <QByteArray>
#include <QHash>

#include <array>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tovra {

namespace sqlite {
struct Failure;
}

// The dictionary of chunks of texts the index holds (the table `dictionaries`), of the id given or
// else the first: none when it holds none (nor the table, which an index made before it lacks);
// nothing with *failure set when it cannot be read, or when it is too large or no dictionary
// (damage). Bounded: a stored dictionary longer than SearchPostings::ChunkDictionary::maxBytes is
// not read.
std::optional<std::shared_ptr<const SearchPostings::ChunkDictionary>>
storedChunkDictionary(sqlite::Database &db, std::optional<quint32> id, sqlite::Failure *failure);

// The key of a block's row of grams, of a session's first chunk of texts, and past its last.
inline qint64 gramKey(qint64 block, int bucket)
{
    return block << SearchPostings::bucketBits | bucket;
}
constexpr int kTextKeyBits = 24;
static_assert(SearchPostings::maxEntries == qint64(1) << kTextKeyBits);
inline qint64 textKey(qint64 number, qsizetype entry)
{
    return number << kTextKeyBits | qint64(entry);
}

// One session that a search of every candidate found, as a later search of it takes it.
struct SessionIndex::RememberedMatch
{
    qint64 number = 0;
    QUuid id;
    // Entries are numbered below SearchPostings::maxEntries.
    quint32 lines = 0;
    quint32 hitCount = 0;
    quint32 firstCount = 0;
    std::array<quint32, rememberedEntries> entries{};
    std::array<quint32, rememberedEntries> tokens{};
};

// The matches of a search of every candidate, in the snapshot of the index it read (its reading
// connection's data version, which every commit of another connection changes).
struct SessionIndex::Remembered
{
    QStringList tokens;
    qint64 dataVersion = 0;
    std::vector<RememberedMatch> matches; // ascending by number
};

// The candidates of one search in shares of whole blocks (ascending, each ascending), which the
// search's connections take one at a time, and what each share found: its hits, and its matches
// when the search remembers them.
struct SessionIndex::SearchShares
{
    SearchShares(std::vector<std::vector<qint64>> shares, bool remember)
        : numbers(std::move(shares))
        , hits(numbers.size())
        , matches(remember ? numbers.size() : 0)
        , remembering(remember)
    {}

    // The next share not taken yet; nothing once all are, or once the search was given up.
    std::optional<size_t> claim()
    {
        const size_t share = m_next.fetch_add(1, std::memory_order_relaxed);
        return share < numbers.size() ? std::optional<size_t>(share) : std::nullopt;
    }
    // No share is taken any more: a step failed.
    void abandon() { m_next.store(numbers.size(), std::memory_order_relaxed); }

    const std::vector<std::vector<qint64>> numbers;
    std::vector<QList<Hit>> hits;
    std::vector<std::vector<RememberedMatch>> matches;
    const bool remembering;

private:
    std::atomic<size_t> m_next{0};
};

// What the searches of SessionIndex on its reading connections keep from one to the next while the index's data
// stay as they were (the first reading connection's data version, taken at each search's start):
// the sessions set aside (setAside in the search), the pre-filter's candidates of the last few
// queries, and the unpacked rows of grams the last searches read, at most maxRowBytes of them,
// the least recently read dropped first. Everything is dropped when the version differs, and
// with the connections (whose versions a new connection counts anew). The rows are read on the
// search's helper threads too: they are guarded by their own mutex.
class IndexSearchCache
{
public:
    static constexpr qsizetype maxRowBytes = qsizetype(48) << 20;
    static constexpr size_t filterQueries = 8;

    // Drops what another version read; a new search, whose rows are kept before older ones.
    void begin(qint64 dataVersion);

    // The sessions a search never matches, and those it says are left to their files or unread.
    struct SetAside
    {
        std::vector<qint64> passed; // ascending
        std::vector<std::pair<QUuid, bool>> left; // (id, unread), ordered by id
    };
    std::optional<SetAside> setAside;

    // What a search reads of a session's row.
    struct Candidate
    {
        qint64 number = 0;
        QUuid id;
        qsizetype lines = 0;
        qsizetype entries = 0; // the header, the lines and the messages
    };
    // Every session's, ascending by number (those without an id left out), once a search of
    // many has read them; only read while a search's helpers run.
    std::optional<std::vector<Candidate>> sessions;
    // The same sessions' (id, number), ordered by id (a copy's id twice), made with them.
    std::vector<std::pair<QUuid, qint64>> numbersById;
    void keepSessions(std::vector<Candidate> every);

    // The pre-filter's candidates (ascending) of an expression, when kept.
    const std::vector<qint64> *filtered(const QByteArray &match) const;
    void keepFiltered(const QByteArray &match, std::vector<qint64> numbers);

    // A block's row of grams of one bucket unpacked (empty when the index holds none), and each
    // session's part of it by slot (SearchPostings::partsOf).
    struct GramRow
    {
        QByteArray data;
        std::array<QByteArrayView, SearchPostings::blockSessions> parts;
    };
    // The row of a key, when kept.
    std::shared_ptr<const GramRow> row(qint64 key);
    void keepRow(qint64 key, std::shared_ptr<const GramRow> row);

    // The dictionary a stored chunk's frame names (none when it names none), read from `db` the
    // first time and kept with the connections, whatever the version (a dictionary is never
    // changed: another one would have an id of its own); nothing with *failure set when the index
    // holds no such dictionary (damage) or it cannot be read. Any of the search's threads.
    std::optional<std::shared_ptr<const SearchPostings::ChunkDictionary>>
    chunkDictionary(sqlite::Database &db, QByteArrayView stored, sqlite::Failure *failure);

private:
    struct Row
    {
        qint64 key = 0;
        std::shared_ptr<const GramRow> data;
        quint64 search = 0; // of the last search that read it
    };

    std::optional<qint64> m_dataVersion;
    std::vector<std::pair<QByteArray, std::vector<qint64>>> m_filtered; // the newest last
    std::mutex m_rowsMutex; // the rows below
    std::list<Row> m_rows; // the most recently read first
    QHash<qint64, std::list<Row>::iterator> m_rowAt;
    qsizetype m_rowBytes = 0;
    quint64 m_search = 0;
    std::mutex m_dictionaryMutex;
    std::shared_ptr<const SearchPostings::ChunkDictionary> m_chunkDictionary;
};

} // namespace tovra
