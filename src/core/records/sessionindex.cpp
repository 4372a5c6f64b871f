#include "core/records/sessionindex.h"

#include "core/base/freedmemory.h"
#include "core/base/uuidtext.h"
#include "core/records/historysearch.h"
#include "core/records/searchpostings.h"
#include "core/records/sessionindexsearch.h"
#include "core/records/sessionpersistence.h"
#include "core/records/sqlitedatabase.h"
#include "core/records/sqlitewrites.h"
#include "core/text/debuglog.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QSet>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovra {

using sqlite::Database;
using sqlite::Failure;
using sqlite::isDamage;
using sqlite::Statement;

namespace {

// The tables. `sessions` has a row per session file; the others hold the searched text of each
// (SearchPostings): `grams` a row per block of session numbers and bucket of grams, `heads` the
// first chunk of the entries' texts of each session, `texts` one row of its other chunks
// (SearchPostings::textsRow, keyed by textKey(number, 0); before version 8 a row a chunk), rows
// and chunks packed (SearchPostings::packRow, packChunk; rows of an earlier version read as they
// were), and
// `search` the pre-filter: each session's distinct grams under its number, in an FTS5 table that
// keeps nothing but its index (no positions, no copy of the document), whose tokenizer reads the
// grams as they are (kGramTokenizer). `refused` holds the stamps of the files that could not be
// read, so that none of them is read again before it changes; `dictionaries` the dictionary the
// chunks are packed with (kDictionarySchema).
constexpr const char *kSchema = R"sql(
CREATE TABLE sessions(
    number INTEGER PRIMARY KEY,
    file TEXT NOT NULL UNIQUE,
    size INTEGER NOT NULL,
    modified INTEGER NOT NULL,
    inode INTEGER NOT NULL,
    id TEXT NOT NULL,
    started INTEGER,
    ended INTEGER,
    title TEXT NOT NULL,
    event_id TEXT,
    event_title TEXT,
    recurring_event_id TEXT,
    attendees TEXT,
    summary TEXT,
    audio_file TEXT,
    wrap_up INTEGER,
    lines INTEGER NOT NULL,
    chat INTEGER NOT NULL,
    suggestions INTEGER NOT NULL,
    changed INTEGER NOT NULL DEFAULT 0,
    unsearched INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX sessions_by_id ON sessions(id);
CREATE INDEX sessions_unsearched ON sessions(number) WHERE unsearched = 1;
CREATE INDEX sessions_unread ON sessions(number) WHERE unsearched = 2;
CREATE TABLE grams(key INTEGER PRIMARY KEY, data BLOB NOT NULL);
CREATE TABLE heads(number INTEGER PRIMARY KEY, data BLOB NOT NULL);
CREATE TABLE texts(key INTEGER PRIMARY KEY, data BLOB NOT NULL);
CREATE VIRTUAL TABLE search USING fts5(grams, tokenize = 'tovra_grams', detail = none, content = '', columnsize = 0);
)sql";
// `refused`, of a new index and of one of an earlier version, which lacks it.
constexpr const char *kRefusedSchema = R"sql(
CREATE TABLE IF NOT EXISTS refused(file TEXT PRIMARY KEY, size INTEGER NOT NULL, modified INTEGER NOT NULL,
    inode INTEGER NOT NULL, changed INTEGER NOT NULL) WITHOUT ROWID;
)sql";
// The dictionary of the chunks of texts (SearchPostings::ChunkDictionary) under its id, once a text
// pass trained one: of a new index, of one of an earlier version, and of one of this version made
// before it, which lacks it until a dictionary is stored (its chunks name none).
constexpr const char *kDictionarySchema =
    "CREATE TABLE IF NOT EXISTS dictionaries(id INTEGER PRIMARY KEY, data BLOB NOT NULL);";
// The rows whose texts are not indexed yet (a sync that left them to indexTexts()), of a new index
// and of one of an earlier version, which lacks it.
constexpr const char *kUnreadSchema = "CREATE INDEX IF NOT EXISTS sessions_unread ON sessions(number) WHERE "
                                      "unsearched = 2;";
constexpr const char *kGramTokenizer = "tovra_grams";
// Small pages: a row of grams or a chunk of texts (a few kilobytes each, packed) larger than a
// page goes on in pages that it fills, and only its last few hundred bytes share a page with
// other rows, so that little of a page stays empty; with pages as large as the rows most of a
// page's last row did not fit and went to the next one (a fifth of the grams' pages unused at
// 32 KB). A block's row is read in a few more calls, which its decoding outweighs.
constexpr int kPageBytes = 1024;
const QByteArray kPageSize = "PRAGMA page_size = " + QByteArray::number(kPageBytes);
// The log is folded into the database (each time with a sync of both files) once it holds this
// many pages, 32 MB: SQLite's default of 1,000 pages would fold it in every megabyte, 32 times as
// often as with pages of 32 KB, and a first build would wait on the disk most of its time.
constexpr int kCheckpointPageCount = (32 << 20) / kPageBytes;
const QByteArray kCheckpointPages = "PRAGMA wal_autocheckpoint = " + QByteArray::number(kCheckpointPageCount);
// A search's connection keeps the pages it read (as long as no other connection writes): the
// next query, mostly of grams the last one read, copies none of them from the file again.
constexpr const char *kReaderCache = "PRAGMA cache_size = -32768";
// A search matches its candidates on up to this many connections at once, one thread each.
constexpr int kMaxSearchThreads = 4;
// A listing of more rows than this is read on more than one connection at once.
constexpr size_t kRowsPerListThread = 4096;
constexpr int kTableCount = 6;

// The columns of an index of the version before, which a newer one adds: the stamp's status
// change time (0: not known, so that the file is read again) and whether the session's searched
// text was left out (too large to be kept: a search reads its file instead).
constexpr const char *kFromVersion3 = R"sql(
ALTER TABLE sessions ADD COLUMN changed INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sessions ADD COLUMN unsearched INTEGER NOT NULL DEFAULT 0;
CREATE INDEX sessions_by_id ON sessions(id);
CREATE INDEX sessions_unsearched ON sessions(number) WHERE unsearched = 1;
)sql";

// The row's columns after `number`, in the order of kRowColumns' placeholders ?1 to ?20.
constexpr const char *kRowColumns = "file, size, modified, inode, id, started, ended, title, event_id, event_title, "
                                    "recurring_event_id, attendees, summary, audio_file, wrap_up, lines, chat, "
                                    "suggestions, changed, unsearched";
constexpr int kRowColumnCount = 20;
// The placeholders of a row's columns, ?1 to ?20.
constexpr const char *kRowValues = "?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
                                   "?19, ?20";

// A batch of a sync's rows stored in one transaction: few enough that a write of the sessions
// queue or of another copy of the program waits briefly for it.
constexpr qsizetype kBatchRows = 32;
constexpr qsizetype kBatchTextBytes = qsizetype(4) << 20;
// A batch of texts (indexTexts()) holds the sessions of one block of numbers
// (SearchPostings::blockSessions), so that each block's rows of grams are packed and written once
// in a first build, unless their texts are more than this together.
constexpr qsizetype kTextBatchBytes = qsizetype(16) << 20;
// The searched texts read ahead of the writer, not taken yet: the next batch whole, while the
// writer stores one.
constexpr qsizetype kAheadTextBytes = kTextBatchBytes;

// A session's searched text is kept while it is at most this many UTF-16 units. Its grams take
// about 16 bytes a unit while they are sorted (and as much again as their lists grow): a longer
// session is searched in its file instead, so that what one file holds never decides how much
// memory a sync takes.
constexpr qsizetype kMaxSearchedUnits = qsizetype(1) << 19;
// A file's bytes are read into a buffer kept from file to file; a larger one is let go after it.
constexpr qsizetype kKeptBufferBytes = qsizetype(16) << 20;

// What a searched text holds, in bytes.
qsizetype storedBytes(const std::optional<SearchPostings::Stored> &searched)
{
    qsizetype bytes = 0;
    if (searched) {
        for (const QByteArray &part : searched->parts)
            bytes += part.size();
        for (const auto &chunk : searched->chunks)
            bytes += chunk.second.size();
    }
    return bytes;
}

// Whether a session's searched text is too long to be kept: more than kMaxSearchedUnits UTF-16
// units.
bool tooLong(const TranscriptSession &session)
{
    qsizetype units = HistorySearch::header(session).size();
    for (const TranscriptSegment &segment : session.segments)
        units += segment.text.size();
    for (const ChatMessage &message : session.chat)
        units += message.text.size();
    return units > kMaxSearchedUnits;
}
bool tooLong(const SearchedTexts &texts)
{
    // A unit takes a byte of UTF-8 at least: they are counted only when the bytes are too many.
    const qsizetype header = HistorySearch::header(texts.session).size();
    if (header + texts.lines.bytes.size() + texts.messages.bytes.size() <= kMaxSearchedUnits)
        return false;
    return header + texts.lines.units() + texts.messages.units() > kMaxSearchedUnits;
}

// The searched text of a session, or of its file's texts (SearchedTexts), as the index keeps it
// (its chunks of texts packed, with the index's dictionary when it has one), or nothing when it is
// too long to be kept.
template<class Texts>
std::optional<SearchPostings::Stored> searchedText(const Texts &texts,
                                                   const SearchPostings::ChunkDictionary *dictionary)
{
    if (tooLong(texts))
        return std::nullopt;
    SearchPostings::Stored stored = SearchPostings::store(texts);
    for (auto &chunk : stored.chunks)
        chunk.second = SearchPostings::packChunk(chunk.second, dictionary);
    return stored;
}

std::optional<QString> attendeesText(const std::optional<QList<QString>> &attendees)
{
    if (!attendees)
        return std::nullopt;
    return QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(*attendees)).toJson(QJsonDocument::Compact));
}

std::optional<QList<QString>> attendeesFrom(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    QList<QString> attendees;
    for (const QJsonValue &value : QJsonDocument::fromJson(text->toUtf8()).array())
        attendees.append(value.toString());
    return attendees;
}

// The attendee lists of the rows read at once: the meetings of a series name the same people, so
// each distinct list is read once and its rows share one copy.
class AttendeeLists
{
public:
    // The list of a column's text (its UTF-8 bytes), or none for NULL.
    std::optional<QList<QString>> of(const Statement &statement, int column)
    {
        if (statement.isNull(column))
            return std::nullopt;
        const QByteArrayView bytes = statement.blobView(column);
        auto known = m_lists.constFind(QByteArray::fromRawData(bytes.data(), bytes.size()));
        if (known == m_lists.cend())
            known = m_lists.insert(bytes.toByteArray(), *attendeesFrom(QString::fromUtf8(bytes)));
        return *known;
    }

private:
    QHash<QByteArray, QList<QString>> m_lists;
};

std::optional<qint64> msecs(const std::optional<QDateTime> &time)
{
    if (!time || !time->isValid())
        return std::nullopt;
    return time->toMSecsSinceEpoch();
}

// ---- The pre-filter's tokenizer: the text is a list of grams of two scalars each (a query's
// string is one gram); each is a token as it is. ----

int gramTokenizerCreate(void *, const char **, int, Fts5Tokenizer **tokenizer)
{
    static int instance = 0;
    *tokenizer = reinterpret_cast<Fts5Tokenizer *>(&instance);
    return SQLITE_OK;
}

void gramTokenizerDelete(Fts5Tokenizer *)
{}

int gramTokenizerTokenize(Fts5Tokenizer *, void *context, int, const char *text, int length,
                          int (*token)(void *, int, const char *, int, int, int))
{
    const char *at = text;
    const char *end = text + length;
    while (at < end) {
        const char *start = at;
        SearchPostings::readScalar(at, end);
        if (at < end)
            SearchPostings::readScalar(at, end);
        const int code = token(context, 0, start, int(at - start), int(start - text), int(at - text));
        if (code != SQLITE_OK)
            return code;
    }
    return SQLITE_OK;
}

// Gives every connection of the process the tokenizer (an SQLite auto extension).
int addGramTokenizer(sqlite3 *db, const char **, const sqlite3_api_routines *)
{
    fts5_api *api = nullptr;
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &statement, nullptr) != SQLITE_OK)
        return SQLITE_OK; // no FTS5: the tables cannot be read, which opening the index finds
    sqlite3_bind_pointer(statement, 1, &api, "fts5_api_ptr", nullptr);
    sqlite3_step(statement);
    sqlite3_finalize(statement);
    if (api && api->iVersion >= 2) {
        fts5_tokenizer tokenizer{gramTokenizerCreate, gramTokenizerDelete, gramTokenizerTokenize};
        api->xCreateTokenizer(api, kGramTokenizer, nullptr, &tokenizer, nullptr);
    }
    return SQLITE_OK;
}

void registerGramTokenizer()
{
    static const int registered =
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(reinterpret_cast<void *>(&addGramTokenizer)));
    Q_UNUSED(registered);
}

// The session files of the folder as loadAll() lists them (names ending in ".json", whatever
// they are but folders), with the stamps of the names themselves.
QList<QPair<QString, FileStamp>> listFolder(const QString &folder)
{
    QList<QPair<QString, FileStamp>> files;
    DIR *dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return files;
    const int fd = ::dirfd(dir);
    while (const dirent *entry = ::readdir(dir)) {
        // QFileInfo's suffix, without a file engine per name: whatever ends in ".json" (but the
        // name ".json" itself, which QFileInfo decides).
        const std::string_view native(entry->d_name);
        if (native.size() < 5 || native.substr(native.size() - 5) != ".json")
            continue;
        const QString name = QFile::decodeName(entry->d_name);
        if (native.size() == 5 && QFileInfo(name).suffix() != u"json")
            continue;
        struct stat status
        {
        };
        if (::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(status.st_mode))
            continue;
        files.append(
            {name,
             FileStamp{qint64(status.st_size), qint64(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec,
                       quint64(status.st_ino), qint64(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec}});
    }
    ::closedir(dir);
    std::sort(files.begin(), files.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    return files;
}

// The session files a sync reads, read on threads of their own (one per CPU this process may run
// on, at most 8: SessionPersistence::readingThreads) while the syncing thread takes them in their
// order and stores them; the threads read on while it stores a batch, up to two blocks of
// sessions (SearchPostings::blockSessions) ahead, so that they read the next block whole while a
// block's store takes long (a fold of the log) and do not wait for the writer to start the one
// after. What is held stays bounded whatever the files hold: the
// texts read ahead and not taken yet no more than kAheadTextBytes together (but for the one the
// taker waits for), and the files being read at once no larger than kReadingBytes together (a
// larger one is read alone).
class FileReads
{
public:
    struct File
    {
        QString name;
        FileStamp stamp; // as the folder listed it
    };
    // What is read of each file: its head alone (json::decodePaddedSessionHead), for its row; the
    // whole record, for its row and, when asked for, its searched text; or what the searched
    // text is made of alone (json::decodePaddedSearchedTexts), for that text.
    enum class Part { Head, Whole, Texts };
    // A file's row (but for Part::Texts) and, when asked for, its searched text, with the stamp of
    // the file read; neither when it could not be read.
    struct Read
    {
        std::optional<FileStamp> stamp;
        std::optional<SessionIndexRow> row;
        std::optional<SearchPostings::Stored> searched;
        int error = 0; // why it could not be read (ENOENT: it is gone)
    };

    // `texts` says whether the searched texts are wanted of Part::Whole, read before each file;
    // their chunks are packed with `dictionary` when given.
    FileReads(const QString &folder, const std::vector<File> &files, const std::atomic<bool> &texts, Part part,
              std::shared_ptr<const SearchPostings::ChunkDictionary> dictionary)
        : m_folder(folder)
        , m_files(files)
        , m_texts(texts)
        , m_part(part)
        , m_dictionary(std::move(dictionary))
        , m_ahead(size_t(SessionPersistence::readingThreads(qsizetype(files.size()))) * 4
                  + size_t(2 * SearchPostings::blockSessions))
        , m_results(std::min(m_ahead, std::max<size_t>(files.size(), 1)))
    {
        const int threads = files.empty() ? 0 : SessionPersistence::readingThreads(qsizetype(files.size()));
        for (int t = 0; t < threads; ++t)
            m_threads.emplace_back([this] { work(); });
    }
    ~FileReads()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_room.notify_all();
        for (std::thread &thread : m_threads)
            thread.join();
    }
    FileReads(const FileReads &) = delete;
    FileReads &operator=(const FileReads &) = delete;

    // The file at `at` (taken in order, each once), when it has been read.
    Read take(size_t at)
    {
        std::unique_lock lock(m_mutex);
        std::optional<Read> &slot = m_results[at % m_results.size()];
        if (!slot) {
            m_awaited = at;
            m_read.wait(lock, [&slot] { return slot.has_value(); });
        }
        Read read = std::move(*slot);
        slot.reset();
        m_heldBytes -= storedBytes(read.searched);
        m_taken = at + 1;
        const bool wake = m_waiting > 0 && mayRead();
        lock.unlock();
        if (wake)
            m_room.notify_one();
        return read;
    }

private:
    static constexpr qint64 kReadingBytes = qint64(64) << 20;

    // With m_mutex held: whether a reading thread may start on the next file.
    bool mayRead() const
    {
        if (m_stopping || m_next == m_files.size())
            return true;
        const qint64 size = std::max<qint64>(m_files[m_next].stamp.size, 0);
        // The file the taker waits for is always read.
        if (m_next == m_taken)
            return true;
        return m_next < m_taken + m_ahead && m_heldBytes < kAheadTextBytes
            && (m_reading == 0 || m_readingBytes + size <= kReadingBytes);
    }

    // Each thread is woken only when it may read (by the take or the read that made room, or by
    // the thread woken before it when there is room for more than one), and the taker only by
    // the read of the file it waits for.
    void work()
    {
        QByteArray buffer;
        for (;;) {
            size_t at = 0;
            qint64 bytes = 0;
            bool wake = false;
            {
                std::unique_lock lock(m_mutex);
                ++m_waiting;
                m_room.wait(lock, [this] { return mayRead(); });
                --m_waiting;
                if (m_stopping || m_next == m_files.size())
                    return;
                at = m_next++;
                bytes = std::max<qint64>(m_files[at].stamp.size, 0);
                m_readingBytes += bytes;
                ++m_reading;
                wake = m_waiting > 0 && mayRead();
            }
            if (wake)
                m_room.notify_one();
            Read read = readOne(m_files[at].name, buffer);
            bool filled = false;
            {
                const std::lock_guard lock(m_mutex);
                m_readingBytes -= bytes;
                --m_reading;
                m_heldBytes += storedBytes(read.searched);
                m_results[at % m_results.size()] = std::move(read);
                filled = m_awaited == at;
                // Fewer bytes being read may let a waiting thread start a large file.
                wake = m_waiting > 0 && mayRead();
            }
            if (filled)
                m_read.notify_one();
            if (wake)
                m_room.notify_one();
        }
    }

    Read readOne(const QString &name, QByteArray &buffer) const
    {
        Read read;
        const QString path = m_folder + u'/' + name;
        if (m_part == Part::Head) {
            Result<SessionPersistence::StampedHead> stamped = SessionPersistence::readStampedHead(path, buffer);
            if (stamped) {
                read.stamp = stamped.value().stamp;
                read.row = SessionIndexRow::of(stamped.value().head, name, stamped.value().stamp);
            } else {
                read.error = stamped.error().code;
            }
        } else if (m_part == Part::Texts) {
            Result<SessionPersistence::StampedTexts> stamped = SessionPersistence::readStampedTexts(path, buffer);
            if (stamped) {
                read.stamp = stamped.value().stamp;
                read.searched = searchedText(stamped.value().texts, m_dictionary.get());
            } else {
                read.error = stamped.error().code;
            }
        } else {
            Result<SessionPersistence::StampedSession> stamped = SessionPersistence::readStamped(path, buffer);
            if (stamped) {
                const TranscriptSession &session = stamped.value().session;
                read.stamp = stamped.value().stamp;
                read.row = SessionIndexRow::of(session, name, stamped.value().stamp);
                if (m_texts)
                    read.searched = searchedText(session, m_dictionary.get());
            } else {
                read.error = stamped.error().code;
            }
        }
        if (buffer.capacity() > kKeptBufferBytes)
            buffer = QByteArray();
        return read;
    }

    const QString &m_folder;
    const std::vector<File> &m_files;
    const std::atomic<bool> &m_texts;
    const Part m_part;
    const std::shared_ptr<const SearchPostings::ChunkDictionary> m_dictionary;
    std::mutex m_mutex;
    std::condition_variable m_room; // for the reading threads: a file they may read
    std::condition_variable m_read; // for the taker: the file it waits for read
    const size_t m_ahead;
    // The files read and not taken yet, each in the slot of its place modulo their count: never
    // more than m_ahead (a Read is a few kilobytes even without a text, so not one per file).
    std::vector<std::optional<Read>> m_results;
    size_t m_next = 0; // the next file to read
    size_t m_taken = 0; // the files taken so far
    // The file the taker waits for (or waited for last): taken in order, never one read already.
    size_t m_awaited = std::numeric_limits<size_t>::max();
    int m_waiting = 0; // reading threads waiting for m_room
    qint64 m_readingBytes = 0;
    qsizetype m_heldBytes = 0; // of the searched texts read and not taken yet
    int m_reading = 0;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

// A text pass's first files, on whose texts an index without a dictionary of chunks trains one:
// files up to this many bytes together (most of a megabyte of texts), at most this many.
constexpr qint64 kSampleFileBytes = qint64(4) << 20;
constexpr size_t kSampleFiles = 32;

// The first of `files` read as a text pass reads them (their chunks packed without a
// dictionary), and a dictionary trained on their texts (none when they hold too little).
struct TextSample
{
    std::vector<FileReads::Read> reads;
    std::shared_ptr<const SearchPostings::ChunkDictionary> trained;
};
TextSample sampleTexts(const QString &folder, const std::vector<FileReads::File> &files)
{
    size_t count = 0;
    qint64 bytes = 0;
    while (count < files.size() && count < kSampleFiles && bytes < kSampleFileBytes)
        bytes += std::max<qint64>(files[count++].stamp.size, 0);
    const std::vector<FileReads::File> first(files.begin(), files.begin() + qsizetype(count));
    TextSample sample;
    {
        const std::atomic<bool> texts = true;
        FileReads reads(folder, first, texts, FileReads::Part::Texts, nullptr);
        for (size_t i = 0; i < count; ++i)
            sample.reads.push_back(reads.take(i));
    }
    std::vector<QByteArray> unpacked;
    QByteArray room;
    for (const FileReads::Read &read : sample.reads) {
        for (qsizetype c = 0; read.searched && c < read.searched->chunks.size(); ++c) {
            if (const auto chunk = SearchPostings::unpackChunk(read.searched->chunks[c].second, room))
                unpacked.push_back(chunk->toByteArray());
        }
    }
    const std::vector<QByteArrayView> chunks(unpacked.begin(), unpacked.end());
    sample.trained = SearchPostings::ChunkDictionary::train(chunks);
    return sample;
}

// A searched text whose chunks were packed without a dictionary, packed again with it.
void packAgain(std::optional<SearchPostings::Stored> &searched, const SearchPostings::ChunkDictionary *dictionary)
{
    if (!searched || !dictionary)
        return;
    QByteArray room;
    for (auto &chunk : searched->chunks) {
        if (const std::optional<QByteArrayView> whole = SearchPostings::unpackChunk(chunk.second, room))
            chunk.second = SearchPostings::packChunk(*whole, dictionary);
    }
}

bool isOwnFile(const SessionIndexRow &row)
{
    return row.fileName == SessionPersistence::fileName(row.id);
}

// Sets aside the rows of files that hold a session another row is the session's row of
// (SessionIndex::isSessionFile), keeping the others in their order; their names, in name order.
QStringList setAsideCopies(QList<SessionIndexRow> &rows)
{
    QHash<QUuid, qsizetype> chosen;
    chosen.reserve(rows.size());
    std::vector<char> aside;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const SessionIndexRow &row = rows.at(i);
        if (row.id.isNull())
            continue;
        const auto held = chosen.find(row.id);
        if (held == chosen.end()) {
            chosen.insert(row.id, i);
            continue;
        }
        if (aside.empty())
            aside.resize(size_t(rows.size()), 0);
        if (SessionIndex::isSessionFile(row.id, row.fileName, rows.at(held.value()).fileName)) {
            aside[size_t(held.value())] = 1;
            held.value() = i;
        } else {
            aside[size_t(i)] = 1;
        }
    }
    QStringList names;
    if (aside.empty())
        return names;
    QList<SessionIndexRow> kept;
    kept.reserve(rows.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (aside[size_t(i)])
            names.append(rows.at(i).fileName);
        else
            kept.append(std::move(rows[i]));
    }
    rows = std::move(kept);
    names.sort();
    return names;
}

// The order of a sync's rows: the latest start first, equal starts by file name.
bool isLater(const SessionIndexRow &a, const SessionIndexRow &b)
{
    if (a.startedAt != b.startedAt)
        return a.startedAt > b.startedAt;
    return a.fileName < b.fileName;
}

// A sync's rows: those `listed` that are still their files' (`kept`, by place; all of them, in
// their order, when `same`) and those read, in a sync's order, without the files that could not
// be read whole.
template<class Kept>
QList<SessionIndexRow> syncedRows(QList<SessionIndexRow> &listed, bool same, Kept &&kept, QList<SessionIndexRow> read,
                                  const QStringList &unreadWhole)
{
    QList<SessionIndexRow> rows;
    if (same) {
        // Every file as its row says: the rows are the very list listed.
        rows = std::move(listed);
    } else {
        // The rows kept are in their order already: the few read are merged in.
        rows.reserve(listed.size() + read.size());
        for (qsizetype i = 0; i < listed.size(); ++i) {
            if (kept(size_t(i)))
                rows.append(std::move(listed[i]));
        }
        const qsizetype keptRows = rows.size();
        std::sort(read.begin(), read.end(), &isLater);
        rows.append(std::move(read));
        if (std::is_sorted(rows.cbegin(), rows.cbegin() + keptRows, &isLater))
            std::inplace_merge(rows.begin(), rows.begin() + keptRows, rows.end(), &isLater);
        else
            std::sort(rows.begin(), rows.end(), &isLater);
    }
    if (!unreadWhole.isEmpty()) {
        const QSet<QString> gone(unreadWhole.cbegin(), unreadWhole.cend());
        rows.removeIf([&gone](const SessionIndexRow &row) { return gone.contains(row.fileName); });
    }
    return rows;
}

// A row's `unsearched`: whether its searched text is held, left to its file, or not read yet.
enum class Searched : qint64 { Held = 0, InItsFile = 1, NotYet = 2 };

void bindRow(Statement &statement, const SessionIndexRow &row, Searched searched)
{
    statement.bind(1, row.fileName);
    statement.bind(2, row.stamp.size);
    statement.bind(3, row.stamp.modifiedNs);
    statement.bind(4, qint64(row.stamp.inode));
    statement.bind(5, uuidText(row.id));
    statement.bind(6, msecs(row.startedAt));
    statement.bind(7, msecs(row.endedAt));
    statement.bind(8, row.title);
    statement.bind(9, row.eventId);
    statement.bind(10, row.eventTitle);
    statement.bind(11, row.recurringEventId);
    statement.bind(12, attendeesText(row.attendees));
    statement.bind(13, row.summary);
    statement.bind(14, row.audioFileName);
    if (row.isWrapUp)
        statement.bind(15, qint64(*row.isWrapUp ? 1 : 0));
    else
        statement.bindNull(15);
    statement.bind(16, qint64(row.lineCount));
    statement.bind(17, qint64(row.chatCount));
    statement.bind(18, qint64(row.suggestionCount));
    statement.bind(19, row.stamp.changedNs);
    statement.bind(20, qint64(searched));
}

// A refused file's row of `refused`: its name, then its stamp.
static_assert(sizeof(FileStamp) == 4 * sizeof(qint64), "every field of a stamp has its column in `refused`");

void bindRefused(Statement &statement, const QString &file, const FileStamp &stamp)
{
    statement.bind(1, file);
    statement.bind(2, stamp.size);
    statement.bind(3, stamp.modifiedNs);
    statement.bind(4, qint64(stamp.inode));
    statement.bind(5, stamp.changedNs);
}

FileStamp refusedStampFrom(const Statement &statement)
{
    return FileStamp{statement.integer(1), statement.integer(2), quint64(statement.integer(3)), statement.integer(4)};
}

// Whether a file that could not be read for this reason is not read again before its stamp
// changes: not when the refusal may pass without any change of the file (the process's limits,
// memory, an interrupted call). A change of its permissions changes its status change time.
bool remembersRefusal(int code)
{
    switch (code) {
    case ENOMEM:
    case EMFILE:
    case ENFILE:
    case EAGAIN:
    case EINTR:
        return false;
    default:
        return true;
    }
}

std::optional<QDateTime> timeFrom(const Statement &statement, int column)
{
    if (statement.isNull(column))
        return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(statement.integer(column), Qt::UTC);
}

// The row read by kReadRows, whose columns are `number` and then those of kRowColumns, set into
// `row` (every field; a long listing fills its rows in their places, never making a copy of each
// first).
void setRowFrom(SessionIndexRow &row, const Statement &statement, AttendeeLists &attendees)
{
    row.fileName = statement.text(1);
    row.stamp =
        FileStamp{statement.integer(2), statement.integer(3), quint64(statement.integer(4)), statement.integer(19)};
    row.id = parseUUID(statement.latin1(5)).value_or(QUuid());
    row.startedAt = timeFrom(statement, 6).value_or(QDateTime());
    row.endedAt = timeFrom(statement, 7);
    row.title = statement.text(8);
    row.eventId = statement.optionalText(9);
    row.eventTitle = statement.optionalText(10);
    row.recurringEventId = statement.optionalText(11);
    row.attendees = attendees.of(statement, 12);
    row.summary = statement.optionalText(13);
    row.audioFileName = statement.optionalText(14);
    row.isWrapUp = statement.isNull(15) ? std::nullopt : std::optional<bool>(statement.integer(15) != 0);
    row.lineCount = qsizetype(statement.integer(16));
    row.chatCount = qsizetype(statement.integer(17));
    row.suggestionCount = qsizetype(statement.integer(18));
}

QByteArray sql(const char *format)
{
    return QByteArray(format).replace("$COLUMNS", kRowColumns).replace("$VALUES", kRowValues);
}

// The order of a listing's rows (a sync's: the latest start first, equal starts by file name), from
// the starts of the rows in the table's order.
struct ListOrder
{
    struct Key
    {
        qint64 number = 0;
        qint64 start = 0; // milliseconds; an invalid start last, as QDateTime orders it
    };
    std::vector<Key> keys; // in the table's order
    std::vector<size_t> order; // the keys in the listing's order but for equal starts
    std::vector<qsizetype> place; // of each key in the listing

    static qint64 startOf(const Statement &statement, int column)
    {
        return statement.isNull(column) ? std::numeric_limits<qint64>::min() : statement.integer(column);
    }

    static std::optional<ListOrder> read(const Database &db, Failure *failure)
    {
        ListOrder list;
        std::optional<Statement> starts = db.prepare("SELECT number, started FROM sessions ORDER BY number", failure);
        if (!starts)
            return std::nullopt;
        int code = SQLITE_DONE;
        while ((code = starts->step()) == SQLITE_ROW)
            list.keys.push_back(Key{starts->integer(0), startOf(*starts, 1)});
        if (code != SQLITE_DONE) {
            *failure = db.failure(code);
            return std::nullopt;
        }
        const std::vector<Key> &keys = list.keys;
        list.order.resize(keys.size());
        for (size_t i = 0; i < keys.size(); ++i)
            list.order[i] = i;
        std::stable_sort(list.order.begin(), list.order.end(),
                         [&keys](size_t a, size_t b) { return keys[a].start > keys[b].start; });
        list.place.resize(keys.size());
        for (size_t at = 0; at < keys.size(); ++at)
            list.place[list.order[at]] = qsizetype(at);
        return list;
    }

    // The rows of [from, to) of the table's order into their places, on a connection of their
    // own; false when they are not the rows counted (or cannot be read).
    bool readRange(const Database &on, size_t from, size_t to, SessionIndexRow *placed, qint64 *numbers,
                   Failure *why) const
    {
        std::optional<Statement> rows = on.prepare(
            sql("SELECT number, $COLUMNS FROM sessions WHERE number >= ?1 AND number < ?2 ORDER BY number").constData(),
            why);
        if (!rows)
            return false;
        rows->bind(1, from == 0 ? std::numeric_limits<qint64>::min() : keys[from].number);
        rows->bind(2, to == keys.size() ? std::numeric_limits<qint64>::max() : keys[to].number);
        AttendeeLists attendees;
        size_t read = from;
        int step = SQLITE_DONE;
        while ((step = rows->step()) == SQLITE_ROW) {
            // The row counted there, with the start it was placed by.
            const qint64 number = rows->integer(0);
            if (read == to || keys[read].number != number || keys[read].start != startOf(*rows, 6))
                break;
            numbers[place[read]] = number;
            setRowFrom(placed[place[read]], *rows, attendees);
            ++read;
        }
        if (step != SQLITE_DONE && step != SQLITE_ROW) {
            *why = on.failure(step);
            return false;
        }
        if (step == SQLITE_ROW || read != to) {
            *why = Failure{SQLITE_ERROR, QStringLiteral("the rows of the sessions changed while they were read")};
            return false;
        }
        return true;
    }

    // Rows of equal starts in the order of their names.
    void orderEqualStarts(QList<SessionIndexRow> &rows, std::vector<qint64> &numbers) const
    {
        for (size_t first = 0; first < order.size();) {
            size_t end = first + 1;
            while (end < order.size() && keys[order[end]].start == keys[order[first]].start)
                ++end;
            if (end - first > 1) {
                std::vector<std::pair<SessionIndexRow, qint64>> run;
                run.reserve(end - first);
                for (size_t at = first; at < end; ++at)
                    run.emplace_back(std::move(rows[qsizetype(at)]), numbers[at]);
                std::sort(run.begin(), run.end(),
                          [](const auto &a, const auto &b) { return a.first.fileName < b.first.fileName; });
                for (size_t at = first; at < end; ++at) {
                    rows[qsizetype(at)] = std::move(run[at - first].first);
                    numbers[at] = run[at - first].second;
                }
            }
            first = end;
        }
    }
};

// Threads that help the index's writer (inParallel()), made as they are first wanted and kept
// for the process: the helpers of every block are the same threads, with the same memory (their
// zstd contexts, their allocator's arenas), where threads made for each block would each take
// their own. One caller's work at a time. Never destroyed: the threads wait for work until the
// process ends, whatever is still running then.
class Helpers
{
public:
    static Helpers &get()
    {
        static Helpers *const helpers = new Helpers;
        return *helpers;
    }
    Helpers(const Helpers &) = delete;
    Helpers &operator=(const Helpers &) = delete;

    // Runs `work` here and on up to `helpers` of these threads at once; returns once each of them
    // that took it has ended it. `work` never throws.
    void run(int helpers, const std::function<void()> &work)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_work == nullptr; });
        try {
            while (int(m_threads.size()) < helpers)
                m_threads.emplace_back([this] { serve(); });
        } catch (const std::system_error &) {
            // Fewer helpers: the work is done all the same.
        }
        m_work = &work;
        m_wanted = helpers;
        lock.unlock();
        m_changed.notify_all();
        work();
        lock.lock();
        m_wanted = 0; // taken by no helper from now on
        m_changed.wait(lock, [this] { return m_busy == 0; });
        m_work = nullptr;
        lock.unlock();
        m_changed.notify_all();
    }

private:
    Helpers() = default;

    [[noreturn]] void serve()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return m_wanted > 0; });
            --m_wanted;
            ++m_busy;
            const std::function<void()> &work = *m_work;
            lock.unlock();
            work();
            lock.lock();
            --m_busy;
            m_changed.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::thread> m_threads;
    const std::function<void()> *m_work = nullptr; // the caller's, while it runs
    int m_wanted = 0; // helpers it may still take
    int m_busy = 0; // helpers running it
};

// Runs job(i) for every i below `count`, each once, on the calling thread and on up to one thread
// more per CPU this process may run on (at most 8 in all, one per 16 jobs: a few jobs are done
// here alone); false when a job ran out of memory (the others may not have run).
template<class Job>
bool inParallel(size_t count, Job &&job)
{
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    const std::function<void()> work = [&] {
        try {
            for (size_t i = next++; i < count; i = next++)
                job(i);
        } catch (const std::bad_alloc &) {
            failed = true;
            next = count;
        }
    };
    const int threads = SessionPersistence::readingThreads(qsizetype(count));
    if (threads > 1)
        Helpers::get().run(threads - 1, work);
    else
        work();
    return !failed;
}

// The log's folding while a text pass writes (SessionIndex::indexTextsSteps). The writing
// connection's own folding (kCheckpointPages) makes the commit that brings the log to its size
// wait for the copy of all of it and both files' syncs. For the pass this folds most of the log on
// a connection and thread of its own instead (made when the log first reaches that size), while
// the writer writes on: a fold copies what the log holds when it starts and waits for no one
// (PASSIVE). Only a write that begins after all of the log was copied starts the log again from
// its beginning, and the writer begins its next write right after each commit: so once a fold
// copied what the log held, the commit after it copies the little written since itself (as the
// connection's own folding would, and as it does whenever the log is far beyond its size), and
// its next write starts the log again. The hook runs on whichever thread commits on the
// connection.
class Checkpointer
{
public:
    // `writer` gives the writing connection, or none once it is gone, with `connectionMutex` held;
    // `open` opens another connection to the same index (none when it cannot).
    Checkpointer(std::mutex &connectionMutex, std::function<sqlite3 *()> writer,
                 std::function<std::unique_ptr<Database>()> open)
        : m_connectionMutex(connectionMutex)
        , m_current(std::move(writer))
        , m_open(std::move(open))
    {
        const std::lock_guard lock(m_connectionMutex);
        m_writer = m_current();
        if (m_writer)
            sqlite3_wal_hook(m_writer, &Checkpointer::committed, this);
    }
    ~Checkpointer() { end(); }
    Checkpointer(const Checkpointer &) = delete;
    Checkpointer &operator=(const Checkpointer &) = delete;

    // The writing connection, while it is still there, folds its log itself again; the thread
    // stops after the fold it is running or was asked for.
    void end()
    {
        if (m_writer) {
            const std::lock_guard lock(m_connectionMutex);
            if (m_current() == m_writer)
                sqlite3_wal_autocheckpoint(m_writer, kFoldPages);
            m_writer = nullptr;
        }
        {
            const std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_one();
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    static constexpr int kFoldPages = kCheckpointPageCount;
    // What the writer copies itself once a fold copied the log before it, at most.
    static constexpr int kRestPages = kFoldPages / 4;
    static constexpr int kFarPages = kFoldPages * 4;

    static int committed(void *self, sqlite3 *db, const char *, int pages)
    {
        if (static_cast<Checkpointer *>(self)->foldsHere(pages))
            sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        return SQLITE_OK;
    }

    // After a commit that left the log `pages` long: whether the writer folds it now (else the
    // thread is asked to when it is long enough). The writer copies what the commits since the
    // thread's last fold wrote once that is one commit's or a few megabytes.
    bool foldsHere(int pages)
    {
        bool wake = false;
        {
            const std::lock_guard lock(m_mutex);
            const int before = std::exchange(m_logged, pages);
            if (pages < before)
                m_copied = 0; // the log started again
            if (pages < kFoldPages)
                return false;
            const bool caughtUp = m_copied > 0 && !m_folding && (m_copied >= before || pages - m_copied <= kRestPages);
            if (m_failed || caughtUp || pages >= kFarPages) {
                m_copied = 0;
                return true;
            }
            if (!m_thread.joinable()) {
                try {
                    m_thread = std::thread([this] { run(); });
                } catch (const std::system_error &) {
                    m_failed = true;
                    return true;
                }
            }
            wake = !m_folding;
            m_wanted = m_wanted || wake;
        }
        if (wake)
            m_changed.notify_one();
        return false;
    }

    void run()
    {
        std::unique_ptr<Database> db = m_open();
        std::unique_lock lock(m_mutex);
        m_failed = !db;
        while (db) {
            m_changed.wait(lock, [this] { return m_stopping || m_wanted; });
            // A fold asked for is made even at the end of the pass, as the commit that asked for
            // it would have made it.
            if (!m_wanted)
                return;
            m_wanted = false;
            m_folding = true;
            lock.unlock();
            // Busy (another copy of the program folds it) or failed: the next commit asks again.
            int logged = 0;
            int copied = 0;
            const int code =
                sqlite3_wal_checkpoint_v2(db->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied);
            lock.lock();
            m_folding = false;
            m_copied = code == SQLITE_OK ? std::max(copied, 0) : 0;
        }
    }

    std::mutex &m_connectionMutex;
    const std::function<sqlite3 *()> m_current;
    const std::function<std::unique_ptr<Database>()> m_open;
    sqlite3 *m_writer = nullptr; // whose hook this is, till end()
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::thread m_thread;
    int m_logged = 0; // the log's pages after the last commit
    int m_copied = 0; // of the log's pages, by the last fold of the thread
    bool m_wanted = false; // a fold asked of the thread
    bool m_folding = false; // the thread folds
    bool m_failed = false; // no thread or connection: the writer folds
    bool m_stopping = false;
};

} // namespace

// The searched texts of sessions set or dropped within one transaction: their parts of the
// grams' rows of their blocks (each block read and written once), their pre-filter documents
// (the old one deleted by its grams, as the table keeps no copy) and their texts.
class SessionIndex::SearchWriter
{
public:
    static std::optional<SearchWriter> prepare(Database &db, Failure *failure)
    {
        SearchWriter writer(db);
        const auto statement = [&db, failure](const char *text, Statement &into) {
            std::optional<Statement> prepared = db.prepare(text, failure);
            if (prepared)
                into = std::move(*prepared);
            return prepared.has_value();
        };
        const bool ready = statement("SELECT key, data FROM grams WHERE key BETWEEN ?1 AND ?2", writer.m_block)
            && statement("INSERT OR REPLACE INTO grams(key, data) VALUES(?1, ?2)", writer.m_putGrams)
            && statement("DELETE FROM grams WHERE key = ?1", writer.m_dropGrams)
            && statement("DELETE FROM heads WHERE number = ?1", writer.m_dropHead)
            && statement("INSERT INTO heads(number, data) VALUES(?1, ?2)", writer.m_putHead)
            && statement("DELETE FROM texts WHERE key BETWEEN ?1 AND ?2", writer.m_dropTexts)
            && statement("INSERT INTO texts(key, data) VALUES(?1, ?2)", writer.m_putText)
            && statement("INSERT INTO search(search, rowid, grams) VALUES('delete', ?1, ?2)", writer.m_unfilter)
            && statement("INSERT INTO search(rowid, grams) VALUES(?1, ?2)", writer.m_filter);
        if (!ready)
            return std::nullopt;
        return writer;
    }

    void set(qint64 number, SearchPostings::Stored searched)
    {
        m_changes[SearchPostings::blockOf(number)].push_back({number, std::move(searched)});
    }
    void drop(qint64 number) { m_changes[SearchPostings::blockOf(number)].push_back({number, std::nullopt}); }

    bool apply(Failure *failure)
    {
        for (auto &[block, changes] : m_changes) {
            if (!applyBlock(block, changes, failure))
                return false;
        }
        m_changes.clear();
        return true;
    }

private:
    struct Change
    {
        qint64 number = 0;
        std::optional<SearchPostings::Stored> searched;
    };

    explicit SearchWriter(Database &db)
        : m_db(&db)
    {}

    // The block's rows of grams, unpacked, by bucket (empty where it has none).
    bool readBlock(qint64 block, std::array<QByteArray, SearchPostings::buckets> &rows, Failure *failure)
    {
        m_block.bind(1, gramKey(block, 0));
        m_block.bind(2, gramKey(block, SearchPostings::buckets - 1));
        int code = SQLITE_ROW;
        QByteArray room;
        bool unpacked = true;
        while (unpacked && (code = m_block.step()) == SQLITE_ROW) {
            const std::optional<QByteArrayView> row = SearchPostings::unpackRow(m_block.blobView(1), room);
            unpacked = row.has_value();
            if (row)
                rows[size_t(m_block.integer(0) & (SearchPostings::buckets - 1))] = row->toByteArray();
        }
        m_block.reset();
        if (!unpacked) {
            *failure = Failure{SQLITE_CORRUPT, QStringLiteral("a row of grams that cannot be unpacked")};
            return false;
        }
        if (code != SQLITE_DONE) {
            *failure = m_db->failure(code);
            return false;
        }
        return true;
    }

    // The session's old texts and pre-filter document dropped, its new ones stored.
    bool storeTexts(const Change &change, std::vector<std::pair<char32_t, char32_t>> old, Failure *failure)
    {
        if (!old.empty()) {
            m_unfilter.bind(1, change.number);
            m_unfilter.bind(2, SearchPostings::gramList(std::move(old)));
            if (!m_db->run(m_unfilter, failure))
                return false;
        }
        m_dropHead.bind(1, change.number);
        m_dropTexts.bind(1, textKey(change.number, 0));
        m_dropTexts.bind(2, textKey(change.number, SearchPostings::maxEntries - 1));
        if (!m_db->run(m_dropHead, failure) || !m_db->run(m_dropTexts, failure))
            return false;
        if (!change.searched)
            return true;
        // The head alone (most excerpts are in it), the other chunks in one row.
        const QList<std::pair<qsizetype, QByteArray>> &chunks = change.searched->chunks;
        if (!chunks.isEmpty()) {
            m_putHead.bind(1, change.number);
            m_putHead.bindBlobInPlace(2, chunks.front().second);
            if (!m_db->run(m_putHead, failure))
                return false;
        }
        if (chunks.size() > 1) {
            const QByteArray texts = SearchPostings::textsRow(chunks.sliced(1));
            m_putText.bind(1, textKey(change.number, 0));
            m_putText.bindBlobInPlace(2, texts);
            if (!m_db->run(m_putText, failure))
                return false;
        }
        if (change.searched->grams.isEmpty())
            return true;
        m_filter.bind(1, change.number);
        m_filter.bindInPlace(2, change.searched->grams);
        return m_db->run(m_filter, failure);
    }

    // Each bucket's row is read, changed for every session of the block at once (its parts in
    // their slots) and written once: one pass over each row whatever the number of changes.
    bool applyBlock(qint64 block, std::vector<Change> &changes, Failure *failure)
    {
        std::array<QByteArray, SearchPostings::buckets> rows;
        if (!readBlock(block, rows, failure))
            return false;
        // The parts of each bucket's row by slot, as the changes set them (views into `rows` and
        // into the changes' texts, both kept until the rows are written).
        std::vector<std::array<QByteArrayView, SearchPostings::blockSessions>> parts(SearchPostings::buckets);
        std::array<bool, SearchPostings::buckets> changed{};
        for (int b = 0; b < SearchPostings::buckets; ++b)
            SearchPostings::partsOf(rows[size_t(b)], parts[size_t(b)]);
        for (const Change &change : changes) {
            const auto slot = size_t(SearchPostings::slotOf(change.number));
            std::vector<std::pair<char32_t, char32_t>> old;
            for (size_t b = 0; b < size_t(SearchPostings::buckets); ++b) {
                const QByteArrayView part =
                    change.searched ? QByteArrayView(change.searched->parts[b]) : QByteArrayView();
                QByteArrayView &held = parts[b][slot];
                if (held.isEmpty() && part.isEmpty())
                    continue;
                SearchPostings::appendGrams(held, old);
                held = part;
                changed[b] = true;
            }
            if (!storeTexts(change, std::move(old), failure))
                return false;
        }
        std::vector<int> touched;
        for (int b = 0; b < SearchPostings::buckets; ++b) {
            if (changed[size_t(b)])
                touched.push_back(b);
        }
        // The rows made and packed on this thread and helpers at once (the packing is most of
        // a block's writing), then written here in their order.
        std::vector<MadeRow> made(touched.size());
        const bool madeAll = inParallel(touched.size(), [&](size_t t) {
            const auto b = size_t(touched[t]);
            if (rows[b].isEmpty()) {
                // A new row, unless it is still empty: packed without being made first.
                made[t].packed = SearchPostings::packRow(parts[b]);
                made[t].fate = made[t].packed.isEmpty() ? MadeRow::Fate::Same : MadeRow::Fate::Put;
            } else {
                const QByteArray row = SearchPostings::rowOf(parts[b]);
                made[t].fate = row == rows[b] ? MadeRow::Fate::Same
                    : row.isEmpty()           ? MadeRow::Fate::Drop
                                              : MadeRow::Fate::Put;
                if (made[t].fate == MadeRow::Fate::Put)
                    made[t].packed = SearchPostings::packRow(row);
            }
        });
        if (!madeAll) {
            *failure = Failure{SQLITE_NOMEM, QStringLiteral("no memory for the rows of grams")};
            return false;
        }
        for (size_t t = 0; t < touched.size(); ++t) {
            if (made[t].fate == MadeRow::Fate::Same)
                continue;
            Statement &write = made[t].fate == MadeRow::Fate::Drop ? m_dropGrams : m_putGrams;
            write.bind(1, gramKey(block, touched[t]));
            if (made[t].fate == MadeRow::Fate::Put)
                write.bindBlobInPlace(2, made[t].packed);
            if (!m_db->run(write, failure))
                return false;
        }
        return true;
    }

    // A bucket's row as a change of its block made it: as it was, gone, or packed to be put.
    struct MadeRow
    {
        enum class Fate : char { Same, Drop, Put };
        Fate fate = Fate::Same;
        QByteArray packed;
    };

    Database *m_db;
    Statement m_block;
    Statement m_putGrams;
    Statement m_dropGrams;
    Statement m_dropHead;
    Statement m_putHead;
    Statement m_dropTexts;
    Statement m_putText;
    Statement m_unfilter;
    Statement m_filter;
    std::map<qint64, std::vector<Change>> m_changes;
};

// A row the index holds, as a sync compares it.
struct SessionIndex::Known
{
    qint64 number = 0;
    SessionIndexRow row;
};

// What a sync reads and what becomes of each row it compares: still its file's (kept), read
// again (replaced), or its file gone (unseen).
struct SessionIndex::SyncPlan
{
    enum class Fate : char { Unseen, Kept, Replaced };
    std::vector<FileReads::File> toRead; // in name order
    std::vector<std::optional<Known>> replaced; // the row each of them replaces
    std::vector<Fate> fates; // of the rows held, in their order
};

// Every row the index holds, in the order of a sync's rows, and their numbers.
struct SessionIndex::Listing::Held
{
    QList<SessionIndexRow> rows;
    // Those of rows whose files are as they say, without the copies (rows itself when that is
    // every row).
    QList<SessionIndexRow> shown;
    QStringList copies;
    std::vector<qint64> numbers; // of rows, in their order
    quint64 generation = 0; // of the index they were read from
    bool usable = false; // read from an index that could be read (and so written)
};

SessionIndex::Listing::Listing()
    : m_held(std::make_unique<Held>())
{}

SessionIndex::Listing::~Listing() = default;
SessionIndex::Listing::Listing(Listing &&) noexcept = default;
SessionIndex::Listing &SessionIndex::Listing::operator=(Listing &&) noexcept = default;

const QList<SessionIndexRow> &SessionIndex::Listing::rows() const
{
    return m_held->shown;
}

const QStringList &SessionIndex::Listing::copies() const
{
    return m_held->copies;
}

bool SessionIndex::isSessionFile(const QUuid &id, const QString &name, const QString &other)
{
    const QString own = SessionPersistence::fileName(id);
    if (name == own || other == own)
        return name == own;
    return name < other;
}

// What a sync stores: rows read from files since the last batch, and rows of files that are
// gone. Each change applies only while the stored row is still the one the sync compared.
class SessionIndex::Batch
{
public:
    struct Put
    {
        std::optional<Known> before;
        SessionIndexRow row;
        // Nothing when the session's text is too large to be kept (searchedText()) or not read
        // yet (pending).
        std::optional<SearchPostings::Stored> searched;
        bool pending = false;
    };

    std::vector<Put> puts;
    std::vector<Known> drops;
    qsizetype textBytes = 0;

    bool full() const { return qsizetype(puts.size() + drops.size()) >= kBatchRows || textBytes >= kBatchTextBytes; }
    bool empty() const { return puts.empty() && drops.empty(); }
    void clear()
    {
        puts.clear();
        drops.clear();
        textBytes = 0;
    }

    // In one transaction; nothing of the batch is stored when a step fails.
    static bool store(Database &db, Batch &batch, QHash<QString, QUuid> &unstored, Failure *failure)
    {
        return inTransaction(db, failure, [&] { return storeSteps(db, batch, unstored, failure); });
    }

    // `steps` in one transaction; nothing of them is stored when one fails.
    template<class Steps>
    static bool inTransaction(Database &db, Failure *failure, Steps &&steps)
    {
        if (!db.exec("BEGIN IMMEDIATE", failure))
            return false;
        if (steps() && db.exec("COMMIT", failure))
            return true;
        db.rollback();
        return false;
    }
    // A held row's number and stamp, bound from `first` on: a change applies only to that row.
    static void bindBefore(Statement &statement, int first, const Known &known)
    {
        statement.bind(first, known.number);
        statement.bind(first + 1, known.row.stamp.size);
        statement.bind(first + 2, known.row.stamp.modifiedNs);
        statement.bind(first + 3, qint64(known.row.stamp.inode));
        statement.bind(first + 4, known.row.stamp.changedNs);
    }
    // Drops those of the rows that are still as held, with their searched texts.
    static bool dropHeld(Database &db, const std::vector<Known> &drops, SearchWriter &writer, Failure *failure)
    {
        std::optional<Statement> drop = prepareDrop(db, failure);
        return drop && dropHeld(db, *drop, drops, writer, failure);
    }
    static std::optional<Statement> prepareDrop(Database &db, Failure *failure)
    {
        return db.prepare(
            "DELETE FROM sessions WHERE number = ?1 AND size = ?2 AND modified = ?3 AND inode = ?4 AND changed = ?5",
            failure);
    }
    // With `drop` of prepareDrop().
    static bool dropHeld(Database &db, Statement &drop, const std::vector<Known> &drops, SearchWriter &writer,
                         Failure *failure)
    {
        for (const Known &known : drops) {
            bindBefore(drop, 1, known);
            if (!db.run(drop, failure))
                return false;
            if (db.changes() == 1)
                writer.drop(known.number);
        }
        return true;
    }

private:
    static bool storeSteps(Database &db, Batch &batch, QHash<QString, QUuid> &unstored, Failure *failure)
    {
        auto replace = db.prepare(sql("UPDATE sessions SET ($COLUMNS) = ($VALUES) WHERE number = ?21 AND size = ?22 "
                                      "AND modified = ?23 AND inode = ?24 AND changed = ?25")
                                      .constData(),
                                  failure);
        auto insert = db.prepare(
            sql("INSERT INTO sessions($COLUMNS) VALUES($VALUES) ON CONFLICT(file) DO NOTHING").constData(), failure);
        std::optional<SearchWriter> searched = SearchWriter::prepare(db, failure);
        if (!replace || !insert || !searched)
            return false;
        for (Put &put : batch.puts) {
            Statement &change = put.before ? *replace : *insert;
            bindRow(change, put.row,
                    put.pending        ? Searched::NotYet
                        : put.searched ? Searched::Held
                                       : Searched::InItsFile);
            if (put.before)
                bindBefore(change, kRowColumnCount + 1, *put.before);
            if (!db.run(change, failure))
                return false;
            if (db.changes() != 1)
                continue; // another writer set this file's row meanwhile: theirs stays
            const qint64 number = put.before ? put.before->number : db.lastRowid();
            searched->set(number, put.searched ? std::move(*put.searched) : SearchPostings::Stored());
            unstored.remove(put.row.fileName);
        }
        return dropHeld(db, batch.drops, *searched, failure) && searched->apply(failure);
    }
};

// What a text pass stores its batches with (TextBatch::store): prepared at its first store on
// the index's connection and kept for the pass, dropped at its end or before the connection goes
// (discard()), with the index's mutex held as when they are stepped.
struct SessionIndex::TextStatements
{
    std::optional<Statement> searched;
    std::optional<Statement> drop;
    std::optional<SearchWriter> writer;
};

// What indexTexts() stores: the texts of rows a sync stored without them, and the rows of files
// that could not be read whole. Each change applies only while the row is still the one read.
class SessionIndex::TextBatch
{
public:
    struct Put
    {
        Known row;
        std::optional<SearchPostings::Stored> searched; // nothing: too long to be kept
    };
    std::vector<Put> puts;
    std::vector<Known> drops;
    qsizetype textBytes = 0;
    qsizetype stored = 0; // the puts a store applied

    void add(Known row, std::optional<SearchPostings::Stored> searched)
    {
        textBytes += storedBytes(searched);
        puts.push_back({std::move(row), std::move(searched)});
    }
    bool full() const
    {
        return qsizetype(puts.size() + drops.size()) >= SearchPostings::blockSessions || textBytes >= kTextBatchBytes;
    }
    bool empty() const { return puts.empty() && drops.empty(); }
    void clear()
    {
        puts.clear();
        drops.clear();
        textBytes = 0;
        stored = 0;
    }

    // In one transaction; nothing of the batch is stored when a step fails (and the statements
    // are prepared again at the next store).
    static bool store(Database &db, TextBatch &batch, std::unique_ptr<TextStatements> &statements, Failure *failure)
    {
        if (!statements)
            statements = std::make_unique<TextStatements>();
        if (Batch::inTransaction(db, failure, [&] { return storeSteps(db, batch, *statements, failure); }))
            return true;
        batch.stored = 0;
        statements.reset();
        return false;
    }

private:
    static bool prepare(Database &db, TextStatements &statements, Failure *failure)
    {
        if (!statements.searched)
            statements.searched = db.prepare("UPDATE sessions SET unsearched = ?1 WHERE number = ?2 AND size = ?3 AND "
                                             "modified = ?4 AND inode = ?5 AND changed = ?6 AND unsearched = 2",
                                             failure);
        if (statements.searched && !statements.drop)
            statements.drop = Batch::prepareDrop(db, failure);
        if (statements.drop && !statements.writer)
            statements.writer = SearchWriter::prepare(db, failure);
        return statements.writer.has_value();
    }

    static bool storeSteps(Database &db, TextBatch &batch, TextStatements &statements, Failure *failure)
    {
        if (!prepare(db, statements, failure))
            return false;
        Statement *const searched = &*statements.searched;
        SearchWriter *const writer = &*statements.writer;
        for (Put &put : batch.puts) {
            searched->bind(1, qint64(put.searched ? Searched::Held : Searched::InItsFile));
            Batch::bindBefore(*searched, 2, put.row);
            if (!db.run(*searched, failure))
                return false;
            if (db.changes() != 1)
                continue; // written meanwhile (its text with it), or changed by another copy
            writer->set(put.row.number, put.searched ? std::move(*put.searched) : SearchPostings::Stored());
            ++batch.stored;
        }
        return Batch::dropHeld(db, *statements.drop, batch.drops, *writer, failure) && writer->apply(failure);
    }
};

// ---- Rows ----

SessionIndexRow SessionIndexRow::of(const TranscriptSession &session, const QString &fileName, const FileStamp &stamp)
{
    SessionIndexRow row;
    row.id = session.id;
    row.startedAt = session.startedAt.isValid() ? session.startedAt.toUTC() : QDateTime();
    if (session.endedAt && session.endedAt->isValid())
        row.endedAt = session.endedAt->toUTC();
    row.title = session.title;
    row.eventId = session.eventId;
    row.eventTitle = session.eventTitle;
    row.recurringEventId = session.recurringEventId;
    row.attendees = session.attendees;
    row.summary = session.summary;
    row.audioFileName = session.audioFileName;
    row.isWrapUp = session.isWrapUp;
    row.lineCount = session.segments.size();
    row.chatCount = session.chat.size();
    row.suggestionCount = session.suggestions ? session.suggestions->size() : 0;
    row.fileName = fileName;
    row.stamp = stamp;
    return row;
}

SessionIndexRow SessionIndexRow::of(const SessionHead &head, const QString &fileName, const FileStamp &stamp)
{
    SessionIndexRow row = of(head.session, fileName, stamp);
    row.lineCount = head.lines;
    row.chatCount = head.messages;
    row.suggestionCount = head.suggestionRuns;
    return row;
}

// ---- Opening ----

namespace {

// Marks the database as of this version.
bool stampVersion(Database &db, Failure *failure)
{
    const QByteArray stamp = "PRAGMA user_version = " + QByteArray::number(SessionIndex::schemaVersion);
    return db.exec(stamp.constData(), failure);
}

// Ends the transaction a step began, committed when the step `done`, and gives the version after.
std::optional<qint64> versionAfter(Database &db, bool done, Failure *failure)
{
    if (!done || !db.exec("COMMIT", failure)) {
        db.rollback();
        return std::nullopt;
    }
    return db.integer("PRAGMA user_version", failure);
}

// The tables of a new index, unless another copy of the program made them meanwhile (or the
// database holds tables of something else: *foreign); the version after.
std::optional<qint64> makeTables(Database &db, Failure *failure, bool *foreign)
{
    if (!db.exec("BEGIN IMMEDIATE", failure))
        return std::nullopt;
    std::optional<qint64> version = db.integer("PRAGMA user_version", failure);
    std::optional<qint64> tables = version ? db.integer("SELECT count(*) FROM sqlite_schema", failure) : std::nullopt;
    bool made = version && tables;
    if (made && *version == 0) {
        if (*tables != 0) {
            db.rollback();
            *foreign = true;
            return std::nullopt;
        }
        made = db.exec(kSchema, failure) && db.exec(kRefusedSchema, failure) && db.exec(kDictionarySchema, failure)
            && stampVersion(db, failure);
    }
    return versionAfter(db, made, failure);
}

// An index of an earlier version brought to this one, its rows kept (those of version 3 shown
// until their files are read again, which the unknown status change time of each makes the next
// sync do); the table of refused files is new to 3 and 4, the index of rows not read yet to 3 to
// 5. The searched texts of an earlier version (its rows of grams packed whole, on pages of
// another size, its texts a row a chunk) are dropped and every row is marked as not read yet, as a first build leaves
// its rows, so that the list is whole at once and the texts are stored again in this version's coding, on pages made
// anew (takePageSize). The version after.
constexpr const char *kDropTexts = R"sql(
DELETE FROM grams;
DELETE FROM heads;
DELETE FROM texts;
INSERT INTO search(search) VALUES('delete-all');
UPDATE sessions SET unsearched = 2;
)sql";
std::optional<qint64> bringOver(Database &db, Failure *failure)
{
    if (!db.exec("BEGIN IMMEDIATE", failure))
        return std::nullopt;
    std::optional<qint64> version = db.integer("PRAGMA user_version", failure);
    bool moved = version.has_value();
    if (moved && *version >= 3 && *version < SessionIndex::schemaVersion) {
        moved = (*version != 3 || db.exec(kFromVersion3, failure)) && db.exec(kRefusedSchema, failure)
            && db.exec(kUnreadSchema, failure) && db.exec(kDictionarySchema, failure) && db.exec(kDropTexts, failure)
            && stampVersion(db, failure);
    }
    return versionAfter(db, moved, failure);
}

// The journal mode a pragma sets, as it reports it; nothing when it fails.
std::optional<QString> setJournal(Database &db, const char *pragma, Failure *failure)
{
    std::optional<Statement> mode = db.prepare(pragma, failure);
    if (!mode)
        return std::nullopt;
    const int code = mode->step();
    if (code != SQLITE_ROW) {
        *failure = db.failure(code);
        return std::nullopt;
    }
    return mode->text(0);
}

// An index whose pages are of another size than a new one's (one brought over from an earlier
// version, its searched texts dropped, so that little is left to copy) made anew with this page
// size: VACUUM sets it outside WAL mode only, which no other connection may have open. While
// another copy of the program has the index open it keeps its pages (as good, only larger) and
// the next opening tries again while it holds no grams. False when the index cannot be used now.
bool takePageSize(Database &db, Failure *failure)
{
    const std::optional<qint64> size = db.integer("PRAGMA page_size", failure);
    const std::optional<qint64> grams =
        size ? db.integer("SELECT count(*) FROM (SELECT 1 FROM grams LIMIT 1)", failure) : std::nullopt;
    if (!grams)
        return false;
    if (*size == kPageBytes || *grams != 0)
        return true;
    Failure ignored;
    const std::optional<QString> journal = setJournal(db, "PRAGMA journal_mode = DELETE", &ignored);
    if (journal == u"delete" && db.exec(kPageSize.constData(), &ignored))
        db.exec("VACUUM", &ignored);
    // Back to WAL, whatever became of the rest.
    return setJournal(db, "PRAGMA journal_mode = WAL", failure) == QStringLiteral("wal");
}

} // namespace

std::optional<std::shared_ptr<const SearchPostings::ChunkDictionary>>
storedChunkDictionary(Database &db, std::optional<quint32> id, Failure *failure)
{
    using Dictionary = std::shared_ptr<const SearchPostings::ChunkDictionary>;
    const std::optional<qint64> table =
        db.integer("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'dictionaries'", failure);
    if (!table)
        return std::nullopt;
    if (*table == 0)
        return Dictionary();
    // Its bytes only when they are not too many (length() reads none of them).
    std::optional<Statement> read =
        db.prepare(id ? "SELECT id, length(data) <= ?2, CASE WHEN length(data) <= ?2 THEN data END FROM "
                        "dictionaries WHERE id = ?1"
                      : "SELECT id, length(data) <= ?2, CASE WHEN length(data) <= ?2 THEN data END FROM "
                        "dictionaries ORDER BY id LIMIT 1",
                   failure);
    if (!read)
        return std::nullopt;
    if (id)
        read->bind(1, qint64(*id));
    read->bind(2, qint64(SearchPostings::ChunkDictionary::maxBytes));
    const int code = read->step();
    if (code == SQLITE_DONE)
        return Dictionary();
    if (code != SQLITE_ROW) {
        *failure = db.failure(code);
        return std::nullopt;
    }
    Dictionary made = read->integer(1) != 0 ? SearchPostings::ChunkDictionary::make(read->blobView(2)) : nullptr;
    if (!made || qint64(made->id()) != read->integer(0)) {
        *failure = Failure{SQLITE_CORRUPT, QStringLiteral("a dictionary of texts that cannot be read")};
        return std::nullopt;
    }
    return made;
}

// ---- The index ----

SessionIndex::SessionIndex(QString folder)
    : m_folder(std::move(folder))
{}

SessionIndex::~SessionIndex() = default;

QString SessionIndex::fileName()
{
    return QStringLiteral("index.sqlite");
}

QString SessionIndex::path() const
{
    return m_folder + u'/' + fileName();
}

bool SessionIndex::isOpen() const
{
    const std::lock_guard lock(m_mutex);
    return m_db != nullptr;
}

SessionIndex::Outcome SessionIndex::open(QString *why)
{
    registerGramTokenizer();
    const QString file = path();
    // SQLite would open a link's target and fail on a folder: whatever is at the index's place
    // or its companions' that is not a plain file is damage.
    for (const QString &name : {file, file + QStringLiteral("-wal"), file + QStringLiteral("-shm")}) {
        struct stat status
        {
        };
        if (::lstat(QFile::encodeName(name).constData(), &status) == 0 && !S_ISREG(status.st_mode)) {
            *why = QStringLiteral("%1 is not a regular file").arg(QFileInfo(name).fileName());
            return Outcome::Damaged;
        }
    }
    sqlite3 *handle = nullptr;
    // The writer's runs of sequential writes are gathered (sqlitewrites.h).
    const int opened = sqlite3_open_v2(
        QFile::encodeName(file).constData(), &handle,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX, sqlite::writingVfs());
    auto db = std::make_unique<Database>(handle);
    if (opened != SQLITE_OK) {
        *why = sqlite::message(handle, opened);
        return isDamage(opened) ? Outcome::Damaged : Outcome::Unavailable;
    }
    sqlite3_extended_result_codes(handle, 1);
    sqlite3_busy_timeout(handle, busyTimeoutMs);

    Failure failure;
    const auto failed = [&failure, why] {
        *why = failure.message;
        return isDamage(failure.code) ? Outcome::Damaged : Outcome::Unavailable;
    };
    // The page size of a new index (an index that exists keeps its own).
    if (!db->exec(kPageSize.constData(), &failure))
        return failed();
    const std::optional<QString> journal = setJournal(*db, "PRAGMA journal_mode = WAL", &failure);
    if (!journal)
        return failed();
    if (*journal != u"wal") {
        *why = QStringLiteral("no WAL journal (%1)").arg(*journal);
        return Outcome::Unavailable;
    }
    if (!db->exec("PRAGMA synchronous = NORMAL", &failure) || !db->exec(kCheckpointPages.constData(), &failure))
        return failed();

    std::optional<qint64> version = db->integer("PRAGMA user_version", &failure);
    if (!version)
        return failed();
    if (*version == 0) {
        // A new index, unless another copy of the program made it meanwhile.
        bool foreign = false;
        version = makeTables(*db, &failure, &foreign);
        if (foreign) {
            *why = QStringLiteral("tables of no known index");
            return Outcome::Damaged;
        }
        if (!version)
            return failed();
    }
    if (*version >= 3 && *version < schemaVersion) {
        const qint64 was = *version;
        version = bringOver(*db, &failure);
        // An index that cannot be brought over (tables unlike that version's) is built again;
        // one that cannot be written now (busy, a full disk) is tried again later.
        if (!version && (failure.code & 0xff) == SQLITE_ERROR) {
            *why = QStringLiteral("version %1 not brought over: %2").arg(was).arg(failure.message);
            return Outcome::Damaged;
        }
        if (!version)
            return failed();
    }
    if (*version != schemaVersion) {
        *why = QStringLiteral("schema version %1").arg(*version);
        return Outcome::Damaged;
    }
    const std::optional<qint64> tables = db->integer(
        "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN ('sessions', 'grams', 'heads', 'texts', "
        "'search', 'refused')",
        &failure);
    if (!tables)
        return failed();
    if (*tables != kTableCount) {
        *why = QStringLiteral("tables missing");
        return Outcome::Damaged;
    }
    if (!takePageSize(*db, &failure)) {
        *why = failure.message.isEmpty() ? QStringLiteral("no WAL journal") : failure.message;
        return Outcome::Unavailable;
    }
    std::optional<std::shared_ptr<const SearchPostings::ChunkDictionary>> dictionary =
        storedChunkDictionary(*db, std::nullopt, &failure);
    if (!dictionary)
        return failed();
    m_chunkDictionary = std::move(*dictionary);
    m_db = std::move(db);
    return Outcome::Done;
}

void SessionIndex::discard(const QString &why)
{
    m_textStatements.reset();
    m_db.reset();
    m_chunkDictionary.reset();
    ++m_generation;
    // Damage that cannot be cleared (a folder with things in it) is found at every use: said once.
    if (why != m_discarded)
        DebugLog::log(QStringLiteral("セッション索引を作り直します: %1").arg(why));
    m_discarded = why;
    const QString file = path();
    for (const QString &name : {file, file + QStringLiteral("-wal"), file + QStringLiteral("-shm")}) {
        const QByteArray native = QFile::encodeName(name);
        // A link goes itself, never its target; a folder only when it is empty.
        if (::unlink(native.constData()) != 0 && errno == EISDIR)
            ::rmdir(native.constData());
    }
}

void SessionIndex::note(Outcome outcome, const QString &why)
{
    if (outcome == Outcome::Done) {
        m_problem.clear();
        m_discarded.clear();
        return;
    }
    if (why == m_problem)
        return;
    m_problem = why;
    DebugLog::log(QStringLiteral("セッション索引を使えません: %1").arg(why));
}

bool SessionIndex::ensureOpen()
{
    if (m_db)
        return true;
    QString why;
    Outcome outcome = open(&why);
    if (outcome == Outcome::Damaged) {
        discard(why);
        outcome = open(&why);
        if (outcome == Outcome::Damaged)
            outcome = Outcome::Unavailable;
    }
    note(outcome, why);
    return outcome == Outcome::Done;
}

bool SessionIndex::readKnown(Listing::Held &known)
{
    const auto readListing = [this](Listing::Held &into, Failure *failure) {
        Database &db = *m_db;
        // Each row read once, into its place in the order of a sync's rows: the starts of the rows
        // first, then the rows, both in the table's order within one read transaction (SQLite's
        // own sort of whole rows took longer than reading them); rows of equal starts are put in
        // the order of their names last.
        std::optional<ListOrder> order = ListOrder::read(db, failure);
        if (!order)
            return;
        const std::vector<ListOrder::Key> &keys = order->keys;
        into.rows.reserve(qsizetype(keys.size()));
        adviseHugePages(into.rows.constData(), keys.size() * sizeof(SessionIndexRow));
        into.rows.resize(qsizetype(keys.size()));
        into.numbers.resize(keys.size());
        SessionIndexRow *const placed = into.rows.data();
        qint64 *const numbers = into.numbers.data();
        // A long listing is read in parts at once: the first on this connection, within its
        // transaction, each other one by a thread of its own on a connection opened for it. A
        // part read there in another snapshot than the counted one (another copy of the program
        // wrote meanwhile) is found unlike the rows counted and read again here.
        const size_t parts = std::min(searchThreads(), std::max<size_t>(1, keys.size() / kRowsPerListThread));
        std::vector<size_t> bounds;
        for (size_t part = 0; part <= parts; ++part)
            bounds.push_back(keys.size() * part / parts);
        std::vector<char> partRead(parts, 0);
        {
            std::vector<std::thread> helpers;
            for (size_t part = 1; part < parts; ++part) {
                helpers.emplace_back([this, &order, &bounds, &partRead, placed, numbers, part] {
                    QString opening;
                    const std::unique_ptr<Database> own = openReaderConnection(&opening);
                    Failure failed;
                    partRead[part] =
                        own && order->readRange(*own, bounds[part], bounds[part + 1], placed, numbers, &failed);
                });
            }
            partRead[0] = order->readRange(db, bounds[0], bounds[1], placed, numbers, failure);
            for (std::thread &helper : helpers)
                helper.join();
        }
        for (size_t part = 1; part < parts && partRead[0]; ++part) {
            if (!partRead[part])
                partRead[0] = order->readRange(db, bounds[part], bounds[part + 1], placed, numbers, failure);
        }
        if (partRead[0])
            order->orderEqualStarts(into.rows, into.numbers);
    };
    for (int attempt = 0; attempt < 2; ++attempt) {
        known = Listing::Held{};
        if (!ensureOpen())
            return false;
        known.generation = m_generation;
        Failure failure;
        if (m_db->exec("BEGIN", &failure)) {
            readListing(known, &failure);
            if (failure.code == SQLITE_OK)
                m_db->exec("COMMIT", &failure);
            else
                m_db->rollback();
        }
        if (failure.code == SQLITE_OK) {
            known.usable = true;
            return true;
        }
        if (!isDamage(failure.code)) {
            note(Outcome::Unavailable, failure.message);
            return false;
        }
        discard(failure.message);
    }
    known = Listing::Held{};
    return false;
}

SessionIndex::Listing SessionIndex::list()
{
    Listing listing;
    {
        const std::lock_guard lock(m_mutex);
        readKnown(*listing.m_held);
    }
    // A row is shown only while its file is as the row says (the folder may have been copied,
    // restored or changed since): the others wait for the sync to read their files again or
    // drop them. A row of an index brought over from the version before knows no status change
    // time yet.
    Listing::Held &held = *listing.m_held;
    if (!held.rows.isEmpty()) {
        const QList<QPair<QString, FileStamp>> files = listFolder(m_folder);
        const auto isCurrent = [&files](const SessionIndexRow &row) {
            const auto file =
                std::lower_bound(files.cbegin(), files.cend(), row.fileName,
                                 [](const auto &entry, const QString &name) { return entry.first < name; });
            if (file == files.cend() || file->first != row.fileName)
                return false;
            FileStamp stamp = file->second;
            if (row.stamp.changedNs == 0)
                stamp.changedNs = 0;
            return stamp == row.stamp;
        };
        const bool all = std::all_of(held.rows.cbegin(), held.rows.cend(), isCurrent);
        if (all) {
            held.shown = held.rows;
        } else {
            held.shown.reserve(held.rows.size());
            for (const SessionIndexRow &row : std::as_const(held.rows)) {
                if (isCurrent(row))
                    held.shown.append(row);
            }
        }
    }
    held.copies = setAsideCopies(held.shown);
    return listing;
}

SessionIndex::Sync SessionIndex::sync(const std::function<void(QList<SessionIndexRow>)> &found, Listing listing,
                                      Texts texts)
{
    ++m_syncsWaiting;
    std::unique_lock syncing(m_syncMutex);
    --m_syncsWaiting;
    Sync result;
    Listing::Held &known = *listing.m_held;
    if (!known.usable) {
        const std::lock_guard lock(m_mutex);
        readKnown(known);
    }
    bool storing = known.usable;
    const quint64 generation = known.generation;
    if (storing)
        takeRefused(generation);

    Batch batch;
    const auto flush = [&] {
        if (!storing || batch.empty())
            return;
        const std::lock_guard lock(m_mutex);
        Failure failure;
        if (m_generation != generation || !m_db) {
            storing = false; // the index started again meanwhile: the next sync reads its rows
        } else if (!Batch::store(*m_db, batch, m_unstored, &failure)) {
            storing = false;
            if (isDamage(failure.code))
                discard(failure.message);
            else
                note(Outcome::Unavailable, failure.message);
        }
        batch.clear();
    };

    const QList<QPair<QString, FileStamp>> files = listFolder(m_folder);
    SyncPlan plan = planSync(known, files, result.unreadable);
    QList<SessionIndexRow> read; // rows read from files: new or changed
    qsizetype handedOn = 0; // rows of `read` already given to `found`
    // Those for `found`: of files named for their sessions, never copies (only the folder tells).
    QList<SessionIndexRow> piece;
    // Read on threads of their own, taken here in their order: this thread alone writes the index.
    // Their heads alone when their texts are left for later (unless the rows are all there is).
    const bool later = texts == Texts::Later && storing;
    std::atomic<bool> wantTexts = storing && !later;
    FileReads reads(m_folder, plan.toRead, wantTexts, later ? FileReads::Part::Head : FileReads::Part::Whole,
                    chunkDictionary(generation));
    for (size_t i = 0; i < plan.toRead.size(); ++i) {
        const QString &name = plan.toRead[i].name;
        std::optional<Known> before = std::move(plan.replaced[i]);
        FileReads::Read file = reads.take(i);
        if (!file.row) {
            if (file.error != ENOENT)
                result.unreadable.append(name);
            if (file.error != ENOENT && remembersRefusal(file.error))
                m_refused.insert(name, plan.toRead[i].stamp);
            else
                m_refused.remove(name);
            if (file.error == ENOENT && before)
                batch.drops.push_back(std::move(*before));
            continue;
        }
        m_refused.remove(name);
        ++result.filesRead;
        SessionIndexRow row = std::move(*file.row);
        if (storing) {
            batch.textBytes += storedBytes(file.searched);
            batch.puts.push_back(Batch::Put{std::move(before), row, std::move(file.searched), later});
        }
        if (found && isOwnFile(row))
            piece.append(row);
        read.append(std::move(row));
        if (batch.full()) {
            flush();
            wantTexts = storing && !later;
        }
        if (found && read.size() - handedOn == rowsPieceFiles) {
            found(std::exchange(piece, {}));
            handedOn = read.size();
        }
    }
    // The rows are those listed when no file was read and every row is still its file's.
    bool same = read.isEmpty();
    for (size_t i = 0; i < plan.fates.size(); ++i) {
        same = same && plan.fates[i] == SyncPlan::Fate::Kept;
        if (plan.fates[i] == SyncPlan::Fate::Unseen)
            batch.drops.push_back(Known{known.numbers[i], known.rows.at(qsizetype(i))});
    }
    flush();
    forgetGone(files);
    if (storing)
        storeRefused(generation);
    std::sort(result.unreadable.begin(), result.unreadable.end());

    {
        const std::lock_guard lock(m_mutex);
        result.stored = storing && m_generation == generation && m_db;
        if (result.stored) {
            m_completeGeneration = generation;
            note(Outcome::Done, QString());
        }
    }
    // The texts: now, of every row that has none yet (files found unreadable as they are read
    // whole lose their rows), or later.
    QStringList unreadWhole;
    if (result.stored && texts == Texts::Now) {
        TextSync textSync = indexTextsSteps({});
        unreadWhole = textSync.unreadable;
        result.unreadable.append(textSync.unreadable);
        std::sort(result.unreadable.begin(), result.unreadable.end());
        result.textsPending = textSync.pending;
    } else if (result.stored) {
        result.textsPending = countPending();
    }
    result.rows = syncedRows(
        known.rows, same, [&plan](size_t i) { return plan.fates[i] == SyncPlan::Fate::Kept; }, std::move(read),
        unreadWhole);
    result.copies = setAsideCopies(result.rows);
    return result;
}

SessionIndex::SyncPlan SessionIndex::planSync(const Listing::Held &known, const QList<QPair<QString, FileStamp>> &files,
                                              QStringList &unreadable)
{
    // Each held row by its file's name, and what becomes of it: still the file's (kept), read
    // again or gone.
    SyncPlan plan;
    QHash<QString, qsizetype> byName;
    byName.reserve(known.rows.size());
    for (qsizetype i = 0; i < known.rows.size(); ++i)
        byName.insert(known.rows.at(i).fileName, i);
    plan.fates.assign(size_t(known.rows.size()), SyncPlan::Fate::Unseen);
    // The files to read, in name order, with the rows they replace: those new or changed, but
    // for those refused before and unchanged since, which are refused again without a read.
    for (const auto &[name, stamp] : files) {
        std::optional<Known> before;
        if (const qsizetype at = byName.value(name, -1); at >= 0) {
            if (known.rows.at(at).stamp == stamp && !known.rows.at(at).id.isNull()) {
                plan.fates[size_t(at)] = SyncPlan::Fate::Kept;
                m_refused.remove(name);
                continue;
            }
            plan.fates[size_t(at)] = SyncPlan::Fate::Replaced;
            before = Known{known.numbers[size_t(at)], known.rows.at(at)};
        }
        if (const auto refused = m_refused.constFind(name); refused != m_refused.cend() && *refused == stamp) {
            unreadable.append(name);
            continue;
        }
        plan.toRead.push_back({name, stamp});
        plan.replaced.push_back(std::move(before));
    }
    return plan;
}

void SessionIndex::forgetGone(const QList<QPair<QString, FileStamp>> &files)
{
    if (m_refused.isEmpty())
        return;
    m_refused.removeIf([&files](const QHash<QString, FileStamp>::iterator &it) {
        const auto at = std::lower_bound(
            files.cbegin(), files.cend(), it.key(),
            [](const QPair<QString, FileStamp> &file, const QString &name) { return file.first < name; });
        return at == files.cend() || at->first != it.key();
    });
}

qsizetype SessionIndex::countPending()
{
    const std::lock_guard lock(m_mutex);
    Failure failure;
    if (!m_db)
        return 0;
    return qsizetype(m_db->integer("SELECT count(*) FROM sessions WHERE unsearched = 2", &failure).value_or(0));
}

SessionIndex::TextSync SessionIndex::indexTexts(const std::function<bool()> &stopped)
{
    const std::lock_guard syncing(m_syncMutex);
    return indexTextsSteps([this, &stopped] { return m_syncsWaiting > 0 || (stopped && stopped()); });
}

SessionIndex::TextSync SessionIndex::indexTextsSteps(const std::function<bool()> &stopped)
{
    TextSync out;
    // The rows without texts, by number (so by block, see TextBatch), as the index holds them now.
    quint64 generation = 0;
    std::vector<FileReads::File> files;
    std::vector<Known> rows;
    {
        const std::lock_guard lock(m_mutex);
        if (!ensureOpen() || m_completeGeneration != m_generation)
            return out;
        generation = m_generation;
        Failure failure;
        std::optional<Statement> pending = m_db->prepare("SELECT number, file, size, modified, inode, changed, id FROM "
                                                         "sessions WHERE unsearched = 2 ORDER BY number",
                                                         &failure);
        int code = SQLITE_DONE;
        while (pending && (code = pending->step()) == SQLITE_ROW) {
            Known row;
            row.number = pending->integer(0);
            row.row.fileName = pending->text(1);
            row.row.stamp =
                FileStamp{pending->integer(2), pending->integer(3), quint64(pending->integer(4)), pending->integer(5)};
            row.row.id = parseUUID(pending->latin1(6)).value_or(QUuid());
            files.push_back({row.row.fileName, row.row.stamp});
            rows.push_back(std::move(row));
        }
        if (!pending || code != SQLITE_DONE) {
            if (pending)
                failure = m_db->failure(code);
            if (isDamage(failure.code))
                discard(failure.message);
            else
                note(Outcome::Unavailable, failure.message);
            return out;
        }
    }
    takeRefused(generation);
    out.stored = true;
    TextBatch batch;
    const auto dropStatements = qScopeGuard([this] {
        const std::lock_guard lock(m_mutex);
        m_textStatements.reset();
    });
    const auto flush = [&] {
        if (!out.stored || batch.empty())
            return;
        const std::lock_guard lock(m_mutex);
        Failure failure;
        if (m_generation != generation || !m_db) {
            out.stored = false;
        } else if (!TextBatch::store(*m_db, batch, m_textStatements, &failure)) {
            out.stored = false;
            if (isDamage(failure.code))
                discard(failure.message);
            else
                note(Outcome::Unavailable, failure.message);
        } else {
            out.indexed += batch.stored;
        }
        batch.clear();
    };
    // The chunks are packed with the index's dictionary. An index without one gets one trained on
    // the texts of the first files, read for it before the others (and stored as read).
    std::shared_ptr<const SearchPostings::ChunkDictionary> dictionary = chunkDictionary(generation);
    std::vector<FileReads::Read> sample;
    if (!dictionary && !files.empty()) {
        TextSample taken = sampleTexts(m_folder, files);
        sample = std::move(taken.reads);
        if (taken.trained)
            dictionary = keepChunkDictionary(generation, std::move(taken.trained));
        for (FileReads::Read &read : sample)
            packAgain(read.searched, dictionary.get());
    }
    const std::vector<FileReads::File> rest(files.begin() + qsizetype(sample.size()), files.end());
    const std::atomic<bool> texts = true;
    qint64 batchBlock = 0;
    // The connection of this index, while it is still the one read (with m_mutex held).
    Checkpointer folding(
        m_mutex, [this, generation] { return m_db && m_generation == generation ? m_db->handle() : nullptr; },
        [this] {
            QString why;
            // It writes the pages it copies back: gathered as the writer's.
            return openReaderConnection(&why, sqlite::writingVfs());
        });
    {
        FileReads reads(m_folder, rest, texts, FileReads::Part::Texts, dictionary);
        for (size_t i = 0; i < files.size() && out.stored; ++i) {
            if (stopped && stopped())
                break;
            FileReads::Read read = i < sample.size() ? std::move(sample[i]) : reads.take(i - sample.size());
            // One block's sessions a batch (TextBatch::full()).
            if (!batch.empty() && SearchPostings::blockOf(rows[i].number) != batchBlock)
                flush();
            batchBlock = SearchPostings::blockOf(rows[i].number);
            if (!read.stamp) {
                // Gone: the next sync drops its row. Unreadable whole: no row, refused as a sync
                // refuses it.
                if (read.error == ENOENT)
                    continue;
                out.unreadable.append(files[i].name);
                out.removed.append(rows[i].row.id);
                if (remembersRefusal(read.error))
                    m_refused.insert(files[i].name, files[i].stamp);
                batch.drops.push_back(std::move(rows[i]));
            } else if (*read.stamp == files[i].stamp) {
                batch.add(rows[i], std::move(read.searched));
            } // else changed since its row was stored: the next sync reads it again
            if (batch.full())
                flush();
        }
    }
    flush();
    folding.end();
    storeRefused(generation);
    out.pending = countPending();
    return out;
}

std::shared_ptr<const SearchPostings::ChunkDictionary> SessionIndex::chunkDictionary(quint64 generation) const
{
    const std::lock_guard lock(m_mutex);
    return m_db && m_generation == generation ? m_chunkDictionary : nullptr;
}

std::shared_ptr<const SearchPostings::ChunkDictionary>
SessionIndex::keepChunkDictionary(quint64 generation, std::shared_ptr<const SearchPostings::ChunkDictionary> trained)
{
    const std::lock_guard lock(m_mutex);
    if (!m_db || m_generation != generation)
        return nullptr;
    if (m_chunkDictionary)
        return m_chunkDictionary;
    Failure failure;
    bool stored = m_db->exec("BEGIN IMMEDIATE", &failure) && m_db->exec(kDictionarySchema, &failure);
    std::optional<std::shared_ptr<const SearchPostings::ChunkDictionary>> held =
        stored ? storedChunkDictionary(*m_db, std::nullopt, &failure) : std::nullopt;
    stored = held.has_value();
    if (stored && !*held) {
        std::optional<Statement> put = m_db->prepare("INSERT INTO dictionaries(id, data) VALUES(?1, ?2)", &failure);
        if (put) {
            put->bind(1, qint64(trained->id()));
            put->bindBlob(2, trained->bytes());
        }
        stored = put && m_db->run(*put, &failure);
        held = std::move(trained);
    }
    if (stored && m_db->exec("COMMIT", &failure)) {
        m_chunkDictionary = std::move(*held);
        return m_chunkDictionary;
    }
    m_db->rollback();
    // Packed without one meanwhile: the texts read the same, and the next text pass tries again.
    if (isDamage(failure.code))
        discard(failure.message);
    return nullptr;
}

void SessionIndex::takeRefused(quint64 generation)
{
    const std::lock_guard lock(m_mutex);
    if (m_refusedGeneration == generation || m_generation != generation || !m_db)
        return;
    Failure failure;
    std::optional<Statement> rows = m_db->prepare("SELECT file, size, modified, inode, changed FROM refused", &failure);
    QHash<QString, FileStamp> stored;
    int code = SQLITE_DONE;
    while (rows && (code = rows->step()) == SQLITE_ROW)
        stored.insert(rows->text(0), refusedStampFrom(*rows));
    if (!rows || code != SQLITE_DONE)
        return; // read again from the files; the next sync's store says what failed
    m_refusedGeneration = generation;
    // What this process refused since stays; the index's own are taken besides.
    for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
        if (!m_refused.contains(it.key()))
            m_refused.insert(it.key(), it.value());
    }
    m_refusedStored = std::move(stored);
}

void SessionIndex::storeRefused(quint64 generation)
{
    const std::lock_guard lock(m_mutex);
    if (m_refusedGeneration != generation || m_generation != generation || !m_db || m_refused == m_refusedStored)
        return;
    Failure failure;
    std::optional<Statement> insert =
        m_db->prepare("INSERT INTO refused(file, size, modified, inode, changed) VALUES(?1, ?2, ?3, ?4, ?5)", &failure);
    bool stored = insert && m_db->exec("BEGIN IMMEDIATE", &failure) && m_db->exec("DELETE FROM refused", &failure);
    for (auto it = m_refused.cbegin(); stored && it != m_refused.cend(); ++it) {
        bindRefused(*insert, it.key(), it.value());
        stored = m_db->run(*insert, &failure);
    }
    if (stored && m_db->exec("COMMIT", &failure)) {
        m_refusedStored = m_refused;
        return;
    }
    if (insert)
        m_db->rollback();
    // Remembered in this process all the same; the next sync tries again.
    if (isDamage(failure.code))
        discard(failure.message);
    else
        note(Outcome::Unavailable, failure.message);
}

SessionIndex::Outcome SessionIndex::writeRow(const TranscriptSession &session, const FileStamp &stamp, QString *why)
{
    const SessionIndexRow row = SessionIndexRow::of(session, SessionPersistence::fileName(session.id), stamp);
    std::optional<SearchPostings::Stored> searched = searchedText(session, m_chunkDictionary.get());
    Failure failure;
    auto upsert = m_db->prepare(sql("INSERT INTO sessions($COLUMNS) VALUES($VALUES) ON CONFLICT(file) DO UPDATE SET "
                                    "($COLUMNS) = ($VALUES) RETURNING number")
                                    .constData(),
                                &failure);
    std::optional<SearchWriter> writer = upsert ? SearchWriter::prepare(*m_db, &failure) : std::nullopt;
    bool done = writer && m_db->exec("BEGIN IMMEDIATE", &failure);
    if (done) {
        bindRow(*upsert, row, searched ? Searched::Held : Searched::InItsFile);
        const std::optional<qint64> number = m_db->integer(*upsert, &failure);
        if (number)
            writer->set(*number, searched ? std::move(*searched) : SearchPostings::Stored());
        done = number && writer->apply(&failure) && m_db->exec("COMMIT", &failure);
        if (!done)
            m_db->rollback();
    }
    if (done)
        return Outcome::Done;
    *why = failure.message;
    return isDamage(failure.code) ? Outcome::Damaged : Outcome::Unavailable;
}

Result<void> SessionIndex::update(const TranscriptSession &session, const FileStamp &stamp)
{
    const std::lock_guard lock(m_mutex);
    const QString name = SessionPersistence::fileName(session.id);
    QString why;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!ensureOpen()) {
            why = m_problem;
            break;
        }
        const Outcome outcome = writeRow(session, stamp, &why);
        if (outcome == Outcome::Done) {
            m_unstored.remove(name);
            return {};
        }
        if (outcome == Outcome::Unavailable) {
            note(outcome, why);
            break;
        }
        discard(why);
    }
    m_unstored.insert(name, session.id);
    return Error{why};
}

SessionIndex::Outcome SessionIndex::dropRow(const QString &fileName, QString *why)
{
    Failure failure;
    auto drop = m_db->prepare("DELETE FROM sessions WHERE file = ?1 RETURNING number", &failure);
    std::optional<SearchWriter> writer = drop ? SearchWriter::prepare(*m_db, &failure) : std::nullopt;
    bool done = writer && m_db->exec("BEGIN IMMEDIATE", &failure);
    if (done) {
        drop->bind(1, fileName);
        int code = SQLITE_ROW;
        while ((code = drop->step()) == SQLITE_ROW)
            writer->drop(drop->integer(0));
        drop->reset();
        done = code == SQLITE_DONE;
        if (!done)
            failure = m_db->failure(code);
        done = done && writer->apply(&failure) && m_db->exec("COMMIT", &failure);
        if (!done)
            m_db->rollback();
    }
    if (done)
        return Outcome::Done;
    *why = failure.message;
    return isDamage(failure.code) ? Outcome::Damaged : Outcome::Unavailable;
}

Result<void> SessionIndex::remove(const QUuid &id)
{
    const std::lock_guard lock(m_mutex);
    const QString name = SessionPersistence::fileName(id);
    // No row for the file is what is asked for: an index that starts again has none.
    m_unstored.remove(name);
    QString why;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!ensureOpen())
            return Error{m_problem};
        const Outcome outcome = dropRow(name, &why);
        if (outcome == Outcome::Done)
            return {};
        if (outcome == Outcome::Unavailable) {
            note(outcome, why);
            return Error{why};
        }
        discard(why);
    }
    return Error{why};
}

std::unique_ptr<Database> SessionIndex::openReaderConnection(QString *why, const char *vfs) const
{
    registerGramTokenizer();
    sqlite3 *handle = nullptr;
    const int opened = sqlite3_open_v2(QFile::encodeName(path()).constData(), &handle,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX, vfs);
    auto db = std::make_unique<Database>(handle);
    if (opened != SQLITE_OK) {
        *why = sqlite::message(handle, opened);
        return nullptr;
    }
    sqlite3_extended_result_codes(handle, 1);
    sqlite3_busy_timeout(handle, busyTimeoutMs);
    Failure failure;
    const std::optional<qint64> version = db->integer("PRAGMA user_version", &failure);
    if (!version || !db->exec(kReaderCache, &failure)) {
        *why = failure.message;
        return nullptr;
    }
    if (*version != schemaVersion) {
        // The index's own connection decides what to do with it.
        *why = QStringLiteral("schema version %1").arg(*version);
        return nullptr;
    }
    return db;
}

size_t SessionIndex::searchThreads()
{
    static const size_t threads = [] {
        cpu_set_t set{};
        CPU_ZERO(&set);
        const int cpus = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
        return size_t(std::clamp(cpus, 1, kMaxSearchThreads));
    }();
    return threads;
}

} // namespace tovra
