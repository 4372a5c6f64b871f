#pragma once

#include "assist/dailywrapupservice.h"
#include "assist/savedsessionupdate.h"
#include "core/async/channel.h"
#include "core/async/clock.h"
#include "core/async/lifetimeguard.h"
#include "core/async/task.h"
#include "core/base/result.h"
#include "core/records/historysearch.h"
#include "core/records/sessionindex.h"
#include "core/records/sessionpersistence.h"
#include "core/records/transcriptsession.h"
#include "core/settings/analytics.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace tovra {

class AppSettings;
class LLMProviderFactory;
class OnDeviceLanguageModel;

// The saved sessions as the windows see them: a row of every session file (SessionIndexRow:
// what the list, its grouping, the badges, the merge and wrap-up choices and the related
// sessions read, with the counts of the lines, messages and cards instead of them), newest
// first, from the index of the sessions folder (SessionIndex, which it opens, attaches to the
// sessions queue and syncs on the thread pool at start and on the explicit refresh only; at
// start the rows it holds are shown before the folder is compared with them). A
// session's lines are read when it is asked for (read(), on the pool). It is the one writer of
// saved sessions: every change of one, by the windows, the live controller (its save to history,
// a stored correction, the summaries) or the assistance services (a summary, a saved chat, through
// writer()), goes through here. It is written through SessionPersistence's one read-modify-write
// path (only the changed fields, on the sessions queue, which then sets that session's index row;
// a new record whole), the row in memory takes the record as written, and that one session is
// signalled (recordWritten with the record, then sessionChanged, sessionAdded or
// sessionRemoved); nothing is read again. Also owns the merge of two saved sessions and the daily
// wrap-ups: whether one is being made, for which day, and the days wrapped automatically in this
// process.
//
// Observation: revision() goes up by 1 on every change of the saved history made here (not on a
// reload); changed(field) for each field, emitted only when a value differs.
//
// Main thread only; its tasks end, touching nothing, once it is gone.
class HistoryStore : public QObject
{
    Q_OBJECT

public:
    enum class Field {
        Revision,
        IsLoading,
        IsListed,
        IsWrappingUp,
        WrappingUpDayKey,
        AutoWrappedDays,
        UnreadableFiles,
        IsIndexingTexts,
    };
    Q_ENUM(Field)

    // What the history works with; everything given must outlive it. Without models (or the
    // on-device model) no wrap-up is written.
    struct Services
    {
        AppSettings *settings = nullptr; // required: the language of the wrap-up's title
        Clock *clock = nullptr; // the system clock when not given
        const LLMProviderFactory *models = nullptr;
        OnDeviceLanguageModel *onDeviceModel = nullptr;
        // Sends one usage event (Analytics::send in the program); none: events are dropped.
        std::function<void(const QString &name, const AnalyticsParams &params)> sendEvent;
    };

    explicit HistoryStore(Services services, QObject *parent = nullptr);
    ~HistoryStore() override;

    HistoryStore(const HistoryStore &) = delete;
    HistoryStore &operator=(const HistoryStore &) = delete;

    // ---- The saved sessions in memory ----

    // The row of every saved session as last read or written, latest startedAt first (equal
    // starts by file name, as a listing of the index has them, also for a row held since).
    // Empty until the first rows arrive.
    const QList<SessionIndexRow> &sessions() const { return m_sessions; }
    // The row of one session, or nothing when it is not held.
    const SessionIndexRow *session(const QUuid &id) const;
    int revision() const { return m_revision; }
    // Whether a load is under way: from reload() until its rows are all held (reloaded()) and
    // the texts it left for later are read.
    bool isLoading() const { return m_loads > 0; }
    // Whether the index is reading the texts of sessions whose rows a load listed without them
    // (a first build: the list is whole in seconds, the texts follow on the pool, and until
    // then a search says which sessions it has not read; SessionIndex::indexTexts). A file found
    // unreadable then loses its row (sessionsArrived) and joins unreadableFiles().
    bool isIndexingTexts() const { return m_indexingTexts; }
    // Whether the rows of the saved sessions are held: those the index listed at the first load,
    // or those of a sync that ended (false before either).
    bool isListed() const { return m_listed; }
    // The files of the sessions folder that hold a session another file holds too (a sync tool's
    // conflicted copy, a restored backup), as the last load found them: no row is theirs, so
    // nothing reads, searches or writes them (SessionIndex::isSessionFile); said once through
    // logLine() each time they change.
    const QStringList &copies() const { return m_copies; }
    // Loads begun (reload()), for the windows' and the benchmark's count of full reads.
    int loadCount() const { return m_loadCount; }
    // The names of the session files in the sessions folder that the last sync could not read
    // (left as they are, without a row; see SessionIndex::sync), in name order; set as it ends.
    const QStringList &unreadableFiles() const { return m_unreadableFiles; }
    // The index of the sessions folder, opened and attached to the sessions queue at the first
    // load (nothing before).
    const std::shared_ptr<SessionIndex> &index() const { return m_index; }

    // Syncs the index with the folder on the thread pool (only new or changed files are read;
    // a missing or damaged index is built again, one that cannot be written gives the rows read
    // from the files) and replaces the rows, then emits reloaded(). When nothing is held yet, the
    // rows the index holds are taken first, before any file is compared with them (listed()).
    // While files are read the rows read so far arrive in pieces (sessionsArrived), and as the
    // sync ends the sessions whose rows it changed are said (sessionsArrived) before reloaded().
    // A change made here meanwhile is kept over what the sync found.
    Task<void> reload();
    // Starts reading the rows the index holds on the thread pool, for the first reload() to
    // take instead of reading them itself (the program asks for this as it starts, before its
    // windows are built). Nothing once a load has begun.
    void listEarly();

    // The stored record of one session, read from its file on the thread pool: its lines, chat
    // and cards. The error says why a file cannot be read (the file is left as it is); ENOENT
    // when there is none.
    Task<Result<TranscriptSession>> read(QUuid id);
    // read() as a function, for the assistance services that read saved sessions (the related
    // context's summaries). It may be called once the history is gone: the file is still read.
    SavedSessionRead reader();
    // How the history search reads a session file the index cannot tell of (HistorySearch::
    // IndexQuery::read), as read() reads one: blocking, any thread, by the file's name in the
    // sessions folder.
    HistorySearch::FileRead fileReader() const;

    // ---- Changes of saved sessions ----

    // Applies change to the stored record as its file holds it (SessionPersistence::updateSync,
    // waited for) and takes the record as written; sessionChanged(id) (sessionAdded when it was
    // not held) and the revision up. Nothing, and nothing signalled, when there is no file of the
    // session, its file cannot be read (it is left as it is) or the write fails (the file and the
    // copy keep their content).
    std::optional<TranscriptSession> update(const QUuid &id, SessionPersistence::Change change);
    // The same without waiting: the task resumes on the main thread with the record as written.
    Task<std::optional<TranscriptSession>> updateLater(QUuid id, SessionPersistence::Change change);
    // updateLater() as a function, for the assistance services that change saved sessions (the
    // summarizer, a saved chat's writer). It may be called once the history is gone: the change is
    // still written, and nothing is held or signalled.
    SavedSessionUpdate writer();
    // Writes a record new to history whole (SessionPersistence::save) and holds it; false when
    // the write failed (nothing changes).
    bool add(const TranscriptSession &session);
    // Removes the session's file and recording (SessionPersistence::remove, waited for, the
    // recording named by its row) and its row; sessionRemoved(id) and the revision up.
    void remove(const QUuid &id);
    // Files were put into the sessions folder from elsewhere (an import): the revision goes up
    // and the files are read again on the pool.
    void noteFilesImported();

    // ---- Merging saved sessions ----

    // Appends the source's transcript, chat and suggestion cards to the target as the target's
    // file holds it now, joins the two recordings into the target's (the source's lines moved by
    // the target's duration; without a joined recording they lose their audio positions), and
    // deletes the source once the merged record is stored. Refuses a session merged into itself,
    // two sessions naming the same recording and a side whose file cannot be read. True when
    // merged (sessionChanged of the target, sessionRemoved of the source, merged(target) for its
    // new summary, "history_merged"); a refusal or a failed save changes nothing in history (one
    // debug-log line).
    Task<bool> merge(QUuid source, QUuid target);

    // ---- Daily wrap-ups ----

    bool isWrappingUp() const { return m_isWrappingUp; }
    const std::optional<QString> &wrappingUpDayKey() const { return m_wrappingUpDayKey; }
    // The day keys wrapped up automatically in this process.
    const QSet<QString> &autoWrappedDays() const { return m_autoWrappedDays; }

    // (Re)writes the wrap-up of the day that holds forDay from that day's saved sessions and the
    // earlier wrap-ups (the newest three looked at, those with notes handed on). One at a time:
    // a call while one runs returns at once. The new wrap-up is stored at 23:59:59 local time of
    // its day, and only once it is stored are the day's earlier wrap-ups deleted. On the pool the
    // index is synced with the folder and only the day's session files are read; what happens is
    // said through logLine() and wrapUpGenerating().
    Task<void> generateWrapUp(QDateTime forDay);
    // The wrap-up of the latest of the last three days that has sessions but no wrap-up.
    Task<void> backfillWrapUpIfNeeded();
    // Once per day key and process: writes the wrap-up of day's day and then sends
    // "daily_wrapup" with auto "true". False when that day was wrapped automatically before.
    bool wrapUpAutomatically(const QDateTime &day);

    // The earlier wrap-ups handed on for the day of forDay: of the three newest wrap-ups that
    // began before it, those with notes, newest first.
    static QList<DailyWrapUpService::PriorWrapUp> priorWrapUps(const QList<SessionIndexRow> &sessions,
                                                               const QDateTime &forDay);
    // The start of the local day of date in ISO 8601 (UTC): the key of wrap-ups by day.
    static QString dayKey(const QDateTime &date);
    // 23:59:59 local time on the day of date (the next existing time when the clock skips it).
    static QDateTime wrapUpTimestamp(const QDateTime &date);

Q_SIGNALS:
    void changed(HistoryStore::Field field);
    // The record of a session as just written or read, emitted right before its sessionChanged
    // or sessionAdded (for whoever shows that session's lines).
    void recordWritten(const TranscriptSession &record);
    void sessionChanged(const QUuid &id);
    void sessionAdded(const QUuid &id);
    void sessionRemoved(const QUuid &id);
    // The rows the index held were taken, before the folder is compared with them (a first load).
    void listed();
    // Sessions whose rows a load changed: rows read while it still reads files (new or changed),
    // or, as it ends, every session whose row differs from the one held before (new, changed, or
    // gone: no row held), each as held by now.
    void sessionsArrived(const QList<QUuid> &ids);
    // A sync of the index with the folder ended: the rows are the folder's.
    void reloaded();
    // The target of a merge holds the source now: its summary is to be made again.
    void merged(const QUuid &target);
    // One line for the log panel.
    void logLine(const QString &line);
    // A wrap-up's notes are being asked for (true), or that asking ended (false).
    void wrapUpGenerating(bool generating);

private:
    Clock &clock() const { return *m_clock; }
    AppSettings &settings() const { return *m_services.settings; }
    void sendUsageEvent(const QString &name, const AnalyticsParams &params = {}) const;

    // Holds the record's row in its place by start; whether it was held before.
    bool hold(const TranscriptSession &record);
    bool holdRow(SessionIndexRow row);
    // The rows of a load's step in place of those held (what was changed here during the load
    // stands).
    void takeRows(QList<SessionIndexRow> rows);
    void noteCopies(const QStringList &copies);
    // Rows a load read from files, held as holdRow() would hold each; the sessions whose rows
    // changed.
    QList<QUuid> holdRead(QList<SessionIndexRow> rows);
    // Up to this many read rows are held one by one, more in one pass over the rows held.
    static constexpr qsizetype kHeldOneByOne = 8;
    bool drop(const QUuid &id);
    // Where the session's row is in m_sessions, or -1.
    qsizetype indexOf(const QUuid &id) const;
    // The index, made and attached at the first call.
    std::shared_ptr<SessionIndex> ensureIndex();
    // Emits recordWritten and sessionChanged or sessionAdded.
    void announce(const TranscriptSession &record, bool known);
    // A record just written here: held, the revision up, announced.
    void take(const TranscriptSession &written);
    void raiseRevision();
    void setLoads(int value);
    // The index read the texts a load left for later (isIndexingTexts).
    void textsRead(const QList<QUuid> &removed, const QStringList &unreadable);
    void setListed();
    void setIsWrappingUp(bool value);
    void setWrappingUpDayKey(std::optional<QString> value);
    void setAutoWrappedDays(QSet<QString> value);

    Task<void> readAll(LifetimeGuard::Watch watch);
    // Of readAll: the rows the index lists, taken and said first when nothing is held yet (the
    // listing listEarly() started, or one read now); the listing, for the sync to compare with.
    Task<SessionIndex::Listing> listFirst(LifetimeGuard::Watch watch, std::shared_ptr<SessionIndex> index);
    // Of readAll: the rows of a sync that ended, in place of those held.
    void takeSynced(QList<SessionIndexRow> rows, const QStringList &copies, QStringList unreadable, bool filesRead);
    static Task<Result<TranscriptSession>> readLater(HistoryStore *history, LifetimeGuard::Watch watch, QUuid id);
    static Task<std::optional<TranscriptSession>> writeLater(HistoryStore *history, LifetimeGuard::Watch watch,
                                                             QUuid id, SessionPersistence::Change change);
    Task<void> makeWrapUp(QDateTime forDay, bool reportStored);
    Task<void> autoWrapUp(QDateTime day, LifetimeGuard::Watch watch);

    Services m_services;
    Clock *m_clock;

    // The saved sessions
    std::shared_ptr<SessionIndex> m_index;
    QList<SessionIndexRow> m_sessions;
    // Of every row held, to find it; made from the rows at the first lookup after a load took them.
    mutable QHash<QUuid, QDateTime> m_starts;
    mutable bool m_startsHeld = true;
    int m_revision = 0;
    int m_loads = 0; // reads out (isLoading)
    int m_loadCount = 0;
    bool m_listed = false; // rows were taken from a listing or a sync (isListed)
    QStringList m_unreadableFiles;
    // What was changed here while a read was out: the row as written, or nothing when it was
    // removed. The read's result is corrected by it.
    QHash<QUuid, std::optional<SessionIndexRow>> m_changedDuringLoad;
    QStringList m_copies;
    bool m_indexingTexts = false;
    // Set as the history goes: the texts being indexed on the pool stop.
    std::shared_ptr<std::atomic<bool>> m_closing = std::make_shared<std::atomic<bool>>(false);
    // The listing listEarly() started, until the first load takes it.
    std::shared_ptr<AsyncChannel<SessionIndex::Listing>> m_listing;

    // Daily wrap-ups
    bool m_isWrappingUp = false;
    std::optional<QString> m_wrappingUpDayKey;
    QSet<QString> m_autoWrappedDays;

    LifetimeGuard m_guard; // last: ends every watch before the fields go
};

} // namespace tovra
