#pragma once

#include "core/async/task.h"
#include "core/base/regularfile.h"
#include "core/base/result.h"
#include "core/records/searchedtexts.h"
#include "core/records/sessionhead.h"
#include "core/records/transcriptsession.h"

#include <QList>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace tovra {

class SerialQueue;
class SessionIndex;

// Where sessions live and how they are written, listed, read and deleted. Everything is under
// the user's data folder (~/.local/share, or $XDG_DATA_HOME):
//
//   Tovra/sessions/<UUID>.json    one file per saved session
//   Tovra/sessions/index.sqlite   the index of those files, a cache (SessionIndex); with SQLite's
//                                 "-wal" and "-shm" files beside it
//   Tovra/audio/<UUID>.m4a        the session audio files
//   Tovra/current-session.json    the autosave of the live session
//   Tovra/demo-current.json       an optional demo seed placed by hand; only read
//
// Session files are written and removed only on one serial queue, the sessions queue: save()
// writes a new record whole, update() re-reads a record's file, changes only what its caller
// changes and writes it back, and remove() deletes it, each after everything asked for before.
// So writers that overlap (a summary being stored while the user renames the session) cannot
// undo each other, and nothing writes a stale copy of a record over a newer file. The blocking
// forms may be called from any thread (from the main thread they wait for the queue); reading
// runs on the calling thread, and the atomic replacement of files keeps readers from seeing a
// half-written file. The autosave file is written and removed only on a second serial queue
// ("jp.co.kelb.Tovra.currentSession"), so autosaves and removals take effect in the order they
// were asked for.
//
// Files are written whole through AtomicFile: a reader sees the old file or the new one, a link
// planted at a path is replaced rather than written through, and a write that does not reach the
// disk completely (a full disk) keeps the old file. A failed write is reported to the caller
// (false) and as one system-log line. Reading takes only regular files, never through a symbolic
// link, of at most kMaxFileBytes; a file that cannot be read or decoded is skipped (or gives
// nothing) with one debug-log line naming it and saying why. A file that is not there is no fault
// and says nothing.
class SessionPersistence
{
public:
    SessionPersistence() = delete;

    // The largest session file that is read. A year of meetings is a thousand files of a few
    // hundred kilobytes each; a file a thousand times that size is no session record we wrote, and
    // reading it whole would only cost memory.
    static constexpr qint64 kMaxFileBytes = qint64(256) << 20;

    // The Tovra folder under the user's data folder; not created.
    static QString rootDirectory();
    // The sessions and audio folders; created (with parents) when missing, on every use.
    static QString directory();
    static QString audioDirectory();

    static QString currentSessionPath();
    static QString demoSessionPath();

    // Writes the record whole and atomically to <directory>/<id>.json, on the sessions queue,
    // and waits for it. For a record that is new to history (a session just ended, an import);
    // a change to a stored record goes through update(), which cannot lose a concurrent edit.
    // On failure the earlier file stays as it was.
    static bool save(const TranscriptSession &session);

    // A change to a stored record: a function that sets the fields it changes on the record it
    // is given, the record as the file holds it at that moment.
    using Change = std::function<void(TranscriptSession &)>;

    // On the sessions queue, after everything asked for before: reads the session's file,
    // applies the change and writes the result atomically. The record as written, or nothing
    // when there is no file of the session (it was deleted: nothing is created), the file
    // cannot be read (it is left as it is) or the write fails (the file keeps its old content).
    // The identifier of the record is kept whatever the change does to it.
    static std::optional<TranscriptSession> updateSync(const QUuid &id, Change change);
    // The same, without blocking: the task resumes on the main thread.
    static Task<std::optional<TranscriptSession>> update(QUuid id, Change change);

    // The stored record of one session, read on the calling thread.
    static std::optional<TranscriptSession> load(const QUuid &id);

    // One session file read as every read here reads it, with the stamp of the file that was
    // opened. The error's code is the errno value of the reading (ENOENT when nothing is at the
    // path, which is not logged) or EBADMSG for bytes that are no readable record. buffer is
    // working room, kept by a caller from file to file.
    struct StampedSession
    {
        TranscriptSession session;
        FileStamp stamp;
    };
    static Result<StampedSession> readStamped(const QString &path, QByteArray &buffer);
    // The same for the record's head alone (json::decodePaddedSessionHead): its lines, messages
    // and suggestion runs counted, not read.
    struct StampedHead
    {
        SessionHead head;
        FileStamp stamp;
    };
    static Result<StampedHead> readStampedHead(const QString &path, QByteArray &buffer);
    // The same for what the history search reads of the record alone
    // (json::decodePaddedSearchedTexts), refused exactly as readStamped() refuses it.
    struct StampedTexts
    {
        SearchedTexts texts;
        FileStamp stamp;
    };
    static Result<StampedTexts> readStampedTexts(const QString &path, QByteArray &buffer);

    // The name of a session's file in directory(): "<UUID>.json".
    static QString fileName(const QUuid &id);

    // Every readable session file (extension exactly "json"), latest startedAt first; records
    // with equal start times keep the order of the folder listing. The files are read on
    // readingThreads() threads, the caller's among them.
    static QList<TranscriptSession> loadAll();

    // How many threads loadAll() reads a number of files with: one per CPU this process may run
    // on (its affinity mask, which taskset and cgroups narrow), at most 8, and at most one per 16
    // files.
    static int readingThreads(qsizetype files);

    // Removes the session's file, then its audio file, on the sessions queue, and waits for it;
    // failures are ignored. An update asked for afterwards finds no file and writes nothing. The
    // autosave file is not touched.
    static void remove(const TranscriptSession &session);

    // Waits until every write, update and removal of session files asked for so far is done.
    static void waitForSessionWrites();

    // The index that the sessions queue keeps up to date from now on: after every successful
    // write of a session file (save, update) the index's row of that session is set from the
    // record as written, and after every removal of one its row is dropped, on the queue, before
    // the next change. A failure of the index changes nothing of the file's outcome: its row is
    // left stale, and the next SessionIndex::sync() reads the file again. The index must be of
    // directory() and used by nothing else; null detaches. Takes effect after the changes asked
    // for before it.
    static void attachIndex(std::shared_ptr<SessionIndex> index);

    // The audio file of the session, when it has one and it exists.
    static std::optional<QUrl> audioURL(const TranscriptSession &session);

    // The path of an audio file name inside the audio folder, or nothing when the name is not
    // one plain file name: stored names may come from hand-placed or imported files, and a name
    // such as "../x" must never reach outside the folder.
    static std::optional<QString> audioFilePath(const QString &audioFileName);
    static bool isPlainFileName(const QString &name);

    // Queues an atomic write of a copy of the record to the autosave file and returns at once.
    // onDone, when given, runs on the autosave queue with the outcome. The Tovra folder is not
    // created here.
    static void saveCurrent(const TranscriptSession &session, std::function<void(bool)> onDone = {});
    // The same write, after everything queued before it, waited for.
    static bool saveCurrentSync(const TranscriptSession &session);
    // The autosave record, when the file exists and is readable. Runs on the calling thread.
    static std::optional<TranscriptSession> loadCurrent();
    // Queues the removal of the autosave file; a missing file is fine.
    static void clearCurrentSession();
    // Waits until every queued autosave write and removal has taken effect.
    static void waitForCurrentWrites();

    static std::optional<TranscriptSession> loadDemoCurrent();

    // The session as one Markdown text, labels from the string catalogue.
    static QString markdown(const TranscriptSession &session);
    // Seconds as H:MM:SS with at least two digits each ("01:02:03", "100:00:00"); fractions are
    // dropped toward zero. A value with no such form (not finite, or beyond the 64-bit range)
    // gives "--:--:--".
    static QString timecode(double seconds);

private:
    static SerialQueue &sessionsQueue();
    static std::shared_ptr<SessionIndex> &attachedIndex();
    // Every write of a session file, on the sessions queue: the file, then its row in the index.
    static bool writeSessionFile(const TranscriptSession &session, QString *error);
    static std::optional<TranscriptSession> applyChange(const QUuid &id, const Change &change);
    static SerialQueue &currentQueue();
    static bool writeCurrent(const TranscriptSession &session, const QString &failurePrefix);
};

} // namespace tovra
