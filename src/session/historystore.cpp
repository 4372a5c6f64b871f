#include "session/historystore.h"

#include "assist/dailywrapupservice.h"
#include "audio/audioconcat.h"
#include "core/async/channel.h"
#include "core/base/freedmemory.h"
#include "core/base/observedfield.h"
#include "core/base/uuidtext.h"
#include "core/records/sessionpersistence.h"
#include "core/settings/applanguage.h"
#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "core/text/dateformatters.h"
#include "core/text/debuglog.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThreadPool>
#include <QUrl>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace tovra {

namespace {

std::optional<QString> recordingPath(const TranscriptSession &session)
{
    const std::optional<QUrl> url = SessionPersistence::audioURL(session);
    if (!url)
        return std::nullopt;
    return url->toLocalFile();
}

void removeQuietly(const QString &path)
{
    QFile::remove(path);
}

Task<std::optional<TranscriptSession>> loadInPool(QUuid id)
{
    auto job = [id] { return SessionPersistence::load(id); };
    co_return co_await runInPool(std::move(job));
}

// One session file of the folder, read as every session file is read.
Result<TranscriptSession> readFile(const QString &folder, const QString &fileName)
{
    QByteArray buffer;
    Result<SessionPersistence::StampedSession> read = SessionPersistence::readStamped(folder + u'/' + fileName, buffer);
    if (!read)
        return read.error();
    return std::move(read).value().session;
}

// What a wrap-up works from, taken on the pool from every row as the folder holds it now: the
// day's sessions read from their files (in the rows' order, newest first), the day's own
// wrap-ups (which the new one replaces) and the earlier wrap-ups handed on.
struct DayRead
{
    QList<TranscriptSession> daySessions;
    QList<TranscriptSession> oldWrapUps;
    QList<DailyWrapUpService::PriorWrapUp> prior;
};

// A step of a load: rows read from files while the load goes on, or (last) every row.
struct LoadStep
{
    QList<SessionIndexRow> rows;
    bool complete = false;
    bool filesRead = false; // complete: the sync read files
    QStringList copies; // complete: the files set aside as copies
    QStringList unreadable; // complete: the session files that could not be read
    qsizetype textsPending = 0; // complete: the rows whose texts the index reads next
    // The texts were read (after the complete step): the sessions whose files were found
    // unreadable then, and those files (in `unreadable`).
    bool texts = false;
    QList<QUuid> removed;
};

// How long the rows read from files are gathered before they are handed on, after the first
// ones: a folder whose index is being built fills the list in steps the windows can follow.
constexpr qint64 kReadStepMs = 500;

// The sessions whose rows differ between two lists of rows: new, changed or gone.
QList<QUuid> differingSessions(const QList<SessionIndexRow> &before, const QList<SessionIndexRow> &after)
{
    QHash<QUuid, const SessionIndexRow *> earlier;
    earlier.reserve(before.size());
    for (const SessionIndexRow &row : before)
        earlier.insert(row.id, &row);
    QList<QUuid> ids;
    for (const SessionIndexRow &row : after) {
        const auto held = earlier.find(row.id);
        if (held == earlier.end()) {
            ids.append(row.id);
            continue;
        }
        if (held.value() && !(*held.value() == row))
            ids.append(row.id);
        held.value() = nullptr; // seen
    }
    for (auto it = earlier.cbegin(); it != earlier.cend(); ++it) {
        if (it.value())
            ids.append(it.key());
    }
    return ids;
}

SessionIndexRow rowOf(const TranscriptSession &record)
{
    return SessionIndexRow::of(record, SessionPersistence::fileName(record.id), FileStamp{});
}

// The history's order, as a listing of the index gives it: the latest start first, equal starts
// by file name.
bool listedBefore(const SessionIndexRow &a, const SessionIndexRow &b)
{
    if (a.startedAt != b.startedAt)
        return a.startedAt > b.startedAt;
    return a.fileName < b.fileName;
}

// The record SessionPersistence::remove() needs of a row: its id and recording.
TranscriptSession removalOf(const QUuid &id, const std::optional<QString> &audioFileName)
{
    TranscriptSession gone;
    gone.id = id;
    gone.audioFileName = audioFileName;
    return gone;
}

bool onDay(const QDateTime &instant, const QDate &day)
{
    return instant.toLocalTime().date() == day;
}

bool isWrapUp(const SessionIndexRow &session)
{
    return session.isWrapUp.value_or(false);
}

} // namespace

HistoryStore::HistoryStore(Services services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
    , m_clock(m_services.clock ? m_services.clock : &Clock::system())
{
    Q_ASSERT(m_services.settings);
}

HistoryStore::~HistoryStore()
{
    *m_closing = true;
    // Writes asked for later find no index of ours; those queued before still set their rows.
    if (m_index)
        SessionPersistence::attachIndex(nullptr);
}

std::shared_ptr<SessionIndex> HistoryStore::ensureIndex()
{
    if (!m_index) {
        m_index = std::make_shared<SessionIndex>(SessionPersistence::directory());
        SessionPersistence::attachIndex(m_index);
    }
    return m_index;
}

void HistoryStore::sendUsageEvent(const QString &name, const AnalyticsParams &params) const
{
    if (m_services.sendEvent)
        m_services.sendEvent(name, params);
}

// ---- The saved sessions in memory ----

qsizetype HistoryStore::indexOf(const QUuid &id) const
{
    if (!m_startsHeld) {
        // The rows a load took are found by start from the first lookup on (a long history's
        // list is shown before).
        m_starts.reserve(m_sessions.size());
        for (const SessionIndexRow &row : m_sessions)
            m_starts.insert(row.id, row.startedAt);
        m_startsHeld = true;
    }
    const auto start = m_starts.constFind(id);
    if (start == m_starts.cend())
        return -1;
    // Newest first: the rows of its start follow the later ones.
    const auto first = std::partition_point(m_sessions.cbegin(), m_sessions.cend(),
                                            [&start](const SessionIndexRow &row) { return row.startedAt > *start; });
    for (auto it = first; it != m_sessions.cend() && it->startedAt == *start; ++it) {
        if (it->id == id)
            return it - m_sessions.cbegin();
    }
    for (qsizetype i = 0; i < m_sessions.size(); ++i) {
        if (m_sessions.at(i).id == id)
            return i;
    }
    return -1;
}

const SessionIndexRow *HistoryStore::session(const QUuid &id) const
{
    const qsizetype at = indexOf(id);
    return at < 0 ? nullptr : &m_sessions.at(at);
}

bool HistoryStore::hold(const TranscriptSession &record)
{
    SessionIndexRow row = rowOf(record);
    if (m_loads > 0)
        m_changedDuringLoad.insert(record.id, row);
    return holdRow(std::move(row));
}

bool HistoryStore::holdRow(SessionIndexRow row)
{
    const qsizetype at = indexOf(row.id);
    if (at >= 0 && m_sessions.at(at).startedAt == row.startedAt) {
        m_sessions[at] = std::move(row);
        return true;
    }
    const bool known = at >= 0;
    if (known)
        m_sessions.removeAt(at);
    // In the listing's order, so that the next start shows it where it is now.
    const auto place = std::partition_point(m_sessions.cbegin(), m_sessions.cend(),
                                            [&row](const SessionIndexRow &held) { return listedBefore(held, row); });
    const qsizetype position = place - m_sessions.cbegin();
    m_starts.insert(row.id, row.startedAt);
    m_sessions.insert(position, std::move(row));
    return known;
}

bool HistoryStore::drop(const QUuid &id)
{
    if (m_loads > 0)
        m_changedDuringLoad.insert(id, std::nullopt);
    const qsizetype at = indexOf(id);
    if (at < 0)
        return false;
    m_sessions.removeAt(at);
    m_starts.remove(id);
    return true;
}

void HistoryStore::announce(const TranscriptSession &record, bool known)
{
    Q_EMIT recordWritten(record);
    if (known)
        Q_EMIT sessionChanged(record.id);
    else
        Q_EMIT sessionAdded(record.id);
}

void HistoryStore::raiseRevision()
{
    assignObserved(*this, m_revision, m_revision + 1, Field::Revision);
}

void HistoryStore::setLoads(int value)
{
    const bool before = m_loads > 0;
    m_loads = value;
    if (before != (m_loads > 0))
        Q_EMIT changed(Field::IsLoading);
}

void HistoryStore::listEarly()
{
    if (m_listing || m_loadCount > 0)
        return;
    const std::shared_ptr<SessionIndex> index = ensureIndex();
    m_listing = std::make_shared<AsyncChannel<SessionIndex::Listing>>();
    QThreadPool::globalInstance()->start([index, listing = m_listing] {
        listing->send(index->list());
        listing->close();
    });
}

Task<void> HistoryStore::reload()
{
    // Counted at once: isLoading() holds from the call, before the task's first step.
    ++m_loadCount;
    setLoads(m_loads + 1);
    return readAll(m_guard.watch());
}

namespace {

// Syncs the index with the folder on the pool, every row first and their texts after: the steps
// of the load, in order, until the channel closes.
std::shared_ptr<AsyncChannel<LoadStep>> syncInPool(std::shared_ptr<SessionIndex> index, SessionIndex::Listing listing,
                                                   std::shared_ptr<std::atomic<bool>> closing)
{
    auto steps = std::make_shared<AsyncChannel<LoadStep>>();
    QThreadPool::globalInstance()->start([steps, index = std::move(index),
                                          listing = std::make_shared<SessionIndex::Listing>(std::move(listing)),
                                          closing = std::move(closing)]() mutable {
        QList<SessionIndexRow> gathered;
        QElapsedTimer sinceStep;
        const auto handOn = [&steps, &gathered, &sinceStep] {
            steps->send(LoadStep{std::exchange(gathered, {}), false, false});
            sinceStep.start();
            // What the files read so far left free goes back (many files: many megabytes).
            returnFreedMemory();
        };
        const auto found = [&gathered, &sinceStep, &handOn](QList<SessionIndexRow> rows) {
            gathered.append(std::move(rows));
            if (!sinceStep.isValid() || sinceStep.elapsed() >= kReadStepMs)
                handOn();
        };
        // Every row first, their texts after: the whole list is there before the texts are read.
        SessionIndex::Sync sync = index->sync(found, std::move(*listing), SessionIndex::Texts::Later);
        const qsizetype pending = sync.textsPending;
        steps->send(LoadStep{std::move(sync.rows), true, sync.filesRead > 0, std::move(sync.copies),
                             std::move(sync.unreadable), pending});
        if (pending > 0) {
            SessionIndex::TextSync texts = index->indexTexts([&closing] { return bool(*closing); });
            LoadStep step;
            step.texts = true;
            step.unreadable = std::move(texts.unreadable);
            step.removed = std::move(texts.removed);
            steps->send(std::move(step));
            returnFreedMemory();
        }
        steps->close();
    });
    return steps;
}

} // namespace

Task<SessionIndex::Listing> HistoryStore::listFirst(LifetimeGuard::Watch watch, std::shared_ptr<SessionIndex> index)
{
    SessionIndex::Listing listing;
    if (!m_sessions.isEmpty() || m_listed)
        co_return listing;
    // Nothing held yet: the rows the index holds are shown before the folder is compared with
    // them; what the comparison finds follows.
    const std::shared_ptr<AsyncChannel<SessionIndex::Listing>> early = std::exchange(m_listing, {});
    std::optional<SessionIndex::Listing> taken;
    if (early)
        taken = co_await early->receive();
    if (taken) {
        listing = std::move(*taken);
    } else {
        auto list = [index] { return index->list(); };
        listing = co_await runInPool(std::move(list));
    }
    if (!watch.alive())
        co_return listing;
    if (m_sessions.isEmpty() && !m_listed && !listing.rows().isEmpty()) {
        takeRows(listing.rows());
        noteCopies(listing.copies());
        Q_EMIT listed();
        setListed();
    }
    co_return listing;
}

void HistoryStore::takeSynced(QList<SessionIndexRow> rows, const QStringList &copies, QStringList unreadable,
                              bool filesRead)
{
    // The rows as the folder holds them; what was written here while the files were read wins
    // over what the sync found. The sessions whose rows this changes are said.
    QList<SessionIndexRow> before = m_sessions;
    takeRows(std::move(rows));
    noteCopies(copies);
    if (m_loads == 0)
        m_changedDuringLoad.clear();
    if (!m_sessions.isSharedWith(before)) {
        if (const QList<QUuid> differing = differingSessions(before, m_sessions); !differing.isEmpty())
            Q_EMIT sessionsArrived(differing);
    }
    before = {};
    assignObserved(*this, m_unreadableFiles, std::move(unreadable), Field::UnreadableFiles);
    Q_EMIT reloaded();
    setListed();
    if (filesRead)
        returnFreedMemory();
}

Task<void> HistoryStore::readAll(LifetimeGuard::Watch watch)
{
    // The read ends here however the task ends (also cancelled).
    struct Ending
    {
        Ending(HistoryStore *owner, const LifetimeGuard::Watch &alive)
            : history(owner)
            , watch(alive)
        {}
        Ending(const Ending &) = delete;
        Ending &operator=(const Ending &) = delete;
        HistoryStore *history;
        const LifetimeGuard::Watch &watch;
        ~Ending()
        {
            if (watch.alive())
                history->setLoads(history->m_loads - 1);
        }
    };
    std::optional<Ending> ending;
    ending.emplace(this, watch);
    const std::shared_ptr<SessionIndex> index = ensureIndex();
    SessionIndex::Listing listing = co_await listFirst(watch, index);
    if (!watch.alive())
        co_return;
    const std::shared_ptr<AsyncChannel<LoadStep>> steps = syncInPool(index, std::move(listing), m_closing);
    while (std::optional<LoadStep> step = co_await steps->receive()) {
        if (!watch.alive())
            co_return;
        if (step->texts) {
            textsRead(step->removed, step->unreadable);
            ending.reset();
            if (m_loads == 0)
                m_changedDuringLoad.clear();
            continue;
        }
        if (!step->complete) {
            // Rows read from files while the load goes on (an index being built, files changed
            // since their rows were stored): held and said as they come.
            if (const QList<QUuid> arrived = holdRead(std::move(step->rows)); !arrived.isEmpty())
                Q_EMIT sessionsArrived(arrived);
            continue;
        }
        // The load ends here, or once the texts left for later are read.
        if (step->textsPending == 0)
            ending.reset();
        takeSynced(std::move(step->rows), step->copies, std::move(step->unreadable), step->filesRead);
        if (step->textsPending == 0)
            co_return;
        assignObserved(*this, m_indexingTexts, true, Field::IsIndexingTexts);
    }
    if (watch.alive())
        assignObserved(*this, m_indexingTexts, false, Field::IsIndexingTexts);
}

void HistoryStore::textsRead(const QList<QUuid> &removed, const QStringList &unreadable)
{
    // Files whose heads were read but not the whole: no row, as a sync leaves them.
    if (!unreadable.isEmpty()) {
        const QSet<QString> files(unreadable.cbegin(), unreadable.cend());
        QList<QUuid> gone;
        for (const QUuid &id : removed) {
            const qsizetype at = indexOf(id);
            if (at < 0 || !files.contains(m_sessions.at(at).fileName) || m_changedDuringLoad.contains(id))
                continue;
            m_sessions.removeAt(at);
            m_starts.remove(id);
            gone.append(id);
        }
        QStringList names = m_unreadableFiles + unreadable;
        names.sort();
        names.removeDuplicates();
        if (!gone.isEmpty())
            Q_EMIT sessionsArrived(gone);
        assignObserved(*this, m_unreadableFiles, std::move(names), Field::UnreadableFiles);
    }
    assignObserved(*this, m_indexingTexts, false, Field::IsIndexingTexts);
}

void HistoryStore::noteCopies(const QStringList &copies)
{
    if (copies == m_copies)
        return;
    m_copies = copies;
    if (copies.isEmpty())
        return;
    // Said once for each set of copies found: which files, and where.
    constexpr qsizetype kNamesShown = 3;
    QString names = QStringList(copies.mid(0, kNamesShown)).join(QStringLiteral(", "));
    if (copies.size() > kNamesShown)
        names += u' ' + Tr::tr("ほか %1 件").arg(copies.size() - kNamesShown);
    Q_EMIT logLine(Tr::tr("%1 件の履歴ファイルは別のファイルと同じ履歴の写しです(同期ツールの競合コピーなど)。"
                          "写しは一覧に出さず、読み書きもしません: %2(%3)")
                       .arg(copies.size())
                       .arg(names, QDir::toNativeSeparators(SessionPersistence::directory())));
}

void HistoryStore::takeRows(QList<SessionIndexRow> rows)
{
    if (rows.isSharedWith(m_sessions) && m_changedDuringLoad.isEmpty())
        return; // the very rows held
    m_sessions = std::move(rows);
    m_starts.clear();
    m_startsHeld = false;
    // What was changed here during the load stands.
    for (auto it = m_changedDuringLoad.cbegin(); it != m_changedDuringLoad.cend(); ++it) {
        if (it.value()) {
            holdRow(*it.value());
        } else if (const qsizetype at = indexOf(it.key()); at >= 0) {
            m_sessions.removeAt(at);
            m_starts.remove(it.key());
        }
    }
}

QList<QUuid> HistoryStore::holdRead(QList<SessionIndexRow> rows)
{
    // Those changed here meanwhile stand; those held as read change nothing.
    QList<SessionIndexRow> fresh;
    for (SessionIndexRow &row : rows) {
        if (m_changedDuringLoad.contains(row.id))
            continue;
        const SessionIndexRow *held = session(row.id);
        if (held && *held == row)
            continue;
        fresh.append(std::move(row));
    }
    QList<QUuid> ids;
    ids.reserve(fresh.size());
    for (const SessionIndexRow &row : std::as_const(fresh))
        ids.append(row.id);
    if (fresh.size() <= kHeldOneByOne) {
        for (SessionIndexRow &row : fresh)
            holdRow(std::move(row));
        return ids;
    }
    // Many at once: each where holdRow() would place it (the listing's order), all in one pass
    // over the rows held.
    std::vector<qsizetype> leaving; // of rows held whose start changes
    QList<SessionIndexRow> joining; // in the order they go in
    for (SessionIndexRow &row : fresh) {
        const qsizetype at = indexOf(row.id);
        if (at >= 0 && m_sessions.at(at).startedAt == row.startedAt) {
            m_sessions[at] = std::move(row);
            continue;
        }
        if (at >= 0)
            leaving.push_back(at);
        m_starts.insert(row.id, row.startedAt);
        joining.append(std::move(row));
    }
    if (joining.isEmpty())
        return ids;
    std::stable_sort(joining.begin(), joining.end(), listedBefore);
    std::sort(leaving.begin(), leaving.end());
    QList<SessionIndexRow> merged;
    merged.reserve(m_sessions.size() - qsizetype(leaving.size()) + joining.size());
    auto next = joining.begin();
    auto left = leaving.cbegin();
    for (qsizetype i = 0; i < m_sessions.size(); ++i) {
        if (left != leaving.cend() && *left == i) {
            ++left;
            continue;
        }
        SessionIndexRow &held = m_sessions[i];
        while (next != joining.end() && listedBefore(*next, held))
            merged.append(std::move(*next++));
        merged.append(std::move(held));
    }
    while (next != joining.end())
        merged.append(std::move(*next++));
    m_sessions = std::move(merged);
    return ids;
}

Task<Result<TranscriptSession>> HistoryStore::read(QUuid id)
{
    const SessionIndexRow *row = session(id);
    const QString name = row && !row->fileName.isEmpty() ? row->fileName : SessionPersistence::fileName(id);
    auto job = [name] { return readFile(SessionPersistence::directory(), name); };
    co_return co_await runInPool(std::move(job));
}

std::optional<TranscriptSession> HistoryStore::update(const QUuid &id, SessionPersistence::Change change)
{
    std::optional<TranscriptSession> written = SessionPersistence::updateSync(id, std::move(change));
    if (written)
        take(*written);
    return written;
}

Task<std::optional<TranscriptSession>> HistoryStore::updateLater(QUuid id, SessionPersistence::Change change)
{
    // The watch is taken now: the write goes ahead however long the task waits to start, and
    // the copy takes it only while the history is there.
    return writeLater(this, m_guard.watch(), id, std::move(change));
}

Task<std::optional<TranscriptSession>> HistoryStore::writeLater(HistoryStore *history, LifetimeGuard::Watch watch,
                                                                QUuid id, SessionPersistence::Change change)
{
    std::optional<TranscriptSession> written = co_await SessionPersistence::update(id, std::move(change));
    if (written && watch.alive())
        history->take(*written);
    co_return written;
}

Task<Result<TranscriptSession>> HistoryStore::readLater(HistoryStore *history, LifetimeGuard::Watch watch, QUuid id)
{
    if (watch.alive())
        co_return co_await history->read(id);
    auto job = [id] { return readFile(SessionPersistence::directory(), SessionPersistence::fileName(id)); };
    co_return co_await runInPool(std::move(job));
}

SavedSessionRead HistoryStore::reader()
{
    return [history = this, watch = m_guard.watch()](QUuid id) { return readLater(history, watch, id); };
}

HistorySearch::FileRead HistoryStore::fileReader() const
{
    return [](const QString &fileName) -> std::optional<TranscriptSession> {
        Result<TranscriptSession> read = readFile(SessionPersistence::directory(), fileName);
        if (!read)
            return std::nullopt;
        return std::move(read).value();
    };
}

SavedSessionUpdate HistoryStore::writer()
{
    return [history = this, watch = m_guard.watch()](QUuid id, SessionPersistence::Change change) {
        return writeLater(history, watch, id, std::move(change));
    };
}

bool HistoryStore::add(const TranscriptSession &session)
{
    if (!SessionPersistence::save(session))
        return false;
    take(session);
    return true;
}

void HistoryStore::take(const TranscriptSession &written)
{
    const bool known = hold(written);
    raiseRevision();
    announce(written, known);
}

void HistoryStore::remove(const QUuid &id)
{
    const SessionIndexRow *row = session(id);
    SessionPersistence::remove(removalOf(id, row ? row->audioFileName : std::nullopt));
    drop(id);
    raiseRevision();
    Q_EMIT sessionRemoved(id);
}

void HistoryStore::noteFilesImported()
{
    raiseRevision();
    spawn(reload(), clock());
}

// ---- Merging saved sessions ----

Task<bool> HistoryStore::merge(QUuid sourceID, QUuid targetID)
{
    if (sourceID == targetID) {
        DebugLog::log(QStringLiteral("mergeHistory: refused, a session cannot be merged into itself (%1)")
                          .arg(uuidText(sourceID)));
        co_return false;
    }
    const LifetimeGuard::Watch watch = m_guard.watch();
    // Both sides as their files hold them now: a rename or a chat made since the caller read
    // them is kept, and a session deleted meanwhile is not brought back.
    const std::optional<TranscriptSession> storedSource = co_await loadInPool(sourceID);
    if (!watch.alive())
        co_return false;
    const std::optional<TranscriptSession> storedTarget = co_await loadInPool(targetID);
    if (!watch.alive())
        co_return false;
    if (!storedSource || !storedTarget) {
        DebugLog::log(QStringLiteral("mergeHistory: refused, the session file of %1 cannot be read")
                          .arg(uuidText(storedSource ? targetID : sourceID)));
        co_return false;
    }
    const TranscriptSession source = *storedSource;
    const TranscriptSession target = *storedTarget;
    if (source.audioFileName && target.audioFileName && *source.audioFileName == *target.audioFileName) {
        // Deleting the source would delete the one recording both rely on.
        DebugLog::log(
            QStringLiteral("mergeHistory: refused, both sessions name the recording %1").arg(*source.audioFileName));
        co_return false;
    }

    const std::optional<QString> targetAudio = recordingPath(target);
    const std::optional<QString> sourceAudio = recordingPath(source);
    bool audioMerged = false;
    double offset = 0;
    if (targetAudio && sourceAudio) {
        offset = co_await AudioConcat::duration(*targetAudio);
        if (!watch.alive())
            co_return false;
        const QString joined =
            QDir(SessionPersistence::audioDirectory())
                .filePath(QStringLiteral("merge-") + uuidText(QUuid::createUuid()) + QStringLiteral(".m4a"));
        QStringList inputs{*targetAudio, *sourceAudio};
        const Result<void> joinedOK = co_await AudioConcat::concatenate(std::move(inputs), joined);
        if (!watch.alive()) {
            removeQuietly(joined);
            co_return false;
        }
        if (joinedOK) {
            std::error_code error;
            std::filesystem::rename(joined.toStdString(), targetAudio->toStdString(), error);
            if (!error) {
                audioMerged = true;
            } else {
                DebugLog::log(QStringLiteral("mergeHistory: 連結音声の置換に失敗(dst の音声は維持): ")
                              + QString::fromStdString(error.message()));
                removeQuietly(joined);
            }
        } else {
            DebugLog::log(QStringLiteral("mergeHistory: 音声の連結に失敗(統合後の音声シークは無効化)"));
            removeQuietly(joined);
        }
    }

    QList<TranscriptSegment> appended = source.segments;
    for (TranscriptSegment &segment : appended) {
        if (!audioMerged)
            segment.audioStart.reset();
        else if (segment.audioStart)
            *segment.audioStart += offset;
    }
    const QList<ChatMessage> appendedChat = source.chat;
    const QList<WebSuggestion> appendedSuggestions = source.suggestions.value_or(QList<WebSuggestion>());
    const std::optional<QDateTime> sourceEnd = source.endedAt;
    SessionPersistence::Change change = [appended, appendedChat, appendedSuggestions,
                                         sourceEnd](TranscriptSession &record) {
        record.segments.append(appended);
        record.chat.append(appendedChat);
        QList<WebSuggestion> suggestions = record.suggestions.value_or(QList<WebSuggestion>());
        suggestions.append(appendedSuggestions);
        if (suggestions.isEmpty())
            record.suggestions.reset();
        else
            record.suggestions = std::move(suggestions);
        if (sourceEnd)
            record.endedAt = sourceEnd;
        record.summary.reset();
    };
    const std::optional<TranscriptSession> written = co_await SessionPersistence::update(target.id, std::move(change));
    if (!watch.alive())
        co_return false;
    if (!written) {
        // The source stays whole (with its recording); the target keeps what its file holds.
        DebugLog::log(QStringLiteral("mergeHistory: the merged session %1 could not be saved; %2 is kept")
                          .arg(uuidText(target.id), uuidText(source.id)));
        co_return false;
    }
    SessionPersistence::remove(source);
    const bool targetHeld = hold(*written);
    const bool sourceHeld = drop(source.id);
    raiseRevision();
    announce(*written, targetHeld);
    if (sourceHeld)
        Q_EMIT sessionRemoved(source.id);
    Q_EMIT merged(target.id);
    sendUsageEvent(QStringLiteral("history_merged"),
                   {{QStringLiteral("audio_merged"), audioMerged ? QStringLiteral("true") : QStringLiteral("false")}});
    co_return true;
}

// ---- Daily wrap-ups ----

QString HistoryStore::dayKey(const QDateTime &date)
{
    const QDateTime start = date.toLocalTime().date().startOfDay();
    return DateFormatters::iso8601().format(start);
}

QDateTime HistoryStore::wrapUpTimestamp(const QDateTime &date)
{
    const QDate day = date.toLocalTime().date();
    const QDateTime last(day, QTime(23, 59, 59));
    if (last.isValid() && last.date() == day)
        return last;
    // The local clock skips that second: the next time that exists, the start of the next day.
    const QDateTime next = day.addDays(1).startOfDay();
    return next.isValid() ? next : date;
}

QList<DailyWrapUpService::PriorWrapUp> HistoryStore::priorWrapUps(const QList<SessionIndexRow> &sessions,
                                                                  const QDateTime &forDay)
{
    QList<const SessionIndexRow *> earlier;
    for (const SessionIndexRow &session : sessions)
        if (isWrapUp(session) && session.startedAt < forDay)
            earlier.append(&session);
    std::stable_sort(earlier.begin(), earlier.end(),
                     [](const SessionIndexRow *a, const SessionIndexRow *b) { return a->startedAt > b->startedAt; });
    QList<DailyWrapUpService::PriorWrapUp> prior;
    for (qsizetype i = 0; i < std::min<qsizetype>(3, earlier.size()); ++i) {
        const SessionIndexRow &session = *earlier[i];
        if (session.summary && !session.summary->isEmpty())
            prior.append(DailyWrapUpService::PriorWrapUp{session.startedAt, *session.summary});
    }
    return prior;
}

Task<void> HistoryStore::generateWrapUp(QDateTime forDay)
{
    co_await makeWrapUp(forDay, true);
}

Task<void> HistoryStore::makeWrapUp(QDateTime forDay, bool reportStored)
{
    if (m_isWrappingUp)
        co_return;
    setIsWrappingUp(true);
    setWrappingUpDayKey(dayKey(forDay));
    const LifetimeGuard::Watch watch = m_guard.watch();
    const QDate day = forDay.toLocalTime().date();
    // The rows as the folder holds them now, and only the day's sessions read whole.
    const std::shared_ptr<SessionIndex> index = ensureIndex();
    auto job = [index, day, forDay] {
        DayRead read;
        const QList<SessionIndexRow> rows = index->sync().rows;
        for (const SessionIndexRow &row : rows) {
            if (!onDay(row.startedAt, day))
                continue;
            if (isWrapUp(row)) {
                read.oldWrapUps.append(removalOf(row.id, row.audioFileName));
                continue;
            }
            Result<TranscriptSession> session = readFile(index->folder(), row.fileName);
            if (session)
                read.daySessions.append(std::move(session).value());
        }
        read.prior = priorWrapUps(rows, forDay);
        return read;
    };
    const DayRead read = co_await runInPool(std::move(job));
    if (!watch.alive())
        co_return;
    const QList<TranscriptSession> &daySessions = read.daySessions;
    const QList<TranscriptSession> &oldWrapUps = read.oldWrapUps;
    const auto endRun = [this] {
        setIsWrappingUp(false);
        setWrappingUpDayKey(std::nullopt);
    };
    if (daySessions.isEmpty()) {
        Q_EMIT logLine(Tr::tr("まとめ対象のセッションがありません"));
        endRun();
        co_return;
    }
    const QList<DailyWrapUpService::PriorWrapUp> &prior = read.prior;

    Q_EMIT wrapUpGenerating(true);
    std::optional<QString> notes;
    if (m_services.models && m_services.onDeviceModel) {
        const DailyWrapUpService service(settings(), *m_services.models, *m_services.onDeviceModel, writer());
        notes = co_await service.generate(daySessions, prior);
        if (!watch.alive())
            co_return;
    }
    const auto restoreStatus = [this] { Q_EMIT wrapUpGenerating(false); };
    if (!notes || notes->isEmpty()) {
        Q_EMIT logLine(Tr::tr("まとめの生成に失敗しました"));
        restoreStatus();
        endRun();
        co_return;
    }

    TranscriptSession wrapUp;
    wrapUp.id = QUuid::createUuid();
    wrapUp.title = DateFormatters::dayWithWeekday().format(forDay)
        + (AppLanguage::isEnglish(settings().defaults()) ? QStringLiteral(" Wrap-up") : QStringLiteral(" のまとめ"));
    wrapUp.startedAt = wrapUpTimestamp(forDay);
    wrapUp.endedAt = wrapUp.startedAt;
    wrapUp.engine = QStringLiteral("wrapup");
    wrapUp.summary = *notes;
    wrapUp.isWrapUp = true;
    // The new wrap-up is stored before the old one goes, so a failed write keeps the old one.
    if (SessionPersistence::save(wrapUp)) {
        for (const TranscriptSession &old : oldWrapUps)
            SessionPersistence::remove(old);
        const bool known = hold(wrapUp);
        QList<QUuid> dropped;
        for (const TranscriptSession &old : oldWrapUps)
            if (drop(old.id))
                dropped.append(old.id);
        raiseRevision();
        announce(wrapUp, known);
        for (const QUuid &id : dropped)
            Q_EMIT sessionRemoved(id);
        if (reportStored)
            sendUsageEvent(QStringLiteral("daily_wrapup"),
                           {{QStringLiteral("sessions"), qint64(daySessions.size())},
                            {QStringLiteral("auto"), QStringLiteral("false")}});
    } else {
        Q_EMIT logLine(Tr::tr("まとめの生成に失敗しました"));
        DebugLog::log(QStringLiteral("generateWrapUp: the wrap-up could not be saved; the earlier one is kept"));
    }
    restoreStatus();
    endRun();
}

Task<void> HistoryStore::backfillWrapUpIfNeeded()
{
    if (m_isWrappingUp)
        co_return;
    const LifetimeGuard::Watch watch = m_guard.watch();
    const std::shared_ptr<SessionIndex> index = ensureIndex();
    // The day is found on the pool, from every row as the folder holds it now.
    const QDate today = clock().now().toLocalTime().date();
    auto job = [index, today]() -> std::optional<QDate> {
        const QList<SessionIndexRow> all = index->sync().rows;
        for (int n = 1; n <= 3; ++n) {
            const QDate day = today.addDays(-n);
            if (!day.startOfDay().isValid())
                continue;
            bool hasSessions = false;
            bool hasWrapUp = false;
            for (const SessionIndexRow &session : all) {
                if (!onDay(session.startedAt, day))
                    continue;
                if (isWrapUp(session))
                    hasWrapUp = true;
                else
                    hasSessions = true;
            }
            if (hasSessions && !hasWrapUp)
                return day;
        }
        return std::nullopt;
    };
    const std::optional<QDate> missing = co_await runInPool(std::move(job));
    if (!watch.alive() || !missing)
        co_return;
    const QDateTime dayStart = missing->startOfDay();
    Q_EMIT logLine(Tr::tr("未作成の日次まとめを補完します: %1").arg(DateFormatters::dayWithWeekday().format(dayStart)));
    co_await generateWrapUp(dayStart);
    if (!watch.alive())
        co_return;
    sendUsageEvent(QStringLiteral("daily_wrapup"), {{QStringLiteral("auto"), QStringLiteral("backfill")}});
}

bool HistoryStore::wrapUpAutomatically(const QDateTime &day)
{
    const QString key = dayKey(day);
    if (m_autoWrappedDays.contains(key))
        return false;
    QSet<QString> days = m_autoWrappedDays;
    days.insert(key);
    setAutoWrappedDays(std::move(days));
    spawn(autoWrapUp(day.toLocalTime().date().startOfDay(), m_guard.watch()), clock());
    return true;
}

Task<void> HistoryStore::autoWrapUp(QDateTime day, LifetimeGuard::Watch watch)
{
    co_await makeWrapUp(day, false);
    if (!watch.alive())
        co_return;
    sendUsageEvent(QStringLiteral("daily_wrapup"), {{QStringLiteral("auto"), QStringLiteral("true")}});
}

void HistoryStore::setListed()
{
    assignObserved(*this, m_listed, true, Field::IsListed);
}

void HistoryStore::setIsWrappingUp(bool value)
{
    assignObserved(*this, m_isWrappingUp, std::move(value), Field::IsWrappingUp);
}

void HistoryStore::setWrappingUpDayKey(std::optional<QString> value)
{
    assignObserved(*this, m_wrappingUpDayKey, std::move(value), Field::WrappingUpDayKey);
}

void HistoryStore::setAutoWrappedDays(QSet<QString> value)
{
    assignObserved(*this, m_autoWrappedDays, std::move(value), Field::AutoWrappedDays);
}

} // namespace tovra
