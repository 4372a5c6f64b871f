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

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tovra {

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

    bool operator==(const SessionIndexRow &) const = default;
};

// A cache of the session files of one folder: a row per file and each session's searched text
// (SearchText::of), in an SQLite database beside the files (`index.sqlite`; the listing of
// session files takes only names ending in ".json", so neither it nor SQLite's "-wal" and "-shm"
// files are ever read as sessions). The files stay the only record: nothing here writes one, and
// everything the index holds can be built again from them.
//
// - sync() compares the rows with the folder by each file's stamp (size, modification time,
//   inode), reads the files that are new or changed (SessionPersistence::readStamped: regular
//   files only, never through a link, a size cap), drops the rows of files that are gone, and
//   returns the rows of every readable file. A file that cannot be read is reported and left as
//   it is, its row too (it is read again once its stamp changes). So a file changed, added or
//   removed while no index was open (an import, another copy of the program, a user's edit), or
//   a row left stale by a crash between a file's write and its row's update, is put right at the
//   next sync.
// - update() and remove() set one session's row, after SessionPersistence has written or
//   removed its file `<UUID>.json` (on the sessions queue, see SessionPersistence::attachIndex).
// - candidates() narrows a search: the sessions whose text may hold every token of a query.
//   The search's own matching decides; the candidates only spare it the sessions that cannot
//   match.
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
// Blocking; any thread. One object is one connection, meant to be the only one of its process:
// the sessions queue sets rows through it while a sync runs on the thread pool. Calls are
// serialised, but a sync holds the connection only while it reads the rows and while it stores
// a batch of them, not while it reads files, so a write on the queue waits for a batch at most.
class SessionIndex
{
public:
    // Raised whenever the tables or the searched text change: an index of any other version is
    // discarded and built again.
    static constexpr int schemaVersion = 1;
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
        // How many files were read: those that were new or had changed.
        qsizetype filesRead = 0;
        // Whether the index holds the rows now; false when it could not be written.
        bool stored = false;
    };
    // How many files a sync reads before it hands the rows found so far to its `found`.
    static constexpr qsizetype rowsPieceFiles = 32;
    // `found`, when given, is called on the syncing thread with the rows found since its last
    // call each time another rowsPieceFiles files have been read (never when no file is read), so
    // the rows of a folder whose index is being built can be shown while it is built; the result
    // still holds every row.
    Sync sync(const std::function<void(QList<SessionIndexRow>)> &found = {});

    // The row of the session's file `<UUID>.json`, whose stamp after the write is `stamp`.
    Result<void> update(const TranscriptSession &session, const FileStamp &stamp);
    // Drops the row of the session's file `<UUID>.json`; none is fine.
    Result<void> remove(const QUuid &id);

    // The sessions whose stored text holds every token of the query (SearchText::tokens), in no
    // particular order, each once. A token of three characters or more is looked up in the
    // trigram table, a shorter one is found by scanning the stored texts of the sessions the
    // longer ones left (of all sessions when there is none). The sessions whose update() could
    // not be stored are always among them, as their stored text is an older one. Nothing when
    // the index cannot tell: no token or only tokens holding U+0000, no usable index, or no
    // sync() that stored every row since the index was opened or started again; every session
    // is a candidate then. Rows of files that sync() found unreadable may be among them.
    std::optional<QList<QUuid>> candidates(const QString &query);

    // Whether the index is open and usable now.
    bool isOpen() const;

private:
    class Database;
    class Batch;
    struct Known;
    enum class Outcome { Done, Damaged, Unavailable };

    // With m_mutex held.
    bool ensureOpen();
    Outcome open(QString *why);
    void discard(const QString &why);
    void note(Outcome outcome, const QString &why);
    bool readKnown(QHash<QString, Known> &known, quint64 &generation);
    Outcome writeRow(const TranscriptSession &session, const FileStamp &stamp, QString *why);
    Outcome dropRow(const QString &fileName, QString *why);
    Outcome findCandidates(const QByteArray &match, const QList<QByteArray> &scans, QList<QUuid> &ids, QString *why);

    QString m_folder;
    std::mutex m_syncMutex; // one sync at a time, held for the whole of it
    mutable std::mutex m_mutex; // the connection and everything below
    std::unique_ptr<Database> m_db;
    // Raised at every start from an empty index; a sync stores its rows only into the index it
    // read them from.
    quint64 m_generation = 0;
    std::optional<quint64> m_completeGeneration; // of the last sync that stored every row
    QHash<QString, QUuid> m_unstored; // files whose update() failed: their stored text is older
    QString m_problem; // the last reason the index was unusable, logged once
    QString m_discarded; // the last reason it was discarded, logged once
};

} // namespace tovra
