#include "core/records/sessionindexsearch.h"

#include "core/base/uuidtext.h"
#include "core/records/historysearch.h"
#include "core/records/sqlitedatabase.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

#include <pthread.h>
#include <sched.h>

namespace tovra {

using sqlite::Database;
using sqlite::Failure;
using sqlite::isDamage;
using sqlite::Statement;

void IndexSearchCache::begin(qint64 dataVersion)
{
    const std::lock_guard lock(m_rowsMutex);
    if (m_dataVersion != dataVersion) {
        m_dataVersion = dataVersion;
        setAside.reset();
        sessions.reset();
        numbersById.clear();
        m_filtered.clear();
        m_rows.clear();
        m_rowAt.clear();
        m_rowBytes = 0;
    }
    ++m_search;
}

void IndexSearchCache::keepSessions(std::vector<Candidate> every)
{
    numbersById.clear();
    numbersById.reserve(every.size());
    for (const Candidate &one : every)
        numbersById.emplace_back(one.id, one.number);
    std::sort(numbersById.begin(), numbersById.end());
    sessions = std::move(every);
}

const std::vector<qint64> *IndexSearchCache::filtered(const QByteArray &match) const
{
    for (const auto &[kept, numbers] : m_filtered) {
        if (kept == match)
            return &numbers;
    }
    return nullptr;
}

void IndexSearchCache::keepFiltered(const QByteArray &match, std::vector<qint64> numbers)
{
    std::erase_if(m_filtered, [&match](const auto &kept) { return kept.first == match; });
    if (m_filtered.size() >= filterQueries)
        m_filtered.erase(m_filtered.begin());
    m_filtered.emplace_back(match, std::move(numbers));
}

std::shared_ptr<const IndexSearchCache::GramRow> IndexSearchCache::row(qint64 key)
{
    const std::lock_guard lock(m_rowsMutex);
    const auto at = m_rowAt.constFind(key);
    if (at == m_rowAt.cend())
        return nullptr;
    const std::list<Row>::iterator held = *at;
    held->search = m_search;
    m_rows.splice(m_rows.begin(), m_rows, held);
    return held->data;
}

void IndexSearchCache::keepRow(qint64 key, std::shared_ptr<const GramRow> row)
{
    // What a kept row counts against the bound.
    const auto keptBytes = [](const GramRow &kept) {
        return kept.data.size() + qsizetype(sizeof(Row) + sizeof(GramRow));
    };
    const qsizetype size = keptBytes(*row);
    const std::lock_guard lock(m_rowsMutex);
    if (size > maxRowBytes || m_rowAt.contains(key))
        return;
    // The rows this search read stay: a search that reads more than the bound keeps its first
    // ones, where dropping them for its last ones would leave the next one none of its first.
    while (m_rowBytes + size > maxRowBytes && !m_rows.empty() && m_rows.back().search != m_search) {
        m_rowBytes -= keptBytes(*m_rows.back().data);
        m_rowAt.remove(m_rows.back().key);
        m_rows.pop_back();
    }
    if (m_rowBytes + size > maxRowBytes)
        return;
    m_rows.push_front({key, std::move(row), m_search});
    m_rowAt.insert(key, m_rows.begin());
    m_rowBytes += size;
}

std::optional<std::shared_ptr<const SearchPostings::ChunkDictionary>>
IndexSearchCache::chunkDictionary(Database &db, QByteArrayView stored, Failure *failure)
{
    const quint32 id = SearchPostings::chunkDictionaryOf(stored);
    if (id == 0)
        return std::shared_ptr<const SearchPostings::ChunkDictionary>();
    const std::lock_guard lock(m_dictionaryMutex);
    if (m_chunkDictionary && m_chunkDictionary->id() == id)
        return m_chunkDictionary;
    std::optional<std::shared_ptr<const SearchPostings::ChunkDictionary>> read = storedChunkDictionary(db, id, failure);
    if (read && !*read) {
        *failure =
            Failure{SQLITE_CORRUPT, QStringLiteral("a chunk of texts names a dictionary the index does not hold")};
        return std::nullopt;
    }
    if (read)
        m_chunkDictionary = *read;
    return read;
}

namespace {

// A search matches its candidates on several connections at once (SessionIndex::searchThreads),
// with at least this many candidates (two blocks) each: a query that a thousand sessions match
// takes milliseconds on each, a helper's start a few microseconds.
constexpr size_t kSessionsPerSearchThread = 128;

using Candidate = IndexSearchCache::Candidate;

// Past this many candidates, the rows of the sessions are read in one pass over their range (or
// all of them, kept) rather than looked up one by one.
constexpr size_t kLookups = 256;

// A session's entries' texts: its head first, then the row of its other chunks
// (SearchPostings::textsRow), read once, a chunk of it unpacked at a time.
class TextReader
{
public:
    // One with its statements prepared on `db`; nothing with *failure set when they cannot be.
    // The chunks' dictionary is taken from `cache`.
    static std::optional<TextReader> open(Database &db, IndexSearchCache &cache, Failure *failure)
    {
        std::optional<Statement> head = db.prepare("SELECT data FROM heads WHERE number = ?1", failure);
        std::optional<Statement> row =
            head ? db.prepare("SELECT data FROM texts WHERE key = ?1", failure) : std::nullopt;
        if (!row)
            return std::nullopt;
        return TextReader(db, cache, std::move(*head), std::move(*row));
    }

    // The entry's text and id, or nothing with *code set when a step fails (SQLITE_DONE when
    // the index holds no such entry).
    std::optional<SearchPostings::EntryText> entry(qint64 number, qsizetype entry, int *code)
    {
        *code = SQLITE_DONE;
        if (m_number != number) {
            m_head.reset();
            m_headData = {};
            m_number = number;
            m_rowRead = false;
            m_chunks.clear();
            m_chunkAt = 0;
            m_head.bind(1, number);
            const int step = m_head.step();
            if (step == SQLITE_ROW) {
                int failed = SQLITE_CORRUPT;
                const std::optional<QByteArrayView> head = unpack(m_head.blobView(0), m_headBytes, &failed);
                if (!head)
                    return fail(failed, code);
                m_headData = *head;
            } else if (step != SQLITE_DONE) {
                return fail(step, code);
            }
        }
        if (auto found = SearchPostings::entryIn(m_headData, 1, entry))
            return found;
        if (!m_rowRead) {
            if (const int step = readRow(number); step != SQLITE_OK)
                return fail(step, code);
        }
        // The last chunk that begins at or before the entry.
        const auto after = std::upper_bound(m_chunks.cbegin(), m_chunks.cend(), entry,
                                            [](qsizetype wanted, const auto &chunk) { return wanted < chunk.first; });
        if (after == m_chunks.cbegin())
            return std::nullopt;
        const auto c = size_t(after - m_chunks.cbegin());
        if (m_chunkAt != c) {
            int failed = SQLITE_CORRUPT;
            const std::optional<QByteArrayView> chunk = unpack(m_chunks[c - 1].second, m_chunkBytes, &failed);
            if (!chunk)
                return fail(failed, code);
            m_chunkData = *chunk;
            m_chunkAt = c;
        }
        return SearchPostings::entryIn(m_chunkData, m_chunks[c - 1].first, entry);
    }

private:
    std::optional<SearchPostings::EntryText> fail(int step, int *code)
    {
        m_number = -1;
        *code = step;
        return std::nullopt;
    }

    // The row of the session's chunks after its head (none when it has no other), held apart
    // from the statement, whose bytes last only until it steps again.
    int readRow(qint64 number)
    {
        m_rowRead = true;
        m_row.reset();
        m_row.bind(1, textKey(number, 0));
        const int step = m_row.step();
        if (step == SQLITE_DONE)
            return SQLITE_OK;
        if (step != SQLITE_ROW)
            return step;
        const QByteArrayView stored = m_row.blobView(0);
        m_rowBytes.resize(stored.size());
        std::memcpy(m_rowBytes.data(), stored.data(), size_t(stored.size()));
        m_row.reset();
        return SearchPostings::chunksOfRow(m_rowBytes, m_chunks) ? SQLITE_OK : SQLITE_CORRUPT;
    }

    TextReader(Database &db, IndexSearchCache &cache, Statement head, Statement row)
        : m_db(&db)
        , m_cache(&cache)
        , m_head(std::move(head))
        , m_row(std::move(row))
    {}

    // The stored chunk unpacked with the dictionary it names; nothing when it cannot be, with
    // *code set when its dictionary could not be read (left as it is when the chunk is damaged).
    std::optional<QByteArrayView> unpack(QByteArrayView stored, QByteArray &room, int *code)
    {
        const quint32 named = SearchPostings::chunkDictionaryOf(stored);
        if (named != 0 && (!m_dictionary || m_dictionary->id() != named)) {
            Failure failure;
            std::optional<std::shared_ptr<const SearchPostings::ChunkDictionary>> dictionary =
                m_cache->chunkDictionary(*m_db, stored, &failure);
            if (!dictionary) {
                *code = failure.code;
                return std::nullopt;
            }
            m_dictionary = std::move(*dictionary);
        }
        return SearchPostings::unpackChunk(stored, room, named != 0 ? m_dictionary.get() : nullptr);
    }

    Database *m_db;
    IndexSearchCache *m_cache;
    std::shared_ptr<const SearchPostings::ChunkDictionary> m_dictionary; // the last one a chunk named
    Statement m_head;
    Statement m_row;
    qint64 m_number = -1;
    // The session's head unpacked, the row of its other chunks once read and those chunks (views
    // into it), and the last of them unpacked; the room of each kept from one to the next.
    QByteArray m_headBytes;
    QByteArrayView m_headData;
    bool m_rowRead = false;
    QByteArray m_rowBytes;
    std::vector<std::pair<qsizetype, QByteArrayView>> m_chunks;
    size_t m_chunkAt = 0; // 1 + the chunk in m_chunkData; 0 for none
    QByteArray m_chunkBytes;
    QByteArrayView m_chunkData;
};

// The ids and counts of the sessions of `numbers` (ascending): taken from `kept` when given,
// looked up one by one when they are few, else read in one pass over their range (all of them
// when `numbers` is empty, read at once).
bool readCandidates(Database &db, const std::vector<qint64> &numbers, const std::vector<Candidate> *kept,
                    std::vector<Candidate> &candidates, Failure *failure)
{
    if (kept) {
        candidates.reserve(numbers.size());
        auto at = kept->cbegin();
        for (const qint64 number : numbers) {
            at = std::lower_bound(at, kept->cend(), number,
                                  [](const Candidate &held, qint64 wanted) { return held.number < wanted; });
            if (at != kept->cend() && at->number == number)
                candidates.push_back(*at);
        }
        return true;
    }
    const bool every = numbers.empty();
    const bool few = !every && numbers.size() <= kLookups;
    std::optional<Statement> rows =
        db.prepare(few         ? "SELECT number, id, lines, chat FROM sessions WHERE number = ?1"
                       : every ? "SELECT number, id, lines, chat FROM sessions ORDER BY number"
                               : "SELECT number, id, lines, chat FROM sessions WHERE number BETWEEN ?1 AND ?2",
                   failure);
    if (!rows)
        return false;
    candidates.reserve(numbers.size());
    const auto candidate = [&candidates](const Statement &row) {
        Candidate one;
        one.number = row.integer(0);
        one.id = parseUUID(row.latin1(1)).value_or(QUuid());
        one.lines = qsizetype(row.integer(2));
        one.entries = 1 + one.lines + qsizetype(row.integer(3));
        if (!one.id.isNull())
            candidates.push_back(std::move(one));
    };
    int code = SQLITE_DONE;
    if (few) {
        for (const qint64 number : numbers) {
            rows->bind(1, number);
            code = rows->step();
            if (code == SQLITE_ROW) {
                candidate(*rows);
                code = rows->step();
            }
            rows->reset();
            if (code != SQLITE_DONE)
                break;
        }
    } else if (every) {
        while ((code = rows->step()) == SQLITE_ROW)
            candidate(*rows);
    } else {
        rows->bind(1, numbers.front());
        rows->bind(2, numbers.back());
        auto wanted = numbers.cbegin();
        while ((code = rows->step()) == SQLITE_ROW) {
            const qint64 number = rows->integer(0);
            while (wanted != numbers.cend() && *wanted < number)
                ++wanted;
            if (wanted != numbers.cend() && *wanted == number)
                candidate(*rows);
        }
    }
    if (code != SQLITE_DONE) {
        *failure = db.failure(code);
        return false;
    }
    return true;
}

// A block's row of grams of one bucket, unpacked: kept in `cache`, or read and kept there.
// Nothing with *failure set when a step fails or the row cannot be unpacked.
std::shared_ptr<const IndexSearchCache::GramRow> gramRow(Database &db, Statement &row, qint64 key,
                                                         IndexSearchCache &cache, QByteArray &room, Failure *failure)
{
    if (std::shared_ptr<const IndexSearchCache::GramRow> kept = cache.row(key))
        return kept;
    row.reset();
    row.bind(1, key);
    const int code = row.step();
    if (code != SQLITE_ROW && code != SQLITE_DONE) {
        *failure = db.failure(code);
        return nullptr;
    }
    const std::optional<QByteArrayView> unpacked = code == SQLITE_ROW ? SearchPostings::unpackRow(row.blobView(0), room)
                                                                      : std::optional<QByteArrayView>(QByteArrayView());
    if (!unpacked) {
        *failure = Failure{SQLITE_CORRUPT, QStringLiteral("a row of grams that cannot be unpacked")};
        return nullptr;
    }
    auto made = std::make_shared<IndexSearchCache::GramRow>();
    made->data = unpacked->toByteArray();
    SearchPostings::partsOf(made->data, made->parts);
    row.reset();
    cache.keepRow(key, made);
    return made;
}

// Asks the processor for the next session's parts while this one is matched: a search reads
// megabytes of rows that another program's run has pushed out of the caches, a part at a time.
void prefetchParts(const std::vector<std::shared_ptr<const IndexSearchCache::GramRow>> &rows, int slot)
{
    constexpr qsizetype kCacheLine = 64;
    for (const std::shared_ptr<const IndexSearchCache::GramRow> &row : rows) {
        const QByteArrayView part = row->parts[size_t(slot)];
        for (qsizetype at = 0; at < part.size(); at += kCacheLine)
            __builtin_prefetch(part.data() + at);
    }
}

// Each candidate matched over its parts of the buckets the query's grams are in, a block at a
// time, with the gram rows' statement `gramRows`; `matched` is called for each that matches, and
// stops the matching when it says false. False with *failure set when a step fails.
template<class Matched>
bool matchBlocks(Database &db, Statement &gramRows, const SearchPostings::Plan &plan,
                 const std::vector<Candidate> &candidates, qsizetype firstWanted, IndexSearchCache &cache,
                 const std::function<bool()> &stopped, SearchPostings::Plan::Scratch &scratch, Matched &&matched,
                 Failure *failure)
{
    const QList<int> &buckets = plan.buckets();
    SearchPostings::Plan::Outcome outcome;
    std::vector<QByteArrayView> parts(size_t(buckets.size()));
    // Each bucket's row of the block unpacked, held while its block is matched.
    std::vector<std::shared_ptr<const IndexSearchCache::GramRow>> rows(size_t(buckets.size()));
    QByteArray room;
    for (size_t i = 0; i < candidates.size();) {
        if (stopped && stopped())
            return true;
        const qint64 block = SearchPostings::blockOf(candidates[i].number);
        for (qsizetype b = 0; b < buckets.size(); ++b) {
            rows[size_t(b)] = gramRow(db, gramRows, gramKey(block, buckets[b]), cache, room, failure);
            if (!rows[size_t(b)])
                return false;
        }
        for (; i < candidates.size() && SearchPostings::blockOf(candidates[i].number) == block; ++i) {
            const Candidate &candidate = candidates[i];
            const int slot = SearchPostings::slotOf(candidate.number);
            if (i + 1 < candidates.size() && SearchPostings::blockOf(candidates[i + 1].number) == block)
                prefetchParts(rows, SearchPostings::slotOf(candidates[i + 1].number));
            for (qsizetype b = 0; b < buckets.size(); ++b)
                parts[size_t(b)] = rows[size_t(b)]->parts[size_t(slot)];
            if (plan.match(parts, candidate.entries, firstWanted, scratch, outcome) && !matched(candidate, outcome))
                return true;
        }
    }
    return true;
}

// The candidates, ascending by number: those asked for (the matching decides, nothing else
// narrows them), or those the pre-filter finds (kept in `cache` for the next queries).
bool candidateNumbers(Database &db, const SearchPostings::Plan &plan, const std::optional<QList<QUuid>> &sessions,
                      IndexSearchCache &cache, std::vector<qint64> &numbers, Failure *failure)
{
    const bool asked = sessions.has_value();
    if (!asked) {
        if (const std::vector<qint64> *kept = cache.filtered(plan.match())) {
            numbers = *kept;
            return true;
        }
    } else if (cache.sessions && std::none_of(sessions->cbegin(), sessions->cend(), std::mem_fn(&QUuid::isNull))) {
        // Every session's row is kept (and no null id, which no kept row has, is asked for).
        for (const QUuid &id : *sessions) {
            const auto less = [](const std::pair<QUuid, qint64> &a, const std::pair<QUuid, qint64> &b) {
                return a.first < b.first;
            };
            const auto [from, to] =
                std::equal_range(cache.numbersById.cbegin(), cache.numbersById.cend(), std::pair(id, qint64(0)), less);
            for (auto at = from; at != to; ++at)
                numbers.push_back(at->second);
        }
        std::sort(numbers.begin(), numbers.end());
        numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
        return true;
    }
    std::optional<Statement> found = db.prepare(asked ? "SELECT number FROM sessions WHERE id = ?1"
                                                      : "SELECT rowid FROM search WHERE search MATCH ?1",
                                                failure);
    if (!found)
        return false;
    int code = SQLITE_DONE;
    if (asked) {
        for (const QUuid &id : *sessions) {
            found->bind(1, uuidText(id));
            while ((code = found->step()) == SQLITE_ROW)
                numbers.push_back(found->integer(0));
            found->reset();
            if (code != SQLITE_DONE)
                break;
        }
    } else {
        found->bind(1, plan.match());
        while ((code = found->step()) == SQLITE_ROW)
            numbers.push_back(found->integer(0));
    }
    if (code != SQLITE_DONE) {
        *failure = db.failure(code);
        return false;
    }
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    if (!asked)
        cache.keepFiltered(plan.match(), numbers);
    return true;
}

// Neither a copy of a session's file (SessionIndex::isSessionFile) nor a session whose text was
// too long to be kept nor one whose text is not read yet is matched: they leave the candidates;
// the copy is no session's, the long one is left to its file, the last is said unread.
std::optional<IndexSearchCache::SetAside> readSetAside(Database &db, Failure *failure)
{
    std::optional<Statement> special =
        db.prepare("SELECT number, id, file, unsearched FROM sessions WHERE unsearched = 1 OR unsearched = 2 OR id IN "
                   "(SELECT id "
                   "FROM sessions GROUP BY id HAVING count(*) > 1) ORDER BY id",
                   failure);
    if (!special)
        return std::nullopt;
    struct Row
    {
        qint64 number = 0;
        QString id;
        QString file;
        qint64 unsearched = 0; // 1: left to its file; 2: not read yet
    };
    std::vector<Row> rows;
    int code = SQLITE_ROW;
    while ((code = special->step()) == SQLITE_ROW)
        rows.push_back({special->integer(0), special->text(1), special->text(2), special->integer(3)});
    if (code != SQLITE_DONE) {
        *failure = db.failure(code);
        return std::nullopt;
    }
    IndexSearchCache::SetAside aside;
    for (size_t first = 0; first < rows.size();) {
        size_t end = first + 1;
        while (end < rows.size() && rows[end].id == rows[first].id)
            ++end;
        const QUuid id = parseUUID(QLatin1StringView(rows[first].id.toLatin1())).value_or(QUuid());
        size_t chosen = first;
        for (size_t at = first + 1; at < end; ++at) {
            if (SessionIndex::isSessionFile(id, rows[at].file, rows[chosen].file))
                chosen = at;
        }
        for (size_t at = first; at < end; ++at) {
            if (at != chosen || rows[at].unsearched != 0)
                aside.passed.push_back(rows[at].number);
        }
        if (rows[chosen].unsearched != 0 && !id.isNull())
            aside.left.emplace_back(id, rows[chosen].unsearched == 2);
        first = end;
    }
    std::sort(aside.passed.begin(), aside.passed.end());
    return aside;
}

// The sessions set aside (readSetAside, kept in `cache`) leave `numbers`; those of them asked
// for that are left to their files go to `unsearched`, those not read yet to `unread`.
bool setAside(Database &db, const std::optional<QList<QUuid>> &sessions, IndexSearchCache &cache,
              std::vector<qint64> &numbers, QList<QUuid> &unsearched, QList<QUuid> &unread, Failure *failure)
{
    if (!cache.setAside) {
        cache.setAside = readSetAside(db, failure);
        if (!cache.setAside)
            return false;
    }
    const IndexSearchCache::SetAside &aside = *cache.setAside;
    for (const auto &[id, notRead] : aside.left) {
        if (!sessions || sessions->contains(id))
            (notRead ? unread : unsearched).append(id);
    }
    const std::vector<qint64> &passed = aside.passed;
    if (!passed.empty()) {
        std::erase_if(numbers,
                      [&passed](qint64 number) { return std::binary_search(passed.cbegin(), passed.cend(), number); });
    }
    return true;
}

// A helper of a search kept off the CPU its caller runs on, when the process may run on another:
// the scheduler was seen to queue a new thread behind its parent there while the other CPU idled,
// which matched the two halves one after the other. The helper lives for the one search.
void keepOffThisCpu(std::thread &helper)
{
    cpu_set_t set{};
    CPU_ZERO(&set);
    const int cpu = sched_getcpu();
    if (cpu < 0 || sched_getaffinity(0, sizeof(set), &set) != 0 || CPU_COUNT(&set) < 2 || !CPU_ISSET(cpu, &set))
        return;
    CPU_CLR(cpu, &set);
    pthread_setaffinity_np(helper.native_handle(), sizeof(set), &set);
}

// The candidates split into the shares of a search (SessionIndex::SearchShares): a block each.
std::vector<std::vector<qint64>> blocksOf(const std::vector<qint64> &numbers)
{
    std::vector<std::vector<qint64>> blocks;
    for (const qint64 number : numbers) {
        if (blocks.empty() || SearchPostings::blockOf(blocks.back().back()) != SearchPostings::blockOf(number))
            blocks.emplace_back();
        blocks.back().push_back(number);
    }
    return blocks;
}

// What a search found: the hits of every share, less those of sessions it cannot tell of, which
// are said unknown (not stored, or left to their files) or unread.
SessionIndex::Found foundOf(std::vector<QList<SessionIndex::Hit>> &hits, const QHash<QString, QUuid> &unstored,
                            const QList<QUuid> &unsearched, const QList<QUuid> &unread,
                            const std::optional<QList<QUuid>> &sessions)
{
    SessionIndex::Found result;
    for (QList<SessionIndex::Hit> &part : hits)
        result.hits.append(std::move(part));
    for (const QUuid &id : unstored) {
        if (!sessions || sessions->contains(id))
            result.unknown.append(id);
    }
    for (const QUuid &id : unsearched) {
        if (!result.unknown.contains(id))
            result.unknown.append(id);
    }
    for (const QUuid &id : unread) {
        if (!result.unknown.contains(id))
            result.unread.append(id);
    }
    if (!result.unknown.isEmpty())
        result.hits.removeIf([&result](const SessionIndex::Hit &hit) { return result.unknown.contains(hit.id); });
    return result;
}

} // namespace

SessionIndex::Outcome SessionIndex::searchShares(Database &db, const SearchPostings::Plan &plan, SearchShares &shares,
                                                 const SearchOptions &options, const Remembered *recall,
                                                 IndexSearchCache &cache, QString *why)
{
    Failure failure;
    const auto failed = [&failure, why] {
        *why = failure.message;
        return isDamage(failure.code) ? Outcome::Damaged : Outcome::Unavailable;
    };
    const auto stepFailed = [&](int code) {
        failure = db.failure(code);
        return failed();
    };
    std::optional<size_t> share = shares.claim();
    if (!share)
        return Outcome::Done;
    // The texts' statements only when an entry's text is asked for.
    std::optional<TextReader> texts;
    if (options.entries > 0 && !(texts = TextReader::open(db, cache, &failure)))
        return failed();
    QList<Hit> *hits = nullptr; // the share's
    // A session that matches, with the texts of the first of its entries that hold a token.
    const auto take = [&](qint64 number, const QUuid &id, qsizetype lines, qsizetype hitCount,
                          const SearchPostings::Plan::Hit *first, qsizetype firstCount) {
        Hit hit;
        hit.id = id;
        hit.hitCount = hitCount;
        const qsizetype shown = std::min(firstCount, options.entries);
        hit.entries.reserve(shown);
        for (qsizetype f = 0; f < shown; ++f) {
            int code = SQLITE_DONE;
            std::optional<SearchPostings::EntryText> text = texts->entry(number, first[f].entry, &code);
            if (!text) {
                if (code != SQLITE_DONE)
                    return stepFailed(code);
                failure = Failure{SQLITE_CORRUPT, QStringLiteral("no text of an entry")};
                return failed();
            }
            const QString kind = first[f].entry <= lines ? QStringLiteral("s-") : QStringLiteral("m-");
            QString excerpt = options.excerpt ? options.excerpt(text->text, first[f].token) : std::move(text->text);
            hit.entries.append({kind + uuidText(text->id), std::move(excerpt), first[f].token});
        }
        hits->append(std::move(hit));
        return Outcome::Done;
    };

    if (recall) {
        // Matched before, and nothing written since: the matches of those sessions as they were.
        const auto &matches = recall->matches;
        for (; share; share = shares.claim()) {
            hits = &shares.hits[*share];
            for (const qint64 number : shares.numbers[*share]) {
                const auto match =
                    std::lower_bound(matches.cbegin(), matches.cend(), number,
                                     [](const RememberedMatch &held, qint64 wanted) { return held.number < wanted; });
                if (match == matches.cend() || match->number != number)
                    continue;
                std::array<SearchPostings::Plan::Hit, rememberedEntries> first;
                for (quint32 f = 0; f < match->firstCount; ++f)
                    first[f] = {qsizetype(match->entries[f]), qsizetype(match->tokens[f])};
                const Outcome outcome =
                    take(number, match->id, match->lines, match->hitCount, first.data(), match->firstCount);
                if (outcome != Outcome::Done)
                    return outcome;
            }
        }
        return Outcome::Done;
    }

    std::optional<Statement> gramRows = db.prepare("SELECT data FROM grams WHERE key = ?1", &failure);
    if (!gramRows)
        return failed();
    SearchPostings::Plan::Scratch scratch;
    const qsizetype firstWanted = shares.remembering ? std::max(options.entries, rememberedEntries) : options.entries;
    std::vector<Candidate> candidates;
    std::vector<RememberedMatch> *remember = nullptr; // the share's
    Outcome taken = Outcome::Done;
    const auto matched = [&](const Candidate &candidate, const SearchPostings::Plan::Outcome &outcome) {
        if (remember) {
            RememberedMatch match;
            match.number = candidate.number;
            match.id = candidate.id;
            match.lines = quint32(candidate.lines);
            match.hitCount = quint32(outcome.hitCount);
            match.firstCount = quint32(std::min(outcome.first.size(), rememberedEntries));
            for (quint32 f = 0; f < match.firstCount; ++f) {
                match.entries[f] = quint32(outcome.first[f].entry);
                match.tokens[f] = quint32(outcome.first[f].token);
            }
            remember->push_back(match);
        }
        taken = take(candidate.number, candidate.id, candidate.lines, outcome.hitCount, outcome.first.constData(),
                     outcome.first.size());
        return taken == Outcome::Done;
    };
    for (; share; share = shares.claim()) {
        hits = &shares.hits[*share];
        remember = shares.remembering ? &shares.matches[*share] : nullptr;
        candidates.clear();
        if (shares.numbers[*share].empty())
            continue; // readCandidates() would read every session
        if (!readCandidates(db, shares.numbers[*share], cache.sessions ? &*cache.sessions : nullptr, candidates,
                            &failure))
            return failed();
        const bool done = matchBlocks(db, *gramRows, plan, candidates, firstWanted, cache, options.stopped, scratch,
                                      matched, &failure);
        if (taken != Outcome::Done)
            return taken;
        if (!done)
            return failed();
    }
    return Outcome::Done;
}

SessionIndex::Outcome SessionIndex::searchSteps(const QStringList &tokens, const SearchOptions &options,
                                                const QHash<QString, QUuid> &unstored, std::optional<Found> &found,
                                                QString *why)
{
    Database &db = *m_readers.front();
    Failure failure;
    const auto failed = [&failure, why] {
        *why = failure.message;
        return isDamage(failure.code) ? Outcome::Damaged : Outcome::Unavailable;
    };
    const SearchPostings::Plan plan(tokens);
    // The snapshot this search reads (its first statement begins the read).
    const std::optional<qint64> dataVersion = db.integer("PRAGMA data_version", &failure);
    if (!dataVersion)
        return failed();
    if (!m_searchCache)
        m_searchCache = std::make_unique<IndexSearchCache>();
    IndexSearchCache &cache = *m_searchCache;
    cache.begin(*dataVersion);
    const Remembered *recall = options.sessions && m_remembered && m_remembered->dataVersion == *dataVersion
            && m_remembered->tokens == tokens && options.entries <= rememberedEntries
        ? m_remembered.get()
        : nullptr;

    std::vector<qint64> numbers;
    QList<QUuid> unsearched;
    QList<QUuid> unread;
    if (!candidateNumbers(db, plan, options.sessions, cache, numbers, &failure)
        || !setAside(db, options.sessions, cache, numbers, unsearched, unread, &failure))
        return failed();
    if (!recall && !cache.sessions && numbers.size() > kLookups) {
        // Read once for this and the next searches (and their helpers) while nothing changes.
        std::vector<Candidate> every;
        if (!readCandidates(db, {}, nullptr, every, &failure))
            return failed();
        cache.keepSessions(std::move(every));
    }

    // Many candidates are matched on several connections at once, each taking the next block
    // not taken yet, so that a connection whose thread starts late or runs slower takes fewer.
    const size_t threads =
        recall ? 1 : std::min(searchThreads(), std::max<size_t>(1, numbers.size() / kSessionsPerSearchThread));
    while (m_readers.size() < threads) {
        QString opening;
        std::unique_ptr<Database> extra = openReaderConnection(&opening);
        if (!extra)
            break;
        m_readers.push_back(std::move(extra));
    }
    const bool remembering = !options.sessions;
    // Alone, a connection takes them all at once (one read of their rows when they are few);
    // no candidate is no share.
    SearchShares shares(threads > 1 || numbers.empty() ? blocksOf(numbers)
                                                       : std::vector<std::vector<qint64>>{std::move(numbers)},
                        remembering);
    const size_t helping = std::min(threads, m_readers.size());
    std::vector<Outcome> outcomes(helping, Outcome::Done);
    std::vector<QString> reasons(helping);
    const auto search = [&](size_t t, Database &on, const Remembered *from) {
        outcomes[t] = searchShares(on, plan, shares, options, from, cache, &reasons[t]);
        if (outcomes[t] != Outcome::Done)
            shares.abandon();
    };
    {
        std::vector<std::thread> helpers;
        for (size_t t = 1; t < helping; ++t) {
            helpers.emplace_back([&, t] {
                Database &helper = *m_readers[t];
                Failure began;
                if (!helper.exec("BEGIN", &began)) {
                    reasons[t] = began.message;
                    outcomes[t] = isDamage(began.code) ? Outcome::Damaged : Outcome::Unavailable;
                    shares.abandon();
                    return;
                }
                search(t, helper, nullptr);
                helper.exec("COMMIT", &began);
            });
            keepOffThisCpu(helpers.back());
        }
        search(0, db, recall);
        for (std::thread &helper : helpers)
            helper.join();
    }
    for (size_t t = 0; t < outcomes.size(); ++t) {
        if (outcomes[t] != Outcome::Done) {
            *why = reasons[t];
            return outcomes[t];
        }
    }
    if (options.stopped && options.stopped())
        return Outcome::Done;
    if (remembering) {
        auto remembered = std::make_unique<Remembered>();
        remembered->tokens = tokens;
        remembered->dataVersion = *dataVersion;
        // The shares are ascending, and so are their matches.
        for (std::vector<RememberedMatch> &part : shares.matches)
            remembered->matches.insert(remembered->matches.end(), part.begin(), part.end());
        m_remembered = std::move(remembered);
    }

    found = foundOf(shares.hits, unstored, unsearched, unread, options.sessions);
    return Outcome::Done;
}

std::optional<SessionIndex::Found> SessionIndex::search(const QStringList &tokens, const SearchOptions &options)
{
    if (tokens.isEmpty())
        return Found{};
    // A long query is left to the files: each gram that covers a token is looked for at every
    // position of every entry that holds them all, so that a token of common grams costs its
    // length times the text matched, where reading the text is linear in both.
    qsizetype units = 0;
    for (const QString &token : tokens)
        units += token.size();
    if (units > maxQueryUnits)
        return std::nullopt;
    quint64 generation = 0;
    QHash<QString, QUuid> unstored;
    {
        const std::lock_guard lock(m_mutex);
        if (!ensureOpen() || m_completeGeneration != m_generation)
            return std::nullopt;
        generation = m_generation;
        unstored = m_unstored;
    }
    const std::lock_guard reading(m_readMutex);
    QString why;
    Outcome outcome = Outcome::Done;
    if (m_readers.empty() || m_readerGeneration != generation) {
        m_readers.clear();
        m_remembered.reset();
        m_searchCache.reset();
        if (std::unique_ptr<Database> db = openReaderConnection(&why)) {
            m_readers.push_back(std::move(db));
            m_readerGeneration = generation;
        } else {
            outcome = Outcome::Unavailable;
        }
    }
    std::optional<Found> found;
    if (outcome == Outcome::Done) {
        Failure failure;
        if (m_readers.front()->exec("BEGIN", &failure)) {
            outcome = searchSteps(tokens, options, unstored, found, &why);
            m_readers.front()->exec("COMMIT", &failure);
        } else {
            why = failure.message;
            outcome = isDamage(failure.code) ? Outcome::Damaged : Outcome::Unavailable;
        }
    }
    if (outcome == Outcome::Done)
        return found;
    m_readers.clear();
    m_remembered.reset();
    m_searchCache.reset();
    // Said once; damage is left to the index's own connection, which finds it at its next use.
    const std::lock_guard lock(m_mutex);
    note(Outcome::Unavailable, why);
    return std::nullopt;
}

std::optional<SessionIndex::Found> SessionIndex::search(const QStringList &tokens)
{
    return search(tokens, SearchOptions());
}

std::optional<QList<QUuid>> SessionIndex::candidates(const QString &query)
{
    QStringList tokens = HistorySearch::tokens(query);
    tokens.removeIf([](const QString &token) { return token.contains(QChar(0)); });
    if (tokens.isEmpty())
        return std::nullopt;
    SearchOptions options;
    options.entries = 0;
    const std::optional<Found> found = search(tokens, options);
    if (!found)
        return std::nullopt;
    QList<QUuid> ids = found->unknown + found->unread;
    for (const Hit &hit : found->hits)
        ids.append(hit.id);
    std::sort(ids.begin(), ids.end(), [](const QUuid &a, const QUuid &b) { return uuidText(a) < uuidText(b); });
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

} // namespace tovra
