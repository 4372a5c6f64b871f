#pragma once

#include "core/base/regularfile.h"
#include "core/base/result.h"
#include "core/records/transcriptsession.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tovra {

namespace SearchPostings {
class Plan;
class ChunkDictionary;
} // namespace SearchPostings
struct SessionHead;
class IndexSearchCache; // sessionindexsearch.h
namespace sqlite {
class Database;
}

// One saved session as the list, its grouping by day and month, its badges, the merge and
// wrap-up choices and the related-session scoring read it: the record's fields without its
// lines, chat and cards, their counts instead, and the file it was read from.
struct SessionIndexRow
{
    QUuid id;
    QDateTime startedAt; // UTC
    std::optional<QDateTime> endedAt;
    QString title;
    std::optional<QString> eventId;
    std::optional<QString> eventTitle;
    std::optional<QString> recurringEventId;
    std::optional<QList<QString>> attendees;
    std::optional<QString> summary;
    std::optional<QString> audioFileName;
    std::optional<bool> isWrapUp;
    qsizetype lineCount = 0;
    qsizetype chatCount = 0;
    qsizetype suggestionCount = 0; // suggestion runs (the record's `suggestions`)
    // The file's name in the sessions folder and its stamp when it was read.
    QString fileName;
    FileStamp stamp;

    static SessionIndexRow of(const TranscriptSession &session, const QString &fileName, const FileStamp &stamp);
    static SessionIndexRow of(const SessionHead &head, const QString &fileName, const FileStamp &stamp);

    bool operator==(const SessionIndexRow &) const = default;
};

// A cache of the session files of one folder: a row per file and each session's searched text
// (SearchPostings: its entries' grams with their positions, and their texts), in an SQLite
// database beside the files (`index.sqlite`; the listing of
// session files takes only names ending in ".json", so neither it nor SQLite's "-wal" and "-shm"
// files are ever read as sessions). The files stay the only record: nothing here writes one, and
// everything the index holds can be built again from them.
//
// - sync() compares the rows with the folder by each file's stamp (size, modification time,
//   inode, status change time: a file rewritten in place with its time put back is read again),
//   reads the files that are new or changed (SessionPersistence::readStamped: regular files only,
//   never through a link, a size cap), drops the rows of files that are gone, and returns the
//   rows of every readable file. A file that cannot be read is reported and left as it is, its
//   row too; its stamp is remembered (in the index, for later runs too) and it is not read again
//   before its stamp changes (but for refusals that may pass by themselves: memory, the
//   process's limits). So a file changed, added or removed while
//   no index was open (an import, another copy of the program, a user's edit), or a row left
//   stale by a crash between a file's write and its row's update, is put right at the next sync.
//   Of two files that hold one session, one is the session's (isSessionFile()) and the other is
//   set aside as a copy. list() gives the rows the index holds without reading a file, those
//   whose files' stamps are still theirs, for a sync to compare the folder with later (so a
//   start shows them first).
// - A session whose searched text is too long to be kept (a few hundred thousand characters) has
//   its row but no searched text: search() leaves it to its file (Found::unknown), so that what
//   one file holds never decides how much memory a sync takes.
// - update() and remove() set one session's row, after SessionPersistence has written or
//   removed its file `<UUID>.json` (on the sessions queue, see SessionPersistence::attachIndex).
// - search() answers a query of the history search from what it holds: the sessions that match,
//   how many of their lines and messages hold a token, and the texts of the first few.
//
// Damage is repaired without a word to the user: a file at the index's place that is not a
// database, a link, a folder, a database of another schema version, or one that reports itself
// corrupt while it is read is discarded (one debug-log line) and the index starts empty, so the
// next sync reads every file again. When the index cannot be written at all (a full disk, a
// folder that cannot be written), sync() still returns the rows read from the files, and
// nothing in the session files changes.
//
// Two copies of the program may share the folder: the database is in WAL mode with a busy
// timeout, every change is a transaction, and a sync's row replaces a row only while it is the
// one the sync compared (a newer row that another writer set meanwhile is kept).
//
// Blocking; any thread. One object is meant to be the only one of its process: the sessions
// queue sets rows through it while a sync or a search runs on the thread pool. Changes and syncs
// go through one connection, calls serialised, but a sync holds it only while it reads the rows
// and while it stores a batch of them, not while it reads files, so a write on the queue waits
// for a batch at most; searches read through a second connection, and a long listing reads its
// later parts on connections of their own at once.
class SessionIndex
{
public:
    // Raised whenever the tables, their page size or the searched text change: an index of the
    // versions before (3 to 7) is brought to this one, keeping its rows (their searched texts
    // dropped, to be read again as after a sync with Texts::Later, and its pages made anew at this
    // version's size); one of any other version is discarded and built again. Not raised for the
    // dictionary of the chunks of texts (the table `dictionaries`): an index of this version made
    // before it reads as it did, and gets one at its next text pass of enough sessions.
    static constexpr int schemaVersion = 8;
    // How long a change waits for a write of another connection (another copy of the program).
    static constexpr int busyTimeoutMs = 1000;

    // The index of the session files in `folder`; nothing is opened before the first call.
    explicit SessionIndex(QString folder);
    ~SessionIndex();
    SessionIndex(const SessionIndex &) = delete;
    SessionIndex &operator=(const SessionIndex &) = delete;

    static QString fileName();
    const QString &folder() const { return m_folder; }
    QString path() const;

    struct Sync
    {
        // Every readable session file's row, latest start first (equal starts by file name).
        QList<SessionIndexRow> rows;
        // The names of the session files that could not be read (see SessionPersistence::
        // readStamped), in name order.
        QStringList unreadable;
        // The files that hold a session another file holds too (a sync tool's conflicted copy, a
        // restored backup), in name order: their rows are not among `rows`, nothing searches them
        // and nothing is written to them (see isSessionFile()).
        QStringList copies;
        // How many files were read: those that were new or had changed.
        qsizetype filesRead = 0;
        // The rows whose texts are not indexed yet (Texts::Later): indexTexts() reads them.
        qsizetype textsPending = 0;
        // Whether the index holds the rows now; false when it could not be written.
        bool stored = false;
    };
    // What the index holds at one moment, as a sync compares it with the folder.
    class Listing
    {
    public:
        Listing();
        ~Listing();
        Listing(Listing &&) noexcept;
        Listing &operator=(Listing &&) noexcept;
        // Every row whose file is as the row says when it was listed (a row of a file changed or
        // gone since waits for the sync), without copies, in the order of a sync's rows.
        const QList<SessionIndexRow> &rows() const;
        // The files set aside as copies (Sync::copies) among those rows.
        const QStringList &copies() const;

    private:
        friend class SessionIndex;
        struct Held;
        std::unique_ptr<Held> m_held;
    };
    // The rows the index holds now, without reading a file (none when it cannot be read), to be
    // shown before a sync compares the folder with them (sync(found, listing)); only those whose
    // files' stamps are as they say (one look at the folder's names).
    Listing list();

    // Of two files that hold the session `id`, whether `name` is the session's file rather than
    // `other`: the file the program writes (`<UUID>.json`), else the first by name. The other is
    // a copy, listed nowhere but in Sync::copies.
    static bool isSessionFile(const QUuid &id, const QString &name, const QString &other);

    // How many files a sync reads before it hands the rows read so far to its `found`.
    static constexpr qsizetype rowsPieceFiles = 32;
    // `found`, when given, is called on the syncing thread with the rows read from files since
    // its last call (new or changed; only files named for their sessions, `<UUID>.json`, which no
    // copy is) each time another rowsPieceFiles files have been read, so the rows of a folder
    // whose index is being built can be shown while it is built. With a listing
    // the folder is compared with it instead of the rows the index holds now (a row that changed
    // since is read again and stored only where it is still the one listed); when no file was
    // read and every row listed is still its file's, the result's rows are the listing's list
    // itself. The result holds every row but the copies'.
    //
    // With Texts::Later a file is read for its row alone (its head: json::decodePaddedSessionHead,
    // a fraction of the whole record's time), so that the whole list is there in seconds on a
    // first build; the rows are stored as not searched yet, and indexTexts() reads their files
    // again for their texts. With Texts::Now (the default) the texts of every such row are read
    // before the sync returns, those left by an earlier sync too.
    enum class Texts { Now, Later };
    Sync sync(const std::function<void(QList<SessionIndexRow>)> &found = {}, Listing listing = {},
              Texts texts = Texts::Now);

    // What indexTexts() did.
    struct TextSync
    {
        qsizetype indexed = 0; // the rows whose texts it stored
        qsizetype pending = 0; // the rows left without (stopped, a sync that waits, files changed since)
        // The files that could not be read whole although their heads were (a fault in a line):
        // their rows are dropped and they are refused as a sync refuses a file (Sync::unreadable),
        // with the sessions they held.
        QStringList unreadable;
        QList<QUuid> removed;
        bool stored = false; // whether the index could be written
    };
    // Reads the files of the rows a sync left without their texts (Texts::Later), on threads of
    // their own as a sync does (only the fields the texts are made of:
    // json::decodePaddedSearchedTexts, which refuses a file as the whole record's reader does), and
    // stores their texts, one batch at a time; a row whose file changed since is left to the next
    // sync. Ends early when `stopped` says so or when a sync
    // waits to begin. Blocking; any thread.
    //
    // An index without a dictionary for its chunks of texts (SearchPostings::ChunkDictionary)
    // first reads the first few files (up to 4 MB of them, at most 32) and trains one on their
    // texts, when they hold enough (a few milliseconds), and keeps it in the index: their chunks
    // and every later one (this pass's, a sync's, update()'s) are packed with it.
    TextSync indexTexts(const std::function<bool()> &stopped = {});

    // The row of the session's file `<UUID>.json`, whose stamp after the write is `stamp`.
    Result<void> update(const TranscriptSession &session, const FileStamp &stamp);
    // Drops the row of the session's file `<UUID>.json`; none is fine.
    Result<void> remove(const QUuid &id);

    // A session that holds every token of a query, as the history search matches its record
    // (HistorySearch::result): every token in its header, a line or a chat message.
    struct Hit
    {
        QUuid id;
        qsizetype hitCount = 0; // the lines and chat messages that hold a token
        struct Entry
        {
            QString entryID; // "s-" + the line's UUID or "m-" + the message's (uuidText form)
            QString text; // as written, or its excerpt (SearchOptions::excerpt)
            qsizetype token = 0; // the first of the tokens (in their order) that it holds
        };
        QList<Entry> entries; // the first SearchOptions::entries of those, lines before messages
    };
    struct Found
    {
        QList<Hit> hits; // in no particular order
        // The sessions whose update() could not be stored: their stored text is an older one,
        // so the index says nothing of them and their files decide.
        QList<QUuid> unknown;
        // The sessions whose texts are not indexed yet (a sync with Texts::Later, until
        // indexTexts() has read them): not matched, neither among the hits nor the unknown.
        QList<QUuid> unread;
    };
    struct SearchOptions
    {
        // These sessions alone (matched without the pre-filter), or every one.
        std::optional<QList<QUuid>> sessions;
        qsizetype entries = 3; // of each hit, with their texts; 0: the hit counts alone
        // When given, what an entry's text is made into (with the index of the token it holds
        // first), on the search's threads.
        std::function<QString(const QString &text, qsizetype token)> excerpt;
        // Asked now and then, from the search's threads; once it says true the search ends with
        // nothing.
        std::function<bool()> stopped;
    };
    // The sessions that match the tokens (HistorySearch::tokens of a query) by the history search's
    // rules, from the index alone: the pre-filter's candidates, then each candidate's grams
    // (SearchPostings), so that neither the sessions' files nor their lines are read. Nothing
    // when the index cannot tell (no usable index, or no sync() that stored every row since it
    // was opened or started again) or when stopped. No token: no hit. Reads on a connection of
    // its own, in one read transaction, so that the sessions queue's writes and a sync go on
    // meanwhile; searches are one at a time.
    //
    // A search of every session (no `sessions`) remembers which sessions matched, their hit
    // counts and their first rememberedEntries entries; a later search of some sessions with the
    // same tokens reads only those entries' texts, without matching again, while nothing has
    // been written to the index since (by this program or another copy). So the main window's
    // search asks for every hit count first and then for the excerpts of the results it shows at
    // the cost of reading those excerpts alone.
    static constexpr qsizetype rememberedEntries = 3;
    // Tokens longer than this in all (UTF-16 units) are not matched from the index: search()
    // cannot tell, so they are matched in the files (as fast there, and linear in the query).
    static constexpr qsizetype maxQueryUnits = 128;
    std::optional<Found> search(const QStringList &tokens, const SearchOptions &options);
    std::optional<Found> search(const QStringList &tokens);

    // The sessions that may match the query: those search() finds and those it cannot tell of
    // (unknown and unread), in no particular order, each once. A token holding U+0000 narrows nothing; nothing when no
    // token narrows, or when search() cannot tell.
    std::optional<QList<QUuid>> candidates(const QString &query);

    // Whether the index is open and usable now.
    bool isOpen() const;

private:
    class Batch;
    class TextBatch;
    class SearchWriter;
    struct TextStatements;
    struct Known;
    enum class Outcome { Done, Damaged, Unavailable };

    // With m_mutex held.
    bool ensureOpen();
    Outcome open(QString *why);
    void discard(const QString &why);
    void note(Outcome outcome, const QString &why);
    // The listing of the rows held now; whether it is of a usable index.
    bool readKnown(Listing::Held &known);
    // With m_syncMutex held (m_mutex taken here): the refused files the index of this generation
    // holds, taken once into m_refused; m_refused stored into it where it differs.
    void takeRefused(quint64 generation);
    void storeRefused(quint64 generation);
    // With m_syncMutex held: which files a sync reads (new or changed, but those refused and
    // unchanged since, which go to `unreadable`) and what becomes of each row held; the refused
    // files that are gone forgotten.
    struct SyncPlan;
    SyncPlan planSync(const Listing::Held &known, const QList<QPair<QString, FileStamp>> &files,
                      QStringList &unreadable);
    void forgetGone(const QList<QPair<QString, FileStamp>> &files);
    // With m_syncMutex held: the texts of the rows not searched yet.
    TextSync indexTextsSteps(const std::function<bool()> &stopped);
    qsizetype countPending();
    // The dictionary trained on the texts of a text pass's first files kept as the index's (with
    // m_mutex taken here): stored into the index of `generation`, unless another copy of the
    // program stored one first, which is taken instead. What the index holds after (nothing when
    // it could not be stored).
    std::shared_ptr<const SearchPostings::ChunkDictionary>
    keepChunkDictionary(quint64 generation, std::shared_ptr<const SearchPostings::ChunkDictionary> trained);
    std::shared_ptr<const SearchPostings::ChunkDictionary> chunkDictionary(quint64 generation) const;
    Outcome writeRow(const TranscriptSession &session, const FileStamp &stamp, QString *why);
    Outcome dropRow(const QString &fileName, QString *why);
    struct Remembered;
    struct RememberedMatch;
    // With m_readMutex held; through `vfs` when given (else SQLite's default).
    std::unique_ptr<sqlite::Database> openReaderConnection(QString *why, const char *vfs = nullptr) const;
    Outcome searchSteps(const QStringList &tokens, const SearchOptions &options, const QHash<QString, QUuid> &unstored,
                        std::optional<Found> &found, QString *why);
    struct SearchShares;
    // Matches the shares of the sessions not taken yet, one at a time, or takes their matches
    // from `recall`, until none is left.
    static Outcome searchShares(sqlite::Database &db, const SearchPostings::Plan &plan, SearchShares &shares,
                                const SearchOptions &options, const Remembered *recall, IndexSearchCache &cache,
                                QString *why);
    // How many connections a search may match on at once: one per CPU this process may run on,
    // at most a few.
    static size_t searchThreads();

    QString m_folder;
    std::mutex m_syncMutex; // one sync at a time, held for the whole of it
    std::atomic<int> m_syncsWaiting{0}; // syncs about to take m_syncMutex: indexTexts() gives way
    mutable std::mutex m_mutex; // the connection and everything below
    std::unique_ptr<sqlite::Database> m_db;
    // The statements of the text pass running on m_db, while it runs: dropped before m_db goes.
    std::unique_ptr<TextStatements> m_textStatements;
    // Raised at every start from an empty index; a sync stores its rows only into the index it
    // read them from.
    quint64 m_generation = 0;
    std::optional<quint64> m_completeGeneration; // of the last sync that stored every row
    // What m_db's index packs its chunks of texts with (none until a text pass trained one).
    std::shared_ptr<const SearchPostings::ChunkDictionary> m_chunkDictionary;
    QHash<QString, QUuid> m_unstored; // files whose update() failed: their stored text is older
    // The files a sync could not read, by name, with their stamps then: not read again before
    // their stamps change (with m_syncMutex held). As the index of m_refusedGeneration holds them
    // in m_refusedStored.
    QHash<QString, FileStamp> m_refused;
    QHash<QString, FileStamp> m_refusedStored;
    std::optional<quint64> m_refusedGeneration;
    std::mutex m_readMutex; // the searches' connections and their generation
    std::vector<std::unique_ptr<sqlite::Database>> m_readers;
    quint64 m_readerGeneration = 0;
    // The matches of the last search of every candidate, on the first of m_readers.
    std::unique_ptr<Remembered> m_remembered;
    // What searches on m_readers keep while the index's data stay as they were.
    std::unique_ptr<IndexSearchCache> m_searchCache;
    QString m_problem; // the last reason the index was unusable, logged once
    QString m_discarded; // the last reason it was discarded, logged once
};

} // namespace tovra
